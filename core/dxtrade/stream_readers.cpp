/*
 * Turns the bodies of DXtrade stream messages into typed records and events. Field tables pair a
 * wire key with a lambda that reads that value into a wire struct. read_fields walks a record
 * through a table, and the read_* functions then check required fields and convert the wire
 * structs into accounts, orders, quotes, short-locate requests, ladders and settings. body_reader
 * picks a BodyReader from the message's type text: list readers take the body record by record and
 * charge each kept record against a ListRoom, while whole readers hold the body until finish.
 * finish then builds the WsEvent, using the message's account id where one is needed.
 */
#include "core/dxtrade/stream_readers.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <locale.h>
#include <string_view>
#include <utility>

#include "core/dxtrade/stream_decoder.h"
#include "core/dxtrade/json_reading.h"
#include "core/dxtrade/json_records.h"
#include "core/dxtrade/stream_envelope.h"
#include "core/log.h"

#include <fmt/format.h>

namespace core::dxtrade {

namespace {

// A table entry whose key is the name of the target's member it fills.
#define DX_FIELD(Target, member, kind) \
  Field<Target> { #member, [](Target& t, const json& v) { return kind(v, t.member); } }

// A null value leaves `out` as it was, so an absent list and a null list read the same. Any other
// value must be a list whose elements are all non-null texts.
bool read_text_list(const json& v, std::optional<std::vector<std::string>>& out) {
  if (v.is_null()) return true;
  std::vector<std::string> texts;
  if (!read_list(v, texts, read_required_text)) return false;
  out = std::move(texts);
  return true;
}

// A text map from a JSON object whose member values are all strings.
bool read_text_map(const json& v, SettingsMap& out) {
  // Fails on a non-object, on a refused bound, or on the first member whose value is not a string.
  // Entries read before that failure stay in `out`, so callers drop the whole map on false.
  if (!v.is_object()) return false;
  // A map entry costs about its node besides the pair.
  if (!SharedRecordBound::take(v.size(), sizeof(SettingsMap::value_type) + 32)) return false;
  // The object's members come out in key order, so appending with an end hint keeps each insert at
  // the map's end; keys within one object are already unique.
  for (const auto& [key, value] : v.get_ref<const json::object_t&>()) {
    if (!value.is_string()) return false;
    out.emplace_hint(out.end(), key, value.get_ref<const std::string&>());
  }
  return true;
}

// A body record of one required field, as an object or as an array of exactly
// one element; `field` reads the value.
template <class Read>
bool read_single_field_body(const json& body, std::string_view key, Read&& read) {
  // Other members of the object are ignored; only the named key must be present.
  if (body.is_object()) {
    const auto& members = body.get_ref<const json::object_t&>();
    const auto it = members.find(std::string(key));
    if (it == members.end()) return false;
    return read(it->second);
  }
  // The array form is positional: `[value]` is read, while `[]` or `[a, b]` fail.
  if (body.is_array()) {
    const auto& elements = body.get_ref<const json::array_t&>();
    if (elements.size() != 1) return false;
    return read(elements.front());
  }
  return false;
}

// The smallest key of a compact JSON object text (its members are in byte order).
std::optional<std::string> first_object_key(const JsonValue& value) {
  const std::string& text = value.text();
  // Needs at least `{"` plus one more character and a closing quote, so `{}` gives no key.
  if (text.size() < 4 || text[0] != '{' || text[1] != '"') return std::nullopt;
  bool escaped = false;
  bool has_escape = false;
  std::size_t end = 2;
  // Scans to the first unescaped quote; a backslash marks the next character as taken whatever it
  // is, so `\"` does not end the key.
  for (; end < text.size(); ++end) {
    const char c = text[end];
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = has_escape = true;
    } else if (c == '"') {
      break;
    }
  }
  if (end >= text.size()) return std::nullopt;
  // Without escapes the key is the raw bytes: for `{"AAPL":1}` the closing quote is at index 6 and
  // the key is text[2..6), "AAPL".
  if (!has_escape) return text.substr(2, end - 2);
  const json key = json::parse(std::string_view(text).substr(1, end), nullptr, false);
  if (!key.is_string()) return std::nullopt;
  return key.get<std::string>();
}

// Parses text that already matched the decimal grammar, also where it is too
// large or too small for a double (which gives infinity or zero).
double parse_decimal(std::string_view text) {
  // std::from_chars takes no leading '+', so it is stripped; the sign check has already been done
  // by the caller's grammar.
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  double value = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc() && ptr == digits.data() + digits.size()) return value;
  // Reached when from_chars does not take the whole text, for example "1e400", which is out of
  // range. strtod_l then gives infinity, and "1e-400" gives zero or a subnormal. The C locale is
  // built once and kept, so a '.' decimal point is read the same under any process locale.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  const std::string copy(text);
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

// `lower_word` must already be lowercase; only ASCII A–Z are folded, so "INF" and "Inf" match
// "inf".
bool equals_ignoring_case(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_word[i]) return false;
  }
  return true;
}

// Optional sign, then a decimal number or one of the words inf, infinity, nan.
std::optional<double> parse_float_text(std::string_view text) {
  // Accepts, after an optional sign, the words inf, infinity or nan in any case. Otherwise it
  // accepts digits with an optional fraction and an optional exponent, and anything else gives
  // none.
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (equals_ignoring_case(rest, "inf") || equals_ignoring_case(rest, "infinity")) {
    const double inf = std::numeric_limits<double>::infinity();
    return negative ? -inf : inf;
  }
  // A leading '-' gives a NaN with its sign bit set; the value is still NaN.
  if (equals_ignoring_case(rest, "nan")) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return negative ? -nan : nan;
  }
  // Integer and fraction digits are counted together, so "5.", ".5" and "5.5" pass while "." alone
  // does not.
  std::size_t i = 0;
  std::size_t digit_count = 0;
  while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i, ++digit_count;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i, ++digit_count;
  }
  if (digit_count == 0) return std::nullopt;
  // An exponent must carry at least one digit after its optional sign: "1e5" and "1e-5" pass, "1e"
  // and "1e+" give none.
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
    const std::size_t exponent_start = i;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
    if (i == exponent_start) return std::nullopt;
  }
  // Trailing characters of any kind, such as spaces or "1.5x", reject the whole text.
  if (i != rest.size()) return std::nullopt;
  // The full text with its sign is handed on; parse_decimal itself drops only a '+'.
  return parse_decimal(text);
}

}  // namespace

