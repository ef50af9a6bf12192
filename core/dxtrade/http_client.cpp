#include "core/dxtrade/http_client.h"

#include <brotli/decode.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <zlib.h>
#include <zstd.h>

#include "core/text.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>

namespace core::dxtrade {
namespace {

std::once_flag curl_init_once;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}


const std::string* find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (header_name_equals(h.name, name)) return &h.value;
  }
  return nullptr;
}

// Takes decoded bytes on; false stops the reading (the answer is too large).
using Sink = std::function<bool(std::string_view)>;

// One content coding undone as the bytes come in. Every decoder hands its
// output on in small pieces, so a bomb stops at the bound, not in memory.
class Decoder {
 public:
  enum class Fed { Ok, Stopped, Failed };
  virtual ~Decoder() = default;
  virtual Fed feed(std::string_view in, const Sink& out) = 0;
  // Whether the coded data has reached its end.
  virtual bool ended() const = 0;
  const std::string& error() const { return error_; }

 protected:
  Fed fail(std::string message) {
    error_ = std::move(message);
    return Fed::Failed;
  }
  static constexpr std::size_t kPiece = 16384;

 private:
  std::string error_;
};

// gzip (several members in a row), or deflate: zlib's format, or raw deflate
// from servers that leave the zlib header out, as libcurl accepts.
class ZlibDecoder final : public Decoder {
 public:
  explicit ZlibDecoder(bool gzip) : gzip_(gzip) {}
  ~ZlibDecoder() override {
    if (started_) inflateEnd(&zs_);
  }

  Fed feed(std::string_view in, const Sink& out) override {
    if (!started_) {
      head_.append(in);
      if (head_.size() < (gzip_ ? 1u : 2u)) return Fed::Ok;
      const auto b0 = static_cast<unsigned char>(head_[0]);
      const auto b1 = head_.size() > 1 ? static_cast<unsigned char>(head_[1]) : 0;
      const bool zlib_header = (b0 & 0x0F) == 8 && ((b0 << 8) | b1) % 31 == 0;
      const int bits = gzip_ ? 16 + MAX_WBITS : zlib_header ? MAX_WBITS : -MAX_WBITS;
      if (inflateInit2(&zs_, bits) != Z_OK) return fail("the decoder could not be made");
      started_ = true;
      std::string first = std::move(head_);
      return inflate_all(first, out);
    }
    return inflate_all(in, out);
  }
  bool ended() const override { return ended_; }

 private:
  Fed inflate_all(std::string_view in, const Sink& out) {
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(in.size());
    char piece[kPiece];
    // A full piece may leave output inside zlib when the input is all taken.
    bool full = false;
    while (zs_.avail_in > 0 || full) {
      if (ended_) {
        if (zs_.avail_in == 0) break;
        // What follows a gzip member is the next member; a deflate stream has one end.
        if (!gzip_) return fail("data after the end of the deflate stream");
        inflateReset(&zs_);
        ended_ = false;
      }
      zs_.next_out = reinterpret_cast<Bytef*>(piece);
      zs_.avail_out = sizeof piece;
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      const std::size_t made = sizeof piece - zs_.avail_out;
      full = zs_.avail_out == 0;
      if (made > 0 && !out(std::string_view(piece, made))) return Fed::Stopped;
      if (rc == Z_STREAM_END) {
        ended_ = true;
        continue;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) return fail(zs_.msg != nullptr ? zs_.msg : "corrupt data");
      if (rc == Z_BUF_ERROR && made == 0) break;
    }
    return Fed::Ok;
  }

  bool gzip_;
  bool started_ = false;
  bool ended_ = false;
  std::string head_;  // the first bytes, until the kind of deflate data is known
  z_stream zs_{};
};

class BrotliDecoder final : public Decoder {
 public:
  BrotliDecoder() : state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
  ~BrotliDecoder() override {
    if (state_ != nullptr) BrotliDecoderDestroyInstance(state_);
  }

