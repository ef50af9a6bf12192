#include "core/dxtrade/stream_thread.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "core/dxtrade/connect.h"
#include "core/dxtrade/http_client.h"
#include "core/dxtrade/requests.h"
#include "core/dxtrade/state_events.h"
#include "core/dxtrade/stream_decoder.h"
#include "core/log.h"

namespace core::dxtrade {
namespace {

using Clock = std::chrono::steady_clock;

// False when the receiver is gone.
bool send_events(const quinvane::Sender<StateEvent>& events, std::string_view frame_text, StreamLists* lists) {
  // Each message's events go as soon as it is read; the tracking id is not used here.
  bool open = true;
  (void)decode_stream_frame(frame_text, std::chrono::system_clock::now(), [&](WsEvent message) {
    for (auto& event : to_state_events(std::move(message))) {
      if (lists != nullptr) lists->note(event);
      if (!events.send(std::move(event))) return open = false;
    }
    return true;
  });
  return open;
}

}  // namespace

bool StreamEnd::stop_and_wait(std::chrono::steady_clock::time_point until) {
  // Outside the lock: the stop's callbacks wake the thread's read and requests.
  stop_source_.request_stop();
  std::unique_lock lock(mutex_);
  stop_ = true;
  changed_.wait_until(lock, until, [&] { return done_; });
  changed_.wait(lock, [&] { return done_ || !holding_; });
  given_up_ = !done_;
  return done_;
}

bool StreamEnd::keep_reading(bool receiving) const {
  std::lock_guard lock(mutex_);
  return !stop_ || (receiving && !given_up_);
}

bool StreamEnd::begin_hand_over() {
  std::lock_guard lock(mutex_);
  if (given_up_) return false;
  holding_ = true;
  return true;
}

void StreamEnd::end_hand_over() {
  {
    std::lock_guard lock(mutex_);
    holding_ = false;
  }
  changed_.notify_all();
}

void StreamEnd::set_done() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
    holding_ = false;
  }
  changed_.notify_all();
}

std::optional<std::string> refresh_http_session(const StreamThreadContext& context) {
  std::string cookie;
  {
    std::lock_guard lock(context.cookie_jar->mutex);
    cookie = cookie_header(context.cookie_jar->cookies);
  }
  HttpClient client({.request_timeout = context.timing.refresh_request_timeout,
                     .connect_timeout = context.timing.http_connect_timeout,
                     .stop = context.end ? context.end->stop_token() : std::stop_token()});
  auto result = client.send({.method = "GET",
                             .url = context.base_url + "/api/users/settings",
                             .headers = request_headers(RequestKind::SessionRefresh,
                                                        {.cookie = std::move(cookie),
                                                         .csrf_token = context.csrf_token,
                                                         .tracking_id = context.tracking_id})});
  const HttpResponse* answer = result ? &*result : (result.error().response ? &*result.error().response : nullptr);
  if (answer == nullptr) {
    log_message(fmt::format("[ws] HTTP session refresh FAILED: {} (connection/timeout error)", result.error().description));
    return result.error().description;
  }
  const std::size_t count = count_set_cookies(*answer);
  {
    std::lock_guard lock(context.cookie_jar->mutex);
    merge_set_cookies(context.cookie_jar->cookies, *answer);
  }
  if (!result) {
    log_message(fmt::format("[ws] HTTP session refresh FAILED: HTTP {} (cookies updated: {})", answer->status,
                            count > 0 ? "true" : "false"));
    return fmt::format("HTTP {}", answer->status);
  }
  if (count > 0) log_message(fmt::format("[ws] HTTP session refresh: {} Set-Cookie headers merged", count));
  return std::nullopt;
}

