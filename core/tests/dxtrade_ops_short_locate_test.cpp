/*
 * Exercises the DXtrade short locate operations against a fake platform. It checks that the URL
 * builders percent-encode their query values and that short_locate_refusal picks out refusals in
 * status-200 bodies. It checks that issue, accept and decline each send one empty-bodied POST with
 * the browser headers, merge any Set-Cookie into the shared jar, and write "[sls]" lines to
 * stderr. Refusals, error statuses and transport failures must each become a specific HttpError
 * message. Each test captures stderr, strips timestamps with log_lines, and reduces the result to
 * a comparable string with message_of.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "core/dxtrade/short_locate_operations.h"
#include "dxtrade_ops_support.h"
#include "testing/support/capture_stderr.h"

namespace {

using namespace core::dxtrade;
using fakes::FakeResponse;

// The log lines without their timestamps; a line without one is kept whole so it shows.
std::vector<std::string> log_lines(const std::string& err) {
  // Matches a bracketed date and time to milliseconds plus its trailing space; the ^ anchor means
  // only a stamp at the very start of a line is removed.
  static const std::regex stamp(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )");
  std::vector<std::string> out;
  std::size_t at = 0;
  // Splits on '\n'; a trailing newline adds no empty last element, since "a\nb\n" stops with at
  // equal to the size after yielding "a" and "b", and an empty err yields an empty vector.
  while (at < err.size()) {
    auto end = err.find('\n', at);
    if (end == std::string::npos) end = err.size();
    std::string line = err.substr(at, end - at);
    out.push_back(std::regex_replace(line, stamp, "", std::regex_constants::format_first_only));
    at = end + 1;
  }
  return out;
}

// Success and non-HTTP errors get marked texts, so an error of the wrong kind fails the comparison
// visibly instead of matching by accident.
std::string message_of(const std::expected<void, core::CoreError>& result) {
  if (result) return "<success>";
  const auto* http = result.error().get_if<core::HttpError>();
  return http != nullptr ? http->message : "<not an HttpError: " + core::to_text(result.error()) + ">";
}

// '/', '&', '=', space and braces are escaped while '-', '.', '_' and '~' pass through; an empty
// account id still emits "accountId=", and a negative quantity is sent unchanged.
TEST(DxTradeShortLocateUrls, QueryValuesAreEncoded) {
  EXPECT_EQ(issue_short_locate_url("http://h", "", "BRK/B&x=1", -5),
            "http://h/api/shortlocate/issue?accountId=&symbol=BRK%2FB%26x%3D1&quantity=-5");
  EXPECT_EQ(accept_short_locate_url("http://h", "ACC 1", "{id}"),
            "http://h/api/shortlocate/accept?accountId=ACC%201&shortLocateOrderId=%7Bid%7D");
  EXPECT_EQ(decline_short_locate_url("http://h", "A1", "L-9.x_~"),
            "http://h/api/shortlocate/decline?accountId=A1&locateId=L-9.x_~");
}

// Only an exact upper-case "FAILED" or "ERROR" status is a refusal; a missing or non-string
// message gives "unknown error", but an empty string stays empty; every other shape, including
// invalid or empty text, is no refusal.
TEST(DxTradeShortLocateRefusal, StatusWords) {
  struct Case {
    const char* body;
    std::optional<std::string> refusal;
  } cases[] = {
      {R"({"status":"FAILED","message":"no borrow"})", "no borrow"},
      {R"({"status":"ERROR"})", "unknown error"},
      {R"({"status":"FAILED","message":7})", "unknown error"},
      {R"({"status":"ERROR","message":""})", ""},
      {R"({"status":"failed","message":"x"})", {}},
      {R"({"status":"REJECTED","message":"x"})", {}},
      {R"({"status":1})", {}},
      {R"({"message":"x"})", {}},
      {R"(["FAILED"])", {}},
      {"not json", {}},
      {"", {}},
  };
  // Streaming the body names the failing case in the gtest output.
  for (const auto& c : cases) EXPECT_EQ(short_locate_refusal(c.body), c.refusal) << c.body;
}

class DxTradeShortLocateOps : public dxops_test::SessionTest {};

// The two Set-Cookie headers differ in case and both count; the "Path=/" attribute is dropped, and
// "dx" is overwritten.
TEST_F(DxTradeShortLocateOps, IssueSuccessMergesCookiesAndLogsEachStep) {
  set_account("ACC1");
  fake.on("POST", "/api/shortlocate/issue",
          FakeResponse{.headers = {{"Set-Cookie", "dx=new; Path=/"}, {"set-cookie", "lb=7"}},
                       .body = R"({"status":"PENDING"})"});
  std::expected<void, core::CoreError> result;
  const std::string err = fakes::capture_stderr([&] { result = issue_dxtrade_short_locate(session(), "XYZ", 300); });
  EXPECT_EQ(message_of(result), "<success>");

  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/shortlocate/issue?accountId=ACC1&symbol=XYZ&quantity=300");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(sent_headers(requests[0]), browser_headers_expected());

  // The cookie line lists the jar before the response arrives, so the new cookies are absent;
  // len=21 is the length of "JSESSIONID=s1; dx=a b".
  EXPECT_EQ(log_lines(err),
            (std::vector<std::string>{
                "[sls] POST " + base_url + "/api/shortlocate/issue?accountId=ACC1&symbol=XYZ&quantity=300 (issue)",
                R"([sls] Cookie keys: ["JSESSIONID", "dx"] (len=21))",
                "[sls] issue Set-Cookie received: 2 cookies updated",
                R"([sls] issue response (200): {"status":"PENDING"})",
            }));
  EXPECT_EQ(jar.cookies, (core::dxtrade::CookieMap{{"JSESSIONID", "s1"}, {"dx", "new"}, {"lb", "7"}}));
}

// Accept's cookie is merged before decline runs, so decline's Cookie header gains "z=9" (len 21 +
// 2 + 3 = 26), yet accept logs no Set-Cookie line.
TEST_F(DxTradeShortLocateOps, AcceptAndDeclineSuccess) {
  fake.on("POST", "/api/shortlocate/accept", FakeResponse{.headers = {{"Set-Cookie", "z=9"}}, .body = "OK"});
  // A 700-character body checks that the response log line keeps only its first 500 characters.
  fake.on("POST", "/api/shortlocate/decline", FakeResponse{.body = std::string(700, 'd')});
  std::expected<void, core::CoreError> accepted, declined;
  const std::string err = fakes::capture_stderr([&] {
    accepted = accept_dxtrade_short_locate(session(), "SLO 1");
    declined = decline_dxtrade_short_locate(session(), "L1");
  });
  EXPECT_EQ(message_of(accepted), "<success>");
  EXPECT_EQ(message_of(declined), "<success>");
  EXPECT_EQ(jar.cookies.at("z"), "9");

  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  // No current account: nothing after the equals sign.
  EXPECT_EQ(requests[0].target, "/api/shortlocate/accept?accountId=&shortLocateOrderId=SLO%201");
  EXPECT_EQ(requests[1].target, "/api/shortlocate/decline?accountId=&locateId=L1");
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(sent_headers(requests[1]), browser_headers_expected("JSESSIONID=s1; dx=a b; z=9"));

  EXPECT_EQ(log_lines(err),
            (std::vector<std::string>{
                "[sls] POST " + base_url + "/api/shortlocate/accept?accountId=&shortLocateOrderId=SLO%201 (accept)",
                R"([sls] Cookie keys: ["JSESSIONID", "dx"] (len=21))",
                "[sls] accept response (200): OK",
                "[sls] POST " + base_url + "/api/shortlocate/decline?accountId=&locateId=L1 (decline)",
                R"([sls] Cookie keys: ["JSESSIONID", "dx", "z"] (len=26))",
                "[sls] decline response (200): " + std::string(500, 'd'),
            }));
}

// Refusals in status-200 bodies turn into "<op> rejected: <reason>" errors; an empty message gives
// an empty reason after the colon.
TEST_F(DxTradeShortLocateOps, RefusalsInSuccessAnswers) {
  fake.on("POST", "/api/shortlocate/issue", FakeResponse{.body = R"({"status":"FAILED"})"});
  fake.on("POST", "/api/shortlocate/accept", FakeResponse{.body = R"({"status":"ERROR","message":"expired"})"});
  fake.on("POST", "/api/shortlocate/decline", FakeResponse{.body = R"({"status":"ERROR","message":""})"});
  std::expected<void, core::CoreError> issued, accepted, declined;
  const std::string err = fakes::capture_stderr([&] {
    issued = issue_dxtrade_short_locate(session(), "XYZ", 1);
    accepted = accept_dxtrade_short_locate(session(), "S");
    declined = decline_dxtrade_short_locate(session(), "L");
  });
  EXPECT_EQ(message_of(issued), "Short locate issue rejected: unknown error");
  EXPECT_EQ(message_of(accepted), "Short locate accept rejected: expired");
  EXPECT_EQ(message_of(declined), "Short locate decline rejected: ");

  const auto lines = log_lines(err);
  // Issue writes four lines, including its REJECTED line; accept and decline write three each,
  // giving ten.
  ASSERT_EQ(lines.size(), 10u) << err;
  EXPECT_EQ(lines[2], R"([sls] issue response (200): {"status":"FAILED"})");
  EXPECT_EQ(lines[3], "[sls] issue REJECTED by server: unknown error");
  // Accept and decline write no REJECTED line.
  EXPECT_EQ(lines[6], R"([sls] accept response (200): {"status":"ERROR","message":"expired"})");
  EXPECT_EQ(lines[7].rfind("[sls] POST ", 0), 0u);
}

// A non-empty string "message" wins, an empty one falls back to a string "error", and anything
// else gives the generic "decline failed" message built from the status and URL.
TEST_F(DxTradeShortLocateOps, ErrorStatuses) {
  struct Case {
    const char* body;
    std::string message;
  } cases[] = {
      {R"({"message":"No shares"})", "REJECTED: No shares"},
      {R"({"message":"","error":"No borrow"})", "REJECTED: No borrow"},
      {R"({"error":5})", ""},
      {"[1]", ""},
      {"plain failure", ""},
  };
  for (const auto& c : cases) {
    fake.on("POST", "/api/shortlocate/decline",
            FakeResponse{.status = 503, .headers = {{"Set-Cookie", "after=err"}}, .body = c.body});
    std::expected<void, core::CoreError> result;
    const std::string err = fakes::capture_stderr([&] { result = decline_dxtrade_short_locate(session(), "L1"); });
    const std::string url = base_url + "/api/shortlocate/decline?accountId=&locateId=L1";
    const std::string description = "HTTP status 503 for url (" + url + ")";
    const std::string want = c.message.empty() ? "Short locate decline failed: " + description : c.message;
    EXPECT_EQ(message_of(result), want) << c.body;
    const auto lines = log_lines(err);
    // POST, cookie keys, error body, then the FAILED line carrying the description and the full
    // short body.
    ASSERT_EQ(lines.size(), 4u) << err;
    EXPECT_EQ(lines[2], std::string("[sls] HTTP 503 response body: ") + c.body);
    EXPECT_EQ(lines[3], "[sls] decline FAILED: " + description + " body=" + c.body);
    // Cookies from a failed response are merged as well.
    EXPECT_EQ(jar.cookies.at("after"), "err");
  }

  // The platform's reason is quoted by its first 500 characters.
  fake.on("POST", "/api/shortlocate/accept",
          FakeResponse{.status = 409, .body = R"({"message":")" + std::string(2000, 'r') + "\"}"});
  std::expected<void, core::CoreError> long_reason;
  (void)fakes::capture_stderr([&] { long_reason = accept_dxtrade_short_locate(session(), "S"); });
  // A 2000-character reason in a 409 body is quoted by its first 500 characters.
  EXPECT_EQ(message_of(long_reason), "REJECTED: " + std::string(500, 'r'));
  fake.on("POST", "/api/shortlocate/accept",
          FakeResponse{.body = R"({"status":"FAILED","message":")" + std::string(2000, 'f') + "\"}"});
  (void)fakes::capture_stderr([&] { long_reason = accept_dxtrade_short_locate(session(), "S"); });
  // The same 500-character cut applies to a refusal reason in a status-200 body.
  EXPECT_EQ(message_of(long_reason), "Short locate accept rejected: " + std::string(500, 'f'));

  // The error body is cut to 500 characters in the FAILED line.
  fake.on("POST", "/api/shortlocate/issue", FakeResponse{.status = 400, .body = std::string(2000, 'e')});
  const std::string err = fakes::capture_stderr([&] { (void)issue_dxtrade_short_locate(session(), "X", -2); });
  const auto lines = log_lines(err);
  ASSERT_EQ(lines.size(), 4u);
  // The length is streamed so a failure shows how far the cut missed.
  EXPECT_TRUE(lines[3].ends_with(" body=" + std::string(500, 'e'))) << lines[3].size();
  // The quantity -2 reaches the platform unvalidated.
  EXPECT_EQ(fake.requests_to("/api/shortlocate/issue").back().target,
            "/api/shortlocate/issue?accountId=&symbol=X&quantity=-2");
}

// The base URL points where nothing listens, so no HTTP status exists and the request itself
// fails.
TEST_F(DxTradeShortLocateOps, TransportFailure) {
  const std::string dead = dead_base_url();
  auto s = session();
  s.base_url = dead;
  std::expected<void, core::CoreError> result;
  const std::string err = fakes::capture_stderr([&] { result = accept_dxtrade_short_locate(s, "S1"); });
  const std::string url = dead + "/api/shortlocate/accept?accountId=&shortLocateOrderId=S1";
  ASSERT_FALSE(result.has_value());
  // Only the prefix is compared, because the transport's own detail may follow the closing
  // parenthesis.
  EXPECT_EQ(message_of(result).rfind("Short locate accept failed: error sending request for url (" + url + ")", 0), 0u)
      << message_of(result);
  const auto lines = log_lines(err);
  ASSERT_EQ(lines.size(), 4u) << err;
  // The description is taken from the result so the log lines can be checked without knowing the
  // transport's wording.
  const std::string description = message_of(result).substr(std::string("Short locate accept failed: ").size());
  EXPECT_EQ(lines[2], "[sls] Non-HTTP error (connection/timeout): " + description);
  // Nothing was received, so the body after "body=" is empty.
  EXPECT_EQ(lines[3], "[sls] accept FAILED: " + description + " body=");
}

}  // namespace
