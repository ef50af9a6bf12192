// A rejected order in the order book: TWS says why in an Error for the order's id and says
// Inactive in an OpenOrder or OrderStatus, in either order; the REJECTED version carries the reason.
#include "core/ibkr/order_book.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace core::ibkr {
namespace {

// One message as the order stream takes it: an OpenOrder or OrderStatus with its status word,
// or an Error for the order with its reason.
struct Step {
  enum class Kind { Open, Status, Notice } kind;
  std::string text;  // the status word, or the reason
  std::int32_t id = 1;
};
Step open(std::string status, std::int32_t id = 1) { return {Step::Kind::Open, std::move(status), id}; }
Step status(std::string word, std::int32_t id = 1) { return {Step::Kind::Status, std::move(word), id}; }
Step notice(std::string reason, std::int32_t id = 1) { return {Step::Kind::Notice, std::move(reason), id}; }

// What the book hands on for one message: "STATUS", "STATUS: reason", or "-" for nothing.
std::string take(OrderBook& book, const Step& step) {
  std::optional<Order> order;
  switch (step.kind) {
    case Step::Kind::Open: {
      twslink::OrderData data;
      data.order_id = step.id;
      data.contract.symbol = "AAPL";
      data.order.account = "DU1";
      data.order.total_quantity = 100;
      data.order_state.status = step.text;
      order = book.take(std::move(data));
      break;
    }
    case Step::Kind::Status:
      order = book.take(twslink::OrderStatusUpdate{.order_id = step.id, .status = step.text, .remaining = 100});
      break;
    case Step::Kind::Notice: order = book.take(OrderNotice{.order_id = step.id, .reason = step.text}); break;
  }
  if (!order) return "-";
  return order->status.value_or("?") + (order->rejectReason ? ": " + *order->rejectReason : "");
}

TEST(OrderRejection, TheRejectedVersionCarriesTheReasonWhicheverCameFirst) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> want;  // one per step
  };
  const Case cases[] = {
      {"reason, then the Inactive OpenOrder and status",
       {notice("no funds"), open("Inactive"), status("Inactive")},
       {"-", "REJECTED: no funds", "REJECTED: no funds"}},
      {"placed, reason, then the Inactive status",
       {open("PreSubmitted"), notice("no funds"), status("Inactive")},
       {"PENDING", "-", "REJECTED: no funds"}},
      {"Inactive OpenOrder, reason, Inactive status",
       {open("Inactive"), notice("no funds"), status("Inactive")},
       {"REJECTED", "REJECTED: no funds", "REJECTED: no funds"}},
      {"both Inactive copies, then the reason",
       {open("Submitted"), status("Inactive"), notice("no funds")},
       {"WORKING", "REJECTED", "REJECTED: no funds"}},
      {"a status before its OpenOrder, the reason between",
       {status("Inactive"), notice("no funds"), open("Inactive")},
       {"-", "-", "REJECTED: no funds"}},
      {"the same reason again changes nothing",
       {open("Inactive"), notice("no funds"), notice("no funds")},
       {"REJECTED", "REJECTED: no funds", "-"}},
      {"a later word replaces the reason",
       {open("Inactive"), notice("no funds"), notice("price too far")},
       {"REJECTED", "REJECTED: no funds", "REJECTED: price too far"}},
      {"a notice for a live order changes no version, nor a later fill",
       {open("Submitted"), notice("held"), status("Filled")},
       {"WORKING", "-", "FILLED"}},
      {"a cancelled order carries no reason",
       {open("Submitted"), notice("Order Canceled - reason:"), status("Cancelled")},
       {"WORKING", "-", "CANCELLED"}},
      {"another order's reason",
       {open("Inactive"), notice("no funds", 2), open("Inactive", 2)},
       {"REJECTED", "-", "REJECTED: no funds"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OrderBook book;
    std::vector<std::string> got;
    for (const auto& step : c.steps) got.push_back(take(book, step));
    EXPECT_EQ(got, c.want);
  }
}

TEST(OrderRejection, SnapshotsAndTheBooksOrdersCarryTheReasonToo) {
  OrderBook book;
  ASSERT_EQ(take(book, notice("no funds", 4)), "-");
  twslink::OrderData data;
  data.order_id = 4;
  data.contract.symbol = "AAPL";
  data.order_state.status = "Inactive";
  const auto listed = book.take_snapshot({data}, book.copies_taken());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].status, "REJECTED");
  EXPECT_EQ(listed[0].rejectReason, "no funds");
  const auto orders = book.orders();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].rejectReason, "no funds");
}

}  // namespace
}  // namespace core::ibkr
