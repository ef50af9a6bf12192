// The DXtrade stream thread: stream messages become StateEvents on the event
// channel, with Pongs, keepalives, a Tick per quiet read and a periodic
// refresh of the platform's HTTP session, tried again every few seconds while
// it fails. It never reconnects.
#pragma once

#include <optional>
#include <string>

#include "core/broker.h"  // StreamStart
#include "channel/channel.h"
#include "core/dxtrade/cookies.h"
#include "core/dxtrade/state_events.h"
#include "core/dxtrade/timing.h"
#include "core/dxtrade/websocket.h"
#include "core/state.h"

namespace core::dxtrade {

// What the thread takes besides its socket. The cells are second references
// to the broker's; the thread never reads current_account, and notes every
// event in stream_lists (when set) before sending it.
struct StreamThreadContext {
  std::string base_url;
  std::string csrf_token;
  std::string tracking_id;
  SharedCookieJar cookie_jar;
  SharedAccountCell current_account;
  SessionTiming timing;
  SharedStreamLists stream_lists;
};

// Sets the stream read timeout, creates the channel and starts the thread.
StreamStart start_dxtrade_stream(WebSocket socket, StreamThreadContext context);

// The thread's body: returns when the platform closes, a read fails or the
// receiver is gone, after sending a Close.
void run_stream_thread(WebSocket socket, quinvane::Sender<StateEvent> events, StreamThreadContext context);

// GET of "/api/users/settings" that keeps the platform's session alive; its
// Set-Cookie headers go into the jar. Writes its lines through log_message.
// Returns why it failed ("HTTP 401", or the client's description when
// nothing answered); none on success.
std::optional<std::string> refresh_http_session(const StreamThreadContext& context);

}  // namespace core::dxtrade
