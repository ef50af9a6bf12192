// The IBKR connect: TWS client, managed accounts, the live-account guard, the first picture
// of the state, the two long-lived streams, and the broker with its one-shot stream start.
#pragma once

#include <expected>
#include <stop_token>

#include "core/broker.h"
#include "core/config.h"
#include "core/errors.h"
#include "core/ibkr/timing.h"

namespace core::ibkr {

// Blocks the calling thread (the front end's connection thread) until the connect has
// succeeded or failed. Every call takes the next value of one process-wide connect
// counter, so each attempt uses a fresh client id. A stop requested on `abandon` (by the
// front end giving the attempt up) closes the attempt's connection at once, so every wait
// of the connect ends and it fails.
//
// Each request after the handshake waits at most timing.reply_wait (a list: for as long as it
// is silent, a row or its end marker starting the bound again); past it the connect fails
// with ConfigError "{step}: {request} timed out" ("Failed to get managed accounts:
// RequestManagedAccounts timed out"). The connect is not reconnected: a connection lost (or
// ended by TWS) before it returns fails it at once with "{step}: the connection to TWS was
// lost during the connect". A collection that broke in any other way leaves its part of the
// picture unset and the connect goes on.
std::expected<BrokerConnection, CoreError> connect_ibkr(const Config& config, const IbkrTiming& timing = {},
                                                        std::stop_token abandon = {});

}  // namespace core::ibkr
