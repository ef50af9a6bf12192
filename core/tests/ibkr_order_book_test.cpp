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

// A complete snapshot asked for at `asked_at` (by default now, after every copy the book took).
std::vector<std::string> snapshot(OrderBook& book, const std::vector<Copy>& copies,
                                  std::optional<std::uint64_t> asked_at = std::nullopt) {
  std::vector<twslink::OpenOrderItem> items;
  for (const auto& c : copies) items.push_back(item(c));
  std::vector<std::string> got;
  for (const auto& order : book.take_snapshot(std::move(items), asked_at.value_or(book.copies_taken())))
    got.push_back(*order.orderId + " " + *order.status +
                  (order.filledQuantity ? " " + std::to_string(static_cast<int>(*order.filledQuantity)) : ""));
  return got;
}

TEST(OrderBook, ASnapshotTakesOnlyOrdersTheBookDoesNotKnow) {
  OrderBook book;
  // On an empty book (the connect's snapshot) every copy counts, in order.
  EXPECT_EQ(snapshot(book, {open("Submitted", 1), status("Filled", 100, 1), open("PreSubmitted", 2),
                            open("Submitted", 1), status("Submitted", 0, 3)}),
            (std::vector<std::string>{"1 FILLED 100", "2 PENDING"}));  // 3 has no OpenOrder yet

  // The stream moves order 2 on; the next snapshot's copies of 2 are the old ones.
  EXPECT_EQ(take(book, status("Cancelled", 0, 2)), "CANCELLED 0");
  EXPECT_EQ(snapshot(book, {open("PreSubmitted", 2), status("Submitted", 0, 2), open("Submitted", 4)}),
            (std::vector<std::string>{"2 CANCELLED 0", "4 WORKING"}));
  // Order 3's kept status joins its OpenOrder; order 4 is known to the stream now.
  EXPECT_EQ(take(book, open("PreSubmitted", 3)), "WORKING 0");
  EXPECT_EQ(take(book, status("Filled", 100, 4)), "FILLED 100");
}

TEST(OrderBook, AnOrderKnownFromAStatusOnlyTakesTheSnapshotsOpenOrder) {
  OrderBook book;
  EXPECT_EQ(take(book, status("Submitted", 40, 7)), "-");
  // Its kept status stays; the snapshot's OpenOrder makes it an order of the list.
  EXPECT_EQ(snapshot(book, {open("Submitted", 7), status("Submitted", 10, 7)}),
            (std::vector<std::string>{"7 WORKING 40"}));
  EXPECT_EQ(take(book, status("Submitted", 50, 7)), "WORKING 50");
}

TEST(OrderBook, ALiveOrderACompleteSnapshotDoesNotListIsNoLongerOpen) {
  OrderBook book;
  EXPECT_EQ(take(book, open("Submitted", 1)), "WORKING");
  EXPECT_EQ(take(book, status("Submitted", 30, 1)), "WORKING 30");
  EXPECT_EQ(take(book, open("Submitted", 2)), "WORKING");
  EXPECT_EQ(take(book, status("Filled", 100, 2)), "FILLED 100");
  // Order 2 ended on its own; order 1 is gone from TWS's list and keeps its last fill.
  EXPECT_EQ(snapshot(book, {open("Submitted", 5)}), (std::vector<std::string>{"5 WORKING", "1 NOT OPEN 30"}));
  // A late live copy does not make it working again; the next snapshot says the same.
  EXPECT_EQ(take(book, status("Submitted", 30, 1)), "-");
  EXPECT_EQ(take(book, open("Submitted", 1)), "-");
  EXPECT_EQ(snapshot(book, {open("Submitted", 5)}), (std::vector<std::string>{"5 WORKING", "1 NOT OPEN 30"}));
  // A final copy says how it ended.
  EXPECT_EQ(take(book, status("Cancelled", 30, 1)), "CANCELLED 30");
  EXPECT_EQ(snapshot(book, {open("Submitted", 5)}), (std::vector<std::string>{"5 WORKING"}));

  // Listed again by a later snapshot, it is open again, at that snapshot's copies.
  EXPECT_EQ(snapshot(book, {}), (std::vector<std::string>{"5 NOT OPEN"}));
  EXPECT_EQ(snapshot(book, {open("PreSubmitted", 5)}), (std::vector<std::string>{"5 PENDING"}));

  // An order whose copy came after the request was written may be newer than the list.
  const std::uint64_t asked_at = book.copies_taken();
  EXPECT_EQ(take(book, open("Submitted", 6)), "WORKING");
  EXPECT_EQ(snapshot(book, {open("PreSubmitted", 5)}, asked_at), (std::vector<std::string>{"5 PENDING"}));
  EXPECT_EQ(take(book, status("Submitted", 0, 6)), "WORKING 0");
}

}  // namespace
}  // namespace core::ibkr
