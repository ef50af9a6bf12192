// The front end's orders by order key, with the newest-first list and the
// realized P&L that drawing needs. Both are derived from the map and brought
// up to date on the first read after a change, never on a pass that changed
// nothing. The list is kept sorted: a read after a change re-places only the
// orders that changed, so one update costs a linear pass, not a new sort.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/records.h"

namespace tui {

class OrderMap {
 public:
  using Entries = std::map<std::string, core::Order>;

  const Entries& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::size_t count(const std::string& key) const { return entries_.count(key); }
  // Throws std::out_of_range for a key that is not there, as std::map does.
  const core::Order& at(const std::string& key) const { return entries_.at(key); }
  Entries::const_iterator begin() const { return entries_.begin(); }
  Entries::const_iterator end() const { return entries_.end(); }

  void insert_or_assign(std::string key, core::Order order);
  void clear();
  // Puts every keyed order of `orders` in, replacing a different version
  // under the same key; orders without a key (or an empty one) are skipped.
  // True when the map changed.
  bool merge(const std::vector<core::Order>& orders);

  // Newest first by transactionTime, else issueTime; equal times in key order.
  const std::vector<const core::Order*>& newest_first() const;
  // realized_pnl_by_order of newest_first().
  const std::unordered_map<std::string, double>& realized_pnl() const;

  // Moves on with every change, so that a reader can tell whether the map
  // changed since it last looked.
  std::uint64_t revision() const { return revision_; }

 private:
  using Entry = Entries::value_type;

  void changed();
  void touched(const Entry& entry);

  Entries entries_;
  std::uint64_t revision_ = 0;
  // Newest first with equal times in key order, but for the entries in
  // touched_ (new ones, or changed since the last read), which may sit in the
  // place of their old version or nowhere yet. Map nodes never move, so the
  // pointers stay good until clear().
  mutable std::vector<const Entry*> sorted_;
  mutable std::vector<const Entry*> touched_;
  // The entry of each order of the last merged list, by its place there
  // (kept only when every order of that list had a key).
  std::vector<Entries::iterator> last_merged_;
  mutable std::vector<const core::Order*> newest_first_;
  mutable bool newest_first_valid_ = true;
  mutable std::unordered_map<std::string, double> realized_pnl_;
  mutable bool realized_pnl_valid_ = true;
};

}  // namespace tui
