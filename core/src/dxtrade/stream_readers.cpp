/*
 * Turns the JSON bodies of stream messages into typed records: accounts, metrics, orders,
 * positions, quotes, trades, summaries, routes, settings, instruments, order rejections, short
 * locates, ladders and time-and-sales. Most readers go through read_record, so a record may arrive
 * as an object keyed by name or as an array by position, and through read_list, where one refused
 * element refuses the whole list. Since read_record never demands that a key be present, required
 * fields are tracked with has_* flags or optionals. A reader's nullopt makes the decoder emit
 * Unhandled, and the short-locate readers take a clock value to stamp records that lack a creation
 * time.
 */
#include "core/dxtrade/stream_readers.h"

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <string_view>
#include <utility>

#include "core/dxtrade/stream_decoder.h"
#include "core/dxtrade/stream_envelope.h"
#include "core/dxtrade/stream_json.h"
#include "core/json_records.h"
#include "core/log.h"

#include <fmt/format.h>

namespace core::dxtrade {

using namespace detail;

namespace {

bool read_text_list(const json& v, std::optional<std::vector<std::string>>& out) {
  // null leaves out unset. Any non-array, or any element that is not a string, refuses the value.
  if (v.is_null()) return true;
  std::vector<std::string> texts;
  if (!read_list(v, texts, read_required_text)) return false;
  out = std::move(texts);
  return true;
}

// A text map from a JSON object whose member values are all strings.
bool read_text_map(const json& v, SettingsMap& out) {
  // Any non-string member refuses the whole map, though out may already hold the members read
  // before it. Members arrive in key order, so each hint at end() is accurate.
  if (!v.is_object()) return false;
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
  // The object form ignores other keys; the array form needs exactly one element. For example
  // {"settings":{...}} and [{...}] both reach read with the inner object.
  if (body.is_object()) {
    const auto& members = body.get_ref<const json::object_t&>();
    const auto it = members.find(std::string(key));
    if (it == members.end()) return false;
    return read(it->second);
  }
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
  // Works on the text without parsing it, so it needs at least {"x" to start with. A text such as
  // {} or a non-object gives none.
  if (text.size() < 4 || text[0] != '{' || text[1] != '"') return std::nullopt;
  bool escaped = false;
  bool has_escape = false;
  std::size_t end = 2;
  for (; end < text.size(); ++end) {
    const char c = text[end];
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      // has_escape records that the raw bytes between the quotes are not the key itself.
      escaped = has_escape = true;
    } else if (c == '"') {
      break;
    }
  }
  // No closing quote: the text was cut short.
  if (end >= text.size()) return std::nullopt;
  // No escapes, so the bytes between the quotes are the key, for example {"AAPL":1} gives "AAPL".
  if (!has_escape) return text.substr(2, end - 2);
  // substr(1, end) spans the opening quote through the closing quote, so the JSON parser undoes
  // the escapes.
  const json key = json::parse(std::string_view(text).substr(1, end), nullptr, false);
  if (!key.is_string()) return std::nullopt;
  return key.get<std::string>();
}

// Parses text that already matched the decimal grammar, also where it is too
// large or too small for a double (which gives infinity or zero).
double parse_decimal(std::string_view text) {
  std::string_view digits = text;
  // from_chars does not accept a leading '+', so it is stripped here; the strtod_l fallback below
  // takes the full text, sign included.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  double value = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars does not depend on the process locale. It reports result_out_of_range for text such
  // as 1e400, which then falls through.
  if (ec == std::errc() && ptr == digits.data() + digits.size()) return value;
  // Created once and reused. strtod_l in the "C" locale always reads '.' as the decimal point and
  // returns infinity for 1e400 and zero for 1e-400.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  const std::string copy(text);
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

bool equals_ignoring_case(std::string_view text, std::string_view lower_word) {
  // Folds only ASCII A–Z, so lower_word must already be lowercase.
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
  // Accepts [sign] digits [. digits] [e [sign] digits], needing at least one digit before the
  // exponent. For example "1.", ".5" and "-2e3" pass, while ".", "e5", "1e" and " 1" are refused.
  // The words match in any case, so "-INF" gives negative infinity.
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
  if (equals_ignoring_case(rest, "nan")) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Negating a quiet NaN only flips its sign bit; the value stays NaN.
    return negative ? -nan : nan;
  }
  std::size_t i = 0;
  std::size_t digit_count = 0;
  while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i, ++digit_count;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i, ++digit_count;
  }
  if (digit_count == 0) return std::nullopt;
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
    const std::size_t exponent_start = i;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
    if (i == exponent_start) return std::nullopt;
  }
  if (i != rest.size()) return std::nullopt;
  // The original text, sign included, is parsed once the grammar has matched.
  return parse_decimal(text);
}

}  // namespace

