// What one decoded stream message changes in the BrokerState.
#pragma once

#include <vector>

#include "core/dxtrade/ws_event.h"
#include "core/state.h"

namespace core::dxtrade {

// Never fails; WsEvent::Unhandled gives no events. Payloads are moved, not copied.
std::vector<StateEvent> to_state_events(WsEvent event);

// One PriceUpdate per quote, in order.
std::vector<StateEvent> price_updates_to_events(std::vector<Quote> quotes);

// One Ladder per book of the "ORDER" model filter, in order; the others are dropped.
std::vector<StateEvent> filter_order_items(std::vector<LadderBookWire> books);

// One TimeAndSale per print, groups in order and prints in group order.
std::vector<StateEvent> expand_time_and_sales(std::vector<TimeAndSaleSymbolWire> groups);

}  // namespace core::dxtrade
