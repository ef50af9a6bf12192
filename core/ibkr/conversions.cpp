/*
 * Turns TWS order, notice, account and contract records into the core's records, whose status,
 * type and time-in-force fields are plain strings. Each function reads only its arguments and
 * constant tables. order_from_tws builds on the local helpers and map_tws_status, so its status
 * words match those that map_tws_status gives elsewhere. A word with no table row is not an error:
 * an order type passes through as TWS spelled it, a status is upper-cased, and a security kind
 * becomes Other("...").
 */
#include "core/ibkr/conversions.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "core/text.h"

namespace core::ibkr {

namespace {

// Linear search over four rows; an order type with no row, such as "TRAIL", comes back unchanged.
std::string order_type_text(std::string_view tws_type) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kTypes{{
      {"MKT", "MARKET"},
      {"LMT", "LIMIT"},
      {"STP", "STOP"},
      {"STP LMT", "STOP_LIMIT"},
  }};
  for (const auto& [tws, core_type] : kTypes)
    if (tws == tws_type) return std::string(core_type);
  return std::string(tws_type);
}

// Strips spaces, tabs and line breaks from both ends; empty or all-blank text gives an empty view.
// Example: "  a b\n" has first 2 and last 4, so substr(2, 3) is "a b".
std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// The core knows only GTC, IOC, GTD and DAY, so every other TWS kind, Opg and Fok included, is
// shown as DAY.
std::string_view core_time_in_force(twslink::TimeInForce tif) {
  using twslink::TimeInForce;
  switch (tif) {
    case TimeInForce::Gtc: return "GTC";
    case TimeInForce::Ioc: return "IOC";
    case TimeInForce::Gtd: return "GTD";
    case TimeInForce::Day:
    case TimeInForce::Opg:
    case TimeInForce::Fok:
    case TimeInForce::Dtc:
    case TimeInForce::Auc: return "DAY";
  }
  // Reached only for a value outside the listed enumerators.
  return "DAY";
}

}  // namespace

std::string id_text(std::int32_t id) { return fmt::format_int(id).str(); }

Order order_from_tws(const twslink::OrderData& data, const std::optional<twslink::OrderStatusUpdate>& status,
                     const std::optional<std::string>& reject_reason) {
  const twslink::TwsOrder& tws = data.order;
  const std::string id = id_text(data.order_id);
  const std::string tif(core_time_in_force(tws.time_in_force));
  Order order;
  order.account = tws.account;
  order.orderId = id;
  order.type = order_type_text(tws.order_type);
  order.instrument = data.contract.symbol;
  // A status update, when given, decides the status over the order state's word.
  order.status = map_tws_status(status ? status->status : data.order_state.status);
  order.side = tws.action == twslink::OrderAction::Buy ? "BUY" : "SELL";
  order.tif = tif;
  // The chain id repeats the order id.
  order.orderChainId = id;
  order.quantity = tws.total_quantity;
  order.limitPrice = tws.limit_price;
  if (status) {
    // NaN compares false, so it stays absent too.
    if (status->average_fill_price > 0) order.averagePrice = status->average_fill_price;
    order.filledQuantity = status->filled;
    order.remainingQuantity = status->remaining;
  }
  order.timeInForce = tif;
  // The reason is attached only when the mapped status is REJECTED, so a notice for an order still
  // working is not shown.
  if (order.status == "REJECTED") order.rejectReason = reject_reason;
  return order;
}

std::optional<OrderNotice> order_notice(const twslink::ResponseMessage& message) {
  const auto id = twslink::notice_id(message);
  if (!id) return std::nullopt;
  const twslink::ServerNotice notice = twslink::decode_server_notice(message);
  // A notice with an id but a warning code is dropped here as well.
  if (notice.code >= 2100 && notice.code <= 2169) return std::nullopt;
  std::string_view text = trimmed(notice.message);
  constexpr std::string_view kReason = "reason:";
  // Example: "Order rejected - reason:Insufficient buying power" yields "Insufficient buying
  // power"; with only blanks after "reason:" the whole trimmed text is kept.
  if (const auto at = text.find(kReason); at != std::string_view::npos) {
    const std::string_view reason = trimmed(text.substr(at + kReason.size()));
    if (!reason.empty()) text = reason;
  }
  return OrderNotice{.order_id = *id, .reason = std::string(text)};
}

std::string map_tws_status(std::string_view status) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kStatuses{{
      {"ApiPending", "PENDING"},
      {"PendingSubmit", "PENDING"},
      {"PreSubmitted", "PENDING"},
      {"Submitted", "WORKING"},
      {"Filled", "FILLED"},
      {"Cancelled", "CANCELLED"},
      {"ApiCancelled", "CANCELLED"},
      {"Inactive", "REJECTED"},
  }};
  for (const auto& [tws, core_status] : kStatuses)
    if (tws == status) return std::string(core_status);
  // Example: "Unknown" becomes "UNKNOWN".
  return to_upper_text(status);
}

Account account_from_managed_id(std::string_view id) {
  // The currency is always USD and both cash type and trade asset types stay unset; "DU12" is
  // paper, "U12" is not.
  return Account{
      .id = std::string(id),
      .accountCode = std::string(id),
      .cashType = std::nullopt,
      .tradeAssetTypes = std::nullopt,
      .currency = "USD",
      .paperMoney = id.starts_with("DU"),
  };
}

std::string security_type_text(const twslink::SecurityType& type) {
  using Kind = twslink::SecurityType::Kind;
  switch (type.kind()) {
    case Kind::Stock: return "Stock";
    case Kind::Option: return "Option";
    case Kind::Future: return "Future";
    case Kind::Index: return "Index";
    case Kind::FuturesOption: return "FuturesOption";
    case Kind::ForexPair: return "ForexPair";
    case Kind::Spread: return "Spread";
    case Kind::Warrant: return "Warrant";
    case Kind::Bond: return "Bond";
    case Kind::Commodity: return "Commodity";
    case Kind::News: return "News";
    case Kind::MutualFund: return "MutualFund";
    case Kind::Crypto: return "Crypto";
    case Kind::CFD: return "CFD";
    case Kind::Other: break;
  }
  // Only Kind::Other reaches here, and its text is quoted by debug_quote.
  return fmt::format("Other({})", debug_quote(type.other_text()));
}

}  // namespace core::ibkr