// ---- accounts ----------------------------------------------------------------------

namespace {

// has_id records that an "id" member was seen, whatever its value, since `account.id` alone cannot
// tell absent from present.
struct AccountWire {
  DxTradeAccount account;
  bool has_id = false;
};

const std::array<Field<AccountWire>, 6> kAccountFields{{
    {"id",
     [](AccountWire& w, const json& v) {
       // The id is kept as the raw JSON value, whether string, number or null, and turned into
       // text only in account_from_wire.
       w.account.id = to_json_value(v);
       return w.has_id = true;
     }},
    {"accountCode", [](AccountWire& w, const json& v) { return read_text(v, w.account.accountCode); }},
    {"paperMoney", [](AccountWire& w, const json& v) { return read_boolean(v, w.account.paperMoney); }},
    {"cashType", [](AccountWire& w, const json& v) { return read_text(v, w.account.cashType); }},
    {"tradeAssetTypes", [](AccountWire& w, const json& v) { return read_text_list(v, w.account.tradeAssetTypes); }},
    {"currency", [](AccountWire& w, const json& v) { return read_text(v, w.account.currency); }},
}};

// Adapts read_dxtrade_account to the bool-and-out form read_list expects; an element without an id
// fails the whole list.
bool read_account_element(const json& element, DxTradeAccount& out) {
  auto account = read_dxtrade_account(element);
  if (!account) return false;
  out = std::move(*account);
  return true;
}

const std::array<Field<WsEvent::Accounts>, 2> kAccountsFields{{
    {"currentAccount",
     [](WsEvent::Accounts& a, const json& v) {
       // A null current account is allowed and leaves `current` empty; any other value must read
       // as an account with an id.
       if (v.is_null()) return true;
       a.current = read_dxtrade_account(v);
       return a.current.has_value();
     }},
    {"availableAccounts",
     [](WsEvent::Accounts& a, const json& v) { return read_list(v, a.available, read_account_element); }},
}};

// A null allMetrics leaves the optional empty, which callers treat as no metrics rather than as an
// error.
const std::array<Field<std::optional<AccountMetrics>>, 1> kMetricsBodyFields{{
    {"allMetrics",
     [](std::optional<AccountMetrics>& metrics, const json& v) {
       if (v.is_null()) return true;
       auto read = read_account_metrics(v);
       if (!read) return false;
       metrics = std::move(*read);
       return true;
     }},
}};

}  // namespace

// An account record is refused when a field has the wrong kind or when it has no "id" member at
// all.
std::optional<DxTradeAccount> read_dxtrade_account(const json& value) {
  AccountWire wire;
  if (!read_fields(value, kAccountFields, wire) || !wire.has_id) return std::nullopt;
  return std::move(wire.account);
}

std::optional<WsEvent::Accounts> read_accounts_body(const json& body) {
  // An empty array is refused before read_fields, so `[]` is not taken as a body with every field
  // absent.
  if (body.is_array() && body.empty()) return std::nullopt;
  WsEvent::Accounts accounts;
  if (!read_fields(body, kAccountsFields, accounts)) return std::nullopt;
  return accounts;
}

// Never fails: a non-object body, a missing accountId or a non-string accountId all give the empty
// text.
std::string read_switched_account_id(const json& body) {
  if (!body.is_object()) return {};
  const auto& members = body.get_ref<const json::object_t&>();
  const auto it = members.find("accountId");
  if (it == members.end() || !it->second.is_string()) return {};
  return it->second.get<std::string>();
}

// The outer none means the body could not be read; an engaged but empty inner value means
// allMetrics was null or absent.
std::optional<core::AccountMetrics> read_account_metrics_body(const json& body) {
  std::optional<core::AccountMetrics> metrics;
  if (!read_fields(body, kMetricsBodyFields, metrics)) return std::nullopt;
  return metrics;
}

// The id becomes identifier text by json_value_text, so a numeric id 1234 becomes "1234" and a
// null id becomes "".
Account account_from_wire(DxTradeAccount account) {
  return Account{
      .id = json_value_text(account.id),
      .accountCode = std::move(account.accountCode),
      .cashType = std::move(account.cashType),
      .tradeAssetTypes = std::move(account.tradeAssetTypes),
      .currency = std::move(account.currency),
      .paperMoney = account.paperMoney,
  };
}

// ---- orders and positions ----------------------------------------------------------

std::optional<std::vector<Order>> read_order_list(const json& body) {
  // One unreadable order makes the whole list none; partial lists are never returned.
  std::vector<Order> orders;
  const bool ok = read_list(body, orders, [](const json& element, Order& out) {
    auto order = read_order(element);
    if (!order) return false;
    out = std::move(*order);
    return true;
  });
  if (!ok) return std::nullopt;
  return orders;
}

// Fills only fields the platform left empty, deriving each from another field of the same order;
// fields already set are never overwritten.
void fill_order_defaults(std::vector<Order>& orders, std::string_view account_id) {
  for (Order& order : orders) {
    // The message's account id is used only when it is non-empty, so a message without one leaves
    // the order's account empty.
    if (!order.account && !account_id.empty()) order.account = std::string(account_id);
    // The instrument falls back to the smallest key of the order's instruments object.
    if (!order.instrument && order.instruments) order.instrument = first_object_key(*order.instruments);
    // The side follows the sign of the quantity: -5 gives "SELL", and 0 or 5 give "BUY".
    if (!order.side && order.quantity) order.side = *order.quantity < 0 ? "SELL" : "BUY";
    if (!order.tif) order.tif = order.timeInForce;
    if (!order.issueTime && order.createdTime) order.issueTime = format_epoch_ms(*order.createdTime);
    // The transaction time prefers the last fill time and uses the modified time only when there
    // was no fill time.
    if (!order.transactionTime) {
      if (order.lastFillTime) {
        order.transactionTime = format_epoch_ms(*order.lastFillTime);
      } else if (order.modifiedTime) {
        order.transactionTime = format_epoch_ms(*order.modifiedTime);
      }
    }
  }
}

// As for orders, one unreadable position makes the whole list none.
std::optional<std::vector<Position>> read_position_list(const json& body) {
  std::vector<Position> positions;
  const bool ok = read_list(body, positions, [](const json& element, Position& out) {
    auto position = read_position(element);
    if (!position) return false;
    out = std::move(*position);
    return true;
  });
  if (!ok) return std::nullopt;
  return positions;
}

