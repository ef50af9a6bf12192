// What the IBKR disconnect hands over: every order version the client read from TWS is on the
// event channel when the disconnect returns, or counted as lost, so that the order log's rows
// and the count the quit says cover every version read. And the disconnect ends while TWS
// keeps it waiting.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/ibkr/connect.h"
#include "core/ibkr/operations.h"
#include "core/order_log.h"
#include "core/order_loggers.h"
#include "core/state.h"
#include "ibkr_gateway_support.h"
#include "testing/fake_tws/tws_frames.h"
#include "testing/fake_tws/tws_server.h"
#include "testing/support/capture_stderr.h"
#include "twslink/messages.h"
#include "twslink/transport/message_router.h"
#include "testing/support/order_log_row_count.h"

namespace {

using namespace gateway_test;
namespace tf = fakes::tws_frames;
using Clock = std::chrono::steady_clock;

constexpr int kBurst = 1'000;

// A session on the fake TWS, with no position poll while it runs: the burst's open orders are
// the only frames the client reads after the connect.
class IbkrHandOver : public ::testing::Test {
 protected:
  void connect(core::ibkr::IbkrTiming timing = short_timing()) {
    timing.poll_flag_checks = 100'000;
    disconnected_ = false;
    server_ = std::make_unique<fakes::TwsServer>(tf::login_script("DU123"));
    std::optional<std::expected<core::BrokerConnection, core::CoreError>> result;
    (void)fakes::capture_stderr([&] { result = core::ibkr::connect_ibkr(config_for(server_->address()), timing); });
    ASSERT_TRUE(result->has_value()) << core::to_text(result->error());
    connection_ = std::move(**result);
    broker_ = connection_->broker;
    auto* ibkr = dynamic_cast<core::ibkr::IbkrBroker*>(broker_.get());
    ASSERT_NE(ibkr, nullptr);
    auto client = ibkr->active_client();
    ASSERT_TRUE(client);
    router_ = std::dynamic_pointer_cast<twslink::MessageRouter>((*client)->bus());
    ASSERT_NE(router_, nullptr);
  }

  void start_stream() {
    auto started = connection_->start_stream();
    ASSERT_TRUE(started) << core::to_text(started.error());
    events_ = std::move(started->events);
    started->thread.detach();
  }

  // Sends the burst from a thread of its own: open orders "1" to "1000", each new, written
  // at once as TWS writes a list, so that the client reads them faster than it decodes them.
  // `then_close`: the connection is closed behind it.
  void start_burst(bool then_close = false) {
    std::string bytes;
    for (int k = 1; k <= kBurst; ++k)
      bytes += twslink::length_prefixed(twslink::encode_fields(tf::open_order({.order_id = std::to_string(k)})));
    std::vector<fakes::Step> steps{fakes::raw(std::move(bytes))};
    if (then_close) steps.push_back(fakes::close());
    burst_ = std::thread([this, steps = std::move(steps)] { server_->run(steps); });
  }

  void disconnect() {
    (void)fakes::capture_stderr([&] { broker_->disconnect(); });
    disconnected_ = true;
  }

  void TearDown() override {
    if (burst_.joinable()) burst_.join();
    if (broker_ && !disconnected_) disconnect();
  }

