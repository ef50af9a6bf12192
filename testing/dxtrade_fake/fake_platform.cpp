/*
 * Runs a fake HTTP and WebSocket server on a loopback port, driven from test or demo code on other
 * threads. One thread runs the io_context: it accepts connections, and each plain connection
 * becomes an HttpSession that records every request, then either upgrades it to a WsSession that
 * plays scripted stream steps or answers it from the routes, the fallback or a 404. Routes,
 * scripts, holds and the recorded requests, frames and counters are shared under one mutex, and
 * each change wakes wait_until. push() and release() post their work to the server thread, which
 * alone touches the latest stream and the held answers.
 */
#include "testing/dxtrade_fake/fake_platform.h"

#include <zlib.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace fakes {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

// Folds only ASCII A to Z, so header names compare case-insensitively as HTTP requires, while
// other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string gzip(std::string_view in) {
  z_stream zs{};
  // A window of 16 + MAX_WBITS asks zlib for a gzip wrapper rather than its own header, and the
  // whole body goes out in one Z_FINISH call into a buffer sized from deflateBound.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, static_cast<uLong>(in.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// zlib's own format, which is what HTTP calls deflate.
std::string zlib_deflate(std::string_view in) {
  // compress2 writes zlib's header and trailer; `size` comes in as the buffer's capacity and goes
  // out as the bytes written, which the resize keeps.
  uLongf size = compressBound(static_cast<uLong>(in.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(in.data()),
            static_cast<uLong>(in.size()), Z_BEST_COMPRESSION);
  out.resize(size);
  return out;
}

// Brotli in uncompressed meta-blocks: a valid stream that needs no encoder.
std::string brotli_stored(std::string_view in) {
  std::string out;
  unsigned bits = 0;
  int used = 0;
  // Appends the low `count` bits of `value` least significant first, packing them into bytes from
  // the low bit up; put(5, 3) adds the bits 1, 0, 1.
  auto put = [&](unsigned value, int count) {
    for (int i = 0; i < count; ++i) {
      bits |= ((value >> i) & 1u) << used;
      if (++used == 8) {
        out += static_cast<char>(bits);
        bits = 0;
        used = 0;
      }
    }
  };
  // Pads the current byte with zero bits so that the raw bytes which follow start on a byte
  // boundary.
  auto flush = [&] {
    if (used > 0) put(0, 8 - used);
  };
  put(0, 1);  // window of 16 bits
  while (!in.empty()) {
    // Each meta-block carries at most 32768 bytes, so a 40000-byte body goes out as blocks of
    // 32768 and 7232; an empty body yields only the window bit and the final empty meta-block.
    const std::size_t length = std::min<std::size_t>(in.size(), 1u << 15);
    put(0, 1);      // not the last meta-block
    put(0, 2);      // four nibbles of length
    put(static_cast<unsigned>(length - 1), 16);
    put(1, 1);      // uncompressed
    flush();
    out.append(in.substr(0, length));
    in.remove_prefix(length);
  }
  put(1, 1);  // last
  put(1, 1);  // and empty
  flush();
  return out;
}

// A zstd frame of raw blocks: valid, and needs no encoder.
std::string zstd_raw(std::string_view in) {
  std::string out("\x28\xb5\x2f\xfd", 4);
  out += static_cast<char>(0xA0);  // single segment, four-byte content size
  // The content size goes out as four bytes, least significant first.
  for (int i = 0; i < 4; ++i) out += static_cast<char>((in.size() >> (8 * i)) & 0xFF);
  do {
    // Blocks hold at most 131072 bytes; an empty body still gets one block of length zero, which
    // the do-while guarantees.
    const std::size_t length = std::min<std::size_t>(in.size(), 128u << 10);
    // The size sits above three low bits; the lowest marks the last block, and the two bits above
    // it stay zero.
    const std::uint32_t header = static_cast<std::uint32_t>(length << 3) | (length == in.size() ? 1u : 0u);
    for (int i = 0; i < 3; ++i) out += static_cast<char>((header >> (8 * i)) & 0xFF);
    out.append(in.substr(0, length));
    in.remove_prefix(length);
  } while (!in.empty());
  return out;
}

// Any coding other than these four, including an empty one, leaves the body as it is.
std::string code_body(std::string_view coding, std::string_view body) {
  if (coding == "gzip") return gzip(body);
  if (coding == "deflate") return zlib_deflate(body);
  if (coding == "br") return brotli_stored(body);
  if (coding == "zstd") return zstd_raw(body);
  return std::string(body);
}

std::string sv(beast::string_view s) { return std::string(s.data(), s.size()); }

}  // namespace

