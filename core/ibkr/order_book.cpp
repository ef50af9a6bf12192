#include "core/ibkr/order_book.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/ibkr/conversions.h"

namespace core::ibkr {

namespace {

bool is_final(std::string_view tws_status) {
  const std::string status = map_tws_status(tws_status);
  return status == "FILLED" || status == "CANCELLED" || status == "REJECTED" || status == "EXPIRED";
}

// The TWS status word the order shows: its latest status's, else its OpenOrder's.
std::optional<std::string_view> shown_status(const std::optional<twslink::OrderData>& data,
                                             const std::optional<twslink::OrderStatusUpdate>& status) {
  if (status) return status->status;
  if (data) return data->order_state.status;
  return std::nullopt;
}

bool shows_final(const std::optional<twslink::OrderData>& data,
                 const std::optional<twslink::OrderStatusUpdate>& status) {
  const auto word = shown_status(data, status);
  return word && is_final(*word);
}

std::int32_t order_id_of(const twslink::OpenOrderItem& copy) {
  return std::visit([](const auto& item) { return item.order_id; }, copy);
}

}  // namespace

bool OrderBook::take_into(Entry& entry, twslink::OrderData data) {
  // Without an OpenOrder yet there is nothing to go back to: the kept status still shows.
  const bool ended = entry.not_open || shows_final(entry.data, entry.status);
  if (entry.data && ended && !is_final(data.order_state.status)) return false;
  entry.data = std::move(data);
  entry.not_open = false;
  return true;
}

bool OrderBook::take_into(Entry& entry, twslink::OrderStatusUpdate status) {
  if ((entry.not_open || shows_final(entry.data, entry.status)) && !is_final(status.status)) return false;
  // NaN compares false: such a copy is taken.
  if (entry.status && status.filled < entry.status->filled) return false;
  entry.status = std::move(status);
  entry.not_open = false;
  return true;
}

std::optional<Order> OrderBook::order_of(const Entry& entry) {
  if (!entry.data) return std::nullopt;
  Order order = order_from_tws(*entry.data, entry.status, entry.reject_reason);
  if (entry.not_open) order.status = std::string(kNotOpen);
  return order;
}

std::uint64_t OrderBook::copies_taken() const {
  std::lock_guard lock(mutex_);
  return copies_taken_;
}

std::optional<Order> OrderBook::take(twslink::OrderData data) {
  std::lock_guard lock(mutex_);
  Entry& entry = entries_[data.order_id];
  if (!take_into(entry, std::move(data))) return std::nullopt;
  entry.taken = ++copies_taken_;
  return order_of(entry);
}

std::optional<Order> OrderBook::take(twslink::OrderStatusUpdate status) {
  std::lock_guard lock(mutex_);
  Entry& entry = entries_[status.order_id];
  if (!take_into(entry, std::move(status))) return std::nullopt;
  entry.taken = ++copies_taken_;
  return order_of(entry);
}

std::optional<Order> OrderBook::take(OrderNotice notice) {
  std::lock_guard lock(mutex_);
  // An Error for an id may come before any copy of the order: the entry keeps it until they come.
  Entry& entry = entries_[notice.order_id];
  if (entry.reject_reason == notice.reason) return std::nullopt;
  entry.reject_reason = std::move(notice.reason);
  auto order = order_of(entry);
  if (!order || order->status != "REJECTED") return std::nullopt;
  return order;
}

std::vector<Order> OrderBook::take_snapshot(std::vector<twslink::OpenOrderItem> copies, std::uint64_t asked_at) {
  std::lock_guard lock(mutex_);
  // What each listed order takes from the snapshot, decided before any copy is taken.
  enum class Takes { Nothing, OpenOrders, Everything };
  std::vector<std::int32_t> ids;  // in the order of their first copy
  std::unordered_map<std::int32_t, Takes> listed;
  for (const auto& copy : copies) {
    const std::int32_t id = order_id_of(copy);
    if (listed.contains(id)) continue;
    ids.push_back(id);
    Takes takes = Takes::Everything;
    if (auto it = entries_.find(id); it != entries_.end()) {
      Entry& entry = it->second;
      if (entry.not_open) {
        // Listed again: TWS holds it open, as its copies here say.
        entry.not_open = false;
      } else if (entry.data) {
        takes = Takes::Nothing;
      } else {
        // Known from a status only: that status stays, the OpenOrder makes it an order.
        takes = Takes::OpenOrders;
      }
    }
    listed.emplace(id, takes);
  }
  for (auto& copy : copies) {
    const std::int32_t id = order_id_of(copy);
    const Takes takes = listed.at(id);
    if (takes == Takes::Nothing) continue;
    if (takes == Takes::OpenOrders && !std::holds_alternative<twslink::OrderData>(copy)) continue;
    Entry& entry = entries_[id];
    std::visit([&](auto& item) {
      if (take_into(entry, std::move(item))) entry.taken = ++copies_taken_;
    }, copy);
  }
  std::vector<Order> orders;
  orders.reserve(ids.size());
  for (const std::int32_t id : ids) {
    if (auto order = order_of(entries_.at(id))) orders.push_back(std::move(*order));
  }
  // A copy taken after the request was written may come from an order placed since, which
  // this list could not hold yet: such an order is left as it is.
  std::vector<std::int32_t> not_open;
  for (auto& [id, entry] : entries_) {
    if (listed.contains(id) || !entry.data) continue;
    if (!entry.not_open && !shows_final(entry.data, entry.status) && entry.taken <= asked_at) entry.not_open = true;
    if (entry.not_open) not_open.push_back(id);
  }
  std::sort(not_open.begin(), not_open.end());
  for (const std::int32_t id : not_open) orders.push_back(*order_of(entries_.at(id)));
  return orders;
}

std::vector<Order> OrderBook::orders() {
  std::lock_guard lock(mutex_);
  std::vector<std::int32_t> ids;
  ids.reserve(entries_.size());
  for (const auto& [id, entry] : entries_)
    if (entry.data) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  std::vector<Order> orders;
  orders.reserve(ids.size());
  for (const std::int32_t id : ids) orders.push_back(*order_of(entries_.at(id)));
  return orders;
}

}  // namespace core::ibkr
