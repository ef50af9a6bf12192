// Positions: the RequestPositions frame and its Position replies.
#pragma once

#include <cstdint>
#include <string>

#include "twslink/contracts/contract.h"
#include "twslink/errors.h"
#include "twslink/messages.h"
#include "twslink/subscriptions/subscription.h"

namespace twslink {

// One Position reply.
struct Position {
  std::string account{};
  Contract contract{};   // from the contract defaults; id, symbol, type, ... as sent
  double position = 0;   // negative when short
  double average_cost = 0;  // 0 below message version 3
  bool operator==(const Position&) const = default;
};

// Reads a Position reply (message version from field 1).
std::expected<Position, ClientError> decode_position(const ResponseMessage& message);

// The positions subscription's decoder: Position items; PositionEnd ends the subscription
// (`stream_ended()`); any other message is "unexpected message: {type}".
DecodeResult<Position> decode_position_reply(ResponseMessage& message, const DecodeContext& context);

}  // namespace twslink
