// TwsClient::contract_details: checks, request, then the replies of its own stream.
#include <optional>
#include <utility>

#include "twslink/client.h"
#include "twslink/contracts/contract.h"
#include "twslink/contracts/contract_details.h"

namespace twslink {

namespace {

// The feature check comes before a request id is taken, so a contract the server version cannot
// express uses no id and sends nothing.
std::expected<std::vector<ContractDetails>, ClientError> request_details(
    TwsClient& client, const Contract& contract, std::optional<std::chrono::milliseconds> timeout) {
  const std::int32_t version = client.server_version();
  if (auto checked = check_contract_details_features(contract, version); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  const std::int32_t request_id = client.next_request_id();
  // The request is encoded for the same server version that the replies are later decoded with.
  auto stream = client.send_request(request_id, encode_request_contract_data(request_id, contract, version));
  if (!stream) return std::unexpected(std::move(stream.error()));
  // No cancel frame: the stream is only released.
  return collect_contract_details(std::move(*stream), version, timeout);
}

}  // namespace

// With no timeout, the collection waits on the stream until its end or an error.
std::expected<std::vector<ContractDetails>, ClientError> TwsClient::contract_details(const Contract& contract) {
  return request_details(*this, contract, std::nullopt);
}

// The timeout bounds the whole collection, not each reply.
std::expected<std::vector<ContractDetails>, ClientError> TwsClient::contract_details(
    const Contract& contract, std::chrono::milliseconds timeout) {
  return request_details(*this, contract, timeout);
}

}  // namespace twslink
