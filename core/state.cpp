/*
 * Applies state events to BrokerState, with one apply overload per event variant picked by
 * std::visit in apply_event. The current account decides which orders, positions and metrics are
 * shown. Lists that arrive before any current account is known are buffered per account and
 * installed when an Accounts event makes that account current. Metrics are cached per account, so
 * a switch shows the last known figures at once. Each handler can write a "[state]" debug line,
 * which is formatted only while the debug switch is on.
 */
#include "core/state.h"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/log.h"
#include "core/number_format.h"
#include "core/text.h"

namespace core {
namespace {

// ---- Renderings of the "[state]" lines ----


std::string_view truth(bool value) { return value ? "true" : "false"; }

// Renders texts as ["a", "b"] using debug quoting.
std::string text_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quote(texts[i]);
  }
  out += ']';
  return out;
}

// Renders the map as {"k": "v"} in the map's iteration order.
std::string settings_map(const SettingsMap& map) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ", ";
    first = false;
    out += debug_quote(key);
    out += ": ";
    out += debug_quote(value);
  }
  out += '}';
  return out;
}

std::string optional_map(const std::optional<SettingsMap>& map) {
  if (!map) return "None";
  return "Some(" + settings_map(*map) + ")";
}

std::string routes_map(const RoutesMap& map) {
  std::string out = "{";
  bool first = true;
  for (const auto& [account, routes] : map) {
    if (!first) out += ", ";
    first = false;
    out += debug_quote(account);
    out += ": ";
    out += settings_map(routes);
  }
  out += '}';
  return out;
}

// Formats and writes one line only while the debug switch is on, so the
// renderings cost nothing otherwise.
template <class... Args>
void debug_line(fmt::format_string<Args...> format, Args&&... args) {
  write_stderr(fmt::format(format, std::forward<Args>(args)...));
}

// The arguments sit inside the if, so they are evaluated only when debugging is on. The do-while
// makes the macro behave as one statement.
#define STATE_DEBUG(...)                        \
  do {                                          \
    if (debug_enabled()) debug_line(__VA_ARGS__); \
  } while (false)

// ---- Helpers of the rules ----

std::optional<AccountMetrics> cached_metrics(const BrokerState& state, const std::string& account_id) {
  // Returns a copy of the cached figures, or empty if none were ever received for that account.
  auto it = state.metrics_cache.find(account_id);
  if (it == state.metrics_cache.end()) return std::nullopt;
  return it->second;
}

// Fills only positions that have no symbol but do have an instrument id, taking the symbol of the
// first instrument with the same id. The Instruments handler does not revisit positions, so a
// position that arrives before its instrument stays without a symbol.
void fill_in_symbols(const std::vector<Instrument>& instruments, std::vector<Position>& positions) {
  for (auto& position : positions) {
    if (position.symbol || !position.positionKey || !position.positionKey->instrumentId) continue;
    const std::string& instrument_id = *position.positionKey->instrumentId;
    auto it = std::find_if(instruments.begin(), instruments.end(),
                           [&](const Instrument& i) { return i.id && *i.id == instrument_id; });
    if (it != instruments.end()) position.symbol = it->symbol;
  }
}

bool equals(const std::optional<std::string>& field, const std::string& text) { return field && *field == text; }

// ---- One function per variant ----

void apply(BrokerState& state, events::Accounts&& event) {
  // A change of current id, including to or from none, reloads metrics from the cache and clears
  // the shown lists. The same id keeps them.
  std::optional<std::string> old_id = current_account_id(state);
  std::optional<std::string> new_id;
  if (event.current) new_id = event.current->id;
  STATE_DEBUG("[state] ACCOUNTS: old_current={} new_current={} available={}\n", debug_optional(old_id),
              debug_optional(new_id), event.accounts.size());

  if (old_id != new_id) {
    state.metrics = new_id ? cached_metrics(state, *new_id) : std::nullopt;
    state.positions.clear();
    state.orders.clear();
    STATE_DEBUG("[state] Account changed — metrics_cached={}\n", truth(state.metrics.has_value()));
  }
  state.current_account = std::move(event.current);
  state.accounts = std::move(event.accounts);

  if (!state.current_account) return;
  const std::string& id = state.current_account->id;
  // A list buffered for the new current account is taken out of the pending map and shown. For
  // example, Orders for A that arrive with no current account wait here until Accounts names A as
  // current.
  if (auto node = state.pending_positions.extract(id)) {
    std::vector<Position>& positions = node.mapped();
    fill_in_symbols(state.instruments, positions);
    STATE_DEBUG("[state] Applying {} buffered positions for account {}\n", positions.size(), id);
    state.positions = std::move(positions);
  }
  if (auto node = state.pending_orders.extract(id)) {
    OrderList& orders = node.mapped();
    STATE_DEBUG("[state] Applying {} buffered orders for account {}\n", orders.size(), id);
    state.orders = std::move(orders);
  }
}

