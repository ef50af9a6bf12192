// The DXtrade stream thread: stream messages become StateEvents on the event
// channel, with Pongs, keepalives, a Tick per quiet read and a periodic
// refresh of the platform's HTTP session, tried again every few seconds while
// it fails. It never reconnects; a disconnect ends it through its StreamEnd.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/broker.h"  // StreamStart
#include "channel/channel.h"
#include "core/dxtrade/cookies.h"
#include "core/dxtrade/state_events.h"
#include "core/dxtrade/timing.h"
#include "core/dxtrade/websocket.h"
#include "core/state.h"

namespace core::dxtrade {

// How a disconnect ends the stream thread without losing what came: the
// thread starts no new message, reads to its end one that had begun to
// arrive, hands the message it holds over whole (every event on the
// channel), and then is done. Shared by the broker and the thread.
class StreamEnd {
 public:
  // Requested first thing by stop_and_wait: it ends every request the thread
  // makes and wakes its read, whatever the platform does.
  std::stop_token stop_token() const { return stop_source_.get_token(); }

  // The broker's side: asks the thread to end and waits until it is done, or
  // `until` has passed while it holds no message; a message it had not read
  // whole by then is given up. One read is handed over however long its
  // decoding takes: past `until` that is work on a message already here, and
  // the order log counts what it cannot write in time. True when done.
  bool stop_and_wait(std::chrono::steady_clock::time_point until);

  // The thread's side. Whether to read on, `receiving` a message begun.
  bool keep_reading(bool receiving) const;
  // Whether the wait is still on, so that a message read may be handed over:
  // from a true answer up to end_hand_over the wait goes on.
  bool begin_hand_over();
  void end_hand_over();
  // Nothing more comes on the channel.
  void set_done();

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  bool given_up_ = false;
  bool holding_ = false;
  bool done_ = false;
  std::stop_source stop_source_;
};
using SharedStreamEnd = std::shared_ptr<StreamEnd>;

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
  // Always set by the connect; the thread makes its own when none is given.
  SharedStreamEnd end;
  // When set, counts the stream's reads: an idle stream reads only when
  // something is due, never to look for the stop.
  std::shared_ptr<std::atomic<std::uint64_t>> read_count;
  // Sent before the first read, not noted: what the connect has to say (its drops).
  std::vector<StateEvent> first_events;
};

// Sets the stream read timeout, creates the channel and starts the thread.
StreamStart start_dxtrade_stream(WebSocket socket, StreamThreadContext context);

// The thread's body: returns when the platform closes, a read fails, the
// receiver is gone or the StreamEnd asks it to, after sending a Close.
void run_stream_thread(WebSocket socket, quinvane::Sender<StateEvent> events, StreamThreadContext context);

// GET of "/api/users/settings" that keeps the platform's session alive; its
// Set-Cookie headers go into the jar. Writes its lines through log_message.
// The stop of context.end, when there is one, ends it.
// Returns why it failed ("HTTP 401", or the client's description when
// nothing answered); none on success.
std::optional<std::string> refresh_http_session(const StreamThreadContext& context);

}  // namespace core::dxtrade
