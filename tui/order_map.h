// The front end's orders by order key, with the newest-first list and the
// realized P&L that drawing needs. Both are derived from the map and brought
// up to date on the first read after a change, never on a pass that changed
// nothing. The list is kept sorted: a read after a change re-places only the
// orders that changed, so one update costs a linear pass, not a new sort; and
// the P&L is worked out again only for the instruments whose orders changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/order_list.h"
#include "core/records.h"

namespace tui {

class OrderMap {
 public:
  static constexpr std::size_t kNowhere = static_cast<std::size_t>(-1);

  // An order as the map holds it.
  struct Stored : core::Order {
    // The id of the shared record this version was merged from; 0 when it
    // was put in otherwise. A list that brings that record again changes
    // nothing, and says so without comparing orders.
    std::uint64_t record = 0;
    // The instrument's number in this map (0: none or empty, never in a P&L).
    std::uint32_t instrument_number = 0;
    // Its place in the last merged list; another value (or kNowhere) when
    // it is not there.
    std::size_t place = kNowhere;
  };
  using Entries = std::map<std::string, Stored>;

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
  bool merge(const core::OrderList& orders);

  // Newest first by transactionTime, else issueTime; equal times in key order.
  const std::vector<const core::Order*>& newest_first() const;
  // realized_pnl_by_order of newest_first().
  const std::unordered_map<std::string, double>& realized_pnl() const;

  // Moves on with every change, so that a reader can tell whether the map
  // changed since it last looked.
  std::uint64_t revision() const { return revision_; }

 private:
  using Entry = Entries::value_type;
  // A place of the sorted list; the instrument is copied there so that the
  // P&L finds an instrument's orders without reading every entry.
  struct Row {
    const Entry* entry;
    std::uint32_t instrument;
  };

  void changed();
  // Before `stored` takes another version: its old instrument's P&L is stale.
  void replacing(const Stored& stored);
  // After `entry` took a new version.
  void touched(Entry& entry);
  std::uint32_t number_of(const std::optional<std::string>& instrument);
  void sort_rows() const;

  Entries entries_;
  std::uint64_t revision_ = 0;
  // Newest first with equal times in key order, but for the entries in
  // touched_ (new ones, or changed since the last read), which may sit in the
  // place of their old version or nowhere yet. Map nodes never move, so the
  // pointers stay good until clear().
  mutable std::vector<Row> sorted_;
  mutable std::vector<const Entry*> touched_;
  // The entry and the record id of each order of the last merged list, by
  // its place there (kept only when every order of that list had a key);
  // merging_ and merging_records_ are the buffers the next ones are built in.
  std::vector<Entries::iterator> last_merged_;
  std::vector<std::uint64_t> last_records_;
  std::vector<Entries::iterator> merging_;
  std::vector<std::uint64_t> merging_records_;
  // True while the last merged list had each key once, every entry of it
  // still holds the record of its place, and its `place` says where: then
  // a place that brings the same record again needs no look at the entry.
  bool places_hold_records_ = false;
  mutable std::vector<const core::Order*> newest_first_;
  mutable bool newest_first_valid_ = true;

  std::unordered_map<std::string, std::uint32_t> instrument_numbers_;
  mutable std::unordered_map<std::string, double> realized_pnl_;
  mutable bool realized_pnl_valid_ = true;
  // The instruments whose orders changed since the P&L was last worked out
  // (repeats allowed), or all of them.
  mutable std::vector<std::uint32_t> pnl_stale_;
  mutable bool pnl_all_stale_ = false;
  // The keys of realized_pnl_ that each instrument's closing orders gave.
  mutable std::vector<std::vector<std::string>> pnl_keys_;
  // Whether every entry sits under its own order key, so that no two entries
  // give a P&L under the same key; an entry put in under another key makes
  // the P&L be worked out over all orders at once, until clear().
  bool own_keys_ = true;
};

}  // namespace tui
