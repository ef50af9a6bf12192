/*
 * Builds the RequestPnL frame and decodes its replies. decode_pnl reads the daily figure, then the
 * unrealized and realized figures only when the frame's server version carries them.
 * decode_pnl_reply turns an Error frame into a ClientError before any figure is read.
 */
#include "twslink/account/pnl.h"

#include "twslink/contracts/read_helpers.h"
#include "twslink/server_versions.h"

namespace twslink {

RequestMessage encode_request_pnl(std::int32_t request_id, const std::string& account, const std::string& model_code) {
  RequestMessage m;
  m.push_message_id(OutgoingMessageId::RequestPnL);
  m.push_int(request_id);
  m.push_string(account);
  m.push_string(model_code);
  return m;
}

std::expected<PnL, ClientError> decode_pnl(const ResponseMessage& message) {
  ResponseMessage m = message;
  // Reading starts after the message id and request id; this frame has no version field.
  m.i = 2;  // message id, request id
  PnL pnl;
  TWS_READ(pnl.daily_pnl, m.read_double());
  // Gated on the frame's server_version: older frames leave the optional figures empty instead of
  // reading the next field as one.
  if (m.server_version >= server_versions::pnl_unrealized) TWS_READ(pnl.unrealized_pnl, m.read_double());
  if (m.server_version >= server_versions::pnl_realized) TWS_READ(pnl.realized_pnl, m.read_double());
  return pnl;
}

DecodeResult<PnL> decode_pnl_reply(ResponseMessage& message, const DecodeContext&) {
  // Read as figures, an Error's code would pass for the day's profit.
  if (message.message_type() == IncomingMessageId::Error) {
    ServerNotice notice = decode_server_notice(message);
    return ClientError::message(notice.code, std::move(notice.message));
  }
  auto pnl = decode_pnl(message);
  // A short or malformed frame yields its read error rather than a partial PnL.
  if (!pnl) return std::move(pnl.error());
  return *pnl;
}

}  // namespace twslink
