// Opening the DXtrade stream for a logged-in session and letting its first
// messages fill a fresh BrokerState.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "dxtrade/timing.h"
#include "dxtrade/websocket.h"
#include "dxtrade/ws_event.h"
#include "errors.h"
#include "state.h"

namespace core::dxtrade {

// What connect_stream hands back; the socket has a read timeout of
// initial_read_timeout and belongs to the caller from then on.
struct StreamConnection {
  BrokerState state;        // connection_status "Connected"
  std::string tracking_id;  // empty when no frame carried one
  WebSocket socket;
};

// base_url with "https://" → "wss://", "http://" → "ws://", then
// "/client/connector" and the Atmosphere query.
std::string stream_url(std::string_view base_url);

WsOptions ws_options(const SessionTiming& timing);

std::expected<StreamConnection, CoreError> connect_stream(std::string_view base_url, std::string_view cookie_header,
                                                          const SessionTiming& timing = {});

// Applies the state events of one message, in order.
void apply_message_events(BrokerState& state, WsEvent event);

// A failure to set it is ignored.
void set_stream_read_timeout(WebSocket& socket, std::chrono::nanoseconds timeout);

}  // namespace core::dxtrade