// An id not in the accounts list is ignored completely. Switching to the current id only reloads
// metrics. Any other id clears the lists and positions_unknown, and pending lists are not
// consulted.
void apply(BrokerState& state, events::AccountSwitched&& event) {
  const std::string& id = event.account_id;
  STATE_DEBUG("[state] ACCOUNT_SWITCHED: old={} new={}\n", debug_optional(current_account_id(state)), id);

  auto found = std::find_if(state.accounts.begin(), state.accounts.end(),
                            [&](const Account& a) { return a.id == id; });
  if (found == state.accounts.end()) {
    STATE_DEBUG("[state] ACCOUNT_SWITCHED: account {} not found in accounts list\n", id);
    return;
  }
  const bool same = state.current_account && state.current_account->id == id;
  state.current_account = *found;
  state.metrics = cached_metrics(state, id);
  if (!same) {
    state.positions.clear();
    state.positions_unknown = false;
    state.orders.clear();
  }
  STATE_DEBUG("[state] Switched to account {}, same={}, metrics_cached={}\n", id, truth(same),
              truth(state.metrics.has_value()));
}

void apply(BrokerState& state, events::AccountMetrics&& event) {
  // With no current account every event matches, even one with an empty id, and its figures are
  // shown.
  const bool matches = event_matches_account(state, event.account_id);
  STATE_DEBUG("[state] ACCOUNT_METRICS accountId={} current={} matches={}\n", debug_quote(event.account_id),
              debug_optional(current_account_id(state)), truth(matches));
  // An empty id is never cached. The metrics are copied into the cache when they match, because
  // they are still needed for state.metrics below.
  if (!event.account_id.empty()) {
    if (matches)
      state.metrics_cache.insert_or_assign(event.account_id, event.metrics);
    else
      state.metrics_cache.insert_or_assign(std::move(event.account_id), std::move(event.metrics));
  }
  if (matches) {
    const AccountMetrics& m = event.metrics;
    STATE_DEBUG("[state] Metrics values: equity={} bp={} openPl={} dayRpl={}\n", debug_number(m.equity),
                debug_number(m.stockBuyingPower), debug_number(m.openPl), debug_number(m.dayClosedPl));
    state.metrics = std::move(event.metrics);
  }
}

// Where a list of orders or positions for `account_id` goes: held back, shown, or dropped.
template <class List>
void route_list(BrokerState& state, std::string&& account_id, List&& list, std::map<std::string, List>& pending,
                List& shown, auto&& before_shown) {
  // With no current account, a list for a named account is buffered and replaces any earlier one
  // for it. An unnamed list falls through and is shown. With a current account, a list for any
  // other account is dropped.
  if (!state.current_account && !account_id.empty()) {
    pending.insert_or_assign(std::move(account_id), std::move(list));
    return;
  }
  if (event_matches_account(state, account_id)) {
    before_shown(list);
    shown = std::move(list);
  }
}

void apply(BrokerState& state, events::Orders&& event) {
  route_list(state, std::move(event.account_id), std::move(event.orders), state.pending_orders, state.orders,
             [](OrderList&) {});
}

