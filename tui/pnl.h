// Realized P&L of the orders table.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "core/records.h"

namespace tui {

// Realized P&L of closing orders, matched first in, first out against the
// opening fills of the same instrument and the other side whose time is
// earlier; keyed by order key. A close that matched nothing has no entry.
// `newest_first` is the orders table's snapshot.
std::unordered_map<std::string, double> realized_pnl_by_order(const std::vector<const core::Order*>& newest_first);
std::unordered_map<std::string, double> realized_pnl_by_order(const std::vector<core::Order>& newest_first);
// The same from the orders already oldest first (equal times in the order the
// matching should take them).
std::unordered_map<std::string, double> realized_pnl_of_oldest_first(const std::vector<const core::Order*>& oldest);

}  // namespace tui
