// A list of orders whose records are shared and never changed once made.
//
// Copying a list copies pointers, and a list made from another by replacing a
// few orders shares every other record with it: a back end that keeps its
// orders hands out the whole list per update without copying orders, and
// dropping an old list frees only the records no other list holds. Each
// record has an id no other record ever gets, so a reader that noted the id
// of what it took knows a later list brings the same version without
// comparing orders.
//
// Records are immutable, so lists that share them may live on different
// threads; one list object belongs to one thread at a time.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <vector>

#include "core/records.h"

namespace core {

class OrderList {
  struct Slot {
    std::shared_ptr<const Order> order;
    std::uint64_t id = 0;
  };

 public:
  // Random access to the orders, read only.
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = Order;
    using difference_type = std::ptrdiff_t;
    using pointer = const Order*;
    using reference = const Order&;

    const_iterator() = default;
    reference operator*() const { return *slot_->order; }
    pointer operator->() const { return slot_->order.get(); }
    reference operator[](difference_type n) const { return *slot_[n].order; }
    const_iterator& operator++() { ++slot_; return *this; }
    const_iterator operator++(int) { auto old = *this; ++slot_; return old; }
    const_iterator& operator--() { --slot_; return *this; }
    const_iterator operator--(int) { auto old = *this; --slot_; return old; }
    const_iterator& operator+=(difference_type n) { slot_ += n; return *this; }
    const_iterator& operator-=(difference_type n) { slot_ -= n; return *this; }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) { return a.slot_ - b.slot_; }
    friend bool operator==(const const_iterator&, const const_iterator&) = default;
    friend auto operator<=>(const const_iterator&, const const_iterator&) = default;

   private:
    friend class OrderList;
    explicit const_iterator(const Slot* slot) : slot_(slot) {}
    const Slot* slot_ = nullptr;
  };
  using iterator = const_iterator;
  using value_type = Order;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = const Order&;
  using const_reference = const Order&;

  OrderList() = default;
  OrderList(std::initializer_list<Order> orders);
  // Each order moves into a record of its own.
  OrderList(std::vector<Order> orders);  // NOLINT(google-explicit-constructor): the list of a producer

  std::size_t size() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }
  const Order& operator[](std::size_t i) const { return *slots_[i].order; }
  const Order& front() const { return *slots_.front().order; }
  const Order& back() const { return *slots_.back().order; }
  const_iterator begin() const { return const_iterator(slots_.data()); }
  const_iterator end() const { return const_iterator(slots_.data() + slots_.size()); }

  void clear() { slots_.clear(); }
  void reserve(std::size_t n) { slots_.reserve(n); }
  void push_back(Order order);
  // Puts a new record in place i (< size()); lists that share the old one keep it.
  void replace(std::size_t i, Order order);
  // Takes place i (< size()) out; the places after it move up one.
  void erase(std::size_t i);

  // The id of the record in place i: equal ids are the same record.
  std::uint64_t record_id(std::size_t i) const { return slots_[i].id; }

  // Same orders in the same places (records compared by content).
  friend bool operator==(const OrderList& a, const OrderList& b);
  friend bool operator==(const OrderList& a, const std::vector<Order>& b);

 private:
  static Slot make_slot(Order order);

  std::vector<Slot> slots_;
};

}  // namespace core
