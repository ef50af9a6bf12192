/*
 * Builds the market-depth subscription filters as raw JSON text. Each symbol is escaped once
 * through the JSON library, then spliced into two filters, with ORDER first.
 */
#include "core/dxtrade/subscription_filters.h"

#include <nlohmann/json.hpp>

#include "core/dxtrade/json_records.h"

namespace core::dxtrade {

std::vector<JsonValue> subscription_filters(std::span<const std::string> symbols) {
  std::vector<JsonValue> filters;
  // Each symbol yields two filters, so the reservation is doubled.
  filters.reserve(symbols.size() * 2);
  for (const std::string& symbol : symbols) {
    const std::string symbol_json = json_compact_text(nlohmann::json(symbol));
    for (const char* model : {"ORDER", "COMPOSITE_REGIONAL"})
      filters.emplace_back(std::string(R"({"modelFilter":")") + model + R"(","symbol":)" + symbol_json + "}");
  }
  return filters;
}

}  // namespace core::dxtrade
