/*
 * Checks the channel's contract. Values come out in send order. An empty queue reads Empty or
 * Timeout while a sender lives, and Disconnected once none does. A closed receiver hands sent
 * values back, sender copies keep the channel open, four producers keep their own order, and a
 * blocked receive wakes when the last sender goes.
 */
#include "channel/channel.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace quinvane {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderThenReportsDisconnect) {
  auto [tx, rx] = make_channel<int>();
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  EXPECT_EQ(rx.try_receive().value(), 1);
  EXPECT_EQ(rx.try_receive().value(), 2);
  EXPECT_EQ(rx.try_receive().error(), RecvError::Empty);
  // The result is Timeout, not Empty, because receive_for turns an empty queue with live senders
  // into Timeout.
  EXPECT_EQ(rx.receive_for(10ms).error(), RecvError::Timeout);
  ASSERT_TRUE(tx.send(3));
  tx.reset();
  // Values queued before the last sender went are still delivered.
  EXPECT_EQ(rx.receive().value(), 3);
  EXPECT_EQ(rx.receive().error(), RecvError::Disconnected);
  // No sender is left, so receive_for returns at once instead of waiting out the second.
  EXPECT_EQ(rx.receive_for(1s).error(), RecvError::Disconnected);
}

TEST(Channel, SendHandsTheValueBackWhenReceiverIsGone) {
  auto [tx, rx] = make_channel<std::unique_ptr<int>>();
  EXPECT_FALSE(tx.is_closed());
  rx.close();
  EXPECT_TRUE(tx.is_closed());
  auto result = tx.send(std::make_unique<int>(7));
  ASSERT_FALSE(result);
  // A move-only value shows that send gives back the very object.
  EXPECT_EQ(*result.error(), 7);
}

TEST(Channel, CopiedSendersKeepItOpen) {
  auto [tx, rx] = make_channel<int>();
  Sender<int> copy = tx;
  tx.reset();
  EXPECT_EQ(rx.try_receive().error(), RecvError::Empty);
  ASSERT_TRUE(copy.send(5));
  // Assigning an empty sender detaches the copy, the last one, so the queued 5 is still delivered
  // and Disconnected follows.
  copy = Sender<int>{};
  EXPECT_EQ(rx.try_receive().value(), 5);
  EXPECT_EQ(rx.try_receive().error(), RecvError::Disconnected);
}

TEST(Channel, ManyProducersOneConsumer) {
  auto [tx, rx] = make_channel<int>();
  std::vector<std::jthread> producers;
  for (int t = 0; t < 4; ++t)
    producers.emplace_back([tx = tx, t] {
      for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(t * 1000 + i));
    });
  // Only the threads' copies remain, so the loop ends once all four finish and the queue is
  // drained.
  tx.reset();
  std::vector<int> last(4, -1);
  int count = 0;
  while (auto v = rx.receive()) {
    int t = *v / 1000;
    EXPECT_GT(*v, last[t]);  // per-producer order is kept
    last[t] = *v;
    ++count;
  }
  EXPECT_EQ(count, 4000);
}

TEST(Channel, BlockedReceiverWakesWhenLastSenderGoes) {
  auto [tx, rx] = make_channel<int>();
  std::jthread dropper([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    tx.reset();
  });
  EXPECT_EQ(rx.receive().error(), RecvError::Disconnected);
}

}  // namespace
}  // namespace quinvane
