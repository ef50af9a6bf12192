// TWS records into the core's records. Pure functions: they never fail and
// hold no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/records.h"
#include "twslink/contracts/contract.h"
#include "twslink/messages.h"
#include "twslink/orders/open_order.h"

namespace core::ibkr {

// An order id or contract id as plain decimal digits ("-1", "42").
std::string id_text(std::int32_t id);

// An open order, merged with the latest status update of the same order id
// when the caller has one. The update's status wins over the order state's;
// filled and remaining quantities come only from an update, the average price
// only when it is above 0. A REJECTED order carries `reject_reason` (see OrderNotice).
Order order_from_tws(const twslink::OrderData& data, const std::optional<twslink::OrderStatusUpdate>& status,
                     const std::optional<std::string>& reject_reason = std::nullopt);

// What TWS said about one order in an Error for its id: TWS gives the reason of a rejection
// that way ("Order rejected - reason:Insufficient buying power", code 201), the status
// (Inactive) in a message of its own, in either order.
struct OrderNotice {
  std::int32_t order_id = 0;
  std::string reason;  // the text after "reason:", or the whole text when nothing follows it
  friend bool operator==(const OrderNotice&, const OrderNotice&) = default;
};
// The notice of an Error for an order or request id; nothing for a notice to the whole
// connection and for TWS's warnings (codes 2100-2169), which reject nothing.
std::optional<OrderNotice> order_notice(const twslink::ResponseMessage& message);

// TWS status words into the core's ("Submitted" -> "WORKING"); any other text
// upper-cased.
std::string map_tws_status(std::string_view status);

// One managed-account id: paper exactly when it starts with "DU".
Account account_from_managed_id(std::string_view id);

// "Stock", "ForexPair", ... and Other("code") with the code quoted and escaped.
std::string security_type_text(const twslink::SecurityType& type);

}  // namespace core::ibkr
