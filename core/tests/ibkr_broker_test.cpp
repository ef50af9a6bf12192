/*
 * Tests how IbkrBroker holds its twslink client, its account text and its shutdown flag, using a
 * fake TWS server where a live socket is needed. The broker lends shared copies of the client
 * through active_client until take_client empties the slot. After that, every active_client call
 * fails with the same config error. A borrowed copy keeps the connection open until the last copy
 * is released. The tests also cover the bounded wait of hand_over_order_stream for a thread
 * holding the order stream's end, and concurrent reads and writes of the account text.
 */
#include "core/ibkr/broker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "testing/fake_tws/tws_server.h"
#include "twslink/client.h"

namespace core::ibkr {
namespace {

using namespace std::chrono_literals;

// Connects with client id 1. On failure it records a non-fatal failure and returns null, so the
// caller's ASSERT_TRUE ends the test.
std::shared_ptr<twslink::TwsClient> connect_to(const fakes::TwsServer& server) {
  auto client = twslink::TwsClient::connect(server.address(), 1);
  if (!client) ADD_FAILURE() << client.error().text();
  return client ? *client : nullptr;
}

// The loop shows the failure is stable: three calls after the take all give the same ConfigError
// text and message.
TEST(IbkrBroker, ActiveClientUntilTheSlotIsEmptiedThenAlwaysDisconnected) {
  fakes::TwsServer server;
  auto client = connect_to(server);
  ASSERT_TRUE(client);
  // The raw pointer is kept so identity can still be checked after the shared pointer has been
  // moved into the broker.
  twslink::TwsClient* raw = client.get();
  IbkrBroker broker(make_shutdown_flag(), std::move(client), "DU123");

  auto borrowed = broker.active_client();
  ASSERT_TRUE(borrowed.has_value());
  EXPECT_EQ(borrowed->get(), raw);
  // The borrow is dropped here so it does not keep a share of the client past the take below.
  borrowed = {};

  auto taken = broker.take_client();
  EXPECT_EQ(taken.get(), raw);
  taken.reset();
  for (int i = 0; i < 3; ++i) {
    auto gone = broker.active_client();
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(to_text(gone.error()), to_text(config_error("IBKR client disconnected")));
    ASSERT_NE(gone.error().get_if<ConfigError>(), nullptr);
    EXPECT_EQ(gone.error().get_if<ConfigError>()->message, "IBKR client disconnected");
  }
  EXPECT_EQ(broker.take_client(), nullptr);  // a second take finds nothing
}

TEST(IbkrBroker, ABorrowedClientOutlivesTheSlotUntilReleased) {
  fakes::TwsServer server;
  auto client = connect_to(server);
  ASSERT_TRUE(client);
  IbkrBroker broker(make_shutdown_flag(), std::move(client), "DU123");
  // Waiting for the first connection makes connection index 0 refer to this client in the
  // wait_for_close checks.
  ASSERT_TRUE(server.wait_for_connections(1, 5s));

  auto borrowed = broker.active_client();
  ASSERT_TRUE(borrowed.has_value());
  broker.take_client().reset();
  // Still connected while the borrow lasts.
  EXPECT_TRUE((*borrowed)->is_connected());
  // For 300ms the fake must see no close, because the borrow still holds the client even though
  // the slot's copy is gone.
  EXPECT_FALSE(server.wait_for_close(0, 300ms));
  borrowed = {};
  // The last release shuts the client down: the socket closes.
  EXPECT_TRUE(server.wait_for_close(0, 5s));
}

TEST(IbkrBroker, CurrentAccountAndShutdownFlag) {
  auto flag = make_shutdown_flag();
  // A null client is accepted, so active_client fails from the start, shutdown or not.
  IbkrBroker broker(flag, nullptr, "DU123");
  EXPECT_EQ(broker.current_account(), "DU123");
  broker.set_current_account("DU456");
  EXPECT_EQ(broker.current_account(), "DU456");

  EXPECT_FALSE(broker.shutdown_requested());
  broker.request_shutdown();
  EXPECT_TRUE(flag->load());  // the threads' reference sees the same flag
  EXPECT_TRUE(broker.shutdown_requested());
  EXPECT_FALSE(broker.active_client().has_value());
}

// The disconnect's wait for the order stream's hand-over: none without a thread that holds it
// (never started, or its body dropped unrun), until the thread lets go, and past the bound
// only while the thread counts what it leaves. A wait that must not come would last a minute.
TEST(IbkrBroker, TheHandOverWaitsForTheThreadThatHoldsItUpToTheBound) {
  struct Case {
    const char* name;
    bool held;
    // Zero means the hold is dropped before any thread starts; a positive value is the thread's
    // sleep before it releases.
    std::chrono::milliseconds release_after;  // negative: kept to the end of the case
    std::chrono::milliseconds bound;
    std::chrono::milliseconds lasts_at_least;
  };
  // Worked bounds: "released by the thread" must take at least 200ms; "kept past the bound" never
  // releases during the call, so it ends at its 100ms bound, not at the minute.
  const Case cases[] = {
      {"no thread", false, {}, 1min, 0ms},
      {"dropped unrun", true, 0ms, 1min, 0ms},
      {"released by the thread", true, 200ms, 1min, 200ms},
      {"kept past the bound", true, -1ms, 100ms, 100ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IbkrTiming timing;
    timing.stream_end_wait = c.bound;
    IbkrBroker broker(make_shutdown_flag(), nullptr, "DU123", timing);
    std::optional<OrderStreamEnd::Hold> hold;
    // The hold is taken before shutdown is requested, as the thread that owns the stream would
    // take it.
    if (c.held) hold.emplace(broker.hold_order_stream_end());
    if (c.held && c.release_after == 0ms) hold.reset();
    const auto began = std::chrono::steady_clock::now();
    std::thread thread;
    // The hold moves into the thread, and the outer optional is reset so only the thread holds it.
    if (hold && c.release_after > 0ms) {
      thread = std::thread([held = std::move(*hold), wait = c.release_after]() mutable {
        std::this_thread::sleep_for(wait);
        held.release();
      });
      hold.reset();
    }
    broker.request_shutdown();
    // Only the "kept past the bound" case still holds here. Its holder must see the bound once
    // shutdown has been requested.
    if (hold) {
      EXPECT_TRUE(hold->bound().has_value()) << "the holder sees the bound";
    }
    broker.hand_over_order_stream();
    const auto took = std::chrono::steady_clock::now() - began;
    // The join comes after the time is measured, so only the hand-over's own wait is counted.
    if (thread.joinable()) thread.join();
    EXPECT_GE(took, c.lasts_at_least);
    // Any case that waited out a one-minute bound would fail this 30s ceiling.
    EXPECT_LT(took, 30s);
  }
}

TEST(IbkrBroker, ReadersAndTheWriterOfTheAccountNeverSeeATornText) {
  IbkrBroker broker(make_shutdown_flag(), nullptr, std::string(64, 'a'));
  std::atomic<bool> stop{false};
  // The writer alternates whole 64-character texts of 'a' and 'b'. A torn read would mix the two
  // or change the length.
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) broker.set_current_account(std::string(64, i % 2 ? 'b' : 'a'));
  });
  for (int i = 0; i < 20000; ++i) {
    const std::string seen = broker.current_account();
    ASSERT_EQ(seen.size(), 64u);
    ASSERT_EQ(seen.find_first_not_of(seen[0]), std::string::npos);
  }
  stop = true;
  writer.join();
}

}  // namespace
}  // namespace core::ibkr
