#include "core/dxtrade/order_operations.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/dxtrade/json_reading.h"
#include "core/dxtrade/json_records.h"
#include "core/dxtrade/uuid.h"
#include "core/dxtrade/requests.h"
#include "core/log.h"
#include "core/text.h"

namespace core::dxtrade {
namespace {

using json = nlohmann::json;

json quantity_value(double quantity, std::string_view side) {
  const double magnitude = std::fabs(quantity);
  const double signed_quantity = side == "SELL" ? -magnitude : magnitude;
  // NaN and the infinities are not whole (x - trunc(x) is NaN) and go out as null.
  const bool whole = signed_quantity - std::trunc(signed_quantity) == 0.0;
  if (quantity != 0 && whole) {
    constexpr double bound = 9223372036854775808.0;  // 2^63
    if (signed_quantity >= bound) return std::numeric_limits<std::int64_t>::max();
    if (signed_quantity <= -bound) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(signed_quantity);
  }
  return signed_quantity;
}

// The answer of a request that changes orders or positions. One that went
// out and got no answer it could read (none, one too large, one cut short or
// in a coding that does not decode, a 3xx) may have been carried out: the
// trader must look before trying again.
std::expected<std::string, CoreError> answer_text(const HttpResult& result) {
  if (!result) {
    const auto& failed = result.error();
    if (failed.answer_unreadable) return std::unexpected(answer_unreadable(failed.description));
    if (failed.sent_unanswered) return std::unexpected(no_answer(failed.description));
    return std::unexpected(failed.error());
  }
  if (result->status >= 300 && result->status < 400) {
    const HttpHeader* location = nullptr;
    for (const auto& h : result->headers)
      if (location == nullptr && header_name_equals(h.name, "Location")) location = &h;
    return std::unexpected(answer_of_status(
        result->status, location != nullptr ? fmt::format("{} answered it with a redirect to {}, not followed",
                                                          result->url, location->value)
                                            : fmt::format("{} answered it with no redirect to follow", result->url)));
  }
  auto text = result->text();
  if (!text) {
    const auto* io = text.error().get_if<IoError>();
    const std::string why = io != nullptr ? io->message : to_text(text.error());
    // A body that did not come in time is no answer; one that came and does not read is unreadable.
    if (io != nullptr && io->kind == IoErrorKind::TimedOut) return std::unexpected(no_answer(why));
    return std::unexpected(answer_unreadable(why));
  }
  return text;
}

// Sent once: a redirect would send it again, or answer it with another request's answer.
HttpRequest once(HttpRequest request) {
  request.follow_redirects = false;
  return request;
}

}  // namespace

std::optional<std::int64_t> parse_instrument_id(std::string_view text) {
  // from_chars takes a "-" but no "+"; a "+" must be followed by a digit.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string order_body(const PlaceOrderArgs& args, std::string_view account_id, std::string_view request_id,
                       const std::optional<std::string>& default_stock_route) {
  json leg = json::object();
  leg["positionEffect"] = std::string(args.position_effect.value_or("OPENING"));
  leg["ratioQuantity"] = 1;
  leg["symbol"] = std::string(args.symbol);
  if (args.instrument_id) {
    if (auto id = parse_instrument_id(*args.instrument_id)) leg["instrumentId"] = *id;
  }

  json body = json::object();
  body["accountId"] = std::string(account_id);
  body["legs"] = json::array({std::move(leg)});
  body["orderSide"] = std::string(args.side);
  body["orderType"] = std::string(args.order_type);
  body["timeInForce"] = std::string(args.time_in_force);
  body["requestId"] = std::string(request_id);
  if (default_stock_route) body["additionalParameters"] = json{{"DXBRO_ROUTING", *default_stock_route}};
  body["quantity"] = quantity_value(args.quantity, args.side);
  const bool takes_limit = args.order_type == "LIMIT" || args.order_type == "STOP_LIMIT";
  const bool takes_stop = args.order_type == "STOP_MARKET" || args.order_type == "STOP_LIMIT";
  if (takes_limit && args.limit_price) body["limitPrice"] = *args.limit_price;
  if (takes_stop && args.stop_price) body["stopPrice"] = *args.stop_price;
  return json_compact_text(body);
}

std::string pre_check_line(std::string_view body) {
  std::string_view text = body;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // as the library's own parser does
  // Bounded: what a bomb would build is refused, and the line quotes its head.
  auto parsed = parse_document(text, RepeatedKey::Record);
  const json answer = parsed ? std::move(parsed->root) : json();
  if (answer.is_object()) {
    const auto bp = answer.find("resultingBP");
    if (bp != answer.end() && bp->is_number()) {
      double effect = 0;
      if (const auto e = answer.find("estimatedBPEffect"); e != answer.end() && e->is_number()) {
        effect = e->get<double>();
      }
      bool pdt = false;
      if (const auto m = answer.find("metrics"); m != answer.end() && m->is_object()) {
        if (const auto p = m->find("potentialDayTrader"); p != m->end() && p->is_boolean()) pdt = p->get<bool>();
      }
      return fmt::format("[order] pre-check: resultingBP={:.2f}, estimatedBPEffect={:.4f}, PDT={}", bp->get<double>(),
                         effect, pdt);
    }
  }
  return fmt::format("[order] pre-check response: {}", first_chars(body, 500));
}

std::string to_json_text(const ClosePositionRequest& request) {
  // The record's field order happens to be byte order at both levels, so the
  // sorted writer keeps it.
  json key = json::object();
  if (request.positionKey.accountId) key["accountId"] = *request.positionKey.accountId;
  if (request.positionKey.positionCode) key["positionCode"] = *request.positionKey.positionCode;
  if (request.positionKey.symbol) key["symbol"] = *request.positionKey.symbol;
  return json_compact_text(json{{"positionKey", std::move(key)}, {"requestId", request.requestId}});
}

std::string cancel_order_url(std::string_view base_url, std::string_view account_id, std::string_view order_id) {
  return fmt::format("{}/api/orders/cancel?accountId={}&orderChainId={}", base_url, percent_encode(account_id),
                     percent_encode(order_id));
}

std::expected<std::string, CoreError> place_dxtrade_order(const RestSession& session, const PlaceOrderArgs& args) {
  const std::string account_id = current_account_id(session).value_or("");
  const std::string request_id = new_request_id(session.tracking_id);
  const std::string payload = order_body(args, account_id, request_id, session.default_stock_route);
  const HeaderList headers = session_headers(session);
  write_stderr(fmt::format("[order] payload: {}\n", payload));

  HttpRequest pre_check{.method = "POST",
                        .url = fmt::format("{}{}", session.base_url, kPreCheckPath),
                        .headers = headers,
                        .body = payload};
  write_stderr(fmt::format("[order] POST {} (pre-check)\n", pre_check.url));
  // Only written: whatever the pre-check says, the order goes out.
  // It carries the order's bytes: a redirect of it could place the order.
  if (auto checked = session.http_client.send(once(std::move(pre_check))); checked) {
    write_stderr(fmt::format("{}\n", pre_check_line(checked->text_or_empty())));
  } else if (checked.error().stopped) {
    // The disconnect came first: the order does not go out after it.
    write_stderr(fmt::format("[order] pre-check ended by the disconnect; order not sent: {}\n",
                             checked.error().description));
    return std::unexpected(not_sent("the disconnect ended its pre-check"));
  } else {
    write_stderr(fmt::format("[order] pre-check failed (continuing): {}\n", checked.error().description));
  }

  HttpRequest order{
      .method = "POST", .url = fmt::format("{}{}", session.base_url, kOrderPath), .headers = headers, .body = payload};
  write_stderr(fmt::format("[order] POST {} (order)\n", order.url));
  return answer_text(session.http_client.send(once(std::move(order))));
}

std::expected<std::string, CoreError> cancel_dxtrade_order(const RestSession& session, std::string_view account_id,
                                                           std::string_view order_id) {
  HttpRequest request{.method = "DELETE",
                      .url = cancel_order_url(session.base_url, account_id, order_id),
                      .headers = session_headers(session),
                      .body = std::nullopt};
  return answer_text(session.http_client.send(once(std::move(request))));
}

std::expected<std::string, CoreError> close_dxtrade_position(const RestSession& session, std::string_view position_code,
                                                             std::string_view symbol) {
  const ClosePositionRequest close{
      .positionKey = {.accountId = current_account_id(session),
                      .positionCode = std::string(position_code),
                      .symbol = std::string(symbol)},
      .requestId = new_request_id(uuid_text(new_uuid_v4())),
  };
  HttpRequest request{.method = "POST",
                      .url = fmt::format("{}{}", session.base_url, kClosePositionPath),
                      .headers = session_headers(session),
                      .body = to_json_text(close)};
  return answer_text(session.http_client.send(once(std::move(request))));
}

}  // namespace core::dxtrade
