/*
 * Implements the Broker interface for the DXtrade back end. It holds the session values fixed at
 * the connect and, for each order, symbol, subscription or short-locate call, hands a RestSession
 * view of them to the matching free REST operation. The cookie jar and the current-account cell
 * are shared with the quote subscriber and the stream thread, each guarded by its own mutex.
 * switch_account takes the jar's lock for its POST and only then the cell's lock to record the new
 * id. Positions and orders come from the stream's lists, not from a request, and disconnect stops
 * HTTP calls, then the quote subscriber, then the stream thread.
 */
#include "core/dxtrade/broker.h"

#include <fmt/format.h>

#include "core/dxtrade/market_data_operations.h"
#include "core/dxtrade/order_operations.h"
#include "core/dxtrade/short_locate_operations.h"
#include "core/dxtrade/symbol_operations.h"
#include "core/log.h"

namespace core::dxtrade {

std::expected<void, CoreError> post_account_switch(HttpClient& client, std::string_view base_url,
                                                   std::string_view csrf_token, std::string_view account_id,
                                                   CookieMap& jar) {
  // The account id is percent-encoded into the query string, and the Cookie header is built from
  // the jar as it stands at this moment, which is why the caller must hold the jar's mutex or own
  // the jar outright.
  HttpRequest request{
      .method = "POST",
      .url = fmt::format("{}/api/accounts/switch?accountId={}", base_url, percent_encode(account_id)),
      .headers = request_headers(RequestKind::Api,
                                 {.base_url = base_url, .cookie = cookie_header(jar), .csrf_token = csrf_token}),
      .body = std::nullopt,
  };
  // On success send yields the response; on failure its error may still carry a response when the
  // server answered with an error status.
  auto result = client.send(request);
  if (result) {
    merge_set_cookies(jar, *result);
    return {};
  }
  if (!result.error().response) return std::unexpected(http_error(result.error().description));
  const auto& response = *result.error().response;
  // Cookies from a refused switch are merged too, so the jar keeps whatever Set-Cookie headers the
  // error answer carried.
  merge_set_cookies(jar, response);
  write_stderr(fmt::format("[auth] switch_account got {} for account {}: {}\n", response.status, account_id,
                           response.text_or_empty()));
  return {};
}

// Members are initialized in declaration order, and quote_subscriber_ is declared last, so
// base_url, csrf_token, tracking_id, cookie_jar, current_account and http_client are already set
// when it reads them, including http_client after the move.
DxTradeBroker::DxTradeBroker(std::string base_url_, std::string csrf_token_, std::string tracking_id_,
                             std::optional<std::string> default_stock_route_, HttpClient http_client_,
                             SharedCookieJar cookie_jar_, SharedAccountCell current_account_,
                             SharedStreamLists stream_lists_, bool allow_live_)
    : base_url(std::move(base_url_)),
      csrf_token(std::move(csrf_token_)),
      tracking_id(std::move(tracking_id_)),
      default_stock_route(std::move(default_stock_route_)),
      http_client(std::move(http_client_)),
      cookie_jar(std::move(cookie_jar_)),
      current_account(std::move(current_account_)),
      stream_lists(std::move(stream_lists_)),
      allow_live(allow_live_),
      quote_subscriber_({.base_url = base_url,
                         .csrf_token = csrf_token,
                         .tracking_id = tracking_id,
                         .cookie_jar = cookie_jar,
                         .current_account = current_account,
                         .http = http_client.settings()}) {}

// Built afresh for every REST call from the broker's fields; dereferencing cookie_jar and
// current_account needs both shared pointers to be non-null, as connect_dxtrade gives them.
RestSession rest_session(DxTradeBroker& broker) {
  return RestSession{
      .http_client = broker.http_client,
      .base_url = broker.base_url,
      .csrf_token = broker.csrf_token,
      .tracking_id = broker.tracking_id,
      .default_stock_route = broker.default_stock_route,
      .cookie_jar = *broker.cookie_jar,
      .current_account = *broker.current_account,
  };
}

HeaderList DxTradeBroker::browser_headers() const {
  return dxtrade::browser_headers(base_url, csrf_token, tracking_id, *cookie_jar);
}

std::expected<void, CoreError> DxTradeBroker::switch_account(std::string_view account_id) {
  {
    // Held for the whole request, so a session refresh waits for the answer's cookies.
    std::lock_guard lock(cookie_jar->mutex);
    auto done = post_account_switch(http_client, base_url, csrf_token, account_id, cookie_jar->cookies);
    if (!done) return done;
  }
  // Reached only when the POST returned success, so a request that got no answer at all leaves the
  // previous id in the cell; the jar's lock is released by now, so the two locks are never held
  // together here.
  std::lock_guard lock(current_account->mutex);
  current_account->account_id = std::string(account_id);
  return {};
}

// The platform has no call that lists them: the stream's are the truth, and an
// empty list here would wipe the screen's on a refresh.
std::expected<AccountList<Position>, CoreError> DxTradeBroker::fetch_positions() { return stream_lists->positions(); }
std::expected<AccountList<Order>, CoreError> DxTradeBroker::fetch_orders() { return stream_lists->orders(); }
std::string DxTradeBroker::broker_name() { return "dxtrade"; }
void DxTradeBroker::disconnect() {
  // A key's call may be under way on a thread of its own: it must not hold the broker, and with
  // it the quit, for the rest of its time-out.
  http_client.stop_calls();
  quote_subscriber_.stop();
  // Until set_stream_end has run, stream_end_ is empty and nothing is waited for; otherwise the
  // deadline is now plus the stored wait, and the result of stop_and_wait is discarded.
  if (stream_end_) (void)stream_end_->stop_and_wait(std::chrono::steady_clock::now() + stream_end_wait_);
}

// Called from the start-stream closure in connect_dxtrade after start_dxtrade_stream returns, and
// only if the broker still exists at that point.
void DxTradeBroker::set_stream_end(SharedStreamEnd end, std::chrono::milliseconds wait) {
  stream_end_ = std::move(end);
  stream_end_wait_ = wait;
}

std::expected<std::string, CoreError> DxTradeBroker::place_order(
    std::string_view symbol, std::string_view side, std::string_view order_type, double quantity,
    std::optional<double> limit_price, std::optional<double> stop_price, std::string_view time_in_force,
    const std::optional<std::string>& position_effect, const std::optional<std::string>& instrument_id) {
  PlaceOrderArgs args{.symbol = symbol,
                      .side = side,
                      .order_type = order_type,
                      .quantity = quantity,
                      .limit_price = limit_price,
                      .stop_price = stop_price,
                      .time_in_force = time_in_force};
  // Position effect and instrument id are set only when given, so PlaceOrderArgs keeps its own
  // defaults for the absent ones.
  if (position_effect) args.position_effect = *position_effect;
  if (instrument_id) args.instrument_id = *instrument_id;
  return place_dxtrade_order(rest_session(*this), args);
}
std::expected<std::string, CoreError> DxTradeBroker::cancel_order(std::string_view account_id,
                                                                  std::string_view order_id) {
  return cancel_dxtrade_order(rest_session(*this), account_id, order_id);
}
std::expected<std::string, CoreError> DxTradeBroker::close_position(std::string_view position_code,
                                                                    std::string_view symbol) {
  return close_dxtrade_position(rest_session(*this), position_code, symbol);
}
std::expected<std::vector<SymbolSearchResult>, CoreError> DxTradeBroker::search_symbols(std::string_view text) {
  return search_dxtrade_symbols(rest_session(*this), text);
}
std::expected<Instrument, CoreError> DxTradeBroker::get_instrument(std::string_view symbol) {
  return get_dxtrade_instrument(rest_session(*this), symbol);
}
std::expected<void, CoreError> DxTradeBroker::subscribe_quotes(const std::vector<std::string>& symbols) {
  // Its outcome is dropped anyway: nobody needs to wait for the platform.
  quote_subscriber_.want(symbols);
  return {};
}
std::expected<void, CoreError> DxTradeBroker::subscribe_depth(const std::vector<std::string>& add,
                                                              const std::vector<std::string>& remove) {
  // Unlike subscribe_quotes, this call and the ones below run the REST operation on the caller's
  // thread and return its result unchanged.
  return subscribe_dxtrade_depth(rest_session(*this), add, remove);
}
std::expected<void, CoreError> DxTradeBroker::subscribe_time_and_sales(const std::vector<std::string>& add,
                                                                       const std::vector<std::string>& remove) {
  return subscribe_dxtrade_time_and_sales(rest_session(*this), add, remove);
}
std::expected<void, CoreError> DxTradeBroker::request_order_history(std::int64_t from_ms, std::int64_t to_ms) {
  return request_dxtrade_order_history(rest_session(*this), from_ms, to_ms);
}
std::expected<void, CoreError> DxTradeBroker::issue_short_locate(std::string_view symbol, std::int64_t quantity) {
  return issue_dxtrade_short_locate(rest_session(*this), symbol, quantity);
}
std::expected<void, CoreError> DxTradeBroker::accept_short_locate(std::string_view short_locate_order_id) {
  return accept_dxtrade_short_locate(rest_session(*this), short_locate_order_id);
}
std::expected<void, CoreError> DxTradeBroker::decline_short_locate(std::string_view locate_id) {
  return decline_dxtrade_short_locate(rest_session(*this), locate_id);
}

}  // namespace core::dxtrade
