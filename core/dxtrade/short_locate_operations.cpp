/*
 * Issues, accepts and declines short locates by POSTing empty bodies to URLs whose query values
 * are percent-encoded. All three go through post_short_locate, which logs, sends with the
 * session's headers and merges Set-Cookie headers into the shared jar under its lock. It then
 * turns a "FAILED" or "ERROR" status in a success answer, or a message or error text in an error
 * answer, into an http_error. The account id is read from the shared cell on each call, and an
 * absent id is sent as empty text.
 */
#include "core/dxtrade/short_locate_operations.h"

#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "core/dxtrade/json_reading.h"
#include "core/dxtrade/requests.h"
#include "core/log.h"
#include "core/text.h"

namespace core::dxtrade {
namespace {

using json = nlohmann::json;

// The answer's JSON, or null when it does not read (a bomb among them).
json bounded_parse(std::string_view body) {
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);  // as the library's own parser does
  auto parsed = parse_document(body, RepeatedKey::Record);
  // A body that fails to parse, too-deep nesting included, becomes JSON null, which the callers'
  // is_object() checks reject.
  return parsed ? std::move(parsed->root) : json();
}

enum class Step { Issue, Accept, Decline };

std::string_view word(Step step) {
  switch (step) {
    case Step::Issue:
      return "issue";
    case Step::Accept:
      return "accept";
    case Step::Decline:
      return "decline";
  }
  // A value outside the three enumerators gives empty text.
  return "";
}

std::expected<void, CoreError> post_short_locate(const RestSession& session, Step step, const std::string& url) {
  const std::string_view name = word(step);
  log_message(fmt::format("[sls] POST {} ({})", url, name));
  {
    // The jar is shared, so its keys are logged under its lock.
    std::lock_guard lock(session.cookie_jar.mutex);
    log_cookie_keys(session.cookie_jar.cookies);
  }
  HttpRequest request{.method = "POST", .url = url, .headers = session_headers(session), .body = std::string()};
  auto result = session.http_client.send(request);

  if (result) {
    {
      std::lock_guard lock(session.cookie_jar.mutex);
      // Cookies are merged before the body is judged, so a refused request still updates the jar.
      merge_set_cookies(session.cookie_jar.cookies, *result);
    }
    if (step == Step::Issue) {
      if (const auto set = count_set_cookies(*result); set > 0) {
        log_message(fmt::format("[sls] issue Set-Cookie received: {} cookies updated", set));
      }
    }
    const std::string body = result->text_or_empty();
    log_message(fmt::format("[sls] {} response ({}): {}", name, result->status, first_chars(body, 500)));
    // A success answer can still refuse. For example, {"status":"FAILED","message":"none"} gives
    // "Short locate issue rejected: none".
    if (auto refusal = short_locate_refusal(body)) {
      if (step == Step::Issue) log_message(fmt::format("[sls] issue REJECTED by server: {}", *refusal));
      return std::unexpected(http_error(fmt::format("Short locate {} rejected: {}", name, *refusal)));
    }
    return {};
  }

  const std::string description = result.error().description;
  // A failure without an answer yields an empty body. That finds no rejection, so the transport's
  // description is used.
  const std::string body = read_http_error_body(result.error(), session.cookie_jar);
  log_message(fmt::format("[sls] {} FAILED: {} body={}", name, description, first_chars(body, 500)));
  // For example, an error body {"error":"x"} gives "REJECTED: x".
  if (auto rejection = rejection_from_error_body(body)) return std::unexpected(http_error(std::move(*rejection)));
  return std::unexpected(http_error(fmt::format("Short locate {} failed: {}", name, description)));
}

}  // namespace

std::string read_http_error_body(const HttpCallError& failure, CookieJar& jar) {
  if (!failure.response) {
    // No response means the call never got an HTTP answer, so there are no cookies to merge.
    log_message(fmt::format("[sls] Non-HTTP error (connection/timeout): {}", failure.description));
    return {};
  }
  const auto& response = *failure.response;
  {
    std::lock_guard lock(jar.mutex);
    merge_set_cookies(jar.cookies, response);
  }
  std::string body = response.text_or_empty();
  log_message(fmt::format("[sls] HTTP {} response body: {}", response.status, first_chars(body, 500)));
  return body;
}