// Symbols are filled and positions_unknown is cleared only for a list that is shown; buffered
// positions get their symbols when the Accounts handler installs them.
void apply(BrokerState& state, events::Positions&& event) {
  route_list(state, std::move(event.account_id), std::move(event.positions), state.pending_positions,
             state.positions, [&](std::vector<Position>& list) {
               fill_in_symbols(state.instruments, list);
               state.positions_unknown = false;
             });
}

void apply(BrokerState& state, events::Instruments&& event) {
  for (Instrument& incoming : event.instruments) {
    STATE_DEBUG("[state] INSTRUMENT sym={} additionalFields={}\n", debug_optional(incoming.symbol),
                optional_map(incoming.additionalFields));
    // Instruments are matched by symbol, so two instruments without a symbol count as the same
    // one. A match is replaced as a whole record.
    auto it = std::find_if(state.instruments.begin(), state.instruments.end(),
                           [&](const Instrument& i) { return i.symbol == incoming.symbol; });
    if (it != state.instruments.end())
      *it = std::move(incoming);
    else
      state.instruments.push_back(std::move(incoming));
  }
}

// Merges into the stored quote: only fields present in the update replace stored values, so stored
// bid 10 and ask 11 with an update of ask 12 give bid 10 and ask 12.
void apply(BrokerState& state, events::PriceUpdate&& event) {
  Quote& q = event.quote;
  STATE_DEBUG("[state] PRICE_UPDATE symbol={} bid={} ask={} last={}\n", q.symbol, debug_number(q.bid),
              debug_number(q.ask), debug_number(q.last));
  auto it = state.quotes.find(q.symbol);
  if (it == state.quotes.end()) {
    // The key is copied before the symbol is moved into the new Quote, so both get the text.
    std::string key = q.symbol;
    it = state.quotes.emplace(std::move(key), Quote{.symbol = std::move(q.symbol)}).first;
  }
  Quote& stored = it->second;
  if (q.bid) stored.bid = q.bid;
  if (q.ask) stored.ask = q.ask;
  if (q.last) stored.last = q.last;
  if (q.time) stored.time = q.time;
  if (q.volume) stored.volume = q.volume;
}

void apply(BrokerState& state, events::ShortLocateDestinations&& event) {
  STATE_DEBUG("[state] SHORT_LOCATE_DESTINATIONS: {}\n", text_list(event.destinations));
  state.short_locate_destinations = std::move(event.destinations);
}

void apply(BrokerState& state, events::ShortLocateUpdate&& event) {
  ShortLocateRequest& r = event.request;
  STATE_DEBUG("[state] SHORT_LOCATE_UPDATE: id={} symbol={} status={}\n", r.id, r.symbol, to_text(r.status));
  // Requests are matched by id: a known id is replaced, and a new one is appended.
  auto it = std::find_if(state.short_locate_requests.begin(), state.short_locate_requests.end(),
                         [&](const ShortLocateRequest& s) { return s.id == r.id; });
  if (it != state.short_locate_requests.end())
    *it = std::move(r);
  else
    state.short_locate_requests.push_back(std::move(r));
}

void apply(BrokerState& state, events::OrderRejection&& event) {
  const core::OrderRejection& r = event.rejection;
  STATE_DEBUG("[state] ORDER_REJECTION: code={} symbol={} reason={}\n", r.code, r.symbol, r.reason);
  // Every matching order is updated, not only the first. A match is by code against orderCode or
  // orderId, or by symbol only for orders already in REJECTED status.
  for (std::size_t i = 0; i < state.orders.size(); ++i) {
    const Order& order = state.orders[i];
    const bool by_code = !r.code.empty() && (equals(order.orderCode, r.code) || equals(order.orderId, r.code));
    const bool by_symbol = !r.symbol.empty() && equals(order.instrument, r.symbol) && equals(order.status, "REJECTED");
    if (!by_code && !by_symbol) continue;
    // Records are shared: the changed version is a new one.
    Order rejected = order;
    rejected.rejectReason = r.reason;
    state.orders.replace(i, std::move(rejected));
  }
}

// Market-data events leave the broker state unchanged.
void apply(BrokerState&, events::Ladder&&) {}
void apply(BrokerState&, events::TimeAndSale&&) {}
void apply(BrokerState&, events::Tick&&) {}

