// Short locates: issue, accept and decline over the platform's REST paths.
// Offers and status changes come back on the stream; these only say whether
// the platform took the request. Every step is written to the diagnostic log.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/dxtrade/cookies.h"
#include "core/dxtrade/http_client.h"
#include "core/dxtrade/rest_session.h"
#include "core/errors.h"

namespace core::dxtrade {

std::string issue_short_locate_url(std::string_view base_url, std::string_view account_id, std::string_view symbol,
                                   std::int64_t quantity);
std::string accept_short_locate_url(std::string_view base_url, std::string_view account_id,
                                    std::string_view short_locate_order_id);
std::string decline_short_locate_url(std::string_view base_url, std::string_view account_id,
                                     std::string_view locate_id);

// The refusal message of a success answer whose "status" is "FAILED" or
// "ERROR": its "message" text (its first kQuotedAnswerChars characters), or
// "unknown error".
std::optional<std::string> short_locate_refusal(std::string_view body);

// The body of an error answer, after merging its Set-Cookie headers into the
// jar; empty text for a failure without an answer. Writes one "[sls]" line.
std::string read_http_error_body(const HttpCallError& failure, CookieJar& jar);

// "REJECTED: {}" with the answer's "message", else its "error", when either
// is a non-empty text of a JSON object; the text cut to its first
// kQuotedAnswerChars characters.
std::optional<std::string> rejection_from_error_body(std::string_view body);

std::expected<void, CoreError> issue_dxtrade_short_locate(const RestSession& session, std::string_view symbol,
                                                          std::int64_t quantity);
std::expected<void, CoreError> accept_dxtrade_short_locate(const RestSession& session,
                                                           std::string_view short_locate_order_id);
std::expected<void, CoreError> decline_dxtrade_short_locate(const RestSession& session, std::string_view locate_id);

}  // namespace core::dxtrade
