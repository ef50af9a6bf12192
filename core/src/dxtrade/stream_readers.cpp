#include "dxtrade/stream_readers.h"

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <string_view>
#include <utility>

#include "dxtrade/stream_decoder.h"
#include "dxtrade/stream_envelope.h"
#include "dxtrade/stream_json.h"
#include "json_records.h"

namespace core::dxtrade {

using namespace detail;

namespace {

bool read_text_list(const json& v, std::optional<std::vector<std::string>>& out) {
  if (v.is_null()) return true;
  std::vector<std::string> texts;
  if (!read_list(v, texts, read_required_text)) return false;
  out = std::move(texts);
  return true;
}

// A text map from a JSON object whose member values are all strings.
bool read_text_map(const json& v, SettingsMap& out) {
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
  if (text.size() < 4 || text[0] != '{' || text[1] != '"') return std::nullopt;
  bool escaped = false;
  bool has_escape = false;
  std::size_t end = 2;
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
  if (!has_escape) return text.substr(2, end - 2);
  const json key = json::parse(std::string_view(text).substr(1, end), nullptr, false);
  if (!key.is_string()) return std::nullopt;
  return key.get<std::string>();
}

// Parses text that already matched the decimal grammar, also where it is too
// large or too small for a double (which gives infinity or zero).
double parse_decimal(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  double value = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc() && ptr == digits.data() + digits.size()) return value;
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  const std::string copy(text);
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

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
  return parse_decimal(text);
}

}  // namespace

// ---- accounts ----------------------------------------------------------------------

std::optional<DxTradeAccount> read_dxtrade_account(const json& value) {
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
      default: return read_text(v, account.currency);
    }
  });
  if (!ok || !has_id) return std::nullopt;
  return account;
}

std::optional<WsEvent::Accounts> read_accounts_body(const json& body) {
  static constexpr std::string_view keys[] = {"currentAccount", "availableAccounts"};
  if (body.is_array() && body.empty()) return std::nullopt;
  WsEvent::Accounts accounts;
  const bool ok = read_record(body, keys, [&](std::size_t field, const json& v) {
    if (field == 0) {
      if (v.is_null()) return true;
      accounts.current = read_dxtrade_account(v);
      return accounts.current.has_value();
    }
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
  if (!body.is_object()) return {};
  const auto& members = body.get_ref<const json::object_t&>();
  const auto it = members.find("accountId");
  if (it == members.end() || !it->second.is_string()) return {};
  return it->second.get<std::string>();
}

std::optional<core::AccountMetrics> read_account_metrics_body(const json& body) {
  static constexpr std::string_view keys[] = {"allMetrics"};
  std::optional<core::AccountMetrics> metrics;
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
  for (Order& order : orders) {
    if (!order.account && !account_id.empty()) order.account = std::string(account_id);
    if (!order.instrument && order.instruments) order.instrument = first_object_key(*order.instruments);
    if (!order.side && order.quantity) order.side = *order.quantity < 0 ? "SELL" : "BUY";
    if (!order.tif) order.tif = order.timeInForce;
    if (!order.issueTime && order.createdTime) order.issueTime = format_epoch_ms(*order.createdTime);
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
    if (!symbol) continue;
    quote.symbol = std::move(*symbol);
    quotes.push_back(std::move(quote));
  }
  return quotes;
}

std::optional<std::vector<Quote>> read_trade_rows(const json& body) {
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
  static constexpr std::string_view keys[] = {"symbol",       "dayHigh",       "dayLow",   "dayOpen",
                                              "dayClosePrice", "prevDayClose", "openInterest", "quantity"};
  if (!body.is_array()) return false;
  for (const auto& row : body) {
    const bool ok = read_record(row, keys, [](std::size_t field, const json& v) {
      if (field == 0) {
        std::optional<std::string> symbol;
        return read_text(v, symbol);
      }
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
  if (value.is_null()) return std::optional<double>();
  if (value.is_number()) return std::optional<double>(value.get<double>());
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  if (text == "NaN" || text == "nan") return std::optional<double>();
  auto parsed = parse_float_text(text);
  if (!parsed) return std::nullopt;
  return std::optional<double>(*parsed);
}

// ---- routes and settings -----------------------------------------------------------

std::optional<RoutesMap> read_default_routes_body(const json& body) {
  RoutesMap routes;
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
  if (!read_single_field_body(body, "settings", [&](const json& v) { return read_text_map(v, settings); }))
    return std::nullopt;
  return settings;
}

}  // namespace core::dxtrade
