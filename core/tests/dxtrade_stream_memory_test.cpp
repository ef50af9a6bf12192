// What the stream's frames cost in memory on their way to the screen and the
// order log, counted at the allocator (testing/support/counted_memory.h).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/dxtrade/json_reading.h"
#include "core/dxtrade/state_events.h"
#include "core/dxtrade/stream_decoder.h"
#include "core/order_log.h"
#include "core/order_loggers.h"
#include "core/state.h"
#include "testing/support/capture_stderr.h"
#include "testing/support/counted_memory.h"
#include "testing/support/order_log_row_count.h"

namespace core::dxtrade {
namespace {

// What the terminal may hold at its peak, whatever the stream brings.
constexpr std::int64_t kTerminalBound = std::int64_t{512} << 20;
// Reading each message whole, and holding its event to the frame's end, took
// 37 to 46 bytes a byte of frame: this size already passes the bound that way.
constexpr std::size_t kFrameBytes = std::size_t{16} << 20;

// A frame of as many copies of `message` as fit in kFrameBytes.
std::string flood_of(std::string_view message) {
  std::string frame;
  frame.reserve(kFrameBytes);
  while (frame.size() + message.size() + 1 <= kFrameBytes) {
    if (!frame.empty()) frame += '|';
    frame += message;
  }
  return frame;
}

// The events of a frame as the stream thread hands them on, kept as if the
// front end took none of them before the frame's end.
struct Handed {
  std::vector<StateEvent> events;
  std::size_t messages = 0;  // read, and said dropped
};
Handed hand_on(std::string_view frame) {
  Handed handed;
  (void)decode_stream_frame(frame, std::chrono::system_clock::now(), [&](WsEvent message) {
    const auto* u = message.get_if<WsEvent::Unhandled>();
    handed.messages += u != nullptr && !u->dropped.empty() ? u->messages : 1;
    for (auto& event : to_state_events(std::move(message))) handed.events.push_back(std::move(event));
    return true;
  });
  return handed;
}

TEST(StreamMemory, AFrameOfTinyMessagesStaysWithinTheTerminalsBound) {
  for (const std::string_view message : {R"({"type":""})", R"({"type":"ORDERS","body":[]})"}) {
    (void)fakes::start_peak();
    std::size_t sent = 0;
    Handed handed;
    {
      const std::string frame = flood_of(message);
      sent = (frame.size() + 1) / (message.size() + 1);
      handed = hand_on(frame);
    }
    const auto peak = fakes::peak_in_use();
    RecordProperty(fmt::format("peak_mib_{}", message.size()), std::to_string(peak >> 20));
    EXPECT_LT(peak, kTerminalBound) << message << ": peak " << (peak >> 20) << " MiB";
    // Every message is read, or said to be dropped.
    EXPECT_EQ(handed.messages, sent) << message;
  }
}

// The orders of frames of one ORDERS message each, just under the list
// bound, as the stream hands them on, faster than the order log writes them:
// what waits for it is bounded, and what is dropped past that is counted, so
// that the rows and the count said make up every version sent. Reading the
// frames is bounded by tests of its own; here the lists are built as read.
TEST(StreamMemory, ARunOfFramesOfOrdersStaysWithinTheTerminalsBound) {
  // Ten lists held at once pass the bound: the log, some thousand rows a
  // second, writes few of them meanwhile.
  constexpr std::size_t kFrames = 10;
  const std::size_t per_frame = kMaxListBytes / sizeof(Order) - 1'000;
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("quinvane-stream-memory-{}", ::getpid());
  std::filesystem::remove_all(dir);

  OrderLoggers loggers;
  auto tally = loggers.add();
  auto [channel, receiver] = quinvane::make_channel<OrderLogMessage>();
  std::thread logger([&, receiver = std::move(receiver)]() mutable {
    EXPECT_TRUE(order_logger_thread(dir / "orders.db", std::move(receiver), {.tally = tally}));
  });
  OrderLogSender sender(channel, tally);

  (void)fakes::start_peak();
  BrokerState state;
  std::size_t said = 0;
  for (std::size_t f = 0; f < kFrames; ++f) {
    if (f > 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    events::Orders orders{.account_id = "A1"};
    {
      std::vector<Order> read(per_frame);
      for (std::size_t i = 0; i < per_frame; ++i) {
        read[i].orderId = "o" + std::to_string(i);
        read[i].version = static_cast<std::int64_t>(f);
      }
      orders.orders = OrderList(std::move(read));
    }
    // As the front end takes them: each version logged, the list then shown.
    said += log_orders(sender, orders.account_id, orders.orders);
    apply_event(state, StateEvent{std::move(orders)});
  }
  const auto peak = fakes::peak_in_use();
  sender.reset();
  ASSERT_TRUE(channel.send(OrderLogMessage{OrderLogMessage::Stop{}}));
  channel.reset();
  // Quit at once, as writing the whole queue (a sync a row) takes a minute:
  // what the quit says is left counts the versions dropped too.
  const auto left = loggers.finish(std::chrono::steady_clock::now());
  logger.join();

  RecordProperty("peak_mib", std::to_string(peak >> 20));
  EXPECT_LT(peak, kTerminalBound) << "peak " << (peak >> 20) << " MiB";
  EXPECT_GT(said, 0u);
  EXPECT_GE(left.not_written, said);
  // The one write under way when the quit came may have gone in or not.
  const std::size_t rows = fakes::order_log_row_count(dir / "orders.db").value_or(0);
  EXPECT_LE(rows + left.not_written, kFrames * per_frame);
  EXPECT_GE(rows + left.not_written + left.being_written, kFrames * per_frame);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace core::dxtrade
