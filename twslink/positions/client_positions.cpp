// TwsClient::positions: feature check, then RequestPositions on the shared positions channel.
#include <utility>

#include "twslink/client.h"
#include "twslink/server_versions.h"

namespace twslink {

// Requests all positions. It fails with the server-version error before sending anything when the
// server is older than the positions feature (67). Otherwise it sends a bare RequestPositions
// frame through send_shared_request and wraps the returned stream in a Subscription that
// decode_position_reply decodes.
std::expected<Subscription<Position>, ClientError> TwsClient::positions() const {
  if (auto checked = check_server_feature(server_version(), features::positions); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto stream = send_shared_request(OutgoingMessageId::RequestPositions,
                                    encode_bare_request(OutgoingMessageId::RequestPositions));
  if (!stream) return std::unexpected(std::move(stream.error()));
  return Subscription<Position>(SubscriptionKind::Positions, std::move(*stream), bus(), server_version(), time_zone(),
                                decode_position_reply);
}

}  // namespace twslink
