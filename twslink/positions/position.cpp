/*
 * Decodes Position replies field by field, with the message version choosing which optional fields
 * are present. decode_position_reply routes each reply on the positions subscription to that
 * decoder or to the end marker.
 */
#include "twslink/positions/position.h"

#include "twslink/contracts/read_helpers.h"
#include "twslink/server_versions.h"

namespace twslink {

std::expected<Position, ClientError> decode_position(const ResponseMessage& message) {
  // Works on a copy, so moving the read cursor leaves the caller's message untouched.
  ResponseMessage m = message;
  // Reading restarts at field 1, the message version, whatever the cursor was.
  m.i = 1;  // message id
  std::int32_t version = 0;
  TWS_READ(version, m.read_int());
  Position p;
  p.contract = default_contract();
  Contract& c = p.contract;
  TWS_READ(p.account, m.read_string());
  TWS_READ(c.contract_id, m.read_int());
  TWS_READ(c.symbol, m.read_string());
  std::string type;
  TWS_READ(type, m.read_string());
  // The wire code is converted here, while the raw string itself is not kept.
  c.security_type = security_type_from_code(type);
  TWS_READ(c.last_trade_date_or_contract_month, m.read_string());
  TWS_READ(c.strike, m.read_double());
  TWS_READ(c.right, m.read_string());
  TWS_READ(c.multiplier, m.read_string());
  TWS_READ(c.exchange, m.read_string());
  TWS_READ(c.currency, m.read_string());
  TWS_READ(c.local_symbol, m.read_string());
  // Below version 2 the trading class keeps its default_contract value.
  if (version >= 2) TWS_READ(c.trading_class, m.read_string());
  TWS_READ(p.position, m.read_double());
  if (version >= 3) TWS_READ(p.average_cost, m.read_double());
  return p;
}

DecodeResult<Position> decode_position_reply(ResponseMessage& message, const DecodeContext&) {
  switch (message.message_type()) {
    case IncomingMessageId::Position: {
      auto p = decode_position(message);
      // A failed field read becomes this reply's error.
      if (!p) return std::move(p.error());
      return std::move(*p);
    }
    case IncomingMessageId::PositionEnd: return DecodeEnd{};
    default: return unexpected_message_text(message.message_type());
  }
}

}  // namespace twslink
