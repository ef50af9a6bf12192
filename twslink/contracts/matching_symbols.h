// Symbol search: the RequestMatchingSymbols frame and its SymbolSamples reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "twslink/contracts/contract_details.h"
#include "twslink/errors.h"
#include "twslink/messages.h"
#include "twslink/transport/response_stream.h"

namespace twslink {

// 81, request id, pattern (no version field).
RequestMessage encode_request_matching_symbols(std::int32_t request_id, const std::string& pattern);

// The entries of a SymbolSamples reply; descriptions and issuer ids from server version 176.
std::expected<std::vector<ContractDescription>, ClientError> decode_symbol_samples(std::int32_t server_version,
                                                                                   const ResponseMessage& message);

// Reads the one reply of a RequestMatchingSymbols and releases the stream: the entries; an
// empty list when the stream ends or delivers an error; Simple "unexpected error: {message}"
// for an Error reply and "unexpected message: {message}" for any other. With a timeout, no
// reply in time gives Io(TimedOut).
std::expected<std::vector<ContractDescription>, ClientError> collect_matching_symbols(
    ResponseStream stream, std::int32_t server_version, std::optional<std::chrono::milliseconds> timeout = {});

}  // namespace twslink
