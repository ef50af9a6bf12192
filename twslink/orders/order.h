// The TWS order record, its enumerations and order conditions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "twslink/contracts/contract.h"

namespace twslink {

// Enumerator values index the wire-text table in order.cpp, so reordering or inserting enumerators
// here changes the text that is sent.
enum class OrderAction : std::uint8_t { Buy, Sell, SellShort, SellLong };
// "BUY", "SELL", "SSHORT", "SLONG".
std::string_view order_action_text(OrderAction action);
// Exact match against the four texts above. Any other text, including lower case or empty, gives
// nullopt.
std::optional<OrderAction> order_action_from_text(std::string_view text);

// Declaration order is the index into the time-in-force text table, as with OrderAction.
enum class TimeInForce : std::uint8_t { Day, Gtc, Ioc, Gtd, Opg, Fok, Dtc, Auc };
// "DAY", "GTC", "IOC", "GTD", "OPG", "FOK", "DTC", "AUC".
std::string_view time_in_force_text(TimeInForce tif);
// Exact match; unknown text gives nullopt.
std::optional<TimeInForce> time_in_force_from_text(std::string_view text);

// An unset optional OpenClose is sent as empty text.
enum class OpenClose : std::uint8_t { Open, Close };  // "O", "C"

// The enumerator value is sent as the origin code, so Customer goes out as 0 and Firm as 1.
enum class Origin : std::uint8_t { Customer = 0, Firm = 1 };

// Rule 80A order capacity, one letter on the wire (in declaration order):
// I, A, W, J, U, M, K, Y, N.
enum class Rule80A : std::uint8_t {
  Individual,
  Agency,
  AgentOtherMember,
  IndividualPtia,
  AgencyPtia,
  AgentOtherMemberPtia,
  IndividualPt,
  AgencyPt,
  AgentOtherMemberPt,
};
// Returns the letter at the enumerator's position; for example AgencyPt, the eighth enumerator,
// gives 'Y'.
char rule_80a_letter(Rule80A rule);
// Accepts only a single letter. That letter's position in the list picks the enumerator, so "N"
// gives AgentOtherMemberPt.
std::optional<Rule80A> rule_80a_from_text(std::string_view text);

// The value is the wire code.
enum class TriggerMethod : std::uint8_t {
  Default = 0,
  DoubleBidAsk = 1,
  Last = 2,
  DoubleLast = 3,
  BidAsk = 4,
  LastOrBidAsk = 7,
  Midpoint = 8,
};
// Codes outside the list give Default.
TriggerMethod trigger_method_from_code(std::int32_t code);

// Appends by move at the end of the list; a duplicate tag is kept as a second entry.
void push_tag_value(std::vector<TagValue>& list, TagValue pair);

// Order conditions. `wire_fields` lists the fields after the conjunction flag in wire
// order; encoding and decoding both walk it, so the two cannot drift apart.
struct PriceCondition {
  // type_code is the first value written and read for a condition and selects the variant when
  // decoding, so each variant's code must differ from the others'.
  static constexpr std::int32_t type_code = 1;
  // The conjunction flag follows the type code on the wire and is kept out of wire_fields, because
  // encoder and decoder handle it separately.
  bool conjunction = false;
  std::int32_t con_id = 0;
  std::string exchange{};
  bool is_more = false;
  double price = 0;
  // On decode an unrecognised code becomes Default rather than failing.
  TriggerMethod trigger_method = TriggerMethod::Default;
  // The mutable overload lets the decoder read straight into the fields and the const one serves
  // the encoder. Both overloads must list the same fields in the same order.
  auto wire_fields() { return std::tie(con_id, exchange, is_more, price, trigger_method); }
  auto wire_fields() const { return std::tie(con_id, exchange, is_more, price, trigger_method); }
  bool operator==(const PriceCondition&) const = default;
};

struct TimeCondition {
  static constexpr std::int32_t type_code = 3;
  bool conjunction = false;
  bool is_more = false;
  std::string time{};
  auto wire_fields() { return std::tie(is_more, time); }
  auto wire_fields() const { return std::tie(is_more, time); }
  bool operator==(const TimeCondition&) const = default;
};

struct MarginCondition {
  static constexpr std::int32_t type_code = 4;
  bool conjunction = false;
  bool is_more = false;
  std::int32_t percent = 0;
  auto wire_fields() { return std::tie(is_more, percent); }
  auto wire_fields() const { return std::tie(is_more, percent); }
  bool operator==(const MarginCondition&) const = default;
};

struct ExecutionCondition {
  static constexpr std::int32_t type_code = 5;
  bool conjunction = false;
  std::string security_type{};
  std::string exchange{};
  std::string symbol{};
  auto wire_fields() { return std::tie(security_type, exchange, symbol); }
  auto wire_fields() const { return std::tie(security_type, exchange, symbol); }
  bool operator==(const ExecutionCondition&) const = default;
};

struct VolumeCondition {
  static constexpr std::int32_t type_code = 6;
  bool conjunction = false;
  std::int32_t con_id = 0;
  std::string exchange{};
  bool is_more = false;
  std::int32_t volume = 0;
  auto wire_fields() { return std::tie(con_id, exchange, is_more, volume); }
  auto wire_fields() const { return std::tie(con_id, exchange, is_more, volume); }
  bool operator==(const VolumeCondition&) const = default;
};

struct PercentChangeCondition {
  static constexpr std::int32_t type_code = 7;
  bool conjunction = false;
  std::int32_t con_id = 0;
  std::string exchange{};
  bool is_more = false;
  double change_percent = 0;
  auto wire_fields() { return std::tie(con_id, exchange, is_more, change_percent); }
  auto wire_fields() const { return std::tie(con_id, exchange, is_more, change_percent); }
  bool operator==(const PercentChangeCondition&) const = default;
};

using OrderCondition = std::variant<PriceCondition, TimeCondition, MarginCondition, ExecutionCondition,
                                    VolumeCondition, PercentChangeCondition>;

// The order record that encode_place_order writes and OpenOrder decoding fills. Optional numbers
// let a field be unset rather than zero, and the encoder writes those through its optional push
// calls. Defaulted equality compares every field, including conditions and tag-value lists.
struct TwsOrder {
  // What the IBKR broker sets or reads.
  OrderAction action = OrderAction::Buy;
  // Sent as a double from the fractional_quantity version on. Before that it is truncated and
  // clamped to a 32-bit integer, so 2.7 goes out as 2.
  double total_quantity = 0;
  std::string order_type{};
  // On servers before limit_price_unset_as_empty, a value equal to the largest double is sent as
  // 0.
  std::optional<double> limit_price{};
  TimeInForce time_in_force = TimeInForce::Day;
  std::string account{};

