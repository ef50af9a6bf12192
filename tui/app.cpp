/*
 * Holds the App's non-drawing logic: filling its forms from the config, tearing a connection down,
 * keeping table selections on the same rows as they reorder, composing status-line texts, and
 * reading an order id from a broker's answer. Order and position rows are followed by key
 * (order_key, position_row_key) rather than by index, so a selection survives resorting. The
 * status line is shared: show_background, end_unknown_outcome and say_rejection combine a
 * pending-outcome warning with later news instead of overwriting it. A process-wide log file,
 * guarded by its own mutex, takes debug_log lines once open_debug_log succeeds.
 */
#include "tui/app.h"

#include <date/tz.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/credentials.h"

namespace tui {

namespace {

// A null file means logging is off; the mutex orders open, write and close across threads.
struct DebugLogSink {
  std::mutex mutex;
  std::FILE* file = nullptr;
};

DebugLogSink& sink() {
  static DebugLogSink s;
  return s;
}

// Orders with neither time give an empty key, which compares below every non-empty one: first
// oldest-first, last newest-first.
std::string_view time_key(const core::Order& o) {
  if (o.transactionTime) return *o.transactionTime;
  if (o.issueTime) return *o.issueTime;
  return {};
}

// With HOME unset, a path "~/x" becomes "./x", relative to the working folder.
const char* home_or_dot() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? home : ".";
}

}  // namespace

// Flips the focused field between its two values; other fields ignore the toggle.
void OrderEntryForm::toggle_focused() {
  switch (focus) {
    case OrderField::Side: side = side == Side::Buy ? Side::Sell : Side::Buy; break;
    case OrderField::Type: order_type = order_type == OrderType::Limit ? OrderType::Market : OrderType::Limit; break;
    case OrderField::TimeInForce: time_in_force = time_in_force == TimeInForce::Day ? TimeInForce::Gtc : TimeInForce::Day; break;
    default: break;
  }
}

ConfigForm ConfigForm::from_config(const core::Config& config) {
  ConfigForm form;
  // Username and password come from the credential store, not the config; if loading fails they
  // stay empty.
  if (auto login = core::load_credentials()) {
    form.username = login->username;
    form.password = login->password;
  }
  form.broker_type = config.broker.broker_type;
  form.url = config.broker.base_url;
  form.gateway = config.broker.gateway_address.value_or("");
  // The optional number becomes text, or the empty text when absent.
  form.client_id = config.broker.client_id ? std::to_string(*config.broker.client_id) : "";
  form.account = config.account.id.value_or("");
  form.allow_live = config.account.allow_live;
  form.debug_log = config.tui.debug_log.value_or("");
  return form;
}

void ConfigForm::toggle_focused() {
  if (focus == ConfigField::Broker)
    broker_type = broker_type == core::BrokerType::Dxtrade ? core::BrokerType::Ibkr : core::BrokerType::Dxtrade;
  else if (focus == ConfigField::AllowLive)
    allow_live = !allow_live;
}

// The form is filled before config is moved into app.config; the hotkey table is then built from
// the moved copy.
App App::make(core::Config config) {
  App app;
  app.config_form = ConfigForm::from_config(config);
  app.refresh_ms = config.tui.refresh_ms;
  app.config = std::move(config);
  app.hotkeys = HotkeyTable(app.config.hotkeys);
  app.state = core::BrokerState::make_new();
  return app;
}

void App::disconnect() {
  debug_log("disconnecting\n");
  if (broker) {
    // A back end may take its time to let go (its threads, a request under way).
    wait_for_broker("Disconnecting");
    // The broker is moved to a local first, so App already has no broker while the back end's
    // disconnect runs.
    auto held = std::move(broker);
    broker.reset();
    held->disconnect();
    held.reset();
  }
  // What the stream delivered up to here, during the wait too, is in the
  // order log: an order confirmed just before the key has its first version
  // waiting on the channel.
  if (event_receiver && order_log_sender) {
    // try_receive takes only events already queued and never waits for more.
    while (auto e = event_receiver->try_receive()) {
      if (const auto* orders = std::get_if<core::events::Orders>(&*e))
        core::log_orders(*order_log_sender, orders->account_id, orders->orders);
      // What the back end read and could not hand over in time: among the quit's "not written".
      if (const auto* lost = std::get_if<core::events::OrderVersionsLost>(&*e)) order_log_sender->lost(lost->versions);
    }
  }
  // Stop is sent after the drain, so every order logged above reaches the log before it; the
  // send's result is ignored.
  if (order_log_sender) {
    auto sender = std::move(*order_log_sender);
    order_log_sender.reset();
    (void)sender.send(core::OrderLogMessage{core::OrderLogMessage::Stop{}});
  }
  event_receiver.reset();
  connection_receiver.reset();
  // The stop is requested only while a connect is under way.
  if (connecting) connect_abandon.request_stop();
  connecting = false;
  stream_ended = false;
  broker_label.clear();
  state = core::BrokerState::make_new();
  // With the map cleared, the next merge must fold state.orders in again.
  orders_unmerged = true;
  order_map.clear();
  order_map_account.reset();
  positions_table = {};
  orders_table = {};
  positions_row = {};
  orders_row = {};
  order_form = {};
  active_symbol.reset();
  switching_to.reset();
  session.reset();
  mode = Mode::Main;
  outcome_unknown = false;
  outcome_warning.clear();
  background_note.clear();
  status_message = "Disconnected";
}

