/*
 * Routes each reply on the open-orders channel by message type. OpenOrder and OrderStatus are
 * decoded at the context's server version and wrapped in one OpenOrderItem variant. OpenOrderEnd
 * ends the stream, a decode failure passes its error through, and any other type gives the
 * unexpected-message error.
 */
#include "twslink/orders/open_orders.h"

#include "twslink/server_versions.h"

namespace twslink {

DecodeResult<OpenOrderItem> decode_open_order_reply(ResponseMessage& message, const DecodeContext& context) {
  switch (message.message_type()) {
    case IncomingMessageId::OpenOrder: {
      auto order = decode_open_order(context.server_version, message);
      if (!order) return std::move(order.error());
      return OpenOrderItem{std::move(*order)};
    }
    case IncomingMessageId::OrderStatus: {
      auto status = decode_order_status(context.server_version, message);
      if (!status) return std::move(status.error());
      return OpenOrderItem{std::move(*status)};
    }
    case IncomingMessageId::OpenOrderEnd: return DecodeEnd{};
    default: return unexpected_message_text(message.message_type());
  }
}

}  // namespace twslink
