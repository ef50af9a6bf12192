/*
 * Reads order, order-leg, position, position-key, instrument and account-metrics records out of
 * JSON, each through a fixed table of entries that pair a key with a reader writing one member.
 * read_record drives a table: when the value came from text it first refuses a key repeated in one
 * object, then walk_record hands each recognised member to its entry's reader, and the walk's
 * outcome becomes the record or an error naming the field and the struct. The text readers parse
 * with parse_document, which records repeated keys, and pass that record down through Context so
 * nested legs and position keys are checked too. Readers over a parsed value pass an empty
 * Context. json_compact_text gives the free-form kinds their stored text.
 */
#include "core/dxtrade/json_records.h"

#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "core/dxtrade/json_reading.h"
#include "core/number_format.h"
#include "core/text.h"

namespace core::dxtrade {
namespace {

// ---- field kinds -------------------------------------------------------------------

struct Context {
  // read_record checks repeats only when this is set, and it is handed unchanged to nested record
  // readers.
  const RepeatedKeys* repeated = nullptr;  // null when reading an already parsed value
};

using Status = std::expected<void, JsonError>;

// read_text decides which kinds are accepted; on its refusal the error names "a string" as the
// expected kind.
Status text(std::optional<std::string>& out, const json& v) {
  if (!read_text(v, out)) return invalid_type(v, "a string");
  return {};
}

// Accepts only numbers stored as integers, so 3.0 is refused as a float, and checks the range
// against Int. With Int = int32_t, 3000000000 arrives unsigned, exceeds 2147483647 and gives
// "invalid value: integer `3000000000`, expected i32".
template <class Int>
Status integer(std::optional<Int>& out, const json& v) {
  // Null leaves `out` empty without error.
  if (v.is_null()) return {};
  // Only the width is looked at: any 8-byte Int is named i64 and every other width i32.
  const char* expected = sizeof(Int) == 8 ? "i64" : "i32";
  // Unsigned values are compared as uint64 so a value above the int64 maximum is not read through
  // a signed type.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
      return std::unexpected(JsonError{fmt::format("invalid value: integer `{}`, expected {}", u, expected)});
    out = static_cast<Int>(u);
    return {};
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    // For a 64-bit Int these bounds equal int64's own, so only the unsigned branch can refuse a
    // value.
    if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max())
      return std::unexpected(JsonError{fmt::format("invalid value: integer `{}`, expected {}", i, expected)});
    out = static_cast<Int>(i);
    return {};
  }
  // Floats, texts, booleans, arrays and objects end here.
  return invalid_type(v, expected);
}

// read_number decides which kinds are accepted; on its refusal the error names f64.
Status number(std::optional<double>& out, const json& v) {
  if (!read_number(v, out)) return invalid_type(v, "f64");
  return {};
}

Status boolean(std::optional<bool>& out, const json& v) {
  if (!read_boolean(v, out)) return invalid_type(v, "a boolean");
  return {};
}

// Any non-null kind is kept as its compact JSON text, so this field never refuses.
Status any_value(std::optional<JsonValue>& out, const json& v) {
  if (v.is_null()) return {};
  out = to_json_value(v);
  return {};
}

// Never fails: any kind becomes text or none, as read_text_or_number below describes.
Status text_or_number(std::optional<std::string>& out, const json& v) {
  out = read_text_or_number(v);
  return {};
}

// Never fails: a non-number assigns none rather than raising an error.
Status lenient(std::optional<double>& out, const json& v) {
  out = read_lenient_number(v);
  return {};
}

// Null leaves the map absent; an object must hold only strings.
Status text_map(std::optional<SettingsMap>& out, const json& v) {
  if (v.is_null()) return {};
  if (!v.is_object()) return invalid_type(v, "a map");
  SettingsMap map;
  for (const auto& [k, value] : v.items()) {
    // One non-string member refuses the whole map, and `out` stays untouched because it is
    // assigned only after the loop.
    if (!value.is_string()) return invalid_type(value, "a string");
    map.emplace(k, value.get<std::string>());
  }
  out = std::move(map);
  return {};
}

// ---- records -----------------------------------------------------------------------

// A field of a record that has a JSON form: its name and the reading of its value.
template <class R>
struct RecordField {
  // Matched byte for byte against JSON member names; QV_FIELD makes it the member's own name.
  std::string_view key;
  // Writes the decoded value into its member of R, or returns the reason it could not.
  Status (*read)(R&, const json&, const Context&);
};

// Linear scan returning the first entry whose key matches, as an index into the table.
template <class R, std::size_t N>
std::optional<std::size_t> field_index(const std::array<RecordField<R>, N>& fields, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i)
    if (fields[i].key == key) return i;
  return std::nullopt;
}

