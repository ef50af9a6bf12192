// Helpers shared by the contract and order decoders; include only from their .cpp files.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "twslink/errors.h"
#include "twslink/messages.h"

// Evaluates an expected-returning read; on error returns it from the enclosing function,
// else assigns the value to `target`.
#define TWS_READ(target, expr)                                        \
  do {                                                                \
    auto tws_read_result_ = (expr);                                   \
    if (!tws_read_result_) return std::unexpected(std::move(tws_read_result_).error()); \
    (target) = std::move(*tws_read_result_);                          \
  } while (0)

// Same for an expected<void, ClientError>.
#define TWS_CHECK(expr)                                               \
  do {                                                                \
    auto tws_check_result_ = (expr);                                  \
    if (!tws_check_result_) return std::unexpected(std::move(tws_check_result_).error()); \
  } while (0)

namespace twslink::detail {

// Every piece is kept, empty ones included; a text without the separator is one piece.
inline std::vector<std::string> split_keep_empty(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.emplace_back(text.substr(start));
      return pieces;
    }
    pieces.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace twslink::detail