std::optional<std::string> rejection_from_error_body(std::string_view body) {
  const json value = bounded_parse(body);
  // Arrays, scalars and unreadable bodies (null) all give no rejection.
  if (!value.is_object()) return std::nullopt;
  auto text_of = [&](const char* key) -> std::string {
    auto it = value.find(key);
    // A missing or non-string field counts as empty, so an empty "message" falls through to
    // "error".
    if (it == value.end() || !it->is_string()) return {};
    return it->get<std::string>();
  };
  std::string reason = text_of("message");
  if (reason.empty()) reason = text_of("error");
  if (reason.empty()) return std::nullopt;
  // The platform's words, so only their head.
  return fmt::format("REJECTED: {}", first_chars(reason, kQuotedAnswerChars));
}

std::string issue_short_locate_url(std::string_view base_url, std::string_view account_id, std::string_view symbol,
                                   std::int64_t quantity) {
  // The quantity is written as a decimal integer without encoding. Only the account id and the
  // symbol pass through percent_encode.
  return fmt::format("{}/api/shortlocate/issue?accountId={}&symbol={}&quantity={}", base_url,
                     percent_encode(account_id), percent_encode(symbol), quantity);
}

std::string accept_short_locate_url(std::string_view base_url, std::string_view account_id,
                                    std::string_view short_locate_order_id) {
  return fmt::format("{}/api/shortlocate/accept?accountId={}&shortLocateOrderId={}", base_url,
                     percent_encode(account_id), percent_encode(short_locate_order_id));
}

std::string decline_short_locate_url(std::string_view base_url, std::string_view account_id,
                                     std::string_view locate_id) {
  // This path names its parameter locateId, where accept uses shortLocateOrderId.
  return fmt::format("{}/api/shortlocate/decline?accountId={}&locateId={}", base_url, percent_encode(account_id),
                     percent_encode(locate_id));
}

std::optional<std::string> short_locate_refusal(std::string_view body) {
  const json answer = bounded_parse(body);
  if (!answer.is_object()) return std::nullopt;
  const auto status = answer.find("status");
  if (status == answer.end() || !status->is_string()) return std::nullopt;
  const auto& text = status->get_ref<const std::string&>();
  // The comparison is exact, so "failed" in lower case is no refusal.
  if (text != "FAILED" && text != "ERROR") return std::nullopt;
  const auto message = answer.find("message");
  // A refusal whose "message" is missing or not text still refuses, as "unknown error".
  if (message == answer.end() || !message->is_string()) return std::string("unknown error");
  return std::string(first_chars(message->get_ref<const std::string&>(), kQuotedAnswerChars));
}

std::expected<void, CoreError> issue_dxtrade_short_locate(const RestSession& session, std::string_view symbol,
                                                          std::int64_t quantity) {
  // The id is copied under the cell's lock once, before the request. With no current account, the
  // accountId parameter is empty.
  const std::string account_id = current_account_id(session).value_or("");
  return post_short_locate(session, Step::Issue,
                           issue_short_locate_url(session.base_url, account_id, symbol, quantity));
}

std::expected<void, CoreError> accept_dxtrade_short_locate(const RestSession& session,
                                                           std::string_view short_locate_order_id) {
  const std::string account_id = current_account_id(session).value_or("");
  return post_short_locate(session, Step::Accept,
                           accept_short_locate_url(session.base_url, account_id, short_locate_order_id));
}

std::expected<void, CoreError> decline_dxtrade_short_locate(const RestSession& session, std::string_view locate_id) {
  const std::string account_id = current_account_id(session).value_or("");
  return post_short_locate(session, Step::Decline, decline_short_locate_url(session.base_url, account_id, locate_id));
}

}  // namespace core::dxtrade
