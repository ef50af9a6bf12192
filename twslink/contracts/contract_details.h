// Contract details: the RequestContractData request and its ContractData replies.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "twslink/contracts/contract.h"
#include "twslink/errors.h"
#include "twslink/messages.h"
#include "twslink/transport/response_stream.h"

namespace twslink {

struct IneligibilityReason {
  std::string id{};
  std::string description{};
  bool operator==(const IneligibilityReason&) const = default;
};

struct ContractDetails {
  Contract contract{};
  std::string market_name{};
  double min_tick = 0;
  std::vector<std::string> order_types{};
  std::vector<std::string> valid_exchanges{};
  std::int32_t price_magnifier = 0;
  std::int32_t under_contract_id = 0;
  std::string long_name{};
  std::string contract_month{};
  std::string industry{};
  std::string category{};
  std::string subcategory{};
  std::string time_zone_id{};
  std::vector<std::string> trading_hours{};
  std::vector<std::string> liquid_hours{};
  std::string ev_rule{};
  double ev_multiplier = 0;
  std::vector<TagValue> sec_id_list{};
  std::int32_t agg_group = 0;
  std::string under_symbol{};
  std::string under_security_type{};
  std::vector<std::string> market_rule_ids{};
  std::string real_expiration_date{};
  std::string last_trade_time{};
  std::string stock_type{};
  double min_size = 0;
  double size_increment = 0;
  double suggested_size_increment = 0;
  // Fund data, read only for mutual funds.
  std::string fund_name{};
  std::string fund_family{};
  std::string fund_type{};
  std::string fund_front_load{};
  std::string fund_back_load{};
  std::string fund_back_load_time_interval{};
  std::string fund_management_fee{};
  bool fund_closed = false;
  bool fund_closed_for_new_investors = false;
  bool fund_closed_for_new_money = false;
  std::string fund_notify_amount{};
  std::string fund_minimum_initial_purchase{};
  std::string fund_subsequent_minimum_purchase{};
  std::string fund_blue_sky_states{};
  std::string fund_blue_sky_territories{};
  std::uint8_t fund_distribution_policy_indicator = 0;  // 0 none, 1 "N", 2 "Y"
  std::uint8_t fund_asset_type = 0;                     // 0 none, 1 to 8 for "000" to "007"
  std::vector<IneligibilityReason> ineligibility_reasons{};
  bool operator==(const ContractDetails&) const = default;
};

// An element of the symbol-search reply.
struct ContractDescription {
  Contract contract{};
  std::vector<std::string> derivative_security_types{};
  bool operator==(const ContractDescription&) const = default;
};

// The server features a contract-details request needs, in the order they are checked.
std::expected<void, ClientError> check_contract_details_features(const Contract& contract, std::int32_t server_version);

// RequestContractData for one contract. Feature checks are separate (they run before a
// request id is taken).
RequestMessage encode_request_contract_data(std::int32_t request_id, const Contract& contract,
                                            std::int32_t server_version);

// One ContractData reply; reads from the message's current position.
std::expected<ContractDetails, ClientError> decode_contract_data(std::int32_t server_version, ResponseMessage& message);

// Reads the replies of one RequestContractData until ContractDataEnd: the details in arrival
// order, or the first decoding error, Error notice (as `Message`), unexpected reply, stream
// error or end of stream. With a timeout, ContractDataEnd not reached in that time gives
// Io(TimedOut). The stream is released on every return.
std::expected<std::vector<ContractDetails>, ClientError> collect_contract_details(
    ResponseStream stream, std::int32_t server_version, std::optional<std::chrono::milliseconds> timeout = {});

}  // namespace twslink
