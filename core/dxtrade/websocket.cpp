/*
 * Provides a blocking WebSocket client over Boost.Beast, plain or TLS. A private io_context is run
 * by each call only until that call's own operation completes or its deadline passes. connect
 * checks the URL and the headers, then for each attempt builds a fresh Impl, resolves the host,
 * opens TCP (and TLS for wss) and upgrades with the session's headers. It follows at most
 * max_redirects redirects and sends the cookie only to the first URL's origin. Once connected, one
 * async read stays pending across read calls, pings and pongs seen by the control callback are
 * returned ahead of data, and the dead flag refuses all traffic after a close or a failure.
 */
#include "core/dxtrade/websocket.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <fmt/format.h>
#include <functional>
#include <variant>

#include "core/dxtrade/http_client.h"

namespace core::dxtrade {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

using PlainStream = websocket::stream<tcp::socket>;
using TlsStream = websocket::stream<ssl::stream<tcp::socket>>;

// Lowers ASCII letters only, whatever the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string lowercase(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}

struct ParsedUrl {
  std::string scheme;     // lower case
  std::string authority;  // as written
  std::string host;       // without brackets
  std::string port;       // explicit port or the scheme's default
  std::string target;     // path and query, at least "/"
};

std::string default_port(std::string_view scheme) {
  if (scheme == "wss" || scheme == "https") return "443";
  if (scheme == "ws" || scheme == "http") return "80";
  return "";
}

std::expected<ParsedUrl, std::string> parse_url(std::string_view url) {
  for (char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    // Any control character, space or DEL refuses the whole URL before it is split.
    if (c <= 32 || c == 127) return std::unexpected(fmt::format("invalid character 0x{:02x} in URL", unsigned{c}));
  }
  auto sep = url.find("://");
  // A missing or empty scheme is refused.
  if (sep == std::string_view::npos || sep == 0) return std::unexpected(std::string("relative URL without a base"));
  ParsedUrl out;
  for (char c : url.substr(0, sep)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.';
    if (!ok) return std::unexpected(std::string("invalid URL scheme"));
  }
  out.scheme = lowercase(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  // The fragment is dropped, so it never reaches the request target.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto end = rest.find_first_of("/?");
  out.authority = std::string(rest.substr(0, end));
  std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // A query with no path gets a leading slash.
  out.target = target.empty() ? "/" : (target.front() == '?' ? "/" + std::string(target) : std::string(target));
  std::string_view auth = out.authority;
  if (auth.find('@') != std::string_view::npos) return std::unexpected(std::string("user info in URL is not supported"));
  std::string_view port;
  if (!auth.empty() && auth.front() == '[') {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("invalid IPv6 address"));
    out.host = std::string(auth.substr(1, close - 1));
    auto after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(std::string("invalid port"));
      port = after.substr(1);
    }
  } else {
    // Without a colon, rfind gives npos and the whole authority becomes the host.
    auto colon = auth.rfind(':');
    out.host = std::string(auth.substr(0, colon));
    if (colon != std::string_view::npos) port = auth.substr(colon + 1);
  }
  if (out.host.empty()) return std::unexpected(std::string("empty host"));
  if (!port.empty()) {
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::unexpected(std::string("invalid port number"));
      value = value * 10 + static_cast<unsigned>(c - '0');
      // Checked after each digit, so a long digit string fails before the value can overflow;
      // `65536` is refused, and leading zeros are kept as written.
      if (value > 65535) return std::unexpected(std::string("invalid port number"));
    }
    out.port = std::string(port);
  } else {
    // An unknown scheme gets an empty port here, and connect later refuses it by its scheme.
    out.port = default_port(out.scheme);
  }
  return out;
}

bool same_origin(const ParsedUrl& a, const ParsedUrl& b) {
  return a.scheme == b.scheme && lowercase(a.host) == lowercase(b.host) && a.port == b.port;
}

// Handles absolute, scheme-relative, absolute-path and relative locations; from target `/a/b?q`,
// the location `c` gives `/a/c`.
std::expected<ParsedUrl, std::string> resolve_location(const ParsedUrl& from, std::string_view location) {
  if (location.find("://") != std::string_view::npos) return parse_url(location);
  if (location.starts_with("//")) return parse_url(from.scheme + ":" + std::string(location));
  std::string target;
  if (location.starts_with("/")) {
    target = std::string(location);
  } else {
    std::string_view path = from.target;
    path = path.substr(0, path.find('?'));
    target = std::string(path.substr(0, path.rfind('/') + 1)) + std::string(location);
  }
  return parse_url(from.scheme + "://" + from.authority + target);
}

