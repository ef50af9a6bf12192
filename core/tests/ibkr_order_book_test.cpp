#include "core/ibkr/order_book.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace core::ibkr {
namespace {

// One copy as TWS sends it: an OpenOrder (with its state's status) or an OrderStatus.
struct Copy {
  enum class Kind { Open, Status } kind;
  std::int32_t id = 1;
  std::string status;
  double filled = 0;
};
Copy open(std::string status, std::int32_t id = 1) { return {Copy::Kind::Open, id, std::move(status)}; }
Copy status(std::string word, double filled = 0, std::int32_t id = 1) {
  return {Copy::Kind::Status, id, std::move(word), filled};
}

twslink::OpenOrderItem item(const Copy& c) {
  if (c.kind == Copy::Kind::Status)
    return twslink::OrderStatusUpdate{.order_id = c.id, .status = c.status, .filled = c.filled, .remaining = 100 - c.filled};
  twslink::OrderData data;
  data.order_id = c.id;
  data.contract.symbol = "AAPL";
  data.order.account = "DU1";
  data.order.total_quantity = 100;
  data.order_state.status = c.status;
  return data;
}

// What the book hands on for one stream copy: "STATUS filled" or "-" for nothing.
std::string take(OrderBook& book, const Copy& c) {
  std::optional<Order> order;
  auto copy = item(c);
  if (auto* data = std::get_if<twslink::OrderData>(&copy)) order = book.take(std::move(*data));
  else order = book.take(std::move(std::get<twslink::OrderStatusUpdate>(copy)));
  if (!order) return "-";
  return *order->status + (order->filledQuantity ? " " + std::to_string(static_cast<int>(*order->filledQuantity)) : "");
}

TEST(OrderBook, StreamCopiesNeverTakeAnOrderBack) {
  struct Case {
    const char* name;
    std::vector<Copy> copies;
    std::vector<std::string> handed_on;  // one per copy
  };
  const Case cases[] = {
      {"a cancelled order stays cancelled",
       {open("Submitted"), status("Cancelled"), open("Submitted"), status("Submitted"), status("PendingCancel"),
        open("Cancelled")},
       {"WORKING", "CANCELLED 0", "-", "-", "-", "CANCELLED 0"}},
      {"final by its OpenOrder alone", {open("Filled"), status("Submitted"), status("Filled", 100)},
       {"FILLED", "-", "FILLED 100"}},
      {"rejected is final", {open("Submitted"), status("Inactive"), open("PreSubmitted")}, {"WORKING", "REJECTED 0", "-"}},
      {"a fill never goes down",
       {open("Submitted"), status("Submitted", 50), status("Submitted", 30), status("Submitted", 60)},
       {"WORKING", "WORKING 50", "-", "WORKING 60"}},
      {"a status before its order is kept", {status("Filled", 100), open("PreSubmitted")}, {"-", "FILLED 100"}},
      {"a live order may go back and forth",
       {open("Submitted"), status("PendingCancel"), status("Submitted")},
       {"WORKING", "PENDINGCANCEL 0", "WORKING 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OrderBook book;
    std::vector<std::string> got;
    for (const auto& copy : c.copies) got.push_back(take(book, copy));
    EXPECT_EQ(got, c.handed_on);
  }
}

std::vector<std::string> snapshot(OrderBook& book, const std::vector<Copy>& copies) {
  std::vector<twslink::OpenOrderItem> items;
  for (const auto& c : copies) items.push_back(item(c));
  std::vector<std::string> got;
  for (const auto& order : book.take_snapshot(std::move(items))) got.push_back(*order.orderId + " " + *order.status);
  return got;
}

TEST(OrderBook, ASnapshotTakesOnlyOrdersTheBookDoesNotKnow) {
  OrderBook book;
  // On an empty book (the connect's snapshot) every copy counts, in order.
  EXPECT_EQ(snapshot(book, {open("Submitted", 1), status("Filled", 100, 1), open("PreSubmitted", 2),
                            open("Submitted", 1), status("Submitted", 0, 3)}),
            (std::vector<std::string>{"1 FILLED", "2 PENDING"}));  // 3 has no OpenOrder yet

  // The stream moves order 2 on; the next snapshot's copies of 2 are the old ones.
  EXPECT_EQ(take(book, status("Cancelled", 0, 2)), "CANCELLED 0");
  EXPECT_EQ(snapshot(book, {open("PreSubmitted", 2), status("Submitted", 0, 2), open("Submitted", 4)}),
            (std::vector<std::string>{"2 CANCELLED", "4 WORKING"}));
  // Order 3's kept status joins its OpenOrder; order 4 is known to the stream now.
  EXPECT_EQ(take(book, open("PreSubmitted", 3)), "WORKING 0");
  EXPECT_EQ(take(book, status("Filled", 100, 4)), "FILLED 100");
}

}  // namespace
}  // namespace core::ibkr
