// The DXtrade back end: the session record behind the Broker interface, the
// view of it its REST operations take, and the account switch.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/broker.h"  // the interface, not this file
#include "core/dxtrade/cookies.h"
#include "core/dxtrade/http_client.h"
#include "core/dxtrade/quote_subscriber.h"
#include "core/dxtrade/requests.h"
#include "core/dxtrade/rest_session.h"
#include "core/dxtrade/state_events.h"
#include "core/dxtrade/stream_thread.h"

namespace core::dxtrade {

// POST of the account switch. Only a failure without an answer is an error;
// an error status writes an "[auth]" line and counts as done. The caller holds
// the jar (or owns it outright during the connect).
std::expected<void, CoreError> post_account_switch(HttpClient& client, std::string_view base_url,
                                                   std::string_view csrf_token, std::string_view account_id,
                                                   CookieMap& jar);

class DxTradeBroker final : public Broker {
 public:
  DxTradeBroker(std::string base_url, std::string csrf_token, std::string tracking_id,
                std::optional<std::string> default_stock_route, HttpClient http_client, SharedCookieJar cookie_jar,
                SharedAccountCell current_account, SharedStreamLists stream_lists, bool allow_live);

  std::expected<std::string, CoreError> place_order(std::string_view symbol, std::string_view side,
                                                    std::string_view order_type, double quantity,
                                                    std::optional<double> limit_price,
                                                    std::optional<double> stop_price, std::string_view time_in_force,
                                                    const std::optional<std::string>& position_effect,
                                                    const std::optional<std::string>& instrument_id) override;
  std::expected<std::string, CoreError> cancel_order(std::string_view account_id, std::string_view order_id) override;
  std::expected<std::string, CoreError> close_position(std::string_view position_code,
                                                       std::string_view symbol) override;
  std::expected<std::vector<SymbolSearchResult>, CoreError> search_symbols(std::string_view text) override;
  std::expected<Instrument, CoreError> get_instrument(std::string_view symbol) override;
  std::expected<void, CoreError> switch_account(std::string_view account_id) override;
  // Returns at once: the requests go out from the broker's own thread.
  std::expected<void, CoreError> subscribe_quotes(const std::vector<std::string>& symbols) override;
  std::expected<void, CoreError> subscribe_depth(const std::vector<std::string>& add,
                                                 const std::vector<std::string>& remove) override;
  std::expected<void, CoreError> subscribe_time_and_sales(const std::vector<std::string>& add,
                                                          const std::vector<std::string>& remove) override;
  std::expected<AccountList<Position>, CoreError> fetch_positions() override;
  std::expected<AccountList<Order>, CoreError> fetch_orders() override;
  std::string broker_name() override;
  std::expected<void, CoreError> request_order_history(std::int64_t from_ms, std::int64_t to_ms) override;
  std::expected<void, CoreError> issue_short_locate(std::string_view symbol, std::int64_t quantity) override;
  std::expected<void, CoreError> accept_short_locate(std::string_view short_locate_order_id) override;
  std::expected<void, CoreError> decline_short_locate(std::string_view locate_id) override;
  // Every request under way, the quote subscriptions' too, ends within about
  // a second, as one left unanswered; every later one fails, sending
  // nothing. Then ends the stream thread, whose stop wakes its read and ends
  // its session refresh, and waits until it has put on the event channel
  // what it read (see StreamEnd), at most the wait given with it.
  void disconnect() override;
  // The stream thread's end, given once its thread starts.
  void set_stream_end(SharedStreamEnd end, std::chrono::milliseconds wait);

  // The browser headers with this session's values.
  HeaderList browser_headers() const;

  // Fixed after the connect.
  const std::string base_url;
  const std::string csrf_token;
  const std::string tracking_id;
  const std::optional<std::string> default_stock_route;
  HttpClient http_client;  // one call at a time: a call waits for the one under way
  const SharedCookieJar cookie_jar;
  const SharedAccountCell current_account;
  // What the stream thread passed on; the fetches answer from it. Never null.
  const SharedStreamLists stream_lists;
  const bool allow_live;

 private:
  SharedStreamEnd stream_end_;
  std::chrono::milliseconds stream_end_wait_{0};
  // Last: its thread ends before the fields it copied from die.
  QuoteSubscriber quote_subscriber_;
};

// The view of `broker` the REST operations take; it lives no longer than the broker.
RestSession rest_session(DxTradeBroker& broker);

}  // namespace core::dxtrade
