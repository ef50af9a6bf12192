/*
 * Logs in to the DXtrade web platform, opens its WebSocket stream, and builds the DxTradeBroker
 * together with a deferred start of the stream thread. connect_dxtrade loads credentials, fetches
 * the start page for its cookies and CSRF token, logs in, then connects the stream, which reads
 * frames for one or two short windows into a fresh BrokerState. It then switches to the configured
 * or current account, reopening the stream when the account differs, and refuses non-paper
 * accounts unless live trading is allowed. Finally it settles the default stock route, moves the
 * cookie map into a shared jar used by both broker and stream thread, and moves the open socket
 * into the StartStream closure.
 */
#include "core/dxtrade/connect.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "core/credentials.h"
#include "core/dxtrade/broker.h"
#include "core/dxtrade/requests.h"
#include "core/dxtrade/state_events.h"
#include "core/dxtrade/stream_decoder.h"
#include "core/dxtrade/stream_thread.h"
#include "core/log.h"
#include "core/text.h"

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

// A message the connect could not read, kept to be said: what comes past
// kMaxConnectDrops is counted into the last one kept.
void keep_drop(std::vector<StateEvent>& dropped, events::MessageDropped drop) {
  if (dropped.size() < kMaxConnectDrops) {
    dropped.emplace_back(std::move(drop));
    return;
  }
  // Once the list is full, the last entry absorbs the counts: a drop of 2 messages and 5 records
  // adds 2 and 5 to its totals. Every entry is put there by keep_drop, so std::get finds a
  // MessageDropped.
  auto& last = std::get<events::MessageDropped>(dropped.back());
  last.messages += drop.messages;
  last.records += drop.records;
}

// Reads the stream until the deadline, a Close or a read failure, applying the
// events of each text frame to the state in order, and keeping its drops to
// be said by the stream thread. No read waits past the
// deadline; a frame that comes later stays for the stream thread. After each
// text frame, `after_frame(tracking_id, had_accounts)` may end the reading (true).
template <class AfterFrame>
void read_frames(StreamConnection& c, Clock::time_point deadline, AfterFrame&& after_frame) {
  while (Clock::now() < deadline) {
    auto message = c.socket.read_until(deadline);
    if (!message) {
      // A timed-out read just retries while the deadline lasts; any other read error ends the
      // reading without reporting anything to the caller.
      if (message.error().timed_out) continue;
      return;
    }
    if (message->kind == WsFrameKind::Close) return;
    if (message->kind != WsFrameKind::Text) continue;
    bool accounts = false;
    // Each decoded event is checked for the accounts message before it is applied, and the flag
    // stays set for the rest of the frame; the frame's tracking id, if any, is what
    // decode_stream_frame returns.
    const auto tracking_id = decode_stream_frame(message->payload, std::chrono::system_clock::now(), [&](WsEvent event) {
      accounts = accounts || is_accounts_message(event);
      apply_message_events(c, std::move(event));
      return true;
    });
    if (after_frame(tracking_id, accounts)) return;
  }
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

void apply_message_events(StreamConnection& connection, WsEvent event) {
  for (auto& e : to_state_events(std::move(event))) {
    if (auto* drop = std::get_if<events::MessageDropped>(&e)) {
      // Standard error has it at once: a connect that fails after it still says it.
      if (connection.dropped.size() < kMaxConnectDrops)
        write_stderr(fmt::format("[connect] {}\n", dropped_message_text(*drop)));
      keep_drop(connection.dropped, std::move(*drop));
    } else {
      apply_event(connection.state, std::move(e));
    }
  }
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

  // Every connection starts from a new BrokerState, so a reopened stream loses whatever the
  // previous one had gathered.
  StreamConnection c{.state = BrokerState::make_new(), .tracking_id = {}, .socket = std::move(*socket)};
  set_stream_read_timeout(c.socket, timing.initial_read_timeout);
  // The first window ends early at the first frame with the accounts; only
  // then does a second one follow, which keeps the first tracking id found.
  bool accounts_seen = false;
  read_frames(c, Clock::now() + timing.first_read_window, [&](const std::optional<std::string>& tracking, bool accounts) {
    if (tracking) c.tracking_id = *tracking;
    // Returning the frame's flag both records it and ends the window at the first frame with
    // accounts; within this window a later tracking id overwrites an earlier one.
    return accounts_seen = accounts;
  });
  // If the first window ran out, or the reading ended on a Close or error, without any accounts
  // frame, no second window is read.
  if (accounts_seen) {
    read_frames(c, Clock::now() + timing.second_read_window, [&](const std::optional<std::string>& tracking, bool) {
      if (tracking && c.tracking_id.empty()) c.tracking_id = *tracking;
      return false;
    });
  }
  // Set however the reading ended: at the deadline, on a Close, or on a read failure.
  c.state.connection_status = "Connected";
  return c;
}

}  // namespace core::dxtrade

