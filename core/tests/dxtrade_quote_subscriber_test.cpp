// The DXtrade quote subscriptions go out from the broker's own thread: a
// platform that holds them holds no caller, the newest symbols win, and a
// disconnect ends a request under way.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/dxtrade/broker.h"
#include "core/dxtrade/market_data_operations.h"
#include "testing/dxtrade_fake/fake_platform.h"

namespace core::dxtrade {
namespace {

using fakes::DxTradeFake;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::vector<std::string> kSubscribePaths{std::string(kSubscribeInstrumentsPath), std::string(kMarketDataPath)};

// A broker whose requests may wait up to `timeout` for an answer.
std::unique_ptr<DxTradeBroker> make_broker(const DxTradeFake& fake, std::chrono::milliseconds timeout) {
  auto jar = std::make_shared<CookieJar>();
  jar->cookies = {{"s", "1"}};
  auto cell = std::make_shared<AccountCell>();
  cell->account_id = "ACC1";
  return std::make_unique<DxTradeBroker>(fake.base_url(), "csrf-9", "track-1", std::nullopt,
                                         HttpClient({.request_timeout = timeout}), jar, cell,
                                         std::make_shared<StreamLists>(), false);
}

// The bodies of the market-data subscriptions, in the order they came.
std::vector<std::string> market_data_bodies(const DxTradeFake& fake) {
  std::vector<std::string> out;
  for (const auto& r : fake.requests_to(kMarketDataPath)) out.push_back(r.body);
  return out;
}

TEST(DxTradeQuoteSubscriptions, AHeldSubscriptionHoldsNoCallerAndTheNewestSymbolsWin) {
  DxTradeFake fake;
  fake.set_fallback({.status = 200, .body = "{}"});
  fake.hold(kSubscribePaths);
  auto broker = make_broker(fake, 60s);

  ASSERT_TRUE(broker->subscribe_quotes({"AAA"}));
  ASSERT_TRUE(fake.wait_until([&] { return fake.held_requests() == 1; }, 10s));
  // The thread waits on AAA's first request; the caller goes on, and the
  // other calls of the session are answered meanwhile.
  ASSERT_TRUE(broker->subscribe_quotes({"BBB"}));
  ASSERT_TRUE(broker->subscribe_quotes({"CCC"}));
  ASSERT_TRUE(broker->request_order_history(1, 2));
  EXPECT_EQ(fake.requests_to(kMarketDataPath).size(), 0u);

  fake.release();
  ASSERT_TRUE(fake.wait_until([&] { return market_data_bodies(fake).size() == 2; }, 10s));
  // BBB was passed over by CCC before the thread was free for it.
  EXPECT_EQ(market_data_bodies(fake), (std::vector<std::string>{R"({"symbolsToAdd":["AAA"],"symbolsToRemove":[]})",
                                                                R"({"symbolsToAdd":["CCC"],"symbolsToRemove":[]})"}));
  const auto instruments = fake.requests_to(kSubscribeInstrumentsPath);
  ASSERT_EQ(instruments.size(), 2u);
  EXPECT_EQ(instruments[1].body, R"({"instruments":["CCC"]})");
  for (const auto& r : fake.requests()) {
    EXPECT_EQ(r.header("Cookie"), "s=1") << r.target;
    EXPECT_EQ(r.header("X-CSRF-Token"), "csrf-9") << r.target;
  }
}

// A disconnect while the platform holds a subscription: the broker lets go
// without waiting for the answer (a minute away), and nothing more goes out.
TEST(DxTradeQuoteSubscriptions, ADisconnectEndsTheRequestUnderWay) {
  DxTradeFake fake;
  fake.hold(kSubscribePaths);
  auto broker = make_broker(fake, 60s);
  ASSERT_TRUE(broker->subscribe_quotes({"AAA"}));
  ASSERT_TRUE(fake.wait_until([&] { return fake.held_requests() == 1; }, 10s));
  const auto start = Clock::now();
  broker->disconnect();
  ASSERT_TRUE(broker->subscribe_quotes({"BBB"}));  // dropped: the session is over
  broker.reset();
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_LT(took, 30.0) << "the request's own limit is 60 s";
  fake.release();
  EXPECT_FALSE(fake.wait_until([&] { return fake.requests().size() > 1; }, 500ms));
  EXPECT_EQ(fake.requests().size(), 1u);
}

}  // namespace
}  // namespace core::dxtrade
