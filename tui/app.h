// The front end's whole state and the operations several key handlers share.
// Everything here belongs to the main thread, except the debug-log sink.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/broker.h"
#include "channel/channel.h"
#include "core/config.h"
#include "core/errors.h"
#include "core/order_log.h"
#include "core/order_loggers.h"
#include "core/records.h"
#include "core/state.h"
#include "tui/hotkeys.h"
#include "tui/order_map.h"
#include "tui/widgets.h"

namespace tui {

// What the status line says when the event channel closes under a broker.
inline constexpr std::string_view kStreamEndedMessage = "Stream ended — press d, then c to reconnect";
// What it says when the back end loses its connection, and when it has it back.
inline constexpr std::string_view kConnectionLostMessage = "TWS connection lost — reconnecting";
inline constexpr std::string_view kConnectionRestoredMessage = "TWS connection restored";

// The program's version, as --version and the footer show it.
inline constexpr std::string_view kVersion = "0.9.312 (3bc1be8c)";

enum class Mode { Main = 0, OrderEntry = 1, AccountSwitch = 2, Configuration = 3 };
enum class FocusedTable { Positions = 0, Orders = 1 };

enum class Side { Buy = 0, Sell = 1 };
enum class OrderType { Limit = 0, Market = 1 };
enum class TimeInForce { Day = 0, Gtc = 1 };

inline std::string_view to_text(Side s) { return s == Side::Buy ? "BUY" : "SELL"; }
inline std::string_view to_text(OrderType t) { return t == OrderType::Limit ? "LIMIT" : "MARKET"; }
inline std::string_view to_text(TimeInForce t) { return t == TimeInForce::Day ? "DAY" : "GTC"; }

// The order-entry form's fields, in their Tab order.
enum class OrderField { Symbol, Quantity, Price, Side, Type, TimeInForce };
// The configuration form's fields; Tab skips the other broker's.
enum class ConfigField { Broker, Url, Username, Password, Gateway, ClientId, Account, AllowLive, DebugLog };

struct OrderEntryForm {
  std::string symbol;
  std::string quantity;
  std::string price;
  std::string message;  // empty: the key help is shown
  Side side = Side::Buy;
  OrderType order_type = OrderType::Limit;
  TimeInForce time_in_force = TimeInForce::Day;
  OrderField focus = OrderField::Symbol;
  // `price` is what the quote gave and the trader has not touched it: a
  // suggestion, which the first character typed replaces and a change of
  // symbol fills again from the new symbol's quote.
  bool price_from_quote = false;
  // The trader emptied `price` with Backspace and has typed nothing into it
  // since: a quote's price that fills it now stays a suggestion under
  // Backspace too, so that what he types next replaces what is left of it.
  bool price_emptied = false;

  // Flips the choice that has the focus (side, type, time in force); nothing for the texts.
  void toggle_focused();

  friend bool operator==(const OrderEntryForm&, const OrderEntryForm&) = default;
};

struct ConfigForm {
  core::BrokerType broker_type = core::BrokerType::Dxtrade;
  std::string url;
  std::string username;
  std::string password;
  std::string gateway;
  std::string client_id;
  std::string account;
  bool allow_live = false;
  std::string debug_log;
  std::string message;
  ConfigField focus = ConfigField::Broker;

  // The form for `config`, with the login read from the credential store
  // (two empty texts when that fails).
  static ConfigForm from_config(const core::Config& config);
  // Flips the broker or allow-live when one has the focus; nothing otherwise.
  void toggle_focused();

  friend bool operator==(const ConfigForm&, const ConfigForm&) = default;
};

// What a table's selection is on: the key of the row the trader selected and
// the row number it had when last seen, so that the selection stays on that
// row when rows re-sort or come and go. A key without a row number: that row
// left the table, and nothing is selected until the trader moves the selection.
struct SelectedRow {
  std::optional<std::string> key;
  std::optional<std::size_t> row;