  // Identity and links. PlaceOrder takes the order id as its own argument.
  std::int32_t order_id = 0;
  std::int32_t client_id = 0;
  std::int32_t perm_id = 0;
  std::int32_t parent_id = 0;
  bool transmit = true;
  // Follows the same largest-double rule as limit_price, gated by aux_price_unset_as_empty.
  std::optional<double> aux_price{};

  // Basic attributes.
  std::string oca_group{};
  // Sent as a one-byte code unchanged, including 0.
  std::uint8_t oca_type = 0;  // 0 to 3
  std::string order_ref{};
  bool block_order = false;
  bool sweep_to_fill = false;
  // Holds 0 by default rather than an empty optional.
  std::optional<std::int32_t> display_size = 0;
  TriggerMethod trigger_method = TriggerMethod::Default;
  bool outside_rth = false;
  bool hidden = false;
  std::string good_after_time{};
  std::string good_till_date{};
  // When unset it is sent as empty text; otherwise its single letter is sent.
  std::optional<Rule80A> rule_80a{};
  bool all_or_none = false;
  std::optional<std::int32_t> min_qty{};
  std::optional<double> percent_offset{};
  bool override_percentage_constraints = false;
  std::optional<double> trail_stop_price{};
  std::optional<double> trailing_percent{};
  double discretionary_amount = 0;
  std::optional<OpenClose> open_close{};
  Origin origin = Origin::Customer;
  std::uint8_t short_sale_slot = 0;  // 0 to 2
  std::string designated_location{};
  // -1 means not given, and only a different value makes check_place_order require server version
  // 52.
  std::int32_t exempt_code = -1;
  std::string settling_firm{};
  std::string clearing_account{};
  std::string clearing_intent{};
  bool not_held = false;
  bool what_if = false;
  bool solicited = false;
  std::string model_code{};

  // Financial-advisor allocation.
  std::string fa_group{};
  std::string fa_method{};
  std::string fa_percentage{};
  std::string fa_profile{};

  // Box, pegged-to-stock and volatility orders.
  std::optional<double> starting_price{};
  std::optional<double> stock_ref_price{};
  std::optional<double> delta{};
  std::optional<double> stock_range_lower{};
  std::optional<double> stock_range_upper{};
  // A value of 0 is sent as empty text and any other value as its code; volatility_type and
  // reference_price_type follow the same rule.
  std::uint8_t auction_strategy = 0;  // 0 none, 1, 2, 3
  std::optional<double> volatility{};
  std::uint8_t volatility_type = 0;  // 0 none, 1, 2
  bool continuous_update = false;
  std::uint8_t reference_price_type = 0;  // 0 none, 1, 2
  std::optional<double> basis_points = 0.0;
  std::optional<std::int32_t> basis_points_type = 0;

