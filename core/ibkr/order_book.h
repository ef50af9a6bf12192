// The orders of one IBKR session: for every order id met, its latest OpenOrder and its latest
// status, fed by the connect's collection, the refreshes and the order stream thread. What it
// hands on never takes an order back to an older version:
// - a final order (filled, cancelled, rejected, expired) is never made live again by a copy;
// - an order's filled quantity never goes down;
// - a snapshot leaves the orders the book knows to the order stream. Its copies of them are
//   either copies queued since the last snapshot, older than what the stream has taken (a
//   cancel's own statuses never reach the snapshot's channel), or its own replies, which the
//   stream receives too, in order.
//
// Shared (std::shared_ptr) by the broker and its threads; one mutex guards the tables.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/records.h"
#include "twslink/orders/open_order.h"
#include "twslink/orders/open_orders.h"

namespace core::ibkr {

class OrderBook {
 public:
  // One copy from the order stream. The order at its new version, or nothing when the copy
  // is stale (dropped) or, for a status, when no OpenOrder of the order is known yet (the
  // status is kept for it).
  std::optional<Order> take(twslink::OrderData data);
  std::optional<Order> take(twslink::OrderStatusUpdate status);

  // The copies of one snapshot, in arrival order. Copies of orders the book held before the
  // snapshot are not taken. Gives each order of the snapshot once, in the order of its first
  // copy, at the book's version; an order whose OpenOrder never came is left out.
  std::vector<Order> take_snapshot(std::vector<twslink::OpenOrderItem> copies);

  // Every order the book can show (its OpenOrder came), at the book's version, by order id.
  std::vector<Order> orders();

 private:
  struct Entry {
    std::optional<twslink::OrderData> data;
    std::optional<twslink::OrderStatusUpdate> status;
  };

  // Whether the copy is taken (not stale); the caller holds the lock.
  static bool take_into(Entry& entry, twslink::OrderData data);
  static bool take_into(Entry& entry, twslink::OrderStatusUpdate status);
  static std::optional<Order> order_of(const Entry& entry);

  std::mutex mutex_;
  std::unordered_map<std::int32_t, Entry> entries_;  // guarded by mutex_
};

}  // namespace core::ibkr
