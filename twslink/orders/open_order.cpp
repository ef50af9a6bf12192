/*
 * Turns an OpenOrder reply into a contract, an order and an order state, and an OrderStatus reply
 * into a status update. decode_open_order builds an OpenOrderDecoder that owns the message. It
 * runs the head table of steps, then the volatility group, then the tail table, and stops at the
 * first failing step. finish then moves the three records out. Many steps read a field only when
 * the negotiated server version carries it, so the read position stays aligned with what that
 * server actually sent. decode_order_status is a separate flat reader that shares only the
 * version-gated header handling.
 */
#include "twslink/orders/open_order.h"

#include <utility>

#include "twslink/contracts/read_helpers.h"
#include "twslink/orders/order_condition.h"
#include "twslink/server_versions.h"

namespace twslink {
namespace {

// Auction strategy, volatility type and reference price type: absent or 0 is none, and an
// unknown code falls back to the first one.
std::uint8_t optional_code(const std::optional<std::int32_t>& value, std::initializer_list<std::int32_t> exact) {
  if (!value || *value == 0) return 0;
  for (std::int32_t code : exact) {
    if (*value == code) return static_cast<std::uint8_t>(code);
  }
  // Worked cases with exact {2, 3}: absent or 0 gives 0, 3 gives 3, and 5 gives 1. With exact {2},
  // as used for volatility and reference price types, 7 gives 1.
  return 1;
}

// The state of one OpenOrder decoding. Each group reader reads its fields in wire order
// into the records and returns the first read error.
struct OpenOrderDecoder {
  using Result = std::expected<void, ClientError>;

  // Both records start from their defaults, so any field that a version gate leaves unread keeps
  // the default value rather than garbage.
  Contract contract = default_contract();
  TwsOrder order = default_tws_order();
  OrderState order_state{};
  ResponseMessage message{};  // owned; its read position advances with every read
  std::int32_t server_version = 0;
  // Stays -1 until decode_order_id runs. finish copies it into OrderData alongside order.order_id.
  std::int32_t order_id = -1;

  // Moves past the message id and, below open_order_without_version, the version field.
  OpenOrderDecoder(std::int32_t server_version, ResponseMessage message);

