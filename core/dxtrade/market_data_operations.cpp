/*
 * Builds the JSON bodies and URLs for market-data subscriptions and the order-history request,
 * then sends them over the session's HTTP client. Symbol lists become JSON arrays: plain texts for
 * most bodies, or for depth the parsed filters from subscription_filters. Each body is written by
 * json_compact_text, so keys come out in byte order. Subscriptions go through put_and_drop and
 * never report failure; the history request is a POST whose failure is returned.
 */
#include "core/dxtrade/market_data_operations.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/dxtrade/subscription_filters.h"
#include "core/dxtrade/json_records.h"

namespace core::dxtrade {
namespace {

using json = nlohmann::json;

// Starts from json::array() so an empty list is written as [] rather than null.
json text_array(const std::vector<std::string>& symbols) {
  json out = json::array();
  for (const auto& s : symbols) out.push_back(s);
  return out;
}

json filter_array(const std::vector<std::string>& symbols) {
  json out = json::array();
  // Each filter's text is parsed and embedded as JSON, not as a quoted string.
  for (const auto& filter : subscription_filters(symbols)) out.push_back(json::parse(filter.text()));
  return out;
}

// The path is appended straight onto base_url; the answer, success or failure, is discarded.
void put_and_drop(const RestSession& session, std::string_view path, std::string body) {
  HttpRequest request{.method = "PUT",
                      .url = fmt::format("{}{}", session.base_url, path),
                      .headers = session_headers(session),
                      .body = std::move(body)};
  // The data comes on the stream or not at all; the caller cannot act on a failure.
  (void)session.http_client.send(request);
}

}  // namespace

// E.g. symbols {"A","B"} give {"instruments":["A","B"]}.
std::string subscribe_instruments_body(const std::vector<std::string>& symbols) {
  return json_compact_text(json{{"instruments", text_array(symbols)}});
}

std::string market_data_body(const std::vector<std::string>& symbols) {
  // symbolsToRemove is always sent as an empty array.
  return json_compact_text(json{{"symbolsToAdd", text_array(symbols)}, {"symbolsToRemove", json::array()}});
}

std::string market_depth_body(const std::vector<std::string>& add, const std::vector<std::string>& remove) {
  return json_compact_text(json{{"symbolsToAdd", filter_array(add)}, {"symbolsToRemove", filter_array(remove)}});
}

std::string time_and_sale_body(const std::vector<std::string>& add, const std::vector<std::string>& remove) {
  return json_compact_text(json{{"symbolsToAdd", text_array(add)}, {"symbolsToRemove", text_array(remove)}});
}

// The millisecond bounds go in as plain decimal integers.
std::string order_history_url(std::string_view base_url, std::int64_t from_ms, std::int64_t to_ms) {
  return fmt::format("{}/api/orders/historyToOrders?from={}&to={}", base_url, from_ms, to_ms);
}

std::expected<void, CoreError> subscribe_dxtrade_quotes(const RestSession& session,
                                                        const std::vector<std::string>& symbols) {
  // The instrument subscription is sent before the market-data one, each as a separate PUT.
  put_and_drop(session, kSubscribeInstrumentsPath, subscribe_instruments_body(symbols));
  put_and_drop(session, kMarketDataPath, market_data_body(symbols));
  return {};
}

std::expected<void, CoreError> subscribe_dxtrade_depth(const RestSession& session, const std::vector<std::string>& add,
                                                       const std::vector<std::string>& remove) {
  put_and_drop(session, kMarketDepthPath, market_depth_body(add, remove));
  return {};
}

std::expected<void, CoreError> subscribe_dxtrade_time_and_sales(const RestSession& session,
                                                                const std::vector<std::string>& add,
                                                                const std::vector<std::string>& remove) {
  put_and_drop(session, kTimeAndSalePath, time_and_sale_body(add, remove));
  return {};
}

std::expected<void, CoreError> request_dxtrade_order_history(const RestSession& session, std::int64_t from_ms,
                                                             std::int64_t to_ms) {
  HttpRequest request{.method = "POST",
                      .url = order_history_url(session.base_url, from_ms, to_ms),
                      .headers = session_headers(session),
                      .body = std::string()};
  // The orders come on the stream; a request the platform refused or never
  // answered means they will not, and the trader who asked must hear so.
  if (auto result = session.http_client.send(request); !result) return std::unexpected(result.error().error());
  return {};
}

}  // namespace core::dxtrade