  std::unique_ptr<fakes::TwsServer> server_;
  std::optional<core::BrokerConnection> connection_;
  std::shared_ptr<core::Broker> broker_;
  std::shared_ptr<twslink::MessageRouter> router_;
  std::optional<quinvane::Receiver<core::StateEvent>> events_;
  std::thread burst_;
  bool disconnected_ = false;
};

// What came of the burst once the disconnect returned: the order ids on the event channel, in
// order, and the versions said to be lost; then, logged as the front end's disconnect logs
// them into a fresh orders.db, the rows written and what the quit says was not written.
struct Outcome {
  std::vector<std::string> handed_over;
  std::size_t said_lost = 0;
  std::size_t rows = 0;
  std::size_t not_written = 0;
};

Outcome log_what_was_handed_over(quinvane::Receiver<core::StateEvent>& events) {
  Outcome outcome;
  const auto dir =
      std::filesystem::temp_directory_path() / fmt::format("quinvane-ibkr-hand-over-{}", ::getpid());
  std::filesystem::remove_all(dir);
  core::OrderLoggers loggers;
  auto tally = loggers.add();
  auto [channel, receiver] = quinvane::make_channel<core::OrderLogMessage>();
  std::thread logger([&, receiver = std::move(receiver)]() mutable {
    EXPECT_TRUE(core::order_logger_thread(dir / "orders.db", std::move(receiver), {.tally = tally}));
  });
  core::OrderLogSender sender(channel, tally);
  // Only what is waiting: the disconnect has returned, nothing may come later.
  while (auto e = events.try_receive()) {
    if (const auto* orders = std::get_if<core::events::Orders>(&*e)) {
      for (const auto& order : orders->orders) outcome.handed_over.push_back(order.orderId.value_or("?"));
      core::log_orders(sender, orders->account_id, orders->orders);
    }
    if (const auto* lost = std::get_if<core::events::OrderVersionsLost>(&*e)) {
      outcome.said_lost += lost->versions;
      sender.lost(lost->versions);
    }
  }
  (void)sender.send(core::OrderLogMessage{core::OrderLogMessage::Stop{}});
  sender.reset();
  channel.reset();
  const auto left = loggers.finish(Clock::now() + 30s);
  logger.join();
  EXPECT_EQ(left.being_written, 0u);
  outcome.not_written = left.not_written;
  outcome.rows = fakes::order_log_row_count(dir / "orders.db").value_or(0);
  std::filesystem::remove_all(dir);
  return outcome;
}

std::vector<std::string> first_ids(std::size_t count) {
  std::vector<std::string> ids;
  for (std::size_t k = 1; k <= count; ++k) ids.push_back(std::to_string(k));
  return ids;
}

// The disconnect 30 ms after the burst began, the order stream thread behind the reader: every
// version the client read is on the event channel, in the order TWS sent them, and written.
TEST_F(IbkrHandOver, ADisconnectMidBurstHandsOverEveryVersionRead) {
  connect();
  start_stream();
  const std::uint64_t before = router_->frames_read();
  start_burst();
  std::this_thread::sleep_for(30ms);
  disconnect();
  const auto read = static_cast<std::size_t>(router_->frames_read() - before);
  ASSERT_GT(read, 0u);
  RecordProperty("versions_read", std::to_string(read));
  const Outcome outcome = log_what_was_handed_over(*events_);
  RecordProperty("rows_written", std::to_string(outcome.rows));
  EXPECT_EQ(outcome.handed_over, first_ids(read));
  EXPECT_EQ(outcome.said_lost, 0u);
  EXPECT_EQ(outcome.rows, read);
  EXPECT_EQ(outcome.not_written, 0u);
}

// The whole burst read before the order stream thread starts, the disconnect at once. With
// the quit's bound, all of it is handed over, also when the disconnect finds the reader
// reconnecting after TWS closed the connection behind the burst; with no time left, what the
// thread had not turned is counted as lost, and the rows and the count said still make up
// every version read.
TEST_F(IbkrHandOver, WhatIsLeftPastTheBoundIsCountedAsNotWritten) {
  struct Case {
    const char* name;
    std::chrono::milliseconds bound;
    bool reconnecting;
  };
  const Case cases[] = {
      {"the quit's bound", 10s, false},
      {"the quit's bound, reader reconnecting", 10s, true},
      {"no time at all", 0ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto timing = short_timing();
    timing.stream_end_wait = c.bound;
    connect(timing);
    // The next connection's handshake is never answered: the reader waits in its reconnect.
    if (c.reconnecting) server_->set_script(1, fakes::Script{.on_prelude = {}});
    const std::uint64_t before = router_->frames_read();
    start_burst(c.reconnecting);
    burst_.join();
    const auto deadline = Clock::now() + 10s;
    while (router_->frames_read() - before < kBurst && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(router_->frames_read() - before, static_cast<std::uint64_t>(kBurst));
    if (c.reconnecting) {
      ASSERT_TRUE(server_->wait_for_prelude(1, 5s));
    }
    start_stream();
    disconnect();
    const Outcome outcome = log_what_was_handed_over(*events_);
    EXPECT_EQ(outcome.handed_over, first_ids(outcome.handed_over.size()));
    EXPECT_EQ(outcome.handed_over.size() + outcome.said_lost, static_cast<std::size_t>(kBurst));
    EXPECT_EQ(outcome.rows, outcome.handed_over.size());
    EXPECT_EQ(outcome.not_written, outcome.said_lost);
    EXPECT_EQ(outcome.rows + outcome.not_written, static_cast<std::size_t>(kBurst));
    if (c.bound > 0ms) EXPECT_EQ(outcome.said_lost, 0u);
    else EXPECT_GT(outcome.said_lost, 0u);
    TearDown();
  }
}

// TWS keeps the client waiting: frozen in the middle of a frame, or sending without end. The
// disconnect reads no new bytes and ends well within the quit's bound (a hang would last it).
TEST_F(IbkrHandOver, TheDisconnectEndsWhateverTwsDoes) {
  for (const bool frozen : {true, false}) {
    SCOPED_TRACE(frozen ? "frozen mid-frame" : "sending without end");
    connect();
    start_stream();
    std::atomic<bool> stop{false};
    std::thread sender;
    if (frozen) {
      // A length of 400 bytes, 10 of them, then nothing until the disconnect has returned.
      const std::string begun = std::string("\0\0\x01\x90", 4) + std::string("5\0" "1\0" "0\0" "AAAA", 10);
      burst_ = std::thread([this, begun] { server_->run({fakes::raw(begun), fakes::hold("released")}); });
      std::this_thread::sleep_for(30ms);
    } else {
      sender = std::thread([&] {
        for (int k = 1; !stop.load(); ++k) server_->send(tf::open_order({.order_id = std::to_string(k)}));
      });
      std::this_thread::sleep_for(30ms);
    }
    const auto began = Clock::now();
    disconnect();
    const auto took = Clock::now() - began;
    stop.store(true);
    if (sender.joinable()) sender.join();
    server_->open_gate("released");
    EXPECT_LT(took, 5s);
    TearDown();
  }
}

}  // namespace
