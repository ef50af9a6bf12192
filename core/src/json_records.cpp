/*
 * Parses JSON text into nlohmann::json values with its own SAX builder, which bounds nesting depth
 * and either records or rejects repeated keys. It then maps a value onto a record struct through a
 * fixed table of key and reader pairs per record type. The text entry points parse with a
 * duplicate map and reject a repeated key only when it names a field of the record. The value
 * entry points read an already parsed value with no duplicate check. Readers leave a field empty
 * on null, and the lenient and text-or-number readers never fail. It also renders values as
 * compact JSON text for error messages and field values.
 */
#include "core/json_records.h"

#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "core/number_format.h"
#include "core/text.h"

namespace core {
namespace {

using json = nlohmann::json;

// Keys given more than once, per object of a document parsed by parse_document.
// Objects are identified by the address of their member map, which stays put
// while the document lives.
using DuplicateKeys = std::unordered_map<const json::object_t*, std::vector<std::string>>;

// Builds the document itself so that repeated keys are noticed (the last value
// is kept, like the library's own parser) and nesting depth is bounded.
class StrictBuilder {
 public:
  // With a null duplicates map, the first repeated key fails the parse. Otherwise every repeat is
  // recorded against its object and parsing goes on. max_depth is the number of containers that
  // may be open at once.
  StrictBuilder(DuplicateKeys* duplicates, int max_depth) : duplicates_(duplicates), max_depth_(max_depth) {}

