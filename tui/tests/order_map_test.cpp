#include "tui/order_map.h"

#include "tui/draw.h"
#include "tui_fixture.h"

namespace tui {
namespace {

core::Order filled(std::string key, std::string effect, std::string side, double qty, double price, std::string time) {
  core::Order o = make_order(std::move(key), "AAPL", std::move(time), "FILLED", std::move(side));
  o.filledQuantity = qty;
  o.averagePrice = price;
  o.legs = std::vector<core::OrderLeg>{core::OrderLeg{.positionEffect = std::move(effect)}};
  return o;
}

std::vector<std::string> keys_of(const std::vector<const core::Order*>& rows) {
  std::vector<std::string> out;
  for (const auto* o : rows) out.push_back(*order_key(*o));
  return out;
}

TEST(OrderMap, MergeReportsOnlyRealChangesAndSkipsUnkeyedOrders) {
  OrderMap map;
  core::Order a = make_order("A", "X", "2024-01-01T10:00:00Z");
  core::Order by_id = make_order("", "Y", "2024-01-01T11:00:00Z");
  by_id.orderChainId.reset();
  by_id.orderId = "17";
  core::Order empty_chain = make_order("", "Z", "t");  // present but empty: no key
  empty_chain.orderId = "99";
  EXPECT_TRUE(map.merge({a, by_id, empty_chain}));
  EXPECT_EQ(map.size(), 2u);
  const auto revision = map.revision();
  EXPECT_FALSE(map.merge({a, by_id}));
  EXPECT_FALSE(map.merge({}));
  EXPECT_EQ(map.revision(), revision);
  core::Order a2 = a;
  a2.status = "FILLED";
  EXPECT_TRUE(map.merge({a2}));
  EXPECT_NE(map.revision(), revision);
  EXPECT_EQ(map.at("A").status, "FILLED");
}

TEST(OrderMap, NewestFirstAndRealizedPnlFollowEveryChange) {
  OrderMap map;
  map.merge({filled("o1", "OPENING", "BUY", 100, 10.0, "2024-01-01T10:00:00Z")});
  EXPECT_EQ(keys_of(map.newest_first()), (std::vector<std::string>{"o1"}));
  EXPECT_TRUE(map.realized_pnl().empty());

  map.merge({filled("c1", "CLOSING", "SELL", 40, 11.0, "2024-01-01T10:05:00Z")});
  EXPECT_EQ(keys_of(map.newest_first()), (std::vector<std::string>{"c1", "o1"}));
  EXPECT_EQ(map.realized_pnl(), (std::unordered_map<std::string, double>{{"c1", 40.0}}));

  // A new version of an order that was read before: the rows point at it.
  map.merge({filled("c1", "CLOSING", "SELL", 40, 12.0, "2024-01-01T10:05:00Z")});
  EXPECT_EQ(map.realized_pnl(), (std::unordered_map<std::string, double>{{"c1", 80.0}}));
  EXPECT_EQ(map.newest_first().front()->averagePrice, 12.0);

  map.insert_or_assign("early", filled("early", "OPENING", "BUY", 1, 1.0, "2024-01-01T09:00:00Z"));
  EXPECT_EQ(keys_of(map.newest_first()), (std::vector<std::string>{"c1", "o1", "early"}));
  // The earlier opening fill is matched first now.
  EXPECT_EQ(map.realized_pnl(), (std::unordered_map<std::string, double>{{"c1", 11.0 + 39 * 2.0}}));

  map.clear();
  EXPECT_TRUE(map.newest_first().empty());
  EXPECT_TRUE(map.realized_pnl().empty());
}

TEST(OrderMap, EqualTimesKeepKeyOrder) {
  OrderMap map;
  map.merge({make_order("b", "X", "2024-01-01T10:00:00Z"), make_order("a", "X", "2024-01-01T10:00:00Z"),
             make_order("c", "X", "2024-01-01T11:00:00Z")});
  EXPECT_EQ(keys_of(map.newest_first()), (std::vector<std::string>{"c", "a", "b"}));
}

}  // namespace
}  // namespace tui