// ---- quotes, trades and summaries --------------------------------------------------

namespace {

// A row of quotes or trades; rows without a symbol are dropped.
struct QuoteRow {
  // Kept apart from `quote` so a row without a symbol can be told apart and skipped.
  std::optional<std::string> symbol;
  Quote quote;
  // Shared sink for fields that are only checked for an integer kind and then discarded.
  std::optional<std::int64_t> dropped;  // read for its kind only
};

// In quote rows the platform's markPrice fills `last` and "date" fills `time`.
const std::array<Field<QuoteRow>, 5> kQuoteRowFields{{
    DX_FIELD(QuoteRow, symbol, read_text),
    {"bid", [](QuoteRow& r, const json& v) { return read_number(v, r.quote.bid); }},
    {"ask", [](QuoteRow& r, const json& v) { return read_number(v, r.quote.ask); }},
    {"markPrice", [](QuoteRow& r, const json& v) { return read_number(v, r.quote.last); }},
    {"date", [](QuoteRow& r, const json& v) { return read_integer(v, r.quote.time); }},
}};

// Trade rows check quantity and lastDirection for kind but keep neither value.
const std::array<Field<QuoteRow>, 6> kTradeRowFields{{
    DX_FIELD(QuoteRow, symbol, read_text),
    {"last", [](QuoteRow& r, const json& v) { return read_number(v, r.quote.last); }},
    {"volume", [](QuoteRow& r, const json& v) { return read_integer(v, r.quote.volume); }},
    {"quantity", [](QuoteRow& r, const json& v) { return read_integer(v, r.dropped); }},
    {"time", [](QuoteRow& r, const json& v) { return read_integer(v, r.quote.time); }},
    {"lastDirection", [](QuoteRow& r, const json& v) { return read_integer(v, r.dropped); }},
}};

template <std::size_t N>
std::optional<std::vector<Quote>> read_rows(const json& body, const std::array<Field<QuoteRow>, N>& fields) {
  // The shared bound is charged for every element up front, at sizeof(Quote) each, before any row
  // is read; refusal makes the whole body none.
  if (!body.is_array() || !SharedRecordBound::take(body.size(), sizeof(Quote))) return std::nullopt;
  std::vector<Quote> quotes;
  quotes.reserve(body.size());
  for (const auto& element : body) {
    QuoteRow row;
    if (!read_fields(element, fields, row)) return std::nullopt;
    // A row without a symbol must still read cleanly, but it is left out of the result.
    if (!row.symbol) continue;
    row.quote.symbol = std::move(*row.symbol);
    quotes.push_back(std::move(row.quote));
  }
  return quotes;
}

// A summary row is read for the kinds of its fields only.
struct SummaryRow {
  // Neither field is used after reading; they exist only so read_integer can check the values'
  // kinds.
  std::optional<std::string> symbol;
  std::optional<std::int64_t> count;
};

// Prices may be numbers, null or float text; the value itself is discarded.
bool summary_price(SummaryRow&, const json& v) { return read_float_or_nan(v).has_value(); }

const std::array<Field<SummaryRow>, 8> kSummaryRowFields{{
    DX_FIELD(SummaryRow, symbol, read_text),
    {"dayHigh", summary_price},
    {"dayLow", summary_price},
    {"dayOpen", summary_price},
    {"dayClosePrice", summary_price},
    {"prevDayClose", summary_price},
    {"openInterest", [](SummaryRow& r, const json& v) { return read_integer(v, r.count); }},
    {"quantity", [](SummaryRow& r, const json& v) { return read_integer(v, r.count); }},
}};

}  // namespace

std::optional<std::vector<Quote>> read_quote_rows(const json& body) { return read_rows(body, kQuoteRowFields); }

std::optional<std::vector<Quote>> read_trade_rows(const json& body) { return read_rows(body, kTradeRowFields); }

// Only checks that the body is a list of well-formed summary rows; nothing is kept.
bool read_summary_rows(const json& body) {
  if (!body.is_array()) return false;
  for (const auto& element : body) {
    SummaryRow row;
    if (!read_fields(element, kSummaryRowFields, row)) return false;
  }
  return true;
}

// Three results: none for a wrong kind or bad text, an empty inner value for null or NaN, and
// otherwise the number. For example "1.5" gives 1.5, and "-inf" gives negative infinity.
std::optional<std::optional<double>> read_float_or_nan(const json& value) {
  if (value.is_null()) return std::optional<double>();
  if (value.is_number()) return std::optional<double>(value.get<double>());
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  // Only these two spellings mean "no value". Other NaN spellings such as "NAN" or "-nan" reach
  // parse_float_text and come back as an actual NaN double.
  if (text == "NaN" || text == "nan") return std::optional<double>();
  auto parsed = parse_float_text(text);
  if (!parsed) return std::nullopt;
  return std::optional<double>(*parsed);
}

// ---- routes and settings -----------------------------------------------------------

std::optional<RoutesMap> read_default_routes_body(const json& body) {
  // The body's defaultRoutes maps each account to a text map of asset routes. A non-object inner
  // value or a non-string route refuses the whole body.
  RoutesMap routes;
  const bool ok = read_single_field_body(body, "defaultRoutes", [&](const json& v) {
    if (!v.is_object()) return false;
    // Outer keys arrive in key order, so the end hint appends each account's routes.
    for (const auto& [account, inner] : v.get_ref<const json::object_t&>()) {
      SettingsMap asset_routes;
      if (!read_text_map(inner, asset_routes)) return false;
      routes.emplace_hint(routes.end(), account, std::move(asset_routes));
    }
    return true;
  });
  if (!ok) return std::nullopt;
  return routes;
}

// The settings value must be an object whose members are all strings.
std::optional<SettingsMap> read_user_settings_body(const json& body) {
  SettingsMap settings;
  if (!read_single_field_body(body, "settings", [&](const json& v) { return read_text_map(v, settings); }))
    return std::nullopt;
  return settings;
}


// ---- instruments -------------------------------------------------------------------