// Turns one JSON value into R through its table; `name` appears in every error message.
template <class R, std::size_t N>
std::expected<R, JsonError> read_record(const std::array<RecordField<R>, N>& fields, std::string_view name,
                                        const json& v, const Context& ctx) {
  if (ctx.repeated != nullptr) {
    // A repeated key fails the whole record before any member is read.
    if (const std::string* key = first_repeated(*ctx.repeated, v, fields))
      return std::unexpected(JsonError{fmt::format("duplicate field `{}` in struct {}", *key, name)});
  }
  // Value-initialised, so every key the JSON lacks stays an empty optional.
  R record{};
  // walk_record only learns true or false from the callback, so the reader's error is kept here
  // for the Refused case.
  std::optional<JsonError> refused;
  const auto walk = walk_record(v, std::span<const RecordField<R>>(fields), [&](const RecordField<R>& field,
                                                                              const json& value) {
    // Passing ctx on lets nested readers such as read_legs check repeated keys as well.
    auto ok = field.read(record, value, ctx);
    if (ok) return true;
    // Appends the place to the reader's message, e.g. "<message> (field `version` of struct
    // Order)". A nested failure gains one suffix per level: "... (field `positionCode` of struct
    // PositionKey) (field `positionKey` of struct Position)".
    refused = JsonError{fmt::format("{} (field `{}` of struct {})", ok.error().message, field.key, name)};
    return false;
  });
  switch (walk) {
    case RecordWalk::Read: return record;
    case RecordWalk::Refused: return std::unexpected(std::move(*refused));
    // The message reports the value's size against the table's N entries.
    case RecordWalk::TooLong:
      return std::unexpected(
          JsonError{fmt::format("invalid length {}, expected struct {} with {} elements", v.size(), name, N)});
    // Falls through to the kind error below; per the header, null also ends here.
    case RecordWalk::NotARecord: break;
  }
  return invalid_type(v, fmt::format("struct {}", name));
}