  // The call order is fixed by the kHead and kTail tables in decode_open_order, with
  // decode_volatility_order_params between them. Each step must read exactly the fields of its
  // group, or every later step reads the wrong field.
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
  // Consumes one field and stores nothing.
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
  // Consumes three fields and stores nothing.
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

using Result = OpenOrderDecoder::Result;

// The message is taken by value and moved in, so the decoder alone advances its read position.
OpenOrderDecoder::OpenOrderDecoder(std::int32_t server_version_, ResponseMessage message_)
    : message(std::move(message_)), server_version(server_version_) {
  message.skip();                           // message id
  // Newer servers omit the version field. Skipping it for them would shift every later read by one
  // field.
  if (server_version < server_versions::open_order_without_version) message.skip();  // message version
}

Result OpenOrderDecoder::decode_order_id() {
  // Stored twice: once in the decoder for OrderData.order_id, and once in the order record itself.
  TWS_READ(order_id, message.read_int());
  order.order_id = order_id;
  return {};
}

Result OpenOrderDecoder::decode_contract_fields() {
  std::string type;
  TWS_READ(contract.contract_id, message.read_int());
  TWS_READ(contract.symbol, message.read_string());
  // The security type arrives as text and is mapped through security_type_from_code.
  TWS_READ(type, message.read_string());
  contract.security_type = security_type_from_code(type);
  TWS_READ(contract.last_trade_date_or_contract_month, message.read_string());
  TWS_READ(contract.strike, message.read_double());
  TWS_READ(contract.right, message.read_string());
  TWS_READ(contract.multiplier, message.read_string());
  TWS_READ(contract.exchange, message.read_string());
  TWS_READ(contract.currency, message.read_string());
  TWS_READ(contract.local_symbol, message.read_string());
  TWS_READ(contract.trading_class, message.read_string());
  return {};
}

Result OpenOrderDecoder::decode_action() {
  std::string text;
  TWS_READ(text, message.read_string());
  auto action = order_action_from_text(text);
  // An action text that order_action_from_text does not recognise aborts the whole decode with a
  // not_implemented error. By contrast, an unknown time in force quietly becomes Day.
  if (!action) return std::unexpected(ClientError::not_implemented());
  order.action = *action;
  return {};
}

Result OpenOrderDecoder::decode_total_quantity() {
  TWS_READ(order.total_quantity, message.read_double());
  return {};
}
Result OpenOrderDecoder::decode_order_type() {
  TWS_READ(order.order_type, message.read_string());
  return {};
}
Result OpenOrderDecoder::decode_limit_price() {
  TWS_READ(order.limit_price, message.read_optional_double());
  return {};
}
Result OpenOrderDecoder::decode_aux_price() {
  TWS_READ(order.aux_price, message.read_optional_double());
  return {};
}

Result OpenOrderDecoder::decode_time_in_force() {
  std::string text;
  TWS_READ(text, message.read_string());
  // Empty or unrecognised text becomes Day.
  order.time_in_force = time_in_force_from_text(text).value_or(TimeInForce::Day);
  return {};
}

Result OpenOrderDecoder::decode_oca_group() {
  TWS_READ(order.oca_group, message.read_string());
  return {};
}
Result OpenOrderDecoder::decode_account() {
  TWS_READ(order.account, message.read_string());
  return {};
}

Result OpenOrderDecoder::decode_open_close() {
  std::string text;
  TWS_READ(text, message.read_string());
  // Only "O" and "C" set a value. Anything else, including an empty string, clears the field
  // instead of keeping the default.
  if (text == "O") {
    order.open_close = OpenClose::Open;
  } else if (text == "C") {
    order.open_close = OpenClose::Close;
  } else {
    order.open_close.reset();
  }
  return {};
}

Result OpenOrderDecoder::decode_origin() {
  std::int32_t code = 0;
  TWS_READ(code, message.read_int());
  // Only code 1 maps to Firm. 0, 2 or any other value maps to Customer.
  order.origin = code == 1 ? Origin::Firm : Origin::Customer;
  return {};
}

Result OpenOrderDecoder::decode_order_ref() {
  TWS_READ(order.order_ref, message.read_string());
  return {};
}
Result OpenOrderDecoder::decode_client_id() {
  TWS_READ(order.client_id, message.read_int());
  return {};
}
Result OpenOrderDecoder::decode_perm_id() {
  TWS_READ(order.perm_id, message.read_int());
  return {};
}
Result OpenOrderDecoder::decode_outside_rth() {
  TWS_READ(order.outside_rth, message.read_bool());
  return {};
}
Result OpenOrderDecoder::decode_hidden() {
  TWS_READ(order.hidden, message.read_bool());
  return {};
}
Result OpenOrderDecoder::decode_discretionary_amount() {
  TWS_READ(order.discretionary_amount, message.read_double());
  return {};
}
Result OpenOrderDecoder::decode_good_after_time() {
  TWS_READ(order.good_after_time, message.read_string());
  return {};
}

Result OpenOrderDecoder::skip_shares_allocation() {
  message.skip();
  return {};
}

Result OpenOrderDecoder::decode_fa_params() {
  TWS_READ(order.fa_group, message.read_string());
  TWS_READ(order.fa_method, message.read_string());
  TWS_READ(order.fa_percentage, message.read_string());
  // From fa_profile_dropped onward the profile field is absent from the wire, so reading it would
  // swallow the model code or good-till-date field.
  if (server_version < server_versions::fa_profile_dropped) TWS_READ(order.fa_profile, message.read_string());
  return {};
}

Result OpenOrderDecoder::decode_model_code() {
  // This gate pattern recurs throughout: below the version, nothing is consumed and the order
  // keeps the value from default_tws_order.
  if (server_version >= server_versions::model_code) TWS_READ(order.model_code, message.read_string());
  return {};
}

Result OpenOrderDecoder::decode_good_till_date() {
  TWS_READ(order.good_till_date, message.read_string());
  return {};
}

Result OpenOrderDecoder::decode_rule_80a() {
  std::string text;
  TWS_READ(text, message.read_string());
  order.rule_80a = rule_80a_from_text(text);
  return {};
}

Result OpenOrderDecoder::decode_percent_offset() {
  TWS_READ(order.percent_offset, message.read_optional_double());
  return {};
}
Result OpenOrderDecoder::decode_settling_firm() {
  TWS_READ(order.settling_firm, message.read_string());
  return {};
}

Result OpenOrderDecoder::decode_short_sale_params() {
  std::int32_t slot = 0;
  TWS_READ(slot, message.read_int());
  // Only slot 1 or 2 is kept. For example, 3 or -1 is stored as 0.
  order.short_sale_slot = (slot == 1 || slot == 2) ? static_cast<std::uint8_t>(slot) : 0;
  TWS_READ(order.designated_location, message.read_string());
  TWS_READ(order.exempt_code, message.read_int());
  return {};
}

Result OpenOrderDecoder::decode_auction_strategy() {
  std::optional<std::int32_t> code;
  TWS_READ(code, message.read_optional_int());
  // An auction strategy of 2 or 3 is kept as is; any other nonzero code is stored as 1.
  order.auction_strategy = optional_code(code, {2, 3});
  return {};
}

Result OpenOrderDecoder::decode_box_order_params() {
  TWS_READ(order.starting_price, message.read_optional_double());
  TWS_READ(order.stock_ref_price, message.read_optional_double());
  TWS_READ(order.delta, message.read_optional_double());
  return {};
}

Result OpenOrderDecoder::decode_peg_to_stock_or_vol_params() {
  TWS_READ(order.stock_range_lower, message.read_optional_double());
  TWS_READ(order.stock_range_upper, message.read_optional_double());
  return {};
}

Result OpenOrderDecoder::decode_display_size() {
  TWS_READ(order.display_size, message.read_optional_int());
  return {};
}
Result OpenOrderDecoder::decode_block_order() {
  TWS_READ(order.block_order, message.read_bool());
  return {};
}
Result OpenOrderDecoder::decode_sweep_to_fill() {
  TWS_READ(order.sweep_to_fill, message.read_bool());
  return {};
}
Result OpenOrderDecoder::decode_all_or_none() {
  TWS_READ(order.all_or_none, message.read_bool());
  return {};
}
Result OpenOrderDecoder::decode_min_qty() {
  TWS_READ(order.min_qty, message.read_optional_int());
  return {};
}

Result OpenOrderDecoder::decode_oca_type() {
  std::int32_t code = 0;
  TWS_READ(code, message.read_int());
  // Codes 0 through 3 are kept; anything else, such as 4 or -1, is stored as 0.
  order.oca_type = (code >= 0 && code <= 3) ? static_cast<std::uint8_t>(code) : 0;
  return {};
}

Result OpenOrderDecoder::skip_retired_fields() {
  message.skip(3);
  return {};
}

Result OpenOrderDecoder::decode_parent_id() {
  TWS_READ(order.parent_id, message.read_int());
  return {};
}

Result OpenOrderDecoder::decode_trigger_method() {
  std::int32_t code = 0;
  TWS_READ(code, message.read_int());
  order.trigger_method = trigger_method_from_code(code);
  return {};
}

// Reads the volatility, volatility type and delta-neutral group, and finishes with continuous
// update and reference price type.
Result OpenOrderDecoder::decode_volatility_order_params(bool with_routing_texts) {
  std::optional<std::int32_t> code;
  TWS_READ(order.volatility, message.read_optional_double());
  TWS_READ(code, message.read_optional_int());
  order.volatility_type = optional_code(code, {2});
  TWS_READ(order.delta_neutral_order_type, message.read_string());
  TWS_READ(order.delta_neutral_aux_price, message.read_optional_double());
  // The delta-neutral extras are on the wire only when the delta-neutral order type is non-empty.
  // For an empty type, the next field is continuous update.
  if (!order.delta_neutral_order_type.empty()) {
    TWS_READ(order.delta_neutral_con_id, message.read_int());
    // decode_open_order always passes true, so the four routing texts are always read when the
    // extras are present.
    if (with_routing_texts) {
      TWS_READ(order.delta_neutral_settling_firm, message.read_string());
      TWS_READ(order.delta_neutral_clearing_account, message.read_string());
      TWS_READ(order.delta_neutral_clearing_intent, message.read_string());
      TWS_READ(order.delta_neutral_open_close, message.read_string());
    }
    TWS_READ(order.delta_neutral_short_sale, message.read_bool());
    TWS_READ(order.delta_neutral_short_sale_slot, message.read_int());
    TWS_READ(order.delta_neutral_designated_location, message.read_string());
  }
  TWS_READ(order.continuous_update, message.read_bool());
  // code is reused here: it held the volatility type above and now holds the reference price type.
  // Both map non-{2} codes to 1.
  TWS_READ(code, message.read_optional_int());
  order.reference_price_type = optional_code(code, {2});
  return {};
}

Result OpenOrderDecoder::decode_trail_params() {
  TWS_READ(order.trail_stop_price, message.read_optional_double());
  TWS_READ(order.trailing_percent, message.read_optional_double());
  return {};
}

Result OpenOrderDecoder::decode_basis_points() {
  TWS_READ(order.basis_points, message.read_optional_double());
  TWS_READ(order.basis_points_type, message.read_optional_int());
  return {};
}

// Reads two counted lists. The first holds contract legs of nine fields each; the second holds
// per-leg order prices.
Result OpenOrderDecoder::decode_combo_legs() {
  TWS_READ(contract.combo_legs_description, message.read_string());
  std::int32_t count = 0;
  TWS_READ(count, message.read_int());
  // A count of zero or below runs no iterations and reads nothing further for that list.
  for (std::int32_t k = 0; k < count; ++k) {
    ComboLeg leg;
    std::int32_t open_close = 0;
    TWS_READ(leg.con_id, message.read_int());
    TWS_READ(leg.ratio, message.read_int());
    TWS_READ(leg.action, message.read_string());
    TWS_READ(leg.exchange, message.read_string());
    TWS_READ(open_close, message.read_int());
    // An out-of-range leg open/close fails the decode; for example, 5 produces the error
    // "unsupported value: 5". This differs from oca_type, which clamps to 0 instead.
    if (open_close < 0 || open_close > 3) {
      return std::unexpected(ClientError::simple(fmt::format("unsupported value: {}", open_close)));
    }
    leg.open_close = static_cast<std::uint8_t>(open_close);
    TWS_READ(leg.short_sale_slot, message.read_int());
    TWS_READ(leg.designated_location, message.read_string());
    TWS_READ(leg.exempt_code, message.read_int());
    contract.combo_legs.push_back(std::move(leg));
  }
  // count is reused for the second list, which follows the legs directly.
  TWS_READ(count, message.read_int());
  for (std::int32_t k = 0; k < count; ++k) {
    std::optional<double> price;
    TWS_READ(price, message.read_optional_double());
    // Absent prices are pushed as empty optionals, so each entry keeps its wire position.
    order.order_combo_legs.push_back(price);
  }
  return {};
}

Result OpenOrderDecoder::decode_smart_combo_routing_params() {
  std::int32_t count = 0;
  TWS_READ(count, message.read_int());
  for (std::int32_t k = 0; k < count; ++k) {
    TagValue pair;
    TWS_READ(pair.tag, message.read_string());
    TWS_READ(pair.value, message.read_string());
    push_tag_value(order.smart_combo_routing_params, std::move(pair));
  }
  return {};
}

Result OpenOrderDecoder::decode_scale_order_params() {
  TWS_READ(order.scale_init_level_size, message.read_optional_int());
  TWS_READ(order.scale_subs_level_size, message.read_optional_int());
  TWS_READ(order.scale_price_increment, message.read_optional_double());
  // The seven extra scale fields follow only when the price increment is present and greater than
  // zero. An absent or 0.0 increment means the next field read is the hedge type.
  if (order.scale_price_increment && *order.scale_price_increment > 0) {
    TWS_READ(order.scale_price_adjust_value, message.read_optional_double());
    TWS_READ(order.scale_price_adjust_interval, message.read_optional_int());
    TWS_READ(order.scale_profit_offset, message.read_optional_double());
    TWS_READ(order.scale_auto_reset, message.read_bool());
    TWS_READ(order.scale_init_position, message.read_optional_int());
    TWS_READ(order.scale_init_fill_qty, message.read_optional_int());
    TWS_READ(order.scale_random_percent, message.read_bool());
  }
  return {};
}

Result OpenOrderDecoder::decode_hedge_params() {
  TWS_READ(order.hedge_type, message.read_string());
  // The hedge parameter is on the wire only after a non-empty hedge type.
  if (!order.hedge_type.empty()) TWS_READ(order.hedge_param, message.read_string());
  return {};
}

Result OpenOrderDecoder::decode_opt_out_smart_routing() {
  TWS_READ(order.opt_out_smart_routing, message.read_bool());
  return {};
}

Result OpenOrderDecoder::decode_clearing_params() {
  TWS_READ(order.clearing_account, message.read_string());
  TWS_READ(order.clearing_intent, message.read_string());
  return {};
}

Result OpenOrderDecoder::decode_not_held() {
  TWS_READ(order.not_held, message.read_bool());
  return {};
}

Result OpenOrderDecoder::decode_delta_neutral() {
  bool present = false;
  TWS_READ(present, message.read_bool());
  // The three delta-neutral contract fields follow only when the flag is true. Otherwise
  // contract.delta_neutral_contract keeps its default.
  if (present) {
    DeltaNeutralContract dn;
    TWS_READ(dn.con_id, message.read_int());
    TWS_READ(dn.delta, message.read_double());
    TWS_READ(dn.price, message.read_double());
    contract.delta_neutral_contract = dn;
  }
  return {};
}

Result OpenOrderDecoder::decode_algo_params() {
  TWS_READ(order.algo_strategy, message.read_string());
  // An empty algo strategy means no parameter count follows.
  if (order.algo_strategy.empty()) return {};
  std::int32_t count = 0;
  TWS_READ(count, message.read_int());
  for (std::int32_t k = 0; k < count; ++k) {
    TagValue pair;
    TWS_READ(pair.tag, message.read_string());
    TWS_READ(pair.value, message.read_string());
    push_tag_value(order.algo_params, std::move(pair));
  }
  return {};
}

Result OpenOrderDecoder::decode_solicited() {
  TWS_READ(order.solicited, message.read_bool());
  return {};
}
Result OpenOrderDecoder::decode_what_if() {
  TWS_READ(order.what_if, message.read_bool());
  return {};
}
Result OpenOrderDecoder::decode_order_state_status() {
  TWS_READ(order_state.status, message.read_string());
  return {};
}

// Reads three groups. The six "before" and "change" values appear from margin_before_and_change.
// The "after" values and commissions are always present. The outside-RTH block, reject reason and
// allocations appear from order_state_outside_rth.
Result OpenOrderDecoder::decode_margin_preview() {
  OrderState& s = order_state;
  if (server_version >= server_versions::margin_before_and_change) {
    // The pointer list fixes the read order, so its order must match the wire order. Swapping two
    // entries silently swaps their values.
    for (auto* value : {&s.init_margin_before, &s.maint_margin_before, &s.equity_with_loan_before,
                        &s.init_margin_change, &s.maint_margin_change, &s.equity_with_loan_change}) {
      TWS_READ(*value, message.read_optional_double());
    }
  }
  for (auto* value : {&s.init_margin_after, &s.maint_margin_after, &s.equity_with_loan_after, &s.commission,
                      &s.min_commission, &s.max_commission}) {
    TWS_READ(*value, message.read_optional_double());
  }
  TWS_READ(s.commission_currency, message.read_string());
  if (server_version >= server_versions::order_state_outside_rth) {
    TWS_READ(s.margin_currency, message.read_string());
    for (auto* value : {&s.init_margin_before_outside_rth, &s.maint_margin_before_outside_rth,
                        &s.equity_with_loan_before_outside_rth, &s.init_margin_change_outside_rth,
                        &s.maint_margin_change_outside_rth, &s.equity_with_loan_change_outside_rth,
                        &s.init_margin_after_outside_rth, &s.maint_margin_after_outside_rth,
                        &s.equity_with_loan_after_outside_rth, &s.suggested_size}) {
      TWS_READ(*value, message.read_optional_double());
    }
    TWS_READ(s.reject_reason, message.read_string());
    std::int32_t count = 0;
    TWS_READ(count, message.read_int());
    // Each allocation has an account, five optional doubles and a flag. A count of zero leaves
    // order_allocations empty.
    for (std::int32_t k = 0; k < count; ++k) {
      OrderAllocation a;
      TWS_READ(a.account, message.read_string());
      for (auto* value : {&a.position, &a.position_desired, &a.position_after, &a.desired_alloc_qty,
                          &a.allowed_alloc_qty}) {
        TWS_READ(*value, message.read_optional_double());
      }
      TWS_READ(a.is_monetary, message.read_bool());
      s.order_allocations.push_back(std::move(a));
    }
  }
  return {};
}

Result OpenOrderDecoder::decode_warning_text() {
  TWS_READ(order_state.warning_text, message.read_string());
  return {};
}

Result OpenOrderDecoder::decode_vol_randomize_flags() {
  TWS_READ(order.randomize_size, message.read_bool());
  TWS_READ(order.randomize_price, message.read_bool());
  return {};
}

Result OpenOrderDecoder::decode_peg_to_bench_params() {
  // Both conditions must hold. On a new enough server, an order type other than "PEG BENCH" reads
  // nothing here.
  if (server_version < server_versions::pegged_to_benchmark || order.order_type != "PEG BENCH") return {};
  TWS_READ(order.reference_contract_id, message.read_int());
  TWS_READ(order.is_pegged_change_amount_decrease, message.read_bool());
  TWS_READ(order.pegged_change_amount, message.read_optional_double());
  TWS_READ(order.reference_change_amount, message.read_optional_double());
  TWS_READ(order.reference_exchange_id, message.read_string());
  return {};
}

Result OpenOrderDecoder::decode_conditions() {
  // Conditions share the pegged_to_benchmark gate, and so does decode_adjusted_order_params.
  if (server_version < server_versions::pegged_to_benchmark) return {};
  std::int32_t count = 0;
  TWS_READ(count, message.read_int());
  for (std::int32_t k = 0; k < count; ++k) {
    OrderCondition condition;
    // decode_condition reads from the same message, so it advances the shared read position.
    TWS_READ(condition, decode_condition(message));
    order.conditions.push_back(std::move(condition));
  }
  // The two condition flags follow only when at least one condition was read. A count of 0 leaves
  // both at their defaults.
  if (count >= 1) {
    TWS_READ(order.conditions_ignore_rth, message.read_bool());
    TWS_READ(order.conditions_cancel_order, message.read_bool());
  }
  return {};
}

Result OpenOrderDecoder::decode_adjusted_order_params() {
  // From pegged_to_benchmark onward this group always follows the conditions, whatever the order
  // type.
  if (server_version < server_versions::pegged_to_benchmark) return {};
  TWS_READ(order.adjusted_order_type, message.read_string());
  TWS_READ(order.trigger_price, message.read_optional_double());
  // The trail stop price comes a second time here and this one wins.
  TWS_READ(order.trail_stop_price, message.read_optional_double());
  TWS_READ(order.limit_price_offset, message.read_optional_double());
  TWS_READ(order.adjusted_stop_price, message.read_optional_double());
  TWS_READ(order.adjusted_stop_limit_price, message.read_optional_double());
  TWS_READ(order.adjusted_trailing_amount, message.read_optional_double());
  TWS_READ(order.adjustable_trailing_unit, message.read_int());
  return {};
}

Result OpenOrderDecoder::decode_soft_dollar_tier() {
  if (server_version < server_versions::soft_dollar_tier) return {};
  TWS_READ(order.soft_dollar_tier_name, message.read_string());
  TWS_READ(order.soft_dollar_tier_value, message.read_string());
  TWS_READ(order.soft_dollar_tier_display_name, message.read_string());
  return {};
}

Result OpenOrderDecoder::decode_cash_qty() {
  if (server_version >= server_versions::cash_qty) TWS_READ(order.cash_qty, message.read_optional_double());
  return {};
}
Result OpenOrderDecoder::decode_dont_use_auto_price_for_hedge() {
  if (server_version >= server_versions::dont_use_auto_price_for_hedge) {
    TWS_READ(order.dont_use_auto_price_for_hedge, message.read_bool());
  }
  return {};
}
Result OpenOrderDecoder::decode_is_oms_container() {
  if (server_version >= server_versions::oms_container) TWS_READ(order.is_oms_container, message.read_bool());
  return {};
}

Result OpenOrderDecoder::decode_discretionary_and_management_params() {
  // Each field here has its own gate. A server between two of these versions sends only the
  // earlier fields.
  if (server_version >= server_versions::discretionary_up_to_limit_price) {
    TWS_READ(order.discretionary_up_to_limit_price, message.read_bool());
  }
  if (server_version >= server_versions::price_management_algo) {
    TWS_READ(order.use_price_mgmt_algo, message.read_bool());
  }
  // Duration and post-to-ATS are optional integers, so an empty wire field leaves them unset.
  if (server_version >= server_versions::order_duration) TWS_READ(order.duration, message.read_optional_int());
  if (server_version >= server_versions::post_to_ats) TWS_READ(order.post_to_ats, message.read_optional_int());
  return {};
}

Result OpenOrderDecoder::decode_auto_cancel_parent() {
  if (server_version >= server_versions::auto_cancel_parent) TWS_READ(order.auto_cancel_parent, message.read_bool());
  return {};
}

Result OpenOrderDecoder::decode_peg_best_peg_mid_params() {
  if (server_version < server_versions::peg_best_peg_mid) return {};
  TWS_READ(order.min_trade_qty, message.read_optional_int());
  TWS_READ(order.min_compete_size, message.read_optional_int());
  TWS_READ(order.compete_against_best_offset, message.read_optional_double());
  TWS_READ(order.mid_offset_at_whole, message.read_optional_double());
  TWS_READ(order.mid_offset_at_half, message.read_optional_double());
  return {};
}

Result OpenOrderDecoder::decode_customer_account() {
  if (server_version >= server_versions::customer_account) TWS_READ(order.customer_account, message.read_string());
  return {};
}
Result OpenOrderDecoder::decode_professional_customer() {
  if (server_version >= server_versions::professional_customer) {
    TWS_READ(order.professional_customer, message.read_bool());
  }
  return {};
}

Result OpenOrderDecoder::decode_bond_and_overnight_params() {
  if (server_version >= server_versions::bond_accrued_interest) {
    TWS_READ(order.bond_accrued_interest, message.read_string());
  }
  if (server_version >= server_versions::include_overnight) TWS_READ(order.include_overnight, message.read_bool());
  // The operator text and the manual order indicator share one gate and always arrive together.
  if (server_version >= server_versions::open_order_manual_order_indicator) {
    TWS_READ(order.ext_operator, message.read_string());
    TWS_READ(order.manual_order_indicator, message.read_optional_int());
  }
  return {};
}

Result OpenOrderDecoder::decode_submitter() {
  if (server_version >= server_versions::submitter) TWS_READ(order.submitter, message.read_string());
  return {};
}
Result OpenOrderDecoder::decode_imbalance_only() {
  if (server_version >= server_versions::imbalance_only) TWS_READ(order.imbalance_only, message.read_bool());
  return {};
}

// decode_open_order calls this once, as its last step. Afterwards the decoder holds moved-from
// records.
OrderData OpenOrderDecoder::finish() {
  OrderData data{.contract = std::move(contract),
                 .order = std::move(order),
                 .order_state = std::move(order_state),
                 .order_id = order_id};
  // Replaces the consumed message with an empty one, releasing its contents before the result is
  // returned.
  message = ResponseMessage{};
  return data;
}

}  // namespace

// The message is taken by value and handed to the decoder, so the caller's copy is not advanced.
std::expected<OrderData, ClientError> decode_open_order(std::int32_t server_version, ResponseMessage message) {
  OpenOrderDecoder d(server_version, std::move(message));
  using Step = Result (OpenOrderDecoder::*)();
  // Table order is wire order. Inserting a step in the wrong place shifts every read after it.
  static constexpr Step kHead[] = {
      &OpenOrderDecoder::decode_order_id,
      &OpenOrderDecoder::decode_contract_fields,
      &OpenOrderDecoder::decode_action,
      &OpenOrderDecoder::decode_total_quantity,
      &OpenOrderDecoder::decode_order_type,
      &OpenOrderDecoder::decode_limit_price,
      &OpenOrderDecoder::decode_aux_price,
      &OpenOrderDecoder::decode_time_in_force,
      &OpenOrderDecoder::decode_oca_group,
      &OpenOrderDecoder::decode_account,
      &OpenOrderDecoder::decode_open_close,
      &OpenOrderDecoder::decode_origin,
      &OpenOrderDecoder::decode_order_ref,
      &OpenOrderDecoder::decode_client_id,
      &OpenOrderDecoder::decode_perm_id,
      &OpenOrderDecoder::decode_outside_rth,
      &OpenOrderDecoder::decode_hidden,
      &OpenOrderDecoder::decode_discretionary_amount,
      &OpenOrderDecoder::decode_good_after_time,
      &OpenOrderDecoder::skip_shares_allocation,
      &OpenOrderDecoder::decode_fa_params,
      &OpenOrderDecoder::decode_model_code,
      &OpenOrderDecoder::decode_good_till_date,
      &OpenOrderDecoder::decode_rule_80a,
      &OpenOrderDecoder::decode_percent_offset,
      &OpenOrderDecoder::decode_settling_firm,
      &OpenOrderDecoder::decode_short_sale_params,
      &OpenOrderDecoder::decode_auction_strategy,
      &OpenOrderDecoder::decode_box_order_params,
      &OpenOrderDecoder::decode_peg_to_stock_or_vol_params,
      &OpenOrderDecoder::decode_display_size,
      &OpenOrderDecoder::decode_block_order,
      &OpenOrderDecoder::decode_sweep_to_fill,
      &OpenOrderDecoder::decode_all_or_none,
      &OpenOrderDecoder::decode_min_qty,
      &OpenOrderDecoder::decode_oca_type,
      &OpenOrderDecoder::skip_retired_fields,
      &OpenOrderDecoder::decode_parent_id,
      &OpenOrderDecoder::decode_trigger_method,
  };
  static constexpr Step kTail[] = {
      &OpenOrderDecoder::decode_trail_params,
      &OpenOrderDecoder::decode_basis_points,
      &OpenOrderDecoder::decode_combo_legs,
      &OpenOrderDecoder::decode_smart_combo_routing_params,
      &OpenOrderDecoder::decode_scale_order_params,
      &OpenOrderDecoder::decode_hedge_params,
      &OpenOrderDecoder::decode_opt_out_smart_routing,
      &OpenOrderDecoder::decode_clearing_params,
      &OpenOrderDecoder::decode_not_held,
      &OpenOrderDecoder::decode_delta_neutral,
      &OpenOrderDecoder::decode_algo_params,
      &OpenOrderDecoder::decode_solicited,
      &OpenOrderDecoder::decode_what_if,
      &OpenOrderDecoder::decode_order_state_status,
      &OpenOrderDecoder::decode_margin_preview,
      &OpenOrderDecoder::decode_warning_text,
      &OpenOrderDecoder::decode_vol_randomize_flags,
      &OpenOrderDecoder::decode_peg_to_bench_params,
      &OpenOrderDecoder::decode_conditions,
      &OpenOrderDecoder::decode_adjusted_order_params,
      &OpenOrderDecoder::decode_soft_dollar_tier,
      &OpenOrderDecoder::decode_cash_qty,
      &OpenOrderDecoder::decode_dont_use_auto_price_for_hedge,
      &OpenOrderDecoder::decode_is_oms_container,
      &OpenOrderDecoder::decode_discretionary_and_management_params,
      &OpenOrderDecoder::decode_auto_cancel_parent,
      &OpenOrderDecoder::decode_peg_best_peg_mid_params,
      &OpenOrderDecoder::decode_customer_account,
      &OpenOrderDecoder::decode_professional_customer,
      &OpenOrderDecoder::decode_bond_and_overnight_params,
      &OpenOrderDecoder::decode_submitter,
      &OpenOrderDecoder::decode_imbalance_only,
  };
  // A failing step ends the decode with its error, and no later step runs.
  for (Step step : kHead) TWS_CHECK((d.*step)());
  // This step takes an argument, so it cannot sit in a table of Step pointers. It runs between the
  // two tables, at its wire position.
  TWS_CHECK(d.decode_volatility_order_params(true));
  for (Step step : kTail) TWS_CHECK((d.*step)());
  return d.finish();
}

// A flat reader for OrderStatus. It has the same id and version skip as the OpenOrder decoder, but
// no version-gated groups except the final field.
std::expected<OrderStatusUpdate, ClientError> decode_order_status(std::int32_t server_version,
                                                                  ResponseMessage m) {
  m.skip();                            // message id
  // Newer servers omit the version field; skipping it for them would shift every read by one.
  if (server_version < server_versions::order_status_without_version) m.skip();  // message version
  OrderStatusUpdate u;
  TWS_READ(u.order_id, m.read_int());
  TWS_READ(u.status, m.read_string());
  TWS_READ(u.filled, m.read_double());
  TWS_READ(u.remaining, m.read_double());
  TWS_READ(u.average_fill_price, m.read_double());
  TWS_READ(u.perm_id, m.read_int());
  TWS_READ(u.parent_id, m.read_int());
  TWS_READ(u.last_fill_price, m.read_double());
  TWS_READ(u.client_id, m.read_int());
  TWS_READ(u.why_held, m.read_string());
  // The same version that drops the version field adds the trailing market cap price. An older
  // server has the version skipped and no market cap read.
  if (server_version >= server_versions::order_status_without_version) TWS_READ(u.market_cap_price, m.read_double());
  return u;
}

}  // namespace twslink
