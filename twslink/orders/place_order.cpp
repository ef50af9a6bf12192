/*
 * Builds the PlaceOrder request for a contract and order at a given server version.
 * encode_place_order first runs check_place_order, which rejects any order or contract feature the
 * version cannot carry. It then pushes fields in a fixed order, adding or skipping some by version
 * thresholds and by the order's own values such as order type, security type or the presence of
 * related fields. The order of pushes and the conditions around them define the message layout.
 * Helpers cover quantity truncation, legacy unset prices, optional codes and tag-value lists.
 */
#include "twslink/orders/place_order.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "twslink/contracts/read_helpers.h"
#include "twslink/orders/order_condition.h"
#include "twslink/server_versions.h"

namespace twslink {
namespace {

constexpr double kLargestDouble = std::numeric_limits<double>::max();

// True when any flag is set; an empty list gives false.
bool any_present(std::initializer_list<bool> flags) {
  return std::any_of(flags.begin(), flags.end(), [](bool b) { return b; });
}

// Old servers take the quantity as an integer.
std::int32_t integer_quantity(double quantity) {
  // NaN has no integer value, so it is sent as 0.
  if (std::isnan(quantity)) return 0;
  // Truncates toward zero, then clamps to the int32 range: 3.9 gives 3, -2.5 gives -2 and 1e12
  // gives 2147483647.
  double t = std::trunc(quantity);
  if (t <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (t >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(t);
}

// Before `since`, an "unset" price written as the largest double goes out as 0.
void push_price(RequestMessage& m, const std::optional<double>& price, std::int32_t server_version,
                std::int32_t since) {
  // Below `since`, only a present value exactly equal to the largest double is rewritten. Any
  // other value, and every value from `since` on, goes through push_optional_double unchanged.
  if (server_version < since && price && *price == kLargestDouble) {
    m.push_double(0.0);
  } else {
    m.push_optional_double(price);
  }
}

void push_optional_code(RequestMessage& m, std::uint8_t code) {
  // Zero means none and is sent as empty text; a volatility_type of 2 is sent as code 2.
  if (code == 0) {
    m.push_str("");
  } else {
    m.push_code(code);
  }
}

void push_tag_values(RequestMessage& m, const std::vector<TagValue>& pairs) {
  // Count first, then each pair as tag followed by value. An empty list sends just a zero count.
  m.push_count(pairs.size());
  for (const auto& p : pairs) {
    m.push_string(p.tag);
    m.push_string(p.value);
  }
}

}  // namespace

std::expected<void, ClientError> check_place_order(const Contract& contract, const TwsOrder& o,
                                                   std::int32_t v) {
  // A feature that is not in use always passes, so only features actually set can fail against the
  // server version.
  auto check = [&](bool applies, std::int32_t minimum, std::string_view text) -> std::expected<void, ClientError> {
    if (!applies) return {};
    return check_server_version(v, minimum, text);
  };
  // Mirrors the encoder's gate: the extra scale parameters matter only when the increment is
  // present and positive.
  const bool scale_increment_positive = o.scale_price_increment && *o.scale_price_increment > 0;
  // A leg counts as short-sale when it has a nonzero slot or a designated location.
  const bool leg_short_sale = std::any_of(contract.combo_legs.begin(), contract.combo_legs.end(), [](const ComboLeg& l) {
    return l.short_sale_slot != 0 || !l.designated_location.empty();
  });
  // As on the order, -1 marks a leg's exempt code as unset.
  const bool leg_exempt = std::any_of(contract.combo_legs.begin(), contract.combo_legs.end(),
                                      [](const ComboLeg& l) { return l.exempt_code != -1; });

  // Each TWS_CHECK returns the first failure, so an order using several unsupported features
  // reports only the earliest one in this list.
  TWS_CHECK(check(o.scale_init_level_size || o.scale_price_increment, 35, "It does not support Scale orders."));
  TWS_CHECK(check(o.what_if, 36, "It does not support what-if orders."));
  TWS_CHECK(check(o.scale_subs_level_size.has_value(), 40,
                  "It does not support Subsequent Level Size for Scale orders."));
  TWS_CHECK(check(!o.algo_strategy.empty(), 41, "It does not support algo orders."));
  TWS_CHECK(check(o.not_held, 44, "It does not support not_held parameter."));
  TWS_CHECK(check(o.exempt_code != -1, 52, "It does not support exempt_code parameter."));
  TWS_CHECK(check(!o.hedge_type.empty(), 54, "It does not support hedge orders."));
  TWS_CHECK(check(o.opt_out_smart_routing, 56, "It does not support opt_out_smart_routing parameter."));
  TWS_CHECK(check(o.delta_neutral_con_id > 0 || !o.delta_neutral_settling_firm.empty() ||
                      !o.delta_neutral_clearing_account.empty() || !o.delta_neutral_clearing_intent.empty(),
                  58,
                  "It does not support delta_neutral parameters: con_id, settling_firm, clearing_account, "
                  "clearing_intent."));
  TWS_CHECK(check(!o.delta_neutral_open_close.empty() || o.delta_neutral_short_sale ||
                      o.delta_neutral_short_sale_slot > 0 || !o.delta_neutral_designated_location.empty(),
                  66,
                  "It does not support delta_neutral parameters: open_close, short_sale, short_saleSlot, "
                  "designated_location"));
  // The seven extra scale parameters are checked only when the increment is positive. With a zero
  // or absent increment they are never sent, so they cannot fail.
  TWS_CHECK(check(scale_increment_positive &&
                      any_present({o.scale_price_adjust_value.has_value(), o.scale_price_adjust_interval.has_value(),
                                   o.scale_profit_offset.has_value(), o.scale_init_position.has_value(),
                                   o.scale_init_fill_qty.has_value(), o.scale_auto_reset, o.scale_random_percent}),
                  60,
                  "It does not support Scale order parameters: PriceAdjustValue, PriceAdjustInterval, ProfitOffset, "
                  "AutoReset, InitPosition, InitFillQty and RandomPercent"));
  TWS_CHECK(check(o.trailing_percent.has_value(), 62, "It does not support trailing percent parameter."));
  TWS_CHECK(check(!o.algo_id.empty(), 71, "It does not support algo_id parameter"));
  TWS_CHECK(check(!o.scale_table.empty() || !o.active_start_time.empty() || !o.active_stop_time.empty(), 69,
                  "It does not support scale_table, active_start_time nor active_stop_time parameters."));
  TWS_CHECK(check(!o.ext_operator.empty(), 105, "It does not support ext_operator parameter"));
  TWS_CHECK(check(o.cash_qty.has_value(), 111, "It does not support cash_qty parameter"));
  TWS_CHECK(check(!o.mifid2_execution_trader.empty() || !o.mifid2_execution_algo.empty(), 138,
                  "It does not support MIFID II execution parameters"));
  TWS_CHECK(check(o.dont_use_auto_price_for_hedge, 141,
                  "It does not support don't use auto price for hedge parameter"));
  TWS_CHECK(check(o.is_oms_container, 145, "It does not support oms container parameter"));
  TWS_CHECK(check(o.discretionary_up_to_limit_price, 148, "It does not support D-Peg orders"));
  TWS_CHECK(check(o.use_price_mgmt_algo, 151, "It does not support Use Price Management Algo requests"));
  TWS_CHECK(check(o.duration.has_value(), 158, "It does not support duration attribute"));
  TWS_CHECK(check(o.post_to_ats.has_value(), 160, "It does not support post_to_ats attribute"));
  TWS_CHECK(check(o.auto_cancel_parent, 162, "It does not support auto_cancel_parent attribute"));
  TWS_CHECK(check(!o.advanced_error_override.empty(), 166, "It does not support advanced error override attribute"));
  TWS_CHECK(check(!o.manual_order_time.empty(), 169, "It does not support manual order time attribute"));
  TWS_CHECK(check(any_present({o.min_trade_qty.has_value(), o.min_compete_size.has_value(),
                               o.compete_against_best_offset.has_value(), o.mid_offset_at_whole.has_value(),
                               o.mid_offset_at_half.has_value()}),
                  170,
                  "It does not support PEG BEST / PEG MID order parameters: minTradeQty, minCompeteSize, "
                  "competeAgainstBestOffset, midOffsetAtWhole and midOffsetAtHalf"));
  // Contract and combo-leg checks run after all the order checks.
  TWS_CHECK(check(leg_short_sale, 35, "It does not support SSHORT flag for combo legs"));
  TWS_CHECK(check(contract.delta_neutral_contract.has_value(), 40, "It does not support delta-neutral orders"));
  // Only a positive contract_id needs version 46; 0 or negative counts as not given.
  TWS_CHECK(check(contract.contract_id > 0, 46, "It does not support contract_id parameter"));
  TWS_CHECK(check(!contract.sec_id_type.empty() || !contract.sec_id.empty(), 45,
                  "It does not support sec_id_type and sec_id parameters"));
  TWS_CHECK(check(leg_exempt, 52, "It does not support exempt_code parameter"));
  TWS_CHECK(check(!contract.trading_class.empty(), 68, "It does not support trading_class parameters in place_order"));
  return {};
}

std::expected<RequestMessage, ClientError> encode_place_order(std::int32_t order_id, const Contract& c,
                                                              const TwsOrder& o, std::int32_t v) {
  // Validation runs before any push, so no message is built for a combination the version cannot
  // carry.
  TWS_CHECK(check_place_order(c, o, v));

  RequestMessage m;
  m.push_message_id(OutgoingMessageId::PlaceOrder);
  // Servers before place_order_without_version expect a message version after the id. They get 27
  // when they also predate not_held, otherwise 45.
  if (v < server_versions::place_order_without_version) m.push_int(v < server_versions::not_held ? 27 : 45);
  m.push_int(order_id);
  if (v >= server_versions::place_order_contract_id) m.push_int(c.contract_id);
  m.push_string(c.symbol);
  m.push_str(security_type_code(c.security_type));
  m.push_string(c.last_trade_date_or_contract_month);
  m.push_double(c.strike);
  m.push_string(c.right);
  m.push_string(c.multiplier);
  m.push_string(c.exchange);
  m.push_string(c.primary_exchange);
  m.push_string(c.currency);
  m.push_string(c.local_symbol);
  if (v >= server_versions::trading_class) m.push_string(c.trading_class);
  if (v >= server_versions::sec_id_type) {
    m.push_string(c.sec_id_type);
    m.push_string(c.sec_id);
  }

  m.push_str(order_action_text(o.action));
  // From fractional_quantity on the quantity is sent as a double; before that, 12.5 goes out as
  // the integer 12.
  if (v >= server_versions::fractional_quantity) {
    m.push_double(o.total_quantity);
  } else {
    m.push_int(integer_quantity(o.total_quantity));
  }
  m.push_string(o.order_type);
  push_price(m, o.limit_price, v, server_versions::limit_price_unset_as_empty);
  push_price(m, o.aux_price, v, server_versions::aux_price_unset_as_empty);
  m.push_str(time_in_force_text(o.time_in_force));
  m.push_string(o.oca_group);
  m.push_string(o.account);
  // An unset value sends "", Open sends "O" and Close sends "C".
  m.push_str(!o.open_close ? "" : *o.open_close == OpenClose::Open ? "O" : "C");
  m.push_code(static_cast<std::uint8_t>(o.origin));
  m.push_string(o.order_ref);
  m.push_bool(o.transmit);
  m.push_int(o.parent_id);
  m.push_bool(o.block_order);
  m.push_bool(o.sweep_to_fill);
  m.push_optional_int(o.display_size);
  m.push_code(static_cast<std::uint8_t>(o.trigger_method));
  m.push_bool(o.outside_rth);
  m.push_bool(o.hidden);

  // Combo legs, their prices and routing parameters are written only for Spread contracts. Other
  // security types send nothing here, not even a count.
  if (c.security_type == SecurityType::Spread) {
    m.push_count(c.combo_legs.size());
    for (const auto& leg : c.combo_legs) {
      m.push_int(leg.con_id);
      m.push_int(leg.ratio);
      m.push_string(leg.action);
      m.push_string(leg.exchange);
      // The leg's open_close is sent as a code, unlike the order's text form.
      m.push_code(leg.open_close);
      if (v >= server_versions::combo_leg_short_sale) {
        m.push_int(leg.short_sale_slot);
        m.push_string(leg.designated_location);
      }
      if (v >= server_versions::exempt_code) m.push_int(leg.exempt_code);
    }
    if (v >= server_versions::order_combo_leg_prices) {
      m.push_count(o.order_combo_legs.size());
      for (const auto& price : o.order_combo_legs) m.push_optional_double(price);
    }
    if (v >= server_versions::smart_combo_routing_params) push_tag_values(m, o.smart_combo_routing_params);
  }

  // Still sent as empty text so the fields after it keep their positions.
  m.push_str("");  // retired share allocation
  m.push_double(o.discretionary_amount);
  m.push_string(o.good_after_time);
  m.push_string(o.good_till_date);
  m.push_string(o.fa_group);
  m.push_string(o.fa_method);
  m.push_string(o.fa_percentage);
  // From fa_profile_dropped on, fa_profile is not sent and model_code takes its slot. Earlier
  // versions get fa_profile, followed by model_code only from the model_code version.
  if (v >= server_versions::fa_profile_dropped) {
    m.push_string(o.model_code);
  } else {
    m.push_string(o.fa_profile);
    if (v >= server_versions::model_code) m.push_string(o.model_code);
  }
  m.push_code(o.short_sale_slot);
  m.push_string(o.designated_location);
  if (v >= server_versions::exempt_code) m.push_int(o.exempt_code);
  m.push_code(o.oca_type);
  // Unset sends empty text; otherwise the single letter is sent, e.g. AgencyPt sends "Y".
  m.push_str(o.rule_80a ? std::string(1, rule_80a_letter(*o.rule_80a)) : std::string());
  m.push_string(o.settling_firm);
  m.push_bool(o.all_or_none);
  m.push_optional_int(o.min_qty);
  m.push_optional_double(o.percent_offset);
  m.push_str("0");  // three retired fields
  m.push_str("0");
  m.push_str("");
  push_optional_code(m, o.auction_strategy);
  // Five optional prices in fixed wire order, each written through push_optional_double.
  for (const auto* price : {&o.starting_price, &o.stock_ref_price, &o.delta, &o.stock_range_lower,
                            &o.stock_range_upper}) {
    m.push_optional_double(*price);
  }
  m.push_bool(o.override_percentage_constraints);
  m.push_optional_double(o.volatility);
  push_optional_code(m, o.volatility_type);
  m.push_string(o.delta_neutral_order_type);
  m.push_optional_double(o.delta_neutral_aux_price);
  // The delta-neutral detail block is written only when a delta-neutral order type is given. With
  // an empty type, only the type and aux price above go out.
  if (v >= server_versions::delta_neutral_con_id && !o.delta_neutral_order_type.empty()) {
    m.push_int(o.delta_neutral_con_id);
    m.push_string(o.delta_neutral_settling_firm);
    m.push_string(o.delta_neutral_clearing_account);
    m.push_string(o.delta_neutral_clearing_intent);
    // The second delta-neutral group needs a further version and sits inside the first group's
    // condition.
    if (v >= server_versions::delta_neutral_open_close) {
      m.push_string(o.delta_neutral_open_close);
      m.push_bool(o.delta_neutral_short_sale);
      m.push_int(o.delta_neutral_short_sale_slot);
      m.push_string(o.delta_neutral_designated_location);
    }
  }
  m.push_bool(o.continuous_update);
  push_optional_code(m, o.reference_price_type);
  m.push_optional_double(o.trail_stop_price);
  if (v >= server_versions::trailing_percent) m.push_optional_double(o.trailing_percent);

  // Servers before scale_orders get a message that ends right after the trailing fields.
  if (v < server_versions::scale_orders) return m;  // the oldest servers take nothing after this point
  // Versions between scale_orders and scale_subs_level_size get an empty text before the initial
  // level size, keeping the same two slots filled.
  if (v >= server_versions::scale_subs_level_size) {
    m.push_optional_int(o.scale_init_level_size);
    m.push_optional_int(o.scale_subs_level_size);
  } else {
    m.push_str("");
    m.push_optional_int(o.scale_init_level_size);
  }
  m.push_optional_double(o.scale_price_increment);
  // The same gate as in check_place_order: increment present and positive. Otherwise these seven
  // fields are omitted entirely.
  if (v >= server_versions::scale_order_params && o.scale_price_increment && *o.scale_price_increment > 0) {
    m.push_optional_double(o.scale_price_adjust_value);
    m.push_optional_int(o.scale_price_adjust_interval);
    m.push_optional_double(o.scale_profit_offset);
    m.push_bool(o.scale_auto_reset);
    m.push_optional_int(o.scale_init_position);
    m.push_optional_int(o.scale_init_fill_qty);
    m.push_bool(o.scale_random_percent);
  }
  if (v >= server_versions::scale_table) {
    m.push_string(o.scale_table);
    m.push_string(o.active_start_time);
    m.push_string(o.active_stop_time);
  }
  if (v >= server_versions::hedge_orders) {
    m.push_string(o.hedge_type);
    // hedge_param follows only a non-empty hedge type.
    if (!o.hedge_type.empty()) m.push_string(o.hedge_param);
  }
  if (v >= server_versions::opt_out_smart_routing) m.push_bool(o.opt_out_smart_routing);
  if (v >= server_versions::clearing_account_and_intent) {
    m.push_string(o.clearing_account);
    m.push_string(o.clearing_intent);
  }
  if (v >= server_versions::not_held) m.push_bool(o.not_held);
  if (v >= server_versions::delta_neutral_contract) {
    // Sends true followed by con_id, delta and price, or false alone when there is no
    // delta-neutral contract.
    if (c.delta_neutral_contract) {
      m.push_bool(true);
      m.push_int(c.delta_neutral_contract->con_id);
      m.push_double(c.delta_neutral_contract->delta);
      m.push_double(c.delta_neutral_contract->price);
    } else {
      m.push_bool(false);
    }
  }
  if (v >= server_versions::algo_orders) {
    m.push_string(o.algo_strategy);
    // Parameters follow only a non-empty strategy, and in that case no count is sent.
    if (!o.algo_strategy.empty()) push_tag_values(m, o.algo_params);
  }
  if (v >= server_versions::algo_id) m.push_string(o.algo_id);
  if (v >= server_versions::what_if_orders) m.push_bool(o.what_if);
  if (v >= server_versions::order_misc_options) {
    std::string options;
    // Pairs {a,1} and {b,2} become "a=1;b=2;"; an empty list sends "".
    for (const auto& p : o.order_misc_options) options += p.tag + "=" + p.value + ";";
    m.push_string(options);
  }
  if (v >= server_versions::solicited) m.push_bool(o.solicited);
  if (v >= server_versions::randomize_size_and_price) {
    m.push_bool(o.randomize_size);
    m.push_bool(o.randomize_price);
  }
  if (v >= server_versions::pegged_to_benchmark) {
    // Exact string match; any other order type skips these five fields but still sends the
    // conditions and adjusted fields below.
    if (o.order_type == "PEG BENCH") {
      m.push_int(o.reference_contract_id);
      m.push_bool(o.is_pegged_change_amount_decrease);
      m.push_optional_double(o.pegged_change_amount);
      m.push_optional_double(o.reference_change_amount);
      m.push_string(o.reference_exchange_id);
    }
    m.push_count(o.conditions.size());
    for (const auto& condition : o.conditions) encode_condition(m, condition);
    // The two flags are sent only after at least one condition.
    if (!o.conditions.empty()) {
      m.push_bool(o.conditions_ignore_rth);
      m.push_bool(o.conditions_cancel_order);
    }
    m.push_string(o.adjusted_order_type);
    for (const auto* price : {&o.trigger_price, &o.limit_price_offset, &o.adjusted_stop_price,
                              &o.adjusted_stop_limit_price, &o.adjusted_trailing_amount}) {
      m.push_optional_double(*price);
    }
    m.push_int(o.adjustable_trailing_unit);
  }
  if (v >= server_versions::ext_operator) m.push_string(o.ext_operator);
  if (v >= server_versions::soft_dollar_tier) {
    m.push_string(o.soft_dollar_tier_name);
    m.push_string(o.soft_dollar_tier_value);
  }
  if (v >= server_versions::cash_qty) m.push_optional_double(o.cash_qty);
  if (v >= server_versions::mifid2_decision) {
    m.push_string(o.mifid2_decision_maker);
    m.push_string(o.mifid2_decision_algo);
  }
  if (v >= server_versions::mifid2_execution) {
    m.push_string(o.mifid2_execution_trader);
    m.push_string(o.mifid2_execution_algo);
  }
  if (v >= server_versions::dont_use_auto_price_for_hedge) m.push_bool(o.dont_use_auto_price_for_hedge);
  if (v >= server_versions::oms_container) m.push_bool(o.is_oms_container);
  if (v >= server_versions::discretionary_up_to_limit_price) m.push_bool(o.discretionary_up_to_limit_price);
  if (v >= server_versions::price_management_algo) m.push_bool(o.use_price_mgmt_algo);
  if (v >= server_versions::order_duration) m.push_optional_int(o.duration);
  if (v >= server_versions::post_to_ats) m.push_optional_int(o.post_to_ats);
  if (v >= server_versions::auto_cancel_parent) m.push_bool(o.auto_cancel_parent);
  if (v >= server_versions::advanced_error_override) m.push_string(o.advanced_error_override);
  if (v >= server_versions::manual_order_time) m.push_string(o.manual_order_time);
  if (v >= server_versions::peg_best_peg_mid) {
    // min_trade_qty goes out only for the "IBKRATS" exchange, whatever the order type.
    if (c.exchange == "IBKRATS") m.push_optional_int(o.min_trade_qty);
    if (o.order_type == "PEG BEST") {
      m.push_optional_int(o.min_compete_size);
      m.push_optional_double(o.compete_against_best_offset);
      // For PEG BEST the mid offsets follow only when compete_against_best_offset is present and
      // exactly +infinity.
      if (o.compete_against_best_offset && *o.compete_against_best_offset == std::numeric_limits<double>::infinity()) {
        m.push_optional_double(o.mid_offset_at_whole);
        m.push_optional_double(o.mid_offset_at_half);
      }
    } else if (o.order_type == "PEG MID") {
      // For PEG MID the two mid offsets are always sent.
      m.push_optional_double(o.mid_offset_at_whole);
      m.push_optional_double(o.mid_offset_at_half);
    }
  }
  if (v >= server_versions::customer_account) m.push_string(o.customer_account);
  if (v >= server_versions::professional_customer) m.push_bool(o.professional_customer);
  // Only servers in the half-open range from place_order_interim_pair up to
  // place_order_interim_pair_gone get these two fixed text fields.
  if (v >= server_versions::place_order_interim_pair && v < server_versions::place_order_interim_pair_gone) {
    m.push_str("");
    m.push_str("2147483647");
  }
  if (v >= server_versions::include_overnight) m.push_bool(o.include_overnight);
  if (v >= server_versions::manual_order_indicator) m.push_optional_int(o.manual_order_indicator);
  if (v >= server_versions::imbalance_only) m.push_bool(o.imbalance_only);
  // Every field the version admits has been pushed by this point, and the message is returned
  // without being sent.
  return m;
}

}  // namespace twslink
