// The quote subscriptions of a DXtrade session, sent from a thread of their
// own: the platform answers them on the stream, so whoever asks for quotes
// never waits for the platform, however slow it is.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channel/channel.h"
#include "core/dxtrade/cookies.h"
#include "core/dxtrade/http_client.h"

namespace core::dxtrade {

// What the thread takes: the session's fixed texts, second references to the
// broker's cells, and the settings of the client it makes for itself (their
// stop token is replaced by the thread's own).
struct QuoteSubscriberContext {
  std::string base_url;
  std::string csrf_token;
  std::string tracking_id;
  SharedCookieJar cookie_jar;
  SharedAccountCell current_account;
  HttpClientSettings http;
};

class QuoteSubscriber {
 public:
  explicit QuoteSubscriber(QuoteSubscriberContext context);
  // Stops, then waits for the thread: a request under way ends at the stop.
  ~QuoteSubscriber();
  QuoteSubscriber(const QuoteSubscriber&) = delete;
  QuoteSubscriber& operator=(const QuoteSubscriber&) = delete;

  // Returns at once. The thread subscribes to the newest symbols it finds
  // waiting when it is free; older ones waiting with them are dropped.
  void want(std::vector<std::string> symbols);
  // Ends the thread soon, its request under way included; what is wanted
  // after it is dropped. Does not wait.
  void stop();

 private:
  std::mutex inbox_mutex_;  // guards inbox_ itself; the channel guards what it carries
  quinvane::Sender<std::vector<std::string>> inbox_;
  std::jthread worker_;
};

}  // namespace core::dxtrade
