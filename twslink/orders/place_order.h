// PlaceOrder: the server-version checks and the message.
#pragma once

#include <cstdint>
#include <expected>

#include "twslink/contracts/contract.h"
#include "twslink/errors.h"
#include "twslink/messages.h"
#include "twslink/orders/order.h"

namespace twslink {

// The checks of an order against the server version, in their fixed order; the first
// failure is returned.
std::expected<void, ClientError> check_place_order(const Contract& contract, const TwsOrder& order,
                                                   std::int32_t server_version);

// Runs the checks, then builds the message. Nothing in the order is validated beyond them.
std::expected<RequestMessage, ClientError> encode_place_order(std::int32_t order_id, const Contract& contract,
                                                              const TwsOrder& order, std::int32_t server_version);

}  // namespace twslink
