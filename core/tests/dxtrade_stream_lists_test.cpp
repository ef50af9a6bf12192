/*
 * Checks that StreamLists, given the same stream events that apply_event gives a BrokerState,
 * shows the same positions and orders under the same account id after every event. The first test
 * runs one scripted sequence through both. The second builds the lists from an existing state,
 * then checks that lists buffered for another account appear once that account becomes current.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/dxtrade/state_events.h"
#include "core/state.h"

namespace core::dxtrade {
namespace {

Position position(std::string uid) { return Position{.uid = std::move(uid)}; }
Order order(std::string id) { return Order{.orderId = std::move(id)}; }
Account account(std::string id) { return Account{.id = std::move(id)}; }

// Always lists A1 and A2; the current account is set only when given, so nullopt makes an event
// with no current account.
events::Accounts accounts(std::optional<std::string> current) {
  events::Accounts e{.accounts = {account("A1"), account("A2")}};
  if (current) e.current = account(*current);
  return e;
}

// The lists must be what the state shows after the same events, whatever the
// order in which accounts, switches and lists arrive.
TEST(DxTradeStreamLists, FollowTheStateThroughAccountsSwitchesAndBufferedLists) {
  // Each step pairs a label, shown by SCOPED_TRACE on failure, with one event; the order covers
  // lists arriving before, during and without a current account.
  const std::vector<std::pair<const char*, StateEvent>> steps = {
      {"empty id, no account yet", events::Positions{"", {position("e1")}}},
      {"A1's before any account", events::Positions{"A1", {position("a1")}}},
      {"A1's orders before any account", events::Orders{"A1", {order("o1")}}},
      {"A2's before any account", events::Positions{"A2", {position("b1")}}},
      {"A1 current: its buffered lists show", accounts("A1")},
      {"another account's", events::Positions{"A2", {position("b2")}}},
      {"empty id with an account", events::Orders{"", {order("x")}}},
      {"A1's", events::Positions{"A1", {position("a2"), position("a3")}}},
      {"switch to an unknown account", events::AccountSwitched{"ZZ"}},
      {"switch to the current one keeps them", events::AccountSwitched{"A1"}},
      {"switch to A2 empties them", events::AccountSwitched{"A2"}},
      {"A2's", events::Orders{"A2", {order("o2")}}},
      {"the same account again", accounts("A2")},
      {"no current account", accounts(std::nullopt)},
      {"A2's while none is current", events::Positions{"A2", {position("b3")}}},
      {"A2 current again: the buffered list", accounts("A2")},
  };
  BrokerState state;
  StreamLists lists;
  for (const auto& [name, event] : steps) {
    SCOPED_TRACE(name);
    lists.note(event);
    // The state gets a copy because event is a const reference that the next iteration's checks do
    // not need, but the lists saw first.
    apply_event(state, StateEvent(event));
    EXPECT_EQ(lists.positions().items, state.positions);
    EXPECT_EQ(lists.orders().items, state.orders);
    // Labelled with the account the state shows them under.
    EXPECT_EQ(lists.positions().account_id, current_account_id(state).value_or(""));
    EXPECT_EQ(lists.orders().account_id, current_account_id(state).value_or(""));
  }
  // Shows the comparisons did not pass merely because both sides were empty: b3, buffered while no
  // account was current, shows once A2 is current again.
  EXPECT_EQ(lists.positions().items, std::vector<Position>{position("b3")});
}

TEST(DxTradeStreamLists, StartFromTheConnectsStateWithItsBufferedLists) {
  BrokerState state;
  apply_event(state, events::Positions{"A2", {position("b1")}});
  apply_event(state, accounts("A1"));
  apply_event(state, events::Positions{"A1", {position("a1")}});
  apply_event(state, events::Orders{"A1", {order("o1")}});
  StreamLists lists(state);
  EXPECT_EQ(lists.positions().items, state.positions);
  EXPECT_EQ(lists.orders().items, state.orders);

  // Lists that came for A2 before A1 was current show once A2 is.
  for (StateEvent event : {StateEvent(accounts(std::nullopt)), StateEvent(accounts("A2"))}) {
    lists.note(event);
    // Each iteration holds its own copy, so moving it into the state after note is fine.
    apply_event(state, std::move(event));
  }
  EXPECT_EQ(lists.positions().items, std::vector<Position>{position("b1")});
  EXPECT_EQ(lists.positions().items, state.positions);
}

}  // namespace
}  // namespace core::dxtrade
