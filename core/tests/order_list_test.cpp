#include "core/order_list.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "core/state.h"

namespace core {
namespace {

Order order(std::string id, std::string status = "WORKING") {
  return Order{.orderId = std::move(id), .instrument = "AAPL", .status = std::move(status)};
}

std::vector<std::uint64_t> ids_of(const OrderList& list) {
  std::vector<std::uint64_t> ids;
  for (std::size_t i = 0; i < list.size(); ++i) ids.push_back(list.record_id(i));
  return ids;
}

// A reader skips an order whose record id it saw before: a changed order
// under an old id, or two records under one id, would leave a stale row.
TEST(OrderList, CopiesShareRecordsAndAChangeIsANewRecordInItsPlaceOnly) {
  OrderList kept{order("1"), order("2"), order("3")};
  const OrderList sent = kept;
  EXPECT_EQ(ids_of(sent), ids_of(kept));
  EXPECT_EQ(&sent[1], &kept[1]);

  kept.replace(1, order("2", "FILLED"));
  EXPECT_EQ(kept[1].status, "FILLED");
  EXPECT_EQ(sent[1].status, "WORKING");  // the list already sent keeps its version
  EXPECT_EQ(kept.record_id(0), sent.record_id(0));
  EXPECT_EQ(kept.record_id(2), sent.record_id(2));
  EXPECT_NE(kept.record_id(1), sent.record_id(1));

  kept.erase(0);
  EXPECT_EQ(kept, (std::vector<Order>{order("2", "FILLED"), order("3")}));
  EXPECT_EQ(kept.record_id(1), sent.record_id(2));

  // Equal orders made apart are equal lists, each record with an id of its own.
  const std::vector<Order> orders{order("1"), order("1")};
  const OrderList a = orders;
  OrderList b{order("1")};
  b.push_back(order("1"));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, orders);
  std::set<std::uint64_t> all;
  for (const OrderList* list : std::initializer_list<const OrderList*>{&kept, &sent, &a, &b})
    for (std::uint64_t id : ids_of(*list)) all.insert(id);
  EXPECT_EQ(all.size(), 3u + 1u + 2u + 2u);
  EXPECT_EQ(all.count(0), 0u);
  EXPECT_NE(a, sent);
}

// The state changes an order of a list it shares with the back end: the back
// end's list must stay as it was, and the new version must be a new record.
TEST(OrderList, ARejectionChangesTheStatesListOnly) {
  BrokerState state;
  const OrderList kept{order("1", "REJECTED"), order("2")};
  apply_event(state, events::Orders{"", kept});
  apply_event(state, events::OrderRejection{{.code = "1", .reason = "no funds"}});
  EXPECT_EQ(state.orders[0].rejectReason, "no funds");
  EXPECT_EQ(kept[0].rejectReason, std::nullopt);
  EXPECT_NE(state.orders.record_id(0), kept.record_id(0));
  EXPECT_EQ(state.orders.record_id(1), kept.record_id(1));
}

}  // namespace
}  // namespace core
