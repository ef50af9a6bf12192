// Server-version gates: a request that needs a newer server fails with
// `ClientError::ServerVersion` before anything is written.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "twslink/errors.h"
#include "twslink/messages.h"

namespace twslink {

// A feature of the server and the lowest server version that has it.
struct ServerFeature {
  std::string_view text;
  std::int32_t min_version = 0;
};

// Server versions at which the wire format of messages this library reads or writes changes,
// each named for what arrives (or goes) with it. A message reads or writes a field when the
// server version is at least the one named for it.
namespace server_versions {
inline constexpr std::int32_t contract_data_multiplier = 15;       // RequestContractData: multiplier
inline constexpr std::int32_t include_expired = 31;                // RequestContractData: include expired
inline constexpr std::int32_t scale_orders = 35;                   // PlaceOrder: everything from the scale fields on
inline constexpr std::int32_t combo_leg_short_sale = 35;           // PlaceOrder: combo legs' short-sale slot, location
inline constexpr std::int32_t what_if_orders = 36;                 // PlaceOrder: what-if flag
inline constexpr std::int32_t contract_data_contract_id = 37;      // RequestContractData: contract id
inline constexpr std::int32_t clearing_account_and_intent = 39;    // PlaceOrder
inline constexpr std::int32_t contract_data_request_id = 40;       // RequestContractData: request id
inline constexpr std::int32_t scale_subs_level_size = 40;          // PlaceOrder: subsequent scale level size
inline constexpr std::int32_t delta_neutral_contract = 40;         // PlaceOrder: the delta-neutral contract
inline constexpr std::int32_t algo_orders = 41;                    // PlaceOrder: algo strategy and parameters
inline constexpr std::int32_t not_held = 44;                       // PlaceOrder: not held; message version 45 (27)
inline constexpr std::int32_t sec_id_type = 45;                    // PlaceOrder, RequestContractData: security id
inline constexpr std::int32_t place_order_contract_id = 46;        // PlaceOrder: contract id
inline constexpr std::int32_t exempt_code = 51;                    // PlaceOrder: exempt code of the order and its legs
inline constexpr std::int32_t hedge_orders = 54;                   // PlaceOrder: hedge type and parameter
inline constexpr std::int32_t opt_out_smart_routing = 56;          // PlaceOrder
inline constexpr std::int32_t smart_combo_routing_params = 57;     // PlaceOrder
inline constexpr std::int32_t delta_neutral_con_id = 58;           // PlaceOrder: delta-neutral contract and routing
inline constexpr std::int32_t scale_order_params = 60;             // PlaceOrder: price adjustment, profit offset, ...
inline constexpr std::int32_t order_combo_leg_prices = 61;         // PlaceOrder: per-leg prices of a combo order
inline constexpr std::int32_t limit_price_unset_as_empty = 61;     // PlaceOrder: before it, an unset limit goes as 0
inline constexpr std::int32_t trailing_percent = 62;               // PlaceOrder
inline constexpr std::int32_t aux_price_unset_as_empty = 62;       // PlaceOrder: before it, an unset aux goes as 0
inline constexpr std::int32_t delta_neutral_open_close = 66;       // PlaceOrder: delta-neutral open/close, short sale
inline constexpr std::int32_t trading_class = 68;                  // PlaceOrder, RequestContractData
inline constexpr std::int32_t scale_table = 69;                    // PlaceOrder: scale table, active start/stop time
inline constexpr std::int32_t linking = 70;                        // RequestContractData: the exchange field
inline constexpr std::int32_t order_misc_options = 70;             // PlaceOrder
inline constexpr std::int32_t algo_id = 71;                        // PlaceOrder
inline constexpr std::int32_t optional_capabilities = 72;          // StartApi carries capabilities above this
inline constexpr std::int32_t solicited = 73;                      // PlaceOrder
inline constexpr std::int32_t contract_data_primary_exchange = 75; // RequestContractData: primary exchange apart
inline constexpr std::int32_t randomize_size_and_price = 76;       // PlaceOrder
inline constexpr std::int32_t fractional_quantity = 101;           // PlaceOrder: the quantity as a decimal
// PlaceOrder, OpenOrder: the PEG BENCH fields, order conditions and adjusted-order fields.
inline constexpr std::int32_t pegged_to_benchmark = 102;
inline constexpr std::int32_t model_code = 103;                    // PlaceOrder, OpenOrder
inline constexpr std::int32_t ext_operator = 105;                  // PlaceOrder
inline constexpr std::int32_t soft_dollar_tier = 106;              // PlaceOrder, OpenOrder
inline constexpr std::int32_t contract_data_retired_integer = 110;  // ContractData: an integer after the min tick
inline constexpr std::int32_t cash_qty = 111;                      // PlaceOrder, OpenOrder
inline constexpr std::int32_t agg_group = 122;                     // ContractData
inline constexpr std::int32_t underlying_symbol_and_type = 123;    // ContractData
inline constexpr std::int32_t market_rules = 127;                  // ContractData: market rule ids
inline constexpr std::int32_t pnl_unrealized = 129;                // PnL reply: unrealized figure
inline constexpr std::int32_t real_expiration_date = 135;          // ContractData
inline constexpr std::int32_t pnl_realized = 135;                  // PnL reply: realized figure
inline constexpr std::int32_t mifid2_decision = 138;               // PlaceOrder: MiFID II decision maker and algo
inline constexpr std::int32_t mifid2_execution = 139;              // PlaceOrder: MiFID II execution trader and algo
inline constexpr std::int32_t dont_use_auto_price_for_hedge = 141; // PlaceOrder, OpenOrder
inline constexpr std::int32_t margin_before_and_change = 142;      // OpenOrder: what-if margins before and change
inline constexpr std::int32_t oms_container = 145;                 // PlaceOrder, OpenOrder
inline constexpr std::int32_t discretionary_up_to_limit_price = 148;  // PlaceOrder, OpenOrder
inline constexpr std::int32_t price_management_algo = 151;         // PlaceOrder, OpenOrder
inline constexpr std::int32_t stock_type = 153;                    // ContractData
inline constexpr std::int32_t order_duration = 158;                // PlaceOrder, OpenOrder
inline constexpr std::int32_t post_to_ats = 160;                   // PlaceOrder, OpenOrder
inline constexpr std::int32_t auto_cancel_parent = 162;            // PlaceOrder, OpenOrder
inline constexpr std::int32_t contract_data_interim_number = 163;  // ContractData: a number only this version sends
inline constexpr std::int32_t size_rules = 164;                    // ContractData: min size, size increments
inline constexpr std::int32_t advanced_error_override = 166;       // PlaceOrder
inline constexpr std::int32_t manual_order_time = 169;             // PlaceOrder, and CancelOrder's manual cancel time
inline constexpr std::int32_t peg_best_peg_mid = 170;              // PlaceOrder, OpenOrder: PEG BEST / PEG MID fields
inline constexpr std::int32_t bond_issuer_id = 176;                // RequestContractData: issuer id
inline constexpr std::int32_t symbol_description = 176;            // SymbolSamples: description and issuer id
inline constexpr std::int32_t fa_profile_dropped = 177;            // PlaceOrder, OpenOrder: no FA profile from here
inline constexpr std::int32_t fund_data = 179;                     // ContractData: fund fields of a mutual fund
inline constexpr std::int32_t last_trade_date = 182;               // ContractData
inline constexpr std::int32_t customer_account = 183;              // PlaceOrder, OpenOrder
inline constexpr std::int32_t professional_customer = 184;         // PlaceOrder, OpenOrder
inline constexpr std::int32_t bond_accrued_interest = 185;         // OpenOrder
inline constexpr std::int32_t ineligibility_reasons = 186;         // ContractData
// PlaceOrder: two fields ("" and the unset integer) that only 187 to 189 take.
inline constexpr std::int32_t place_order_interim_pair = 187;
inline constexpr std::int32_t place_order_interim_pair_gone = 190;
inline constexpr std::int32_t include_overnight = 189;             // PlaceOrder, OpenOrder
inline constexpr std::int32_t manual_order_indicator = 192;        // PlaceOrder
inline constexpr std::int32_t open_order_manual_order_indicator = 193;  // OpenOrder: ext operator, manual indicator
inline constexpr std::int32_t error_time = 194;                    // Error message: no version field, error time
inline constexpr std::int32_t order_state_outside_rth = 195;       // OpenOrder: margin currency, outside-RTH margins,
                                                                   // suggested size, reject reason, allocations
inline constexpr std::int32_t submitter = 198;                     // OpenOrder
inline constexpr std::int32_t imbalance_only = 199;                // PlaceOrder, OpenOrder
// Below these the message carries a version field after its id, so its ids sit one field later.
inline constexpr std::int32_t order_status_without_version = 131;   // OrderStatus (also: market-cap price)
inline constexpr std::int32_t open_order_without_version = 145;     // OpenOrder
inline constexpr std::int32_t place_order_without_version = 145;    // PlaceOrder (written, not read)
inline constexpr std::int32_t contract_data_without_version = 164;  // ContractData
}  // namespace server_versions

namespace features {
inline constexpr ServerFeature security_id_type{"security ID type", server_versions::sec_id_type};  // contract details
inline constexpr ServerFeature trading_class{"trading class", server_versions::trading_class};     // contract details
inline constexpr ServerFeature linking{"linking", server_versions::linking};                       // contract details
inline constexpr ServerFeature bond_issuer_id{"bond issuer ID", server_versions::bond_issuer_id};  // contract details
inline constexpr ServerFeature account_summary{"account summary", 67};
inline constexpr ServerFeature positions{"positions", 67};
inline constexpr ServerFeature pnl{"profit and loss", 127};
inline constexpr ServerFeature matching_symbols{"matching symbols", 108};
}  // namespace features

// ServerVersion(feature minimum, server version, feature text) when the server is older.
std::expected<void, ClientError> check_server_feature(std::int32_t server_version, const ServerFeature& feature);
// ServerVersion(required, server version, text) when the server is older.
std::expected<void, ClientError> check_server_version(std::int32_t server_version, std::int32_t required,
                                                      std::string_view text);
// Simple("unexpected message: {debug name}") for a reply of the wrong kind.
ClientError unexpected_message_text(IncomingMessageId type);

}  // namespace twslink
