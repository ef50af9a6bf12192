// The DXtrade session's HTTP/1.1 client: one pooled connection handle, a
// fixed browser User-Agent, an overall time limit per call, redirects, the
// decoding of every content coding it offers and a bound on what an answer
// may take in memory. Cookies are not kept here: callers set the Cookie
// header from their own jar and read Set-Cookie from the answers.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"

namespace core::dxtrade {

using namespace std::chrono_literals;

struct HttpHeader {
  std::string name;
  std::string value;

  friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};

using HeaderList = std::vector<HttpHeader>;

inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/133.0.0.0 Safari/537.36";

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;               // sent in this order, an empty value as an empty value
  std::optional<std::string> body;  // absent: no body at all
  // False for a request that places, closes or cancels: it goes once, no
  // redirect of it is followed, and a 3xx answer comes back as it is.
  bool follow_redirects = true;
};

struct HttpResponse {
  int status = 0;
  std::string url;     // final URL after redirects
  HeaderList headers;  // of the final answer only, in received order
  std::string body;    // decoded when it came coded
  // Set when the body could not be read to its end or decoded (a coded body
  // whose coding did not reach its end included); the body is then empty.
  std::optional<IoError> body_error;
  // The answer came from the origin the request was sent to, not from one a
  // redirect led to: only such an answer may set the session's cookies.
  bool from_request_origin = true;

  // The body as text: an IoError when it could not be read or is not UTF-8.
  std::expected<std::string, CoreError> text() const;
  // The body as text, or empty text when it cannot be read as such.
  std::string text_or_empty() const;
};

// A call that failed: with an answer of status 400 or above, or without one.
struct HttpCallError {
  std::optional<HttpResponse> response;  // present for an error status
  std::string description;               // the client's own account of the failure
  // The request went out, and no answer of its own that could be read came
  // (a time-out, the connection lost while waiting, an answer too large, a
  // redirect not followed): what the server did with it is not known.
  bool sent_unanswered = false;
  // Of those, an answer came whose body could not be taken (too large).
  bool answer_unreadable = false;
  // The client's stop ended the call unanswered, or kept it from going out.
  bool stopped = false;

  // The record that http_error_from_response words.
  HttpFailure failure() const;
  CoreError error() const { return http_error_from_response(failure()); }
};

using HttpResult = std::expected<HttpResponse, HttpCallError>;

// Far above any answer the platform gives; a decoded body past it fails the
// call instead of taking the process's memory.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{64} << 20;
// Each coding of a body is one more decoder: an answer that names more
// content codings than this is unreadable.
inline constexpr std::size_t kMaxContentCodings = 5;

struct HttpClientSettings {
  std::chrono::milliseconds request_timeout = 30s;
  std::chrono::milliseconds connect_timeout = 30s;
  long max_redirects = 5;
  std::string user_agent{kUserAgent};
  std::size_t max_answer_bytes = kMaxAnswerBytes;  // of one decoded body
  // A stop request on it ends a call under way within about a second, as one
  // left unanswered, and fails every later call, sending nothing.
  std::stop_token stop;
};

// One client, one connection pool. Calls are serialised; the client may be
// moved between threads but a call blocks its caller until it is done.
class HttpClient {
 public:
  explicit HttpClient(HttpClientSettings settings = {});
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Header values with a control byte (below 32 except tab, or 127), or
  // longer than kMaxHeaderValueBytes, fail the call before anything is sent.
  // A request other than GET or HEAD that went out on a connection that then
  // broke unanswered is never sent again, and is not followed through a 301,
  // 302 or 303: the call fails. A request other than GET or HEAD that is
  // redirected to another origin is not sent there: the call fails. An answer
  // cut inside its head is none. On a hop to another origin the Cookie,
  // X-CSRF-Token, X-Atmosphere-tracking-id and Authorization headers stay
  // behind. The Accept-Encoding header goes out with only the codings this
  // build can decode; a body in more than kMaxContentCodings codings is
  // unreadable. A request with follow_redirects false follows none: its 3xx
  // answer is the call's answer.
  HttpResult send(const HttpRequest& request);
  // From any thread, for good: a call under way ends within about a second,
  // as one left unanswered, and every later call fails sending nothing.
  void stop_calls();

  const HttpClientSettings& settings() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The Set-Cookie and other lookups compare names without regard to ASCII case.
bool header_name_equals(std::string_view a, std::string_view b);
// The longest header value a request carries: what a WebSocket handshake's
// field holds (some 600 cookies), far past what servers take.
inline constexpr std::size_t kMaxHeaderValueBytes = 65533;
// Why a header value may not be sent (too long, or with a control byte), or
// nothing when it may.
std::optional<std::string> header_value_problem(std::string_view name, std::string_view value);

// The content codings this build decodes (the client decodes them itself).
struct ContentDecoders {
  bool zlib = false;  // gzip, x-gzip and deflate
  bool brotli = false;
  bool zstd = false;
};
ContentDecoders available_decoders();
// An Accept-Encoding value without the codings `have` cannot decode ("*" and
// unknown ones included), in the order offered; "identity" when none is left.
std::string decodable_codings(std::string_view offered, const ContentDecoders& have);

// RFC 3986 encoding of one query value: every byte but ALPHA, DIGIT and "-._~".
std::string percent_encode(std::string_view value);

}  // namespace core::dxtrade
