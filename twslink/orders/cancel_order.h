// Cancelling one order: the CancelOrder frame and what its order channel carries.
#pragma once

#include <cstdint>
#include <variant>

#include "twslink/errors.h"
#include "twslink/messages.h"
#include "twslink/orders/open_order.h"
#include "twslink/subscriptions/subscription.h"

namespace twslink {

// 4, 1, order id, and from server version 169 an empty manual cancel time.
RequestMessage encode_cancel_order(std::int32_t order_id, std::int32_t server_version);

// What the cancel-order subscription yields: the order's status updates and the server's
// notices for it. Other messages on the order channel (OpenOrder, executions) are skipped;
// an OrderStatus that cannot be decoded is an error.
using CancelOrderItem = std::variant<OrderStatusUpdate, ServerNotice>;

DecodeResult<CancelOrderItem> decode_cancel_order_reply(ResponseMessage& message, const DecodeContext& context);

}  // namespace twslink