void apply(BrokerState& state, events::ConnectionLost&&) {
  STATE_DEBUG("[state] CONNECTION_LOST\n");
  state.reconnecting = true;
}

void apply(BrokerState& state, events::ConnectionRestored&&) {
  STATE_DEBUG("[state] CONNECTION_RESTORED\n");
  state.reconnecting = false;
}

void apply(BrokerState&, events::PnlStopped&& event) {
  STATE_DEBUG("[state] PNL_STOPPED: {}\n", debug_quote(event.reason));
}

void apply(BrokerState& state, events::PositionsNotUpdated&& event) {
  STATE_DEBUG("[state] POSITIONS_NOT_UPDATED: {}\n", debug_quote(event.reason));
  // Positions are marked unknown only when the table was emptied. A shown Positions list or a
  // switch to another account clears the mark.
  if (event.table_emptied) state.positions_unknown = true;
}

void apply(BrokerState&, events::AccountFiguresNotUpdated&& event) {
  STATE_DEBUG("[state] ACCOUNT_FIGURES_NOT_UPDATED: {}\n", debug_quote(event.reason));
}

void apply(BrokerState&, events::PlatformSilent&& event) {
  STATE_DEBUG("[state] PLATFORM_SILENT: {}\n", debug_quote(event.reason));
}

void apply(BrokerState&, events::PlatformAnswering&&) { STATE_DEBUG("[state] PLATFORM_ANSWERING\n"); }

void apply(BrokerState&, events::MessageDropped&& event) {
  STATE_DEBUG("[state] MESSAGE_DROPPED: {}\n", dropped_message_text(event));
}

void apply(BrokerState&, events::StreamFailed&& event) {
  STATE_DEBUG("[state] STREAM_FAILED: {}\n", debug_quote(event.reason));
}

void apply(BrokerState&, events::OrderVersionsLost&& event) {
  STATE_DEBUG("[state] ORDER_VERSIONS_LOST: {}\n", event.versions);
}

void apply(BrokerState& state, events::DefaultRoutes&& event) {
  STATE_DEBUG("[state] DEFAULT_ROUTES: {}\n", routes_map(event.routes));
  state.default_routes = std::move(event.routes);
}

void apply(BrokerState& state, events::UserSettings&& event) {
  STATE_DEBUG("[state] USER_SETTINGS: {} keys\n", event.settings.size());
  state.user_settings = std::move(event.settings);
}

#undef STATE_DEBUG

}  // namespace

// A single dropped message uses the one-message wording; several are reported with their count and
// the first message's type.
std::string dropped_message_text(const events::MessageDropped& dropped) {
  // A message refused before its type was read has none to name.
  const std::string_view type = dropped.type.empty() ? std::string_view("(unknown type)") : dropped.type;
  if (dropped.messages == 1)
    return fmt::format("Stream message dropped: {} of {}: {}", type, counted(dropped.records, "record"),
                       dropped.reason);
  return fmt::format("{} stream messages dropped, the first {}, of {} in all: {}", dropped.messages, type,
                     counted(dropped.records, "record"), dropped.reason);
}

// Moves the payload into the apply overload that matches its type.
void apply_event(BrokerState& state, StateEvent event) {
  std::visit([&](auto&& payload) { apply(state, std::move(payload)); }, std::move(event));
}

std::optional<std::string> current_account_id(const BrokerState& state) {
  if (!state.current_account) return std::nullopt;
  return state.current_account->id;
}

// With no current account every id matches, the empty one included. With one, an empty id never
// matches, and any other id must equal the current id.
bool event_matches_account(const BrokerState& state, std::string_view account_id) {
  if (!state.current_account) return true;
  if (account_id.empty()) return false;
  return account_id == state.current_account->id;
}

// Looks in user_settings, not in default_routes, for a key built from the current account: account
// U1 gives "DEFAULT_ORDER_ROUTE_U1 STOCK".
bool user_has_stock_route(const BrokerState& state) {
  if (!state.current_account) return false;
  return state.user_settings.contains(fmt::format("DEFAULT_ORDER_ROUTE_{} {}", state.current_account->id, "STOCK"));
}

}  // namespace core