// What the read buffer may keep between messages.
constexpr std::size_t kKeptReadRoom = std::size_t{1} << 20;

// Host names are sent as SNI, but IP literals are not.
bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

// Per-connection state; every operation runs on this one io_context, on the calling thread.
struct WebSocket::Impl {
  WsOptions options;
  net::io_context ioc;
  std::unique_ptr<ssl::context> tls;  // for wss only; before the stream, which uses it
  // Made with the Impl, so that every operation has a stream to work on.
  std::variant<std::unique_ptr<PlainStream>, std::unique_ptr<TlsStream>> stream;
  beast::flat_buffer buffer;
  // The wait of each read unless set_read_timeout changes it; the caller's limit can shorten it
  // further.
  std::chrono::nanoseconds read_timeout = 15s;

  // At most one async_read is in flight. A read that timed out stays pending and completes during
  // a later call.
  bool read_pending = false;
  std::optional<beast::error_code> read_result;  // a finished read not yet handed out
  std::deque<WsMessage> controls;                // pings and pongs seen, in order
  bool dead = false;                             // closed or failed: no further traffic
  bool close_read = false;                       // the peer's Close frame has arrived
  // Kept here so the buffer given to async_write is the member, not the caller's view.
  std::string write_data;

  // make_stream assigns tls while stream is being initialized; this works because tls is declared,
  // and so constructed, earlier.
  Impl(WsOptions o, const ParsedUrl& url) : options(o), stream(make_stream(url)) {}

  // Closing the socket first makes pending operations end with an error, so polling lets their
  // handlers run instead of leaving them queued.
  ~Impl() {
    drop_connection();
    // Let the aborted handlers run while everything they touch still exists.
    ioc.restart();
    ioc.poll();
  }

  template <class F>
  decltype(auto) visit(F&& f) {
    // Hands the raw pointer of whichever stream is held, so one generic lambda serves both plain
    // and TLS streams.
    return std::visit([&](auto& s) -> decltype(auto) { return f(s.get()); }, stream);
  }

  // For wss, TLS that checks the chain and the host name.
  std::variant<std::unique_ptr<PlainStream>, std::unique_ptr<TlsStream>> make_stream(const ParsedUrl& url) {
    // Any scheme other than wss gets a plain stream; connect has already refused schemes other
    // than ws and wss.
    if (url.scheme != "wss") return std::make_unique<PlainStream>(ioc);
    tls = std::make_unique<ssl::context>(ssl::context::tls_client);
    // TLS 1.2 is the lowest version offered.
    SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
    tls->set_default_verify_paths();
    tls->set_verify_mode(ssl::verify_peer);
    auto s = std::make_unique<TlsStream>(ioc, *tls);
    s->next_layer().set_verify_callback(ssl::host_name_verification(url.host));
    if (!is_ip_literal(url.host)) SSL_set_tlsext_host_name(s->next_layer().native_handle(), url.host.c_str());
    return s;
  }

  // Only the TCP socket is closed, with no WebSocket or TLS goodbye, and its errors are ignored
  // because the connection is being given up.
  void drop_connection() {
    boost::system::error_code ignored;
    if (auto* p = std::get_if<std::unique_ptr<PlainStream>>(&stream)) {
      beast::get_lowest_layer(**p).close(ignored);
    } else if (auto* t = std::get_if<std::unique_ptr<TlsStream>>(&stream)) {
      beast::get_lowest_layer(**t).close(ignored);
    }
  }

  // Runs handlers until `done` holds or the deadline passes.
  bool run_until(const std::function<bool()>& done, Clock::time_point deadline) {
    while (!done()) {
      // run_one_until leaves the context stopped when it runs out of work; restart lets the next
      // turn run again.
      if (ioc.stopped()) ioc.restart();
      // Zero handlers run means the deadline passed or there was no work; the final done() check
      // catches a result that arrived just in time.
      if (ioc.run_one_until(deadline) == 0) {
        if (Clock::now() >= deadline) return done();
        // A stopped context with nothing queued can never make done true, so waiting on is
        // pointless.
        if (ioc.stopped() && !done()) return false;
      }
    }
    return true;
  }

