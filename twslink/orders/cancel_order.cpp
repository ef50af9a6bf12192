/*
 * Builds the CancelOrder request frame and sorts replies on the cancelled order's channel into
 * status updates or server notices. Every other reply type is skipped.
 */
#include "twslink/orders/cancel_order.h"

#include "twslink/server_versions.h"

namespace twslink {

RequestMessage encode_cancel_order(std::int32_t order_id, std::int32_t server_version) {
  RequestMessage m;
  m.push_message_id(OutgoingMessageId::CancelOrder);
  m.push_int(1);
  m.push_int(order_id);
  // The trailing empty field goes out only to servers at or above manual_order_time. Older servers
  // receive a frame one field shorter.
  if (server_version >= server_versions::manual_order_time) m.push_str("");
  return m;
}

DecodeResult<CancelOrderItem> decode_cancel_order_reply(ResponseMessage& message, const DecodeContext& context) {
  switch (message.message_type()) {
    case IncomingMessageId::OrderStatus: {
      auto status = decode_order_status(context.server_version, message);
      // A malformed OrderStatus yields its decode error instead of an item.
      if (!status) return std::move(status.error());
      return CancelOrderItem{std::move(*status)};
    }
    case IncomingMessageId::Error: return CancelOrderItem{decode_server_notice(message)};
    default: return DecodeSkip{};
  }
}

}  // namespace twslink
