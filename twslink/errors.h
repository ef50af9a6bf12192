// ClientError: the one error type of every TWS API client operation, worded in one place
// (`ClientError::text`). Twenty variants; the order is the tag (`ClientErrorKind`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "twslink/messages.h"  // ResponseMessage, held whole by UnexpectedResponse

namespace twslink {

// The kind of an operating-system I/O failure, as the dispatcher and the handshake tell them
// apart: quiet seconds (WouldBlock, TimedOut), a lost connection (ConnectionReset,
// ConnectionAborted, BrokenPipe, UnexpectedEof) and everything else.
enum class IoErrorKind : std::uint8_t {
  WouldBlock,
  TimedOut,
  ConnectionReset,
  ConnectionAborted,
  BrokenPipe,
  UnexpectedEof,
  ConnectionRefused,
  InvalidInput,
  WriteZero,
  Other,
};

std::string_view debug_name(IoErrorKind kind);

// Why a number parser of messages.h refused a text. The texts match the server library's
// parsers and appear inside errors.
enum class IntParseError : std::uint8_t { Empty, InvalidDigit, PosOverflow, NegOverflow };
enum class FloatParseError : std::uint8_t { Empty, Invalid };

// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type", "number too small to fit in target type".
std::string_view to_text(IntParseError e);
// "cannot parse float from empty string", "invalid float literal".
std::string_view to_text(FloatParseError e);

enum class ClientErrorKind : std::uint8_t {
  Io,
  ParseInt,
  FromUtf8,
  ParseTime,
  Poison,
  NotImplemented,
  Parse,
  ServerVersion,
  Simple,
  InvalidArgument,
  ConnectionFailed,
  ConnectionReset,
  Cancelled,
  Shutdown,
  EndOfStream,
  UnexpectedResponse,
  UnexpectedEndOfStream,
  Message,
  AlreadySubscribed,
  HistoricalParseError,
};

std::string_view debug_name(ClientErrorKind kind);

// The four forms of a historical-parameter parse error (no operation of this system makes one).
enum class HistoricalParseForm : std::uint8_t { BarSize, Duration, WhatToShow, ParseIntError };

struct ClientError {
  // Display: the OS text ("Connection refused"), or "failed to fill whole buffer" for an end
  // of file met while a frame (or the handshake reply) was being read.
  struct Io {
    IoErrorKind kind = IoErrorKind::Other;
    std::string text;
  };
  struct ParseInt {  // Display: the parser's text
    IntParseError error = IntParseError::InvalidDigit;
  };
  struct FromUtf8 {  // Display: the decoding error's text
    std::string bytes;
    std::string text;
  };
  struct ParseTime {  // Display: the date-time parser's text
    std::string text;
  };
  struct Poison {  // Display: the text itself
    std::string text;
  };
  struct NotImplemented {};
  struct Parse {  // "parse error: {index} - {field} - {message}"
    std::size_t index = 0;
    std::string field;
    std::string message;
  };
  struct ServerVersion {  // "server version {required} required, got {server}: {text}"
    std::int32_t required = 0;
    std::int32_t server = 0;
    std::string text;
  };
  struct Simple {  // "error occurred: {text}"
    std::string text;
  };
  struct InvalidArgument {  // "InvalidArgument: {text}"
    std::string text;
  };
  struct ConnectionFailed {};
  struct ConnectionReset {};
  struct Cancelled {};
  struct Shutdown {};
  struct EndOfStream {};
  struct UnexpectedResponse {  // "UnexpectedResponse: {message's debug form}"
    ResponseMessage message;
  };
  struct UnexpectedEndOfStream {};
  struct Message {  // "[{code}] {text}"
    std::int32_t code = 0;
    std::string text;
  };
  struct AlreadySubscribed {};
  struct HistoricalParseError {  // "HistoricalParseError: {form text}"
    HistoricalParseForm form = HistoricalParseForm::BarSize;
    std::string input;
    std::string detail;  // Duration: the detail; ParseIntError: the integer-parse error text
  };

  using Payload = std::variant<Io, ParseInt, FromUtf8, ParseTime, Poison, NotImplemented, Parse, ServerVersion,
                               Simple, InvalidArgument, ConnectionFailed, ConnectionReset, Cancelled, Shutdown,
                               EndOfStream, UnexpectedResponse, UnexpectedEndOfStream, Message, AlreadySubscribed,
                               HistoricalParseError>;
  Payload payload;

  ClientError();  // Simple with an empty text
  ClientError(Payload p) : payload(std::move(p)) {}

  ClientErrorKind kind() const { return static_cast<ClientErrorKind>(payload.index()); }
  bool is(ClientErrorKind k) const { return kind() == k; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&payload);
  }
  // The Display text.
  std::string text() const;

  // Named constructors.
  static ClientError io(IoErrorKind kind, std::string text) { return {Io{kind, std::move(text)}}; }
  static ClientError parse(std::size_t index, std::string field, std::string message) {
    return {Parse{index, std::move(field), std::move(message)}};
  }
  static ClientError server_version(std::int32_t required, std::int32_t server, std::string text) {
    return {ServerVersion{required, server, std::move(text)}};
  }
  static ClientError simple(std::string text) { return {Simple{std::move(text)}}; }
  static ClientError invalid_argument(std::string text) { return {InvalidArgument{std::move(text)}}; }
  static ClientError message(std::int32_t code, std::string text) { return {Message{code, std::move(text)}}; }
  static ClientError unexpected_response(ResponseMessage m) { return {UnexpectedResponse{std::move(m)}}; }
  static ClientError connection_failed() { return {ConnectionFailed{}}; }
  static ClientError connection_reset() { return {ConnectionReset{}}; }
  static ClientError cancelled() { return {Cancelled{}}; }
  static ClientError shutdown() { return {Shutdown{}}; }
  static ClientError end_of_stream() { return {EndOfStream{}}; }
  static ClientError unexpected_end_of_stream() { return {UnexpectedEndOfStream{}}; }
  static ClientError already_subscribed() { return {AlreadySubscribed{}}; }
  static ClientError not_implemented() { return {NotImplemented{}}; }
  // "Mutex poison error: poisoned lock: another task failed inside"
  static ClientError poison();
};

// The Display text (same as `e.text()`).
std::string to_text(const ClientError& e);

// An I/O error from an errno value: the kind it maps to and the OS text ("Connection refused").
ClientError io_error_from_errno(int error_number);
// The I/O kind of an `Io` error; nullopt for the other variants.
std::optional<IoErrorKind> io_kind(const ClientError& e);

}  // namespace twslink

template <>
struct fmt::formatter<twslink::ClientError> : fmt::formatter<std::string_view> {
  auto format(const twslink::ClientError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