// Stringises the member name as the key, so key and member cannot drift apart. The reader gets
// only the member and ignores Context, so entries needing Context are written out by hand.
#define QV_FIELD(R, key, reader) \
  RecordField<R> { #key, [](R& r, const json& v, const Context&) -> Status { return reader(r.key, v); } }

// N in the type is the count the length error reports for OrderLeg.
const std::array<RecordField<OrderLeg>, 8> kLegFields{{
    QV_FIELD(OrderLeg, instrument, text),
    QV_FIELD(OrderLeg, positionEffect, text),
    QV_FIELD(OrderLeg, price, lenient),
    QV_FIELD(OrderLeg, legRatio, lenient),
    QV_FIELD(OrderLeg, quantity, lenient),
    QV_FIELD(OrderLeg, filledQuantity, lenient),
    QV_FIELD(OrderLeg, remainingQuantity, lenient),
    QV_FIELD(OrderLeg, averagePrice, lenient),
}};

// Null leaves the legs absent; one bad element fails the list, and order.legs is assigned only
// after every element reads.
Status read_legs(Order& order, const json& v, const Context& ctx) {
  if (v.is_null()) return {};
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<OrderLeg> legs;
  legs.reserve(v.size());
  for (const auto& element : v) {
    auto leg = read_record(kLegFields, "OrderLeg", element, ctx);
    if (!leg) return std::unexpected(leg.error());
    legs.push_back(std::move(*leg));
  }
  order.legs = std::move(legs);
  return {};
}

// Ids accept text or number, quantities and prices read leniently so a non-number becomes none
// rather than an error, and times must be integers.
const std::array<RecordField<Order>, 28> kOrderFields{{
    QV_FIELD(Order, account, text),
    QV_FIELD(Order, orderId, text_or_number),
    QV_FIELD(Order, orderCode, text),
    QV_FIELD(Order, version, integer),
    QV_FIELD(Order, clientOrderId, text),
    QV_FIELD(Order, actionCode, text),
    QV_FIELD(Order, legCount, integer),
    QV_FIELD(Order, type, text),
    QV_FIELD(Order, instrument, text),
    QV_FIELD(Order, status, text),
    QV_FIELD(Order, finalStatus, boolean),
    QV_FIELD(Order, side, text),
    QV_FIELD(Order, tif, text),
    RecordField<Order>{"legs", read_legs},
    QV_FIELD(Order, issueTime, text),
    QV_FIELD(Order, transactionTime, text),
    QV_FIELD(Order, orderChainId, text_or_number),
    QV_FIELD(Order, quantity, lenient),
    QV_FIELD(Order, limitPrice, lenient),
    QV_FIELD(Order, averagePrice, lenient),
    QV_FIELD(Order, filledQuantity, lenient),
    QV_FIELD(Order, remainingQuantity, lenient),
    QV_FIELD(Order, rejectReason, text),
    QV_FIELD(Order, timeInForce, text),
    QV_FIELD(Order, instruments, any_value),
    QV_FIELD(Order, createdTime, integer),
    QV_FIELD(Order, modifiedTime, integer),
    QV_FIELD(Order, lastFillTime, integer),
}};

const std::array<RecordField<PositionKey>, 2> kPositionKeyFields{{
    QV_FIELD(PositionKey, instrumentId, text_or_number),
    QV_FIELD(PositionKey, positionCode, text),
}};

// Null leaves the key absent; a failure returns the nested error, to which read_record adds this
// field's place.
Status read_nested_position_key(Position& position, const json& v, const Context& ctx) {
  if (v.is_null()) return {};
  auto key = read_record(kPositionKeyFields, "PositionKey", v, ctx);
  if (!key) return std::unexpected(key.error());
  position.positionKey = std::move(*key);
  return {};
}

// Unlike Order, the amounts here go through the strict number reader, so a text refuses the whole
// Position.
const std::array<RecordField<Position>, 14> kPositionFields{{
    QV_FIELD(Position, uid, text),
    QV_FIELD(Position, accountId, text),
    RecordField<Position>{"positionKey", read_nested_position_key},
    QV_FIELD(Position, quantity, number),
    QV_FIELD(Position, cost, number),
    QV_FIELD(Position, costBasis, number),
    QV_FIELD(Position, openCost, number),
    QV_FIELD(Position, marginRate, number),
    QV_FIELD(Position, time, integer),
    QV_FIELD(Position, modifiedTime, integer),
    QV_FIELD(Position, userLogin, text),
    QV_FIELD(Position, takeProfit, any_value),
    QV_FIELD(Position, stopLoss, any_value),
    QV_FIELD(Position, symbol, text),
}};

const std::array<RecordField<Instrument>, 17> kInstrumentFields{{
    QV_FIELD(Instrument, id, text_or_number),
    QV_FIELD(Instrument, symbol, text),
    QV_FIELD(Instrument, description, text),
    QV_FIELD(Instrument, type, text),
    QV_FIELD(Instrument, subtype, text),
    QV_FIELD(Instrument, currency, text),
    QV_FIELD(Instrument, currencyPrecision, integer),
    QV_FIELD(Instrument, precision, integer),
    QV_FIELD(Instrument, pipsSize, number),
    QV_FIELD(Instrument, quantityIncrement, number),
    QV_FIELD(Instrument, quantityPrecision, integer),
    QV_FIELD(Instrument, priceIncrement, number),
    QV_FIELD(Instrument, lotSize, number),
    QV_FIELD(Instrument, multiplier, number),
    QV_FIELD(Instrument, open, boolean),
    QV_FIELD(Instrument, tradingHours, text),
    QV_FIELD(Instrument, additionalFields, text_map),
}};

const std::array<RecordField<AccountMetrics>, 12> kAccountMetricsFields{{
    QV_FIELD(AccountMetrics, availableFunds, number),
    QV_FIELD(AccountMetrics, openPl, number),
    QV_FIELD(AccountMetrics, equity, number),
    QV_FIELD(AccountMetrics, initialMargin, number),
    QV_FIELD(AccountMetrics, maintenanceMargin, number),
    QV_FIELD(AccountMetrics, netLiquidation, number),
    QV_FIELD(AccountMetrics, cashWithoutLoan, number),
    QV_FIELD(AccountMetrics, stockBuyingPower, number),
    QV_FIELD(AccountMetrics, settledFunds, number),
    QV_FIELD(AccountMetrics, dayClosedPl, number),
    QV_FIELD(AccountMetrics, dayNetPl, number),
    QV_FIELD(AccountMetrics, dayOpenPl, number),
}};

#undef QV_FIELD

// Context points into doc, which lives until this function returns, so the pointer stays valid for
// the whole read.
template <class R, std::size_t N>
std::expected<R, JsonError> read_record_text(const std::array<RecordField<R>, N>& fields, std::string_view name,
                                             std::string_view text) {
  // Record keeps the repeated keys for read_record to refuse instead of failing the parse.
  auto doc = parse_document(text, RepeatedKey::Record);
  if (!doc) return std::unexpected(doc.error());
  return read_record(fields, name, doc->root, Context{&doc->repeated});
}

// Recursive writer behind json_compact_text, with no white space.
void append_compact(std::string& out, const json& v) {
  switch (v.type()) {
    case json::value_t::null: out += "null"; break;
    case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    // Signed and unsigned integers are written separately so large unsigned values print exactly.
    case json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    // Floats keep a fraction or exponent ("12.0", "1e16"), so the written kind survives a round
    // trip.
    case json::value_t::number_float: out += json_number_text(v.get<double>()); break;
    case json::value_t::string: append_json_string(out, v.get_ref<const std::string&>()); break;
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        append_compact(out, e);
      }
      out += ']';
      break;
    }
    case json::value_t::object: {
      // std::map keeps the members in byte order already.
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.get_ref<const json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, k);
        out += ':';
        append_compact(out, e);
      }
      out += '}';
      break;
    }
    // Any other value kind is written as null.
    default: out += "null"; break;
  }
}

}  // namespace

