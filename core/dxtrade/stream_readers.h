// Readers of the bodies of the DXtrade stream messages (internal; pulls in
// nlohmann). Each returns none when the body breaks its rules; the caller then
// turns the message into WsEvent::Unhandled.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/dxtrade/ws_event.h"
#include "core/records.h"

namespace core::dxtrade {

using nlohmann::json;

// Accounts.
std::optional<DxTradeAccount> read_dxtrade_account(const json& value);
std::optional<WsEvent::Accounts> read_accounts_body(const json& body);
// Never fails: anything but a string accountId gives the empty id.
std::string read_switched_account_id(const json& body);
// None for a failure and for a body without figures.
std::optional<core::AccountMetrics> read_account_metrics_body(const json& body);
Account account_from_wire(DxTradeAccount account);

// Orders.
std::optional<std::vector<Order>> read_order_list(const json& body);
// Fills the fields the platform may leave out; never changes a present one.
void fill_order_defaults(std::vector<Order>& orders, std::string_view account_id);

// Positions.
std::optional<std::vector<Position>> read_position_list(const json& body);

// Market data.
std::optional<std::vector<Quote>> read_quote_rows(const json& body);
std::optional<std::vector<Quote>> read_trade_rows(const json& body);
// Reads the summary rows by their kinds; they give no quotes.
bool read_summary_rows(const json& body);
// Absent (null, "NaN", "nan"), a number, or none in the outer optional on failure.
std::optional<std::optional<double>> read_float_or_nan(const json& value);

// Routes and settings.
std::optional<RoutesMap> read_default_routes_body(const json& body);
std::optional<SettingsMap> read_user_settings_body(const json& body);

// Instruments.
std::optional<std::vector<Instrument>> read_instrument_list(const json& body);

// Order rejections: the rejected-order notices of a MESSAGE body, each written
// to standard error by write_order_rejections.
std::vector<OrderRejection> collect_order_rejections(const json& body);
// "[ws] ORDER REJECTED: symbol={} reason={}" for each, to standard error: said
// only of rejections passed on, never of those of a message dropped.
void write_order_rejections(const std::vector<OrderRejection>& rejections);

// Short locates. `now` is used where the platform gave no creation time.
std::string format_utc_timestamp(std::chrono::system_clock::time_point time);
std::optional<std::vector<std::string>> read_short_locate_destinations(const json& body);
std::optional<std::vector<ShortLocateRequest>> read_short_locate_orders(const json& body,
                                                                        std::chrono::system_clock::time_point now);
// None also when the body names no identity.
std::optional<ShortLocateRequest> read_short_locate_update(const json& body, std::chrono::system_clock::time_point now);

// The reading of one message type's body, fed record by record as the
// message is parsed, so that what a message builds at once is its records
// and one record's values.
class BodyReader {
 public:
  enum class Read { Event, Nothing, Unreadable };
  virtual ~BodyReader() = default;
  // True when an array body is a list of records, each handed to `element`
  // once it is built.
  virtual bool lists() const { return false; }
  // False when the record is unreadable or no room is left for it.
  virtual bool element(const json& record) {
    (void)record;
    return false;
  }
  // The body as one value: the body of the other types, and for list types a
  // body that is no array. Null when the message has none.
  virtual bool whole(json body) = 0;
  // Once the message is read: its event, none for a message that gives
  // nothing (a MESSAGE without rejections, metrics without figures), or
  // Unreadable. `account_id` is the envelope's, null when absent.
  virtual Read finish(const json& account_id, WsEvent& out) = 0;
};

// The reader of a type's body; none for a type the stream does not read.
std::unique_ptr<BodyReader> body_reader(std::string_view type, std::chrono::system_clock::time_point now);

// Ladders and time and sales.
std::optional<LadderSymbolWire> read_ladder_symbol(const json& value);
std::optional<std::vector<LadderBookWire>> read_ladder_books(const json& body);
std::optional<std::vector<TimeAndSaleSymbolWire>> read_time_and_sales(const json& body);

}  // namespace core::dxtrade
