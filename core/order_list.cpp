/*
 * Builds and edits OrderList: each new order goes into a fresh shared immutable record stamped
 * with an id from a process-wide counter, and equality compares place by place.
 */
#include "core/order_list.h"

#include <algorithm>
#include <atomic>
#include <utility>

namespace core {

namespace {

// Ids start at 1, so that 0 can stand for "no record" with a reader.
std::atomic<std::uint64_t> next_record_id{1};

}  // namespace

OrderList::Slot OrderList::make_slot(Order order) {
  // Relaxed order suffices: only each id's uniqueness matters, not its ordering against other
  // memory.
  return Slot{std::make_shared<const Order>(std::move(order)), next_record_id.fetch_add(1, std::memory_order_relaxed)};
}

OrderList::OrderList(std::initializer_list<Order> orders) {
  slots_.reserve(orders.size());
  for (const Order& order : orders) slots_.push_back(make_slot(order));
}

OrderList::OrderList(std::vector<Order> orders) {
  slots_.reserve(orders.size());
  for (Order& order : orders) slots_.push_back(make_slot(std::move(order)));
}

void OrderList::push_back(Order order) { slots_.push_back(make_slot(std::move(order))); }

// at() throws std::out_of_range for i >= size().
void OrderList::replace(std::size_t i, Order order) { slots_.at(i) = make_slot(std::move(order)); }

void OrderList::erase(std::size_t i) { slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(i)); }

bool operator==(const OrderList& a, const OrderList& b) {
  // Equal ids skip the content comparison; different records with equal content still count as
  // equal.
  return std::equal(a.slots_.begin(), a.slots_.end(), b.slots_.begin(), b.slots_.end(),
                    [](const OrderList::Slot& x, const OrderList::Slot& y) { return x.id == y.id || *x.order == *y.order; });
}

bool operator==(const OrderList& a, const std::vector<Order>& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

}  // namespace core
