#include "core/dxtrade/stream_thread.h"

#include <fmt/format.h>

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

std::optional<std::string> refresh_http_session(const StreamThreadContext& context) {
  std::string cookie;
  {
    std::lock_guard lock(context.cookie_jar->mutex);
    cookie = cookie_header(context.cookie_jar->cookies);
  }
  HttpClient client({.request_timeout = context.timing.refresh_request_timeout,
                     .connect_timeout = context.timing.http_connect_timeout});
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
  auto last_keepalive = Clock::now();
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

  while (true) {
    auto message = socket.read();
    if (message) {
      // Anything the platform sends shows it is there.
      if (message->kind != WsFrameKind::Close && !answered()) break;
      if (message->kind == WsFrameKind::Text) {
        if (!send_events(events, message->payload, context.stream_lists.get())) break;
      } else if (message->kind == WsFrameKind::Close) {
        write_stderr("[ws] Server sent Close frame \u2014 stream ending\n");
        break;
      }
      // A Ping needs nothing here: the connection answered it while reading it.
    } else if (message.error().timed_out) {
      if (!events.send(StateEvent{events::Tick{}})) break;
    } else {
      write_stderr(fmt::format("[ws] Stream error (closing): {}\n", message.error().description));
      break;
    }

    if (Clock::now() - last_keepalive >= timing.keepalive_interval) {
      if (auto sent = socket.send_text("X"); !sent) {
        write_stderr(fmt::format("[ws] keepalive send FAILED: {}\n", sent.error()));
      }
      last_keepalive = Clock::now();
    }
    if (Clock::now() - last_refresh >= (silent ? timing.silent_refresh_interval : timing.refresh_interval)) {
      // An open socket alone does not show the platform is there: say what the refresh found.
      auto failure = refresh_http_session(context);
      last_refresh = Clock::now();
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
