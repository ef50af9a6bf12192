#include "tui/order_map.h"

#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "tui/pnl.h"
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

// The list kept in order as changes arrive, against the map sorted afresh:
// a seeded mix of new orders, new versions that move or keep their time,
// batches with a key twice, orders without a time, keys that are not the
// chain id, few distinct times (many ties), clears, and reads after some
// steps only, so that changes pile up between reads.
TEST(OrderMap, KeptListMatchesAFreshSortOverAMixOfChanges) {
  std::mt19937 rng(29);
  auto pick = [&](unsigned n) { return static_cast<int>(rng() % n); };
  OrderMap map;
  std::size_t reads = 0;
  for (int step = 0; step < 600; ++step) {
    std::vector<core::Order> batch;
    const int n = pick(5) == 0 ? 25 : 1 + pick(3);
    for (int i = 0; i < n; ++i) {
      const std::string time = fmt::format("2024-01-01T10:0{}:00Z", pick(5));
      core::Order o = filled("k" + std::to_string(pick(70)), pick(2) == 0 ? "OPENING" : "CLOSING",
                             pick(2) == 0 ? "BUY" : "SELL", 1 + pick(5), 10.0 + pick(3), time);
      if (pick(6) == 0) {
        o.transactionTime.reset();
        if (pick(2) == 0) o.issueTime = time;
      }
      if (pick(8) == 0) o.status = "WORKING";
      batch.push_back(std::move(o));
    }
    if (pick(6) == 0) {
      const std::string key = pick(2) == 0 ? *batch[0].orderChainId : "z" + *batch[0].orderChainId;
      map.insert_or_assign(key, batch[0]);
    } else {
      map.merge(batch);
    }
    if (pick(80) == 0) map.clear();
    if (pick(3) == 0) continue;

    std::vector<const core::Order*> want;
    for (const auto& [key, order] : map) want.push_back(&order);
    std::stable_sort(want.begin(), want.end(),
                     [](const core::Order* a, const core::Order* b) { return order_time_newest_first(*a, *b); });
    ASSERT_EQ(map.newest_first(), want) << "step " << step;
    ASSERT_EQ(map.realized_pnl(), realized_pnl_by_order(want)) << "step " << step;
    ++reads;
  }
  EXPECT_GT(reads, 300u);
  EXPECT_GT(map.size(), 50u);
}

}  // namespace
}  // namespace tui