// orderChainId first, so versions of one chain share a key; orderId otherwise; none when both are
// absent.
std::optional<std::string> order_key(const core::Order& order) {
  if (order.orderChainId) return order.orderChainId;
  return order.orderId;
}

// Fields joined by a control-character separator: account, instrument id, position code, and, only
// without a positionKey, uid or else symbol. Example: account "A1" with key ("42", "P") gives
// "A1·42·P·" with the separator in place of each dot.
std::string position_row_key(const core::Position& p) {
  const auto& k = p.positionKey;
  return fmt::format("{}\x1f{}\x1f{}\x1f{}", p.accountId.value_or(""), k ? k->instrumentId.value_or("") : "",
                     k ? k->positionCode.value_or("") : "", k ? "" : p.uid.value_or(p.symbol.value_or("")));
}

// Times compare as text, so the order is right only while the times share one sortable format.
bool order_time_newest_first(const core::Order& a, const core::Order& b) { return time_key(b) < time_key(a); }
bool order_time_oldest_first(const core::Order& a, const core::Order& b) { return time_key(a) < time_key(b); }

// Copies of the orders that sorted_order_refs points to, in its order.
std::vector<core::Order> App::sorted_orders() const {
  std::vector<core::Order> out;
  for (const auto* o : sorted_order_refs()) out.push_back(*o);
  return out;
}

// Ends a switch only when one is pending and the state already shows the target account. Example:
// "Order sent — Switching to B" becomes "Order sent — Switched to B"; any other line is replaced
// by "Switched to B".
bool App::end_account_switch() {
  if (!switching_to || core::current_account_id(state) != switching_to) return false;
  // What the status line said before "Switching to" (keys dropped while the
  // switch held the loop) is still news.
  const std::string switching = fmt::format("Switching to {}", *switching_to);
  const std::string switched = fmt::format("Switched to {}", *switching_to);
  if (status_message.ends_with(" — " + switching))
    status_message.replace(status_message.size() - switching.size(), switching.size(), switched);
  else
    status_message = switched;
  switching_to.reset();
  return true;
}

void App::merge_orders() {
  order_map.merge(state.orders);
  orders_unmerged = false;
  // The revision lets later code tell whether the map changed since this merge.
  merged_revision = order_map.revision();
}

std::optional<std::size_t> App::selected_row() const {
  // The orders row count comes from sorted_order_refs, the same list selected_symbol indexes.
  if (focused_table == FocusedTable::Orders) return orders_table.highlighted(sorted_order_refs().size());
  return positions_table.highlighted(state.positions.size());
}

std::optional<std::string> App::selected_symbol() const {
  const auto row = selected_row();
  if (!row) return std::nullopt;
  if (focused_table == FocusedTable::Orders) return sorted_order_refs()[*row]->instrument;
  return state.positions[*row].symbol;
}

namespace {

// One table of follow_selected_rows: `key_at` gives the key of a row.
template <class KeyAt>
bool follow_row(TableSelection& sel, SelectedRow& on, std::size_t count, KeyAt key_at) {
  const TableSelection before = sel;
  if (on.key && sel.selected == on.row) {
    if (!(sel.selected && *sel.selected < count && key_at(*sel.selected) == *on.key)) {
      sel.selected.reset();
      for (std::size_t i = 0; i < count && !sel.selected; ++i)
        if (key_at(i) == *on.key) sel.selected = i;
    }
  } else {
    if (sel.selected && *sel.selected >= count)
      sel.selected = count > 0 ? std::optional<std::size_t>(count - 1) : std::nullopt;
    on.key = sel.selected ? std::optional<std::string>(key_at(*sel.selected)) : std::nullopt;
  }
  on.row = sel.selected;
  // An empty table scrolls back to the top.
  if (count == 0) sel.offset = 0;
  // Returns whether selection or offset changed, so a caller knows to redraw.
  return sel != before;
}

}  // namespace

