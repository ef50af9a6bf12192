#include "tui/order_map.h"

#include <algorithm>
#include <functional>
#include <utility>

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

// Oldest first from newest first: the list backwards, equal times kept in
// the order they have (key order).
std::vector<const core::Order*> oldest_first(const std::vector<const core::Order*>& newest) {
  std::vector<const core::Order*> oldest;
  oldest.reserve(newest.size());
  for (std::size_t end = newest.size(); end > 0;) {
    std::size_t begin = end - 1;
    while (begin > 0 && !order_time_newest_first(*newest[begin - 1], *newest[begin])) --begin;
    oldest.insert(oldest.end(), newest.begin() + static_cast<std::ptrdiff_t>(begin),
                  newest.begin() + static_cast<std::ptrdiff_t>(end));
    end = begin;
  }
  return oldest;
}

const std::string* merge_key(const core::Order& order) {
  const std::string* key = order.orderChainId ? &*order.orderChainId : order.orderId ? &*order.orderId : nullptr;
  return key == nullptr || key->empty() ? nullptr : key;
}

}  // namespace

std::uint32_t OrderMap::number_of(const std::optional<std::string>& instrument) {
  if (!instrument || instrument->empty()) return 0;
  const auto next = static_cast<std::uint32_t>(instrument_numbers_.size() + 1);
  return instrument_numbers_.try_emplace(*instrument, next).first->second;
}

void OrderMap::replacing(const Stored& stored) { pnl_stale_.push_back(stored.instrument_number); }

void OrderMap::touched(Entry& entry) {
  entry.second.instrument_number = number_of(entry.second.instrument);
  pnl_stale_.push_back(entry.second.instrument_number);
  touched_.push_back(&entry);
}

void OrderMap::insert_or_assign(std::string key, core::Order order) {
  if (const auto own = order_key(order); !own || *own != key) own_keys_ = false;
  auto [it, inserted] = entries_.try_emplace(std::move(key));
  if (!inserted) replacing(it->second);
  static_cast<core::Order&>(it->second) = std::move(order);
  it->second.record = 0;
  touched(*it);
  // The entry may have held the record of a place of the last list.
  places_hold_records_ = false;
  changed();
}

void OrderMap::clear() {
  entries_.clear();
  sorted_.clear();
  touched_.clear();
  last_merged_.clear();
  last_records_.clear();
  places_hold_records_ = false;
  instrument_numbers_.clear();
  realized_pnl_.clear();
  pnl_stale_.clear();
  pnl_keys_.clear();
  pnl_all_stale_ = true;
  own_keys_ = true;
  changed();
}

bool OrderMap::merge(const core::OrderList& orders) {
  bool any = false;
  // A list mostly comes again with the records of the last one in the same
  // places: while those places' entries hold them, a place whose record id
  // is the same changes nothing, seen without reading its entry. Should the
  // list bring a key twice, so that a version before such a place would
  // change its entry, the list is merged again place by place.
  bool by_record = places_hold_records_;
  for (;;) {
    const auto same_record = [&](std::size_t i) {
      return by_record && i < last_records_.size() && last_records_[i] == orders.record_id(i);
    };
    bool every_key = true;
    bool twice = false;
    bool again = false;
    merging_.clear();
    merging_records_.clear();
    merging_.reserve(orders.size());
    merging_records_.reserve(orders.size());
    for (std::size_t i = 0; i < orders.size() && !again; ++i) {
      const std::uint64_t record = orders.record_id(i);
      merging_records_.push_back(record);
      if (same_record(i)) {
        merging_.push_back(last_merged_[i]);
        continue;
      }
      const core::Order& order = orders[i];
      const std::string* key = merge_key(order);
      if (key == nullptr) {
        every_key = false;
        merging_.push_back(entries_.end());
        continue;
      }
      const bool hint = i < last_merged_.size() && last_merged_[i] != entries_.end();
      auto it = hint && last_merged_[i]->first == *key ? last_merged_[i] : entries_.find(*key);
      bool wrote = false;
      if (it == entries_.end()) {
        it = entries_.emplace(*key, Stored{order, record, 0, kNowhere}).first;
        touched(*it);
        wrote = true;
      } else if (it->second.record != record) {
        // Most lists bring the same versions again: compare before copying.
        if (!(static_cast<const core::Order&>(it->second) == order)) {
          replacing(it->second);
          static_cast<core::Order&>(it->second) = order;
          touched(*it);
          wrote = true;
        }
        it->second.record = record;
      }
      any = any || wrote;
      // The same key in another place of this list.
      if (const std::size_t p = it->second.place; p != i && p < orders.size()) {
        if (p < i) {
          twice = twice || merging_[p] == it;
        } else if (same_record(p)) {
          twice = true;
          again = wrote;
        }
      }
      if (hint && last_merged_[i] != it && last_merged_[i]->second.place == i) last_merged_[i]->second.place = kNowhere;
      it->second.place = i;
      merging_.push_back(it);
    }
    if (again) {
      by_record = false;
      continue;
    }
    for (std::size_t i = orders.size(); i < last_merged_.size(); ++i)
      if (last_merged_[i] != entries_.end() && last_merged_[i]->second.place == i) last_merged_[i]->second.place = kNowhere;
    if (every_key) {
      std::swap(last_merged_, merging_);
      std::swap(last_records_, merging_records_);
    } else {
      last_merged_.clear();
      last_records_.clear();
    }
    places_hold_records_ = every_key && !twice;
    break;
  }
  if (any) changed();
  return any;
}

