// Realized profit and loss of the orders table; the order map keeps the result
// until its orders change.
#include "tui/pnl.h"

#include <algorithm>
#include <cmath>
#include <deque>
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
  std::unordered_map<std::string, std::deque<OpenFill>> fills;
  for (const auto* o : oldest) {
    if (first_leg_effect(*o) != "OPENING" || !is_final(*o) || !o->averagePrice || !o->filledQuantity) continue;
    const double filled = *o->filledQuantity;
    if (filled == 0.0 || std::isnan(filled) || !o->instrument || o->instrument->empty()) continue;
    fills[*o->instrument].push_back(OpenFill{*o->averagePrice, std::fabs(filled)});
  }

  std::unordered_map<std::string, double> result;
  for (const auto* o : oldest) {
    if (first_leg_effect(*o) != "CLOSING" || !is_final(*o) || !o->averagePrice) continue;
    double remaining = std::fabs(o->filledQuantity.value_or(0.0));
    if (!(remaining > 0)) continue;
    const auto key = order_key(*o);
    if (!key || key->empty() || fills.empty() || !o->instrument) continue;
    auto it = fills.find(*o->instrument);
    if (it == fills.end()) continue;
    auto& queue = it->second;
    const double close_price = *o->averagePrice;
    const bool buy = o->side && *o->side == "BUY";
    double sum = 0;
    while (remaining > 0 && !queue.empty()) {
      auto& front = queue.front();
      const double take = std::min(remaining, front.quantity);
      sum += (buy ? front.price - close_price : close_price - front.price) * take;
      front.quantity -= take;
      remaining -= take;
      if (front.quantity < 0.0001) queue.pop_front();
    }
    result[*key] = sum;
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