bool App::follow_selected_rows() {
  const auto& positions = state.positions;
  bool moved = follow_row(positions_table, positions_row, positions.size(),
                          [&](std::size_t i) { return position_row_key(positions[i]); });
  const auto& orders = sorted_order_refs();
  // Every order in the map has a key; the empty text stands for none.
  moved = follow_row(orders_table, orders_row, orders.size(),
                     [&](std::size_t i) { return order_key(*orders[i]).value_or(""); }) ||
          moved;
  return moved;
}

void App::open_order_entry(Side side) {
  if (!broker) {
    status_message = "Not connected — press c to connect";
    return;
  }
  // The highlighted row's symbol wins; active_symbol only fills in when no row gives one.
  std::string symbol = selected_symbol().value_or("");
  if (symbol.empty()) symbol = active_symbol.value_or("");

  order_form = OrderEntryForm{};
  order_form.side = side;
  if (!symbol.empty()) {
    order_form.symbol = symbol;
    order_form.focus = OrderField::Quantity;
    // Buy prefills with the ask, sell with the bid, falling back to the last price.
    if (auto price = quote_price(state, symbol, side == Side::Buy)) {
      order_form.price = two_decimals(*price);
      order_form.price_from_quote = true;
    }
    (void)broker->subscribe_quotes({symbol});
  }
  mode = Mode::OrderEntry;
}

// Without a hook the status line is left alone. With one it shows the action with an ellipsis and
// hands the hook the line it replaced.
void App::wait_for_broker(std::string_view what, OutcomeText outcome) {
  if (!broker_wait_hook) return;
  BrokerWait wait{.shown = fmt::format("{}…", what), .status_before = status_message, .outcome = outcome};
  status_message = wait.shown;
  broker_wait_hook(wait);
}

// While an outcome is unknown the warning stays on the line. The first note saves the current line
// as the warning; later notes replace only the part after " · ".
void App::show_background(std::string text) {
  if (!outcome_unknown) {
    status_message = std::move(text);
    return;
  }
  if (background_note.empty()) outcome_warning = status_message;
  background_note = std::move(text);
  status_message = fmt::format("{} · {}", outcome_warning, background_note);
}

// The last background note, if any, becomes the whole status line.
void App::end_unknown_outcome() {
  if (!outcome_unknown) return;
  outcome_unknown = false;
  if (!background_note.empty()) status_message = std::move(background_note);
  outcome_warning.clear();
  background_note.clear();
}

// Only answers that yield an id are noted; a second order with the same id replaces the first
// entry.
void App::note_sent_order(std::string_view answer, std::string what) {
  if (!session) return;
  if (auto id = sent_order_id(answer))
    session->sent_orders.insert_or_assign(std::move(*id), SentOrder{.what = std::move(what)});
}

// Returns true only when something is shown. A reason is said at most once, and the bare
// "rejected" never twice. said and reason_said are updated even when nothing is shown, so a later
// event does not repeat it.
bool App::say_rejection(const std::string& order_id, std::string_view reason) {
  if (!session) return false;
  const auto it = session->sent_orders.find(order_id);
  if (it == session->sent_orders.end()) return false;
  SentOrder& sent = it->second;
  if (sent.reason_said || (sent.said && reason.empty())) return false;
  const std::string bare = fmt::format("{} rejected", sent.what);
  // A reason after the bare word only completes it while the line still shows it.
  const bool shown = !sent.said || status_message == bare || status_message.ends_with(" · " + bare);
  sent.said = true;
  sent.reason_said = !reason.empty();
  if (!shown) return false;
  show_background(reason.empty() ? bare : fmt::format("{}: {}", bare, reason));
  return true;
}