void OrderMap::sort_rows() const {
  if (touched_.empty()) return;
  // Take the changed entries out of their old places and put them back in
  // theirs: linear in the map, n log n only in what changed.
  const std::less<const Entry*> by_address;
  std::sort(touched_.begin(), touched_.end(), by_address);
  touched_.erase(std::unique(touched_.begin(), touched_.end()), touched_.end());
  std::erase_if(sorted_, [&](const Row& row) {
    return std::binary_search(touched_.begin(), touched_.end(), row.entry, by_address);
  });
  std::sort(touched_.begin(), touched_.end(), newer);
  const auto row_newer = [](const Row& a, const Row& b) { return newer(a.entry, b.entry); };
  if (touched_.size() <= std::max<std::size_t>(8, sorted_.size() / 64)) {
    // A few: each to its place by a search, which reads only the entries it
    // passes, where a merge would read them all.
    auto from = sorted_.begin();
    for (const Entry* e : touched_) {
      const Row row{e, e->second.instrument_number};
      from = sorted_.insert(std::upper_bound(from, sorted_.end(), row, row_newer), row);
    }
  } else {
    const auto kept = static_cast<std::ptrdiff_t>(sorted_.size());
    for (const Entry* e : touched_) sorted_.push_back(Row{e, e->second.instrument_number});
    std::inplace_merge(sorted_.begin(), sorted_.begin() + kept, sorted_.end(), row_newer);
  }
  touched_.clear();
}

const std::vector<const core::Order*>& OrderMap::newest_first() const {
  if (!newest_first_valid_) {
    sort_rows();
    newest_first_.clear();
    newest_first_.reserve(sorted_.size());
    for (const Row& row : sorted_) newest_first_.push_back(&row.entry->second);
    newest_first_valid_ = true;
  }
  return newest_first_;
}

const std::unordered_map<std::string, double>& OrderMap::realized_pnl() const {
  if (realized_pnl_valid_) return realized_pnl_;
  if (!own_keys_) {
    // Two entries may give a P&L under one key: the one matched last wins,
    // so the instruments are not worked out apart.
    realized_pnl_ = realized_pnl_of_oldest_first(oldest_first(newest_first()));
    pnl_stale_.clear();
    pnl_all_stale_ = true;
    realized_pnl_valid_ = true;
    return realized_pnl_;
  }
  sort_rows();
  // Matching is per instrument, and every key belongs to one entry: each
  // stale instrument's orders alone give its part, the others keep theirs.
  const std::size_t instruments = instrument_numbers_.size() + 1;
  pnl_keys_.resize(instruments);
  std::vector<std::int32_t> slot(instruments, -1);
  std::vector<std::uint32_t> stale;
  if (pnl_all_stale_) {
    realized_pnl_.clear();
    for (std::uint32_t n = 1; n < instruments; ++n) stale.push_back(n);
  } else {
    for (std::uint32_t n : pnl_stale_)
      if (n != 0 && slot[n] < 0) {
        slot[n] = 0;
        stale.push_back(n);
      }
  }
  for (std::size_t s = 0; s < stale.size(); ++s) {
    slot[stale[s]] = static_cast<std::int32_t>(s);
    for (const std::string& key : pnl_keys_[stale[s]]) realized_pnl_.erase(key);
    pnl_keys_[stale[s]].clear();
  }
  std::vector<std::vector<const core::Order*>> newest(stale.size());
  for (const Row& row : sorted_)
    if (slot[row.instrument] >= 0) newest[static_cast<std::size_t>(slot[row.instrument])].push_back(&row.entry->second);
  for (std::size_t s = 0; s < stale.size(); ++s) {
    for (auto& [key, pnl] : realized_pnl_of_oldest_first(oldest_first(newest[s]))) {
      pnl_keys_[stale[s]].push_back(key);
      realized_pnl_.insert_or_assign(key, pnl);
    }
  }
  pnl_stale_.clear();
  pnl_all_stale_ = false;
  realized_pnl_valid_ = true;
  return realized_pnl_;
}

}  // namespace tui
