#include "tui/order_map.h"

#include <algorithm>
#include <functional>

#include "tui/app.h"
#include "tui/pnl.h"

namespace tui {

void OrderMap::changed() {
  ++revision_;
  newest_first_valid_ = false;
  realized_pnl_valid_ = false;
}

namespace {

// Newest first; equal times in key order, as the map holds them.
bool newer(const OrderMap::Entries::value_type* a, const OrderMap::Entries::value_type* b) {
  if (order_time_newest_first(a->second, b->second)) return true;
  if (order_time_newest_first(b->second, a->second)) return false;
  return a->first < b->first;
}

}  // namespace

void OrderMap::touched(const Entry& entry) { touched_.push_back(&entry); }

void OrderMap::insert_or_assign(std::string key, core::Order order) {
  const auto it = entries_.insert_or_assign(std::move(key), std::move(order)).first;
  touched(*it);
  changed();
}

void OrderMap::clear() {
  entries_.clear();
  sorted_.clear();
  touched_.clear();
  last_merged_.clear();
  changed();
}

bool OrderMap::merge(const std::vector<core::Order>& orders) {
  bool any = false;
  // A list mostly comes again in the order of the last one: the entry in the
  // same place saves the search.
  std::vector<Entries::iterator> merged;
  merged.reserve(orders.size());
  for (std::size_t i = 0; i < orders.size(); ++i) {
    const core::Order& order = orders[i];
    const std::string* key = order.orderChainId ? &*order.orderChainId : order.orderId ? &*order.orderId : nullptr;
    if (key == nullptr || key->empty()) continue;
    auto it = i < last_merged_.size() && last_merged_[i]->first == *key ? last_merged_[i] : entries_.find(*key);
    // Most lists bring the same versions again: compare before copying.
    if (it == entries_.end()) {
      it = entries_.emplace(*key, order).first;
      touched(*it);
      any = true;
    } else if (!(it->second == order)) {
      it->second = order;
      touched(*it);
      any = true;
    }
    if (merged.size() == i) merged.push_back(it);
  }
  if (merged.size() == orders.size()) last_merged_ = std::move(merged);
  else last_merged_.clear();
  if (any) changed();
  return any;
}

const std::vector<const core::Order*>& OrderMap::newest_first() const {
  if (!newest_first_valid_) {
    if (!touched_.empty()) {
      // Take the changed entries out of their old places, sort them alone and
      // merge them back in: linear in the map, n log n only in what changed.
      const std::less<const Entry*> by_address;
      std::sort(touched_.begin(), touched_.end(), by_address);
      touched_.erase(std::unique(touched_.begin(), touched_.end()), touched_.end());
      std::erase_if(sorted_, [&](const Entry* e) {
        return std::binary_search(touched_.begin(), touched_.end(), e, by_address);
      });
      std::sort(touched_.begin(), touched_.end(), newer);
      const auto kept = static_cast<std::ptrdiff_t>(sorted_.size());
      sorted_.insert(sorted_.end(), touched_.begin(), touched_.end());
      std::inplace_merge(sorted_.begin(), sorted_.begin() + kept, sorted_.end(), newer);
      touched_.clear();
    }
    newest_first_.clear();
    newest_first_.reserve(sorted_.size());
    for (const Entry* e : sorted_) newest_first_.push_back(&e->second);
    newest_first_valid_ = true;
  }
  return newest_first_;
}

const std::unordered_map<std::string, double>& OrderMap::realized_pnl() const {
  if (!realized_pnl_valid_) {
    // Oldest first is newest first backwards, equal times kept in key order.
    const auto& newest = newest_first();
    std::vector<const core::Order*> oldest;
    oldest.reserve(newest.size());
    for (std::size_t end = newest.size(); end > 0;) {
      std::size_t begin = end - 1;
      while (begin > 0 && !order_time_newest_first(*newest[begin - 1], *newest[begin])) --begin;
      oldest.insert(oldest.end(), newest.begin() + static_cast<std::ptrdiff_t>(begin),
                    newest.begin() + static_cast<std::ptrdiff_t>(end));
      end = begin;
    }
    realized_pnl_ = realized_pnl_of_oldest_first(oldest);
    realized_pnl_valid_ = true;
  }
  return realized_pnl_;
}

}  // namespace tui
