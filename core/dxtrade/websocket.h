// A blocking WebSocket client (plain for "ws", TLS for "wss") that reads one
// message at a time with a read time-out that leaves the connection usable.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/errors.h"

namespace core::dxtrade {

using namespace std::chrono_literals;

enum class WsFrameKind { Text, Binary, Ping, Pong, Close };

struct WsMessage {
  WsFrameKind kind = WsFrameKind::Text;
  std::string payload;  // the text, the data, the ping/pong payload, or the close reason
};

struct WsReadError {
  bool timed_out = false;  // the read time-out ran out; the connection is still usable
  bool receiving = false;  // timed out with part of a message already in
  std::string description;
};

// What the handshake carries besides the headers every upgrade needs.
struct WsHandshake {
  std::string url;     // "ws://..." or "wss://..."
  std::string host;    // Host header of the first attempt
  std::string cookie;  // sent, even empty, while the redirects stay on the same origin
  std::string origin;  // Origin header, unchanged by redirects
};

struct WsOptions {
  std::chrono::milliseconds handshake_timeout = 30s;  // per attempt: resolve, connect, TLS, upgrade
  std::chrono::milliseconds write_timeout = 10s;
  std::chrono::milliseconds close_wait = 1s;  // how long our Close waits for the peer's
  int max_redirects = 3;
  std::size_t max_message_size = std::size_t{64} << 20;
};

class WebSocket {
 public:
  // Opens the connection. A request that cannot be made fails with
  // "Failed to build WS request: {}" before anything is sent; every other
  // failure is websocket_error_from with the client's description.
  static std::expected<WebSocket, CoreError> connect(const WsHandshake& handshake, const WsOptions& options = {});

  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;
  ~WebSocket();

  // One message or control frame. A time-out ("timed out") leaves the stream
  // usable; a Close from the peer arrives as a message, also when the peer
  // drops the connection right behind it; anything else ends it. A Ping is
  // handed out after the connection has answered it with a Pong.
  std::expected<WsMessage, WsReadError> read();
  // The same, waiting no later than `deadline` either: a read inside a window
  // ends with the window. A message that comes later stays for the next read.
  // A stop request on `stop` ends it at once as a time-out while no part of a
  // message is in; one that has begun is read on until its end or the deadline.
  std::expected<WsMessage, WsReadError> read_until(std::chrono::steady_clock::time_point deadline,
                                                   std::stop_token stop = {});

  // How long one read may wait for data; must be above zero.
  void set_read_timeout(std::chrono::nanoseconds timeout);

  std::expected<void, std::string> send_text(std::string_view text);
  std::expected<void, std::string> send_pong(std::string_view payload);
  // A Close without code or reason; waits at most close_wait for the peer's
  // Close, then drops the connection.
  std::expected<void, std::string> send_close();

 private:
  struct Impl;
  explicit WebSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The Host value of a base URL: the text after the first "://" (all of it
// when there is none) up to its first "/".
std::string host_of_base_url(std::string_view base_url);

}  // namespace core::dxtrade
