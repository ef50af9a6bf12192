/*
 * Tests the stream start and connection pieces of the broker layer. ticking_stream is the
 * StartStream body the first three tests share: it counts its runs, and its worker keeps a copy of
 * a shared_ptr and sends Tick until a send fails, then sets a promise. Tests watch that shared_ptr
 * through weak_ptrs and the promise through its future, which shows when the worker and its
 * captures are released. The last tests check that replacing a ThreadHandle detaches a running
 * thread, and that FakeBroker records calls in order and answers from its scripts.
 */
#include "core/broker.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/support/fake_broker.h"

namespace {

using namespace std::chrono_literals;
using core::StateEvent;

// A start_stream body like the back ends': makes the channel, starts one
// worker that sends until the receiver is gone, and hands back both ends.
core::StartStream ticking_stream(std::shared_ptr<int> owned, std::atomic<int>& runs,
                                 std::promise<void>& worker_ended) {
  // owned is moved into the StartStream, so the body holds the only extra reference until it runs
  // or is destroyed. runs and worker_ended are captured by reference, so the caller's objects must
  // outlive the worker.
  return core::StartStream([owned = std::move(owned), &runs, &worker_ended]() -> core::StartStream::Result {
    ++runs;
    auto [sender, receiver] = quinvane::make_channel<StateEvent>();
    // keep copies the shared_ptr into the worker, so the int lives as long as the worker does,
    // even after the StartStream is gone. The sender is moved in, so only the worker can send on
    // this channel.
    std::thread worker([sender = std::move(sender), keep = owned, &worker_ended] {
      while (sender.send(core::events::Tick{})) std::this_thread::sleep_for(1ms);
      // Reached only after send returns false, which ends the loop; tests wait on this promise to
      // know the worker has finished.
      worker_ended.set_value();
    });
    // This StreamStart is what the first call of start() yields: the receiving end plus the
    // worker's thread, owned by a ThreadHandle.
    return core::StreamStart{.events = std::move(receiver), .thread = core::ThreadHandle(std::move(worker))};
  });
}

// After one call the StartStream converts to false, and a second call returns a config error
// without running the body again, so runs stays at 1.
TEST(StartStreamTest, RunsOnceAndThenRefuses) {
  std::atomic<int> runs = 0;
  std::promise<void> ended;
  core::StartStream start = ticking_stream(std::make_shared<int>(1), runs, ended);
  ASSERT_TRUE(start);

  auto first = start();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(start);
  // The worker sends a Tick every millisecond, so a 5 s wait gives it ample time.
  auto event = first->events.receive_for(5s);
  ASSERT_TRUE(event.has_value());
  EXPECT_TRUE(std::holds_alternative<core::events::Tick>(*event));

  auto second = start();
  ASSERT_FALSE(second.has_value());
  // The errors are compared through to_text, so both the kind and the message must match.
  EXPECT_EQ(core::to_text(second.error()), core::to_text(core::config_error("start_stream already called")));
  EXPECT_EQ(runs, 1);

  first->events.close();  // the worker ends on its next failed send
  // The join is needed before returning because runs and ended are locals the worker captured by
  // reference.
  first->thread.join();
}

// The StartStream and the test's shared_ptr go out of scope at the closing brace while the worker
// is sending. Only closing the receiver may end the worker.
TEST(StartStreamTest, LetGoHandleLeavesWorkerRunningUntilReceiverIsDropped) {
  std::atomic<int> runs = 0;
  std::promise<void> ended;
  auto ended_future = ended.get_future();
  // Stays unexpired while the worker still holds its copy named keep.
  std::weak_ptr<int> watch;
  quinvane::Receiver<StateEvent> events;
  {
    auto owned = std::make_shared<int>(7);
    watch = owned;
    core::StartStream start = ticking_stream(std::move(owned), runs, ended);
    auto started = start();
    ASSERT_TRUE(started.has_value());
    // Only the receiver is kept; the StreamStart, thread handle included, leaves scope at the
    // brace below.
    events = std::move(started->events);
    // The handle is let go of here, while the worker is running.
  }
  EXPECT_TRUE(events.receive_for(5s).has_value());
  // wait_for(0ms) polls without blocking: timeout means the worker has not yet set its promise.
  EXPECT_EQ(ended_future.wait_for(0ms), std::future_status::timeout);
  EXPECT_FALSE(watch.expired()) << "the worker still holds what it was started with";

  events.close();
  // Closing makes the worker's next send fail, so the promise is set; 5 s bounds the wait.
  ASSERT_EQ(ended_future.wait_for(5s), std::future_status::ready);
}

// A BrokerConnection that is destroyed without its start_stream ever being called must release
// both the captured int and the broker. runs staying 0 proves the body never ran.
TEST(BrokerConnectionTest, DroppedUnusedReleasesWhatItHolds) {
  std::atomic<int> runs = 0;
  std::promise<void> ended;
  std::weak_ptr<int> owned_watch;
  std::weak_ptr<core::Broker> broker_watch;
  {
    auto owned = std::make_shared<int>(1);
    owned_watch = owned;
    // Outside the block the broker is watched only through broker_watch, so expiry after the brace
    // shows the connection held the last reference.
    auto broker = std::make_shared<fakes::FakeBroker>("dxtrade");
    broker_watch = broker;
    core::BrokerConnection connection{.state = core::BrokerState::make_new(),
                                      .broker = std::move(broker),
                                      .start_stream = ticking_stream(std::move(owned), runs, ended)};
    EXPECT_FALSE(owned_watch.expired());
  }
  EXPECT_TRUE(owned_watch.expired());
  EXPECT_TRUE(broker_watch.expired());
  EXPECT_EQ(runs, 0);
}

// Assigning over a joinable ThreadHandle must detach the old thread, not destroy it while still
// joinable. Both threads block on the shared future until release is set.
TEST(ThreadHandleTest, ReplacingARunningHandleDetachesIt) {
  std::promise<void> release;
  // share() lets both copies of the worker lambda wait on the same signal.
  auto released = release.get_future().share();
  std::atomic<int> finished = 0;
  auto worker = [released, &finished] {
    released.wait();
    ++finished;
  };
  core::ThreadHandle handle(std::thread{worker});
  handle = core::ThreadHandle(std::thread{worker});  // the first thread is detached, not destroyed joinable
  EXPECT_TRUE(handle.joinable());
  release.set_value();
  handle.join();
  EXPECT_FALSE(handle.joinable());
  // The detached thread cannot be joined, so the test polls finished for up to about 5000 ms.
  for (int i = 0; i < 5000 && finished < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(finished, 2);
}

// Each script answers from queued first and then from otherwise. The first place_order gets the
// queued error and the second gets the fallback text.
TEST(FakeBrokerTest, RecordsCallsInOrderAndAnswersFromItsScript) {
  auto fake = std::make_shared<fakes::FakeBroker>("ibkr");
  fake->place_order_script.queued.push_back(std::unexpected(core::http_error("rejected")));
  fake->place_order_script.otherwise = "Order 7 submitted";
  fake->fetch_positions_script.otherwise = core::AccountList<core::Position>{"U1", {{.symbol = "AAPL"}}};
  std::shared_ptr<core::Broker> broker = fake;

  EXPECT_EQ(broker->broker_name(), "ibkr");
  auto first = broker->place_order("AAPL", "BUY", "LIMIT", 100, 189.5, std::nullopt, "DAY", std::nullopt, "42");
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(core::to_text(first.error()), core::to_text(core::http_error("rejected")));
  EXPECT_EQ(broker->place_order("AAPL", "SELL", "MARKET", 5, std::nullopt, std::nullopt, "GTC", "CLOSE", std::nullopt),
            "Order 7 submitted");
  EXPECT_EQ(broker->fetch_positions()->items.at(0).symbol, "AAPL");
  EXPECT_TRUE(broker->subscribe_depth({"MSFT"}, {"IBM"}).has_value());
  EXPECT_TRUE(broker->request_order_history(1000, 2000).has_value());
  broker->disconnect();

  // calls() records every call in order, including the broker_name() query.
  EXPECT_EQ(fake->calls(),
            (std::vector<fakes::BrokerCall>{
                fakes::BrokerNameCall{},
                fakes::PlaceOrderCall{"AAPL", "BUY", "LIMIT", 100, 189.5, std::nullopt, "DAY", std::nullopt, "42"},
                fakes::PlaceOrderCall{"AAPL", "SELL", "MARKET", 5, std::nullopt, std::nullopt, "GTC", "CLOSE",
                                      std::nullopt},
                fakes::FetchPositionsCall{},
                fakes::SubscribeDepthCall{{"MSFT"}, {"IBM"}},
                fakes::RequestOrderHistoryCall{1000, 2000},
                fakes::DisconnectCall{},
            }));
  // calls_of picks out the calls of one type: here the two place_order calls.
  EXPECT_EQ(fake->calls_of<fakes::PlaceOrderCall>().size(), 2u);
}

// manual_stream returns a start function and a sender the test drives itself; its StreamStart has
// no joinable thread. failing_stream's start returns the error it was given.
TEST(FakeBrokerTest, ManualAndFailingStreams) {
  auto [start, sender] = fakes::manual_stream();
  auto started = start();
  ASSERT_TRUE(started.has_value());
  EXPECT_FALSE(started->thread.joinable());
  ASSERT_TRUE(sender.send(core::events::AccountSwitched{"A"}).has_value());
  auto event = started->events.try_receive();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(std::get<core::events::AccountSwitched>(*event).account_id, "A");

  auto failed = fakes::failing_stream(core::websocket_error("closed"))();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(core::to_text(failed.error()), core::to_text(core::websocket_error("closed")));
}

}  // namespace
