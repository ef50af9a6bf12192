// The one error type of the core and of both back ends.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>

namespace core {

struct ConfigError { std::string message; };
struct LoginFailed { std::string message; };
struct HttpError { std::string message; };
struct WebSocketError { std::string message; };
// The JSON reader's own description of what it could not read.
struct JsonError { std::string message; };

enum class IoErrorKind { NotFound, PermissionDenied, TimedOut, InvalidData, UnexpectedEof, Other };

// An operating-system input/output error: its kind and its own description.
struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;
};

// What came back of a request in place of an answer it could take as its own.
enum class CameBack {
  Nothing,     // it timed out, or the connection broke while waiting
  Unreadable,  // an answer whose body could not be read
  Status,      // an answer of a status that is none to it (a 3xx)
};

// A request that went out and got no answer it could read: whether the
// platform carried it out is not known.
struct NoAnswer {
  std::string message;
  // The message is already the whole text shown (it says what is not known).
  bool worded = false;
  CameBack came = CameBack::Nothing;
  int status = 0;  // of a CameBack::Status answer
};

struct LiveAccountGuard {
  std::string account;
  std::optional<bool> paper_money;
};

// The platform answered and turned the request down; the message is already
// the whole text shown (it quotes the platform's own words).
struct Refused { std::string message; };

// The request was never sent, so nothing was done; `reason` says why
// ("the disconnect ended its pre-check").
struct NotSent { std::string reason; };

struct CoreError {
  std::variant<ConfigError, LoginFailed, HttpError, WebSocketError, JsonError, IoError, NoAnswer, LiveAccountGuard,
               Refused, NotSent>
      value;

  template <class T>
  bool is() const { return std::holds_alternative<T>(value); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&value); }
};

// The display text shown to the trader ("config error: ...", "HTTP error: ...").
std::string to_text(const CoreError& error);

inline CoreError config_error(std::string message) { return {ConfigError{std::move(message)}}; }
inline CoreError login_failed(std::string message) { return {LoginFailed{std::move(message)}}; }
inline CoreError http_error(std::string message) { return {HttpError{std::move(message)}}; }
inline CoreError websocket_error(std::string message) { return {WebSocketError{std::move(message)}}; }
inline CoreError json_error(std::string message) { return {JsonError{std::move(message)}}; }
inline CoreError io_error(IoErrorKind kind, std::string message) { return {IoError{kind, std::move(message)}}; }
inline CoreError no_answer(std::string message) { return {NoAnswer{std::move(message)}}; }
inline CoreError no_answer_worded(std::string text) { return {NoAnswer{std::move(text), true}}; }
inline CoreError not_sent(std::string reason) { return {NotSent{std::move(reason)}}; }
inline CoreError answer_unreadable(std::string message) {
  return {NoAnswer{.message = std::move(message), .came = CameBack::Unreadable}};
}
inline CoreError answer_of_status(int status, std::string message) {
  return {NoAnswer{.message = std::move(message), .came = CameBack::Status, .status = status}};
}

// What came back, as the unknown outcome names it: "no answer from the
// platform", "answer unreadable" or "HTTP 302 from the platform".
std::string came_back_text(const NoAnswer& none);

// How the HTTP client reports a failed call: either an answer with an error
// status (400 or above), or no answer at all.
struct HttpFailure {
  std::optional<int> status;         // present when the server answered with an error status
  std::string url;                   // final URL of that answer, after redirects
  std::optional<std::string> body;   // absent when the body could not be read
  std::string description;           // the client's own text when there was no answer
};

// How much of an answer an error quotes, in characters.
inline constexpr std::size_t kQuotedAnswerChars = 500;

// Always an HttpError: "HTTP {status} from {url}: {body}" for an error answer,
// the body cut to its first kQuotedAnswerChars characters; else the client's
// own description unchanged.
CoreError http_error_from_response(const HttpFailure& failure);

// Always a WebSocketError carrying the client's description unchanged.
CoreError websocket_error_from(std::string description);

}  // namespace core
