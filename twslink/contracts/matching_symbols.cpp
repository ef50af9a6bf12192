/*
 * Builds the symbol-search request and turns its single SymbolSamples reply into contract
 * descriptions. encode_request_matching_symbols lays out the outgoing frame.
 * collect_matching_symbols waits for one reply, releases the stream, and passes a SymbolSamples
 * reply to decode_symbol_samples. That decoder reads field by field through TWS_READ, so the first
 * failed read becomes the returned error.
 */
#include "twslink/contracts/matching_symbols.h"

#include <fmt/format.h>

#include "twslink/contracts/read_helpers.h"
#include "twslink/server_versions.h"

namespace twslink {

RequestMessage encode_request_matching_symbols(std::int32_t request_id, const std::string& pattern) {
  RequestMessage m;
  m.push_message_id(OutgoingMessageId::RequestMatchingSymbols);
  m.push_int(request_id);
  m.push_string(pattern);
  return m;
}

std::expected<std::vector<ContractDescription>, ClientError> decode_symbol_samples(std::int32_t server_version,
                                                                                   const ResponseMessage& message) {
  // Decoding works on a copy so the caller's message and its cursor stay untouched; starting at 1
  // skips field 0.
  ResponseMessage m = message;
  m.i = 1;  // message id
  // The request id is read only to move past it; its value is not used.
  if (auto request_id = m.read_int(); !request_id) return std::unexpected(std::move(request_id.error()));
  std::int32_t count = 0;
  TWS_READ(count, m.read_int());
  std::vector<ContractDescription> out;
  // A count of zero or less yields an empty list. Each entry is contract id, symbol, type code,
  // primary exchange and currency, then a counted list of derivative type strings.
  for (std::int32_t k = 0; k < count; ++k) {
    ContractDescription d;
    // Starting from default_contract() means any field the reply does not carry keeps its default
    // value.
    d.contract = default_contract();
    Contract& c = d.contract;
    TWS_READ(c.contract_id, m.read_int());
    TWS_READ(c.symbol, m.read_string());
    std::string type;
    TWS_READ(type, m.read_string());
    c.security_type = security_type_from_code(type);
    TWS_READ(c.primary_exchange, m.read_string());
    TWS_READ(c.currency, m.read_string());
    std::int32_t derivatives = 0;
    TWS_READ(derivatives, m.read_int());
    for (std::int32_t j = 0; j < derivatives; ++j) {
      std::string text;
      TWS_READ(text, m.read_string());
      d.derivative_security_types.push_back(std::move(text));
    }
    // Older servers omit these two fields, so reading them there would consume the next entry's
    // contract id.
    if (server_version >= server_versions::symbol_description) {
      TWS_READ(c.description, m.read_string());
      TWS_READ(c.issuer_id, m.read_string());
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::expected<std::vector<ContractDescription>, ClientError> collect_matching_symbols(
    ResponseStream stream, std::int32_t server_version, std::optional<std::chrono::milliseconds> timeout) {
  // If the wait fails for a reason other than a timeout, reply stays empty, and the function later
  // returns an empty list.
  std::optional<Reply> reply;
  if (timeout) {
    auto got = stream.receive_for(*timeout);
    if (!got && got.error() == RecvError::Timeout) {
      stream.release();
      return std::unexpected(ClientError::io(IoErrorKind::TimedOut, "no reply to the symbol search in time"));
    }
    if (got) reply = std::move(*got);
  } else {
    reply = stream.next();
  }
  // Only this one reply is awaited, so the stream is released before decoding.
  stream.release();
  if (!reply || !reply->has_value()) return std::vector<ContractDescription>{};
  const ResponseMessage& message = **reply;
  switch (message.message_type()) {
    case IncomingMessageId::SymbolSamples: return decode_symbol_samples(server_version, message);
    case IncomingMessageId::Error:
      return std::unexpected(ClientError::simple(fmt::format("unexpected error: {}", message.debug_string())));
    default:
      return std::unexpected(ClientError::simple(fmt::format("unexpected message: {}", message.debug_string())));
  }
}

}  // namespace twslink