// Feeds `size` zero bytes from one static 64 KiB block and collects the output 64 KiB at a time,
// so a large result needs no large input. For 150000 bytes the chunks are 65536, 65536 and 18928,
// and the third is sent with Z_FINISH; a size of zero sends Z_FINISH at once.
std::string gzip_of_zeros(std::size_t size) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  static const char zeros[1 << 16] = {};
  char buffer[1 << 16];
  std::string out;
  while (true) {
    const std::size_t chunk = std::min(size, sizeof zeros);
    size -= chunk;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros));
    zs.avail_in = static_cast<uInt>(chunk);
    const int flush = size == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc = Z_OK;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buffer);
      zs.avail_out = sizeof buffer;
      rc = deflate(&zs, flush);
      out.append(buffer, sizeof buffer - zs.avail_out);
    } while (zs.avail_out == 0);
    // Only the finishing pass may end the loop, and only once zlib reports the stream complete.
    if (flush == Z_FINISH && rc == Z_STREAM_END) break;
  }
  deflateEnd(&zs);
  return out;
}

std::string coded_body(std::string_view coding, std::string_view body) { return code_body(coding, body); }

// Applies the codings in the order given and names them in that order, so {"gzip", "br"} gives
// br(gzip(body)) with the header "gzip, br".
FakeResponse coded_in(FakeResponse answer, const std::vector<std::string>& codings) {
  std::string named;
  for (const auto& coding : codings) {
    answer.body = code_body(coding, answer.body);
    named += (named.empty() ? "" : ", ") + coding;
  }
  answer.headers.push_back({"Content-Encoding", named});
  return answer;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

// Drops the query: "/a?b=1" gives "/a", and a target without '?' is returned whole.
std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

struct DxTradeFake::Impl {
  struct Route {
    // handler_for walks these once in order, then keeps answering with the last; `next` counts the
    // answers given.
    std::vector<RequestHandler> handlers;  // in turn; the last one repeats
    std::size_t next = 0;
  };

  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::unique_ptr<ssl::context> tls;
  unsigned short port = 0;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::pair<std::string, std::string>, Route> routes;
  std::optional<FakeResponse> fallback;
  std::deque<std::vector<StreamStep>> scripts;
  StreamOpener opener;
  std::vector<RecordedRequest> requests;
  std::vector<ClientFrame> frames;
  int connections = 0;
  int streams = 0;
  // Counted only when a TLS handshake finishes, unlike `connections`, which counts every accepted
  // socket.
  int tls_done = 0;
  // What hold() holds: the paths, or everything with `holding_all`.
  bool holding = false;
  bool holding_all = false;
  std::vector<std::string> held_paths;
  std::size_t held_count = 0;
  std::vector<std::function<void()>> held_answers;  // server thread only

  // A held path matches either as the bare path or as "METHOD path", so "GET /api/users/settings"
  // holds only GETs. Each match is counted for held_requests().
  bool holds(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex);
    if (!holding) return false;
    const auto named = [&](const std::string& held) { return held == path || held == method + " " + path; };
    if (!holding_all && std::none_of(held_paths.begin(), held_paths.end(), named)) return false;
    ++held_count;
    return true;
  }
  // Holding everything also pauses every stream's steps until release() restarts them.
  bool streams_held() {
    std::lock_guard lock(mutex);
    return holding && holding_all;
  }

  struct WsSession;
  std::weak_ptr<WsSession> latest_stream;  // server thread only
  // A deaf session has no read pending, so nothing else owns it; these pointers keep it and its
  // socket alive until the server is destroyed.
  std::vector<std::shared_ptr<void>> held;  // deaf streams, kept open without a pending read

  std::thread thread;

  void notify() { changed.notify_all(); }

  std::optional<RequestHandler> handler_for(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex);
    auto it = routes.find({method, path});
    if (it == routes.end()) return std::nullopt;
    auto& route = it->second;
    // With three handlers, `next` goes 0, 1, 2 and then stays at 3, where the min picks index 2,
    // so the last handler repeats.
    auto& h = route.handlers[std::min(route.next, route.handlers.size() - 1)];
    if (route.next < route.handlers.size()) ++route.next;
    return h;
  }

  bool has_route(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex);
    return routes.contains({method, path});
  }

  struct WsSession : std::enable_shared_from_this<WsSession> {
    Impl& server;
    int number;
    websocket::stream<tcp::socket> ws;
    beast::flat_buffer buffer;
    std::deque<StreamStep> steps;
    bool busy = false;
    // Cleared until async_accept completes, so run_steps does not write to a socket still in its
    // handshake.
    bool accepted = false;  // steps pushed before the handshake wait for it
    bool open = true;
    bool deaf = false;
    net::steady_timer timer;
    // Owns the bytes of the write in flight; net::buffer does not copy them, so they must outlive
    // the async write.
    std::string out;

    WsSession(Impl& s, int n, tcp::socket socket)
        : server(s), number(n), ws(std::move(socket)), timer(ws.get_executor()) {}

    void record(FrameKind kind, std::string payload) {
      {
        std::lock_guard lock(server.mutex);
        server.frames.push_back({number, kind, std::move(payload), std::chrono::steady_clock::now()});
      }
      server.notify();
    }

    void start(http::request<http::string_body> req, std::vector<StreamStep> script) {
      steps.assign(script.begin(), script.end());
      // Zero lifts Beast's limit on incoming message size, so large client messages are recorded
      // whole.
      ws.read_message_max(0);
      ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::ping) record(FrameKind::Ping, sv(payload));
        if (kind == websocket::frame_type::pong) record(FrameKind::Pong, sv(payload));
      });
      auto self = shared_from_this();
      // The request goes into a shared_ptr held by the handler, because async_accept reads it
      // until the handshake completes.
      auto request = std::make_shared<http::request<http::string_body>>(std::move(req));
      ws.async_accept(*request, [self, request](beast::error_code ec) {
        if (ec) return;
        self->accepted = true;
        // Reading and writing start together: the read records client frames while run_steps plays
        // the script.
        self->read_next();
        self->run_steps();
      });
    }

    void read_next() {
      auto self = shared_from_this();
      ws.async_read(buffer, [self](beast::error_code ec, std::size_t) {
        // A close from the client is recorded with its reason, and the session stops sending.
        if (ec == websocket::error::closed) {
          const auto& r = self->ws.reason().reason;
          self->record(FrameKind::Close, std::string(r.data(), r.size()));
          self->open = false;
          return;
        }
        if (ec) {
          self->open = false;
          return;
        }
        self->record(self->ws.got_text() ? FrameKind::Text : FrameKind::Binary,
                     beast::buffers_to_string(self->buffer.data()));
        self->buffer.consume(self->buffer.size());
        // A deaf session records the message that was already on its way, then reads no more.
        if (!self->deaf) self->read_next();
      });
    }

    void add(StreamStep step) {
      steps.push_back(std::move(step));
      run_steps();
    }

    void run_steps() {
      // Sends one step at a time: `busy` keeps a single write, ping or wait in flight, and each
      // completion calls run_steps for the next. Steps queue while the stream is closed,
      // unaccepted or held.
      if (busy || !accepted || steps.empty() || !open || server.streams_held()) return;
      busy = true;
      StreamStep step = std::move(steps.front());
      steps.pop_front();
      auto self = shared_from_this();
      auto done = [self](beast::error_code ec, std::size_t = 0) {
        self->busy = false;
        if (ec) {
          self->open = false;
          return;
        }
        self->run_steps();
      };
      switch (step.kind) {
        case StepKind::Text:
        case StepKind::Binary:
          out = std::move(step.payload);
          ws.text(step.kind == StepKind::Text);
          ws.async_write(net::buffer(out), done);
          break;
        case StepKind::Ping:
          ws.async_ping(websocket::ping_data(step.payload.data(), std::min<std::size_t>(step.payload.size(), 125)),
                        [done](beast::error_code ec) { done(ec); });
          break;
        case StepKind::Close:
          // The close completes without calling run_steps, so steps queued after it are never
          // sent.
          ws.async_close(websocket::close_code::normal, [self](beast::error_code) {
            self->busy = false;
            self->open = false;
          });
          break;
        case StepKind::CloseAndDrop: {
          // A normal-closure frame (unmasked, from the server), then RST.
          out = std::string("\x88\x02\x03\xe8", 4);
          // Written straight to the TCP socket, past the WebSocket layer; a linger of zero then
          // makes the close reset the connection.
          net::async_write(ws.next_layer(), net::buffer(out), [self](beast::error_code, std::size_t) {
            beast::error_code ignored;
            self->ws.next_layer().set_option(net::socket_base::linger(true, 0), ignored);
            self->ws.next_layer().close(ignored);
            self->busy = false;
            self->open = false;
          });
          break;
        }
        case StepKind::Deaf:
          deaf = true;
          busy = false;
          server.held.push_back(self);
          // The next step is posted rather than run here, because `busy` is already cleared and
          // this call is still inside run_steps.
          net::post(ws.get_executor(), [self] { self->run_steps(); });
          break;
        case StepKind::Wait:
          timer.expires_after(step.wait);
          // A Wait step holds back the steps after it without blocking the server thread.
          timer.async_wait([done](beast::error_code ec) { done(ec); });
          break;
      }
    }
  };

  struct HttpSession : std::enable_shared_from_this<HttpSession> {
    Impl& server;
    int number;
    tcp::socket socket;
    beast::flat_buffer buffer;
    // Replaced for every request, as a Beast parser handles only one message.
    std::unique_ptr<http::request_parser<http::string_body>> parser;
    net::steady_timer timer;
    std::shared_ptr<http::response<http::string_body>> response;
    std::unique_ptr<http::response_serializer<http::string_body>> serializer;
    std::chrono::milliseconds body_delay{0};
    bool hang_up = false;
    std::string raw;  // an answer sent as it is
    char drained[4096];

    HttpSession(Impl& s, int n, tcp::socket sock) : server(s), number(n), socket(std::move(sock)), timer(socket.get_executor()) {}

    void read_next() {
      // The body limit of 64 MiB replaces Beast's smaller default for request bodies.
      parser = std::make_unique<http::request_parser<http::string_body>>();
      parser->body_limit(64u << 20);
      auto self = shared_from_this();
      http::async_read(socket, buffer, *parser, [self](beast::error_code ec, std::size_t) {
        // As servers do, a head past the limit is answered, and the connection closed.
        if (ec == http::error::header_limit) {
          // Kept in `raw` because the async write reads it after this handler returns.
          self->raw = "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
          net::async_write(self->socket, net::buffer(self->raw), [self](beast::error_code, std::size_t) {
            beast::error_code ignored;
            self->socket.shutdown(tcp::socket::shutdown_send, ignored);
            self->drain();  // the rest of the request, so the close resets nothing
          });
          return;
        }
        if (ec) return;
        // release() moves the parsed request out of the parser, which read_next replaces for the
        // next one.
        self->handle(self->parser->release());
      });
    }

    void drain() {
      auto self = shared_from_this();
      socket.async_read_some(net::buffer(drained), [self](beast::error_code ec, std::size_t) {
        if (!ec) self->drain();
      });
    }

    void handle(http::request<http::string_body> req) {
      RecordedRequest rec;
      rec.connection = number;
      rec.method = sv(req.method_string());
      rec.target = sv(req.target());
      rec.version = static_cast<int>(req.version());
      for (const auto& f : req) rec.headers.push_back({sv(f.name_string()), sv(f.value())});
      rec.body = req.body();
      {
        std::lock_guard lock(server.mutex);
        server.requests.push_back(rec);
      }
      server.notify();

      // Only an upgrade to a path with no HTTP route becomes a stream; a routed upgrade is
      // answered as plain HTTP. Queued scripts are used first, in the order given, and the opener
      // only once none remain.
      if (websocket::is_upgrade(req) && !server.has_route(rec.method, rec.path())) {
        std::vector<StreamStep> script;
        StreamOpener opener;
        int n = 0;
        {
          std::lock_guard lock(server.mutex);
          if (!server.scripts.empty()) {
            script = std::move(server.scripts.front());
            server.scripts.pop_front();
          } else {
            opener = server.opener;
          }
          n = ++server.streams;
        }
        // Outside the lock: the opener may ask the platform for its logs.
        if (opener) script = opener(n);
        server.notify();
        auto ws = std::make_shared<WsSession>(server, n, std::move(socket));
        // push() and release() reach only this newest stream; earlier streams keep only their own
        // scripts.
        server.latest_stream = ws;
        ws->start(std::move(req), std::move(script));
        return;
      }

      const bool keep_alive = req.keep_alive();
      if (server.holds(rec.method, rec.path())) {
        auto self = shared_from_this();
        // The answer is built when released, so a route set while it waits still applies;
        // release() runs these in arrival order.
        server.held_answers.push_back([self, rec, keep_alive] { self->answer(rec, keep_alive); });
        return;
      }
      answer(rec, keep_alive);
    }

    void answer(const RecordedRequest& rec, bool keep_alive) {
      FakeResponse answer;
      if (auto h = server.handler_for(rec.method, rec.path())) {
        answer = (*h)(rec);
      } else {
        std::lock_guard lock(server.mutex);
        // Read under the lock because set_fallback may change it from another thread.
        answer = server.fallback.value_or(FakeResponse{.status = 404});
      }
      if (answer.raw) {
        raw = std::move(*answer.raw);
        auto self = shared_from_this();
        // A raw answer is sent byte for byte and the connection is closed after it, whatever the
        // request asked.
        net::post(socket.get_executor(), [self] {
          net::async_write(self->socket, net::buffer(self->raw), [self](beast::error_code, std::size_t) {
            beast::error_code ignored;
            self->socket.shutdown(tcp::socket::shutdown_both, ignored);
            self->socket.close(ignored);
          });
        });
        return;
      }
      response = std::make_shared<http::response<http::string_body>>();
      response->version(11);
      response->result(static_cast<unsigned>(answer.status));
      bool coded = false;
      for (const auto& h : answer.headers) {
        // A Content-Encoding header from the route stops the one below from being added, while the
        // body is still coded.
        if (iequals(h.name, "Content-Encoding")) coded = true;
        response->insert(h.name, h.value);
      }
      // The gzip flag is checked first, so it wins over `coding` when both are set.
      if (answer.gzip) {
        if (!coded) response->insert(http::field::content_encoding, "gzip");
        response->body() = gzip(answer.body);
      } else if (!answer.coding.empty()) {
        if (!coded) response->insert(http::field::content_encoding, answer.coding);
        response->body() = code_body(answer.coding, answer.body);
      } else {
        response->body() = answer.body;
      }
      response->keep_alive(keep_alive);
      // Sets Content-Length from the coded body and Connection from keep_alive.
      response->prepare_payload();
      body_delay = answer.body_delay;
      hang_up = answer.hang_up;
      auto self = shared_from_this();
      if (answer.delay.count() > 0) {
        timer.expires_after(answer.delay);
        timer.async_wait([self](beast::error_code ec) {
          if (!ec) self->reply();
        });
      } else {
        // After what the handler pushed on the stream: a platform streams a
        // new order's version as it takes the order, before the POST's answer.
        net::post(socket.get_executor(), [self] { self->reply(); });
      }
    }

    void reply() {
      // A hang-up closes the socket without writing, so the client sees the connection drop with
      // no answer.
      if (!hang_up) return write();
      beast::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    }

    void write() {
      auto self = shared_from_this();
      if (body_delay.count() > 0) {
        // The serializer outlives the two writes, so the header goes out at once and the body
        // follows after body_delay.
        serializer = std::make_unique<http::response_serializer<http::string_body>>(*response);
        http::async_write_header(socket, *serializer, [self](beast::error_code ec, std::size_t) {
          if (ec) return;
          self->timer.expires_after(self->body_delay);
          self->timer.async_wait([self](beast::error_code ec2) {
            if (ec2) return;
            // Reset so that a delay set for this answer does not carry over to later writes.
            self->body_delay = {};
            http::async_write(self->socket, *self->serializer, [self](beast::error_code e, std::size_t) {
              if (e || !self->response->keep_alive()) return;
              self->read_next();
            });
          });
        });
        return;
      }
      http::async_write(socket, *response, [self](beast::error_code ec, std::size_t) {
        if (ec) return;
        if (!self->response->keep_alive()) {
          beast::error_code ignored;
          // Half-closing the send side lets the client read to the end before the socket is
          // dropped.
          self->socket.shutdown(tcp::socket::shutdown_send, ignored);
          return;
        }
        self->read_next();
      });
    }
  };

  struct TlsSession : std::enable_shared_from_this<TlsSession> {
    Impl& server;
    ssl::stream<tcp::socket> stream;
    // Requires that the server was made with a TLS identity; accept_next builds these only then.
    TlsSession(Impl& s, tcp::socket sock) : server(s), stream(std::move(sock), *s.tls) {}
    void start() {
      auto self = shared_from_this();
      // Only the handshake is served and counted; no HTTP is read over it, and the session ends
      // when the handler returns.
      stream.async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
        if (ec) return;
        {
          std::lock_guard lock(self->server.mutex);
          ++self->server.tls_done;
        }
        self->server.notify();
      });
    }
  };

  void accept_next() {
    // Every accepted socket is counted, and the accept is re-armed at once so connections keep
    // being taken; after an error the acceptor stops.
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      int n = 0;
      {
        std::lock_guard lock(mutex);
        n = ++connections;
      }
      notify();
      if (tls) {
        std::make_shared<TlsSession>(*this, std::move(socket))->start();
      } else {
        std::make_shared<HttpSession>(*this, n, std::move(socket))->read_next();
      }
      accept_next();
    });
  }
};

