// The state store: everything the screen shows about the connected login,
// changed only by apply_event, one StateEvent at a time.
//
// A BrokerState belongs to one thread at a time; nothing here takes a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/order_list.h"
#include "core/records.h"

namespace core {

// One market maker quoting at a ladder level.
struct LadderMarketMaker {
  std::string exchange_code;
  std::int64_t size = 0;

  friend bool operator==(const LadderMarketMaker&, const LadderMarketMaker&) = default;
};

// One price level of an order-book ladder, market makers in received order.
struct LadderLevel {
  double price = 0;
  std::int64_t size = 0;
  std::vector<LadderMarketMaker> market_makers;

  friend bool operator==(const LadderLevel&, const LadderLevel&) = default;
};

// Payloads of the StateEvent variants. Nested so that the names of the
// variants can be those of the records they carry.
namespace events {

struct Accounts {
  std::optional<Account> current;
  std::vector<Account> accounts;
};

struct AccountSwitched {
  std::string account_id;
};

struct AccountMetrics {
  core::AccountMetrics metrics;
  std::string account_id;  // empty when the sender does not know the account
};

struct Orders {
  std::string account_id;  // may be empty
  OrderList orders;
};

struct Positions {
  std::string account_id;  // may be empty
  std::vector<Position> positions;
};

struct Instruments {
  std::vector<Instrument> instruments;
};

struct PriceUpdate {
  Quote quote;
};

struct ShortLocateDestinations {
  std::vector<std::string> destinations;
};

struct ShortLocateUpdate {
  ShortLocateRequest request;
};

struct OrderRejection {
  core::OrderRejection rejection;
};

// One order book, levels in received order. The store never looks into it.
struct Ladder {
  std::string symbol;
  std::vector<LadderLevel> bids;
  std::vector<LadderLevel> asks;

  friend bool operator==(const Ladder&, const Ladder&) = default;
};

// One print of the tape. The store never looks into it.
struct TimeAndSale {
  std::string symbol;
  std::string exchange_code;  // empty when none was given
  std::int64_t time = 0;      // as the platform sent it
  double price = 0;
  double size = 0;

  friend bool operator==(const TimeAndSale&, const TimeAndSale&) = default;
};

struct DefaultRoutes {
  RoutesMap routes;
};

struct UserSettings {
  SettingsMap settings;
};

// Sent by the stream thread after each read time-out; changes nothing.
struct Tick {};

// The back end lost its connection to the platform and is trying to get it back: what the
// screen shows stops moving until ConnectionRestored. `reason`: why the back end dropped it
// itself (a list it gave up, "RequestPositions timed out"), empty when the platform went away;
// `by_call` when a front-end call gave the list up (its own outcome was said in the same pass).
struct ConnectionLost {
  std::string reason{};
  bool by_call = false;
};
// A lost connection is back (with a new handshake).
struct ConnectionRestored {};

// The profit-and-loss updates ended while the session goes on; the figures shown stop moving.
// Changes nothing.
struct PnlStopped {
  std::string reason;
};

// A position poll failed (the reason is the error's text); the positions shown are those of
// an earlier list. Changes nothing, unless `table_emptied`: a switch emptied the table and
// could not fetch the account's list, so its positions are not known (see positions_unknown).
struct PositionsNotUpdated {
  std::string reason;
  bool table_emptied = false;
};

// The account figures of a profit-and-loss update are those of an earlier summary: this one
// did not come in time or broke off (the reason is the error's text). Changes nothing.
struct AccountFiguresNotUpdated {
  std::string reason;
};

// The platform left the stream's HTTP session refresh unanswered or refused
// it, while the stream itself is still open. Changes nothing.
struct PlatformSilent {
  std::string reason;
};
// After PlatformSilent, the platform was seen to answer: a session refresh
// succeeded or the stream brought a frame. Changes nothing.
struct PlatformAnswering {};

// The stream dropped a message: unreadable, or past a bound. `messages` past
// one: that many were dropped together, `type` the first one's, `records`
// all of theirs. Changes nothing.
struct MessageDropped {
  std::string type;
  std::size_t records = 0;
  std::string reason;
  std::size_t messages = 1;
};

// The stream ended on a read that failed (a message past the size bound, a
// broken connection): why. Sent last, before the channel closes. Changes nothing.
struct StreamFailed {
  std::string reason;
};

// Order versions the back end had read and gave up at a disconnect, past its bound, before they
// became Orders events: the order log counts them among those not written. Changes nothing.
struct OrderVersionsLost {
  std::size_t versions = 0;
};

}  // namespace events

// One change for the BrokerState; the event owns its payload.
using StateEvent = std::variant<events::Accounts, events::AccountSwitched, events::AccountMetrics, events::Orders,
                                events::Positions, events::Instruments, events::PriceUpdate,
                                events::ShortLocateDestinations, events::ShortLocateUpdate, events::OrderRejection,
                                events::Ladder, events::TimeAndSale, events::DefaultRoutes, events::UserSettings,
                                events::Tick, events::ConnectionLost, events::ConnectionRestored,
                                events::PnlStopped, events::PlatformSilent, events::PlatformAnswering,
                                events::PositionsNotUpdated, events::AccountFiguresNotUpdated,
                                events::MessageDropped, events::StreamFailed, events::OrderVersionsLost>;

struct BrokerState {
  std::optional<AccountMetrics> metrics;       // figures of the current account
  std::vector<Account> accounts;               // in the order received
  std::vector<Position> positions;             // of the current account
  // No list of the current account's positions came since a switch that could not fetch
  // them: an empty table is no flat account. Cleared by the account's next list or a switch.
  bool positions_unknown = false;
  OrderList orders;                            // of the current account, as last received
  std::vector<Instrument> instruments;         // one per symbol
  std::string connection_status = "Disconnected";
  // Between ConnectionLost and ConnectionRestored: nothing shown is live.
  bool reconnecting = false;
  std::vector<std::string> short_locate_destinations;
  std::vector<ShortLocateRequest> short_locate_requests;  // one per id
  std::optional<Account> current_account;
  std::map<std::string, Quote> quotes;                    // by symbol
  std::map<std::string, AccountMetrics> metrics_cache;    // by account id
  RoutesMap default_routes;
  SettingsMap user_settings;
  // Held back per account while no account is current.
  std::map<std::string, std::vector<Position>> pending_positions;
  std::map<std::string, OrderList> pending_orders;

  // A state with every field at its initial value (same as BrokerState{}).
  static BrokerState make_new() { return BrokerState{}; }

  friend bool operator==(const BrokerState&, const BrokerState&) = default;
};

// Applies one event; never fails. Writes its "[state]" lines to standard error
// when debug_enabled().
void apply_event(BrokerState& state, StateEvent event);

// "Stream message dropped: ORDERS of 35000 records: a record could not be
// read", or for several "3 stream messages dropped, the first ORDERS, of 12
// records in all: ...".
std::string dropped_message_text(const events::MessageDropped& dropped);

// A copy of the current account's id; absent when no account is current.
std::optional<std::string> current_account_id(const BrokerState& state);

// True when no account is current; false for an empty id while one is;
// otherwise whether the id is the current account's.
bool event_matches_account(const BrokerState& state, std::string_view account_id);

// Whether user_settings holds "DEFAULT_ORDER_ROUTE_{current id} STOCK" (value ignored).
bool user_has_stock_route(const BrokerState& state);

}  // namespace core
