/*
 * Produces the display text of every ClientError, along with the helpers around it.
 * ClientError::text dispatches on the variant held in payload through one lambda per variant, so
 * each error's wording lives here. debug_name spells enum values for logs. io_error_from_errno
 * turns an errno value into an Io error that carries a mapped kind and the operating system's
 * message.
 */
#include "twslink/errors.h"

#include <cerrno>
#include <cstring>

namespace twslink {

namespace {

// Joins several lambdas into one callable that inherits all their operator() overloads, so
// std::visit picks the lambda matching the held variant.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Deduction guide that lets Overloaded{lambda, ...} take its base classes from the lambdas given.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// The Duration and ParseIntError forms append their detail after the quoted input; BarSize and
// WhatToShow show only the input.
std::string historical_text(const ClientError::HistoricalParseError& e) {
  switch (e.form) {
    case HistoricalParseForm::BarSize: return fmt::format("Invalid BarSize input '{}'", e.input);
    case HistoricalParseForm::Duration: return fmt::format("Invalid Duration input '{}' {}", e.input, e.detail);
    case HistoricalParseForm::WhatToShow: return fmt::format("Invalid WhatToShow input '{}'", e.input);
    case HistoricalParseForm::ParseIntError: return fmt::format("ParseIntError '{}' {}", e.input, e.detail);
  }
  // Reached only for a form value outside the enum, which gives an empty text.
  return {};
}

std::string os_text(int error_number) {
  // Zero-filled so the buffer already holds a terminated empty string before strerror_r runs.
  char buffer[256] = {};
  // GNU strerror_r returns the text (possibly a static one), not an error code.
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  // A null text falls back to the number, e.g. os error 999.
  return text ? std::string(text) : fmt::format("os error {}", error_number);
}

}  // namespace

std::string_view debug_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::WouldBlock: return "WouldBlock";
    case IoErrorKind::TimedOut: return "TimedOut";
    case IoErrorKind::ConnectionReset: return "ConnectionReset";
    case IoErrorKind::ConnectionAborted: return "ConnectionAborted";
    case IoErrorKind::BrokenPipe: return "BrokenPipe";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::ConnectionRefused: return "ConnectionRefused";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::WriteZero: return "WriteZero";
    case IoErrorKind::Other: return "Other";
  }
  // Values outside the enum fall through the switch and are named Other.
  return "Other";
}

std::string_view to_text(IntParseError e) {
  switch (e) {
    case IntParseError::Empty: return "cannot parse integer from empty string";
    case IntParseError::InvalidDigit: return "invalid digit found in string";
    case IntParseError::PosOverflow: return "number too large to fit in target type";
    case IntParseError::NegOverflow: return "number too small to fit in target type";
  }
  // A value outside the enum gets the invalid-digit text.
  return "invalid digit found in string";
}

std::string_view to_text(FloatParseError e) {
  // Any value other than Empty reads as an invalid literal.
  return e == FloatParseError::Empty ? "cannot parse float from empty string" : "invalid float literal";
}

std::string_view debug_name(ClientErrorKind kind) {
  // The order must match both ClientErrorKind and the Payload variant list, because kind() is the
  // variant index and that index picks the name here; there are twenty names for twenty variants.
  static constexpr std::string_view names[] = {
      "Io",          "ParseInt",         "FromUtf8",          "ParseTime",          "Poison",
      "NotImplemented", "Parse",         "ServerVersion",     "Simple",             "InvalidArgument",
      "ConnectionFailed", "ConnectionReset", "Cancelled",     "Shutdown",           "EndOfStream",
      "UnexpectedResponse", "UnexpectedEndOfStream", "Message", "AlreadySubscribed", "HistoricalParseError",
  };
  const auto k = static_cast<std::size_t>(kind);
  // An index past the table gives ?.
  return k < std::size(names) ? names[k] : "?";
}

std::string ClientError::text() const {
  // Each Payload alternative needs a lambda here, or std::visit fails to compile; variants without
  // data print their own name.
  return std::visit(
      Overloaded{
          [](const Io& e) { return e.text; },
          [](const ParseInt& e) { return std::string(to_text(e.error)); },
          [](const FromUtf8& e) { return e.text; },
          [](const ParseTime& e) { return e.text; },
          [](const Poison& e) { return e.text; },
          [](const NotImplemented&) { return std::string("not implemented"); },
          [](const Parse& e) { return fmt::format("parse error: {} - {} - {}", e.index, e.field, e.message); },
          [](const ServerVersion& e) {
            return fmt::format("server version {} required, got {}: {}", e.required, e.server, e.text);
          },
          [](const Simple& e) { return fmt::format("error occurred: {}", e.text); },
          [](const InvalidArgument& e) { return fmt::format("InvalidArgument: {}", e.text); },
          [](const ConnectionFailed&) { return std::string("ConnectionFailed"); },
          [](const ConnectionReset&) { return std::string("ConnectionReset"); },
          [](const Cancelled&) { return std::string("Cancelled"); },
          [](const Shutdown&) { return std::string("Shutdown"); },
          [](const EndOfStream&) { return std::string("EndOfStream"); },
          [](const UnexpectedResponse& e) { return fmt::format("UnexpectedResponse: {}", e.message.debug_string()); },
          [](const UnexpectedEndOfStream&) { return std::string("UnexpectedEndOfStream"); },
          [](const Message& e) { return fmt::format("[{}] {}", e.code, e.text); },
          [](const AlreadySubscribed&) { return std::string("AlreadySubscribed"); },
          [](const HistoricalParseError& e) { return fmt::format("HistoricalParseError: {}", historical_text(e)); },
      },
      payload);
}

ClientError::ClientError() : payload(Simple{}) {}

ClientError ClientError::poison() {
  return {Poison{"Mutex poison error: poisoned lock: another task failed inside"}};
}

std::string to_text(const ClientError& e) { return e.text(); }

ClientError io_error_from_errno(int error_number) {
  // Starts as Other so any errno not listed maps there; UnexpectedEof and WriteZero never come out
  // of this mapping.
  IoErrorKind kind = IoErrorKind::Other;
  switch (error_number) {
    case EAGAIN: kind = IoErrorKind::WouldBlock; break;
    case ETIMEDOUT: kind = IoErrorKind::TimedOut; break;
    case ECONNRESET: kind = IoErrorKind::ConnectionReset; break;
    case ECONNABORTED: kind = IoErrorKind::ConnectionAborted; break;
    case EPIPE: kind = IoErrorKind::BrokenPipe; break;
    case ECONNREFUSED: kind = IoErrorKind::ConnectionRefused; break;
    case EINVAL: kind = IoErrorKind::InvalidInput; break;
    default: break;
  }
  // The text is the OS wording whatever kind was chosen.
  return ClientError::io(kind, os_text(error_number));
}

std::optional<IoErrorKind> io_kind(const ClientError& e) {
  // get_if returns null for every variant but Io, which then gives nullopt.
  if (const auto* io = e.get_if<ClientError::Io>()) return io->kind;
  return std::nullopt;
}

}  // namespace twslink