DxTradeFake::DxTradeFake(std::optional<TlsIdentity> tls) : impl_(std::make_unique<Impl>()) {
  if (tls) {
    impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(net::buffer(tls->certificate_pem));
    impl_->tls->use_private_key(net::buffer(tls->private_key_pem), ssl::context::pem);
  }
  // Port 0 lets the system choose a free port on loopback only; it is read back into `port` for
  // base_url.
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(net::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept_next();
  // Starts the single server thread; every session handler and posted task runs on it.
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

DxTradeFake::~DxTradeFake() {
  // Stopping the io_context ends run() on the server thread, which is joined before Impl and its
  // sessions are destroyed.
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

unsigned short DxTradeFake::port() const { return impl_->port; }

std::string DxTradeFake::base_url() const {
  return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}

void DxTradeFake::on(std::string method, std::string path, FakeResponse response) {
  on_sequence(std::move(method), std::move(path), {std::move(response)});
}

// Each answer is copied into its handler, so the answers are given in turn, the last repeating,
// and any earlier route for the same method and path is replaced with its count reset.
void DxTradeFake::on_sequence(std::string method, std::string path, std::vector<FakeResponse> responses) {
  Impl::Route route;
  for (auto& r : responses) route.handlers.push_back([r](const RecordedRequest&) { return r; });
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{std::move(method), std::move(path)}] = std::move(route);
}

void DxTradeFake::on_request(std::string method, std::string path, RequestHandler handler) {
  Impl::Route route;
  route.handlers.push_back(std::move(handler));
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{std::move(method), std::move(path)}] = std::move(route);
}

void DxTradeFake::rewrite_answers(std::string method, std::string path,
                                  std::function<FakeResponse(FakeResponse)> rewrite) {
  std::lock_guard lock(impl_->mutex);
  // at() throws std::out_of_range when no route exists; each call wraps the handlers again, so two
  // rewrites compose.
  for (auto& handler : impl_->routes.at({std::move(method), std::move(path)}).handlers)
    handler = [handler, rewrite](const RecordedRequest& r) { return rewrite(handler(r)); };
}

void DxTradeFake::set_fallback(FakeResponse response) {
  std::lock_guard lock(impl_->mutex);
  impl_->fallback = std::move(response);
}

void DxTradeFake::on_stream(std::vector<StreamStep> script) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts.push_back(std::move(script));
}

