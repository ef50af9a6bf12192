// Placing and cancelling orders and closing positions over the platform's
// REST paths. The body and URL encoders are pure so their bytes can be pinned.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/dxtrade/rest_session.h"
#include "core/errors.h"

namespace core::dxtrade {

inline constexpr std::string_view kPreCheckPath = "/api/prospectiveMetrics/orders/single";
inline constexpr std::string_view kOrderPath = "/api/orders/single";
inline constexpr std::string_view kClosePositionPath = "/api/positions/close";

struct PlaceOrderArgs {
  std::string_view symbol;
  std::string_view side;        // "SELL" (exactly) makes the quantity negative
  std::string_view order_type;  // "LIMIT", "MARKET", "STOP_MARKET", "STOP_LIMIT"
  double quantity = 0;
  std::optional<double> limit_price;
  std::optional<double> stop_price;
  std::string_view time_in_force;
  std::optional<std::string_view> position_effect;  // "OPENING" when absent
  std::optional<std::string_view> instrument_id;    // sent only when it reads as a signed 64-bit integer
};

// A signed 64-bit decimal integer with an optional leading "+" or "-", the
// whole text and nothing else.
std::optional<std::int64_t> parse_instrument_id(std::string_view text);

// The order body: compact JSON, keys in byte order.
std::string order_body(const PlaceOrderArgs& args, std::string_view account_id, std::string_view request_id,
                       const std::optional<std::string>& default_stock_route);

// The line that describes the pre-check's answer (without the line break).
std::string pre_check_line(std::string_view body);

struct ClosePositionKey {
  std::optional<std::string> accountId;
  std::optional<std::string> positionCode;
  std::optional<std::string> symbol;
};

struct ClosePositionRequest {
  ClosePositionKey positionKey;
  std::string requestId;
};

// Compact JSON in the record's field order, absent fields left out.
std::string to_json_text(const ClosePositionRequest& request);

std::string cancel_order_url(std::string_view base_url, std::string_view account_id, std::string_view order_id);

// Pre-check, then the order with the same bytes; the order's answer body.
// A pre-check that the client's stop ended sends no order: NotSent.
// Writes its "[order]" lines to standard error.
std::expected<std::string, CoreError> place_dxtrade_order(const RestSession& session, const PlaceOrderArgs& args);

std::expected<std::string, CoreError> cancel_dxtrade_order(const RestSession& session, std::string_view account_id,
                                                           std::string_view order_id);

std::expected<std::string, CoreError> close_dxtrade_position(const RestSession& session, std::string_view position_code,
                                                             std::string_view symbol);

}  // namespace core::dxtrade