  template <class S>
  void install_callbacks(S& ws) {
    // A message larger than the configured maximum fails the read.
    ws.read_message_max(options.max_message_size);
    // Control frames are seen during reads: pings and pongs are queued for read to return before
    // data, and a Close only sets close_read.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::ping) controls.push_back({WsFrameKind::Ping, std::string(payload)});
      if (kind == websocket::frame_type::pong) controls.push_back({WsFrameKind::Pong, std::string(payload)});
      if (kind == websocket::frame_type::close) close_read = true;
    });
  }

  void start_read() {
    // Set before async_read, so later calls reuse this read instead of starting a second one.
    read_pending = true;
    visit([&](auto* ws) {
      ws->async_read(buffer, [this](beast::error_code ec, std::size_t) {
        read_pending = false;
        // The outcome is parked until take_read hands it out.
        read_result = ec;
      });
    });
  }

  // Turns a parked read outcome into a message: a Close, an error that kills the connection, or a
  // text or binary message taken from the buffer.
  std::expected<WsMessage, WsReadError> take_read() {
    beast::error_code ec = *read_result;
    read_result.reset();
    // A peer that drops the connection right behind its Close fails our
    // answering Close; the Close was read all the same.
    if (ec == websocket::error::closed || (ec && close_read)) {
      dead = true;
      // Only an error other than closed needs the socket closed here.
      if (ec != websocket::error::closed) drop_connection();
      std::string reason;
      // The Close frame's reason text, empty when the peer gave none.
      visit([&](auto* ws) { reason = std::string(ws->reason().reason.c_str(), ws->reason().reason.size()); });
      return WsMessage{WsFrameKind::Close, std::move(reason)};
    }
    if (ec) {
      dead = true;
      drop_connection();
      return std::unexpected(WsReadError{.timed_out = false, .description = ec.message()});
    }
    bool text = false;
    visit([&](auto* ws) { text = ws->got_text(); });
    WsMessage m{text ? WsFrameKind::Text : WsFrameKind::Binary, beast::buffers_to_string(buffer.data())};
    // The whole message is consumed, so the next read starts on an empty buffer.
    buffer.consume(buffer.size());
    // One large message does not keep its room for the life of the stream.
    if (buffer.capacity() > kKeptReadRoom) buffer.shrink_to_fit();
    return m;
  }

  // Run on the thread that asks for the stop; posting is safe from any thread.
  struct Wake {
    net::io_context* ioc;
    // An empty handler is enough: running it makes run_one_until return, so the wait checks its
    // condition again.
    void operator()() const { net::post(*ioc, [] {}); }
  };

  std::expected<WsMessage, WsReadError> read(Clock::time_point limit, const std::stop_token& stop) {
    // Queued control frames come first, before any finished or pending data read.
    if (!controls.empty()) {
      auto m = std::move(controls.front());
      controls.pop_front();
      return m;
    }
    // A read that finished during an earlier wait, such as during a write, is handed out without
    // waiting.
    if (read_result) return take_read();
    if (dead) return std::unexpected(WsReadError{.description = "connection closed"});
    // A read left pending by an earlier timeout is reused and never doubled.
    if (!read_pending) start_read();
    // Example: with read_timeout 15s and a limit 2s away, the wait ends after 2s.
    const auto deadline = std::min(Clock::now() + read_timeout, limit);
    // The stop wakes the wait with a handler of nothing: the read stays
    // pending, so that the stream remains usable and keeps what came.
    const auto stopped = [&] { return stop.stop_requested() && buffer.size() == 0; };
    std::optional<std::stop_callback<Wake>> wake;
    // The callback lives only for this call, and a token that can never stop installs none.
    if (stop.stop_possible()) wake.emplace(stop, Wake{&ioc});
    run_until([&] { return read_result.has_value() || !controls.empty() || stopped(); }, deadline);
    if (!controls.empty()) {
      auto m = std::move(controls.front());
      controls.pop_front();
      return m;
    }
    if (read_result) return take_read();
    // `receiving` tells the caller that part of a message had arrived when time ran out.
    return std::unexpected(WsReadError{.timed_out = true, .receiving = buffer.size() > 0, .description = "timed out"});
  }

  // Drives one write-side operation to its end, or gives up on the connection.
  std::expected<void, std::string> finish(bool& done, beast::error_code& ec, std::chrono::milliseconds limit,
                                          std::string_view what) {
    // On timeout the connection is dropped, then the handler gets a short run so that it stops
    // referring to the caller's locals `done` and `ec`.
    if (!run_until([&] { return done; }, Clock::now() + limit)) {
      dead = true;
      drop_connection();
      run_until([&] { return done; }, Clock::now() + 100ms);
      return std::unexpected(fmt::format("{} timed out", what));
    }
    if (ec) {
      // A closed connection is already over; any other error also closes the socket.
      if (ec != websocket::error::closed) {
        dead = true;
        drop_connection();
      }
      return std::unexpected(ec.message());
    }
    return {};
  }

  std::expected<void, std::string> send_text(std::string_view text) {
    if (dead) return std::unexpected(std::string("connection closed"));
    write_data.assign(text);
    bool done = false;
    beast::error_code result;
    visit([&](auto* ws) {
      // Every message sent goes as a text frame.
      ws->text(true);
      ws->async_write(net::buffer(write_data), [&](beast::error_code ec, std::size_t) {
        result = ec;
        done = true;
      });
    });
    return finish(done, result, options.write_timeout, "write");
  }

  std::expected<void, std::string> send_pong(std::string_view payload) {
    if (dead) return std::unexpected(std::string("connection closed"));
    // Payloads longer than a control frame allows (ping_data's capacity, 125 bytes) are cut to
    // fit.
    const auto n = std::min<std::size_t>(payload.size(), websocket::ping_data::static_capacity);
    websocket::ping_data data(payload.data(), n);
    bool done = false;
    beast::error_code result;
    visit([&](auto* ws) {
      ws->async_pong(data, [&](beast::error_code ec) {
        result = ec;
        done = true;
      });
    });
    return finish(done, result, options.write_timeout, "pong");
  }

  std::expected<void, std::string> send_close() {
    // Even when already dead the socket is closed again, so both paths leave nothing open.
    if (dead) {
      drop_connection();
      return std::unexpected(std::string("connection closed"));
    }
    bool done = false;
    beast::error_code result;
    visit([&](auto* ws) {
      ws->async_close(websocket::close_reason{}, [&](beast::error_code ec) {
        result = ec;
        done = true;
      });
    });
    // The peer's Close is awaited only briefly; then the connection goes.
    const bool finished = run_until([&] { return done; }, Clock::now() + options.close_wait);
    // The connection is dropped whether or not the peer answered, so a slow peer costs at most
    // close_wait.
    dead = true;
    drop_connection();
    // Lets the close handler and any pending read finish, because they refer to this call's locals
    // and to this Impl's flags.
    run_until([&] { return done && !read_pending; }, Clock::now() + 100ms);
    // Hearing nothing back within close_wait is not an error.
    if (!finished) return {};
    // closed and operation_aborted are the expected endings of a close that the peer completed or
    // the drop cut short.
    if (result && result != websocket::error::closed && result != net::error::operation_aborted) {
      return std::unexpected(result.message());
    }
    return {};
  }

  // ---- the steps of one connection attempt ----

  using Endpoints = tcp::resolver::results_type;

  // What an attempt's upgrade ended in: the connection is open, or the server
  // sent the client on to another URL.
  struct Redirect {
    std::string location;  // the Location header as sent
  };

  // Every step's timeout drops the connection before it is reported.
  CoreError timed_out(std::string_view step, const ParsedUrl& url) {
    drop_connection();
    return websocket_error_from(fmt::format("{} with {} timed out", step, url.authority));
  }

  std::expected<Endpoints, CoreError> resolve(const ParsedUrl& url, Clock::time_point deadline) {
    tcp::resolver resolver(ioc);
    Endpoints endpoints;
    beast::error_code ec;
    bool done = false;
    resolver.async_resolve(url.host, url.port, [&](beast::error_code e, Endpoints r) {
      ec = e;
      endpoints = std::move(r);
      done = true;
    });
    if (!run_until([&] { return done; }, deadline)) {
      // Cancelling makes the handler run with an error soon, so the short run below can end with
      // done set.
      resolver.cancel();
      run_until([&] { return done; }, Clock::now() + 100ms);
      return std::unexpected(timed_out("name resolution", url));
    }
    if (ec) {
      return std::unexpected(websocket_error_from(fmt::format("failed to resolve {}: {}", url.host, ec.message())));
    }
    return endpoints;
  }

  // TCP and, for wss, the TLS handshake.
  std::expected<void, CoreError> open_transport(const ParsedUrl& url, const Endpoints& endpoints,
                                                Clock::time_point deadline) {
    // The TCP socket under either stream, so connecting works the same for ws and wss.
    tcp::socket* socket = visit([](auto* ws) { return &beast::get_lowest_layer(*ws); });
    beast::error_code ec;
    bool done = false;
    // Tries each resolved endpoint in turn until one connects.
    net::async_connect(*socket, endpoints, [&](beast::error_code e, const tcp::endpoint&) {
      ec = e;
      done = true;
    });
    if (!run_until([&] { return done; }, deadline)) return std::unexpected(timed_out("connect", url));
    if (ec) {
      return std::unexpected(
          websocket_error_from(fmt::format("failed to connect to {}: {}", url.authority, ec.message())));
    }
    // Only wss goes on to the TLS handshake, under the same deadline.
    if (auto* t = std::get_if<std::unique_ptr<TlsStream>>(&stream)) return tls_handshake(**t, url, deadline);
    return {};
  }

  std::expected<void, CoreError> tls_handshake(TlsStream& s, const ParsedUrl& url, Clock::time_point deadline) {
    beast::error_code ec;
    bool done = false;
    s.next_layer().async_handshake(ssl::stream_base::client, [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    if (!run_until([&] { return done; }, deadline)) return std::unexpected(timed_out("TLS handshake", url));
    if (!ec) return {};
    std::string detail = ec.message();
    const long verify = SSL_get_verify_result(s.next_layer().native_handle());
    // The certificate check's reason, when there is one, is appended to the handshake error.
    if (verify != X509_V_OK) detail += fmt::format(" ({})", X509_verify_cert_error_string(verify));
    drop_connection();
    return std::unexpected(websocket_error_from(fmt::format("TLS handshake with {} failed: {}", url.authority, detail)));
  }

  // The upgrade, with exactly the session's headers: nothing when the
  // connection is open, else where a redirect points.
  std::expected<std::optional<Redirect>, CoreError> upgrade(const ParsedUrl& url, const std::string& host_header,
                                                            const WsHandshake& handshake, bool send_cookie,
                                                            Clock::time_point deadline) {
    websocket::response_type response;
    beast::error_code ec;
    bool done = false;
    visit([&](auto* ws) {
      install_callbacks(*ws);
      // The decorator reshapes Beast's request: the Sec-WebSocket-Key is saved and set again, Host
      // becomes host_header, and the cookie goes only to the first URL's origin.
      ws->set_option(websocket::stream_base::decorator([&, send_cookie](websocket::request_type& req) {
        std::string k(req[http::field::sec_websocket_key]);
        req.set(http::field::host, host_header);
        if (send_cookie) {
          req.set(http::field::cookie, handshake.cookie);
        } else {
          // Removed explicitly, so a cross-origin attempt carries no cookie.
          req.erase(http::field::cookie);
        }
        req.set(http::field::origin, handshake.origin);
        req.set(http::field::connection, "Upgrade");
        req.set(http::field::upgrade, "websocket");
        req.set(http::field::sec_websocket_version, "13");
        req.set(http::field::sec_websocket_key, k);
      }));
      // The handshake host is host_header; the target is the path and query.
      ws->async_handshake(response, host_header, url.target, [&](beast::error_code e) {
        ec = e;
        done = true;
      });
    });
    if (!run_until([&] { return done; }, deadline)) return std::unexpected(timed_out("WebSocket handshake", url));
    if (!ec) {
      // Our decorator is only for the handshake; clear it of references.
      visit([&](auto* ws) { ws->set_option(websocket::stream_base::decorator([](websocket::request_type&) {})); });
      return std::nullopt;
    }
    drop_connection();
    const unsigned status = response.result_int();
    auto location = response.find(http::field::location);
    // A 3xx with a Location header is a redirect even though the upgrade failed; a 3xx without one
    // is reported as a refusal.
    if (status >= 300 && status < 400 && location != response.end())
      return Redirect{std::string(location->value().data(), location->value().size())};
    // upgrade_declined or a nonzero status means the server answered over HTTP; other errors are
    // reported as a failed handshake.
    if (ec == websocket::error::upgrade_declined || status != 0) {
      return std::unexpected(websocket_error_from(
          fmt::format("WebSocket handshake refused: HTTP {} {}", status,
                      std::string_view(response.reason().data(), response.reason().size()))));
    }
    return std::unexpected(websocket_error_from(fmt::format("WebSocket handshake failed: {}", ec.message())));
  }
};

// The URL and header values are checked once, up front. The loop builds a fresh Impl for each
// attempt, so each redirect starts on a new connection.
std::expected<WebSocket, CoreError> WebSocket::connect(const WsHandshake& handshake, const WsOptions& options) {
  auto first = parse_url(handshake.url);
  if (!first) return std::unexpected(websocket_error(fmt::format("Failed to build WS request: {}", first.error())));
  for (auto [name, value] : {std::pair<std::string_view, std::string_view>{"Host", handshake.host},
                             {"Cookie", handshake.cookie},
                             {"Origin", handshake.origin}}) {
    if (auto problem = header_value_problem(name, value)) {
      return std::unexpected(websocket_error(fmt::format("Failed to build WS request: {}", *problem)));
    }
  }

  ParsedUrl url = *first;
  std::string host_header = handshake.host;
  // Example with max_redirects 2: attempts 0, 1 and 2 may connect, and a third redirect is
  // refused.
  for (int redirects = 0;; ++redirects) {
    if (url.scheme != "ws" && url.scheme != "wss") {
      return std::unexpected(websocket_error_from(fmt::format("URL scheme not supported: {}", url.scheme)));
    }
    // The session's cookie never leaves the origin it was made for.
    const bool send_cookie = same_origin(url, *first);
    auto impl = std::make_unique<Impl>(options, url);
    // Resolution, connect, TLS and upgrade share this one deadline, which is new for each attempt.
    const auto deadline = Clock::now() + options.handshake_timeout;

    auto endpoints = impl->resolve(url, deadline);
    if (!endpoints) return std::unexpected(endpoints.error());
    if (auto open = impl->open_transport(url, *endpoints, deadline); !open) return std::unexpected(open.error());
    auto upgraded = impl->upgrade(url, host_header, handshake, send_cookie, deadline);
    if (!upgraded) return std::unexpected(upgraded.error());
    // No redirect means the upgrade succeeded, and the Impl becomes the WebSocket.
    if (!*upgraded) return WebSocket(std::move(impl));

    if (redirects >= options.max_redirects) {
      return std::unexpected(websocket_error_from(fmt::format("too many redirects (more than {})", options.max_redirects)));
    }
    auto next = resolve_location(url, (*upgraded)->location);
    if (!next) return std::unexpected(websocket_error_from(fmt::format("invalid redirect location: {}", next.error())));
    url = *next;
    // After a redirect the Host header follows the new URL's authority instead of the session's
    // host.
    host_header = url.authority;
  }
}

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;
WebSocket::~WebSocket() = default;

// Passes no limit and an empty stop token, so only read_timeout ends the wait.
std::expected<WsMessage, WsReadError> WebSocket::read() { return impl_->read(Clock::time_point::max(), {}); }
std::expected<WsMessage, WsReadError> WebSocket::read_until(Clock::time_point deadline, std::stop_token stop) {
  return impl_->read(deadline, stop);
}

void WebSocket::set_read_timeout(std::chrono::nanoseconds timeout) {
  // Zero or negative timeouts are ignored, keeping the previous value.
  if (timeout > std::chrono::nanoseconds::zero()) impl_->read_timeout = timeout;
}

std::expected<void, std::string> WebSocket::send_text(std::string_view text) { return impl_->send_text(text); }
std::expected<void, std::string> WebSocket::send_pong(std::string_view payload) { return impl_->send_pong(payload); }
std::expected<void, std::string> WebSocket::send_close() { return impl_->send_close(); }

std::string host_of_base_url(std::string_view base_url) {
  std::string_view rest = base_url;
  if (auto sep = base_url.find("://"); sep != std::string_view::npos) {
    rest = base_url.substr(sep + 3);
    // A second `://` after the first cuts the rest off there.
    if (auto next = rest.find("://"); next != std::string_view::npos) rest = rest.substr(0, next);
  }
  return std::string(rest.substr(0, rest.find('/')));
}

}  // namespace core::dxtrade