  Fed feed(std::string_view in, const Sink& out) override {
    if (state_ == nullptr) return fail("the decoder could not be made");
    auto next_in = reinterpret_cast<const std::uint8_t*>(in.data());
    std::size_t avail_in = in.size();
    std::uint8_t piece[kPiece];
    while (true) {
      if (ended_) return avail_in == 0 ? Fed::Ok : fail("data after the end of the brotli stream");
      std::uint8_t* next_out = piece;
      std::size_t avail_out = sizeof piece;
      const auto rc = BrotliDecoderDecompressStream(state_, &avail_in, &next_in, &avail_out, &next_out, nullptr);
      const std::size_t made = sizeof piece - avail_out;
      if (made > 0 && !out(std::string_view(reinterpret_cast<const char*>(piece), made))) return Fed::Stopped;
      if (rc == BROTLI_DECODER_RESULT_SUCCESS) ended_ = true;
      else if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return Fed::Ok;
      else if (rc == BROTLI_DECODER_RESULT_ERROR)
        return fail(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state_)));
    }
  }
  bool ended() const override { return ended_; }

 private:
  BrotliDecoderState* state_;
  bool ended_ = false;
};

// zstd, frames in a row included. The window is held to 8 MiB, as browsers
// hold it: a frame may not make the decoder take more.
class ZstdDecoder final : public Decoder {
 public:
  ZstdDecoder() : stream_(ZSTD_createDStream()) {
    if (stream_ != nullptr) ZSTD_DCtx_setParameter(stream_, ZSTD_d_windowLogMax, 23);
  }
  ~ZstdDecoder() override { ZSTD_freeDStream(stream_); }

  Fed feed(std::string_view in, const Sink& out) override {
    if (stream_ == nullptr) return fail("the decoder could not be made");
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    char piece[kPiece];
    while (true) {
      ZSTD_outBuffer output{piece, sizeof piece, 0};
      const std::size_t rc = ZSTD_decompressStream(stream_, &output, &input);
      if (ZSTD_isError(rc)) return fail(ZSTD_getErrorName(rc));
      if (output.pos > 0 && !out(std::string_view(piece, output.pos))) return Fed::Stopped;
      ended_ = rc == 0;
      if (input.pos == input.size && output.pos < output.size) return Fed::Ok;
    }
  }
  bool ended() const override { return ended_; }

 private:
  ZSTD_DStream* stream_;
  bool ended_ = false;  // no frame is whole before its bytes came
};

struct Collected {
  int status = 0;
  bool headers_done = false;
  HeaderList headers;
  std::string body;         // decoded
  std::size_t limit = 0;    // what body may hold
  bool too_large = false;   // the answer went past it and the read was stopped
  // The codings of the body, in the order they are undone; made at its first byte.
  std::vector<std::unique_ptr<Decoder>> decoders;
  bool decoders_made = false;
  std::string coding_error;  // why the body does not decode
  std::string codings;       // as the answer named them, for the errors

  // Undoes the codings from `stage` on and keeps what comes out.
  bool take(std::size_t stage, std::string_view data);
  void make_decoders();
  // The coding that has not reached its end, when the body ended early.
  const Decoder* unfinished() const {
    for (const auto& d : decoders)
      if (!d->ended()) return d.get();
    return nullptr;
  }
};

bool Collected::take(std::size_t stage, std::string_view data) {
  if (stage == decoders.size()) {
    if (data.size() > limit - body.size()) {
      too_large = true;
      std::string().swap(body);  // let the memory go now, not when the call returns
      return false;
    }
    body.append(data);
    return true;
  }
  const Sink next = [this, stage](std::string_view out) { return take(stage + 1, out); };
  switch (decoders[stage]->feed(data, next)) {
    case Decoder::Fed::Ok: return true;
    case Decoder::Fed::Stopped: return false;
    case Decoder::Fed::Failed: break;
  }
  coding_error = decoders[stage]->error();
  std::string().swap(body);
  return false;
}

