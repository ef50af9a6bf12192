// TwsClient::contract_details: checks, request, then the replies of its own stream.
#include <utility>

#include "twslink/client.h"
#include "twslink/contracts/contract.h"
#include "twslink/contracts/contract_details.h"

namespace twslink {

std::expected<std::vector<ContractDetails>, ClientError> TwsClient::contract_details(const Contract& contract) {
  const std::int32_t version = server_version();
  if (auto checked = check_contract_details_features(contract, version); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  const std::int32_t request_id = next_request_id();
  auto stream = send_request(request_id, encode_request_contract_data(request_id, contract, version));
  if (!stream) return std::unexpected(std::move(stream.error()));
  // No cancel frame: the stream is only released.
  return collect_contract_details(std::move(*stream), version);
}

}  // namespace twslink
