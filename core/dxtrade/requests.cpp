/*
 * Builds the header lists of the platform's request kinds and the login request without doing any
 * I/O, then reads the login answer. pretty_head writes the answer through HeadOutput, a sink that
 * keeps only a bounded prefix, so an error message stays small whatever the answer holds. Nesting
 * depth is bounded at parse time by parse_document. An answer that nests too deep is quoted raw
 * instead of reprinted.
 */
#include "core/dxtrade/requests.h"

#include <fmt/format.h>

#include <mutex>

#include "core/dxtrade/json_reading.h"
#include "core/text.h"

namespace core::dxtrade {
namespace {

// As much of a platform's answer as an error carries, in characters.
constexpr std::size_t kAnswerTextLimit = 500;

// Keeps the first `limit` bytes written to it and drops the rest.
class HeadOutput final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  // The limit counts bytes, not characters.
  HeadOutput(std::string& out, std::size_t limit) : out_(out), limit_(limit) {}
  void write_character(char c) override {
    if (out_.size() < limit_) out_ += c;
  }
  void write_characters(const char* s, std::size_t length) override {
    // Only the remaining room is copied. For example, with a limit of 2000 and 1995 bytes kept, a
    // write of 10 appends 5, and every later write appends nothing.
    if (out_.size() < limit_) out_.append(s, std::min(length, limit_ - out_.size()));
  }

 private:
  std::string& out_;
  std::size_t limit_;
};

// The head of a value's text as dump(2) writes it, never all of it: a
// million values nested deep would make hundreds of MB of indentation.
std::string pretty_head(const json& value) {
  std::string out;
  // The cap of 4 × 500 = 2000 bytes lets first_chars still find 500 characters when they are
  // multi-byte UTF-8. The replace handler substitutes invalid UTF-8 instead of throwing.
  nlohmann::detail::serializer<json> writer(std::make_shared<HeadOutput>(out, 4 * kAnswerTextLimit), ' ',
                                            json::error_handler_t::replace);
  // Pretty-printed with non-ASCII left as is and an indent of 2, matching dump(2).
  writer.dump(value, true, false, 2);
  return out;
}

}  // namespace


// The order of the adds is the order on the wire. The reserve counts are the most headers each
// kind can carry: for Api, 16 with both session ids.
HeaderList request_headers(RequestKind kind, const SessionHeaders& session) {
  HeaderList h;
  auto add = [&](std::string_view name, std::string_view value) { h.push_back({std::string(name), std::string(value)}); };
  auto client_hints = [&] {
    add("Sec-CH-UA", kSecChUa);
    add("Sec-CH-UA-Mobile", "?0");
    add("Sec-CH-UA-Platform", kSecChUaPlatform);
  };
  auto same_origin_fetch = [&] {
    add("Sec-Fetch-Dest", "empty");
    add("Sec-Fetch-Mode", "cors");
    add("Sec-Fetch-Site", "same-origin");
  };
  auto session_ids = [&] {
    // Only presence is tested, so an empty token or tracking id is still sent as an empty header.
    if (session.csrf_token) add("X-CSRF-Token", *session.csrf_token);
    if (session.tracking_id) add("X-Atmosphere-tracking-id", *session.tracking_id);
  };
  switch (kind) {
    case RequestKind::PageLoad:
      h.reserve(11);
      add("Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8");
      add("Accept-Language", "en-US,en;q=0.9");
      add("Accept-Encoding", "gzip, deflate, br, zstd");
      client_hints();
      add("Sec-Fetch-Dest", "document");
      add("Sec-Fetch-Mode", "navigate");
      add("Sec-Fetch-Site", "none");
      add("Sec-Fetch-User", "?1");
      add("Upgrade-Insecure-Requests", "1");
      break;
    case RequestKind::Api:
      h.reserve(16);
      add("Content-Type", "application/json; charset=UTF-8");
      add("Accept", "*/*");
      add("Accept-Language", "en-US,en;q=0.9");
      add("Accept-Encoding", "gzip, deflate, br, zstd");
      add("X-Requested-With", "XMLHttpRequest");
      session_ids();
      client_hints();
      same_origin_fetch();
      add("Origin", session.base_url);
      h.push_back({"Referer", fmt::format("{}/", session.base_url)});
      add("Cookie", session.cookie);
      break;
    case RequestKind::SessionRefresh:
      h.reserve(8);
      add("Accept", "application/json");
      add("X-Requested-With", "XMLHttpRequest");
      session_ids();
      add("Cookie", session.cookie);
      same_origin_fetch();
      break;
    case RequestKind::SettingsWrite:
      h.reserve(3);
      add("Content-Type", "application/json; charset=UTF-8");
      session_ids();
      add("Cookie", session.cookie);
      break;
  }
  return h;
}

HeaderList browser_headers(std::string_view base_url, std::string_view csrf_token, std::string_view tracking_id,
                           CookieJar& jar) {
  std::string cookie;
  {
    // The Cookie text is made under the jar's lock, which is released before the headers are
    // built.
    std::lock_guard lock(jar.mutex);
    cookie = cookie_header(jar.cookies);
  }
  // The token and tracking id are always passed as present, so both are sent even when empty,
  // giving the full sixteen headers.
  return request_headers(RequestKind::Api, {.base_url = base_url,
                                           .cookie = std::move(cookie),
                                           .csrf_token = csrf_token,
                                           .tracking_id = tracking_id});
}

HttpRequest login_request(std::string_view base_url, const CookieMap& jar, const Credentials& login) {
  // The login body is never written anywhere but to the platform.
  const nlohmann::json body = {{"password", login.password}, {"username", login.username}};
  // With neither session id given, the login gets the Api headers minus those two. The body is
  // compact JSON with keys in byte order.
  return HttpRequest{.method = "POST",
                     .url = fmt::format("{}/api/auth/login", base_url),
                     .headers = request_headers(RequestKind::Api, {.base_url = base_url, .cookie = cookie_header(jar)}),
                     .body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

std::expected<void, CoreError> read_login_answer(const HttpResponse& answer) {
  // A body that could not be read is reported as that error, without parsing.
  if (answer.body_error) return std::unexpected(CoreError{*answer.body_error});
  // The answer is the platform's to word, so the error carries only its head.
  auto failed = [](std::string_view text) {
    return std::unexpected(login_failed(fmt::format("Login failed: {}", first_chars(text, kAnswerTextLimit))));
  };
  // Bounded nesting: the reading and the printing below both recurse.
  std::string_view body = answer.body;
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);  // as the library's own parser does
  auto parsed = parse_document(body, RepeatedKey::Record);
  if (!parsed) {
    // Too-deep nesting counts as a failed login quoting the raw body, because printing it would
    // recurse as deeply as parsing did.
    if (parsed.error().message.starts_with(kRecursionLimitExceeded)) return failed(body);
    return std::unexpected(
        io_error(IoErrorKind::InvalidData, fmt::format("Failed to read JSON: {}", parsed.error().message)));
  }
  const json& root = parsed->root;
  const auto pointer = json::json_pointer("/loginInfoTO/successful");
  // Only a JSON boolean true counts. A string "true", the number 1 or a missing field all fail,
  // and the contains() check keeps at() from throwing.
  const bool successful = root.contains(pointer) && root.at(pointer).is_boolean() && root.at(pointer).get<bool>();
  if (!successful) return failed(pretty_head(root));
  return {};
}

}  // namespace core::dxtrade