  friend bool operator==(const SelectedRow&, const SelectedRow&) = default;
};

// Where the outcome of a broker call is written.
enum class OutcomeText { StatusLine, OrderForm };

// A broker call a key makes that may hold the run loop, as App::wait_for_broker
// hands it to the run loop.
struct BrokerWait {
  std::string shown;          // the status line while the call runs
  std::string status_before;  // the status line before, put back when no outcome replaced `shown`
  OutcomeText outcome = OutcomeText::StatusLine;
};
// Installed by the run loop while it hands a key over: shows the screen at
// once and notes when the wait began.
using BrokerWaitHook = std::function<void(const BrokerWait&)>;
// Installed by the run loop beside the hook: waits while a broker call runs on
// its own thread, asking `arrived` (true once the call's result is in, waiting
// at most the slice for it) between looks at the keys typed meanwhile. False
// when a key that ends every wait (d, q) came first.
using BrokerCallArrived = std::function<bool(std::chrono::milliseconds slice)>;
using BrokerCallWaiter = std::function<bool(const BrokerCallArrived&)>;

// The threads of broker calls whose wait d or q ended: each runs on until its
// call returns (a disconnect makes an IBKR call return at once), its result
// going nowhere. Joined when this goes.
class LeftBrokerCalls {
 public:
  void keep(std::jthread thread) { threads_.push_back(std::move(thread)); }

 private:
  std::vector<std::jthread> threads_;
};

// An order this terminal sent on the connection, as its rejection names it.
struct SentOrder {
  std::string what;  // "Buy AAPL ×1", "Close AAPL"
  // Said without a reason (the platform gave none yet), or with one: then never again.
  bool said = false;
  bool reason_said = false;
};

// What lives for one connection: made when the connection is taken, gone at
// the disconnect.
struct Session {
  // The orders sent from this terminal, by the platform's order id.
  std::map<std::string, SentOrder> sent_orders;
};

// The platform's id of the order an answer confirms: the "orderId" of a JSON
// answer (DXtrade), the id of "Order {id} submitted" (IBKR); absent otherwise.
std::optional<std::string> sent_order_id(std::string_view answer);

using ConnectionResult = std::expected<core::BrokerConnection, core::CoreError>;
using ConnectionReceiver = quinvane::Receiver<ConnectionResult>;
using EventReceiver = quinvane::Receiver<core::StateEvent>;

// Starts the "order-logger" thread on the database at `path`, reporting what
// it cannot write on the failure sender and counting on the tally; failure
// text as core::spawn_order_logger words it.
using OrderLoggerSpawner = std::function<std::expected<void, std::string>(
    std::filesystem::path, core::OrderLogReceiver, core::OrderLogFailureSender, std::shared_ptr<core::OrderLoggerTally>)>;
// Runs a back end's connect; called on the connection thread with a copy of the configuration
// and the token on which a disconnect gives the attempt up.
using ConnectFunction = std::function<ConnectionResult(const core::Config&, std::stop_token)>;

struct App {
  TableSelection positions_table;
  TableSelection orders_table;
  // The rows the two selections are on; see follow_selected_rows.
  SelectedRow positions_row;
  SelectedRow orders_row;
  core::BrokerState state;
  std::optional<EventReceiver> event_receiver;
  std::optional<ConnectionReceiver> connection_receiver;
  std::optional<core::OrderLogSender> order_log_sender;
  // Every logger of the run, those a disconnect stopped too: the quit waits for them.
  core::OrderLoggers order_loggers;
  // What the order-logger threads could not write; one channel for the whole
  // run, made with the first logger.
  std::optional<core::OrderLogFailureReceiver> order_log_failures;
  core::OrderLogFailureSender order_log_failure_sender;
  core::Config config;  // never holds the login
  // config.hotkeys parsed, by make and again by handle_hotkey once the list changed.
  HotkeyTable hotkeys;
  std::string broker_label;
  OrderEntryForm order_form;
  std::string status_message;
  // The status line warns that a call went unanswered, so what it did is not
  // known. Until the trader's next key, a text of the background goes beside
  // the warning instead of replacing it: the line is then outcome_warning,
  // " · " and background_note, the latest such text.
  bool outcome_unknown = false;
  std::string outcome_warning;
  std::string background_note;
  // The account an accepted switch asked for, until the state's current
  // account is that one (see end_account_switch).
  std::optional<std::string> switching_to;
  ConfigForm config_form;
  std::optional<std::string> active_symbol;
  OrderMap order_map;
  std::uint64_t refresh_ms = 100;
  std::shared_ptr<core::Broker> broker;
  std::size_t account_selection = 0;
  bool connecting = false;
  // Stopped by a disconnect, so a pending attempt closes its connection and its thread ends.
  std::stop_source connect_abandon;
  // The event channel closed while a broker is held: the back end's threads
  // have ended, so quotes and the rest no longer move.
  bool stream_ended = false;
  // A connection was taken: the first pass with nothing new gives the memory
  // the connect and the stream's opening burst freed back to the system.
  bool release_memory_when_quiet = false;
  FocusedTable focused_table = FocusedTable::Positions;
  Mode mode = Mode::Main;

