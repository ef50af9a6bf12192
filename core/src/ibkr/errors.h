// How the IBKR back end words its failures: every client error it reports
// becomes a ConfigError "{what}: {the client error's text}".
#pragma once

#include <string>
#include <string_view>

#include "core/errors.h"
#include "twslink/errors.h"

namespace core::ibkr {

// ConfigError "{what}: {text}" ("Failed to place order: error occurred: ...").
CoreError client_failure(std::string_view what, const twslink::ClientError& error);

// ConfigError "IBKR client disconnected": the client slot is empty.
CoreError client_disconnected();

// The diagnostic line "[ibkr] {what}: {text}\n" for failures that are only reported.
std::string client_failure_line(std::string_view what, const twslink::ClientError& error);

}  // namespace core::ibkr
