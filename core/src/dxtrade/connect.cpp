/*
 * Logs a user into the platform over HTTP, opens its websocket stream and returns a
 * BrokerConnection. It fetches the start page for cookies and the CSRF token, posts the login and
 * checks the reported success. It then reads the stream's first messages into a fresh BrokerState
 * and switches to the target account, draining and possibly reopening the socket. Unless live
 * trading is allowed, it refuses any account that is not paper. It then makes sure a default stock
 * route exists and builds the broker, which shares the cookie jar and current-account cell with a
 * deferred stream starter that owns the socket.
 */
#include "core/dxtrade/connect.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "core/credentials.h"
#include "core/dxtrade/broker.h"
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

// Why a read window stopped: its deadline passed, an ACCOUNTS frame arrived in the first window,
// or the socket closed or failed.
enum class WindowEnd { Deadline, Accounts, Stopped };

// Reads until the deadline, a Close, a read failure or (when asked) the first
// frame that held an ACCOUNTS message.
WindowEnd read_window(StreamConnection& c, Clock::time_point deadline, bool first_window) {
  while (Clock::now() <= deadline) {
    auto message = c.socket.read();
    if (!message) {
      // A timed-out read only retries, so the socket's read timeout sets how often the deadline is
      // checked.
      if (message.error().timed_out) continue;
      return WindowEnd::Stopped;
    }
    if (message->kind == WsFrameKind::Close) return WindowEnd::Stopped;
    if (message->kind != WsFrameKind::Text) continue;
    auto frame = decode_stream_frame(message->payload);
    // The first window takes every tracking id it sees, so the latest one wins; later windows only
    // fill an id that is still empty.
    if (frame.tracking_id && (first_window || c.tracking_id.empty())) c.tracking_id = *frame.tracking_id;
    bool accounts = false;
    for (auto& event : frame.events) {
      // Every event of the frame is applied before returning, so a frame that holds ACCOUNTS is
      // never left half applied.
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

  // Each connection starts from a new state, so nothing carries over from an earlier socket.
  StreamConnection c{.state = BrokerState::make_new(), .tracking_id = {}, .socket = std::move(*socket)};
  set_stream_read_timeout(c.socket, timing.initial_read_timeout);
  // The second window runs only when the first ended on ACCOUNTS; a deadline or a closed socket
  // skips it.
  if (read_window(c, Clock::now() + timing.first_read_window, true) == WindowEnd::Accounts) {
    read_window(c, Clock::now() + timing.second_read_window, false);
  }
  // Set however the windows ended, including when the socket stopped.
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

HeaderList start_page_headers() {
  return {
      {"Accept",
       "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8"},
      {"Accept-Language", "en-US,en;q=0.9"},
      {"Accept-Encoding", "gzip, deflate, br, zstd"},
      {"Sec-CH-UA", std::string(kSecChUa)},
      {"Sec-CH-UA-Mobile", "?0"},
      {"Sec-CH-UA-Platform", std::string(kSecChUaPlatform)},
      {"Sec-Fetch-Dest", "document"},
      {"Sec-Fetch-Mode", "navigate"},
      {"Sec-Fetch-Site", "none"},
      {"Sec-Fetch-User", "?1"},
      {"Upgrade-Insecure-Requests", "1"},
  };
}

// The Cookie header is built from the jar as it is now, including cookies set by the start page.
HeaderList login_headers(const std::string& base, const CookieMap& jar) {
  return {
      {"Content-Type", "application/json; charset=UTF-8"},
      {"Accept", "*/*"},
      {"Accept-Language", "en-US,en;q=0.9"},
      {"Accept-Encoding", "gzip, deflate, br, zstd"},
      {"X-Requested-With", "XMLHttpRequest"},
      {"Sec-CH-UA", std::string(kSecChUa)},
      {"Sec-CH-UA-Mobile", "?0"},
      {"Sec-CH-UA-Platform", std::string(kSecChUaPlatform)},
      {"Sec-Fetch-Dest", "empty"},
      {"Sec-Fetch-Mode", "cors"},
      {"Sec-Fetch-Site", "same-origin"},
      {"Origin", base},
      {"Referer", base + "/"},
      {"Cookie", cookie_header(jar)},
  };
}

void write_line(const std::string& line) { write_stderr(line + "\n"); }

}  // namespace

// Example: `<meta name="csrf" content="abc">` gives "abc". content is searched for only after
// name, so a page with content first yields empty text, and the caller gets no error.
std::string csrf_token_from_page(std::string_view page) {
  auto name = page.find(R"(name="csrf")");
  if (name == std::string_view::npos) return {};
  auto content = page.find(R"(content=")", name);
  if (content == std::string_view::npos) return {};
  // Skips the 9 characters of `content="`.
  const auto start = content + 9;
  auto end = page.find('"', start);
  if (end == std::string_view::npos) return {};
  return std::string(page.substr(start, end - start));
}

std::expected<void, CoreError> settle_connect_account(const std::string& target, StreamConnection& stream,
                                                      const ConnectSession& session) {
  const auto current = current_account_id(stream.state);
  // A new socket is needed when no account is current or a different one is.
  const bool needs_new_ws = !current || *current != target;
  write_line(fmt::format("[connect] Account switch: target={}, current={}, needs_new_ws={}", target,
                         debug_optional(current), needs_new_ws));
  write_line(fmt::format("[connect] Pre-drain short locate: {} destinations, {} requests",
                         stream.state.short_locate_destinations.size(), stream.state.short_locate_requests.size()));

  // The switch is posted even when the target is already current, and a failure ends the connect.
  if (auto switched = post_account_switch(session.http_client, session.base_url, session.csrf_token, target,
                                          session.jar);
      !switched) {
    return switched;
  }
  // Waits before draining, so the messages that follow the switch have time to arrive.
  std::this_thread::sleep_for(session.timing.switch_settle_sleep);

  set_stream_read_timeout(stream.socket, session.timing.drain_read_timeout);
  // Every frame read until drain_end is applied to the state; a close or a failed read ends the
  // drain early.
  const auto drain_end = Clock::now() + session.timing.drain_duration;
  while (Clock::now() < drain_end) {
    auto message = stream.socket.read();
    if (!message) {
      if (message.error().timed_out) continue;
      break;
    }
    if (message->kind == WsFrameKind::Close) break;
    if (message->kind != WsFrameKind::Text) continue;
    for (auto& event : decode_stream_frame(message->payload).events) {
      apply_message_events(stream.state, std::move(event));
    }
  }
  // Restores the normal timeout that the drain replaced.
  set_stream_read_timeout(stream.socket, session.timing.initial_read_timeout);
  write_line(fmt::format("[connect] Post-drain short locate: {} destinations, {} requests",
                         stream.state.short_locate_destinations.size(), stream.state.short_locate_requests.size()));

  if (needs_new_ws) {
    // Short-locate data is kept because the new socket may start without it.
    auto saved_destinations = stream.state.short_locate_destinations;
    auto saved_requests = stream.state.short_locate_requests;
    write_line(fmt::format("[connect] Saved {} destinations and {} locates before new WS", saved_destinations.size(),
                           saved_requests.size()));
    (void)stream.socket.send_close();
    auto reopened = connect_stream(session.base_url, cookie_header(session.jar), session.timing);
    if (!reopened) return std::unexpected(reopened.error());
    // Replaces the whole connection, its state and tracking id included.
    stream = std::move(*reopened);
    write_line(fmt::format("[connect] New WS handshake: {} destinations, {} requests",
                           stream.state.short_locate_destinations.size(), stream.state.short_locate_requests.size()));
    // Saved data is restored only when the new stream brought none, so fresh data always wins.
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
  // Gives nullopt when the account has no routes or no STOCK entry.
  auto stock_route_of = [&](const std::string& account) -> std::optional<std::string> {
    auto a = stream.state.default_routes.find(account);
    if (a == stream.state.default_routes.end()) return std::nullopt;
    auto r = a->second.find("STOCK");
    if (r == a->second.end()) return std::nullopt;
    return r->second;
  };
  std::optional<std::string> route;
  if (auto current = current_account_id(stream.state)) route = stock_route_of(*current);
  // Nothing is written when the user already has a stock route or there is no target; the current
  // account's route, possibly absent, is returned.
  if (user_has_stock_route(stream.state) || !target) return route;

  // The target's known route, or "SMART" when it has none.
  const std::string written = stock_route_of(*target).value_or("SMART");
  nlohmann::json settings = nlohmann::json::object();
  // Example: target "A1" gives the key "DEFAULT_ORDER_ROUTE_A1 STOCK".
  settings[fmt::format("DEFAULT_ORDER_ROUTE_{} STOCK", *target)] = written;
  nlohmann::json message = {{"body", {{"settings", settings}}}, {"type", "SAVE_USER_SETTINGS"}};
  // The replace error handler makes invalid UTF-8 get substituted rather than throw.
  const auto text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The websocket is tried first, and the REST PUT only when that send fails; a failed PUT is
  // logged and the connect goes on.
  if (stream.socket.send_text(text)) {
    std::this_thread::sleep_for(session.timing.route_write_wait);
  } else {
    nlohmann::json rest = {{"settings", settings}};
    auto put = session.http_client.send(
        {.method = "PUT",
         .url = fmt::format("{}/api/users/settings", session.base_url),
         .headers = {{"Content-Type", "application/json; charset=UTF-8"},
                     {"X-CSRF-Token", std::string(session.csrf_token)},
                     {"Cookie", cookie_header(session.jar)}},
         .body = rest.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
    if (!put) {
      write_line(fmt::format("[connect] WARNING: Could not set default stock route via REST: {}", put.error().description));
    }
  }
  // The current account's route is preferred; the written one fills in only when none was found.
  if (!route) route = written;
  return route;
}

std::expected<BrokerConnection, CoreError> connect_dxtrade(const Config& config, const SessionTiming& timing) {
  HttpClient client({.request_timeout = timing.http_request_timeout, .connect_timeout = timing.http_connect_timeout});
  const std::string base = trim_trailing_slashes(config.broker.base_url);
  const bool allow_live = config.account.allow_live;
  const std::optional<std::string> configured = config.account.id;

  // Credentials load before any network request, so missing credentials fail without contacting
  // the platform.
  auto credentials = load_credentials();
  if (!credentials) return std::unexpected(credentials.error());

  CookieMap jar;
  auto page = client.send({.method = "GET", .url = base, .headers = start_page_headers()});
  if (!page) return std::unexpected(page.error().error());
  // Cookies from the start page are merged before the login, whose headers carry them.
  merge_set_cookies(jar, page->headers);
  std::string token;
  {
    auto text = page->text();
    if (!text) return std::unexpected(text.error());
    token = csrf_token_from_page(*text);
  }

  // The login body is never written anywhere but to the platform.
  nlohmann::json login_body = {{"password", credentials->password}, {"username", credentials->username}};
  auto login = client.send({.method = "POST",
                            .url = base + "/api/auth/login",
                            .headers = login_headers(base, jar),
                            .body = login_body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
  // Cleared right after the send, so the password is not held in this object any longer.
  login_body = nullptr;
  if (!login) return std::unexpected(login.error().error());
  // Cookies are merged before the body check, so the jar holds them even when the body failed.
  merge_set_cookies(jar, login->headers);
  if (login->body_error) return std::unexpected(CoreError{*login->body_error});
  nlohmann::json answer;
  try {
    answer = nlohmann::json::parse(login->body);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(io_error(IoErrorKind::InvalidData, fmt::format("Failed to read JSON: {}", e.what())));
  }
  const auto pointer = nlohmann::json::json_pointer("/loginInfoTO/successful");
  // Success requires a boolean true at that pointer; a missing key, a string "true" or false all
  // fail.
  const bool successful = answer.contains(pointer) && answer.at(pointer).is_boolean() && answer.at(pointer).get<bool>();
  if (!successful) {
    return std::unexpected(login_failed(
        fmt::format("Login failed: {}", answer.dump(2, ' ', false, nlohmann::json::error_handler_t::replace))));
  }

  auto stream = connect_stream(base, cookie_header(jar), timing);
  if (!stream) return std::unexpected(stream.error());

  // The configured id wins; without one, the stream's current account is used, and with neither no
  // switch is made.
  const std::optional<std::string> target = configured ? configured : current_account_id(stream->state);
  const ConnectSession session{
      .http_client = client, .base_url = base, .csrf_token = token, .jar = jar, .timing = timing};
  if (target) {
    if (auto settled = settle_connect_account(*target, *stream, session); !settled) {
      return std::unexpected(settled.error());
    }
  }

  // Only an explicit paperMoney of true passes; an absent flag is refused like a live account.
  if (!allow_live) {
    const auto& current = stream->state.current_account;
    if (!current) return std::unexpected(CoreError{LiveAccountGuard{.account = "unknown", .paper_money = std::nullopt}});
    if (current->paperMoney != true) {
      return std::unexpected(CoreError{LiveAccountGuard{.account = current->id, .paper_money = current->paperMoney}});
    }
    // The current-account cell starts with the configured id, so orders would
    // go to it even when the platform kept the session on a paper account.
    if (configured) {
      // Checked even when the current account is paper, because the configured id is what the
      // current-account cell receives.
      for (const auto& account : stream->state.accounts) {
        if (account.id == *configured && account.paperMoney != true) {
          return std::unexpected(
              CoreError{LiveAccountGuard{.account = account.id, .paper_money = account.paperMoney}});
        }
      }
    }
  }

  // The route is settled only after the paper guard passed.
  auto route = settle_stock_route(*stream, target, session);
  log_message(fmt::format("[connect] Final cookie keys: {}", cookie_name_list(jar)));

  auto cookie_jar = std::make_shared<CookieJar>();
  cookie_jar->cookies = std::move(jar);
  auto current_account = std::make_shared<AccountCell>();
  // The configured id, else the account current after the switch.
  current_account->account_id = configured ? configured : current_account_id(stream->state);

  auto broker = std::make_shared<DxTradeBroker>(base, token, stream->tracking_id, route, std::move(client), cookie_jar,
                                                current_account, allow_live);
  StreamThreadContext context{.base_url = base,
                              .csrf_token = token,
                              .tracking_id = stream->tracking_id,
                              .cookie_jar = cookie_jar,
                              .current_account = current_account,
                              .timing = timing};
  // The socket and context move into the callable, so start_dxtrade_stream runs only when the
  // caller invokes start_stream.
  StartStream start(
      [socket = std::move(stream->socket), context = std::move(context)]() mutable -> StartStream::Result {
        return start_dxtrade_stream(std::move(socket), std::move(context));
      });
  return BrokerConnection{.state = std::move(stream->state), .broker = std::move(broker), .start_stream = std::move(start)};
}

}  // namespace core::dxtrade