  // Delta-neutral leg.
  std::string delta_neutral_order_type{};
  std::optional<double> delta_neutral_aux_price{};
  // A positive value needs server version 58. It is sent only when delta_neutral_order_type is
  // non-empty.
  std::int32_t delta_neutral_con_id = 0;
  std::string delta_neutral_settling_firm{};
  std::string delta_neutral_clearing_account{};
  std::string delta_neutral_clearing_intent{};
  std::string delta_neutral_open_close{};
  bool delta_neutral_short_sale = false;
  std::int32_t delta_neutral_short_sale_slot = 0;
  std::string delta_neutral_designated_location{};

  // Scale orders.
  std::optional<std::int32_t> scale_init_level_size{};
  std::optional<std::int32_t> scale_subs_level_size{};
  // Only a present, positive increment lets the further scale fields below be checked and sent.
  std::optional<double> scale_price_increment{};
  std::optional<double> scale_price_adjust_value{};
  std::optional<std::int32_t> scale_price_adjust_interval{};
  std::optional<double> scale_profit_offset{};
  bool scale_auto_reset = false;
  std::optional<std::int32_t> scale_init_position{};
  std::optional<std::int32_t> scale_init_fill_qty{};
  bool scale_random_percent = false;
  std::string scale_table{};
  std::string active_start_time{};
  std::string active_stop_time{};

  // Hedge and routing.
  std::string hedge_type{};
  // Sent only after a non-empty hedge_type.
  std::string hedge_param{};
  bool opt_out_smart_routing = false;

  // Algorithms.
  std::string algo_strategy{};
  // Sent as a count and tag/value pairs, only when algo_strategy is non-empty.
  std::vector<TagValue> algo_params{};
  std::string algo_id{};

  // Combination orders: one price per leg.
  std::vector<std::optional<double>> order_combo_legs{};
  std::vector<TagValue> smart_combo_routing_params{};

  // Further options.
  std::vector<TagValue> order_misc_options{};
  bool randomize_size = false;
  bool randomize_price = false;

  // Pegged to benchmark.
  std::int32_t reference_contract_id = 0;
  bool is_pegged_change_amount_decrease = false;
  std::optional<double> pegged_change_amount = 0.0;
  std::optional<double> reference_change_amount = 0.0;
  std::string reference_exchange_id{};

  // Conditions.
  std::vector<OrderCondition> conditions{};
  bool conditions_ignore_rth = false;
  bool conditions_cancel_order = false;

  // Adjusted orders.
  std::string adjusted_order_type{};
  // Sent as a fixed group of five, in this order, after adjusted_order_type.
  std::optional<double> trigger_price{};
  std::optional<double> limit_price_offset{};
  std::optional<double> adjusted_stop_price{};
  std::optional<double> adjusted_stop_limit_price{};
  std::optional<double> adjusted_trailing_amount{};
  std::int32_t adjustable_trailing_unit = 0;

  // Later protocol additions.
  std::string ext_operator{};
  std::string soft_dollar_tier_name{};
  std::string soft_dollar_tier_value{};
  std::string soft_dollar_tier_display_name{};
  std::optional<double> cash_qty{};
  std::string mifid2_decision_maker{};
  std::string mifid2_decision_algo{};
  std::string mifid2_execution_trader{};
  std::string mifid2_execution_algo{};
  bool dont_use_auto_price_for_hedge = false;
  bool is_oms_container = false;
  bool discretionary_up_to_limit_price = false;
  bool use_price_mgmt_algo = false;
  std::optional<std::int32_t> duration{};
  std::optional<std::int32_t> post_to_ats{};
  bool auto_cancel_parent = false;
  std::string advanced_error_override{};
  std::string manual_order_time{};
  // Sent only when the contract's exchange is "IBKRATS".
  std::optional<std::int32_t> min_trade_qty{};
  std::optional<std::int32_t> min_compete_size{};
  // For a "PEG BEST" order, a value of exactly +infinity makes the encoder also send both mid
  // offsets.
  std::optional<double> compete_against_best_offset{};
  std::optional<double> mid_offset_at_whole{};
  std::optional<double> mid_offset_at_half{};
  std::string customer_account{};
  bool professional_customer = false;
  std::string bond_accrued_interest{};
  bool include_overnight = false;
  std::optional<std::int32_t> manual_order_indicator{};
  std::string submitter{};
  bool imbalance_only = false;

  // Kept on the record but never on the wire.
  std::string auto_cancel_date{};
  double filled_quantity = 0;
  std::optional<std::int32_t> ref_futures_con_id = 0;
  std::string shareholder{};
  bool route_marketable_to_bbo = false;
  std::optional<std::int64_t> parent_perm_id{};

  bool operator==(const TwsOrder&) const = default;
};

TwsOrder default_tws_order();

}  // namespace twslink
