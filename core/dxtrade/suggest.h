// The DXtrade symbol-search response: the hits of one search.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/json_value.h"

namespace core::dxtrade {

// One hit as the platform sends it.
struct DxTradeSuggest {
  std::optional<JsonValue> id;  // absent when missing or null; usually a number or a string
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> type;
  std::optional<std::string> exchange;
  std::optional<double> tickSize;

  friend bool operator==(const DxTradeSuggest&, const DxTradeSuggest&) = default;
};

// Reads a whole response text: the document holding `root`, which holds
// `suggests`. A missing `root` or `suggests` gives no hits. Refuses a key that
// a record names given twice, and anything but whitespace after the document;
// the error names what was met, what was expected and where.
std::expected<std::vector<DxTradeSuggest>, JsonError> read_suggest_response(std::string_view response_text);

}  // namespace core::dxtrade