void DxTradeFake::on_stream_open(StreamOpener opener) {
  std::lock_guard lock(impl_->mutex);
  impl_->opener = std::move(opener);
}

void DxTradeFake::push(StreamStep step) {
  // Runs on the server thread, as latest_stream may only be touched there; with no live stream the
  // step is dropped.
  net::post(impl_->ioc, [this, step = std::move(step)]() mutable {
    if (auto ws = impl_->latest_stream.lock()) ws->add(std::move(step));
  });
}

void DxTradeFake::hold(std::vector<std::string> paths) {
  std::lock_guard lock(impl_->mutex);
  impl_->holding = true;
  // An empty list holds every HTTP answer and pauses the streams; it also restarts the held count.
  impl_->holding_all = paths.empty();
  impl_->held_paths = std::move(paths);
  impl_->held_count = 0;
}

void DxTradeFake::hold_session_refresh() { hold({"GET /api/users/settings"}); }

void DxTradeFake::release() {
  {
    std::lock_guard lock(impl_->mutex);
    // Cleared first, so requests arriving after this are answered at once instead of joining the
    // held ones.
    impl_->holding = false;
  }
  net::post(impl_->ioc, [this] {
    auto answers = std::move(impl_->held_answers);
    impl_->held_answers.clear();
    {
      std::lock_guard lock(impl_->mutex);
      impl_->held_count = 0;
    }
    for (auto& a : answers) a();
    // Streams paused by a hold of everything do not resume on their own, so the latest one is
    // restarted here.
    if (auto ws = impl_->latest_stream.lock()) ws->run_steps();
    impl_->notify();
  });
}

std::size_t DxTradeFake::held_requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->held_count;
}

std::vector<RecordedRequest> DxTradeFake::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

// Compares paths without their query, so "/a?b=1" matches "/a".
std::vector<RecordedRequest> DxTradeFake::requests_to(std::string_view path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : requests()) {
    if (r.path() == path) out.push_back(r);
  }
  return out;
}

std::vector<ClientFrame> DxTradeFake::client_frames() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->frames;
}

int DxTradeFake::http_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

int DxTradeFake::stream_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->streams;
}

int DxTradeFake::tls_handshakes_completed() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->tls_done;
}

// `ready` runs with the mutex unlocked, since it may call requests() and the like, which lock it
// again. The wait wakes on each change and at least every 50 ms, and after the deadline `ready`
// gets one last check.
bool DxTradeFake::wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(impl_->mutex);
  while (true) {
    lock.unlock();
    const bool ok = ready();
    lock.lock();
    if (ok) return true;
    if (impl_->changed.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + 50ms)) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      lock.unlock();
      return ready();
    }
  }
}

}  // namespace fakes