  // The account whose orders the order map holds; the map is emptied when the
  // state's current account moves on, whatever moved it.
  std::optional<std::string> order_map_account;
  // True while `state.orders` may hold versions the order map has not taken
  // in: set wherever the state's orders may change, cleared by merge_orders.
  bool orders_unmerged = true;
  // The order map's revision right after the last merge_orders.
  std::optional<std::uint64_t> merged_revision;

  // Empty outside the run loop's handling of a key: then a wait shows nothing.
  BrokerWaitHook broker_wait_hook;
  // Empty there too: then a broker call runs on the calling thread.
  BrokerCallWaiter broker_call_waiter;
  // A warning a quit cut short (an order whose wait q ended): said on standard
  // error once the terminal is back.
  std::optional<std::string> said_after_quit;
  // The error the call whose wait d or q ended came to, waiting at most the
  // time given; none for a success or a call still under way. Set by call_broker.
  std::function<std::optional<core::CoreError>(std::chrono::milliseconds)> left_call_error;
  // While a connection is held.
  std::optional<Session> session;

  // Seams for tests; the defaults are the real ones.
  OrderLoggerSpawner spawn_order_logger;
  ConnectFunction connect_backend;

  // The initial App of start-up: `config` already without the login.
  static App make(core::Config config);

  // Lets go of the broker, its wait shown as any other broker call's; then
  // hands the order log the orders the stream had delivered (during the wait
  // too) and stops it.
  void disconnect();
  std::vector<core::Order> sorted_orders() const;
  // The same order as sorted_orders, without copying the orders; valid until
  // the order map changes.
  const std::vector<const core::Order*>& sorted_order_refs() const { return order_map.newest_first(); }
  // The focused table's row the screen highlights (see TableSelection::highlighted);
  // absent when none is, whatever row a table never selected would start from.
  std::optional<std::size_t> selected_row() const;
  // The symbol of selected_row as the row holds it; absent without one.
  std::optional<std::string> selected_symbol() const;
  // Keeps each table's selection on the row it is on, found by its key (the
  // order key, position_row_key) wherever the rows have moved. A selection
  // whose row left the table is cleared, and its key kept, so that no other
  // row takes its place by itself. A selection set since the last call is
  // taken as the trader's new choice: first kept inside the list (the last
  // row, or nothing in an empty one), then noted by its row's key. The
  // scroll offset is 0 while a table is empty. True when a selection moved.
  bool follow_selected_rows();
  // Once the state's current account is the one a switch asked for, says
  // "Switched to {}" on the status line and forgets the switch; true then.
  bool end_account_switch();
  void merge_orders();
  void open_order_entry(Side side);
  // Before a broker call that may hold the run loop: the status line says
  // "{what}…" and the screen shows it at once, so that a frozen screen says
  // what it waits for. `outcome` names where the call's outcome will go.
  void wait_for_broker(std::string_view what, OutcomeText outcome = OutcomeText::StatusLine);
  // Runs `call` on the held broker, after wait_for_broker. In the run loop it
  // runs on a thread of its own (which holds the broker and what `call`
  // captured, so capture by value) while the loop reads keys: nothing when d
  // or q ended the wait first, and the key then makes no further call.
  template <class Call>
  std::optional<std::invoke_result_t<Call&, core::Broker&>> call_broker(Call call);
  // A text of the background (the stream, the platform, the order log): on
  // the status line, or beside an unknown outcome's warning while it stands.
  void show_background(std::string text);
  // The trader's next key answers the warning of an unknown outcome: the
  // status line takes the background note, if any came meanwhile.
  void end_unknown_outcome();
  // An order call answered `answer`: the order it confirms is one of the
  // session's, its rejection to be said as "{what} rejected: {reason}".
  void note_sent_order(std::string_view answer, std::string what);
  // The platform rejected the order of this id: said as a text of the
  // background when this terminal sent it, once (a reason that comes after a
  // rejection said without one completes it, where it still stands). True when said.
  bool say_rejection(const std::string& order_id, std::string_view reason);

