// What one decoded stream message changes in the BrokerState.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/broker.h"  // AccountList
#include "core/dxtrade/ws_event.h"
#include "core/state.h"

namespace core::dxtrade {

// Never fails; WsEvent::Unhandled gives no events, or MessageDropped for a
// message dropped. Payloads are moved, not copied.
std::vector<StateEvent> to_state_events(WsEvent event);

// One PriceUpdate per quote, in order.
std::vector<StateEvent> price_updates_to_events(std::vector<Quote> quotes);

// One Ladder per book of the "ORDER" model filter, in order; the others are dropped.
std::vector<StateEvent> filter_order_items(std::vector<LadderBookWire> books);

// One TimeAndSale per print, groups in order and prints in group order.
std::vector<StateEvent> expand_time_and_sales(std::vector<TimeAndSaleSymbolWire> groups);

// The positions and orders the stream has passed on, routed between accounts
// by the same rules as the state's, so that the broker's fetches answer with
// what the screen got from the stream: the platform has no call that lists
// them. The stream thread notes each event before it sends it; the main
// thread reads. The mutex guards every member below it.
class StreamLists {
 public:
  StreamLists() = default;
  // Starts from the state the connect built from the first messages.
  explicit StreamLists(const BrokerState& state);

  void note(const StateEvent& event);
  // What the state shows for the current account once it has applied every
  // event noted so far, with that account (empty while none is current).
  AccountList<Position> positions() const;
  AccountList<Order> orders() const;

 private:
  template <class List>
  void route(const std::string& account_id, const List& list, List& shown, std::map<std::string, List>& pending);
  void change_account(std::optional<std::string> id);

  mutable std::mutex mutex_;
  std::optional<std::string> current_;
  std::vector<std::string> accounts_;
  std::vector<Position> positions_;
  OrderList orders_;  // shares the records of the lists sent
  // Lists for an account that came before any account was current.
  std::map<std::string, std::vector<Position>> pending_positions_;
  std::map<std::string, OrderList> pending_orders_;
};

using SharedStreamLists = std::shared_ptr<StreamLists>;

}  // namespace core::dxtrade
