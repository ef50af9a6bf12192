/*
 * Picks the back end by broker type: Ibkr yields a config error, and every other type connects
 * through the dxtrade connector.
 */
#include "core/connect.h"

#include "core/dxtrade/connect.h"

namespace core {

std::expected<BrokerConnection, CoreError> connect_by_broker_type(const Config& config) {
  if (config.broker.broker_type == BrokerType::Ibkr) return std::unexpected(config_error("The IBKR back end is not built yet"));
  return dxtrade::connect_dxtrade(config);
}

}  // namespace core
