/*
 * Tests the DXtrade request builders and the login-answer reader without a network. It checks
 * `login_request`'s method, URL, key-ordered escaped body, header order and Cookie text, and which
 * headers `request_headers` gives for each RequestKind. `read_login_answer` is run through a table
 * of outcomes. Deeply nested or very long answers must still end in LoginFailed, with the quoted
 * answer cut to exactly 500 code points and never mid-character.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/dxtrade/requests.h"

namespace core::dxtrade {
namespace {

// Header names in order, so tests can compare the exact sequence, not just presence.
std::vector<std::string> names_of(const HeaderList& headers) {
  std::vector<std::string> out;
  for (const auto& h : headers) out.push_back(h.name);
  return out;
}

// The first header with that name, or nullptr when there is none.
const HttpHeader* find(const HeaderList& headers, std::string_view name) {
  for (const auto& h : headers)
    if (h.name == name) return &h;
  return nullptr;
}

// The body lists keys in sorted order (password before username), with the quote and backslash
// escaped. The Cookie header joins the jar's entries with "; " in map order and keeps the space in
// "a b" as is. The 14 names carry neither CSRF nor tracking header.
TEST(DxTradeRequests, LoginRequestCarriesTheJarAndNoSessionIds) {
  const CookieMap jar{{"JSESSIONID", "j1"}, {"dx", "a b"}};
  const HttpRequest r = login_request("https://demo.example", jar, Credentials{.username = "ann", .password = "p\"w\\1"});
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, "https://demo.example/api/auth/login");
  EXPECT_EQ(r.body, R"({"password":"p\"w\\1","username":"ann"})");
  EXPECT_EQ(names_of(r.headers),
            (std::vector<std::string>{"Content-Type", "Accept", "Accept-Language", "Accept-Encoding",
                                      "X-Requested-With", "Sec-CH-UA", "Sec-CH-UA-Mobile", "Sec-CH-UA-Platform",
                                      "Sec-Fetch-Dest", "Sec-Fetch-Mode", "Sec-Fetch-Site", "Origin", "Referer",
                                      "Cookie"}));
  EXPECT_EQ(find(r.headers, "Cookie")->value, "JSESSIONID=j1; dx=a b");
  EXPECT_EQ(find(r.headers, "Origin")->value, "https://demo.example");
  EXPECT_EQ(find(r.headers, "Referer")->value, "https://demo.example/");
}

// Whether an id header is sent depends on whether the field is given, not on its text: empty
// strings still yield both headers, and the Api kind gives 16 headers in all.
TEST(DxTradeRequests, SessionIdsAreSentWhenGivenEvenEmpty) {
  const auto with = request_headers(RequestKind::Api, {.base_url = "b", .cookie = "", .csrf_token = "", .tracking_id = ""});
  ASSERT_NE(find(with, "X-CSRF-Token"), nullptr);
  EXPECT_EQ(find(with, "X-CSRF-Token")->value, "");
  ASSERT_NE(find(with, "X-Atmosphere-tracking-id"), nullptr);
  EXPECT_EQ(with.size(), 16u);
  // SettingsWrite gives exactly these three headers in this order, and no tracking header since
  // none was given.
  const auto token_only = request_headers(RequestKind::SettingsWrite, {.cookie = "c=1", .csrf_token = "t"});
  EXPECT_EQ(token_only, (HeaderList{{"Content-Type", "application/json; charset=UTF-8"}, {"X-CSRF-Token", "t"},
                                    {"Cookie", "c=1"}}));
  // PageLoad never carries Cookie or X-CSRF-Token, even when both are given.
  const auto page = request_headers(RequestKind::PageLoad, {.cookie = "never", .csrf_token = "never"});
  EXPECT_EQ(find(page, "Cookie"), nullptr);
  EXPECT_EQ(find(page, "X-CSRF-Token"), nullptr);
}

// Errors are matched by prefix. A refusal quotes the whole answer pretty-printed with two-space
// indents. Only a boolean true under loginInfoTO succeeds, so the text "true" and a non-object are
// refusals.
TEST(DxTradeRequests, LoginAnswerTable) {
  struct Case {
    const char* name;
    HttpResponse answer;
    const char* error;  // null: success
  };
  // With body_error set, the transport error is reported ahead of any attempt to read the partial
  // JSON, even though the status is 200.
  HttpResponse cut{.status = 200, .body = R"({"loginInfoTO":)"};
  cut.body_error = IoError{IoErrorKind::UnexpectedEof, "body cut short"};
  const std::vector<Case> cases{
      {"successful", {.status = 200, .body = R"({"loginInfoTO":{"successful":true},"x":1})"}, nullptr},
      {"refused", {.status = 200, .body = R"({"loginInfoTO":{"successful":false}})"},
       "login failed: Login failed: {\n  \"loginInfoTO\": {\n    \"successful\": false\n  }\n}"},
      {"true as text", {.status = 200, .body = R"({"loginInfoTO":{"successful":"true"}})"},
       "login failed: Login failed: {\n  \"loginInfoTO\": {\n    \"successful\": \"true\"\n  }\n}"},
      {"not an object", {.status = 200, .body = "[true]"}, "login failed: Login failed: [\n  true\n]"},
      {"not JSON", {.status = 200, .body = "<html>"}, "IO error: Failed to read JSON: "},
      {"body cut", cut, "IO error: body cut short"},
  };
  for (const auto& c : cases) {
    const auto r = read_login_answer(c.answer);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_TRUE(to_text(r.error()).starts_with(c.error)) << c.name << ": " << to_text(r.error());
    }
  }
}

// Answers a hostile or broken platform might send: each still ends in the
// login-failed error, and the text carried into it stays short.
TEST(DxTradeRequests, HostileLoginAnswersEndInABoundedLoginFailure) {
  // Counts UTF-8 code points by skipping continuation bytes (10xxxxxx): "é" is two bytes but one
  // code point.
  auto count_code_points = [](const std::string& text) {
    std::size_t n = 0;
    for (unsigned char c : text)
      if ((c & 0xC0) != 0x80) ++n;
    return n;
  };
  const std::string prefix = "login failed: Login failed: ";
  const std::string eacute = "\xc3\xa9";
  std::string long_message;
  // 3000 two-byte characters, 6000 bytes, far over the 500-code-point limit.
  for (int i = 0; i < 3000; ++i) long_message += eacute;
  // The pretty-printed text that comes before the message's content in the refusal.
  const std::string long_head = "{\n  \"loginInfoTO\": {\n    \"successful\": false\n  },\n  \"message\": \"";

  struct Case {
    const char* name;
    std::string body;
    std::string starts_with;  // after the prefix
  };
  // The deep answers are quoted as their raw text (no newlines), while the long refusal comes out
  // pretty-printed. "deep beside a success" is refused even though loginInfoTO says successful.
  const std::vector<Case> cases{
      {"arrays 100,000 deep", std::string(100000, '[') + std::string(100000, ']'), std::string(500, '[')},
      {"objects 20,000 deep",
       [] {
         std::string b;
         for (int i = 0; i < 20000; ++i) b += R"({"a":)";
         return b + "1" + std::string(20000, '}');
       }(),
       R"({"a":{"a":)"},
      {"deep beside a success", R"({"loginInfoTO":{"successful":true},"x":)" + std::string(5000, '[') +
                                    std::string(5000, ']') + "}",
       R"({"loginInfoTO":{"successful":true},"x":[[[)"},
      {"long refusal", R"({"loginInfoTO":{"successful":false},"message":")" + long_message + "\"}", long_head},
  };
  for (const auto& c : cases) {
    const auto r = read_login_answer({.status = 200, .body = c.body});
    ASSERT_FALSE(r.has_value()) << c.name;
    ASSERT_TRUE(r.error().is<LoginFailed>()) << c.name << ": " << to_text(r.error());
    const std::string text = to_text(r.error());
    ASSERT_TRUE(text.starts_with(prefix + c.starts_with)) << c.name << ": " << text.substr(0, 200);
    // Exactly 500 code points follow the prefix in every case.
    EXPECT_EQ(count_code_points(text.substr(prefix.size())), 500u) << c.name;
  }
  // The cut never splits a character: the long refusal ends on a whole one.
  const auto r = read_login_answer({.status = 200, .body = R"({"loginInfoTO":{"successful":false},"message":")" +
                                                            long_message + "\"}"});
  ASSERT_FALSE(r.has_value());
  const std::string text = to_text(r.error());
  EXPECT_TRUE(text.ends_with(eacute)) << text.substr(text.size() - 8);
  // long_head is 64 ASCII bytes, so the remaining 436 code points are "é" of 2 bytes each. 28 + 64
  // + 872 = 964 bytes.
  EXPECT_EQ(text.size(), prefix.size() + long_head.size() + (500 - long_head.size()) * eacute.size());
}

}  // namespace
}  // namespace core::dxtrade
