// The DXtrade disconnect against a platform that holds its answers: it returns
// at once, every call under way ends as one left unanswered, and nothing goes
// out after it. Nothing here waits for the held answers: they are released
// only once what the test waits for was seen, so a disconnect that waited for
// them would never get there.
#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/dxtrade/broker.h"
#include "core/dxtrade/market_data_operations.h"
#include "core/dxtrade/order_operations.h"
#include "testing/dxtrade_fake/fake_platform.h"
#include "testing/support/capture_stderr.h"

namespace core::dxtrade {
namespace {

using fakes::DxTradeFake;
using namespace std::chrono_literals;

// Far past any wait here: only the disconnect can end a held call.
constexpr auto kRequestLimit = 600s;
// How long the test waits for what the disconnect must bring, long before
// any held answer: a generous deadline for a busy machine.
constexpr auto kDeadline = 20s;

std::shared_ptr<DxTradeBroker> make_broker(const DxTradeFake& fake) {
  auto jar = std::make_shared<CookieJar>();
  jar->cookies = {{"s", "1"}};
  auto cell = std::make_shared<AccountCell>();
  cell->account_id = "ACC1";
  return std::make_shared<DxTradeBroker>(fake.base_url(), "csrf-9", "track-1", std::nullopt,
                                         HttpClient({.request_timeout = kRequestLimit}), jar, cell,
                                         std::make_shared<StreamLists>(), false);
}

using Answer = std::expected<std::string, CoreError>;

// Runs `call` on a thread of its own that holds the broker, as the front end
// runs a key's call; the future is ready once the thread let go of it.
std::future<Answer> call_on_thread(std::shared_ptr<DxTradeBroker> broker,
                                   std::function<Answer(DxTradeBroker&)> call) {
  std::promise<Answer> done;
  auto answer = done.get_future();
  std::thread([broker = std::move(broker), call = std::move(call), done = std::move(done)]() mutable {
    Answer result = call(*broker);
    broker.reset();
    done.set_value(std::move(result));
  }).detach();
  return answer;
}

Answer place(DxTradeBroker& b) {
  return b.place_order("AAA", "BUY", "LIMIT", 10, 1.5, std::nullopt, "DAY", std::nullopt, std::nullopt);
}
Answer cancel(DxTradeBroker& b) { return b.cancel_order("ACC1", "77"); }

bool ready(std::future<Answer>& answer) { return answer.wait_for(kDeadline) == std::future_status::ready; }

// The order the platform holds ends at the disconnect as one without an
// answer; the cancel that waited behind it for the client never goes out.
TEST(DxTradeDisconnect, EndsTheCallUnderWayAsUnansweredAndTheOneBehindItSendsNothing) {
  DxTradeFake fake;
  fake.set_fallback({.status = 200, .body = "{}"});
  fake.hold({std::string(kOrderPath)});
  auto broker = make_broker(fake);
  auto order = call_on_thread(broker, place);
  ASSERT_TRUE(fake.wait_until([&] { return fake.held_requests() == 1; }, kDeadline));
  auto cancelled = call_on_thread(broker, cancel);
  std::this_thread::sleep_for(100ms);  // the cancel waits for the client meanwhile

  broker->disconnect();
  const bool order_ended = ready(order);
  const bool cancel_ended = ready(cancelled);
  fake.release();
  ASSERT_TRUE(order_ended) << "the order still waits for the platform";
  ASSERT_TRUE(cancel_ended) << "the cancel still waits for the client";

  const Answer placed = order.get();
  ASSERT_FALSE(placed);
  const auto* none = placed.error().get_if<NoAnswer>();
  ASSERT_NE(none, nullptr) << to_text(placed.error());
  EXPECT_EQ(none->came, CameBack::Nothing) << to_text(placed.error());
  const Answer cancel_answer = cancelled.get();
  ASSERT_FALSE(cancel_answer);
  EXPECT_EQ(cancel_answer.error().get_if<NoAnswer>(), nullptr) << "it was never sent, so its outcome is known";
  EXPECT_FALSE(fake.wait_until([&] { return !fake.requests_to("/api/orders/cancel").empty(); }, 500ms));
}

// A platform that answers nothing at all: the disconnect and the release of
// the broker (which waits for the quote thread) return while it still holds
// the subscription and the order's pre-check, and the order, whose pre-check
// the disconnect ended, is never sent.
TEST(DxTradeDisconnect, AFrozenPlatformHoldsNeitherTheDisconnectNorTheCallNorTheRelease) {
  DxTradeFake fake;
  fake.set_fallback({.status = 200, .body = "{}"});
  fake.hold();
  auto broker = make_broker(fake);
  ASSERT_TRUE(broker->subscribe_quotes({"AAA"}));
  auto order = call_on_thread(broker, place);
  ASSERT_TRUE(fake.wait_until([&] { return fake.held_requests() == 2; }, kDeadline));

  std::promise<Answer> released;
  auto disconnected = released.get_future();
  std::thread([broker = std::move(broker), released = std::move(released)]() mutable {
    broker->disconnect();
    broker.reset();
    released.set_value({});
  }).detach();
  const bool disconnect_ended = ready(disconnected);
  const bool order_ended = ready(order);
  fake.release();
  ASSERT_TRUE(disconnect_ended) << "the disconnect waits for the platform";
  ASSERT_TRUE(order_ended) << "the order still waits for the platform";
  EXPECT_FALSE(order.get());
  EXPECT_FALSE(fake.wait_until([&] { return !fake.requests_to(kOrderPath).empty(); }, 500ms));
  EXPECT_TRUE(fake.requests_to(kOrderPath).empty());
}

// Every operation after the disconnect fails or does nothing, and sends nothing.
TEST(DxTradeDisconnect, NoOperationAfterItSendsAnything) {
  struct Case {
    const char* name;
    std::function<bool(DxTradeBroker&)> call;  // true when it failed
  };
  const std::vector<Case> cases{
      {"place_order", [](DxTradeBroker& b) { return !place(b); }},
      {"cancel_order", [](DxTradeBroker& b) { return !cancel(b); }},
      {"close_position", [](DxTradeBroker& b) { return !b.close_position("P1", "AAA"); }},
      {"search_symbols", [](DxTradeBroker& b) { return !b.search_symbols("AA"); }},
      {"get_instrument", [](DxTradeBroker& b) { return !b.get_instrument("AAA"); }},
      {"switch_account", [](DxTradeBroker& b) { return !b.switch_account("ACC2"); }},
      {"issue_short_locate", [](DxTradeBroker& b) { return !b.issue_short_locate("AAA", 100); }},
      {"accept_short_locate", [](DxTradeBroker& b) { return !b.accept_short_locate("L1"); }},
      {"decline_short_locate", [](DxTradeBroker& b) { return !b.decline_short_locate("L2"); }},
      {"request_order_history", [](DxTradeBroker& b) { return !b.request_order_history(1, 2); }},
      // Their outcome is dropped anyway: only that nothing goes out counts.
      {"subscribe_quotes", [](DxTradeBroker& b) { return (void)b.subscribe_quotes({"AAA"}), true; }},
      {"subscribe_depth", [](DxTradeBroker& b) { return (void)b.subscribe_depth({"AAA"}, {}), true; }},
      {"subscribe_time_and_sales",
       [](DxTradeBroker& b) { return (void)b.subscribe_time_and_sales({"AAA"}, {}), true; }},
  };
  DxTradeFake fake;
  fake.set_fallback({.status = 200, .body = "{}"});
  auto broker = make_broker(fake);
  broker->disconnect();
  for (const auto& c : cases) {
    bool failed = false;
    (void)fakes::capture_stderr([&] { failed = c.call(*broker); });
    EXPECT_TRUE(failed) << c.name;
  }
  // The quote thread's request would come a moment later.
  EXPECT_FALSE(fake.wait_until([&] { return !fake.requests().empty(); }, 500ms));
  for (const auto& r : fake.requests()) ADD_FAILURE() << r.method << " " << r.target << " went out";
  EXPECT_EQ(broker->current_account->account_id, "ACC1");
}

}  // namespace
}  // namespace core::dxtrade
