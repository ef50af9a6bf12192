// TwsClient::matching_symbols: feature check, request, then its one reply.
#include <optional>
#include <utility>

#include "twslink/client.h"
#include "twslink/contracts/matching_symbols.h"
#include "twslink/server_versions.h"

namespace twslink {

namespace {

// The server version is read once and used both for the feature check and for decoding the reply.
std::expected<std::vector<ContractDescription>, ClientError> search(TwsClient& client, const std::string& pattern,
                                                                    std::optional<std::chrono::milliseconds> timeout) {
  const std::int32_t version = client.server_version();
  // An older server is refused here, before a request id is taken or anything is sent.
  if (auto checked = check_server_feature(version, features::matching_symbols); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  const std::int32_t request_id = client.next_request_id();
  // The pattern goes out as given; no check on its length or content is made here.
  auto stream = client.send_request(request_id, encode_request_matching_symbols(request_id, pattern));
  if (!stream) return std::unexpected(std::move(stream.error()));
  return collect_matching_symbols(std::move(*stream), version, timeout);
}

}  // namespace

// Both overloads share search; this one passes no time limit.
std::expected<std::vector<ContractDescription>, ClientError> TwsClient::matching_symbols(const std::string& pattern) {
  return search(*this, pattern, std::nullopt);
}

// Passes the limit on to collect_matching_symbols unchanged.
std::expected<std::vector<ContractDescription>, ClientError> TwsClient::matching_symbols(
    const std::string& pattern, std::chrono::milliseconds timeout) {
  return search(*this, pattern, timeout);
}

}  // namespace twslink
