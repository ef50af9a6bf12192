// Realized profit and loss of the orders table; the order map keeps the result
// until its orders change.
#include "tui/pnl.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

#include "tui/app.h"

namespace tui {

namespace {

struct OpenFill {
  double price;
  double quantity;
};

std::string_view first_leg_effect(const core::Order& o) {
  if (!o.legs || o.legs->empty() || !o.legs->front().positionEffect) return {};
  return *o.legs->front().positionEffect;
}

bool is_final(const core::Order& o) { return o.status && is_final_status(*o.status); }

}  // namespace

std::unordered_map<std::string, double> realized_pnl_by_order(const std::vector<const core::Order*>& newest_first) {
  std::vector<const core::Order*> oldest = newest_first;
  std::stable_sort(oldest.begin(), oldest.end(),
                   [](const core::Order* a, const core::Order* b) { return order_time_oldest_first(*a, *b); });
  return realized_pnl_of_oldest_first(oldest);
}

std::unordered_map<std::string, double> realized_pnl_of_oldest_first(const std::vector<const core::Order*>& oldest) {
  // A close can only close what was opened before it, on the other side: one
  // queue per instrument and side, filled as time goes by. The opens of a
  // time are queued only after that time's closes were matched, so a close
  // never takes an open whose time is not earlier than its own.
  struct Queues {
    std::deque<OpenFill> bought, sold;
  };
  std::unordered_map<std::string, Queues> fills;
  std::unordered_map<std::string, double> result;
  // True for a buy; an order without a side has no side to match against.
  const auto side_of = [](const core::Order& o) -> std::optional<bool> {
    if (!o.side) return std::nullopt;
    return *o.side == "BUY";
  };
  const auto close = [&](const core::Order& o) {
    if (first_leg_effect(o) != "CLOSING" || !is_final(o) || !o.averagePrice) return;
    double remaining = std::fabs(o.filledQuantity.value_or(0.0));
    if (!(remaining > 0)) return;
    const auto key = order_key(o);
    const auto buy = side_of(o);
    if (!key || key->empty() || !buy || !o.instrument) return;
    auto it = fills.find(*o.instrument);
    if (it == fills.end()) return;
    auto& queue = *buy ? it->second.sold : it->second.bought;
    const double close_price = *o.averagePrice;
    double sum = 0;
    bool matched = false;
    while (remaining > 0 && !queue.empty()) {
      auto& front = queue.front();
      const double take = std::min(remaining, front.quantity);
      sum += (*buy ? front.price - close_price : close_price - front.price) * take;
      matched = true;
      front.quantity -= take;
      remaining -= take;
      if (front.quantity < 0.0001) queue.pop_front();
    }
    // Nothing before it to close: a figure would read as a result.
    if (matched) result[*key] = sum;
  };
  const auto open = [&](const core::Order& o) {
    if (first_leg_effect(o) != "OPENING" || !is_final(o) || !o.averagePrice || !o.filledQuantity) return;
    const double filled = *o.filledQuantity;
    const auto buy = side_of(o);
    if (filled == 0.0 || std::isnan(filled) || !buy || !o.instrument || o.instrument->empty()) return;
    auto& queues = fills[*o.instrument];
    (*buy ? queues.bought : queues.sold).push_back(OpenFill{*o.averagePrice, std::fabs(filled)});
  };

  for (std::size_t begin = 0; begin < oldest.size();) {
    std::size_t end = begin + 1;
    while (end < oldest.size() && !order_time_oldest_first(*oldest[begin], *oldest[end])) ++end;
    for (std::size_t i = begin; i < end; ++i) close(*oldest[i]);
    for (std::size_t i = begin; i < end; ++i) open(*oldest[i]);
    begin = end;
  }
  return result;
}

std::unordered_map<std::string, double> realized_pnl_by_order(const std::vector<core::Order>& newest_first) {
  std::vector<const core::Order*> refs;
  refs.reserve(newest_first.size());
  for (const auto& o : newest_first) refs.push_back(&o);
  return realized_pnl_by_order(refs);
}

}  // namespace tui
