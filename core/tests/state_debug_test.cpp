// The "[state]" lines, with the debug switch on. A binary of its own: the
// switch is read once per process, so the variable is set before any use.
#include "core/state.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.h"
#include "testing/support/capture_stderr.h"

namespace {

// The empty value turns the switch on.
const bool debug_variable_set = [] { return ::setenv("QUINVANE_DEBUG", "", 1) == 0; }();

using core::Account;
using core::BrokerState;
using core::StateEvent;
namespace ev = core::events;

// Only ids are set, because the expected lines print only account ids.
const Account A{.id = "A"};
const Account B{.id = "B"};
// Figures cached under A, so the cases that expect metrics_cached=true find an entry.
const core::AccountMetrics MA{.equity = 100};

// One event is applied to its own copy of the starting state, and lines is the exact stderr text
// expected. An empty string means the event must write nothing.
struct LineCase {
  const char* name;
  BrokerState initial;
  StateEvent event;
  std::string lines;
};

// Each case pins down the debug format. Optionals print as None or Some(...). Map keys come out
// sorted (a before b, FX before STOCK). Numbers keep a decimal (100.0) or switch to exponent form
// (1e16, 1e-5).
TEST(StateDebugLinesTest, ExactLinesPerEvent) {
  // Stops early if setenv failed, since every expected line depends on the switch being on.
  ASSERT_TRUE(debug_variable_set);
  // Confirms the switch was really seen, so a failure below points at the output format rather
  // than at an empty capture.
  ASSERT_TRUE(core::debug_enabled());

  const std::vector<LineCase> cases{
      {"accounts: a change with held-back lists",
       {.metrics_cache = {{"A", MA}},
        .pending_positions = {{"A", {{.uid = "p"}}}},
        .pending_orders = {{"A", {{.orderId = "1"}, {.orderId = "2"}}}}},
       ev::Accounts{A, {A, B}},
       "[state] ACCOUNTS: old_current=None new_current=Some(\"A\") available=2\n"
       "[state] Account changed — metrics_cached=true\n"
       "[state] Applying 1 buffered positions for account A\n"
       "[state] Applying 2 buffered orders for account A\n"},
      {"accounts: the same account again",
       {.current_account = A},
       ev::Accounts{A, {A}},
       "[state] ACCOUNTS: old_current=Some(\"A\") new_current=Some(\"A\") available=1\n"},
      {"accounts: no current account any more",
       {.current_account = A},
       ev::Accounts{std::nullopt, {}},
       "[state] ACCOUNTS: old_current=Some(\"A\") new_current=None available=0\n"
       "[state] Account changed — metrics_cached=false\n"},
      {"account switched: not in the list",
       {},
       ev::AccountSwitched{"Z"},
       "[state] ACCOUNT_SWITCHED: old=None new=Z\n"
       "[state] ACCOUNT_SWITCHED: account Z not found in accounts list\n"},
      {"account switched: to the current account",
       {.accounts = {A}, .current_account = A, .metrics_cache = {{"A", MA}}},
       ev::AccountSwitched{"A"},
       "[state] ACCOUNT_SWITCHED: old=Some(\"A\") new=A\n"
       "[state] Switched to account A, same=true, metrics_cached=true\n"},
      {"account switched: to another account",
       {.accounts = {A, B}, .current_account = A},
       ev::AccountSwitched{"B"},
       "[state] ACCOUNT_SWITCHED: old=Some(\"A\") new=B\n"
       "[state] Switched to account B, same=false, metrics_cached=false\n"},
      {"account metrics: matching, numbers in the debug form",
       {},
       ev::AccountMetrics{{.openPl = 1e-5, .equity = 100, .stockBuyingPower = 1e16}, "A"},
       "[state] ACCOUNT_METRICS accountId=\"A\" current=None matches=true\n"
       "[state] Metrics values: equity=Some(100.0) bp=Some(1e16) openPl=Some(1e-5) dayRpl=None\n"},
      {"account metrics: another account",
       {.current_account = A},
       ev::AccountMetrics{MA, "B"},
       "[state] ACCOUNT_METRICS accountId=\"B\" current=Some(\"A\") matches=false\n"},
      {"account metrics: quoted text escapes",
       {},
       ev::AccountMetrics{{.equity = -2.5}, "a\\b\"c\nd\te\x01" "f\x7fg\xc2\x85h\xc3\xa9'"},
       R"([state] ACCOUNT_METRICS accountId="a\\b\"c\nd\te\u{1}f\u{7f}g\u{85}h)" "\xc3\xa9" R"('" current=None matches=true)"
       "\n[state] Metrics values: equity=Some(-2.5) bp=None openPl=None dayRpl=None\n"},
      {"orders and positions write nothing", {}, ev::Orders{"A", {{.orderId = "1"}}}, ""},
      {"positions write nothing", {}, ev::Positions{"", {{.uid = "p"}}}, ""},
      {"instruments: one line each",
       {},
       ev::Instruments{{{.symbol = "AAPL", .additionalFields = core::SettingsMap{{"b", "2"}, {"a", "1"}}}, {}}},
       "[state] INSTRUMENT sym=Some(\"AAPL\") additionalFields=Some({\"a\": \"1\", \"b\": \"2\"})\n"
       "[state] INSTRUMENT sym=None additionalFields=None\n"},
      {"price update",
       {},
       ev::PriceUpdate{{.bid = 189.1, .last = 0.0001, .symbol = "AAPL"}},
       "[state] PRICE_UPDATE symbol=AAPL bid=Some(189.1) ask=None last=Some(0.0001)\n"},
      {"short-locate destinations",
       {},
       ev::ShortLocateDestinations{{"LOC1", "a\"b"}},
       "[state] SHORT_LOCATE_DESTINATIONS: [\"LOC1\", \"a\\\"b\"]\n"},
      {"short-locate destinations: empty",
       {},
       ev::ShortLocateDestinations{},
       "[state] SHORT_LOCATE_DESTINATIONS: []\n"},
      {"short-locate update",
       {},
       ev::ShortLocateUpdate{{.id = "7", .symbol = "AAPL", .status = core::ShortLocateStatus::Quoted}},
       "[state] SHORT_LOCATE_UPDATE: id=7 symbol=AAPL status=Quoted\n"},
      {"order rejection",
       {},
       ev::OrderRejection{{.code = "C1", .symbol = "AAPL", .reason = "Not enough buying power"}},
       "[state] ORDER_REJECTION: code=C1 symbol=AAPL reason=Not enough buying power\n"},
      {"default routes",
       {},
       ev::DefaultRoutes{{{"1", {{"STOCK", "R1"}, {"FX", "R2"}}}, {"2", {}}}},
       "[state] DEFAULT_ROUTES: {\"1\": {\"FX\": \"R2\", \"STOCK\": \"R1\"}, \"2\": {}}\n"},
      {"user settings", {}, ev::UserSettings{{{"k1", "v1"}, {"k2", ""}}}, "[state] USER_SETTINGS: 2 keys\n"},
      {"ladder", {}, ev::Ladder{.symbol = "AAPL"}, ""},
      {"time and sale", {}, ev::TimeAndSale{.symbol = "AAPL"}, ""},
      {"tick", {}, ev::Tick{}, ""},
  };
  // Each case starts from its own copy, so no state carries over from one event to the next case.
  for (const auto& c : cases) {
    BrokerState state = c.initial;
    // Copied so it can be moved into apply_event while the case table stays untouched.
    StateEvent event = c.event;
    // Only what apply_event writes to stderr is compared, and the case name labels a failure.
    EXPECT_EQ(fakes::capture_stderr([&] { core::apply_event(state, std::move(event)); }), c.lines) << c.name;
  }
}

}  // namespace
