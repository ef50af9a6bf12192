/*
 * Turns each decoded stream event into the state events it stands for, moving every payload out of
 * it. Batch messages (quotes, ladders, time-and-sales groups, short-locate orders, rejections) fan
 * out to one event per item, and the other kinds give exactly one. StreamLists keeps its own copy
 * of the positions and orders by following the same events through note(), with a mutex so that
 * the stream thread's notes and the readers' positions() and orders() never interleave. Lists that
 * come for an account before any account is current wait in the pending maps until an Accounts
 * event makes that account current.
 */
#include "core/dxtrade/state_events.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "core/dxtrade/stream_readers.h"

namespace core::dxtrade {

namespace {

// Wraps a single event in a vector, so every branch of to_state_events returns the same type.
template <class T>
std::vector<StateEvent> one(T event) {
  std::vector<StateEvent> events;
  events.emplace_back(std::move(event));
  return events;
}

}  // namespace

std::vector<StateEvent> price_updates_to_events(std::vector<Quote> quotes) {
  std::vector<StateEvent> events;
  events.reserve(quotes.size());
  for (Quote& quote : quotes) events.emplace_back(events::PriceUpdate{std::move(quote)});
  return events;
}

std::vector<StateEvent> filter_order_items(std::vector<LadderBookWire> books) {
  const auto levels = [](std::vector<LadderLevelWire>& wire) {
    std::vector<LadderLevel> out;
    out.reserve(wire.size());
    for (LadderLevelWire& level : wire) {
      LadderLevel& kept = out.emplace_back(LadderLevel{.price = level.price, .size = level.size});
      kept.market_makers.reserve(level.marketMakerTOs.size());
      for (LadderExchangeWire& maker : level.marketMakerTOs)
        kept.market_makers.push_back(LadderMarketMaker{std::move(maker.exchangeCode), maker.size});
    }
    return out;
  };
  std::vector<StateEvent> events;
  for (LadderBookWire& book : books) {
    // Books of any other model filter give no event, so a batch holding none of "ORDER" yields an
    // empty vector.
    if (book.orderBookSymbol.modelFilter != "ORDER") continue;
    events.emplace_back(
        events::Ladder{std::move(book.orderBookSymbol.symbol), levels(book.bids), levels(book.asks)});
  }
  return events;
}

std::vector<StateEvent> expand_time_and_sales(std::vector<TimeAndSaleSymbolWire> groups) {
  // Counts every print first so the vector is reserved once; for example, groups of 2 and 3 prints
  // reserve 5.
  std::size_t count = 0;
  for (const auto& group : groups) count += group.list.size();
  std::vector<StateEvent> events;
  events.reserve(count);
  for (TimeAndSaleSymbolWire& group : groups) {
    for (TimeAndSaleEntryWire& print : group.list) {
      // The group's symbol is copied rather than moved because every print of the group needs it;
      // a missing exchange code becomes an empty text.
      events.emplace_back(events::TimeAndSale{.symbol = group.symbol,
                                              .exchange_code = std::move(print.exchangeCode).value_or(""),
                                              .time = print.time,
                                              .price = print.price,
                                              .size = print.size});
    }
  }
  return events;
}

std::vector<StateEvent> to_state_events(WsEvent event) {
  return std::visit(
      [](auto&& e) -> std::vector<StateEvent> {
        using E = std::decay_t<decltype(e)>;
        // Each WsEvent alternative needs its own branch here; one without a branch reaches the
        // static_assert below and stops the build.
        if constexpr (std::is_same_v<E, WsEvent::Accounts>) {
          events::Accounts accounts;
          if (e.current) accounts.current = account_from_wire(std::move(*e.current));
          accounts.accounts.reserve(e.available.size());
          for (DxTradeAccount& account : e.available) accounts.accounts.push_back(account_from_wire(std::move(account)));
          return one(std::move(accounts));
        } else if constexpr (std::is_same_v<E, WsEvent::AccountSwitched>) {
          return one(events::AccountSwitched{std::move(e.account_id)});
        } else if constexpr (std::is_same_v<E, WsEvent::AccountMetrics>) {
          return one(events::AccountMetrics{std::move(e.metrics), std::move(e.account_id)});
        } else if constexpr (std::is_same_v<E, WsEvent::Orders>) {
          return one(events::Orders{std::move(e.account_id), std::move(e.orders)});
        } else if constexpr (std::is_same_v<E, WsEvent::Positions>) {
          return one(events::Positions{std::move(e.account_id), std::move(e.positions)});
        } else if constexpr (std::is_same_v<E, WsEvent::Instruments>) {
          return one(events::Instruments{std::move(e.instruments)});
        } else if constexpr (std::is_same_v<E, WsEvent::Quotes> || std::is_same_v<E, WsEvent::Trades> ||
                             std::is_same_v<E, WsEvent::Summaries>) {
          // Quotes, Trades and Summaries all carry a quotes list and are turned into PriceUpdates
          // in the same way.
          return price_updates_to_events(std::move(e.quotes));
        } else if constexpr (std::is_same_v<E, WsEvent::ShortLocateDestinations>) {
          return one(events::ShortLocateDestinations{std::move(e.destinations)});
        } else if constexpr (std::is_same_v<E, WsEvent::ShortLocateUpdate>) {
          return one(events::ShortLocateUpdate{std::move(e.request)});
        } else if constexpr (std::is_same_v<E, WsEvent::ShortLocateOrders>) {
          std::vector<StateEvent> events;
          events.reserve(e.requests.size());
          // A batch of short-locate requests gives one ShortLocateUpdate per request, the same
          // event a single update gives.
          for (ShortLocateRequest& request : e.requests) events.emplace_back(events::ShortLocateUpdate{std::move(request)});
          return events;
        } else if constexpr (std::is_same_v<E, WsEvent::DefaultRoutes>) {
          return one(events::DefaultRoutes{std::move(e.routes)});
        } else if constexpr (std::is_same_v<E, WsEvent::UserSettings>) {
          return one(events::UserSettings{std::move(e.settings)});
        } else if constexpr (std::is_same_v<E, WsEvent::Ladders>) {
          return filter_order_items(std::move(e.books));
        } else if constexpr (std::is_same_v<E, WsEvent::TimeAndSales>) {
          return expand_time_and_sales(std::move(e.groups));
        } else if constexpr (std::is_same_v<E, WsEvent::OrderRejections>) {
          std::vector<StateEvent> events;
          events.reserve(e.rejections.size());
          for (OrderRejection& rejection : e.rejections) events.emplace_back(events::OrderRejection{std::move(rejection)});
          return events;
        } else {
          static_assert(std::is_same_v<E, WsEvent::Unhandled>);
          // An unhandled message that was not dropped gives no event; a dropped one becomes
          // MessageDropped with its record and message counts.
          if (e.dropped.empty()) return {};
          return one(events::MessageDropped{.type = std::move(e.type),
                                            .records = e.records,
                                            .reason = std::move(e.dropped),
                                            .messages = e.messages});
        }
      },
      std::move(event.value));
}

// Starts from a copy of the state's lists, pending maps and account ids, so the events noted
// afterwards continue from that state.
StreamLists::StreamLists(const BrokerState& state)
    : current_(current_account_id(state)),
      positions_(state.positions),
      orders_(state.orders),
      pending_positions_(state.pending_positions),
      pending_orders_(state.pending_orders) {
  for (const Account& account : state.accounts) accounts_.push_back(account.id);
}

template <class List>
void StreamLists::route(const std::string& account_id, const List& list, List& shown,
                        std::map<std::string, List>& pending) {
  // While no account is current, a list with an empty account id is shown at once, and any other
  // list replaces whatever was pending under its id. Once an account is current, only a list for
  // that account replaces the shown one, and lists for other accounts are discarded.
  if (!current_) {
    if (account_id.empty()) shown = list;
    else pending.insert_or_assign(account_id, list);
  } else if (account_id == *current_) {
    shown = list;
  }
}

// A new current account starts with nothing shown but what came for it before
// any account was current.
void StreamLists::change_account(std::optional<std::string> id) {
  // Setting the same id again keeps the shown lists; only a real change clears them.
  const bool changed = id != current_;
  current_ = std::move(id);
  if (!changed) return;
  positions_.clear();
  orders_.clear();
}

void StreamLists::note(const StateEvent& event) {
  std::lock_guard lock(mutex_);
  if (const auto* e = std::get_if<events::Positions>(&event)) {
    route(e->account_id, e->positions, positions_, pending_positions_);
  } else if (const auto* e = std::get_if<events::Orders>(&event)) {
    route(e->account_id, e->orders, orders_, pending_orders_);
  } else if (const auto* e = std::get_if<events::Accounts>(&event)) {
    // The current account is set first, then the account ids are replaced, and then any list
    // pending for the new current account becomes the shown one. extract removes that list from
    // the pending map, so it is used only once.
    change_account(e->current ? std::optional<std::string>(e->current->id) : std::nullopt);
    accounts_.clear();
    for (const Account& account : e->accounts) accounts_.push_back(account.id);
    if (!current_) return;
    if (auto node = pending_positions_.extract(*current_)) positions_ = std::move(node.mapped());
    if (auto node = pending_orders_.extract(*current_)) orders_ = std::move(node.mapped());
  } else if (const auto* e = std::get_if<events::AccountSwitched>(&event)) {
    // A switch to an account the list does not hold changes nothing.
    if (std::find(accounts_.begin(), accounts_.end(), e->account_id) == accounts_.end()) return;
    // A switch does not look in the pending maps, so the newly current account shows nothing until
    // lists arrive for it.
    change_account(e->account_id);
  }
}

AccountList<Position> StreamLists::positions() const {
  std::lock_guard lock(mutex_);
  // Returns a copy taken under the lock, with an empty account id while no account is current.
  return {current_.value_or(""), positions_};
}

AccountList<Order> StreamLists::orders() const {
  std::lock_guard lock(mutex_);
  // Copies the entries of orders_ into a plain vector of Order for the caller.
  return {current_.value_or(""), std::vector<Order>(orders_.begin(), orders_.end())};
}

}  // namespace core::dxtrade
