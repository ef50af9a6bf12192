// Strict readers of the records that have a JSON form, and the JSON value rules
// they share. Only decoders include this header: it pulls in nlohmann/json.
//
// Reading rules: every key is optional and unknown keys are ignored; a kind
// mismatch makes the whole record unreadable; whether a number is an integer
// is judged by how it was written (3.0 and 1e3 are not). The readers over text
// also refuse a key given twice in one object; a parsed value can no longer
// show that.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "core/json_value.h"
#include "core/records.h"

namespace core::dxtrade {

// Readers over an already parsed value. Null gives an error here; callers that
// allow an absent record test for null first.
std::expected<Order, JsonError> read_order(const nlohmann::json& value);
std::expected<OrderLeg, JsonError> read_order_leg(const nlohmann::json& value);
std::expected<Position, JsonError> read_position(const nlohmann::json& value);
std::expected<PositionKey, JsonError> read_position_key(const nlohmann::json& value);
std::expected<Instrument, JsonError> read_instrument(const nlohmann::json& value);
std::expected<AccountMetrics, JsonError> read_account_metrics(const nlohmann::json& value);

// Readers over JSON text: the whole text must be one such record.
std::expected<Order, JsonError> read_order(std::string_view json_text);
std::expected<OrderLeg, JsonError> read_order_leg(std::string_view json_text);
std::expected<Position, JsonError> read_position(std::string_view json_text);
std::expected<PositionKey, JsonError> read_position_key(std::string_view json_text);
std::expected<Instrument, JsonError> read_instrument(std::string_view json_text);
std::expected<AccountMetrics, JsonError> read_account_metrics(std::string_view json_text);

// Field position of a key in its record's declared order, or nullopt when the
// key is to be skipped. Byte-for-byte comparison.
std::optional<std::size_t> order_field_from_key(std::string_view key);
std::optional<std::size_t> order_leg_field_from_key(std::string_view key);
std::optional<std::size_t> position_field_from_key(std::string_view key);
std::optional<std::size_t> instrument_field_from_key(std::string_view key);
std::optional<std::size_t> position_key_field_from_key(std::string_view key);
std::optional<std::size_t> account_metrics_field_from_key(std::string_view key);

// Null gives none; a text gives itself; a number its JSON number text ("12",
// "-7", "12.0", "1e16"); true/false, arrays and objects their compact text.
// Never fails over a parsed value.
std::optional<std::string> read_text_or_number(const nlohmann::json& value);
// The same over JSON text holding one value; fails when the text is not JSON
// and when its arrays and objects nest deeper than 127 (valid JSON, refused
// with "recursion limit exceeded: ..." as the strict reader below does).
std::expected<std::optional<std::string>, JsonError> read_text_or_number(std::string_view json_text);

// A number gives its value; null, texts ("NaN", "1.5"), booleans, arrays and
// objects give none.
std::optional<double> read_lenient_number(const nlohmann::json& value);

// Compact JSON text: no white space, object keys in byte order, numbers in the
// JSON number form ("12", "12.0", "1e16"), texts in standard JSON escaping.
std::string json_compact_text(const nlohmann::json& value);
inline JsonValue to_json_value(const nlohmann::json& value) { return JsonValue(json_compact_text(value)); }

// Parses one JSON document; refuses a key given twice in one object and
// nesting deeper than `max_depth`. Trailing white space (space, tab, CR, LF)
// is allowed, anything else after the document is not, a NUL byte included.
std::expected<nlohmann::json, JsonError> parse_json_strict(std::string_view json_text, int max_depth = 127);

}  // namespace core::dxtrade
