#include "tui/order_map.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>

#include "tui/draw.h"
#include "tui/pnl.h"
#include "tui/run_loop.h"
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

// Put in under a key that is not its own, an order can give its P&L under
// the key of another, here in another instrument: the one matched last wins,
// also after only the first one's instrument changed.
TEST(OrderMap, TwoOrdersUnderOneKeyKeepTheLastMatchedPnl) {
  OrderMap map;
  core::Order msft_open = filled("o2", "OPENING", "BUY", 10, 20.0, "2024-01-01T10:00:00Z");
  msft_open.instrument = "MSFT";
  core::Order msft_close = filled("c1", "CLOSING", "SELL", 10, 25.0, "2024-01-01T10:06:00Z");
  msft_close.instrument = "MSFT";
  map.merge({filled("o1", "OPENING", "BUY", 10, 10.0, "2024-01-01T10:00:00Z"), msft_open,
             filled("c1", "CLOSING", "SELL", 10, 11.0, "2024-01-01T10:05:00Z")});
  map.insert_or_assign("other", msft_close);
  EXPECT_EQ(map.realized_pnl(), (std::unordered_map<std::string, double>{{"c1", 50.0}}));
  map.merge({filled("o1", "OPENING", "BUY", 10, 9.0, "2024-01-01T10:00:00Z")});
  EXPECT_EQ(map.realized_pnl(), (std::unordered_map<std::string, double>{{"c1", 50.0}}));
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

// A back end that keeps its list and sends all of it after each change, so
// that most records come again, shared. The map after every merge against a
// plain map fed the same orders one by one, and its list and P&L against a
// fresh sort of that map: new versions in place, equal versions in new
// records, orders that move to another instrument or time, places taken out
// (every later place moves), a key twice in one list, the same list again,
// the same orders as new records (a refresh), a one-order list, inserts under
// the order's own key or another, and clears.
TEST(OrderMap, SharedListsGiveWhatAFullRebuildGives) {
  std::mt19937 rng(31);
  auto pick = [&](unsigned n) { return static_cast<int>(rng() % n); };
  const std::vector<std::string> symbols{"AAPL", "MSFT", "TSLA", "IBM", ""};
  auto version = [&](const std::string& key) {
    core::Order o = filled(key, pick(2) == 0 ? "OPENING" : "CLOSING", pick(2) == 0 ? "BUY" : "SELL", 1 + pick(5),
                           10.0 + pick(3), fmt::format("2024-01-01T10:0{}:00Z", pick(6)));
    o.instrument = symbols[static_cast<std::size_t>(pick(5))];
    if (pick(7) == 0) o.status = "WORKING";
    if (pick(9) == 0) o.instrument.reset();
    return o;
  };

  OrderMap map;
  std::map<std::string, core::Order> model;
  // The merge as it is defined: each keyed order in turn, a change when it is
  // new or differs from what its key holds.
  auto model_merge = [&](const core::OrderList& list) {
    bool any = false;
    for (const core::Order& o : list) {
      const std::optional<std::string> key = o.orderChainId ? o.orderChainId : o.orderId;
      if (!key || key->empty()) continue;
      auto it = model.find(*key);
      if (it != model.end() && it->second == o) continue;
      model.insert_or_assign(*key, o);
      any = true;
    }
    return any;
  };

  core::OrderList list;
  for (int i = 0; i < 40; ++i) list.push_back(version(fmt::format("k{}", i)));
  int next_key = 40;
  std::size_t reads = 0, changes = 0, no_changes = 0;
  for (int step = 0; step < 1500; ++step) {
    const auto place = [&] { return static_cast<std::size_t>(pick(static_cast<unsigned>(list.size()))); };
    const auto key_at = [&](std::size_t p) { return list[p].orderChainId.value_or("k0"); };
    core::OrderList sent;
    int what = pick(13);
    if (list.size() > 80 && what == 4) what = 5;
    switch (what) {
      case 0: case 1: case 2: {
        const std::size_t p = place();
        list.replace(p, version(key_at(p)));
        break;
      }
      case 3: {
        const std::size_t p = place();
        list.replace(p, core::Order(list[p]));
        break;
      }
      case 4: list.push_back(version(fmt::format("k{}", next_key++))); break;
      case 5: if (list.size() > 5) list.erase(place()); break;
      case 6:  // once only: a list that keeps a key twice changes the map at every merge
        sent = list;
        if (pick(2) == 0) sent.push_back(version(key_at(place())));
        else sent.replace(place(), version(key_at(place())));  // maybe before the key's own place
        break;
      case 7: {
        core::Order no_key = version("");
        no_key.orderChainId.reset();
        no_key.orderId.reset();
        sent = list;
        sent.push_back(no_key);
        break;
      }
      case 8: sent = std::vector<core::Order>(list.begin(), list.end()); break;
      case 9: sent = core::OrderList{version(key_at(place()))}; break;
      case 10: {
        const std::string key = key_at(place());
        const std::string under = pick(12) != 0 ? key : fmt::format("other-{}", key);
        core::Order o = version(key);
        map.insert_or_assign(under, o);
        model.insert_or_assign(under, o);
        break;
      }
      case 11: {
        // A key twice in equal versions, then a new version in one of the
        // two places while the other keeps its record.
        const std::size_t from = place();
        const std::size_t to = place();
        sent = list;
        sent.replace(to, core::Order(list[from]));
        ASSERT_EQ(map.merge(sent), model_merge(sent)) << "step " << step;
        sent.replace(pick(2) == 0 ? to : from, version(key_at(from)));
        break;
      }
      default: break;  // the same list again
    }
    if (pick(150) == 0) {
      map.clear();
      model.clear();
    }
    if (sent.empty()) sent = list;
    const bool merged = map.merge(sent);
    ASSERT_EQ(merged, model_merge(sent)) << "step " << step;
    ++(merged ? changes : no_changes);
    if (pick(3) == 0) continue;

    ASSERT_EQ(map.size(), model.size()) << "step " << step;
    std::vector<const core::Order*> want;
    auto m = model.begin();
    for (const auto& [key, order] : map) {
      ASSERT_EQ(key, m->first) << "step " << step;
      ASSERT_TRUE(static_cast<const core::Order&>(order) == m->second) << "step " << step << " key " << key;
      want.push_back(&order);
      ++m;
    }
    std::stable_sort(want.begin(), want.end(),
                     [](const core::Order* a, const core::Order* b) { return order_time_newest_first(*a, *b); });
    ASSERT_EQ(map.newest_first(), want) << "step " << step;
    ASSERT_EQ(map.realized_pnl(), realized_pnl_by_order(want)) << "step " << step;
    ++reads;
  }
  EXPECT_GT(reads, 800u);
  EXPECT_GT(changes, 500u);
  EXPECT_GT(no_changes, 300u);
}

// The same from the screen: passes that take a back end's shared lists, with
// changes piling up between draws, against a fresh start from the last list.
TEST_F(AppTest, PassesOverSharedListsDrawWhatAFreshStartDraws) {
  auto prepare = [](App& app) {
    app.broker_label = "dxtrade";
    app.state.accounts = {make_account("A1")};
    app.state.current_account = app.state.accounts[0];
    app.state.connection_status = "Connected";
  };
  auto draw = [](App& app) {
    CellBuffer buf(200, 50);
    draw_ui(buf, buf.area(), app);
    return buf.rows();
  };
  prepare(app_);
  auto [sender, receiver] = quinvane::make_channel<core::StateEvent>();
  app_.event_receiver = std::move(receiver);

  std::mt19937 rng(5);
  auto pick = [&](unsigned n) { return static_cast<int>(rng() % n); };
  const std::vector<std::string> symbols{"AAPL", "MSFT", "TSLA"};
  auto version = [&](int k) {
    core::Order o = filled(fmt::format("k{}", k), k % 3 == 0 ? "CLOSING" : "OPENING", pick(2) == 0 ? "BUY" : "SELL",
                           1 + pick(5), 10.0 + pick(4), fmt::format("2024-01-01T10:{:02}:00Z", pick(20)));
    o.instrument = symbols[static_cast<std::size_t>(pick(3))];
    if (pick(5) == 0) o.status = "WORKING";
    return o;
  };
  core::OrderList list;
  for (int k = 0; k < 12; ++k) list.push_back(version(k));
  ASSERT_TRUE(sender.send(core::events::Orders{"A1", list}));
  prepare_pass(app_);
  for (int round = 0; round < 120; ++round) {
    if (pick(3) == 0 && list.size() < 20) list.push_back(version(static_cast<int>(list.size())));
    const auto place = static_cast<std::size_t>(pick(static_cast<unsigned>(list.size())));
    list.replace(place, version(static_cast<int>(place)));
    ASSERT_TRUE(sender.send(core::events::Orders{"A1", list}));
    if (pick(3) == 0) continue;
    prepare_pass(app_);
    (void)draw(app_);
  }
  prepare_pass(app_);

  App fresh = App::make(app_.config);
  prepare(fresh);
  fresh.state.orders = std::vector<core::Order>(list.begin(), list.end());
  prepare_pass(fresh);
  ASSERT_EQ(fresh.order_map.size(), list.size());
  EXPECT_EQ(draw(app_), draw(fresh));
  EXPECT_FALSE(fresh.order_map.realized_pnl().empty());
}

}  // namespace
}  // namespace tui
