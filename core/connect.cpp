/*
 * Starts the IBKR connect, given the stop token, when broker_type is Ibkr; every other value
 * starts DXtrade.
 */
#include "core/connect.h"

#include "core/dxtrade/connect.h"
#include "core/ibkr/connect.h"

namespace core {

std::expected<BrokerConnection, CoreError> connect_by_broker_type(const Config& config, std::stop_token abandon) {
  if (config.broker.broker_type == BrokerType::Ibkr) return ibkr::connect_ibkr(config, {}, std::move(abandon));
  return dxtrade::connect_dxtrade(config);
}

}  // namespace core
