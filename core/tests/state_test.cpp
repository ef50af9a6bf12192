/*
 * Checks how apply_event folds broker events into a BrokerState. Order and position lists are held
 * back per account until that account becomes current. Account changes interact with a per-account
 * figures cache, quotes merge field by field, and instruments and short locates are replaced or
 * appended. Order rejections are matched by code or symbol, and some maps are replaced whole.
 * Sequence cases apply their events in order from a starting state and compare the result twice:
 * once through a readable summary and once by full equality. A final test checks that, with the
 * debug switch unset, nothing reaches stderr while the events still take effect.
 */
#include "core/state.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/log.h"
#include "testing/support/capture_stderr.h"

namespace {

// This binary checks that nothing is written without the debug switch; the
// switch is read once, so the variable goes before anything can read it.
const bool debug_variable_removed = [] { return ::unsetenv("QUINVANE_DEBUG") == 0; }();

using core::Account;
using core::AccountMetrics;
using core::BrokerState;
using core::Instrument;
using core::Order;
using core::Position;
using core::PositionKey;
using core::Quote;
using core::StateEvent;
namespace ev = core::events;

// ---- Fixture values ----

const Account A{.id = "A", .accountCode = "code-a"};
// Has the same id as A but another code, so a replaced account object shows up in the result even
// though the id is unchanged.
const Account A2{.id = "A", .accountCode = "code-a-renamed"};
const Account B{.id = "B", .accountCode = "code-b"};
// Distinct equities, so the summary shows whose figures are in use.
const AccountMetrics MA{.equity = 100};
const AccountMetrics MB{.equity = 200};
// The orders differ only by id, which is all the summary and the equality check need.
const Order o1{.orderId = "o1"};
const Order o2{.orderId = "o2"};
const Order o3{.orderId = "o3"};
// The only loaded instrument; positions referring to i1 get AAPL filled in from it.
const Instrument i1{.id = "i1", .symbol = "AAPL"};
// Positions whose symbol comes from the instrument with id i1.
const Position pA{.uid = "pA", .positionKey = PositionKey{.instrumentId = "i1"}};
// A second position for i1, used where a later list must replace an earlier one.
const Position pB{.uid = "pB", .positionKey = PositionKey{.instrumentId = "i1"}};
// Refers to an instrument that is never loaded, so its symbol stays unset in every expectation.
const Position pNoMatch{.uid = "pX", .positionKey = PositionKey{.instrumentId = "i9"}};
// Already carries a symbol that differs from i1's. The expectations keep MSFT, so filling does not
// overwrite a symbol that is present.
const Position pOwnSymbol{.uid = "pS", .positionKey = PositionKey{.instrumentId = "i1"}, .symbol = "MSFT"};

// Returns a copy of the position with its symbol set, for building expected values.
Position with_symbol(Position p, std::string symbol) {
  p.symbol = std::move(symbol);
  return p;
}
// The form pA takes once its symbol has been filled from instrument i1.
const Position pA_filled = with_symbol(pA, "AAPL");

// A short summary of what the account rules touch, printed on a mismatch.
std::string describe(const BrokerState& s) {
  // Joins the ids inside brackets. out.size() > 1 becomes true once anything follows the opening
  // bracket, which is what decides whether a comma goes first.
  auto ids = [](const auto& list, auto id_of) {
    std::string out = "[";
    for (const auto& x : list) out += (out.size() > 1 ? "," : "") + id_of(x);
    return out + "]";
  };
  auto order_id = [](const Order& o) { return o.orderId.value_or("?"); };
  // "?" marks a missing uid and "-" a missing symbol, so the summary shows whether a symbol was
  // filled.
  auto position_id = [](const Position& p) { return p.uid.value_or("?") + ":" + p.symbol.value_or("-"); };
  // Shows equity only: -1 when equity is unset, and "none" when there are no figures at all.
  auto figures = [](const std::optional<AccountMetrics>& m) {
    return m ? fmt::format("{}", m->equity.value_or(-1)) : std::string("none");
  };
  // The current account prints as id/code, so A and A2 look different in a mismatch.
  std::string out = fmt::format("current={} ", s.current_account ? s.current_account->id + "/" +
                                                                         s.current_account->accountCode.value_or("")
                                                                   : "none");
  out += "accounts=" + ids(s.accounts, [](const Account& a) { return a.id + "/" + a.accountCode.value_or(""); });
  out += " metrics=" + figures(s.metrics) + " cache={";
  for (const auto& [id, m] : s.metrics_cache) out += id + ":" + figures(m) + " ";
  out += "} orders=" + ids(s.orders, order_id) + " positions=" + ids(s.positions, position_id);
  out += " pending_orders={";
  for (const auto& [id, list] : s.pending_orders) out += id + ":" + ids(list, order_id) + " ";
  out += "} pending_positions={";
  for (const auto& [id, list] : s.pending_positions) out += id + ":" + ids(list, position_id) + " ";
  return out + "}";
}

// The events run in order on a copy of initial, and the outcome is compared with expected.
struct SequenceCase {
  const char* name;
  BrokerState initial;
  std::vector<StateEvent> events;
  BrokerState expected;
};

// The summary is compared first so a mismatch prints readable text. The equality check then
// catches fields the summary leaves out, such as quotes, instruments and routes.
void run_cases(const std::vector<SequenceCase>& cases) {
  for (const auto& c : cases) {
    BrokerState state = c.initial;
    for (const auto& e : c.events) core::apply_event(state, e);
    EXPECT_EQ(describe(state), describe(c.expected)) << c.name;
    EXPECT_TRUE(state == c.expected) << c.name << " (a field outside the summary differs)";
  }
}

// A state from make_new must equal a default-built one: Disconnected, with no account and no
// figures. The last two checks confirm the variable was gone before the switch was first read.
TEST(StateStoreTest, MakeNewHasInitialValues) {
  BrokerState s = BrokerState::make_new();
  EXPECT_EQ(s.connection_status, "Disconnected");
  EXPECT_FALSE(s.current_account.has_value());
  EXPECT_FALSE(s.metrics.has_value());
  EXPECT_TRUE(s == BrokerState{});
  EXPECT_TRUE(debug_variable_removed);
  EXPECT_FALSE(core::debug_enabled());
}

// While no account is current, a list naming an account is kept under that id, and a later list
// for the same id replaces it. A list with an empty id is applied at once. The Accounts event that
// makes an account current moves its held lists into view and fills symbols at that moment.
// AccountSwitched leaves held lists where they are.
TEST(StateStoreTest, HoldingBackBeforeAnAccountIsCurrent) {
  // Trace of the last case. o2 arrives while A is current and is shown. The following Accounts
  // naming A again then applies the still-held o1 over it, so the older list ends up shown. pA
  // stays unfilled because no instruments were loaded.
  run_cases({
      {"orders of a named account are held back",
       {},
       {ev::Orders{"A", {o1}}},
       {.pending_orders = {{"A", {o1}}}}},
      {"a second list of the same account replaces the first",
       {},
       {ev::Orders{"A", {o1}}, ev::Orders{"A", {o2, o3}}, ev::Positions{"A", {pA}}, ev::Positions{"A", {pB}}},
       {.pending_positions = {{"A", {pB}}}, .pending_orders = {{"A", {o2, o3}}}}},
      {"an empty account id goes straight to the lists, symbols filled",
       {.instruments = {i1}},
       {ev::Orders{"", {o1}}, ev::Positions{"", {pA}}},
       {.positions = {pA_filled}, .orders = {o1}, .instruments = {i1}}},
      {"Accounts makes A current: its lists are taken out and filled then, other accounts' stay",
       {},
       {ev::Positions{"A", {pA, pNoMatch, pOwnSymbol}}, ev::Orders{"A", {o1}}, ev::Positions{"B", {pB}},
        ev::Orders{"B", {o2}}, ev::Instruments{{i1}}, ev::Accounts{A, {A, B}}},
       {.accounts = {A, B},
        .positions = {pA_filled, pNoMatch, pOwnSymbol},
        .orders = {o1},
        .instruments = {i1},
        .current_account = A,
        .pending_positions = {{"B", {pB}}},
        .pending_orders = {{"B", {o2}}}}},
      {"AccountSwitched does not take a held-back list out",
       {},
       {ev::Orders{"A", {o1}}, ev::Accounts{B, {A, B}}, ev::AccountSwitched{"A"}},
       {.accounts = {A, B}, .current_account = A, .pending_orders = {{"A", {o1}}}}},
      {"Accounts naming the current account again applies its waiting lists",
       {},
       {ev::Orders{"A", {o1}}, ev::Positions{"A", {pA}}, ev::Accounts{B, {A, B}}, ev::AccountSwitched{"A"},
        ev::Orders{"A", {o2}}, ev::Accounts{A, {A, B}}},
       {.accounts = {A, B}, .positions = {pA}, .orders = {o1}, .current_account = A}},
  });
}

// While an account is current, lists for another account or with an empty id are dropped without
// being held back. Lists for the current account replace the shown ones, with symbols filled from
// the instruments.
TEST(StateStoreTest, ListsWhileAnAccountIsCurrent) {
  const BrokerState a_current{.accounts = {A, B},
                              .positions = {pOwnSymbol},
                              .orders = {o1},
                              .instruments = {i1},
                              .current_account = A};
  // After the current account's new lists arrive, o2 replaces o1 and the filled pA replaces
  // pOwnSymbol.
  BrokerState a_replaced = a_current;
  a_replaced.orders = {o2};
  a_replaced.positions = {pA_filled};
  run_cases({
      {"lists of another account or of no account are dropped, not kept",
       a_current,
       {ev::Orders{"B", {o2}}, ev::Orders{"", {o3}}, ev::Positions{"B", {pB}}, ev::Positions{"", {pB}}},
       a_current},
      {"lists of the current account replace the shown ones",
       a_current,
       {ev::Orders{"A", {o2}}, ev::Positions{"A", {pA}}},
       a_replaced},
  });
}

// Figures are cached per account id. Figures for a non-current account go only into the cache.
// Moving to another account shows that account's cached figures, or none, and clears orders and
// positions. Staying on the same account keeps the lists.
TEST(StateStoreTest, AccountChangesAndTheFiguresCache) {
  const BrokerState a_current{.metrics = MA,
                              .accounts = {A, B},
                              .positions = {pOwnSymbol},
                              .orders = {o1},
                              .current_account = A,
                              .metrics_cache = {{"A", MA}}};
  BrokerState b_cached = a_current;
  b_cached.metrics_cache["B"] = MB;
  BrokerState a_uncached = a_current;  // figures shown that the cache does not hold
  a_uncached.metrics_cache.clear();
  // A2 has A's id, so an Accounts event naming it counts as the same account: lists and figures
  // stay, and only the account object and list change.
  BrokerState a_renamed = a_uncached;
  a_renamed.current_account = A2;
  a_renamed.accounts = {A2, B};

  // The two same-account cases differ. AccountSwitched takes figures from the cache even for the
  // current account, so with an empty cache the shown MA is dropped. Accounts naming the same
  // account keeps MA.
  run_cases({
      {"figures of another account fill its cache entry only", a_current, {ev::AccountMetrics{MB, "B"}}, b_cached},
      {"switching to it shows its cached figures at once and clears the lists",
       a_current,
       {ev::AccountMetrics{MB, "B"}, ev::AccountSwitched{"B"}},
       {.metrics = MB, .accounts = {A, B}, .current_account = B, .metrics_cache = {{"A", MA}, {"B", MB}}}},
      {"AccountSwitched to an id missing from the accounts changes nothing",
       a_current,
       {ev::AccountSwitched{"Z"}},
       a_current},
      {"AccountSwitched to the current account keeps the lists, takes figures from the cache",
       a_uncached,
       {ev::AccountSwitched{"A"}},
       {.accounts = {A, B}, .positions = {pOwnSymbol}, .orders = {o1}, .current_account = A}},
      {"AccountSwitched copies the account from the list",
       {.accounts = {A2}},
       {ev::AccountSwitched{"A"}},
       {.accounts = {A2}, .current_account = A2}},
      {"AccountSwitched while no account is current clears the lists shown",
       {.metrics = MA, .accounts = {A, B}, .positions = {pOwnSymbol}, .orders = {o1}, .metrics_cache = {{"B", MB}}},
       {ev::AccountSwitched{"B"}},
       {.metrics = MB, .accounts = {A, B}, .current_account = B, .metrics_cache = {{"B", MB}}}},
      {"Accounts naming the current account again keeps figures and lists, replaces the account",
       a_uncached,
       {ev::Accounts{A2, {A2, B}}},
       a_renamed},
      {"Accounts moving to another account takes its cached figures and clears the lists",
       b_cached,
       {ev::Accounts{B, {A, B}}},
       {.metrics = MB, .accounts = {A, B}, .current_account = B, .metrics_cache = {{"A", MA}, {"B", MB}}}},
      {"Accounts moving to an account without cached figures leaves none",
       a_current,
       {ev::Accounts{B, {A, B}}},
       {.accounts = {A, B}, .current_account = B, .metrics_cache = {{"A", MA}}}},
      {"Accounts with no current account after one clears everything shown",
       a_current,
       {ev::Accounts{std::nullopt, {A}}},
       {.accounts = {A}, .metrics_cache = {{"A", MA}}}},
      {"Accounts with no current account while none was keeps the figures",
       {.metrics = MA},
       {ev::Accounts{std::nullopt, {A}}},
       {.metrics = MA, .accounts = {A}}},
  });
}

// With no current account, any figures are shown, and they are cached only when they name an
// account. With a current account, only figures carrying its id apply, and they replace its cache
// entry each time, so the later MA overwrites MB.
TEST(StateStoreTest, AccountMetricsMatching) {
  const BrokerState a_current{.accounts = {A}, .current_account = A};
  run_cases({
      {"no current account: a named account's figures are shown and cached",
       {},
       {ev::AccountMetrics{MA, "A"}},
       {.metrics = MA, .metrics_cache = {{"A", MA}}}},
      {"no current account: figures without account are shown, not cached",
       {},
       {ev::AccountMetrics{MA, ""}},
       {.metrics = MA}},
      {"current account: figures without account are ignored", a_current, {ev::AccountMetrics{MA, ""}}, a_current},
      {"current account: its own figures are shown and replace the cached ones",
       a_current,
       {ev::AccountMetrics{MB, "A"}, ev::AccountMetrics{MA, "A"}},
       {.metrics = MA, .accounts = {A}, .current_account = A, .metrics_cache = {{"A", MA}}}},
  });
}

// With no current account, every id matches, even an empty one. With one, only an exact,
// case-sensitive match of its id does, so "a" fails against "A".
TEST(StateStoreTest, AccountQueries) {
  BrokerState none;
  BrokerState a{.current_account = A};
  EXPECT_EQ(core::current_account_id(none), std::nullopt);
  EXPECT_EQ(core::current_account_id(a), "A");

  struct Case {
    const BrokerState* state;
    std::string id;
    bool matches;
  };
  for (const auto& c : std::vector<Case>{{&none, "", true},
                                         {&none, "X", true},
                                         {&a, "", false},
                                         {&a, "A", true},
                                         {&a, "B", false},
                                         {&a, "a", false}}) {
    EXPECT_EQ(core::event_matches_account(*c.state, c.id), c.matches)
        << "current=" << core::current_account_id(*c.state).value_or("none") << " id=" << c.id;
  }
}

// True only when user_settings holds the key DEFAULT_ORDER_ROUTE_<current account id> STOCK, even
// if its value is empty. Another id, another asset word, or no current account gives false.
TEST(StateStoreTest, UserHasStockRoute) {
  const Account n123{.id = "123"};
  EXPECT_TRUE(core::user_has_stock_route(
      {.current_account = n123, .user_settings = {{"DEFAULT_ORDER_ROUTE_123 STOCK", ""}}}));
  EXPECT_FALSE(core::user_has_stock_route(
      {.current_account = n123, .user_settings = {{"DEFAULT_ORDER_ROUTE_124 STOCK", "R"}}}));
  EXPECT_FALSE(core::user_has_stock_route(
      {.current_account = n123, .user_settings = {{"DEFAULT_ORDER_ROUTE_123 OPTION", "R"}}}));
  EXPECT_FALSE(core::user_has_stock_route({.user_settings = {{"DEFAULT_ORDER_ROUTE_123 STOCK", "R"}}}));
}

// Each update overwrites only the fields it carries, per symbol. volume = 0 still counts as
// carried and replaces 300, and an update that carries nothing leaves the quote as it was.
TEST(StateStoreTest, PriceUpdatesMergeIntoTheStoredQuote) {
  BrokerState s;
  core::apply_event(s, ev::PriceUpdate{{.bid = 1.5, .symbol = "AAPL"}});
  EXPECT_EQ(s.quotes.at("AAPL"), (Quote{.bid = 1.5, .symbol = "AAPL"}));

  core::apply_event(s, ev::PriceUpdate{{.last = 1.6, .symbol = "AAPL"}});
  EXPECT_EQ(s.quotes.at("AAPL"), (Quote{.bid = 1.5, .last = 1.6, .symbol = "AAPL"}));

  core::apply_event(s, ev::PriceUpdate{{.ask = 1.7, .time = 10, .volume = 300, .symbol = "AAPL"}});
  core::apply_event(s, ev::PriceUpdate{{.bid = 1.4, .symbol = "MSFT"}});
  core::apply_event(s, ev::PriceUpdate{{.bid = 1.45, .ask = 1.75, .last = 1.65, .time = 11, .volume = 0,
                                        .symbol = "AAPL"}});
  core::apply_event(s, ev::PriceUpdate{{.symbol = "AAPL"}});  // nothing present: nothing changes
  // Two symbols have been seen, so there are two quotes; the empty update neither added an entry
  // nor reset one.
  EXPECT_EQ(s.quotes.size(), 2u);
  EXPECT_EQ(s.quotes.at("AAPL"),
            (Quote{.bid = 1.45, .ask = 1.75, .last = 1.65, .time = 11, .volume = 0, .symbol = "AAPL"}));
  EXPECT_EQ(s.quotes.at("MSFT"), (Quote{.bid = 1.4, .symbol = "MSFT"}));
}

// An incoming instrument whose symbol is already stored replaces that entry in place, so i1 takes
// i0's slot at the front; a new symbol is appended. Of the two without a symbol only the second
// remains, so they replace one another just as equal symbols do.
TEST(StateStoreTest, InstrumentsReplaceBySymbolOrAppend) {
  BrokerState s{.positions = {pA},
                .instruments = {{.id = "i0", .symbol = "AAPL", .description = "old"}, {.id = "i2", .symbol = "MSFT"}}};
  core::apply_event(s, ev::Instruments{{{.id = "i1", .symbol = "AAPL", .description = "new"},
                                        {.id = "i3", .symbol = "TSLA"},
                                        {.description = "first without symbol"},
                                        {.description = "second without symbol"}}});
  EXPECT_EQ(s.instruments, (std::vector<Instrument>{{.id = "i1", .symbol = "AAPL", .description = "new"},
                                                    {.id = "i2", .symbol = "MSFT"},
                                                    {.id = "i3", .symbol = "TSLA"},
                                                    {.description = "second without symbol"}}));
  // Symbols are filled in only when positions arrive, not when instruments do.
  EXPECT_EQ(s.positions, std::vector<Position>{pA});
}

// A short-locate update replaces the request with the same id in place (r2 becomes r2_quoted) or
// is appended. Destination lists are replaced whole, and an empty list clears them.
TEST(StateStoreTest, ShortLocatesReplaceByIdOrAppend) {
  using core::ShortLocateRequest;
  using core::ShortLocateStatus;
  const ShortLocateRequest r1{.id = "1", .symbol = "AAPL"};
  const ShortLocateRequest r2{.id = "2", .symbol = "MSFT"};
  const ShortLocateRequest r2_quoted{.id = "2",
                                     .symbol = "MSFT",
                                     .offer = core::ShortLocateOffer{.quantity = 100, .rate = 0.05},
                                     .status = ShortLocateStatus::Quoted};
  const ShortLocateRequest r3{.id = "3", .symbol = "TSLA", .status = ShortLocateStatus::Failed};
  BrokerState s{.short_locate_destinations = {"OLD"}, .short_locate_requests = {r1, r2}};
  core::apply_event(s, ev::ShortLocateUpdate{r2_quoted});
  core::apply_event(s, ev::ShortLocateUpdate{r3});
  EXPECT_EQ(s.short_locate_requests, (std::vector<ShortLocateRequest>{r1, r2_quoted, r3}));

  core::apply_event(s, ev::ShortLocateDestinations{{"LOC1", "LOC2"}});
  EXPECT_EQ(s.short_locate_destinations, (std::vector<std::string>{"LOC1", "LOC2"}));
  core::apply_event(s, ev::ShortLocateDestinations{});
  EXPECT_TRUE(s.short_locate_destinations.empty());
}

// A rejection sets rejectReason on every order it matches. The code matches an orderCode or an
// orderId whatever the status, and the symbol matches the instrument of REJECTED orders only.
// Empty code or symbol matches nothing. For example, C1 with AAPL marks order 1 by code and orders
// 2 and 4 by symbol.
TEST(StateStoreTest, OrderRejectionSetsTheReasonOnEveryMatch) {
  const std::vector<Order> orders{
      {.orderId = "1", .orderCode = "C1", .instrument = "AAPL", .status = "WORKING"},
      {.orderId = "2", .orderCode = "X", .instrument = "AAPL", .status = "REJECTED"},
      {.orderId = "X", .instrument = "MSFT", .status = "FILLED"},
      {.orderId = "4", .instrument = "AAPL", .status = "REJECTED"},
      {.orderId = "5"},
      {.orderId = "6", .instrument = "", .status = "REJECTED"},  // an empty symbol matches nothing
  };
  struct Case {
    std::string code, symbol;
    std::vector<bool> gets_reason;  // per order above
  };
  const std::vector<Case> cases{
      {"", "", {false, false, false, false, false, false}},
      {"X", "", {false, true, true, false, false, false}},  // orderCode or orderId, whatever the status
      {"", "AAPL", {false, true, false, true, false, false}},  // only rejected orders of the symbol
      {"NOPE", "AAPL", {false, true, false, true, false, false}},
      {"C1", "AAPL", {true, true, false, true, false, false}},
      {"", "MSFT", {false, false, false, false, false, false}},
      {"5", "ZZZ", {false, false, false, false, true, false}},
      {"NOPE", "", {false, false, false, false, false, false}},
  };
  // Each case starts from the original orders, so reasons from an earlier case do not carry over.
  for (const auto& c : cases) {
    BrokerState s{.orders = orders};
    core::apply_event(s, ev::OrderRejection{{.code = c.code, .symbol = c.symbol, .reason = "why"}});
    for (std::size_t i = 0; i < orders.size(); ++i) {
      Order want = orders[i];
      if (c.gets_reason[i]) want.rejectReason = "why";
      EXPECT_EQ(s.orders[i], want) << "code=" << c.code << " symbol=" << c.symbol << " order " << i;
    }
  }
}

// DefaultRoutes and UserSettings replace their maps whole, so B, k1 and k2 are dropped rather than
// merged. Ladder, TimeAndSale and Tick leave the state equal to what it was.
TEST(StateStoreTest, MapsReplacedWholeAndEventsThatChangeNothing) {
  BrokerState s{.default_routes = {{"A", {{"STOCK", "OLD"}}}, {"B", {{"FX", "R"}}}},
                .user_settings = {{"k1", "v1"}, {"k2", "v2"}}};
  core::apply_event(s, ev::DefaultRoutes{{{"A", {{"STOCK", "NEW"}}}}});
  core::apply_event(s, ev::UserSettings{{{"k3", "v3"}}});
  EXPECT_EQ(s.default_routes, (core::RoutesMap{{"A", {{"STOCK", "NEW"}}}}));
  EXPECT_EQ(s.user_settings, (core::SettingsMap{{"k3", "v3"}}));

  const BrokerState before = s;
  core::apply_event(s, ev::Ladder{.symbol = "AAPL", .bids = {{.price = 1, .size = 2, .market_makers = {{"NSDQ", 2}}}}});
  core::apply_event(s, ev::TimeAndSale{.symbol = "AAPL", .exchange_code = "Q", .time = 5, .price = 1, .size = 0.5});
  core::apply_event(s, ev::Tick{});
  EXPECT_TRUE(s == before);
}

// One event of each kind runs with the switch off, and stderr must stay empty.
TEST(StateStoreTest, NoStateLinesWithoutTheDebugSwitch) {
  std::vector<StateEvent> every_variant{
      ev::Accounts{A, {A, B}},
      ev::AccountSwitched{"B"},
      ev::AccountSwitched{"missing"},
      ev::AccountMetrics{MA, "B"},
      ev::Orders{"B", {o1}},
      ev::Positions{"B", {pA}},
      ev::Instruments{{i1}},
      ev::PriceUpdate{{.bid = 1, .symbol = "AAPL"}},
      ev::ShortLocateDestinations{{"L"}},
      ev::ShortLocateUpdate{{.id = "1"}},
      ev::OrderRejection{{.code = "o1", .symbol = "", .reason = "r"}},
      ev::Ladder{},
      ev::TimeAndSale{},
      ev::DefaultRoutes{{{"A", {{"STOCK", "R"}}}}},
      ev::UserSettings{{{"k", "v"}}},
      ev::Tick{},
  };
  BrokerState s;
  std::string written = fakes::capture_stderr([&] {
    // Each event is moved from; every_variant is not read again afterwards.
    for (auto& e : every_variant) core::apply_event(s, std::move(e));
  });
  EXPECT_EQ(written, "");
  // The events were applied all the same.
  ASSERT_EQ(s.orders.size(), 1u);
  EXPECT_EQ(s.orders[0].rejectReason, "r");
}

}  // namespace