// ---- accounts ----------------------------------------------------------------------

std::optional<DxTradeAccount> read_dxtrade_account(const json& value) {
  // The id is required: it counts as present even when null, and it is kept as a JsonValue of any
  // kind. The other fields are optional, and in the array form they follow this key order.
  static constexpr std::string_view keys[] = {"id", "accountCode", "paperMoney", "cashType", "tradeAssetTypes",
                                              "currency"};
  DxTradeAccount account;
  bool has_id = false;
  const bool ok = read_record(value, keys, [&](std::size_t field, const json& v) {
    switch (field) {
      case 0: has_id = true; account.id = to_json_value(v); return true;
      case 1: return read_text(v, account.accountCode);
      case 2: return read_boolean(v, account.paperMoney);
      case 3: return read_text(v, account.cashType);
      case 4: return read_text_list(v, account.tradeAssetTypes);
      // Index 5, currency.
      default: return read_text(v, account.currency);
    }
  });
  if (!ok || !has_id) return std::nullopt;
  return account;
}

std::optional<WsEvent::Accounts> read_accounts_body(const json& body) {
  static constexpr std::string_view keys[] = {"currentAccount", "availableAccounts"};
  // read_record would accept an empty array with nothing read, so it is refused here explicitly.
  if (body.is_array() && body.empty()) return std::nullopt;
  WsEvent::Accounts accounts;
  const bool ok = read_record(body, keys, [&](std::size_t field, const json& v) {
    if (field == 0) {
      // A null currentAccount leaves current empty, but a currentAccount that cannot be read
      // refuses the whole body.
      if (v.is_null()) return true;
      accounts.current = read_dxtrade_account(v);
      return accounts.current.has_value();
    }
    // availableAccounts must be an array whenever the key is present; null is refused like any
    // non-array.
    return read_list(v, accounts.available, [](const json& element, DxTradeAccount& out) {
      auto account = read_dxtrade_account(element);
      if (!account) return false;
      out = std::move(*account);
      return true;
    });
  });
  if (!ok) return std::nullopt;
  return accounts;
}

std::string read_switched_account_id(const json& body) {
  // Never fails: a non-object body, or a missing or non-string accountId, gives an empty string.
  if (!body.is_object()) return {};
  const auto& members = body.get_ref<const json::object_t&>();
  const auto it = members.find("accountId");
  if (it == members.end() || !it->second.is_string()) return {};
  return it->second.get<std::string>();
}

std::optional<core::AccountMetrics> read_account_metrics_body(const json& body) {
  static constexpr std::string_view keys[] = {"allMetrics"};
  std::optional<core::AccountMetrics> metrics;
  // An absent or null allMetrics leaves metrics empty, so the body still returns none, and the
  // decoder makes it Unhandled just as for a refused body.
  const bool ok = read_record(body, keys, [&](std::size_t, const json& v) {
    if (v.is_null()) return true;
    auto read = read_account_metrics(v);
    if (!read) return false;
    metrics = std::move(*read);
    return true;
  });
  if (!ok) return std::nullopt;
  return metrics;
}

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
  std::vector<Order> orders;
  // The body must be an array, and one unreadable order refuses the whole list.
  const bool ok = read_list(body, orders, [](const json& element, Order& out) {
    auto order = read_order(element);
    if (!order) return false;
    out = std::move(*order);
    return true;
  });
  if (!ok) return std::nullopt;
  return orders;
}

