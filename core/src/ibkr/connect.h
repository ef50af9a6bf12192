// The IBKR connect: TWS client, managed accounts, the live-account guard, the first picture
// of the state, the two long-lived streams, and the broker with its one-shot stream start.
#pragma once

#include <expected>

#include "core/broker.h"
#include "core/config.h"
#include "core/errors.h"
#include "core/ibkr/timing.h"

namespace core::ibkr {

// Blocks the calling thread (the front end's connection thread) until the connect has
// succeeded or failed. Every call takes the next value of one process-wide connect
// counter, so each attempt uses a fresh client id.
std::expected<BrokerConnection, CoreError> connect_ibkr(const Config& config, const IbkrTiming& timing = {});

}  // namespace core::ibkr