void Collected::make_decoders() {
  decoders_made = true;
  std::vector<std::string> names;
  for (const auto& h : headers) {
    if (!header_name_equals(h.name, "Content-Encoding")) continue;
    std::string_view rest = h.value;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const auto name = trim(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (!name.empty()) names.emplace_back(name);
    }
  }
  // The peer chooses the count; the depth of the decoding must not follow it.
  const bool too_many = names.size() > kMaxContentCodings;
  const std::size_t named = too_many ? kMaxContentCodings + 1 : names.size();
  for (std::size_t i = 0; i < named; ++i) codings += (codings.empty() ? "" : ", ") + names[i];
  if (too_many) {
    if (names.size() > named) codings += ", …";
    coding_error = fmt::format("{} content codings, more than the {} this client undoes", names.size(),
                               kMaxContentCodings);
    return;
  }
  // The last coding named was applied last, so it is undone first.
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    const std::string& name = *it;
    if (header_name_equals(name, "identity")) continue;
    if (header_name_equals(name, "gzip") || header_name_equals(name, "x-gzip")) {
      decoders.push_back(std::make_unique<ZlibDecoder>(true));
    } else if (header_name_equals(name, "deflate")) {
      decoders.push_back(std::make_unique<ZlibDecoder>(false));
    } else if (header_name_equals(name, "br")) {
      decoders.push_back(std::make_unique<BrotliDecoder>());
    } else if (header_name_equals(name, "zstd")) {
      decoders.push_back(std::make_unique<ZstdDecoder>());
    } else {
      coding_error = fmt::format("unknown content coding {}", name);
      return;
    }
  }
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<Collected*>(user);
  const std::size_t n = size * count;
  if (!c->decoders_made) c->make_decoders();
  if (!c->coding_error.empty() || !c->take(0, std::string_view(data, n))) return CURL_WRITEFUNC_ERROR;
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<Collected*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (a redirect hop or an interim answer): only the
    // last answer's headers count.
    c->headers.clear();
    c->headers_done = false;
    c->status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int status = 0;
      for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        status = status * 10 + (line[i] - '0');
      }
      c->status = status;
    }
    return size * count;
  }
  auto content = trim(line);
  if (content.empty()) {
    c->headers_done = true;
    return size * count;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !c->headers.empty()) {
    c->headers.back().value += ' ';
    c->headers.back().value += content;
    return size * count;
  }
  auto colon = content.find(':');
  if (colon == std::string_view::npos) return size * count;
  c->headers.push_back({std::string(trim(content.substr(0, colon))), std::string(trim(content.substr(colon + 1)))});
  return size * count;
}

struct ResendGuard {
  CURL* handle = nullptr;
  bool refused = false;  // libcurl's own account of the failure would then be a failed connect
};

// Refuses the new connection libcurl opens to send a request again after a
// reused one broke unanswered: the server may have acted on the first.
int refuse_resend(void* data, curl_socket_t, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  auto& guard = *static_cast<ResendGuard*>(data);
  long sent = 0;
  curl_easy_getinfo(guard.handle, CURLINFO_REQUEST_SIZE, &sent);
  if (sent == 0) return CURL_SOCKOPT_OK;
  guard.refused = true;
  return CURL_SOCKOPT_ERROR;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

bool header_name_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto la = static_cast<unsigned char>(a[i]);
    auto lb = static_cast<unsigned char>(b[i]);
    if (la >= 'A' && la <= 'Z') la = static_cast<unsigned char>(la + 32);
    if (lb >= 'A' && lb <= 'Z') lb = static_cast<unsigned char>(lb + 32);
    if (la != lb) return false;
  }
  return true;
}

std::optional<std::string> header_value_problem(std::string_view name, std::string_view value) {
  if (value.size() > kMaxHeaderValueBytes) {
    return fmt::format("the {} header is too large: {} bytes, more than the {} a header field can hold", name,
                       value.size(), kMaxHeaderValueBytes);
  }
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 32 && c != '\t') || c == 127) {
      // The value itself may be a secret (a cookie): never repeated here.
      return fmt::format("invalid value of header {}: control character 0x{:02x}", name, static_cast<unsigned>(c));
    }
  }
  return std::nullopt;
}

ContentDecoders available_decoders() { return ContentDecoders{.zlib = true, .brotli = true, .zstd = true}; }

std::string decodable_codings(std::string_view offered, const ContentDecoders& have) {
  std::string out;
  while (!offered.empty()) {
    const auto comma = offered.find(',');
    const auto item = trim(offered.substr(0, comma));
    offered = comma == std::string_view::npos ? std::string_view() : offered.substr(comma + 1);
    const auto name = trim(item.substr(0, item.find(';')));
    const bool readable = header_name_equals(name, "identity") ||
                          (have.zlib && (header_name_equals(name, "gzip") || header_name_equals(name, "x-gzip") ||
                                         header_name_equals(name, "deflate"))) ||
                          (have.brotli && header_name_equals(name, "br")) ||
                          (have.zstd && header_name_equals(name, "zstd"));
    if (!readable) continue;
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out.empty() ? "identity" : out;
}

std::string percent_encode(std::string_view value) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
  return out;
}

