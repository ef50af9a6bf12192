// The object behind an IBKR connection: the TWS client, the account the
// operations and worker threads act for, the session's order book, and the flag
// that stops the threads.
// Shared (std::shared_ptr) by the front end and the three worker threads.
//
// It carries no Broker operation itself: the object handed to the front end
// derives from it and adds them, and the worker threads see only this part.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/errors.h"
#include "core/ibkr/order_book.h"
#include "core/ibkr/timing.h"
#include "twslink/client.h"

namespace core::ibkr {

// The shutdown flag: false at connect, set once to true by the disconnect.
// The worker threads hold a second reference to the same flag.
using ShutdownFlag = std::shared_ptr<std::atomic<bool>>;

inline ShutdownFlag make_shutdown_flag() { return std::make_shared<std::atomic<bool>>(false); }

// How a disconnect ends the order stream thread without losing what the client read: the
// client's reader stops and the order-update stream ends behind the last message it read; the
// thread turns every message still queued into its events, and the disconnect waits for that.
// Past the bound the thread turns no more: it counts the order versions it leaves and ends.
// Shared by the broker and the thread.
class OrderStreamEnd {
 public:
  using Clock = std::chrono::steady_clock;

  // The thread's claim on the end, taken when its body is made: whoever lets go of it (the
  // thread at its end, or a body dropped unrun) marks the hand-over done.
  class Hold {
   public:
    Hold() = default;
    explicit Hold(std::shared_ptr<OrderStreamEnd> end) : end_(std::move(end)) {}
    Hold(Hold&&) noexcept = default;
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }

    // When the disconnect stops waiting; none while no disconnect has begun (or without an end).
    std::optional<Clock::time_point> bound() const { return end_ ? end_->bound() : std::nullopt; }
    void release();

   private:
    std::shared_ptr<OrderStreamEnd> end_;
  };
  static Hold hold(std::shared_ptr<OrderStreamEnd> end);

  // The disconnect's side. `begin` before the shutdown flag is set, so that the thread knows,
  // as it sees the flag, that a disconnect waits for it until `until`.
  void begin(Clock::time_point until);
  // After the client's reader has stopped: waits until the thread is done, or the bound has
  // passed and `grace` after it (the thread counts what it leaves then: a pass over the queue).
  // At once when no thread holds the end. True when done.
  bool wait_done(std::chrono::milliseconds grace);

  std::optional<Clock::time_point> bound() const;

 private:
  void set_done();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;   // guarded by mutex_
  bool done_ = false;   // guarded by mutex_
  std::optional<Clock::time_point> until_;  // guarded by mutex_
};

class IbkrBroker {
 public:
  IbkrBroker(ShutdownFlag shutdown, std::shared_ptr<twslink::TwsClient> client, std::string current_account,
             IbkrTiming timing = {}, std::shared_ptr<OrderBook> order_book = std::make_shared<OrderBook>());
  IbkrBroker(const IbkrBroker&) = delete;
  IbkrBroker& operator=(const IbkrBroker&) = delete;

  // A reference to the client for the length of one operation, or ConfigError
  // "IBKR client disconnected" once the slot is empty. A borrowed reference
  // keeps the client alive after the slot was emptied, until it is released.
  std::expected<std::shared_ptr<twslink::TwsClient>, CoreError> active_client() const;

  // Empties the client slot and hands back what it held (empty when it was
  // already empty). The caller releases it after this returns: the last
  // release shuts the client down and joins its threads.
  std::shared_ptr<twslink::TwsClient> take_client();

  // A copy of the current account id, taken under the read lock.
  std::string current_account() const;
  // Replaces the current account id under the write lock.
  void set_current_account(std::string_view account_id);

  bool shutdown_requested() const { return shutdown_->load(); }
  // Sets the shutdown flag. The order stream's hand-over starts here: it has
  // timing().stream_end_wait from now to turn what the client read into its events.
  void request_shutdown();
  // The disconnect's last step, once the client's reader has stopped: returns when the order
  // stream thread has put on the event channel every event of what the client read, or said
  // what it gave up past the bound (see OrderStreamEnd).
  void hand_over_order_stream() const;
  // The order stream thread's claim on the hand-over; take it once, for the thread's body.
  OrderStreamEnd::Hold hold_order_stream_end() const { return OrderStreamEnd::hold(order_stream_end_); }

  // Held for every whole position collection: the replies of RequestPositions
  // share one channel, so two overlapping collections would take each other's
  // rows and end markers.
  std::mutex& positions_mutex() const { return positions_mutex_; }
  // The same for open-order collections, which share the channel of RequestAllOpenOrders.
  std::mutex& open_orders_mutex() const { return open_orders_mutex_; }
  // Held by a front-end call for its whole position collection, the wait for the lock
  // included: a poll that gives its list up while one waits behind it cuts that call too,
  // which then says its own outcome beside the reason (see DropReason::by_call).
  class PositionsCall {
   public:
    explicit PositionsCall(const IbkrBroker& broker) : broker_(broker) { ++broker_.positions_calls_; }
    PositionsCall(const PositionsCall&) = delete;
    PositionsCall& operator=(const PositionsCall&) = delete;
    ~PositionsCall() { --broker_.positions_calls_; }

   private:
    const IbkrBroker& broker_;
  };
  bool positions_call_waits() const { return positions_calls_.load() > 0; }

  // Why the back end dropped the connection itself (a list it gave up), noted before the drop
  // so that the connection watch thread can tell it with the loss; `by_call` when a front-end
  // call gave the list up, which says its own outcome in the same pass.
  struct DropReason {
    std::string text;
    bool by_call = false;
  };
  void note_drop(DropReason reason) const;
  // Forgets the note: the drop it announced did not happen.
  void forget_drop() const;
  // The note, once; nothing when the loss was not the back end's doing.
  std::optional<DropReason> take_drop() const;

  // The waits of the worker threads and of the operations.
  const IbkrTiming& timing() const { return timing_; }

  // The orders of the session, for the order stream and the snapshots (it locks itself).
  OrderBook& order_book() const { return *order_book_; }

 private:
  ShutdownFlag shutdown_;
  mutable std::mutex client_mutex_;
  std::shared_ptr<twslink::TwsClient> client_;  // guarded by client_mutex_
  mutable std::shared_mutex account_mutex_;
  std::string current_account_;  // guarded by account_mutex_
  mutable std::mutex positions_mutex_;
  mutable std::mutex open_orders_mutex_;
  mutable std::atomic<int> positions_calls_{0};
  mutable std::mutex drop_mutex_;
  mutable std::optional<DropReason> drop_;  // guarded by drop_mutex_
  const IbkrTiming timing_;
  const std::shared_ptr<OrderBook> order_book_;
  const std::shared_ptr<OrderStreamEnd> order_stream_end_ = std::make_shared<OrderStreamEnd>();
};

}  // namespace core::ibkr
