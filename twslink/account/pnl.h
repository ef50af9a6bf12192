// Profit and loss of one account: the RequestPnL frame and its PnL replies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "twslink/errors.h"
#include "twslink/messages.h"
#include "twslink/subscriptions/subscription.h"

namespace twslink {

// One PnL reply. The server leaves out the unrealized figure below version 129 and the
// realized one below 135 (by the frame's own server version).
struct PnL {
  double daily_pnl = 0;
  std::optional<double> unrealized_pnl{};
  std::optional<double> realized_pnl{};
  bool operator==(const PnL&) const = default;
};

// 92, request id, account, model code (no version field).
RequestMessage encode_request_pnl(std::int32_t request_id, const std::string& account, const std::string& model_code);

// Reads a PnL reply from field 2 on.
std::expected<PnL, ClientError> decode_pnl(const ResponseMessage& message);

// The profit-and-loss subscription's decoder. An Error for the request is reported as
// `Message` (code, text) instead of being read as figures.
DecodeResult<PnL> decode_pnl_reply(ResponseMessage& message, const DecodeContext& context);

}  // namespace twslink
