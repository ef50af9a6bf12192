/*
 * Keeps the orders keyed by order chain id, or by order id when there is none, and counts a
 * revision on each change. Two views are derived from the entries lazily: a newest-first list of
 * pointers and the realized PnL per order. Each change marks both views invalid, and the next read
 * rebuilds them. A caller should not hold the returned list across a change.
 */
#include "tui/order_map.h"

#include <algorithm>

#include "tui/app.h"
#include "tui/draw.h"

namespace tui {

// Every mutation must pass through here, or the cached views and the revision would keep showing
// the entries as they were before.
void OrderMap::changed() {
  ++revision_;
  newest_first_valid_ = false;
  realized_pnl_valid_ = false;
}

void OrderMap::insert_or_assign(std::string key, core::Order order) {
  entries_.insert_or_assign(std::move(key), std::move(order));
  changed();
}

void OrderMap::clear() {
  entries_.clear();
  changed();
}

bool OrderMap::merge(const std::vector<core::Order>& orders) {
  bool any = false;
  for (const auto& order : orders) {
    // The chain id wins over the order id. An order with neither, or with an empty one, has no key
    // and is skipped.
    const std::string* key = order.orderChainId ? &*order.orderChainId : order.orderId ? &*order.orderId : nullptr;
    if (key == nullptr || key->empty()) continue;
    // Most lists bring the same versions again: compare before copying.
    auto it = entries_.find(*key);
    if (it == entries_.end()) {
      entries_.emplace(*key, order);
      any = true;
    } else if (!(it->second == order)) {
      it->second = order;
      any = true;
    }
  }
  // Only a real change bumps the revision, so a list that repeats known versions leaves the caches
  // as they are.
  if (any) changed();
  return any;
}

const std::vector<const core::Order*>& OrderMap::newest_first() const {
  if (!newest_first_valid_) {
    newest_first_.clear();
    newest_first_.reserve(entries_.size());
    for (const auto& [key, order] : entries_) newest_first_.push_back(&order);
    // A stable sort keeps the map's iteration order among orders that compare equal by time.
    std::stable_sort(newest_first_.begin(), newest_first_.end(),
                     [](const core::Order* a, const core::Order* b) { return order_time_newest_first(*a, *b); });
    newest_first_valid_ = true;
  }
  return newest_first_;
}

const std::unordered_map<std::string, double>& OrderMap::realized_pnl() const {
  if (!realized_pnl_valid_) {
    // This builds the newest-first list first when that list is also stale.
    realized_pnl_ = realized_pnl_by_order(newest_first());
    realized_pnl_valid_ = true;
  }
  return realized_pnl_;
}

}  // namespace tui