void run_stream_thread(WebSocket socket, quinvane::Sender<StateEvent> events, StreamThreadContext context) {
  const auto& timing = context.timing;
  if (!context.end) context.end = std::make_shared<StreamEnd>();
  const SharedStreamEnd end = context.end;
  // The disconnect's stop: it wakes the read and ends the refresh under way.
  const std::stop_token stop = end->stop_token();
  // However the loop ends, a disconnect waiting for the hand-over may go on.
  const struct Done {
    StreamEnd& end;
    ~Done() { end.set_done(); }
  } done{*end};
  auto last_keepalive = Clock::now();
  // The Tick comes once per stream_read_timeout of quiet.
  auto quiet_since = last_keepalive;
  auto last_refresh = last_keepalive - timing.refresh_head_start;
  // Why the front end was told the platform does not answer; none once it
  // was told it answers again.
  std::optional<std::string> silent;
  // The front end hears once that the silence ended, whatever showed it.
  const auto answered = [&] {
    if (!silent) return true;
    silent.reset();
    return static_cast<bool>(events.send(StateEvent{events::PlatformAnswering{}}));
  };
  const auto refresh_every = [&] { return silent ? timing.silent_refresh_interval : timing.refresh_interval; };

  // What the connect could not read is said before anything the stream reads.
  bool open = true;
  for (StateEvent& event : context.first_events) open = open && events.send(std::move(event));
  // A message had begun to arrive when the last read timed out.
  bool receiving = false;
  // After a disconnect's stop only a message that had begun is read, to its end.
  while (open && end->keep_reading(receiving)) {
    // A read lasts until the next thing due; the stop wakes it sooner.
    auto deadline = std::min({quiet_since + timing.stream_read_timeout, last_keepalive + timing.keepalive_interval,
                              last_refresh + refresh_every()});
    // A message that began before the stop is looked at often, so that the
    // wait giving it up is seen.
    if (stop.stop_requested()) deadline = std::min(deadline, Clock::now() + timing.stop_check_interval);
    if (context.read_count) context.read_count->fetch_add(1, std::memory_order_relaxed);
    auto message = socket.read_until(deadline, stop);
    receiving = !message && message.error().receiving;
    if (message) {
      quiet_since = Clock::now();
      // Anything the platform sends shows it is there.
      if (message->kind != WsFrameKind::Close && !answered()) break;
      if (message->kind == WsFrameKind::Text) {
        // Read after the disconnect gave up waiting: nobody takes it any more.
        if (!end->begin_hand_over()) break;
        const bool sent = send_events(events, message->payload, context.stream_lists.get());
        end->end_hand_over();
        if (!sent) break;
      } else if (message->kind == WsFrameKind::Close) {
        write_stderr("[ws] Server sent Close frame \u2014 stream ending\n");
        break;
      }
      // A Ping needs nothing here: the connection answered it while reading it.
    } else if (message.error().timed_out) {
      if (!stop.stop_requested() && Clock::now() - quiet_since >= timing.stream_read_timeout) {
        quiet_since = Clock::now();
        if (!events.send(StateEvent{events::Tick{}})) break;
      }
    } else {
      write_stderr(fmt::format("[ws] Stream error (closing): {}\n", message.error().description));
      // The front end says why the stream ended; a disconnect needs no word.
      if (!stop.stop_requested()) (void)events.send(StateEvent{events::StreamFailed{message.error().description}});
      break;
    }
    // After the stop nothing more goes out.
    if (stop.stop_requested()) continue;

    if (Clock::now() - last_keepalive >= timing.keepalive_interval) {
      if (auto sent = socket.send_text("X"); !sent) {
        write_stderr(fmt::format("[ws] keepalive send FAILED: {}\n", sent.error()));
      }
      last_keepalive = Clock::now();
    }
    if (Clock::now() - last_refresh >= refresh_every()) {
      // An open socket alone does not show the platform is there: say what the refresh found.
      auto failure = refresh_http_session(context);
      last_refresh = Clock::now();
      // A refresh the disconnect ended says nothing of the platform.
      if (stop.stop_requested()) continue;
      bool sent = true;
      if (!failure) {
        sent = answered();
      } else if (!silent) {
        // Said once, not at every retry: a retry's word would replace what came since.
        silent = failure;
        sent = static_cast<bool>(events.send(StateEvent{events::PlatformSilent{std::move(*failure)}}));
      }
      if (!sent) break;
    }
  }
  // Everything read is on the channel: the disconnect's wait is over.
  end->set_done();
  (void)socket.send_close();
}

StreamStart start_dxtrade_stream(WebSocket socket, StreamThreadContext context) {
  set_stream_read_timeout(socket, context.timing.stream_read_timeout);
  auto [sender, receiver] = quinvane::make_channel<StateEvent>();
  std::thread thread(
      [socket = std::move(socket), sender = std::move(sender), context = std::move(context)]() mutable {
        run_stream_thread(std::move(socket), std::move(sender), std::move(context));
      });
  return StreamStart{.events = std::move(receiver), .thread = ThreadHandle(std::move(thread))};
}

}  // namespace core::dxtrade
