/*
 * Turns each CoreError alternative into the one line shown to the trader, and builds the HTTP and
 * WebSocket errors from what the clients report. to_text dispatches through Display, which for a
 * NoAnswer not already worded borrows came_back_text for its prefix.
 */
#include "core/errors.h"

#include <fmt/format.h>

#include "core/text.h"

namespace core {
namespace {

// Used only in the live-account guard text: an absent flag reads "None".
std::string flag_text(const std::optional<bool>& flag) {
  if (!flag) return "None";
  return *flag ? "Some(true)" : "Some(false)";
}

struct Display {
  std::string operator()(const ConfigError& e) const { return fmt::format("config error: {}", e.message); }
  std::string operator()(const LoginFailed& e) const { return fmt::format("login failed: {}", e.message); }
  std::string operator()(const HttpError& e) const { return fmt::format("HTTP error: {}", e.message); }
  std::string operator()(const WebSocketError& e) const { return fmt::format("WebSocket error: {}", e.message); }
  std::string operator()(const JsonError& e) const { return fmt::format("JSON error: {}", e.message); }
  std::string operator()(const IoError& e) const { return fmt::format("IO error: {}", e.message); }
  std::string operator()(const NoAnswer& e) const {
    // An unworded NoAnswer of status 302 reads "HTTP 302 from the platform: " followed by its
    // message.
    return e.worded ? e.message : fmt::format("{}: {}", came_back_text(e), e.message);
  }
  std::string operator()(const LiveAccountGuard& e) const {
    return fmt::format(
        "live account guard: account {} is not a paper account (paperMoney={}). "
        "Set allow_live = true to trade on live accounts.",
        e.account, flag_text(e.paper_money));
  }
  // Shown bare, with no kind prefix, because the message already quotes the platform.
  std::string operator()(const Refused& e) const { return e.message; }
  std::string operator()(const NotSent& e) const { return fmt::format("not sent — {}", e.reason); }
};

}  // namespace

std::string to_text(const CoreError& error) { return std::visit(Display{}, error.value); }

std::string came_back_text(const NoAnswer& none) {
  // Nothing, and any value outside the enum, fall through to the closing return.
  switch (none.came) {
    case CameBack::Nothing: break;
    case CameBack::Unreadable: return "answer unreadable";
    case CameBack::Status: return fmt::format("HTTP {} from the platform", none.status);
  }
  return "no answer from the platform";
}

CoreError http_error_from_response(const HttpFailure& failure) {
  // An answer whose body could not be read is quoted as empty, as in "HTTP 404 from u: ".
  if (failure.status) {
    // The answer is the platform's to word: the error carries only its head.
    return http_error(fmt::format("HTTP {} from {}: {}", *failure.status, failure.url,
                                  first_chars(failure.body.value_or(""), kQuotedAnswerChars)));
  }
  // With no status, the body is ignored and only the client's own description is kept.
  return http_error(failure.description);
}

CoreError websocket_error_from(std::string description) { return websocket_error(std::move(description)); }

}  // namespace core
