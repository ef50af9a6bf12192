#include "core/ibkr/order_book.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>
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
  if (entry.data && shows_final(entry.data, entry.status) && !is_final(data.order_state.status)) return false;
  entry.data = std::move(data);
  return true;
}

bool OrderBook::take_into(Entry& entry, twslink::OrderStatusUpdate status) {
  if (shows_final(entry.data, entry.status) && !is_final(status.status)) return false;
  // NaN compares false: such a copy is taken.
  if (entry.status && status.filled < entry.status->filled) return false;
  entry.status = std::move(status);
  return true;
}

std::optional<Order> OrderBook::order_of(const Entry& entry) {
  if (!entry.data) return std::nullopt;
  return order_from_tws(*entry.data, entry.status);
}

std::optional<Order> OrderBook::take(twslink::OrderData data) {
  std::lock_guard lock(mutex_);
  Entry& entry = entries_[data.order_id];
  if (!take_into(entry, std::move(data))) return std::nullopt;
  return order_of(entry);
}

std::optional<Order> OrderBook::take(twslink::OrderStatusUpdate status) {
  std::lock_guard lock(mutex_);
  Entry& entry = entries_[status.order_id];
  if (!take_into(entry, std::move(status))) return std::nullopt;
  return order_of(entry);
}

std::vector<Order> OrderBook::take_snapshot(std::vector<twslink::OpenOrderItem> copies) {
  std::lock_guard lock(mutex_);
  std::vector<std::int32_t> ids;  // in the order of their first copy
  std::unordered_set<std::int32_t> listed;
  std::unordered_set<std::int32_t> known;
  for (const auto& copy : copies) {
    const std::int32_t id = order_id_of(copy);
    if (!listed.insert(id).second) continue;
    ids.push_back(id);
    if (entries_.contains(id)) known.insert(id);
  }
  for (auto& copy : copies) {
    const std::int32_t id = order_id_of(copy);
    if (known.contains(id)) continue;
    Entry& entry = entries_[id];
    std::visit([&](auto& item) { (void)take_into(entry, std::move(item)); }, copy);
  }
  std::vector<Order> orders;
  orders.reserve(ids.size());
  for (const std::int32_t id : ids) {
    if (auto order = order_of(entries_.at(id))) orders.push_back(std::move(*order));
  }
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
