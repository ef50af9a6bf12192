// A scriptable DXtrade platform on 127.0.0.1 for tests: HTTP/1.1 keep-alive
// and the WebSocket upgrade on one ephemeral port, a log of every request and
// of every frame the client sends.
//
// Scripts are set from the test thread; the server runs on a thread of its
// own. Everything here may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fakes {

using namespace std::chrono_literals;

struct FakeHeader {
  std::string name;
  std::string value;

  friend bool operator==(const FakeHeader&, const FakeHeader&) = default;
};

struct FakeResponse {
  int status = 200;
  std::vector<FakeHeader> headers;  // in this order; Content-Length is added
  std::string body;
  bool gzip = false;                    // send the body gzip-coded (adds Content-Encoding)
  std::chrono::milliseconds delay{0};  // wait this long before answering
  std::chrono::milliseconds body_delay{0};  // between the headers and the body
  bool hang_up = false;  // after the delay, close the connection instead of answering
  // "gzip", "deflate", "br" or "zstd": send the body so coded (adds
  // Content-Encoding unless a header gives one).
  std::string coding;
  // Sent as it is, status line and headers included, in place of all the
  // above, and then the connection is closed: an answer framed as a broken
  // server would (no Content-Length, chunks cut short).
  std::optional<std::string> raw;
};

// A gzip body that inflates to `size` zero bytes, made without holding them.
std::string gzip_of_zeros(std::size_t size);
// `body` coded as "gzip", "deflate", "br" or "zstd" (FakeResponse::coding
// sends it so); any other coding leaves it as it is.
std::string coded_body(std::string_view coding, std::string_view body);
// `answer` with its body coded in each of `codings` in turn, and the
// Content-Encoding header that names them in that order.
FakeResponse coded_in(FakeResponse answer, const std::vector<std::string>& codings);

struct RecordedRequest {
  int connection = 0;  // number of the TCP connection, from 1
  std::string method;
  std::string target;                // path and query as sent
  int version = 0;                   // 11 for HTTP/1.1
  std::vector<FakeHeader> headers;   // names as sent, in order
  std::string body;

  // The value of the first header of that name (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;
  std::string path() const;  // target without its query
};

enum class StepKind { Text, Binary, Ping, Close, CloseAndDrop, Wait, Deaf };

// One step of a stream script, done in order.
struct StreamStep {
  StepKind kind = StepKind::Text;
  std::string payload;
  std::chrono::milliseconds wait{0};

  static StreamStep text(std::string t) { return {StepKind::Text, std::move(t), {}}; }
  static StreamStep binary(std::string b) { return {StepKind::Binary, std::move(b), {}}; }
  static StreamStep ping(std::string p) { return {StepKind::Ping, std::move(p), {}}; }
  static StreamStep close() { return {StepKind::Close, {}, {}}; }
  // A Close frame and at once a reset of the TCP connection, without waiting
  // for the client's Close.
  static StreamStep close_and_drop() { return {StepKind::CloseAndDrop, {}, {}}; }
  static StreamStep pause(std::chrono::milliseconds d) { return {StepKind::Wait, {}, d}; }
  // Stops reading after the next client frame, so a Close goes unanswered.
  static StreamStep deaf() { return {StepKind::Deaf, {}, {}}; }
};

enum class FrameKind { Text, Binary, Ping, Pong, Close };

struct ClientFrame {
  int stream = 0;  // number of the stream connection, from 1
  FrameKind kind = FrameKind::Text;
  std::string payload;
  std::chrono::steady_clock::time_point at;
};

// A certificate and its key in PEM form.
struct TlsIdentity {
  std::string certificate_pem;
  std::string private_key_pem;
};

// A fresh self-signed certificate for `host` (also as its IP/DNS name).
TlsIdentity make_self_signed_identity(const std::string& host);

using RequestHandler = std::function<FakeResponse(const RecordedRequest&)>;
// Makes the script of a new stream when it opens, given its number (from 1).
using StreamOpener = std::function<std::vector<StreamStep>(int stream)>;

class DxTradeFake {
 public:
  // Plain HTTP and ws. With an identity, every connection starts with a TLS
  // handshake and nothing else is served (for tests of certificate checks).
  explicit DxTradeFake(std::optional<TlsIdentity> tls = std::nullopt);
  ~DxTradeFake();
  DxTradeFake(const DxTradeFake&) = delete;
  DxTradeFake& operator=(const DxTradeFake&) = delete;

  unsigned short port() const;
  // "http://127.0.0.1:{port}" ("https://" with an identity).
  std::string base_url() const;

  // Answers every request of that method and path (query ignored).
  void on(std::string method, std::string path, FakeResponse response);
  // Answers them in turn; the last one repeats.
  void on_sequence(std::string method, std::string path, std::vector<FakeResponse> responses);
  void on_request(std::string method, std::string path, RequestHandler handler);
  // The route's handlers still run (a platform's model still acts on the
  // request), and what they give is sent as `rewrite` makes it.
  void rewrite_answers(std::string method, std::string path, std::function<FakeResponse(FakeResponse)> rewrite);
  // What unknown routes get (404 with an empty body unless set).
  void set_fallback(FakeResponse response);

  // A WebSocket upgrade is accepted unless a route answers GET of its path.
  // Each new stream takes the next script; without one it stays silent.
  void on_stream(std::vector<StreamStep> script);
  // With no script waiting, a new stream takes what the opener makes at that
  // moment (called on the server thread).
  void on_stream_open(StreamOpener opener);
  // Appends a step to the script of the latest stream.
  void push(StreamStep step);

  // Until release(), requests to these paths are recorded but not answered;
  // without a path, no request is answered and the streams send nothing: a
  // platform that stopped. At the release each held request gets what its
  // route gives then, and the streams go on with their scripts.
  // A path may name its method too ("GET /api/users/settings"), to hold
  // only requests of that method.
  void hold(std::vector<std::string> paths = {});
  // Holds only the stream's session refresh (the GET of "/api/users/settings"),
  // as hold({"GET /api/users/settings"}) does.
  void hold_session_refresh();
  void release();
  // Requests recorded since a hold began that still wait for their answer.
  std::size_t held_requests() const;

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  std::vector<ClientFrame> client_frames() const;
  int http_connections() const;      // TCP connections accepted
  int stream_connections() const;    // WebSocket upgrades accepted
  int tls_handshakes_completed() const;

  // Waits until `ready` holds (checked on every change of the logs).
  bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakes
