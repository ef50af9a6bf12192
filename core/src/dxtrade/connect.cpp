#include "dxtrade/connect.h"

#include <fmt/format.h>

#include "dxtrade/state_events.h"
#include "dxtrade/stream_decoder.h"

namespace core::dxtrade {
namespace {

using Clock = std::chrono::steady_clock;

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

enum class WindowEnd { Deadline, Accounts, Stopped };

// Reads until the deadline, a Close, a read failure or (when asked) the first
// frame that held an ACCOUNTS message.
WindowEnd read_window(StreamConnection& c, Clock::time_point deadline, bool first_window) {
  while (Clock::now() <= deadline) {
    auto message = c.socket.read();
    if (!message) {
      if (message.error().timed_out) continue;
      return WindowEnd::Stopped;
    }
    if (message->kind == WsFrameKind::Close) return WindowEnd::Stopped;
    if (message->kind != WsFrameKind::Text) continue;
    auto frame = decode_stream_frame(message->payload);
    if (frame.tracking_id && (first_window || c.tracking_id.empty())) c.tracking_id = *frame.tracking_id;
    bool accounts = false;
    for (auto& event : frame.events) {
      accounts = accounts || is_accounts_message(event);
      apply_message_events(c.state, std::move(event));
    }
    if (first_window && accounts) return WindowEnd::Accounts;
  }
  return WindowEnd::Deadline;
}

}  // namespace

std::string stream_url(std::string_view base_url) {
  std::string url = replace_all(replace_all(std::string(base_url), "https://", "wss://"), "http://", "ws://");
  url +=
      "/client/connector?X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript"
      "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
      "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true&sessionState=dx-new&guest-mode=false";
  return url;
}

WsOptions ws_options(const SessionTiming& timing) {
  return WsOptions{.handshake_timeout = timing.ws_handshake_timeout,
                   .write_timeout = timing.ws_write_timeout,
                   .close_wait = timing.ws_close_wait};
}

void apply_message_events(BrokerState& state, WsEvent event) {
  for (auto& e : to_state_events(std::move(event))) apply_event(state, std::move(e));
}

void set_stream_read_timeout(WebSocket& socket, std::chrono::nanoseconds timeout) { socket.set_read_timeout(timeout); }

std::expected<StreamConnection, CoreError> connect_stream(std::string_view base_url, std::string_view cookie_header,
                                                          const SessionTiming& timing) {
  WsHandshake handshake{.url = stream_url(base_url),
                        .host = host_of_base_url(base_url),
                        .cookie = std::string(cookie_header),
                        .origin = std::string(base_url)};
  auto socket = WebSocket::connect(handshake, ws_options(timing));
  if (!socket) return std::unexpected(socket.error());

  StreamConnection c{.state = BrokerState::make_new(), .tracking_id = {}, .socket = std::move(*socket)};
  set_stream_read_timeout(c.socket, timing.initial_read_timeout);
  if (read_window(c, Clock::now() + timing.first_read_window, true) == WindowEnd::Accounts) {
    read_window(c, Clock::now() + timing.second_read_window, false);
  }
  c.state.connection_status = "Connected";
  return c;
}

}  // namespace core::dxtrade