  // Last: joined before anything above goes.
  LeftBrokerCalls left_calls;
};

// What a call whose wait d or q ended gives its key: as far as the key can
// tell, the platform did not answer.
inline core::CoreError wait_ended_unanswered() { return core::no_answer("the wait was ended by a key"); }

template <class Call>
std::optional<std::invoke_result_t<Call&, core::Broker&>> App::call_broker(Call call) {
  using Result = std::invoke_result_t<Call&, core::Broker&>;
  const std::shared_ptr<core::Broker> held = broker;
  if (!broker_call_waiter) return call(*held);
  auto [sender, receiver] = quinvane::make_channel<Result>();
  std::jthread thread;
  try {
    thread = std::jthread([held, call, sender = std::move(sender)]() mutable { (void)sender.send(call(*held)); });
  } catch (const std::system_error&) {
    // No thread to be had: the call holds the loop as it always did.
    return call(*held);
  }
  std::optional<Result> result;
  const bool answered = broker_call_waiter([&](std::chrono::milliseconds slice) {
    auto item = receiver.receive_for(slice);
    if (item) result = std::move(*item);
    return item.has_value() || item.error() == quinvane::RecvError::Disconnected;
  });
  if (!answered) {
    left_calls.keep(std::move(thread));
    left_call_error = [left = std::make_shared<decltype(receiver)>(std::move(receiver))](
                          std::chrono::milliseconds wait) -> std::optional<core::CoreError> {
      auto item = left->receive_for(wait);
      if (item && !*item) return item->error();
      return std::nullopt;
    };
    return std::nullopt;
  }
  return result;
}

// orderChainId when present (even empty), else orderId.
std::optional<std::string> order_key(const core::Order& order);
// What the selection knows a position row by: its account and the platform's
// position key, else its uid, else its symbol.
std::string position_row_key(const core::Position& position);
bool order_time_newest_first(const core::Order& a, const core::Order& b);
bool order_time_oldest_first(const core::Order& a, const core::Order& b);

// The price an order of this side starts from: the quote's ask (buy) or bid
// (sell), else its last; nothing without a quote or any of the three.
std::optional<double> quote_price(const core::BrokerState& state, std::string_view symbol, bool is_buy);

// quote_price plus the offset.
std::optional<double> hotkey_price(const App& app, std::string_view symbol, bool is_buy,
                                   std::optional<double> price_offset);

// Start of today in New York and now, as epoch milliseconds.
std::pair<std::int64_t, std::int64_t> eastern_day_range_ms();
std::pair<std::int64_t, std::int64_t> eastern_day_range_ms(std::chrono::system_clock::time_point now);

// The process-wide debug-log file. Opening a new one replaces the old; every
// failure is silent.
void open_debug_log(std::string_view path);
// Writes the line (already ending in a line feed) when a file is open.
void debug_log(std::string_view line);
// Closes the file, so that lines are dropped again (tests start from here).
void close_debug_log();

// The final order statuses, compared exactly.
bool is_final_status(std::string_view status);

// The "{:.2}" layout of the screens: two decimals.
std::string two_decimals(double value);
// A quantity as sent: a whole one as a whole number, any other in its
// shortest decimal form (12.5).
std::string quantity_text(double value);
// What an order's wait says: "Sending Buy AAPL ×1 @ 191.20", or "… ×1 at
// market" without a limit.
std::string sending_order_text(std::string_view word, std::string_view symbol, double quantity,
                               std::optional<double> limit);

}  // namespace tui
