// The orders of one IBKR session: for every order id met, its latest OpenOrder and its latest
// status, fed by the connect's collection, the refreshes and the order stream thread. What it
// hands on never takes an order back to an older version:
// - a final order (filled, cancelled, rejected, expired) is never made live again by a copy;
// - an order's filled quantity never goes down;
// - a snapshot leaves the orders whose OpenOrder the book holds to the order stream: its
//   copies of them are its own replies, which the stream receives too, in order;
// - a complete snapshot is the truth about which orders are open: a live order that it does
//   not list, and that took no copy after the snapshot was asked for, is no longer open. It
//   shows as kNotOpen until a final copy says how it ended or a later snapshot lists it again;
//   a live copy from the stream does not make it working again.
//
// Shared (std::shared_ptr) by the broker and its threads; one mutex guards the tables.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/ibkr/conversions.h"
#include "core/records.h"
#include "twslink/orders/open_order.h"
#include "twslink/orders/open_orders.h"

namespace core::ibkr {

// The status of an order that TWS no longer lists as open (filled or cancelled while the
// connection was away, or forgotten by a restarted gateway): how it ended is not known.
inline constexpr std::string_view kNotOpen = "NOT OPEN";

class OrderBook {
 public:
  // One copy from the order stream. The order at its new version, or nothing when the copy
  // is stale (dropped) or, for a status, when no OpenOrder of the order is known yet (the
  // status is kept for it).
  std::optional<Order> take(twslink::OrderData data);
  std::optional<Order> take(twslink::OrderStatusUpdate status);
  // TWS's latest word on the order, kept as the reason a REJECTED version carries, whichever
  // came first. The order at its new version when it shows REJECTED and the reason is new;
  // nothing otherwise (no other version changes).
  std::optional<Order> take(OrderNotice notice);

  // How many copies the book has taken so far; read before a snapshot's request is written.
  std::uint64_t copies_taken() const;

  // The copies of one complete snapshot, in arrival order, whose request was written when
  // copies_taken() gave `asked_at`. Copies of orders whose OpenOrder the book holds are not
  // taken; an order known from a status only takes the snapshot's OpenOrder. Gives each order
  // of the snapshot once, in the order of its first copy, at the book's version (an order
  // whose OpenOrder never came is left out), then every order that is no longer open, by id.
  std::vector<Order> take_snapshot(std::vector<twslink::OpenOrderItem> copies, std::uint64_t asked_at);

  // Every order the book can show (its OpenOrder came), at the book's version, by order id.
  std::vector<Order> orders();

 private:
  struct Entry {
    std::optional<twslink::OrderData> data;
    std::optional<twslink::OrderStatusUpdate> status;
    bool not_open = false;   // a complete snapshot did not list it while it was live
    std::optional<std::string> reject_reason;  // from the latest OrderNotice
    std::uint64_t taken = 0;  // copies_taken() after its last copy
  };

  // Whether the copy is taken (not stale); the caller holds the lock.
  static bool take_into(Entry& entry, twslink::OrderData data);
  static bool take_into(Entry& entry, twslink::OrderStatusUpdate status);
  static std::optional<Order> order_of(const Entry& entry);

  mutable std::mutex mutex_;
  std::unordered_map<std::int32_t, Entry> entries_;  // guarded by mutex_
  std::uint64_t copies_taken_ = 0;                   // guarded by mutex_
};

}  // namespace core::ibkr
