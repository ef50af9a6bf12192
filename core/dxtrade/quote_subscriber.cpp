/*
 * Runs quote subscriptions on a worker thread fed by a channel of symbol lists. want() sends a
 * list under the sender's mutex and returns at once, while the thread drains the channel to the
 * newest list and subscribes through a RestSession built over its own HttpClient. stop() requests
 * the thread's stop, then resets the sender so that a thread blocked in receive() wakes with
 * nothing and returns.
 */
#include "core/dxtrade/quote_subscriber.h"

#include <optional>
#include <utility>

#include "core/dxtrade/market_data_operations.h"
#include "core/dxtrade/rest_session.h"

namespace core::dxtrade {
namespace {

using Wanted = std::vector<std::string>;

void run_subscriber(std::stop_token stop, quinvane::Receiver<Wanted> inbox, QuoteSubscriberContext context) {
  // The client takes the thread's stop token, so stop() also ends a request under way.
  context.http.stop = stop;
  HttpClient client(context.http);
  // Subscriptions carry no default stock route. This optional lives in this frame for as long as
  // the session refers to it.
  const std::optional<std::string> no_route;
  const RestSession session{.http_client = client,
                            .base_url = context.base_url,
                            .csrf_token = context.csrf_token,
                            .tracking_id = context.tracking_id,
                            .default_stock_route = no_route,
                            .cookie_jar = *context.cookie_jar,
                            .current_account = *context.current_account};
  while (!stop.stop_requested()) {
    auto wanted = inbox.receive();
    if (!wanted) return;  // the owner let go
    // Symbols the trader has already moved past are not worth a request.
    while (auto newer = inbox.try_receive()) wanted = std::move(newer);
    // A stop that arrives during the wait or the drain sends nothing more.
    if (stop.stop_requested()) return;
    (void)subscribe_dxtrade_quotes(session, *wanted);
  }
}

}  // namespace

QuoteSubscriber::QuoteSubscriber(QuoteSubscriberContext context) {
  auto [sender, receiver] = quinvane::make_channel<Wanted>();
  inbox_ = std::move(sender);
  // The receiver and context move into the thread, and jthread passes its own stop token as the
  // first argument.
  worker_ = std::jthread([receiver = std::move(receiver), context = std::move(context)](std::stop_token stop) mutable {
    run_subscriber(std::move(stop), std::move(receiver), std::move(context));
  });
}

// The sender is reset before jthread's destructor joins, so the join is not held up by a thread
// waiting in receive().
QuoteSubscriber::~QuoteSubscriber() { stop(); }

void QuoteSubscriber::want(std::vector<std::string> symbols) {
  std::lock_guard lock(inbox_mutex_);
  (void)inbox_.send(std::move(symbols));
}

void QuoteSubscriber::stop() {
  // The stop is requested first, so a request under way ends as well as the wait.
  worker_.request_stop();
  // The last sender gone wakes the thread's wait.
  std::lock_guard lock(inbox_mutex_);
  inbox_.reset();
}

}  // namespace core::dxtrade
