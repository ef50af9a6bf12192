/*
 * Implements the shared broker state and the order stream's hand-over at disconnect. The order
 * stream thread takes a Hold, which marks the end held. The disconnect calls begin to fix a bound,
 * sets the shutdown flag, and later calls wait_done. Releasing the Hold marks the end done and
 * wakes the waiter. IbkrBroker keeps its client slot, current account and drop note under separate
 * locks.
 */
#include "core/ibkr/broker.h"

#include "core/ibkr/errors.h"

#include <utility>

namespace core::ibkr {

OrderStreamEnd::Hold& OrderStreamEnd::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    // The end held so far is marked done before the other one is taken over.
    release();
    end_ = std::move(other.end_);
  }
  return *this;
}

void OrderStreamEnd::Hold::release() {
  // The exchange empties end_ first, so a second release, such as the destructor's after an
  // explicit one, does nothing.
  if (auto end = std::exchange(end_, nullptr)) end->set_done();
}

OrderStreamEnd::Hold OrderStreamEnd::hold(std::shared_ptr<OrderStreamEnd> end) {
  {
    std::lock_guard lock(end->mutex_);
    // Set before the Hold exists, so a disconnect that arrives before the thread runs still waits
    // for it.
    end->held_ = true;
  }
  return Hold(std::move(end));
}

void OrderStreamEnd::begin(Clock::time_point until) {
  std::lock_guard lock(mutex_);
  // A second disconnect keeps the first one's bound.
  if (!until_) until_ = until;
}

bool OrderStreamEnd::wait_done(std::chrono::milliseconds grace) {
  std::unique_lock lock(mutex_);
  if (!held_ || done_) return true;
  // With no begin, the bound is now. A bound at t=5s with 1000 ms of grace waits until t=6s at
  // most, and returns false if the end is still not done.
  const auto until = until_.value_or(Clock::now()) + grace;
  return changed_.wait_until(lock, until, [&] { return done_; });
}

std::optional<OrderStreamEnd::Clock::time_point> OrderStreamEnd::bound() const {
  std::lock_guard lock(mutex_);
  return until_;
}

void OrderStreamEnd::set_done() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  changed_.notify_all();
}

IbkrBroker::IbkrBroker(ShutdownFlag shutdown, std::shared_ptr<twslink::TwsClient> client, std::string current_account,
                       IbkrTiming timing, std::shared_ptr<OrderBook> order_book)
    : shutdown_(std::move(shutdown)),
      client_(std::move(client)),
      current_account_(std::move(current_account)),
      timing_(std::move(timing)),
      order_book_(std::move(order_book)) {}

std::expected<std::shared_ptr<twslink::TwsClient>, CoreError> IbkrBroker::active_client() const {
  std::lock_guard lock(client_mutex_);
  if (!client_) return std::unexpected(client_disconnected());
  return client_;
}

std::shared_ptr<twslink::TwsClient> IbkrBroker::take_client() {
  std::lock_guard lock(client_mutex_);
  return std::exchange(client_, nullptr);
}

void IbkrBroker::request_shutdown() {
  // The bound is set before the flag, so a thread that sees the flag also finds the bound.
  order_stream_end_->begin(OrderStreamEnd::Clock::now() + timing_.stream_end_wait);
  shutdown_->store(true);
}

void IbkrBroker::hand_over_order_stream() const {
  // Past the bound the thread counts what it leaves, a pass over the queue without decoding.
  constexpr std::chrono::milliseconds kCountingGrace{1000};
  (void)order_stream_end_->wait_done(kCountingGrace);
}

std::string IbkrBroker::current_account() const {
  std::shared_lock lock(account_mutex_);
  return current_account_;
}

void IbkrBroker::set_current_account(std::string_view account_id) {
  // The copy is made before the write lock is taken, so the allocation happens outside it.
  std::string copy(account_id);
  std::unique_lock lock(account_mutex_);
  current_account_.swap(copy);
}

void IbkrBroker::note_drop(DropReason reason) const {
  std::lock_guard lock(drop_mutex_);
  drop_ = std::move(reason);
}

void IbkrBroker::forget_drop() const {
  std::lock_guard lock(drop_mutex_);
  drop_.reset();
}

std::optional<IbkrBroker::DropReason> IbkrBroker::take_drop() const {
  std::lock_guard lock(drop_mutex_);
  // The exchange hands the note to one caller only.
  return std::exchange(drop_, std::nullopt);
}

}  // namespace core::ibkr