// Two answer forms are read. Text such as "Order 123 submitted" gives "123", but an id containing
// a space gives none. Otherwise a JSON object whose orderId is a non-empty string or an integer,
// such as {"orderId":42}, gives "42".
std::optional<std::string> sent_order_id(std::string_view answer) {
  constexpr std::string_view prefix = "Order ";
  constexpr std::string_view suffix = " submitted";
  // The size check needs at least one character between prefix and suffix; failing it falls
  // through to the JSON reading.
  if (answer.starts_with(prefix) && answer.ends_with(suffix) && answer.size() > prefix.size() + suffix.size()) {
    const auto id = answer.substr(prefix.size(), answer.size() - prefix.size() - suffix.size());
    if (id.find(' ') == std::string_view::npos) return std::string(id);
    return std::nullopt;
  }
  // Parsing without exceptions: invalid text yields a value that is not an object, so the next
  // line returns none.
  const auto json = nlohmann::json::parse(answer, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto id = json.find("orderId");
  if (id == json.end()) return std::nullopt;
  if (id->is_string() && !id->get_ref<const std::string&>().empty()) return id->get<std::string>();
  if (id->is_number_integer()) return id->dump();
  return std::nullopt;
}

// None when the symbol has no quote, or when the side's price and last are both missing.
std::optional<double> quote_price(const core::BrokerState& state, std::string_view symbol, bool is_buy) {
  auto it = state.quotes.find(std::string(symbol));
  if (it == state.quotes.end()) return std::nullopt;
  auto price = is_buy ? it->second.ask : it->second.bid;
  if (!price) price = it->second.last;
  return price;
}

// The offset is added to the quote-side price; no quote, no price.
std::optional<double> hotkey_price(const App& app, std::string_view symbol, bool is_buy,
                                   std::optional<double> price_offset) {
  const auto base = quote_price(app.state, symbol, is_buy);
  if (!base) return std::nullopt;
  return *base + price_offset.value_or(0.0);
}

std::pair<std::int64_t, std::int64_t> eastern_day_range_ms() {
  return eastern_day_range_ms(std::chrono::system_clock::now());
}

// From the start of the current New York day up to now. If the zone cannot be used or local
// midnight does not exist, the start is 64,800,000 ms, 18 hours, before now.
std::pair<std::int64_t, std::int64_t> eastern_day_range_ms(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const std::int64_t to = floor<milliseconds>(now.time_since_epoch()).count();
  const std::int64_t fallback = to - 64'800'000;
  try {
    const auto* zone = date::locate_zone("America/New_York");
    const auto local = zone->to_local(floor<seconds>(now));
    const date::local_seconds midnight{floor<date::days>(local).time_since_epoch()};
    const auto info = zone->get_info(midnight);
    if (info.result == date::local_info::nonexistent) return {fallback, to};
    // Unique or ambiguous: the first offset gives the earlier instant.
    const auto utc = midnight.time_since_epoch() - info.first.offset;
    return {duration_cast<milliseconds>(utc).count(), to};
  } catch (...) {
    return {fallback, to};
  }
}

// A leading "~/" becomes the home folder. Folder-creation errors are ignored; if fopen then fails,
// the sink keeps its previous file. A new file closes and replaces the old one.
void open_debug_log(std::string_view path) {
  std::string file;
  if (path.starts_with("~/")) file = fmt::format("{}/{}", home_or_dot(), path.substr(2));
  else file = std::string(path);
  std::error_code ec;
  const auto parent = std::filesystem::path(file).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  std::FILE* f = std::fopen(file.c_str(), "a");
  if (f == nullptr) return;
  // Line buffered, so each logged line is written out as it ends.
  std::setvbuf(f, nullptr, _IOLBF, 4096);
  auto& s = sink();
  std::lock_guard lock(s.mutex);
  if (s.file != nullptr) std::fclose(s.file);
  s.file = f;
}

// A no-op while no file is open; every line is flushed at once, so the file is complete even if
// the process stops.
void debug_log(std::string_view line) {
  auto& s = sink();
  std::lock_guard lock(s.mutex);
  if (s.file == nullptr) return;
  (void)std::fwrite(line.data(), 1, line.size(), s.file);
  (void)std::fflush(s.file);
}

void close_debug_log() {
  auto& s = sink();
  std::lock_guard lock(s.mutex);
  if (s.file != nullptr) std::fclose(s.file);
  s.file = nullptr;
}

// Exact, upper-case matches only; both spellings of cancelled count.
bool is_final_status(std::string_view status) {
  return status == "FILLED" || status == "COMPLETED" || status == "CANCELLED" || status == "CANCELED" ||
         status == "REJECTED" || status == "EXPIRED";
}

std::string two_decimals(double value) { return fmt::format("{:.2f}", value); }

// Whole values below 1e15 print as integers, such as 100.0 as "100"; others print as usual, such
// as 2.5 as "2.5". The bound keeps the cast inside the int64 range.
std::string quantity_text(double value) {
  if (value == std::trunc(value) && std::fabs(value) < 1e15) return fmt::format("{}", static_cast<std::int64_t>(value));
  return fmt::format("{}", value);
}

// Without a limit the text ends "at market"; with one, the limit is shown to two decimals, such as
// 12.3 as "@ 12.30".
std::string sending_order_text(std::string_view word, std::string_view symbol, double quantity,
                               std::optional<double> limit) {
  if (!limit) return fmt::format("Sending {} {} ×{} at market", word, symbol, quantity_text(quantity));
  return fmt::format("Sending {} {} ×{} @ {:.2f}", word, symbol, quantity_text(quantity), *limit);
}

}  // namespace tui