// ---- login and connect -------------------------------------------------------------

namespace core::dxtrade {
namespace {

using Clock = std::chrono::steady_clock;

std::string trim_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

void write_line(const std::string& line) { write_stderr(line + "\n"); }

}  // namespace

// Finds the first name="csrf" and then the first content=" after it, which may lie in a later tag;
// start skips the 9 characters of content=". Any missing piece gives an empty token, not an error.
std::string csrf_token_from_page(std::string_view page) {
  auto name = page.find(R"(name="csrf")");
  if (name == std::string_view::npos) return {};
  auto content = page.find(R"(content=")", name);
  if (content == std::string_view::npos) return {};
  const auto start = content + 9;
  auto end = page.find('"', start);
  if (end == std::string_view::npos) return {};
  return std::string(page.substr(start, end - start));
}

std::expected<void, CoreError> settle_connect_account(const std::string& target, StreamConnection& stream,
                                                      const ConnectSession& session) {
  const auto current = current_account_id(stream.state);
  // A new WebSocket is needed when the stream reports no current account or a different one; the
  // POST below is sent in either case.
  const bool needs_new_ws = !current || *current != target;
  write_line(fmt::format("[connect] Account switch: target={}, current={}, needs_new_ws={}", target,
                         debug_optional(current), needs_new_ws));
  write_line(fmt::format("[connect] Pre-drain short locate: {} destinations, {} requests",
                         stream.state.short_locate_destinations.size(), stream.state.short_locate_requests.size()));

  if (auto switched = post_account_switch(session.http_client, session.base_url, session.csrf_token, target,
                                          session.jar);
      !switched) {
    return switched;
  }
  // The pause before draining gives the platform time to push the switched account's frames onto
  // the stream.
  std::this_thread::sleep_for(session.timing.switch_settle_sleep);

  // A short read timeout during the drain lets the frames that follow the switch be applied to the
  // state; the normal initial timeout is restored afterwards for later reads.
  set_stream_read_timeout(stream.socket, session.timing.drain_read_timeout);
  read_frames(stream, Clock::now() + session.timing.drain_duration,
              [](const std::optional<std::string>&, bool) { return false; });
  set_stream_read_timeout(stream.socket, session.timing.initial_read_timeout);
  write_line(fmt::format("[connect] Post-drain short locate: {} destinations, {} requests",
                         stream.state.short_locate_destinations.size(), stream.state.short_locate_requests.size()));

  if (needs_new_ws) {
    // The short-locate lists are copied out because the reopened stream starts from a new
    // BrokerState and may not resend them.
    auto saved_destinations = stream.state.short_locate_destinations;
    auto saved_requests = stream.state.short_locate_requests;
    // What the first stream could not read is said too: its short locates carry over.
    auto saved_drops = std::move(stream.dropped);
    write_line(fmt::format("[connect] Saved {} destinations and {} locates before new WS", saved_destinations.size(),
                           saved_requests.size()));
    (void)stream.socket.send_close();
    auto reopened = connect_stream(session.base_url, cookie_header(session.jar), session.timing);
    if (!reopened) return std::unexpected(reopened.error());
    stream = std::move(*reopened);
    // The new stream's drops are folded in after the old ones under the same cap, so the first
    // stream's drops keep their place at the front.
    for (auto& drop : stream.dropped) keep_drop(saved_drops, std::get<events::MessageDropped>(std::move(drop)));
    stream.dropped = std::move(saved_drops);
    write_line(fmt::format("[connect] New WS handshake: {} destinations, {} requests",
                           stream.state.short_locate_destinations.size(), stream.state.short_locate_requests.size()));
    // A saved list is put back only when the new stream's list is empty; a non-empty new list is
    // kept as is and nothing from the saved one is merged into it.
    if (stream.state.short_locate_destinations.empty() && !saved_destinations.empty()) {
      stream.state.short_locate_destinations = std::move(saved_destinations);
    }
    if (stream.state.short_locate_requests.empty() && !saved_requests.empty()) {
      stream.state.short_locate_requests = std::move(saved_requests);
    }
  }
  write_line(fmt::format("[connect] Final short locate: {} destinations, {} requests",
                         stream.state.short_locate_destinations.size(), stream.state.short_locate_requests.size()));
  return {};
}

std::optional<std::string> settle_stock_route(StreamConnection& stream, const std::optional<std::string>& target,
                                              const ConnectSession& session) {
  auto stock_route_of = [&](const std::string& account) -> std::optional<std::string> {
    auto a = stream.state.default_routes.find(account);
    if (a == stream.state.default_routes.end()) return std::nullopt;
    auto r = a->second.find("STOCK");
    if (r == a->second.end()) return std::nullopt;
    return r->second;
  };
  std::optional<std::string> route;
  // The route returned starts as the stock route of whichever account the stream now reports as
  // current.
  if (auto current = current_account_id(stream.state)) route = stock_route_of(*current);
  // Nothing is written when the user already has a stock route or there is no target, and route
  // may then still be empty.
  if (user_has_stock_route(stream.state) || !target) return route;

  // The value written is the target's own known stock route, or "SMART" when it has none.
  const std::string written = stock_route_of(*target).value_or("SMART");
  nlohmann::json settings = nlohmann::json::object();
  // For a target "A1" the key is "DEFAULT_ORDER_ROUTE_A1 STOCK".
  settings[fmt::format("DEFAULT_ORDER_ROUTE_{} STOCK", *target)] = written;
  nlohmann::json message = {{"body", {{"settings", settings}}}, {"type", "SAVE_USER_SETTINGS"}};
  // The replace error handler makes dump substitute invalid UTF-8 instead of throwing.
  const auto text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The socket write is tried first; only when send_text fails does it fall back to a REST PUT,
  // whose failure is logged as a warning and not returned.
  if (stream.socket.send_text(text)) {
    std::this_thread::sleep_for(session.timing.route_write_wait);
  } else {
    nlohmann::json rest = {{"settings", settings}};
    auto put = session.http_client.send(
        {.method = "PUT",
         .url = fmt::format("{}/api/users/settings", session.base_url),
         .headers = request_headers(RequestKind::SettingsWrite,
                                    {.cookie = cookie_header(session.jar), .csrf_token = session.csrf_token}),
         .body = rest.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
    if (!put) {
      write_line(fmt::format("[connect] WARNING: Could not set default stock route via REST: {}", put.error().description));
    }
  }
  // The written value is returned only when the current account had no stock route; otherwise the
  // current account's route wins, even if it differs from what was written for the target.
  if (!route) route = written;
  return route;
}

namespace {

struct StartPage {
  CookieMap jar;
  std::string csrf_token;
};

// The start page: its cookies and the CSRF token in it.
std::expected<StartPage, CoreError> open_start_page(HttpClient& client, const std::string& base) {
  auto page = client.send({.method = "GET", .url = base, .headers = request_headers(RequestKind::PageLoad)});
  // A failed GET, including an error status, ends the connect before any cookie is kept.
  if (!page) return std::unexpected(page.error().error());
  StartPage start;
  merge_set_cookies(start.jar, *page);
  auto text = page->text();
  if (!text) return std::unexpected(text.error());
  // The token may be empty when the page lacks the csrf meta tag; the connect goes on with it.
  start.csrf_token = csrf_token_from_page(*text);
  return start;
}

// The login; its cookies join the jar whatever the answer says.
std::expected<void, CoreError> log_in(HttpClient& client, const std::string& base, CookieMap& jar,
                                      const Credentials& credentials) {
  auto login = client.send(login_request(base, jar, credentials));
  if (!login) return std::unexpected(login.error().error());
  merge_set_cookies(jar, *login);
  // The answer is judged only after its cookies have joined the jar, so a rejected login still
  // leaves them there.
  return read_login_answer(*login);
}

// Without allow_live, the session must end up on a paper account, and so
// must the configured one.
std::expected<void, CoreError> check_paper_only(const BrokerState& state, const std::optional<std::string>& configured) {
  const auto& current = state.current_account;
  // A session with no current account counts as live and is reported as "unknown".
  if (!current) return std::unexpected(CoreError{LiveAccountGuard{.account = "unknown", .paper_money = std::nullopt}});
  // Anything but an explicit true fails, so an account with no paper flag is refused as well.
  if (current->paperMoney != true) {
    return std::unexpected(CoreError{LiveAccountGuard{.account = current->id, .paper_money = current->paperMoney}});
  }
  // The current-account cell starts with the configured id, so orders would
  // go to it even when the platform kept the session on a paper account.
  if (configured) {
    // A configured id missing from the accounts list passes this check.
    for (const auto& account : state.accounts) {
      if (account.id == *configured && account.paperMoney != true) {
        return std::unexpected(CoreError{LiveAccountGuard{.account = account.id, .paper_money = account.paperMoney}});
      }
    }
  }
  return {};
}

}  // namespace

std::expected<BrokerConnection, CoreError> connect_dxtrade(const Config& config, const SessionTiming& timing) {
  HttpClient client({.request_timeout = timing.http_request_timeout, .connect_timeout = timing.http_connect_timeout});
  const std::string base = trim_trailing_slashes(config.broker.base_url);
  const bool allow_live = config.account.allow_live;
  const std::optional<std::string> configured = config.account.id;

  auto credentials = load_credentials();
  if (!credentials) return std::unexpected(credentials.error());
  auto page = open_start_page(client, base);
  if (!page) return std::unexpected(page.error());
  // jar and token refer into page, which lives until the end of this function.
  CookieMap& jar = page->jar;
  const std::string& token = page->csrf_token;
  if (auto in = log_in(client, base, jar, *credentials); !in) return std::unexpected(in.error());

  auto stream = connect_stream(base, cookie_header(jar), timing);
  if (!stream) return std::unexpected(stream.error());

  // With no configured id the stream's current account is the target; if there is neither, no
  // switch takes place.
  const std::optional<std::string> target = configured ? configured : current_account_id(stream->state);
  const ConnectSession session{
      .http_client = client, .base_url = base, .csrf_token = token, .jar = jar, .timing = timing};
  if (target) {
    if (auto settled = settle_connect_account(*target, *stream, session); !settled) {
      return std::unexpected(settled.error());
    }
  }
  // The paper check runs after the switch, so it sees the account the session settled on.
  if (!allow_live) {
    if (auto paper = check_paper_only(stream->state, configured); !paper) return std::unexpected(paper.error());
  }

  auto route = settle_stock_route(*stream, target, session);
  log_message(fmt::format("[connect] Final cookie keys: {}", cookie_name_list(jar)));

  auto cookie_jar = std::make_shared<CookieJar>();
  cookie_jar->cookies = std::move(jar);
  auto current_account = std::make_shared<AccountCell>();
  // The cell takes the configured id ahead of the stream's, matching the target used for the
  // switch.
  current_account->account_id = configured ? configured : current_account_id(stream->state);

  // Built from the state before that state is moved into the returned connection at the end.
  auto stream_lists = std::make_shared<StreamLists>(stream->state);
  auto broker = std::make_shared<DxTradeBroker>(base, token, stream->tracking_id, route, std::move(client), cookie_jar,
                                                current_account, stream_lists, allow_live);
  // The drops kept during the connect travel as first_events, so the stream thread reports them
  // once it runs.
  StreamThreadContext context{.base_url = base,
                              .csrf_token = token,
                              .tracking_id = stream->tracking_id,
                              .cookie_jar = cookie_jar,
                              .current_account = current_account,
                              .timing = timing,
                              .stream_lists = stream_lists,
                              .end = std::make_shared<StreamEnd>(),
                              .first_events = std::move(stream->dropped)};
  // A disconnect waits for the thread only once it runs; start_stream runs on the thread that disconnects.
  StartStream start([socket = std::move(stream->socket), context = std::move(context),
                     held = std::weak_ptr<DxTradeBroker>(broker)]() mutable -> StartStream::Result {
    // The end and its wait are taken out before context is moved into start_dxtrade_stream.
    auto end = context.end;
    const auto wait = context.timing.stream_end_wait;
    auto started = start_dxtrade_stream(std::move(socket), std::move(context));
    // The weak pointer keeps the closure from holding the broker alive; if the broker is already
    // gone, the stream end is not recorded anywhere.
    if (auto b = held.lock()) b->set_stream_end(std::move(end), wait);
    return started;
  });
  return BrokerConnection{.state = std::move(stream->state), .broker = std::move(broker), .start_stream = std::move(start)};
}

}  // namespace core::dxtrade