  // Each scalar callback stores its value at the current position and returns true so that
  // sax_parse keeps going.
  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(json::number_integer_t v) { return put(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
  // Only the parsed double is kept; the raw text of the number is ignored.
  bool number_float(json::number_float_t v, const json::string_t&) { return put(json(v)); }
  bool string(json::string_t& v) { return put(json(std::move(v))); }
  // Returning false stops sax_parse, and the message is kept only if no error was recorded before
  // it.
  bool binary(json::binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(json::object()); }
  // A key always follows start_object, so the top of the stack is the object being filled; looking
  // the key up first is how a repeat is noticed before place() overwrites it.
  bool key(json::string_t& k) {
    auto& members = stack_.back()->get_ref<json::object_t&>();
    if (auto it = members.find(k); it != members.end()) {
      // This is the strict mode of parse_json_strict: the whole parse fails with "duplicate key
      // `k`".
      if (duplicates_ == nullptr) return fail(fmt::format("duplicate key `{}`", k));
      (*duplicates_)[&members].push_back(k);
      // The value being replaced is kept while the document is built, so no
      // later object of it can take over the address of one inside it:
      // duplicates_ knows objects by address.
      replaced_.push_back(std::move(it->second));
    }
    // The key is held until the next value callback, whose place() stores the value under it.
    key_ = std::move(k);
    return true;
  }
  // Closing only pops, because the container was already stored in its parent when it was opened.
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_array() { return close(); }
  // Only the first message is kept, so an earlier message from fail() is not replaced.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    if (error_.empty()) error_ = e.what();
    return false;
  }

  // Moves the root out, so it is meant to be called once, after sax_parse has returned true.
  json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  // Keeps the first failure message and returns false, which aborts the parse.
  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }
  // With no open container the value becomes the root; in an array it is appended; in an object it
  // is assigned under key_, so a repeated key keeps its last value. The returned address is what
  // open() pushes. Values are only ever added to the top container, so an array growing never
  // moves a container that is still on the stack.
  json* place(json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      top.get_ref<json::array_t&>().push_back(std::move(v));
      return &top.get_ref<json::array_t&>().back();
    }
    json& slot = top.get_ref<json::object_t&>()[key_];
    slot = std::move(v);
    return &slot;
  }
  bool put(json&& v) {
    place(std::move(v));
    return true;
  }
  bool open(json&& container) {
    // The count is taken before the new container is pushed, so exactly max_depth containers may
    // nest: with 2, "[[" is accepted and the third "[" fails.
    if (static_cast<int>(stack_.size()) >= max_depth_) return fail("recursion limit exceeded");
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  DuplicateKeys* duplicates_;
  int max_depth_;
  json root_;
  // The currently open containers from the outermost to the innermost; each is a pointer into
  // root_.
  std::vector<json*> stack_;
  std::string key_;
  std::string error_;
  // Values displaced by repeated keys, kept alive until the builder goes away.
  std::vector<json> replaced_;
};

// Returns the built document or the first error message. A null duplicates pointer selects strict
// rejection of repeated keys.
std::expected<json, JsonError> parse_document(std::string_view text, DuplicateKeys* duplicates, int max_depth) {
  // The library would skip a leading UTF-8 byte-order mark, which is no JSON.
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(JsonError{"parse error at line 1, column 1: syntax error while parsing value - invalid "
                                     "literal; last read: '<U+FEFF>'"});
  StrictBuilder builder(duplicates, max_depth);
  // The strict flag makes trailing text after the value an error, and false for ignore_comments
  // means comments are syntax errors.
  const bool ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true, false);
  // The generic message is used only if neither fail() nor parse_error left one.
  if (!ok) {
    return std::unexpected(JsonError{builder.error().empty() ? std::string("invalid JSON") : builder.error()});
  }
  return builder.take();
}

// ---- describing values in errors -------------------------------------------------

std::string describe(const json& v) {
  // Gives the wording used in type errors: 5 gives "integer `5`", and a string appears with its
  // JSON quotes, so "ab" gives string "ab". Containers are named "sequence" and "map".
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", json_number_text(v.get<double>()));
    case json::value_t::string: return fmt::format("string {}", json_compact_text(v));
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

// For the string "x" where i32 is wanted, the message is: invalid type: string "x", expected i32.
std::unexpected<JsonError> invalid_type(const json& v, std::string_view expected) {
  return std::unexpected(JsonError{fmt::format("invalid type: {}, expected {}", describe(v), expected)});
}

// ---- field kinds -------------------------------------------------------------------

struct Context {
  // Carries the duplicate map of a parse, so that nested records can check their own objects.
  const DuplicateKeys* duplicates = nullptr;  // null when reading an already parsed value
};

using Status = std::expected<void, JsonError>;

// Null leaves the field as it was, which is empty because read_record starts from a
// value-initialised record.
Status read_text(std::optional<std::string>& out, const json& v) {
  if (v.is_null()) return {};
  if (!v.is_string()) return invalid_type(v, "a string");
  out = v.get<std::string>();
  return {};
}

// 64-bit types are named i64 and all others i32. Floating-point values such as 1.0 are a type
// error rather than a conversion.
template <class Int>
Status read_integer(std::optional<Int>& out, const json& v) {
  if (v.is_null()) return {};
  const char* expected = sizeof(Int) == 8 ? "i64" : "i32";
  // The library stores non-negative integers as unsigned, so positive input always takes this
  // branch: 3000000000 read as a 32-bit int gives "invalid value: integer `3000000000`, expected
  // i32".
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
      return std::unexpected(JsonError{fmt::format("invalid value: integer `{}`, expected {}", u, expected)});
    out = static_cast<Int>(u);
    return {};
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max())
      return std::unexpected(JsonError{fmt::format("invalid value: integer `{}`, expected {}", i, expected)});
    out = static_cast<Int>(i);
    return {};
  }
  return invalid_type(v, expected);
}

// Any JSON number is accepted, integers included, and converted to double.
Status read_number(std::optional<double>& out, const json& v) {
  if (v.is_null()) return {};
  if (!v.is_number()) return invalid_type(v, "f64");
  out = v.get<double>();
  return {};
}

Status read_bool(std::optional<bool>& out, const json& v) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  out = v.get<bool>();
  return {};
}

Status read_any(std::optional<JsonValue>& out, const json& v) {
  if (v.is_null()) return {};
  out = to_json_value(v);
  return {};
}

// Never fails: strings are kept as they are, and other values become their compact JSON text, so
// 12345 gives "12345" and null gives empty.
Status read_text_number(std::optional<std::string>& out, const json& v) {
  out = read_text_or_number(v);
  return {};
}

