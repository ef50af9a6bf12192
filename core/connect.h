// The connect for the configured back end: the only way the front end reaches one.
#pragma once

#include <expected>
#include <stop_token>

#include "core/broker.h"
#include "core/config.h"
#include "core/errors.h"

namespace core {

// Runs the connect that `broker_type` names (DXtrade when the key was absent) with the
// configuration copy and blocks until it has succeeded or failed. A stop requested on
// `abandon` ends an IBKR connect at once, its socket closed.
std::expected<BrokerConnection, CoreError> connect_by_broker_type(const Config& config, std::stop_token abandon = {});

}  // namespace core
