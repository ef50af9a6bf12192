/*
 * Words the IBKR back end's failures: a client error becomes a ConfigError or a diagnostic line
 * prefixed with the failing step, and TWS's Error answering a cancel becomes Refused with its code
 * and text.
 */
#include "core/ibkr/errors.h"

#include <string>

#include <fmt/format.h>

namespace core::ibkr {

CoreError client_failure(std::string_view what, const twslink::ClientError& error) {
  return config_error(fmt::format("{}: {}", what, error.text()));
}

CoreError cancel_refused(const twslink::ServerNotice& notice) {
  return CoreError{Refused{fmt::format("TWS refused the cancel: [{}] {}", notice.code, notice.message)}};
}

CoreError client_disconnected() { return config_error("IBKR client disconnected"); }

std::string client_failure_line(std::string_view what, const twslink::ClientError& error) {
  return fmt::format("[ibkr] {}: {}\n", what, error.text());
}

}  // namespace core::ibkr
