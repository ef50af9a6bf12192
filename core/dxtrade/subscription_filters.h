// Filter objects of the DXtrade market-depth subscription.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "core/json_value.h"

namespace core::dxtrade {

// For each symbol in order, {"modelFilter":"ORDER","symbol":...} then the same
// with "COMPOSITE_REGIONAL"; symbols are carried unchanged (escaped as JSON).
std::vector<JsonValue> subscription_filters(std::span<const std::string> symbols);

}  // namespace core::dxtrade
