// TwsClient::place_order: one frame, no reply awaited; the order's fate arrives on the
// order-update stream.
#include <utility>

#include "twslink/client.h"
#include "twslink/contracts/contract.h"
#include "twslink/orders/order.h"
#include "twslink/orders/place_order.h"

namespace twslink {

std::expected<void, ClientError> TwsClient::place_order(std::int32_t order_id, const Contract& contract,
                                                        const TwsOrder& order) const {
  auto message = encode_place_order(order_id, contract, order, server_version());
  if (!message) return std::unexpected(std::move(message.error()));
  return bus()->send_message(*message);
}

}  // namespace twslink
