// How the IBKR back end words its failures: every client error it reports
// becomes a ConfigError "{what}: {the client error's text}"; a request TWS
// turned down is Refused, in TWS's own words.
#pragma once

#include <string>
#include <string_view>

#include "core/errors.h"
#include "twslink/errors.h"
#include "twslink/messages.h"

namespace core::ibkr {

// ConfigError "{what}: {text}" ("Failed to place order: error occurred: ...").
CoreError client_failure(std::string_view what, const twslink::ClientError& error);

// Refused "TWS refused the cancel: [{code}] {text}": TWS answered the cancel with an Error.
CoreError cancel_refused(const twslink::ServerNotice& notice);

// ConfigError "IBKR client disconnected": the client slot is empty.
CoreError client_disconnected();

// The diagnostic line "[ibkr] {what}: {text}\n" for failures that are only reported.
std::string client_failure_line(std::string_view what, const twslink::ClientError& error);

}  // namespace core::ibkr