// Never fails: anything that is not a number, strings included, sets the field to empty.
Status read_lenient(std::optional<double>& out, const json& v) {
  out = read_lenient_number(v);
  return {};
}

// Every member must be a string; the first one that is not fails the whole field, and nothing is
// stored.
Status read_string_map(std::optional<std::map<std::string, std::string>>& out, const json& v) {
  if (v.is_null()) return {};
  if (!v.is_object()) return invalid_type(v, "a map");
  std::map<std::string, std::string> map;
  for (const auto& [k, value] : v.items()) {
    if (!value.is_string()) return invalid_type(value, "a string");
    map.emplace(k, value.get<std::string>());
  }
  out = std::move(map);
  return {};
}

// ---- records -----------------------------------------------------------------------

template <class R>
struct Field {
  // The key to match in an object; the table position also gives the element index in array form.
  std::string_view key;
  Status (*read)(R&, const json&, const Context&);
};

// A linear scan of the table; the index returned is the field's position, which is also its
// element index in array form.
template <class R, std::size_t N>
std::optional<std::size_t> field_index(const std::array<Field<R>, N>& fields, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i)
    if (fields[i].key == key) return i;
  return std::nullopt;
}

// Accepts an object keyed by field name or an array read positionally, and starts from a default
// record so that missing fields stay empty. Errors are wrapped with the field and record names.
template <class R, std::size_t N>
std::expected<R, JsonError> read_record(const std::array<Field<R>, N>& fields, std::string_view name, const json& v,
                                        const Context& ctx) {
  R record{};
  if (v.is_object()) {
    const auto& members = v.get_ref<const json::object_t&>();
    // A repeated key fails the read only if it names a field of this record; repeats of unknown
    // keys are tolerated.
    if (ctx.duplicates != nullptr) {
      if (auto it = ctx.duplicates->find(&members); it != ctx.duplicates->end()) {
        for (const auto& key : it->second)
          if (field_index(fields, key))
            return std::unexpected(JsonError{fmt::format("duplicate field `{}` in struct {}", key, name)});
      }
    }
    // Members are visited in the map's byte order of keys, so that order decides which bad field
    // is reported first. Unknown keys are skipped.
    for (const auto& [key, value] : members) {
      auto index = field_index(fields, key);
      if (!index) continue;
      if (auto ok = fields[*index].read(record, value, ctx); !ok)
        return std::unexpected(JsonError{fmt::format("{} (field `{}` of struct {})", ok.error().message, key, name)});
    }
    return record;
  }
  if (v.is_array()) {
    const auto& elements = v.get_ref<const json::array_t&>();
    // A shorter array leaves the trailing fields empty. A longer one fails: 29 elements for Order
    // give "invalid length 29, expected struct Order with 28 elements".
    if (elements.size() > N)
      return std::unexpected(JsonError{
          fmt::format("invalid length {}, expected struct {} with {} elements", elements.size(), name, N)});
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (auto ok = fields[i].read(record, elements[i], ctx); !ok)
        return std::unexpected(
            JsonError{fmt::format("{} (field `{}` of struct {})", ok.error().message, fields[i].key, name)});
    }
    return record;
  }
  // Any other type fails, for example "invalid type: integer `3`, expected struct Order".
  return invalid_type(v, fmt::format("struct {}", name));
}