std::expected<std::string, CoreError> HttpResponse::text() const {
  if (body_error) return std::unexpected(CoreError{*body_error});
  if (!is_valid_utf8(body)) {
    return std::unexpected(io_error(IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
  }
  return body;
}

std::string HttpResponse::text_or_empty() const {
  auto t = text();
  return t ? std::move(*t) : std::string();
}

HttpFailure HttpCallError::failure() const {
  HttpFailure f;
  f.description = description;
  if (response) {
    f.status = response->status;
    f.url = response->url;
    auto t = response->text();
    if (t) f.body = std::move(*t);
  }
  return f;
}

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// The origin of a URL (scheme, host and port, the port spelled out), or
// nothing when it cannot be read.
std::optional<std::string> origin_of(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<std::string> origin;
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    origin = ascii_lower(scheme) + "://" + ascii_lower(host) + ":" + port;
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return origin;
}

// What of a request belongs to the session on its own origin only.
bool is_session_secret(std::string_view header_name) {
  return header_name_equals(header_name, "Cookie") || header_name_equals(header_name, "X-CSRF-Token") ||
         header_name_equals(header_name, "X-Atmosphere-tracking-id") ||
         header_name_equals(header_name, "Authorization");
}

// One request of a call: the first, or one a redirect asked for.
struct Hop {
  std::string method;
  std::string url;
  const std::optional<std::string>* body = nullptr;  // the caller's, or none
  bool with_session = true;                         // Cookie and X-CSRF-Token go too
};

// What one request came back with.
struct HopResult {
  CURLcode rc = CURLE_OK;
  Collected collected;
  std::string detail;        // libcurl's account of a failure
  std::string url;           // where it went
  std::string redirect_url;  // where a 3xx with a Location points, resolved
  bool sent = false;         // request bytes went out
};

}  // namespace

struct HttpClient::Impl {
  HttpClientSettings settings;
  std::atomic<bool> calls_stopped{false};  // by stop_calls
  std::mutex mutex;
  CURL* handle = nullptr;

  bool stopped() const { return calls_stopped.load() || settings.stop.stop_requested(); }

  explicit Impl(HttpClientSettings s) : settings(std::move(s)) {
    std::call_once(curl_init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    handle = curl_easy_init();
  }
  ~Impl() {
    if (handle != nullptr) curl_easy_cleanup(handle);
  }

  HopResult perform(const Hop& hop, const HeaderList& headers, std::chrono::milliseconds time_left);
  HttpResult send(const HttpRequest& request);

  // libcurl asks this while a call waits, at least about once a second; non-zero ends the call.
  static int abort_on_stop(void* impl, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const Impl*>(impl)->stopped() ? 1 : 0;
  }
};

HopResult HttpClient::Impl::perform(const Hop& hop, const HeaderList& headers, std::chrono::milliseconds time_left) {
  // Reset keeps the connection pool and the TLS session cache.
  curl_easy_reset(handle);

  char error_buffer[CURL_ERROR_SIZE] = {};
  HopResult result;
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(handle, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(handle, CURLOPT_USERAGENT, settings.user_agent.c_str());
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(time_left.count(), 1)));
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  // Redirects are followed by send(), which decides what each hop carries.
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  // The body comes as it was sent and is decoded here, so that a coded body
  // cut short is known (libcurl's own decoding does not tell).
  curl_easy_setopt(handle, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  const std::string* offered = find_header(headers, "Accept-Encoding");
  const std::string accept_encoding = offered != nullptr ? decodable_codings(*offered, available_decoders()) : "";
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &abort_on_stop);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  // Certificate chain and host name are always checked; TLS 1.2 at least.
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  result.collected.limit = settings.max_answer_bytes;
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &result.collected);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &result.collected);

  const std::string& method = hop.method;
  const bool has_body = hop.body != nullptr && hop.body->has_value();
  ResendGuard guard{.handle = handle};
  if (method != "GET" && method != "HEAD") {
    curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, &refuse_resend);
    curl_easy_setopt(handle, CURLOPT_SOCKOPTDATA, &guard);
  }
  if (method == "GET") {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  } else if (method == "POST" || has_body) {
    const std::string& body = has_body ? **hop.body : std::string();
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(handle, CURLOPT_COPYPOSTFIELDS, body.c_str());
    if (method != "POST") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next != nullptr) {
      (void)list.release();
      list.reset(next);
    }
  };
  for (const auto& h : headers) {
    if (!hop.with_session && is_session_secret(h.name)) continue;
    const std::string& value = &h.value == offered ? accept_encoding : h.value;
    // "Name:" would remove the header; "Name;" sends it empty.
    add(value.empty() ? fmt::format("{};", h.name) : fmt::format("{}: {}", h.name, value));
  }
  // Only the headers the caller set, besides Host, User-Agent and the length.
  const bool sends_body = method == "POST" || has_body;
  if (find_header(headers, "Accept") == nullptr) add("Accept:");
  if (offered == nullptr) add("Accept-Encoding:");
  if (sends_body && find_header(headers, "Content-Type") == nullptr) add("Content-Type:");
  if (sends_body && find_header(headers, "Expect") == nullptr) add("Expect:");
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, list.get());

  result.rc = curl_easy_perform(handle);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);

  char* effective = nullptr;
  curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective);
  result.url = effective != nullptr ? effective : hop.url;
  char* redirect = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect != nullptr)
    result.redirect_url = redirect;
  if (guard.refused)
    result.detail = "the connection was lost before an answer came; the request was not sent again";
  else if (result.rc == CURLE_ABORTED_BY_CALLBACK)
    result.detail = "the session was disconnected while the request waited";
  else
    result.detail = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(result.rc);
  long request_bytes = 0;
  curl_easy_getinfo(handle, CURLINFO_REQUEST_SIZE, &request_bytes);
  result.sent = request_bytes > 0;
  return result;
}

