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

// One per-account allocation row from an order state, compared memberwise.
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

// The margin, commission and status part of an order. Every numeric field is optional, so a value
// can be absent rather than zero.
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
  std::vector<OrderAllocation> order_allocations{};
  bool operator==(const OrderState&) const = default;
};

// One decoded OpenOrder message.
struct OrderData {
  // All three records compare memberwise, so two decodings of the same message compare equal.
  Contract contract{};
  TwsOrder order{};
  OrderState order_state{};
  std::int32_t order_id = 0;  // same as order.order_id
  bool operator==(const OrderData&) const = default;
};

// One decoded OrderStatus message.
struct OrderStatusUpdate {
  // Fields of one OrderStatus message. The numeric fields are plain values, with no absent state.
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

// The state of one OpenOrder decoding. Each group reader reads its fields in wire order
// into the records and returns the first read error.
struct OpenOrderDecoder {
  using Result = std::expected<void, ClientError>;

  // Decoding starts from the default contract and order, so any field a group reader does not read
  // keeps its default.
  Contract contract = default_contract();
  TwsOrder order = default_tws_order();
  OrderState order_state{};
  // The decoder holds its own copy of the message, and every group reader shares the one cursor.
  // Calls must therefore follow the wire order.
  ResponseMessage message{};  // owned; its read position advances with every read
  // The version the group readers compare against when deciding which fields are present.
  std::int32_t server_version = 0;
  // Stays -1 until decode_order_id has read it.
  std::int32_t order_id = -1;

  // Moves past the message id and, below server version 145, the version field.
  OpenOrderDecoder(std::int32_t server_version, ResponseMessage message);

  // Each reader returns the first read error it meets. The caller must stop at that error, because
  // the cursor is then already past the bad field.
  Result decode_order_id();
  Result decode_contract_fields();
  Result decode_action();
  Result decode_total_quantity();
  Result decode_order_type();
  Result decode_limit_price();
  Result decode_aux_price();
  Result decode_time_in_force();
  Result decode_oca_group();
  Result decode_account();
  Result decode_open_close();
  Result decode_origin();
  Result decode_order_ref();
  Result decode_client_id();
  Result decode_perm_id();
  Result decode_outside_rth();
  Result decode_hidden();
  Result decode_discretionary_amount();
  Result decode_good_after_time();
  Result skip_shares_allocation();
  Result decode_fa_params();
  Result decode_model_code();
  Result decode_good_till_date();
  Result decode_rule_80a();
  Result decode_percent_offset();
  Result decode_settling_firm();
  Result decode_short_sale_params();
  Result decode_auction_strategy();
  Result decode_box_order_params();
  Result decode_peg_to_stock_or_vol_params();
  Result decode_display_size();
  Result decode_block_order();
  Result decode_sweep_to_fill();
  Result decode_all_or_none();
  Result decode_min_qty();
  Result decode_oca_type();
  Result skip_retired_fields();
  Result decode_parent_id();
  Result decode_trigger_method();
  // `with_routing_texts`: whether the four delta-neutral routing texts are on the wire.
  Result decode_volatility_order_params(bool with_routing_texts);
  Result decode_trail_params();
  Result decode_basis_points();
  Result decode_combo_legs();
  Result decode_smart_combo_routing_params();
  Result decode_scale_order_params();
  Result decode_hedge_params();
  Result decode_opt_out_smart_routing();
  Result decode_clearing_params();
  Result decode_not_held();
  Result decode_delta_neutral();
  Result decode_algo_params();
  Result decode_solicited();
  Result decode_what_if();
  Result decode_order_state_status();
  Result decode_margin_preview();
  Result decode_warning_text();
  Result decode_vol_randomize_flags();
  Result decode_peg_to_bench_params();
  Result decode_conditions();
  Result decode_adjusted_order_params();
  Result decode_soft_dollar_tier();
  Result decode_cash_qty();
  Result decode_dont_use_auto_price_for_hedge();
  Result decode_is_oms_container();
  Result decode_discretionary_and_management_params();
  Result decode_auto_cancel_parent();
  Result decode_peg_best_peg_mid_params();
  Result decode_customer_account();
  Result decode_professional_customer();
  Result decode_bond_and_overnight_params();
  Result decode_submitter();
  Result decode_imbalance_only();

  // Moves the records into the result and drops the message.
  OrderData finish();
};

// Takes the message by value, and the decoder takes ownership of it.
std::expected<OrderData, ClientError> decode_open_order(std::int32_t server_version, ResponseMessage message);

// Takes the message by value, like decode_open_order.
std::expected<OrderStatusUpdate, ClientError> decode_order_status(std::int32_t server_version,
                                                                  ResponseMessage message);

}  // namespace twslink
