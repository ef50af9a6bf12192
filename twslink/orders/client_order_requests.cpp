// TwsClient::cancel_order and TwsClient::all_open_orders.
#include <utility>

#include "twslink/client.h"

namespace twslink {

// Opens a stream for order_id on the bus and sends the cancel frame on it. If the stream cannot be
// opened, that error is returned and no subscription exists. Each reply on the stream is then
// decoded by decode_cancel_order_reply.
std::expected<Subscription<CancelOrderItem>, ClientError> TwsClient::cancel_order(std::int32_t order_id) const {
  auto stream = bus()->open_order_stream(order_id, encode_cancel_order(order_id, server_version()));
  if (!stream) return std::unexpected(std::move(stream.error()));
  return Subscription<CancelOrderItem>(SubscriptionKind::CancelOrder, std::move(*stream), bus(), server_version(),
                                       time_zone(), decode_cancel_order_reply);
}

// Unlike cancel_order, this request is not tied to an order id. It goes through
// send_shared_request keyed by the message id, and replies are decoded by decode_open_order_reply.
std::expected<Subscription<OpenOrderItem>, ClientError> TwsClient::all_open_orders() const {
  auto stream = send_shared_request(OutgoingMessageId::RequestAllOpenOrders,
                                    encode_bare_request(OutgoingMessageId::RequestAllOpenOrders));
  if (!stream) return std::unexpected(std::move(stream.error()));
  return Subscription<OpenOrderItem>(SubscriptionKind::AllOpenOrders, std::move(*stream), bus(), server_version(),
                                     time_zone(), decode_open_order_reply);
}

}  // namespace twslink
