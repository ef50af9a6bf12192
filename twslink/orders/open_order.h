// Decoding of the server's OpenOrder and OrderStatus messages.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "twslink/contracts/contract.h"
#include "twslink/errors.h"
#include "twslink/messages.h"
#include "twslink/orders/order.h"

namespace twslink {

// One allocation line of an order's state, keyed by account. Each position and quantity is
// optional, so a value the server left out stays distinct from zero. Defaulted equality compares
// every field.
struct OrderAllocation {
  std::string account{};
  std::optional<double> position{};
  std::optional<double> position_desired{};
  std::optional<double> position_after{};
  std::optional<double> desired_alloc_qty{};
  std::optional<double> allowed_alloc_qty{};
  bool is_monetary = false;
  bool operator==(const OrderAllocation&) const = default;
};

// Margin, equity and commission figures for an order, held as before/change/after triples. A
// second set of triples covers outside regular trading hours. Every number is optional so an
// absent figure never reads as 0. Equality compares all fields, including the allocation list.
struct OrderState {
  std::optional<double> init_margin_before{};
  std::optional<double> maint_margin_before{};
  std::optional<double> equity_with_loan_before{};
  std::optional<double> init_margin_change{};
  std::optional<double> maint_margin_change{};
  std::optional<double> equity_with_loan_change{};
  std::optional<double> init_margin_after{};
  std::optional<double> maint_margin_after{};
  std::optional<double> equity_with_loan_after{};
  std::optional<double> commission{};
  std::optional<double> min_commission{};
  std::optional<double> max_commission{};
  std::optional<double> init_margin_before_outside_rth{};
  std::optional<double> maint_margin_before_outside_rth{};
  std::optional<double> equity_with_loan_before_outside_rth{};
  std::optional<double> init_margin_change_outside_rth{};
  std::optional<double> maint_margin_change_outside_rth{};
  std::optional<double> equity_with_loan_change_outside_rth{};
  std::optional<double> init_margin_after_outside_rth{};
  std::optional<double> maint_margin_after_outside_rth{};
  std::optional<double> equity_with_loan_after_outside_rth{};
  std::optional<double> suggested_size{};
  std::string status{};
  std::string commission_currency{};
  std::string margin_currency{};
  std::string reject_reason{};
  std::string warning_text{};
  std::string completed_time{};    // not carried by OpenOrder
  std::string completed_status{};  // not carried by OpenOrder
  // One entry per account, in the order the entries were decoded.
  std::vector<OrderAllocation> order_allocations{};
  bool operator==(const OrderState&) const = default;
};

// One decoded OpenOrder message.
struct OrderData {
  // A decoded OpenOrder carries the contract, the full order record and its state together, so one
  // message yields one OrderData.
  Contract contract{};
  TwsOrder order{};
  OrderState order_state{};
  std::int32_t order_id = 0;  // same as order.order_id
  bool operator==(const OrderData&) const = default;
};

// One decoded OrderStatus message.
struct OrderStatusUpdate {
  std::int32_t order_id = 0;
  std::string status{};
  double filled = 0;
  double remaining = 0;
  double average_fill_price = 0;
  double last_fill_price = 0;
  double market_cap_price = 0;  // 0 when the server does not send it
  std::int32_t perm_id = 0;
  std::int32_t parent_id = 0;
  std::int32_t client_id = 0;
  std::string why_held{};
  bool operator==(const OrderStatusUpdate&) const = default;
};

// Decodes an OpenOrder message read at the given server version. The std::expected holds either
// the complete OrderData or the ClientError that stopped decoding, never both.
std::expected<OrderData, ClientError> decode_open_order(std::int32_t server_version, ResponseMessage message);

// Decodes an OrderStatus message and takes the server version the same way as decode_open_order. A
// failure comes back as the ClientError in place of an update.
std::expected<OrderStatusUpdate, ClientError> decode_order_status(std::int32_t server_version,
                                                                  ResponseMessage message);

}  // namespace twslink
