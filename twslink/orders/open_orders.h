// The all-open-orders snapshot: what its shared channel carries.
#pragma once

#include <variant>

#include "twslink/errors.h"
#include "twslink/messages.h"
#include "twslink/orders/open_order.h"
#include "twslink/subscriptions/subscription.h"

namespace twslink {

// OpenOrder and OrderStatus, decoded at the client's server version.
using OpenOrderItem = std::variant<OrderData, OrderStatusUpdate>;

// OpenOrderEnd ends the subscription (`stream_ended()`); a message that cannot be decoded
// is an error; any other message is "unexpected message: {type}".
DecodeResult<OpenOrderItem> decode_open_order_reply(ResponseMessage& message, const DecodeContext& context);

}  // namespace twslink