std::optional<std::vector<Instrument>> read_instrument_list(const json& body) {
  // One unreadable instrument makes the whole list none.
  std::vector<Instrument> instruments;
  const bool ok = read_list(body, instruments, [](const json& element, Instrument& out) {
    auto instrument = read_instrument(element);
    if (!instrument) return false;
    out = std::move(*instrument);
    return true;
  });
  if (!ok) return std::nullopt;
  return instruments;
}

// ---- order rejections --------------------------------------------------------------

namespace {

// Gives null for a non-object or a missing key, so lookups can be chained without kind checks.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto& members = object.get_ref<const json::object_t&>();
  const auto it = members.find(key);
  return it == members.end() ? nullptr : &it->second;
}

// Null also when the member exists but is not a string.
const std::string* string_member(const json& object, const char* key) {
  const json* value = member(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

}  // namespace

namespace {

// The rejected-order notice of one MESSAGE record.
std::optional<OrderRejection> order_rejection(const json& notice) {
  // Each condition rejects the notice outright. It must be a TRADE_LOG message with parametersTO,
  // whose orderStatus is exactly "REJECTED" and whose rejectReason is a non-empty string.
  const std::string* category = string_member(notice, "messageCategory");
  if (category == nullptr || *category != "TRADE_LOG") return std::nullopt;
  const json* parameters = member(notice, "parametersTO");
  if (parameters == nullptr) return std::nullopt;
  const std::string* status = string_member(*parameters, "orderStatus");
  if (status == nullptr || *status != "REJECTED") return std::nullopt;
  const std::string* reason = string_member(*parameters, "rejectReason");
  if (reason == nullptr || reason->empty()) return std::nullopt;
  const std::string* symbol = string_member(*parameters, "symbol");
  // The order key is preferred; orderCode is the fallback, and with neither the code is empty. A
  // missing symbol is also empty.
  const std::string* code = string_member(*parameters, "orderKey");
  if (code == nullptr) code = string_member(*parameters, "orderCode");
  return OrderRejection{code ? *code : std::string(), symbol ? *symbol : std::string(), *reason};
}

}  // namespace

// One stderr line per rejection; the order code is not part of the line.
void write_order_rejections(const std::vector<OrderRejection>& rejections) {
  for (const OrderRejection& rejection : rejections)
    write_stderr(fmt::format("[ws] ORDER REJECTED: symbol={} reason={}\n", rejection.symbol, rejection.reason));
}

// Non-list bodies give no rejections. Every rejection found is also written to stderr before the
// list is returned.
std::vector<OrderRejection> collect_order_rejections(const json& body) {
  std::vector<OrderRejection> rejections;
  if (!body.is_array()) return rejections;
  for (const json& notice : body)
    if (auto rejection = order_rejection(notice)) rejections.push_back(std::move(*rejection));
  write_order_rejections(rejections);
  return rejections;
}

// ---- short locates -----------------------------------------------------------------

namespace {

// Zero or negative milliseconds are taken as "not given" and replaced by `now`.
std::string epoch_ms_or_now(std::int64_t ms, std::chrono::system_clock::time_point now) {
  return ms > 0 ? format_epoch_ms(ms) : format_utc_timestamp(now);
}

// Exact, case-sensitive matches; any state not listed, including an empty one, counts as Pending.
ShortLocateStatus status_from_state(std::string_view state) {
  if (state == "LOCATE_OFFER_RECEIVED") return ShortLocateStatus::Quoted;
  if (state == "LOCATE_OFFER_ACCEPTED" || state == "LOCATE_FILLED") return ShortLocateStatus::Accepted;
  if (state == "REJECTED") return ShortLocateStatus::Failed;
  if (state == "EXPIRED") return ShortLocateStatus::Expired;
  return ShortLocateStatus::Pending;
}

ShortLocateStatus status_from_update(std::string_view status) {
  struct Entry {
    std::string_view text;
    ShortLocateStatus status;
  };
  // Looked up by exact, case-sensitive text; both "REJECTED" and "ERROR" mean Failed, while
  // "REJECTED_BY_USER" means Declined.
  static constexpr Entry table[] = {
      {"PENDING", ShortLocateStatus::Pending},   {"SUBMITTED", ShortLocateStatus::Pending},
      {"PROCESSING", ShortLocateStatus::Pending}, {"QUOTED", ShortLocateStatus::Quoted},
      {"OFFER", ShortLocateStatus::Quoted},       {"AVAILABLE", ShortLocateStatus::Quoted},
      {"ACCEPTED", ShortLocateStatus::Accepted},  {"FILLED", ShortLocateStatus::Accepted},
      {"CONFIRMED", ShortLocateStatus::Accepted}, {"DECLINED", ShortLocateStatus::Declined},
      {"REJECTED_BY_USER", ShortLocateStatus::Declined}, {"EXPIRED", ShortLocateStatus::Expired},
      {"TIMEOUT", ShortLocateStatus::Expired},    {"FAILED", ShortLocateStatus::Failed},
      {"REJECTED", ShortLocateStatus::Failed},    {"ERROR", ShortLocateStatus::Failed},
  };
  // A linear scan over sixteen entries; an unknown status text falls back to Pending.
  for (const Entry& entry : table)
    if (entry.text == status) return entry.status;
  return ShortLocateStatus::Pending;
}

// A short-locate order as the platform lists it; every field but rejectReason
// refuses null.
struct LocateOrderWire {
  // Optional so that a record with no orderId can be refused. Other members keep their zero or
  // empty defaults when absent, though null is refused.
  std::optional<std::int64_t> orderId;
  std::int64_t createdTime = 0, requestedQuantity = 0, offerQuantity = 0, filledQuantity = 0, expiresIn = 0;
  double offerPrice = 0, fillPrice = 0, totalPrice = 0;
  std::string accountId, accountCode, state, symbol, provider;
  std::optional<std::string> rejectReason;
};

// Reads a non-null integer into the optional; on failure `out` is left empty.
bool read_required_id(const json& v, std::optional<std::int64_t>& out) {
  std::int64_t id = 0;
  if (!read_required_integer(v, id)) return false;
  out = id;
  return true;
}

const std::array<Field<LocateOrderWire>, 15> kLocateOrderFields{{
    DX_FIELD(LocateOrderWire, orderId, read_required_id),
    DX_FIELD(LocateOrderWire, accountId, read_required_text),
    DX_FIELD(LocateOrderWire, accountCode, read_required_text),
    DX_FIELD(LocateOrderWire, createdTime, read_required_integer),
    DX_FIELD(LocateOrderWire, state, read_required_text),
    DX_FIELD(LocateOrderWire, symbol, read_required_text),
    DX_FIELD(LocateOrderWire, requestedQuantity, read_required_integer),
    DX_FIELD(LocateOrderWire, offerQuantity, read_required_integer),
    DX_FIELD(LocateOrderWire, filledQuantity, read_required_integer),
    DX_FIELD(LocateOrderWire, offerPrice, read_required_number),
    DX_FIELD(LocateOrderWire, fillPrice, read_required_number),
    DX_FIELD(LocateOrderWire, totalPrice, read_required_number),
    DX_FIELD(LocateOrderWire, provider, read_required_text),
    DX_FIELD(LocateOrderWire, expiresIn, read_required_integer),
    DX_FIELD(LocateOrderWire, rejectReason, read_text),
}};

// An empty array is refused before read_fields. The record is also refused when a field has the
// wrong kind or orderId is missing.
std::optional<ShortLocateRequest> read_short_locate_order(const json& value, std::chrono::system_clock::time_point now) {
  if (value.is_array() && value.empty()) return std::nullopt;
  LocateOrderWire w;
  if (!read_fields(value, kLocateOrderFields, w) || !w.orderId) return std::nullopt;
  // The numeric order id becomes the request id text, for example 42 gives "42"; a zero or absent
  // created time becomes `now`.
  ShortLocateRequest request{
      .id = std::to_string(*w.orderId),
      .symbol = std::move(w.symbol),
      .destination = std::move(w.provider),
      .created_at = epoch_ms_or_now(w.createdTime, now),
      .requested_quantity = w.requestedQuantity,
      .status = status_from_state(w.state),
  };
  // An offer is attached only when the offered quantity is positive, so quoted states with zero
  // quantity carry no offer.
  if (w.offerQuantity > 0) {
    // expiresIn is formatted as epoch milliseconds; zero or negative leaves the expiry empty.
    request.offer = ShortLocateOffer{.expires_at = w.expiresIn > 0 ? format_epoch_ms(w.expiresIn) : std::string(),
                                     .quantity = w.offerQuantity,
                                     .rate = w.offerPrice,
                                     .total_cost = w.totalPrice};
  }
  return request;
}

// The destinationCodes list must hold only non-null texts. If the member is absent, the list stays
// empty.
struct DestinationsWire {
  std::vector<std::string> destinationCodes;
};

const std::array<Field<DestinationsWire>, 1> kDestinationsFields{{
    {"destinationCodes",
     [](DestinationsWire& w, const json& v) { return read_list(v, w.destinationCodes, read_required_text); }},
}};

// A short-locate update, quote or status as the platform pushes it.
struct LocateUpdateWire {
  // Every field is optional; the platform's variants of this record use different names for the
  // same value.
  std::optional<std::string> id, requestId, symbol, destination, status, expiresAt, message;
  std::optional<std::int64_t> requestedQuantity, quantity, availableQuantity, expirationTime, createdTime;
  std::optional<double> rate, ratePerShare, totalCost;
};

const std::array<Field<LocateUpdateWire>, 15> kLocateUpdateFields{{
    DX_FIELD(LocateUpdateWire, id, read_text),
    DX_FIELD(LocateUpdateWire, requestId, read_text),
    DX_FIELD(LocateUpdateWire, symbol, read_text),
    DX_FIELD(LocateUpdateWire, requestedQuantity, read_integer),
    DX_FIELD(LocateUpdateWire, quantity, read_integer),
    DX_FIELD(LocateUpdateWire, destination, read_text),
    DX_FIELD(LocateUpdateWire, status, read_text),
    DX_FIELD(LocateUpdateWire, availableQuantity, read_integer),
    DX_FIELD(LocateUpdateWire, rate, read_number),
    DX_FIELD(LocateUpdateWire, ratePerShare, read_number),
    DX_FIELD(LocateUpdateWire, totalCost, read_number),
    DX_FIELD(LocateUpdateWire, expiresAt, read_text),
    DX_FIELD(LocateUpdateWire, expirationTime, read_integer),
    DX_FIELD(LocateUpdateWire, createdTime, read_integer),
    DX_FIELD(LocateUpdateWire, message, read_text),
}};

}  // namespace

// Floors to whole milliseconds before formatting, so a time 1.2345 s after the epoch is formatted
// as 1234 ms.
std::string format_utc_timestamp(std::chrono::system_clock::time_point time) {
  return format_epoch_ms(std::chrono::floor<std::chrono::milliseconds>(time).time_since_epoch().count());
}

// None only when a field has the wrong kind; an absent list gives an empty one.
std::optional<std::vector<std::string>> read_short_locate_destinations(const json& body) {
  DestinationsWire w;
  if (!read_fields(body, kDestinationsFields, w)) return std::nullopt;
  return std::move(w.destinationCodes);
}

// One unreadable order refuses the whole body; every record gets the same `now` as its fallback
// time.
std::optional<std::vector<ShortLocateRequest>> read_short_locate_orders(const json& body,
                                                                        std::chrono::system_clock::time_point now) {
  std::vector<ShortLocateRequest> requests;
  const bool ok = read_list(body, requests, [&](const json& element, ShortLocateRequest& out) {
    auto request = read_short_locate_order(element, now);
    if (!request) return false;
    out = std::move(*request);
    return true;
  });
  if (!ok) return std::nullopt;
  return requests;
}

// Only an id is required: the id is taken from "id" or else "requestId", and a record with neither
// is refused.
std::optional<ShortLocateRequest> read_short_locate_update(const json& body,
                                                           std::chrono::system_clock::time_point now) {
  LocateUpdateWire w;
  if (!read_fields(body, kLocateUpdateFields, w)) return std::nullopt;
  if (!w.id) w.id = std::move(w.requestId);
  if (!w.id) return std::nullopt;
  ShortLocateRequest request{
      .id = std::move(*w.id),
      .symbol = std::move(w.symbol).value_or(""),
      .destination = std::move(w.destination).value_or(""),
      .created_at = w.createdTime ? format_epoch_ms(*w.createdTime) : format_utc_timestamp(now),
      .requested_quantity = w.requestedQuantity.value_or(w.quantity.value_or(0)),
      .status = w.status ? status_from_update(*w.status) : ShortLocateStatus::Pending,
  };
  // Any of availableQuantity, rate or ratePerShare brings an offer. Missing parts of it are filled
  // from the request or computed.
  if (w.availableQuantity || w.rate || w.ratePerShare) {
    ShortLocateOffer offer;
    // The offer quantity falls back to the requested quantity, which itself came from
    // requestedQuantity, then quantity, then 0.
    offer.quantity = w.availableQuantity.value_or(request.requested_quantity);
    // ratePerShare wins over rate; with neither, the rate is 0.
    offer.rate = w.ratePerShare.value_or(w.rate.value_or(0.0));
    // Without a totalCost the total is quantity × rate, for example 100 shares at 0.05 give 5.0.
    offer.total_cost = w.totalCost.value_or(static_cast<double>(offer.quantity) * offer.rate);
    // Expiry text is kept as given and wins over expirationTime, which is formatted as epoch
    // milliseconds.
    if (w.expiresAt) {
      offer.expires_at = std::move(*w.expiresAt);
    } else if (w.expirationTime) {
      offer.expires_at = format_epoch_ms(*w.expirationTime);
    }
    request.offer = std::move(offer);
  }
  return request;
}

// ---- ladders -----------------------------------------------------------------------

namespace {

// Each wire record with the presence of the fields it cannot do without.
template <class Wire, std::size_t Required>
struct Checked {
  // `present` holds one flag per required field, set by that field's table entry. Fields not
  // marked required never touch it.
  Wire wire;
  std::array<bool, Required> present{};
  // True only when every required field was seen and read.
  bool complete() const {
    for (bool p : present)
      if (!p) return false;
    return true;
  }
};

using ExchangeWire = Checked<LadderExchangeWire, 1>;
// Assigning the read result to the flag both records presence and returns the result, so a failed
// read leaves the flag false. Only exchangeCode is required; size may be absent.
const std::array<Field<ExchangeWire>, 2> kExchangeFields{{
    {"exchangeCode",
     [](ExchangeWire& w, const json& v) { return w.present[0] = read_required_text(v, w.wire.exchangeCode); }},
    {"size", [](ExchangeWire& w, const json& v) { return read_required_integer(v, w.wire.size); }},
}};

// Refused when a field has the wrong kind or exchangeCode was never seen.
bool read_ladder_exchange(const json& value, LadderExchangeWire& out) {
  ExchangeWire w;
  if (!read_fields(value, kExchangeFields, w) || !w.complete()) return false;
  out = std::move(w.wire);
  return true;
}

using LevelWire = Checked<LadderLevelWire, 2>;
// Price and size are required; a missing marketMakerTOs list leaves it empty.
const std::array<Field<LevelWire>, 3> kLevelFields{{
    {"price", [](LevelWire& w, const json& v) { return w.present[0] = read_required_number(v, w.wire.price); }},
    {"size", [](LevelWire& w, const json& v) { return w.present[1] = read_required_integer(v, w.wire.size); }},
    {"marketMakerTOs",
     [](LevelWire& w, const json& v) { return read_list(v, w.wire.marketMakerTOs, read_ladder_exchange); }},
}};

bool read_ladder_level(const json& value, LadderLevelWire& out) {
  LevelWire w;
  if (!read_fields(value, kLevelFields, w) || !w.complete()) return false;
  out = std::move(w.wire);
  return true;
}

using BookWire = Checked<LadderBookWire, 1>;
// orderBookSymbol is itself a record with a required symbol and modelFilter. The books' sides may
// be absent.
const std::array<Field<BookWire>, 3> kBookFields{{
    {"orderBookSymbol",
     [](BookWire& w, const json& v) {
       // Reads the symbol record with read_ladder_symbol; only a complete one marks the book's
       // required field present.
       auto symbol = read_ladder_symbol(v);
       if (!symbol) return false;
       w.wire.orderBookSymbol = std::move(*symbol);
       return w.present[0] = true;
     }},
    {"bids", [](BookWire& w, const json& v) { return read_list(v, w.wire.bids, read_ladder_level); }},
    {"asks", [](BookWire& w, const json& v) { return read_list(v, w.wire.asks, read_ladder_level); }},
}};

bool read_ladder_book(const json& value, LadderBookWire& out) {
  BookWire w;
  if (!read_fields(value, kBookFields, w) || !w.complete()) return false;
  out = std::move(w.wire);
  return true;
}

using SaleWire = Checked<TimeAndSaleEntryWire, 3>;
// Time, price and size are required; exchange code and type are optional texts.
const std::array<Field<SaleWire>, 5> kSaleFields{{
    {"time", [](SaleWire& w, const json& v) { return w.present[0] = read_required_integer(v, w.wire.time); }},
    {"exchangeCode", [](SaleWire& w, const json& v) { return read_text(v, w.wire.exchangeCode); }},
    {"price", [](SaleWire& w, const json& v) { return w.present[1] = read_required_number(v, w.wire.price); }},
    {"size", [](SaleWire& w, const json& v) { return w.present[2] = read_required_number(v, w.wire.size); }},
    {"type", [](SaleWire& w, const json& v) { return read_text(v, w.wire.type); }},
}};

bool read_time_and_sale_entry(const json& value, TimeAndSaleEntryWire& out) {
  SaleWire w;
  if (!read_fields(value, kSaleFields, w) || !w.complete()) return false;
  out = std::move(w.wire);
  return true;
}

using SaleGroupWire = Checked<TimeAndSaleSymbolWire, 1>;
// Only the symbol is required; an absent list leaves the group with no entries.
const std::array<Field<SaleGroupWire>, 2> kSaleGroupFields{{
    {"symbol", [](SaleGroupWire& w, const json& v) { return w.present[0] = read_required_text(v, w.wire.symbol); }},
    {"list", [](SaleGroupWire& w, const json& v) { return read_list(v, w.wire.list, read_time_and_sale_entry); }},
}};

bool read_time_and_sale_group(const json& value, TimeAndSaleSymbolWire& out) {
  SaleGroupWire w;
  if (!read_fields(value, kSaleGroupFields, w) || !w.complete()) return false;
  out = std::move(w.wire);
  return true;
}

using SymbolWire = Checked<LadderSymbolWire, 2>;
// Both symbol and modelFilter are required.
const std::array<Field<SymbolWire>, 2> kLadderSymbolFields{{
    {"symbol", [](SymbolWire& w, const json& v) { return w.present[0] = read_required_text(v, w.wire.symbol); }},
    {"modelFilter",
     [](SymbolWire& w, const json& v) { return w.present[1] = read_required_text(v, w.wire.modelFilter); }},
}};

}  // namespace

// None on a wrong kind or when either required field is missing.
std::optional<LadderSymbolWire> read_ladder_symbol(const json& value) {
  SymbolWire w;
  if (!read_fields(value, kLadderSymbolFields, w) || !w.complete()) return std::nullopt;
  return std::move(w.wire);
}

// One unreadable book refuses the whole body.
std::optional<std::vector<LadderBookWire>> read_ladder_books(const json& body) {
  std::vector<LadderBookWire> books;
  if (!read_list(body, books, read_ladder_book)) return std::nullopt;
  return books;
}

// One unreadable group or entry refuses the whole body.
std::optional<std::vector<TimeAndSaleSymbolWire>> read_time_and_sales(const json& body) {
  std::vector<TimeAndSaleSymbolWire> groups;
  if (!read_list(body, groups, read_time_and_sale_group)) return std::nullopt;
  return groups;
}

// ---- bodies read record by record ---------------------------------------------------

namespace {

// A list body: each record read into `T` by `read` (false: unreadable) and
// given room in the list, then `make` turns the list into the event.
template <class T>
class ListReader final : public BodyReader {
 public:
  using ReadOne = std::function<bool(const json&, T&)>;
  using Make = std::function<WsEvent(std::vector<T>, const json& account_id)>;
  // `read` fills one record and `make` builds the event from all of them once the message ends.
  ListReader(ReadOne read, Make make) : read_(std::move(read)), make_(std::move(make)) {}

  bool lists() const override { return true; }
  // A record that fails to read, or one past the room, makes the reader report failure. Records
  // are kept in message order.
  bool element(const json& record) override {
    T item{};
    if (!read_(record, item)) return false;
    // Room is charged after a successful read, once per kept record, at sizeof(T) bytes.
    if (!room_.take(sizeof(T))) return false;
    items_.push_back(std::move(item));
    return true;
  }
  // A list body cannot be taken whole; this reader refuses that form.
  bool whole(json) override { return false; }
  // Always yields an event, even when no records were read. The items are moved out, so finish is
  // meant to run once.
  Read finish(const json& account_id, WsEvent& out) override {
    out = make_(std::move(items_), account_id);
    return Read::Event;
  }

 private:
  ReadOne read_;
  Make make_;
  ListRoom room_;
  std::vector<T> items_;
};

// A body read as one record, when the message ends.
class WholeReader final : public BodyReader {
 public:
  using ReadBody = std::function<Read(const json& body, const json& account_id, WsEvent& out)>;
  // `read` decides the outcome at finish: an event, nothing, or unreadable.
  explicit WholeReader(ReadBody read) : read_(std::move(read)) {}

  // Keeps the body until finish, since the message's account id may come after it.
  bool whole(json body) override {
    body_ = std::move(body);
    return true;
  }
  // If no body was handed over, `body_` is still a default-constructed (null) value when read_
  // runs.
  Read finish(const json& account_id, WsEvent& out) override { return read_(body_, account_id, out); }

 private:
  ReadBody read_;
  json body_;
};

// Maps an absent payload to Unreadable and a present one to an event holding it.
template <class Payload>
BodyReader::Read event_of(std::optional<Payload> payload, WsEvent& out) {
  if (!payload) return BodyReader::Read::Unreadable;
  out = WsEvent{std::move(*payload)};
  return BodyReader::Read::Event;
}

// Builds a ListReader for records of type T.
template <class T, class Read, class Make>
std::unique_ptr<BodyReader> list_of(Read read, Make make) {
  return std::make_unique<ListReader<T>>(std::move(read), std::move(make));
}

// Adapts a reader that returns an optional into the bool-and-out form ListReader takes; the reader
// is copied into the lambda.
template <class T, class Reader>
auto by_reader(Reader reader) {
  return [reader](const json& record, T& out) {
    auto read = reader(record);
    if (!read) return false;
    out = std::move(*read);
    return true;
  };
}

// `trades` picks the event kind; the two tables differ in which keys fill the quote.
template <std::size_t N>
std::unique_ptr<BodyReader> quote_rows(const std::array<Field<QuoteRow>, N>& fields, bool trades) {
  // A row without a symbol is read and dropped: it keeps no room.
  struct Rows final : BodyReader {
    Rows(const std::array<Field<QuoteRow>, N>& f, bool t) : fields(f), trades(t) {}
    bool lists() const override { return true; }
    bool element(const json& record) override {
      QuoteRow row;
      // Room is charged once a row reads, before its symbol is checked.
      if (!read_fields(record, fields, row) || !room.take(sizeof(Quote))) return false;
      // A row without a symbol is accepted but not kept.
      if (!row.symbol) return true;
      row.quote.symbol = std::move(*row.symbol);
      quotes.push_back(std::move(row.quote));
      return true;
    }
    bool whole(json) override { return false; }
    Read finish(const json&, WsEvent& out) override {
      // Empty rows still give an empty Quotes or Trades event.
      out = trades ? WsEvent{WsEvent::Trades{std::move(quotes)}} : WsEvent{WsEvent::Quotes{std::move(quotes)}};
      return Read::Event;
    }
    // Holds a reference to the table; the callers pass namespace-scope tables, which outlive the
    // reader.
    const std::array<Field<QuoteRow>, N>& fields;
    bool trades;
    ListRoom room;
    std::vector<Quote> quotes;
  };
  return std::make_unique<Rows>(fields, trades);
}

// MESSAGE: any body is read; only rejected-order notices give an event. They
// are written out by the message's reader once the event is handed on.
class NoticeReader final : public BodyReader {
 public:
  // Each record is checked as a possible rejection notice; the event holds the rejections found.
  bool lists() const override { return true; }
  bool element(const json& record) override {
    auto rejection = order_rejection(record);
    // Records that are not rejection notices are accepted and skipped, and cost no room.
    if (!rejection) return true;
    if (!room_.take(sizeof(OrderRejection))) return false;
    rejections_.push_back(std::move(*rejection));
    return true;
  }
  // A body that is not a list is accepted and ignored.
  bool whole(json) override { return true; }
  Read finish(const json&, WsEvent& out) override {
    // Nothing is reported when no rejection was found, so ordinary notices give no event.
    if (rejections_.empty()) return Read::Nothing;
    out = WsEvent{WsEvent::OrderRejections{std::move(rejections_)}};
    return Read::Event;
  }

 private:
  ListRoom room_;
  std::vector<OrderRejection> rejections_;
};

// Wraps a finish-time read function in a WholeReader.
std::unique_ptr<BodyReader> whole_of(WholeReader::ReadBody read) { return std::make_unique<WholeReader>(std::move(read)); }

}  // namespace

// Picks a reader by exact, case-sensitive type text. `now` is captured only by the short-locate
// readers. An unknown type gives null.
std::unique_ptr<BodyReader> body_reader(std::string_view type, std::chrono::system_clock::time_point now) {
  using Read = BodyReader::Read;
  if (type == "ORDERS") {
    // The account id text is computed once and used both to fill each order's defaults and as the
    // event's account.
    return list_of<Order>(by_reader<Order>([](const json& v) { return read_order(v); }),
                          [](std::vector<Order> orders, const json& account) {
                            std::string account_id = json_value_text(account);
                            fill_order_defaults(orders, account_id);
                            return WsEvent{WsEvent::Orders{std::move(account_id), std::move(orders)}};
                          });
  }
  if (type == "POSITIONS") {
    return list_of<Position>(by_reader<Position>([](const json& v) { return read_position(v); }),
                             [](std::vector<Position> positions, const json& account) {
                               return WsEvent{WsEvent::Positions{json_value_text(account), std::move(positions)}};
                             });
  }
  if (type == "INSTRUMENTS") {
    return list_of<Instrument>(by_reader<Instrument>([](const json& v) { return read_instrument(v); }),
                               [](std::vector<Instrument> instruments, const json&) {
                                 return WsEvent{WsEvent::Instruments{std::move(instruments)}};
                               });
  }
  // QUOTE and TRADE share the row reader and differ only in table and event kind.
  if (type == "QUOTE") return quote_rows(kQuoteRowFields, false);
  if (type == "TRADE") return quote_rows(kTradeRowFields, true);
  // Summary rows are checked for well-formed fields and then discarded. The event carries no rows.
  if (type == "SUMMARY") {
    struct Row {};
    return list_of<Row>([](const json& v, Row&) {
      SummaryRow row;
      return read_fields(v, kSummaryRowFields, row);
    }, [](std::vector<Row>, const json&) { return WsEvent{WsEvent::Summaries{}}; });
  }
  if (type == "SHORT_LOCATE_ORDER") {
    return list_of<ShortLocateRequest>(
        by_reader<ShortLocateRequest>([now](const json& v) { return read_short_locate_order(v, now); }),
        [](std::vector<ShortLocateRequest> requests, const json&) {
          return WsEvent{WsEvent::ShortLocateOrders{std::move(requests)}};
        });
  }
  if (type == "LADDER") {
    return list_of<LadderBookWire>(read_ladder_book, [](std::vector<LadderBookWire> books, const json&) {
      return WsEvent{WsEvent::Ladders{std::move(books)}};
    });
  }
  if (type == "TIME_AND_SALE") {
    return list_of<TimeAndSaleSymbolWire>(read_time_and_sale_group,
                                          [](std::vector<TimeAndSaleSymbolWire> groups, const json&) {
                                            return WsEvent{WsEvent::TimeAndSales{std::move(groups)}};
                                          });
  }
  // A fresh notice reader per message, so rejections never mix across messages.
  if (type == "MESSAGE") return std::make_unique<NoticeReader>();
  if (type == "ACCOUNTS") {
    return whole_of([](const json& body, const json&, WsEvent& out) { return event_of(read_accounts_body(body), out); });
  }
  // Never unreadable: a body without a string accountId yields the empty id.
  if (type == "ACCOUNT_SWITCHED") {
    return whole_of([](const json& body, const json&, WsEvent& out) {
      out = WsEvent{WsEvent::AccountSwitched{read_switched_account_id(body)}};
      return Read::Event;
    });
  }
  if (type == "ACCOUNT_METRICS") {
    // Read here instead of through read_account_metrics_body, so that a null or absent allMetrics
    // gives no event instead of an unreadable one.
    return whole_of([](const json& body, const json& account, WsEvent& out) {
      std::optional<core::AccountMetrics> metrics;
      if (!read_fields(body, kMetricsBodyFields, metrics)) return Read::Unreadable;
      if (!metrics) return Read::Nothing;
      out = WsEvent{WsEvent::AccountMetrics{std::move(*metrics), json_value_text(account)}};
      return Read::Event;
    });
  }
  if (type == "SHORT_LOCATE_DESTINATIONS") {
    return whole_of([](const json& body, const json&, WsEvent& out) {
      auto destinations = read_short_locate_destinations(body);
      if (!destinations) return Read::Unreadable;
      out = WsEvent{WsEvent::ShortLocateDestinations{std::move(*destinations)}};
      return Read::Event;
    });
  }
  // These four types share one record shape and are all read as a single short-locate update.
  if (type == "SHORT_LOCATE_UPDATE" || type == "SHORT_LOCATE_QUOTE" || type == "SHORT_LOCATE_STATUS" ||
      type == "SHORT_LOCATE_REQUEST") {
    return whole_of([now](const json& body, const json&, WsEvent& out) {
      auto request = read_short_locate_update(body, now);
      if (!request) return Read::Unreadable;
      out = WsEvent{WsEvent::ShortLocateUpdate{std::move(*request)}};
      return Read::Event;
    });
  }
  if (type == "DIDE_DEFAULT_BROKERAGE_ROUTING") {
    return whole_of([](const json& body, const json&, WsEvent& out) {
      auto routes = read_default_routes_body(body);
      if (!routes) return Read::Unreadable;
      out = WsEvent{WsEvent::DefaultRoutes{std::move(*routes)}};
      return Read::Event;
    });
  }
  if (type == "USER_SETTINGS") {
    return whole_of([](const json& body, const json&, WsEvent& out) {
      auto settings = read_user_settings_body(body);
      if (!settings) return Read::Unreadable;
      out = WsEvent{WsEvent::UserSettings{std::move(*settings)}};
      return Read::Event;
    });
  }
  // Unknown types get no reader.
  return nullptr;
}

#undef DX_FIELD

}  // namespace core::dxtrade