// Empty Context: a parsed value can no longer show repeated keys, so none are refused.
std::expected<Order, JsonError> read_order(const nlohmann::json& v) { return read_record(kOrderFields, "Order", v, {}); }
std::expected<OrderLeg, JsonError> read_order_leg(const nlohmann::json& v) {
  return read_record(kLegFields, "OrderLeg", v, {});
}
std::expected<Position, JsonError> read_position(const nlohmann::json& v) {
  return read_record(kPositionFields, "Position", v, {});
}
std::expected<PositionKey, JsonError> read_position_key(const nlohmann::json& v) {
  return read_record(kPositionKeyFields, "PositionKey", v, {});
}
std::expected<Instrument, JsonError> read_instrument(const nlohmann::json& v) {
  return read_record(kInstrumentFields, "Instrument", v, {});
}
std::expected<AccountMetrics, JsonError> read_account_metrics(const nlohmann::json& v) {
  return read_record(kAccountMetricsFields, "AccountMetrics", v, {});
}

// These parse the text first, so a key given twice in one object is refused.
std::expected<Order, JsonError> read_order(std::string_view t) { return read_record_text(kOrderFields, "Order", t); }
std::expected<OrderLeg, JsonError> read_order_leg(std::string_view t) {
  return read_record_text(kLegFields, "OrderLeg", t);
}
std::expected<Position, JsonError> read_position(std::string_view t) {
  return read_record_text(kPositionFields, "Position", t);
}
std::expected<PositionKey, JsonError> read_position_key(std::string_view t) {
  return read_record_text(kPositionKeyFields, "PositionKey", t);
}
std::expected<Instrument, JsonError> read_instrument(std::string_view t) {
  return read_record_text(kInstrumentFields, "Instrument", t);
}
std::expected<AccountMetrics, JsonError> read_account_metrics(std::string_view t) {
  return read_record_text(kAccountMetricsFields, "AccountMetrics", t);
}

// Index into each record's field table, or nullopt for a key no entry has.
std::optional<std::size_t> order_field_from_key(std::string_view key) { return field_index(kOrderFields, key); }
std::optional<std::size_t> order_leg_field_from_key(std::string_view key) { return field_index(kLegFields, key); }
std::optional<std::size_t> position_field_from_key(std::string_view key) { return field_index(kPositionFields, key); }
std::optional<std::size_t> instrument_field_from_key(std::string_view key) {
  return field_index(kInstrumentFields, key);
}
std::optional<std::size_t> position_key_field_from_key(std::string_view key) {
  return field_index(kPositionKeyFields, key);
}
std::optional<std::size_t> account_metrics_field_from_key(std::string_view key) {
  return field_index(kAccountMetricsFields, key);
}

// Null gives none and a string its raw contents; any other kind gives compact JSON, e.g. 12 gives
// "12" and true gives "true".
std::optional<std::string> read_text_or_number(const nlohmann::json& v) {
  switch (v.type()) {
    case json::value_t::null: return std::nullopt;
    case json::value_t::string: return v.get<std::string>();
    default: return json_compact_text(v);
  }
}

std::expected<std::optional<std::string>, JsonError> read_text_or_number(std::string_view json_text) {
  // A free-form value: a repeated key keeps its last value, as in any parsed document.
  auto doc = parse_document(json_text, RepeatedKey::Record);
  if (!doc) return std::unexpected(doc.error());
  return read_text_or_number(doc->root);
}

// Integers, unsigned values and floats all convert to double; a boolean is not a number here, so
// true gives none.
std::optional<double> read_lenient_number(const nlohmann::json& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

std::string json_compact_text(const nlohmann::json& value) {
  std::string out;
  append_compact(out, value);
  return out;
}

// Refuse makes the parse itself fail on a repeated key; max_depth is passed through unchanged.
std::expected<nlohmann::json, JsonError> parse_json_strict(std::string_view json_text, int max_depth) {
  auto doc = parse_document(json_text, RepeatedKey::Refuse, max_depth);
  if (!doc) return std::unexpected(doc.error());
  return std::move(doc->root);
}

}  // namespace core::dxtrade
