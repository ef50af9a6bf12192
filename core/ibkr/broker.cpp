#include "core/ibkr/broker.h"

#include "core/ibkr/errors.h"

#include <utility>

namespace core::ibkr {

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

std::string IbkrBroker::current_account() const {
  std::shared_lock lock(account_mutex_);
  return current_account_;
}

void IbkrBroker::set_current_account(std::string_view account_id) {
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
  return std::exchange(drop_, std::nullopt);
}

}  // namespace core::ibkr