void fill_order_defaults(std::vector<Order>& orders, std::string_view account_id) {
  // Each default fills only a field that is still unset, and it never overwrites a value the order
  // carried.
  for (Order& order : orders) {
    if (!order.account && !account_id.empty()) order.account = std::string(account_id);
    // Takes the smallest key of the instruments object, from its compact text.
    if (!order.instrument && order.instruments) order.instrument = first_object_key(*order.instruments);
    // The sign of the quantity decides the side: -100 gives SELL, while 0 or 100 gives BUY.
    if (!order.side && order.quantity) order.side = *order.quantity < 0 ? "SELL" : "BUY";
    // Copies timeInForce even when that is unset too, which leaves tif empty.
    if (!order.tif) order.tif = order.timeInForce;
    if (!order.issueTime && order.createdTime) order.issueTime = format_epoch_ms(*order.createdTime);
    // lastFillTime is preferred over modifiedTime; with neither, transactionTime stays unset.
    if (!order.transactionTime) {
      if (order.lastFillTime) {
        order.transactionTime = format_epoch_ms(*order.lastFillTime);
      } else if (order.modifiedTime) {
        order.transactionTime = format_epoch_ms(*order.modifiedTime);
      }
    }
  }
}

std::optional<std::vector<Position>> read_position_list(const json& body) {
  // Same rule as for orders: the body must be an array and one bad element refuses all.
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

std::optional<std::vector<Quote>> read_quote_rows(const json& body) {
  // markPrice is stored in quote.last and date in quote.time.
  static constexpr std::string_view keys[] = {"symbol", "bid", "ask", "markPrice", "date"};
  if (!body.is_array()) return std::nullopt;
  std::vector<Quote> quotes;
  quotes.reserve(body.size());
  for (const auto& row : body) {
    std::optional<std::string> symbol;
    Quote quote;
    const bool ok = read_record(row, keys, [&](std::size_t field, const json& v) {
      switch (field) {
        case 0: return read_text(v, symbol);
        case 1: return read_number(v, quote.bid);
        case 2: return read_number(v, quote.ask);
        case 3: return read_number(v, quote.last);
        default: return read_integer(v, quote.time);
      }
    });
    if (!ok) return std::nullopt;
    // A row without a symbol, or with a null one, is skipped instead of refusing the body. A field
    // of the wrong kind in any row refuses the body.
    if (!symbol) continue;
    quote.symbol = std::move(*symbol);
    quotes.push_back(std::move(quote));
  }
  return quotes;
}

std::optional<std::vector<Quote>> read_trade_rows(const json& body) {
  // volume and time must be integers, while last may be any number.
  static constexpr std::string_view keys[] = {"symbol", "last", "volume", "quantity", "time", "lastDirection"};
  if (!body.is_array()) return std::nullopt;
  std::vector<Quote> quotes;
  quotes.reserve(body.size());
  for (const auto& row : body) {
    std::optional<std::string> symbol;
    std::optional<std::int64_t> dropped;
    Quote quote;
    const bool ok = read_record(row, keys, [&](std::size_t field, const json& v) {
      switch (field) {
        case 0: return read_text(v, symbol);
        case 1: return read_number(v, quote.last);
        case 2: return read_integer(v, quote.volume);
        case 4: return read_integer(v, quote.time);
        // Indices 3 and 5 must be integers or null but are read only to check them.
        default: return read_integer(v, dropped);  // quantity, lastDirection
      }
    });
    if (!ok) return std::nullopt;
    if (!symbol) continue;
    quote.symbol = std::move(*symbol);
    quotes.push_back(std::move(quote));
  }
  return quotes;
}

bool read_summary_rows(const json& body) {
  // Only validates the rows and keeps nothing. symbol must be text, the price fields numbers or
  // float text, and openInterest and quantity integers.
  static constexpr std::string_view keys[] = {"symbol",       "dayHigh",       "dayLow",   "dayOpen",
                                              "dayClosePrice", "prevDayClose", "openInterest", "quantity"};
  if (!body.is_array()) return false;
  for (const auto& row : body) {
    const bool ok = read_record(row, keys, [](std::size_t field, const json& v) {
      if (field == 0) {
        std::optional<std::string> symbol;
        return read_text(v, symbol);
      }
      // Indices 6 and 7, openInterest and quantity.
      if (field >= 6) {
        std::optional<std::int64_t> count;
        return read_integer(v, count);
      }
      return read_float_or_nan(v).has_value();
    });
    if (!ok) return false;
  }
  return true;
}

std::optional<std::optional<double>> read_float_or_nan(const json& value) {
  // There are three outcomes: an outer none means refused, an engaged empty means null or NaN
  // text, and an engaged value is a number.
  if (value.is_null()) return std::optional<double>();
  if (value.is_number()) return std::optional<double>(value.get<double>());
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  // Only these two spellings give empty. "NAN" or "-nan" go through parse_float_text and give an
  // engaged NaN, while "1.5" gives 1.5 and "inf" gives infinity.
  if (text == "NaN" || text == "nan") return std::optional<double>();
  auto parsed = parse_float_text(text);
  if (!parsed) return std::nullopt;
  return std::optional<double>(*parsed);
}

// ---- routes and settings -----------------------------------------------------------

std::optional<RoutesMap> read_default_routes_body(const json& body) {
  RoutesMap routes;
  // defaultRoutes must be an object of objects with string values, for example
  // {"defaultRoutes":{"A1":{"K":"R"}}}. Any other shape refuses the body.
  const bool ok = read_single_field_body(body, "defaultRoutes", [&](const json& v) {
    if (!v.is_object()) return false;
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

std::optional<SettingsMap> read_user_settings_body(const json& body) {
  SettingsMap settings;
  // settings must be an object whose values are all strings.
  if (!read_single_field_body(body, "settings", [&](const json& v) { return read_text_map(v, settings); }))
    return std::nullopt;
  return settings;
}

}  // namespace core::dxtrade

namespace core::dxtrade {

using namespace detail;

// ---- instruments -------------------------------------------------------------------

std::optional<std::vector<Instrument>> read_instrument_list(const json& body) {
  std::vector<Instrument> instruments;
  // The body must be an array, and one unreadable instrument refuses the list.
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

const json* member(const json& object, const char* key) {
  // Gives nullptr for a non-object or a missing key. A non-null result points into object and is
  // valid only while object lives.
  if (!object.is_object()) return nullptr;
  const auto& members = object.get_ref<const json::object_t&>();
  const auto it = members.find(key);
  return it == members.end() ? nullptr : &it->second;
}

const std::string* string_member(const json& object, const char* key) {
  const json* value = member(object, key);
  // A value that is not a string counts as missing.
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

}  // namespace

std::vector<OrderRejection> collect_order_rejections(const json& body) {
  std::vector<OrderRejection> rejections;
  // A non-array body gives no rejections, which the decoder turns into Unhandled.
  if (!body.is_array()) return rejections;
  for (const json& notice : body) {
    const std::string* category = string_member(notice, "messageCategory");
    // Notices failing any test in this chain are skipped one by one; they never refuse the body.
    if (category == nullptr || *category != "TRADE_LOG") continue;
    const json* parameters = member(notice, "parametersTO");
    // A parametersTO that is not an object passes this check but then fails the orderStatus
    // lookup.
    if (parameters == nullptr) continue;
    const std::string* status = string_member(*parameters, "orderStatus");
    if (status == nullptr || *status != "REJECTED") continue;
    const std::string* reason = string_member(*parameters, "rejectReason");
    // A rejection needs a non-empty reason; symbol and code may be missing and become empty.
    if (reason == nullptr || reason->empty()) continue;
    const std::string* symbol = string_member(*parameters, "symbol");
    const std::string* code = string_member(*parameters, "orderKey");
    // orderKey is preferred, and orderCode is the fallback.
    if (code == nullptr) code = string_member(*parameters, "orderCode");
    OrderRejection rejection{code ? *code : std::string(), symbol ? *symbol : std::string(), *reason};
    // Every rejection kept is also written to stderr as it is found.
    write_stderr(fmt::format("[ws] ORDER REJECTED: symbol={} reason={}\n", rejection.symbol, rejection.reason));
    rejections.push_back(std::move(rejection));
  }
  return rejections;
}

// ---- short locates -----------------------------------------------------------------

namespace {

std::string epoch_ms_or_now(std::int64_t ms, std::chrono::system_clock::time_point now) {
  // A zero or negative time counts as missing and is replaced by now.
  return ms > 0 ? format_epoch_ms(ms) : format_utc_timestamp(now);
}

ShortLocateStatus status_from_state(std::string_view state) {
  if (state == "LOCATE_OFFER_RECEIVED") return ShortLocateStatus::Quoted;
  if (state == "LOCATE_OFFER_ACCEPTED" || state == "LOCATE_FILLED") return ShortLocateStatus::Accepted;
  if (state == "REJECTED") return ShortLocateStatus::Failed;
  if (state == "EXPIRED") return ShortLocateStatus::Expired;
  // Any other state, including an empty one, maps to Pending.
  return ShortLocateStatus::Pending;
}

ShortLocateStatus status_from_update(std::string_view status) {
  struct Entry {
    std::string_view text;
    ShortLocateStatus status;
  };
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
  // Matching is exact and case-sensitive, so "filled" falls through to Pending and never reaches
  // Accepted.
  for (const Entry& entry : table)
    if (entry.text == status) return entry.status;
  return ShortLocateStatus::Pending;
}

std::optional<ShortLocateRequest> read_short_locate_order(const json& value, std::chrono::system_clock::time_point now) {
  static constexpr std::string_view keys[] = {
      "orderId",       "accountId",     "accountCode", "createdTime", "state",    "symbol",
      "requestedQuantity", "offerQuantity", "filledQuantity", "offerPrice", "fillPrice", "totalPrice",
      "provider",      "expiresIn",     "rejectReason"};
  // An empty array would pass read_record with nothing read; it is refused here.
  if (value.is_array() && value.empty()) return std::nullopt;
  std::optional<std::int64_t> order_id;
  std::int64_t created = 0, requested = 0, offered = 0, filled = 0, expires = 0;
  double offer_price = 0, fill_price = 0, total_price = 0;
  std::string account_id, account_code, state, symbol, provider;
  std::optional<std::string> reject_reason;
  // Each field present must have the required kind, but a missing key keeps its zero or empty
  // start value, except orderId, which must be present.
  const bool ok = read_record(value, keys, [&](std::size_t field, const json& v) {
    switch (field) {
      case 0: {
        std::int64_t id = 0;
        // read_required_integer refuses null and floats, so "orderId":null or 7.0 refuses the
        // record.
        if (!read_required_integer(v, id)) return false;
        order_id = id;
        return true;
      }
      case 1: return read_required_text(v, account_id);
      case 2: return read_required_text(v, account_code);
      case 3: return read_required_integer(v, created);
      case 4: return read_required_text(v, state);
      case 5: return read_required_text(v, symbol);
      case 6: return read_required_integer(v, requested);
      case 7: return read_required_integer(v, offered);
      case 8: return read_required_integer(v, filled);
      case 9: return read_required_number(v, offer_price);
      case 10: return read_required_number(v, fill_price);
      case 11: return read_required_number(v, total_price);
      case 12: return read_required_text(v, provider);
      case 13: return read_required_integer(v, expires);
      default: return read_text(v, reject_reason);
    }
  });
  if (!ok || !order_id) return std::nullopt;
  ShortLocateRequest request{
      .id = std::to_string(*order_id),
      .symbol = std::move(symbol),
      .destination = std::move(provider),
      .created_at = epoch_ms_or_now(created, now),
      .requested_quantity = requested,
      .status = status_from_state(state),
  };
  // An offer exists only when offerQuantity > 0. For example 100 offered at 0.05 with totalPrice 5
  // gives quantity 100, rate 0.05 and total_cost 5. An expiresIn of 0 leaves expires_at empty.
  if (offered > 0) {
    request.offer = ShortLocateOffer{.expires_at = expires > 0 ? format_epoch_ms(expires) : std::string(),
                                     .quantity = offered,
                                     .rate = offer_price,
                                     .total_cost = total_price};
  }
  return request;
}

}  // namespace

std::string format_utc_timestamp(std::chrono::system_clock::time_point time) {
  // Flooring to whole milliseconds matches the format used for the epoch-ms fields.
  return format_epoch_ms(std::chrono::floor<std::chrono::milliseconds>(time).time_since_epoch().count());
}

std::optional<std::vector<std::string>> read_short_locate_destinations(const json& body) {
  static constexpr std::string_view keys[] = {"destinationCodes"};
  std::vector<std::string> codes;
  // A body without destinationCodes gives an empty list and is still accepted; a present value
  // must be an array of strings.
  const bool ok = read_record(body, keys, [&](std::size_t, const json& v) {
    return read_list(v, codes, read_required_text);
  });
  if (!ok) return std::nullopt;
  return codes;
}

std::optional<std::vector<ShortLocateRequest>> read_short_locate_orders(const json& body,
                                                                        std::chrono::system_clock::time_point now) {
  std::vector<ShortLocateRequest> requests;
  // The body must be an array, and one unreadable locate order refuses the list.
  const bool ok = read_list(body, requests, [&](const json& element, ShortLocateRequest& out) {
    auto request = read_short_locate_order(element, now);
    if (!request) return false;
    out = std::move(*request);
    return true;
  });
  if (!ok) return std::nullopt;
  return requests;
}

std::optional<ShortLocateRequest> read_short_locate_update(const json& body,
                                                           std::chrono::system_clock::time_point now) {
  static constexpr std::string_view keys[] = {
      "id",          "requestId",      "symbol",    "requestedQuantity", "quantity",
      "destination", "status",         "availableQuantity", "rate",      "ratePerShare",
      "totalCost",   "expiresAt",      "expirationTime", "createdTime", "message"};
  std::optional<std::string> id, request_id, symbol, destination, status, expires_at, message;
  std::optional<std::int64_t> requested, quantity, available, expiration_time, created_time;
  std::optional<double> rate, rate_per_share, total_cost;
  // Every field is optional, but a value of the wrong kind refuses the body.
  const bool ok = read_record(body, keys, [&](std::size_t field, const json& v) {
    switch (field) {
      case 0: return read_text(v, id);
      case 1: return read_text(v, request_id);
      case 2: return read_text(v, symbol);
      case 3: return read_integer(v, requested);
      case 4: return read_integer(v, quantity);
      case 5: return read_text(v, destination);
      case 6: return read_text(v, status);
      case 7: return read_integer(v, available);
      case 8: return read_number(v, rate);
      case 9: return read_number(v, rate_per_share);
      case 10: return read_number(v, total_cost);
      case 11: return read_text(v, expires_at);
      case 12: return read_integer(v, expiration_time);
      case 13: return read_integer(v, created_time);
      default: return read_text(v, message);
    }
  });
  if (!ok) return std::nullopt;
  // id falls back to requestId, and with neither the update returns none.
  if (!id) id = std::move(request_id);
  if (!id) return std::nullopt;
  ShortLocateRequest request{
      .id = std::move(*id),
      .symbol = std::move(symbol).value_or(""),
      .destination = std::move(destination).value_or(""),
      .created_at = created_time ? format_epoch_ms(*created_time) : format_utc_timestamp(now),
      .requested_quantity = requested.value_or(quantity.value_or(0)),
      .status = status ? status_from_update(*status) : ShortLocateStatus::Pending,
  };
  // Any of availableQuantity, rate or ratePerShare starts an offer.
  if (available || rate || rate_per_share) {
    ShortLocateOffer offer;
    offer.quantity = available.value_or(request.requested_quantity);
    offer.rate = rate_per_share.value_or(rate.value_or(0.0));
    // Example: 200 available at ratePerShare 0.01 with no totalCost gives total_cost 2.0.
    // ratePerShare wins over rate.
    offer.total_cost = total_cost.value_or(static_cast<double>(offer.quantity) * offer.rate);
    // The expiresAt text is preferred over the expirationTime milliseconds; with neither,
    // expires_at stays default.
    if (expires_at) {
      offer.expires_at = std::move(*expires_at);
    } else if (expiration_time) {
      offer.expires_at = format_epoch_ms(*expiration_time);
    }
    request.offer = std::move(offer);
  }
  return request;
}

// ---- ladders -----------------------------------------------------------------------

namespace {

bool read_ladder_exchange(const json& value, LadderExchangeWire& out) {
  static constexpr std::string_view keys[] = {"exchangeCode", "size"};
  bool has_code = false;
  const bool ok = read_record(value, keys, [&](std::size_t field, const json& v) {
    // The assignment yields the read's result, so a refused code both fails the record and leaves
    // has_code false. size may be missing, but a present size must be a non-null integer.
    if (field == 0) return has_code = read_required_text(v, out.exchangeCode);
    return read_required_integer(v, out.size);
  });
  return ok && has_code;
}

bool read_ladder_level(const json& value, LadderLevelWire& out) {
  static constexpr std::string_view keys[] = {"price", "size", "marketMakerTOs"};
  bool has_price = false, has_size = false;
  // price and size are required; marketMakerTOs is optional, but when present it must be an array,
  // so null refuses the level.
  const bool ok = read_record(value, keys, [&](std::size_t field, const json& v) {
    switch (field) {
      case 0: return has_price = read_required_number(v, out.price);
      case 1: return has_size = read_required_integer(v, out.size);
      default: return read_list(v, out.marketMakerTOs, read_ladder_exchange);
    }
  });
  return ok && has_price && has_size;
}

bool read_ladder_book(const json& value, LadderBookWire& out) {
  static constexpr std::string_view keys[] = {"orderBookSymbol", "bids", "asks"};
  bool has_symbol = false;
  // orderBookSymbol is required. bids and asks may be missing, but when present they must be
  // arrays of valid levels.
  const bool ok = read_record(value, keys, [&](std::size_t field, const json& v) {
    switch (field) {
      case 0: {
        auto symbol = read_ladder_symbol(v);
        if (!symbol) return false;
        out.orderBookSymbol = std::move(*symbol);
        return has_symbol = true;
      }
      case 1: return read_list(v, out.bids, read_ladder_level);
      default: return read_list(v, out.asks, read_ladder_level);
    }
  });
  return ok && has_symbol;
}

bool read_time_and_sale_entry(const json& value, TimeAndSaleEntryWire& out) {
  static constexpr std::string_view keys[] = {"time", "exchangeCode", "price", "size", "type"};
  bool has_time = false, has_price = false, has_size = false;
  // time must be an integer, while price and size may be any number; all three are required.
  // exchangeCode and type are optional text.
  const bool ok = read_record(value, keys, [&](std::size_t field, const json& v) {
    switch (field) {
      case 0: return has_time = read_required_integer(v, out.time);
      case 1: return read_text(v, out.exchangeCode);
      case 2: return has_price = read_required_number(v, out.price);
      case 3: return has_size = read_required_number(v, out.size);
      default: return read_text(v, out.type);
    }
  });
  return ok && has_time && has_price && has_size;
}

bool read_time_and_sale_group(const json& value, TimeAndSaleSymbolWire& out) {
  static constexpr std::string_view keys[] = {"symbol", "list"};
  bool has_symbol = false;
  // symbol is required. list may be missing, leaving out.list empty, but a present list must be an
  // array.
  const bool ok = read_record(value, keys, [&](std::size_t field, const json& v) {
    if (field == 0) return has_symbol = read_required_text(v, out.symbol);
    return read_list(v, out.list, read_time_and_sale_entry);
  });
  return ok && has_symbol;
}

}  // namespace

std::optional<LadderSymbolWire> read_ladder_symbol(const json& value) {
  static constexpr std::string_view keys[] = {"symbol", "modelFilter"};
  LadderSymbolWire symbol;
  bool has_symbol = false, has_filter = false;
  // Both symbol and modelFilter must be present as strings; either missing gives none.
  const bool ok = read_record(value, keys, [&](std::size_t field, const json& v) {
    if (field == 0) return has_symbol = read_required_text(v, symbol.symbol);
    return has_filter = read_required_text(v, symbol.modelFilter);
  });
  if (!ok || !has_symbol || !has_filter) return std::nullopt;
  return symbol;
}

std::optional<std::vector<LadderBookWire>> read_ladder_books(const json& body) {
  std::vector<LadderBookWire> books;
  // The body must be an array, and one refused book refuses all of them.
  if (!read_list(body, books, read_ladder_book)) return std::nullopt;
  return books;
}

std::optional<std::vector<TimeAndSaleSymbolWire>> read_time_and_sales(const json& body) {
  std::vector<TimeAndSaleSymbolWire> groups;
  // The body must be an array, and one refused group or entry refuses the whole body.
  if (!read_list(body, groups, read_time_and_sale_group)) return std::nullopt;
  return groups;
}

}  // namespace core::dxtrade