// Stringises the member name as the JSON key, so a key must be spelled exactly like the member. It
// also adapts a two-argument reader by ignoring the Context.
#define QV_FIELD(R, key, reader) \
  Field<R> { #key, [](R& r, const json& v, const Context&) -> Status { return reader(r.key, v); } }

// The order of the entries is the element order of the array form and the index that
// order_leg_field_from_key returns, so reordering them changes both.
const std::array<Field<OrderLeg>, 8> kLegFields{{
    QV_FIELD(OrderLeg, instrument, read_text),
    QV_FIELD(OrderLeg, positionEffect, read_text),
    QV_FIELD(OrderLeg, price, read_lenient),
    QV_FIELD(OrderLeg, legRatio, read_lenient),
    QV_FIELD(OrderLeg, quantity, read_lenient),
    QV_FIELD(OrderLeg, filledQuantity, read_lenient),
    QV_FIELD(OrderLeg, remainingQuantity, read_lenient),
    QV_FIELD(OrderLeg, averagePrice, read_lenient),
}};

// Uses the Context so that each leg's own object gets the duplicate check. Any failing element
// discards all legs, and the error gets a second suffix for the legs field of Order.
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

// The array size must equal the number of entries, and that number is also the longest array
// accepted for an Order.
const std::array<Field<Order>, 28> kOrderFields{{
    QV_FIELD(Order, account, read_text),
    QV_FIELD(Order, orderId, read_text_number),
    QV_FIELD(Order, orderCode, read_text),
    QV_FIELD(Order, version, read_integer),
    QV_FIELD(Order, clientOrderId, read_text),
    QV_FIELD(Order, actionCode, read_text),
    QV_FIELD(Order, legCount, read_integer),
    QV_FIELD(Order, type, read_text),
    QV_FIELD(Order, instrument, read_text),
    QV_FIELD(Order, status, read_text),
    QV_FIELD(Order, finalStatus, read_bool),
    QV_FIELD(Order, side, read_text),
    QV_FIELD(Order, tif, read_text),
    Field<Order>{"legs", read_legs},
    QV_FIELD(Order, issueTime, read_text),
    QV_FIELD(Order, transactionTime, read_text),
    QV_FIELD(Order, orderChainId, read_text_number),
    QV_FIELD(Order, quantity, read_lenient),
    QV_FIELD(Order, limitPrice, read_lenient),
    QV_FIELD(Order, averagePrice, read_lenient),
    QV_FIELD(Order, filledQuantity, read_lenient),
    QV_FIELD(Order, remainingQuantity, read_lenient),
    QV_FIELD(Order, rejectReason, read_text),
    QV_FIELD(Order, timeInForce, read_text),
    QV_FIELD(Order, instruments, read_any),
    QV_FIELD(Order, createdTime, read_integer),
    QV_FIELD(Order, modifiedTime, read_integer),
    QV_FIELD(Order, lastFillTime, read_integer),
}};

const std::array<Field<PositionKey>, 2> kPositionKeyFields{{
    QV_FIELD(PositionKey, instrumentId, read_text_number),
    QV_FIELD(PositionKey, positionCode, read_text),
}};

// Null leaves positionKey unset; otherwise the nested record is read with the same Context and
// error wrapping.
Status read_nested_position_key(Position& position, const json& v, const Context& ctx) {
  if (v.is_null()) return {};
  auto key = read_record(kPositionKeyFields, "PositionKey", v, ctx);
  if (!key) return std::unexpected(key.error());
  position.positionKey = std::move(*key);
  return {};
}

const std::array<Field<Position>, 14> kPositionFields{{
    QV_FIELD(Position, uid, read_text),
    QV_FIELD(Position, accountId, read_text),
    Field<Position>{"positionKey", read_nested_position_key},
    QV_FIELD(Position, quantity, read_number),
    QV_FIELD(Position, cost, read_number),
    QV_FIELD(Position, costBasis, read_number),
    QV_FIELD(Position, openCost, read_number),
    QV_FIELD(Position, marginRate, read_number),
    QV_FIELD(Position, time, read_integer),
    QV_FIELD(Position, modifiedTime, read_integer),
    QV_FIELD(Position, userLogin, read_text),
    QV_FIELD(Position, takeProfit, read_any),
    QV_FIELD(Position, stopLoss, read_any),
    QV_FIELD(Position, symbol, read_text),
}};

// additionalFields must be an object whose values are all strings, or null.
const std::array<Field<Instrument>, 17> kInstrumentFields{{
    QV_FIELD(Instrument, id, read_text_number),
    QV_FIELD(Instrument, symbol, read_text),
    QV_FIELD(Instrument, description, read_text),
    QV_FIELD(Instrument, type, read_text),
    QV_FIELD(Instrument, subtype, read_text),
    QV_FIELD(Instrument, currency, read_text),
    QV_FIELD(Instrument, currencyPrecision, read_integer),
    QV_FIELD(Instrument, precision, read_integer),
    QV_FIELD(Instrument, pipsSize, read_number),
    QV_FIELD(Instrument, quantityIncrement, read_number),
    QV_FIELD(Instrument, quantityPrecision, read_integer),
    QV_FIELD(Instrument, priceIncrement, read_number),
    QV_FIELD(Instrument, lotSize, read_number),
    QV_FIELD(Instrument, multiplier, read_number),
    QV_FIELD(Instrument, open, read_bool),
    QV_FIELD(Instrument, tradingHours, read_text),
    QV_FIELD(Instrument, additionalFields, read_string_map),
}};

const std::array<Field<AccountMetrics>, 12> kAccountMetricsFields{{
    QV_FIELD(AccountMetrics, availableFunds, read_number),
    QV_FIELD(AccountMetrics, openPl, read_number),
    QV_FIELD(AccountMetrics, equity, read_number),
    QV_FIELD(AccountMetrics, initialMargin, read_number),
    QV_FIELD(AccountMetrics, maintenanceMargin, read_number),
    QV_FIELD(AccountMetrics, netLiquidation, read_number),
    QV_FIELD(AccountMetrics, cashWithoutLoan, read_number),
    QV_FIELD(AccountMetrics, stockBuyingPower, read_number),
    QV_FIELD(AccountMetrics, settledFunds, read_number),
    QV_FIELD(AccountMetrics, dayClosedPl, read_number),
    QV_FIELD(AccountMetrics, dayNetPl, read_number),
    QV_FIELD(AccountMetrics, dayOpenPl, read_number),
}};

#undef QV_FIELD

// The duplicate map is keyed by addresses inside doc, so it is only used while doc is still alive
// in this frame. Nesting is capped at 127 containers.
template <class R, std::size_t N>
std::expected<R, JsonError> read_record_text(const std::array<Field<R>, N>& fields, std::string_view name,
                                             std::string_view text) {
  DuplicateKeys duplicates;
  auto doc = parse_document(text, &duplicates, 127);
  if (!doc) return std::unexpected(doc.error());
  return read_record(fields, name, *doc, Context{&duplicates});
}


// Writes JSON without whitespace. Floats go through json_number_text, and strings through
// append_json_string, which copies non-ASCII bytes unchanged. Any other kind, such as binary, is
// written as null.
void append_compact(std::string& out, const json& v) {
  switch (v.type()) {
    case json::value_t::null: out += "null"; break;
    case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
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
    default: out += "null"; break;
  }
}

}  // namespace

