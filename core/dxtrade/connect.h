// Opening the DXtrade stream for a logged-in session and letting its first
// messages fill a fresh BrokerState.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/broker.h"  // BrokerConnection
#include "core/config.h"
#include "core/dxtrade/cookies.h"
#include "core/dxtrade/http_client.h"
#include "core/dxtrade/timing.h"
#include "core/dxtrade/websocket.h"
#include "core/dxtrade/ws_event.h"
#include "core/errors.h"
#include "core/state.h"

namespace core::dxtrade {

// What connect_stream hands back; the socket has a read timeout of
// initial_read_timeout and belongs to the caller from then on.
struct StreamConnection {
  BrokerState state;        // connection_status "Connected"
  std::string tracking_id;  // empty when no frame carried one
  WebSocket socket;
  // The MessageDropped events of the messages the connect could not read, in
  // order: they change no state, and are said once the stream thread runs.
  // At most kMaxConnectDrops; the last one holds the rest.
  std::vector<StateEvent> dropped;
};

inline constexpr std::size_t kMaxConnectDrops = 100;

// base_url with "https://" → "wss://", "http://" → "ws://", then
// "/client/connector" and the Atmosphere query.
std::string stream_url(std::string_view base_url);

WsOptions ws_options(const SessionTiming& timing);

std::expected<StreamConnection, CoreError> connect_stream(std::string_view base_url, std::string_view cookie_header,
                                                          const SessionTiming& timing = {});

// Applies the state events of one message to the connection's state, in
// order; a drop changes no state: it is kept in `dropped`, and written to
// standard error as "[connect] Stream message dropped: ..." while kept one by one.
void apply_message_events(StreamConnection& connection, WsEvent event);

// A failure to set it is ignored.
void set_stream_read_timeout(WebSocket& socket, std::chrono::nanoseconds timeout);

// The whole DXtrade connect: start page and CSRF token, login, stream, the
// account and stock-route steps, the live-account guard, and the broker with
// its one-shot stream start. Blocks the calling thread throughout.
std::expected<BrokerConnection, CoreError> connect_dxtrade(const Config& config, const SessionTiming& timing = {});

// The CSRF token of the start page: the value after the first `content="`
// that follows the first `name="csrf"`; empty text when there is none.
std::string csrf_token_from_page(std::string_view page);

// What the two settlement steps of the connect work on; all owned by the connect.
struct ConnectSession {
  HttpClient& http_client;
  std::string_view base_url;
  std::string_view csrf_token;
  CookieMap& jar;
  const SessionTiming& timing;
};

// Switches the platform session to `target`, waits, drains the stream and,
// when the account changed, reopens the stream keeping the short-locate lists.
std::expected<void, CoreError> settle_connect_account(const std::string& target, StreamConnection& stream,
                                                      const ConnectSession& session);

// The route for stock orders; writes the platform's stock-route setting when
// the target account has none. Never fails.
std::optional<std::string> settle_stock_route(StreamConnection& stream, const std::optional<std::string>& target,
                                              const ConnectSession& session);

}  // namespace core::dxtrade
