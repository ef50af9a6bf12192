// Wire form of one order condition: type code, conjunction flag, then the variant's fields.
#pragma once

#include <expected>

#include "twslink/errors.h"
#include "twslink/messages.h"
#include "twslink/orders/order.h"

namespace twslink {

void encode_condition(RequestMessage& message, const OrderCondition& condition);

// A type code of no known variant fails with a parse error (index 0, the code, "Unknown
// condition type").
std::expected<OrderCondition, ClientError> decode_condition(ResponseMessage& message);

}  // namespace twslink