// These read already parsed values with an empty Context, so repeated keys can never cause a
// duplicate-field error here.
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

// These parse the text themselves, so a repeated key that names a field is reported as a duplicate
// field.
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

// Each gives the table index of a key, which equals the element position in array form, or empty
// for an unknown key.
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

// For example, true gives "true" and [1, 2] gives "[1,2]"; only null gives empty.
std::optional<std::string> read_text_or_number(const nlohmann::json& v) {
  switch (v.type()) {
    case json::value_t::null: return std::nullopt;
    case json::value_t::string: return v.get<std::string>();
    default: return json_compact_text(v);
  }
}

std::expected<std::optional<std::string>, JsonError> read_text_or_number(std::string_view json_text) {
  // A free-form value: a repeated key keeps its last value, as in any parsed document.
  DuplicateKeys ignored;
  // Repeats are collected and then ignored rather than rejected, and nesting is capped at 127.
  auto doc = parse_document(json_text, &ignored, 127);
  if (!doc) return std::unexpected(doc.error());
  return read_text_or_number(*doc);
}

// Booleans and strings are not numbers here, so "5" gives empty.
std::optional<double> read_lenient_number(const nlohmann::json& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

std::string json_compact_text(const nlohmann::json& value) {
  std::string out;
  append_compact(out, value);
  return out;
}

// Passing no duplicate map makes any repeated key, at any depth, fail the whole parse.
std::expected<nlohmann::json, JsonError> parse_json_strict(std::string_view json_text, int max_depth) {
  return parse_document(json_text, nullptr, max_depth);
}

}  // namespace core
