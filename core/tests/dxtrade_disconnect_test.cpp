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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/dxtrade/broker.h"
#include "core/dxtrade/connect.h"
#include "core/dxtrade/market_data_operations.h"
#include "core/dxtrade/order_operations.h"
#include "testing/dxtrade_fake/fake_platform.h"
#include "testing/support/capture_stderr.h"

namespace core::dxtrade {
namespace {

using fakes::DxTradeFake;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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
  const Answer placed = order.get();
  ASSERT_FALSE(placed);
  // Known not sent: nothing to look for in Orders.
  EXPECT_TRUE(placed.error().is<NotSent>()) << to_text(placed.error());
  EXPECT_EQ(to_text(placed.error()), "not sent — the disconnect ended its pre-check");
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

// The stream thread's own session refresh, held by the platform (alone, or
// with everything else, the stream too), holds neither the disconnect nor the
// thread: the disconnect's stop ends it. The refresh's own limit and the wait
// for the stream are far past the bound.
TEST(DxTradeDisconnect, AHeldSessionRefreshHoldsNeitherTheDisconnectNorTheStreamThread) {
  SessionTiming timing;
  timing.initial_read_timeout = 200ms;
  timing.first_read_window = 100ms;
  timing.second_read_window = 100ms;
  timing.refresh_interval = 200ms;
  timing.refresh_head_start = 0ms;
  timing.refresh_request_timeout = 120s;
  timing.ws_close_wait = 300ms;
  const std::pair<const char*, std::function<void(DxTradeFake&)>> holds[] = {
      {"refresh held", [](DxTradeFake& f) { f.hold_session_refresh(); }},
      {"platform frozen", [](DxTradeFake& f) { f.hold(); }},
  };
  for (const auto& [name, hold] : holds) {
    SCOPED_TRACE(name);
    DxTradeFake fake;
    fake.set_fallback({.status = 200, .body = "{}"});
    auto broker = make_broker(fake);
    auto connected = connect_stream(fake.base_url(), "", timing);
    ASSERT_TRUE(connected);
    hold(fake);
    auto end = std::make_shared<StreamEnd>();
    auto stream = start_dxtrade_stream(std::move(connected->socket), {.base_url = fake.base_url(),
                                                                       .csrf_token = "csrf-9",
                                                                       .tracking_id = "track-1",
                                                                       .cookie_jar = broker->cookie_jar,
                                                                       .current_account = broker->current_account,
                                                                       .timing = timing,
                                                                       .end = end});
    broker->set_stream_end(end, 60s);
    ASSERT_TRUE(fake.wait_until([&] { return fake.held_requests() == 1; }, kDeadline));
    ASSERT_EQ(fake.requests_to("/api/users/settings").size(), 1u);

    std::promise<Clock::duration> returned;
    auto disconnected = returned.get_future();
    std::thread([broker, returned = std::move(returned)]() mutable {
      const auto began = Clock::now();
      broker->disconnect();
      returned.set_value(Clock::now() - began);
    }).detach();
    const bool disconnect_ended = disconnected.wait_for(kDeadline) == std::future_status::ready;
    // The thread is done once its channel closes.
    std::optional<quinvane::RecvError> closed;
    for (const auto give_up = Clock::now() + kDeadline; !closed && Clock::now() < give_up;) {
      if (auto e = stream.events.receive_for(50ms); !e) {
        if (e.error() == quinvane::RecvError::Disconnected) closed = e.error();
      }
    }
    fake.release();
    ASSERT_TRUE(disconnect_ended) << "the disconnect waits for the held refresh";
    EXPECT_LT(disconnected.get(), 5s);
    EXPECT_TRUE(closed) << "the stream thread still runs";
    stream.thread.join();
    // The refresh was ended, not answered, and none followed it.
    EXPECT_EQ(fake.requests_to("/api/users/settings").size(), 1u);
  }
}

}  // namespace
}  // namespace core::dxtrade