HttpResult HttpClient::Impl::send(const HttpRequest& request) {
  // Everything that comes from outside is checked before a byte leaves.
  for (const auto& h : request.headers) {
    if (auto problem = header_value_problem(h.name, h.value)) {
      return std::unexpected(HttpCallError{.description = fmt::format("Failed to build request: {}", *problem)});
    }
  }
  if (handle == nullptr) return std::unexpected(HttpCallError{.description = "HTTP client could not be created"});

  std::lock_guard lock(mutex);
  // After a disconnect nothing goes out, a call that waited for the lock meanwhile included.
  if (stopped()) {
    return std::unexpected(HttpCallError{.description = fmt::format(
                                             "error sending request for url ({}): the session was disconnected; "
                                             "the request was not sent",
                                             request.url),
                                         .stopped = true});
  }
  const auto deadline = std::chrono::steady_clock::now() + settings.request_timeout;
  const auto first_origin = origin_of(request.url);
  Hop hop{.method = request.method, .url = request.url, .body = &request.body};
  HopResult done;
  for (long redirects = 0;; ++redirects) {
    const auto time_left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    done = perform(hop, request.headers, time_left);
    // libcurl takes an answer whose connection closed inside its headers as
    // complete: it is no answer.
    if (done.rc == CURLE_OK && !done.collected.headers_done) {
      done.rc = CURLE_PARTIAL_FILE;
      done.detail = "the connection closed before the answer's headers ended";
    }
    if (done.collected.too_large) {
      return std::unexpected(HttpCallError{
          .description = fmt::format("error reading response body from {}: answer too large (more than {} bytes)",
                                     done.url, settings.max_answer_bytes),
          .sent_unanswered = done.sent,
          .answer_unreadable = true});
    }
    const int status = done.collected.status;
    if (done.rc != CURLE_OK || status < 300 || status >= 400 || done.redirect_url.empty()) break;
    if (!request.follow_redirects) break;
    if (redirects >= settings.max_redirects) {
      return std::unexpected(HttpCallError{.description = fmt::format(
                                               "error sending request for url ({}): Maximum ({}) redirects followed",
                                               request.url, settings.max_redirects),
                                           .sent_unanswered = true});
    }
    // 301, 302 and 303 would send the request on as a GET without its body:
    // only a GET or HEAD follows them. An order taken that way would get the
    // answer of another request, so the call fails and says where it pointed.
    const bool reads_only = hop.method == "GET" || hop.method == "HEAD";
    if ((status == 301 || status == 302 || status == 303) && !reads_only) {
      return std::unexpected(HttpCallError{
          .description = fmt::format("error sending request for url ({}): redirected ({}) to {}; not followed, as "
                                     "the {} would not be sent there as it was",
                                     request.url, status, done.redirect_url, hop.method),
          .sent_unanswered = true});
    }
    const auto origin = origin_of(done.redirect_url);
    const bool same_origin = origin && first_origin && *origin == *first_origin;
    // A body (the login's password, an order) is for the origin it was sent
    // to, and so is a request that changes something (a cancel): another
    // origin's answer would be taken as the platform's.
    if (!same_origin && !reads_only) {
      const bool has_body = hop.body != nullptr && hop.body->has_value();
      return std::unexpected(HttpCallError{
          .description = fmt::format("error sending request for url ({}): redirected ({}) to another origin, {}; "
                                     "{} is not sent there",
                                     request.url, status, origin.value_or("that cannot be read"),
                                     has_body ? "a request with a body" : "a " + hop.method),
          .sent_unanswered = true});
    }
    hop.url = done.redirect_url;
    // The session's cookie, token and ids are for the origin they came from.
    hop.with_session = same_origin;
  }

  // A body of which no byte came is in its codings too, and none of them
  // ends before its first byte; an answer that has no body has none.
  const bool bodiless = hop.method == "HEAD" || done.collected.status == 204 || done.collected.status == 304;
  if (done.rc == CURLE_OK && !done.collected.decoders_made && !bodiless) done.collected.make_decoders();

  const auto final_origin = origin_of(done.url);
  HttpResponse response{.status = done.collected.status,
                        .url = done.url,
                        .headers = std::move(done.collected.headers),
                        .body = std::move(done.collected.body),
                        .from_request_origin = final_origin && first_origin && *final_origin == *first_origin};

  if (done.rc != CURLE_OK) {
    // A redirect that would have been followed is no answer; one sent once is its answer.
    const bool redirecting = request.follow_redirects && response.status >= 300 && response.status < 400 &&
                             find_header(response.headers, "Location") != nullptr;
    if (!done.collected.headers_done || response.status == 0 || redirecting) {
      return std::unexpected(
          HttpCallError{.description = fmt::format("error sending request for url ({}): {}", request.url, done.detail),
                        .sent_unanswered = done.sent,
                        .stopped = done.rc == CURLE_ABORTED_BY_CALLBACK && stopped()});
    }
    // The answer came, its body did not.
    if (!done.collected.coding_error.empty()) {
      response.body_error = IoError{IoErrorKind::InvalidData,
                                    fmt::format("error decoding response body from {}: {} body: {}", response.url,
                                                done.collected.codings, done.collected.coding_error)};
    } else {
      const auto kind = done.rc == CURLE_OPERATION_TIMEDOUT ? IoErrorKind::TimedOut : IoErrorKind::Other;
      response.body_error =
          IoError{kind, fmt::format("error reading response body from {}: {}", response.url, done.detail)};
    }
    std::string().swap(response.body);
  } else if (!done.collected.coding_error.empty()) {
    // No byte came of a body in a coding that is not known.
    response.body_error = IoError{IoErrorKind::InvalidData,
                                  fmt::format("error decoding response body from {}: {} body: {}", response.url,
                                              done.collected.codings, done.collected.coding_error)};
  } else if (done.collected.unfinished() != nullptr) {
    // The transfer ended where the sender said it would, the coding did not.
    response.body_error = IoError{
        IoErrorKind::UnexpectedEof,
        fmt::format("error decoding response body from {}: {} body cut short: the transfer ended before its end",
                    response.url, done.collected.codings)};
    std::string().swap(response.body);
  }

  if (response.status >= 400) {
    std::string description = fmt::format("HTTP status {} for url ({})", response.status, response.url);
    return std::unexpected(HttpCallError{.response = std::move(response), .description = std::move(description)});
  }
  return response;
}

HttpClient::HttpClient(HttpClientSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

HttpResult HttpClient::send(const HttpRequest& request) { return impl_->send(request); }

void HttpClient::stop_calls() { impl_->calls_stopped.store(true); }

const HttpClientSettings& HttpClient::settings() const { return impl_->settings; }

}  // namespace core::dxtrade
