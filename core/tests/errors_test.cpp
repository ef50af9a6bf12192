/*
 * Checks the exact text that to_text gives for each CoreError kind. Most kinds put a fixed prefix
 * before the message they were built with. Refused gives its message alone. LiveAccountGuard
 * builds a whole sentence from the account and its paperMoney flag. A second test builds HTTP
 * errors from a response record and checks which of its fields reach the text.
 */
#include "core/errors.h"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(CoreError, DisplayTexts) {
  // Each pair is an error and its expected text, and the loop at the end compares them. The three
  // guard cases cover every state of the flag: nullopt prints None, and false and true print
  // Some(false) and Some(true). The account "A{}" checks that braces in an account id come out
  // exactly as they went in.
  const std::pair<CoreError, const char*> cases[] = {
      {config_error("missing field `base_url`"), "config error: missing field `base_url`"},
      {login_failed("bad password"), "login failed: bad password"},
      {http_error("HTTP 500 from https://x/api: boom"), "HTTP error: HTTP 500 from https://x/api: boom"},
      {websocket_error("closed"), "WebSocket error: closed"},
      {json_error("expected value at line 1"), "JSON error: expected value at line 1"},
      {io_error(IoErrorKind::NotFound, "No such file or directory (os error 2)"),
       "IO error: No such file or directory (os error 2)"},
      {no_answer("error sending request for url (https://x/api): Operation timed out"),
       "no answer from the platform: error sending request for url (https://x/api): Operation timed out"},
      {answer_unreadable("error decoding response body from https://x/api: zstd body cut short"),
       "answer unreadable: error decoding response body from https://x/api: zstd body cut short"},
      {answer_of_status(302, "https://x/api answered it with no redirect to follow"),
       "HTTP 302 from the platform: https://x/api answered it with no redirect to follow"},
      {CoreError{LiveAccountGuard{"ACC1", std::nullopt}},
       "live account guard: account ACC1 is not a paper account (paperMoney=None). Set allow_live = true to "
       "trade on live accounts."},
      {CoreError{LiveAccountGuard{"ACC2", false}},
       "live account guard: account ACC2 is not a paper account (paperMoney=Some(false)). Set allow_live = true "
       "to trade on live accounts."},
      {CoreError{LiveAccountGuard{"A{}", true}},
       "live account guard: account A{} is not a paper account (paperMoney=Some(true)). Set allow_live = true "
       "to trade on live accounts."},
      {CoreError{Refused{"TWS refused the cancel: [161] Cancel attempted when order is not in a cancellable state"}},
       "TWS refused the cancel: [161] Cancel attempted when order is not in a cancellable state"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(to_text(error), text);
}

TEST(CoreError, HttpFailures) {
  // Status, URL and body are joined as "HTTP <status> from <url>: <body>" after the HTTP error
  // prefix.
  EXPECT_EQ(to_text(http_error_from_response({.status = 404, .url = "https://h/api/x", .body = "nope"})),
            "HTTP error: HTTP 404 from https://h/api/x: nope");
  // An empty body, and a body that could not be read, leave nothing after the colon and blank.
  EXPECT_EQ(to_text(http_error_from_response({.status = 502, .url = "https://h/", .body = ""})),
            "HTTP error: HTTP 502 from https://h/: ");
  EXPECT_EQ(to_text(http_error_from_response({.status = 400, .url = "https://h/", .body = std::nullopt})),
            "HTTP error: HTTP 400 from https://h/: ");
  // With only a description set, the text is that description after the prefix, with no status and
  // no URL.
  EXPECT_EQ(to_text(http_error_from_response({.description = "Couldn't connect to server"})),
            "HTTP error: Couldn't connect to server");
  // Only the kind is checked here, through is<>, not the text.
  EXPECT_TRUE(websocket_error_from("handshake refused").is<WebSocketError>());
}

}  // namespace
}  // namespace core
