// OpenOrder and OrderStatus decoding from hand-written messages.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "twslink/orders/open_order.h"

namespace twslink {
namespace {

using Fields = std::vector<std::string>;

// OpenOrder for order 42 at server version 176, one line per step. The comment gives the
// index of the line's first field.
Fields at_176() {
  // Other tests address fields by their position in this vector, through the constants below or
  // literal indices. Inserting or removing a field here shifts every later position and breaks
  // those tests. Index 66 ("99.5") and index 106 ("101.5") are the two trail-stop readings. Index
  // 117 is the OMS container flag, and index 103 is the condition count.
  return {"5",                                                                  // 0
          "42",                                                                 // 1
          "265598", "AAPL", "STK", "", "0", "", "", "SMART", "USD", "AAPL", "NMS",  // 2
          "BUY",                                                                // 13
          "100", "LMT", "150.25", "",                                           // 14
          "GTC",                                                                // 18
          "oca1", "DU123",                                                      // 19
          "O",                                                                  // 21
          "0",                                                                  // 22
          "ref1",                                                               // 23
          "7",                                                                  // 24
          "1234567", "1", "0", "0.5", "20250321 09:30:00",                      // 25
          "skipped",                                                            // 30
          "grp", "meth", "pct", "prof",                                         // 31
          "model",                                                              // 35
          "20250401 16:00:00",                                                  // 36
          "A",                                                                  // 37
          "", "firm",                                                           // 38
          "1", "loc", "-1",                                                     // 40
          "",                                                                   // 43
          "", "", "", "", "", "0",                                              // 44
          "0",                                                                  // 50
          "0", "0", "",                                                         // 51
          "1",                                                                  // 54
          "x", "y", "z",                                                        // 55
          "0",                                                                  // 58
          "2",                                                                  // 59
          "", "0", "", "", "0", "",                                             // 60
          "99.5", "",                                                           // 66
          "", "",                                                               // 68
          "", "0", "0",                                                         // 70
          "0",                                                                  // 73
          "", "", "",                                                           // 74
          "",                                                                   // 77
          "0",                                                                  // 78
          "", "", "0",                                                          // 79
          "0",                                                                  // 82
          "",                                                                   // 83
          "0", "0",                                                             // 84
          "Submitted",                                                          // 86
          "", "", "", "", "", "",                                               // 87
          "", "", "", "1.5", "1.0", "2.0", "USD",                               // 93
          "warn",                                                               // 100
          "0", "0",                                                             // 101
          "0",                                                                  // 103
          "", "", "101.5", "", "", "", "", "0",                                 // 104
          "", "", "",                                                           // 112
          "", "0", "0",                                                         // 115
          "0", "0", "", "",                                                     // 118
          "0",                                                                  // 122
          "", "", "", "", ""};                                                  // 123
}

// These positions are only valid in an unspliced at_176(). A splice that inserts or removes fields
// before one of them moves it, so tests that splice more than once work from the highest index
// down or recompute the position.
constexpr std::size_t kOpenClose = 21, kOrigin = 22, kRule80A = 37, kShortSaleSlot = 40, kAuction = 43,
                      kOcaType = 54, kTrigger = 59, kVolatilityType = 61, kDeltaNeutralType = 62,
                      kReferencePriceType = 65, kComboLegs = 70, kScale = 74, kHedge = 77, kAlgo = 83,
                      kStatus = 86, kConditions = 103, kTif = 18, kAction = 13, kOrderType = 15;

// Works on a copy, so the caller's vector is unchanged. It erases `remove` fields starting at
// `at`, then inserts `insert` at the same place, and requires at + remove <= size. Example:
// splice(at_176(), 1, 0, {"999"}) adds a field before the id. The id moves to 2 and the OMS flag
// moves from 117 to 118.
Fields splice(Fields f, std::size_t at, std::size_t remove, const Fields& insert) {
  f.erase(f.begin() + static_cast<std::ptrdiff_t>(at), f.begin() + static_cast<std::ptrdiff_t>(at + remove));
  f.insert(f.begin() + static_cast<std::ptrdiff_t>(at), insert.begin(), insert.end());
  return f;
}

// The same version goes both to make_response and to decode_open_order, so each test picks a
// layout with a single number.
std::expected<OrderData, ClientError> decode(int version, Fields fields) {
  return decode_open_order(version, make_response(std::move(fields), version));
}

// What at_176() holds.
OrderData want_176() {
  // Starts from default_contract() and default_tws_order(), then sets only what at_176() carries.
  // Comparing whole structs therefore also checks that the decoder left every other member at its
  // default.
  OrderData d;
  d.order_id = 42;
  Contract& c = d.contract;
  c = default_contract();
  c.contract_id = 265598;
  c.symbol = "AAPL";
  c.currency = "USD";
  c.local_symbol = "AAPL";
  c.trading_class = "NMS";
  TwsOrder& o = d.order;
  o = default_tws_order();
  o.order_id = 42;
  o.action = OrderAction::Buy;
  o.total_quantity = 100;
  o.order_type = "LMT";
  o.limit_price = 150.25;
  o.time_in_force = TimeInForce::Gtc;
  o.oca_group = "oca1";
  o.account = "DU123";
  o.open_close = OpenClose::Open;
  o.order_ref = "ref1";
  o.client_id = 7;
  o.perm_id = 1234567;
  o.outside_rth = true;
  o.discretionary_amount = 0.5;
  o.good_after_time = "20250321 09:30:00";
  o.fa_group = "grp";
  o.fa_method = "meth";
  o.fa_percentage = "pct";
  o.fa_profile = "prof";
  o.model_code = "model";
  o.good_till_date = "20250401 16:00:00";
  o.rule_80a = Rule80A::Agency;
  o.settling_firm = "firm";
  o.short_sale_slot = 1;
  o.designated_location = "loc";
  o.exempt_code = -1;
  o.display_size = 0;
  o.oca_type = 1;
  o.trigger_method = TriggerMethod::Last;
  o.trail_stop_price = 101.5;  // the second reading wins
  // These four are set explicitly, so the expected values do not depend on what
  // default_tws_order() puts there.
  o.basis_points = std::nullopt;
  o.basis_points_type = std::nullopt;
  o.pegged_change_amount = 0.0;
  o.reference_change_amount = 0.0;
  OrderState& s = d.order_state;
  s.status = "Submitted";
  s.commission = 1.5;
  s.min_commission = 1.0;
  s.max_commission = 2.0;
  s.commission_currency = "USD";
  s.warning_text = "warn";
  return d;
}

// Contract, state and order are compared separately, so a failure shows which of the three
// differs.
TEST(OpenOrder, DecodesEveryFieldAt176) {
  auto d = decode(176, at_176());
  ASSERT_TRUE(d.has_value()) << d.error().text();
  EXPECT_EQ(d->contract, want_176().contract);
  EXPECT_EQ(d->order_state, want_176().order_state);
  EXPECT_EQ(d->order, want_176().order);
  EXPECT_EQ(d->order_id, 42);
}

TEST(OpenOrder, VersionFieldOnlyBelow145AndNoOmsFlag) {
  // 144: a version field after the id, and the message ends without the OMS flag.
  Fields f = splice(at_176(), 1, 0, {"999"});
  // Inserting the version field at 1 moved the flag from 117 to 118. Erasing it makes the message
  // end where the 144 layout ends.
  f = splice(f, 118, 1, {});  // OMS container flag (index 117 before the version was added)
  auto d = decode(144, f);
  ASSERT_TRUE(d.has_value()) << d.error().text();
  EXPECT_EQ(d->order, want_176().order);

  // 145 reads the same fields as 176 up to the OMS flag; the later ones are extra and ignored.
  Fields at145 = at_176();
  // Sets the OMS flag at its unshifted index. Fields 118 to 127 remain and 145 leaves them unread,
  // so duration keeps its unset value.
  at145[117] = "1";
  d = decode(145, at145);
  ASSERT_TRUE(d.has_value()) << d.error().text();
  EXPECT_TRUE(d->order.is_oms_container);
  EXPECT_EQ(d->order.duration, std::nullopt);
}

TEST(OpenOrder, OlderServersReadFewerGroups) {
  // 141: a version field, no margin figures before and change (from 142), and the message
  // ends with the flag of 141.
  Fields at141 = at_176();
  // Keeps fields 0 to 116 and drops the OMS flag and everything after it.
  at141.resize(117);
  // Drops the six empty fields after the status (87 to 92). This is done before the version is
  // inserted at 1, so 87 still has its at_176() meaning.
  at141 = splice(at141, 87, 6, {});
  // The version field goes in last, because it would shift every index used above.
  at141 = splice(at141, 1, 0, {"30"});
  auto d = decode(141, at141);
  ASSERT_TRUE(d.has_value()) << d.error().text();
  EXPECT_EQ(d->order, want_176().order);
  EXPECT_EQ(d->order_state, want_176().order_state);

  // 101: nor the model code (from 103), the conditions and adjusted-order fields (from 102)
  // or anything after them; the trail stop price is read once.
  Fields at101 = at_176();
  // Keeps fields 0 to 102. The condition count, the PEG-bench and adjusted-order area and the
  // second trail-stop reading at 106 all go.
  at101.resize(kConditions);
  at101 = splice(at101, 87, 6, {});
  // Removes the model code at 35. The version is inserted after this for the same reason as in the
  // 141 case.
  at101 = splice(at101, 35, 1, {});
  at101 = splice(at101, 1, 0, {"30"});
  d = decode(101, at101);
  ASSERT_TRUE(d.has_value()) << d.error().text();
  OrderData want = want_176();
  want.order.model_code = "";
  // Only the first reading, index 66, is present in this message.
  want.order.trail_stop_price = 99.5;
  EXPECT_EQ(d->order, want.order);
  EXPECT_EQ(d->order_state, want.order_state);

  // The same message read at 102 misses its condition count.
  auto cut = decode(102, at101);
  // The 102 layout expects a condition count right after the last field of the 101 message. The
  // decoder reports the end of message instead of defaulting the count.
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().text(), "error occurred: expected int and found end of message");
}

TEST(OpenOrder, ThreeFaTextsFrom177) {
  // Removes "prof" at 34. From 177 the decoder reads only group, method and percentage, so "model"
  // lines up with the model code again.
  Fields f = splice(at_176(), 34, 1, {});
  auto d = decode(177, f);
  ASSERT_TRUE(d.has_value()) << d.error().text();
  OrderData want = want_176();
  want.order.fa_profile = "";
  EXPECT_EQ(d->order, want.order);

  // Read with 176, the same message puts "model" in the profile and shifts every later field.
  auto shifted = decode(176, f);
  // Either outcome is accepted here: a decode error, or a decoded order that differs from
  // want_176().
  ASSERT_TRUE(!shifted.has_value() || shifted->order != want_176().order);
}

TEST(OpenOrder, EveryLaterGroupAt199) {
  // After this removal the commission currency sits at 98 instead of 99.
  Fields f = splice(at_176(), 34, 1, {});  // no FA profile from 177
  // After the commission currency (index 98 now): margin currency, the outside-RTH
  // figures, suggested size, reject reason and one allocation.
  f = splice(f, 99, 0, {"USD", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "rej",
                        "1", "DU1", "100", "", "200", "50", "40", "1"});
  // These eight fields map in order to customer account, professional flag, bond accrued interest,
  // include-overnight flag, operator, manual order indicator, submitter and imbalance-only flag.
  // The final "extra" and "fields" check that trailing fields past the last group are tolerated.
  for (std::string s : {"cust", "1", "12.5", "1", "op", "1", "me", "1", "extra", "fields"}) f.push_back(s);
  auto d = decode(199, f);
  ASSERT_TRUE(d.has_value()) << d.error().text();
  OrderData want = want_176();
  want.order.fa_profile = "";
  want.order.customer_account = "cust";
  want.order.professional_customer = true;
  want.order.bond_accrued_interest = "12.5";
  want.order.include_overnight = true;
  want.order.ext_operator = "op";
  want.order.manual_order_indicator = 1;
  want.order.submitter = "me";
  want.order.imbalance_only = true;
  OrderState& s = want.order_state;
  s.margin_currency = "USD";
  s.init_margin_before_outside_rth = 1;
  s.maint_margin_before_outside_rth = 2;
  s.equity_with_loan_before_outside_rth = 3;
  s.init_margin_change_outside_rth = 4;
  s.maint_margin_change_outside_rth = 5;
  s.equity_with_loan_change_outside_rth = 6;
  s.init_margin_after_outside_rth = 7;
  s.maint_margin_after_outside_rth = 8;
  s.equity_with_loan_after_outside_rth = 9;
  s.suggested_size = 10;
  s.reject_reason = "rej";
  // The empty field in the allocation became nullopt for position_desired, and the last "1" became
  // is_monetary. The allocation count "1" before "DU1" means exactly one allocation is read.
  s.order_allocations = {OrderAllocation{.account = "DU1", .position = 100, .position_desired = std::nullopt,
                                         .position_after = 200, .desired_alloc_qty = 50, .allowed_alloc_qty = 40,
                                         .is_monetary = true}};
  EXPECT_EQ(d->order, want.order);
  EXPECT_EQ(d->order_state, want.order_state);
}

TEST(OpenOrder, CodesOutsideTheirRangesAreMapped) {
  // Each case overwrites one field of a fresh at_176() and checks how the decoder maps that text.
  // Out-of-range codes are clamped or defaulted, while in-range codes pass through.
  struct Case {
    std::size_t index;
    std::string text;
    std::function<bool(const TwsOrder&)> holds;
  };
  // Worked examples: TIF "XYZ" gives Day; OCA type 7 gives 0 but 3 stays 3; auction 9 gives 1,
  // while 2147483647 and 0 give 0; volatility "" gives 0 and 5 gives 1; trigger 5 and 6 give
  // Default while 8 gives Midpoint; an unknown Rule 80A or open/close letter gives nullopt.
  const std::vector<Case> cases = {
      {kTif, "XYZ", [](const TwsOrder& o) { return o.time_in_force == TimeInForce::Day; }},
      {kTif, "AUC", [](const TwsOrder& o) { return o.time_in_force == TimeInForce::Auc; }},
      {kOrigin, "2", [](const TwsOrder& o) { return o.origin == Origin::Customer; }},
      {kOrigin, "1", [](const TwsOrder& o) { return o.origin == Origin::Firm; }},
      {kOcaType, "7", [](const TwsOrder& o) { return o.oca_type == 0; }},
      {kOcaType, "3", [](const TwsOrder& o) { return o.oca_type == 3; }},
      {kShortSaleSlot, "5", [](const TwsOrder& o) { return o.short_sale_slot == 0; }},
      {kShortSaleSlot, "2", [](const TwsOrder& o) { return o.short_sale_slot == 2; }},
      {kAuction, "9", [](const TwsOrder& o) { return o.auction_strategy == 1; }},
      {kAuction, "3", [](const TwsOrder& o) { return o.auction_strategy == 3; }},
      {kAuction, "0", [](const TwsOrder& o) { return o.auction_strategy == 0; }},
      {kAuction, "2147483647", [](const TwsOrder& o) { return o.auction_strategy == 0; }},
      {kVolatilityType, "5", [](const TwsOrder& o) { return o.volatility_type == 1; }},
      {kVolatilityType, "2", [](const TwsOrder& o) { return o.volatility_type == 2; }},
      {kVolatilityType, "", [](const TwsOrder& o) { return o.volatility_type == 0; }},
      {kReferencePriceType, "9", [](const TwsOrder& o) { return o.reference_price_type == 1; }},
      {kTrigger, "5", [](const TwsOrder& o) { return o.trigger_method == TriggerMethod::Default; }},
      {kTrigger, "6", [](const TwsOrder& o) { return o.trigger_method == TriggerMethod::Default; }},
      {kTrigger, "8", [](const TwsOrder& o) { return o.trigger_method == TriggerMethod::Midpoint; }},
      {kRule80A, "X", [](const TwsOrder& o) { return !o.rule_80a.has_value(); }},
      {kRule80A, "N", [](const TwsOrder& o) { return o.rule_80a == Rule80A::AgentOtherMemberPt; }},
      {kOpenClose, "X", [](const TwsOrder& o) { return !o.open_close.has_value(); }},
      {kOpenClose, "C", [](const TwsOrder& o) { return o.open_close == OpenClose::Close; }},
      {kAction, "SSHORT", [](const TwsOrder& o) { return o.action == OrderAction::SellShort; }},
  };
  for (const auto& c : cases) {
    Fields f = at_176();
    f[c.index] = c.text;
    auto d = decode(176, f);
    ASSERT_TRUE(d.has_value()) << c.index << "=" << c.text << ": " << d.error().text();
    EXPECT_TRUE(c.holds(d->order)) << c.index << "=" << c.text;
    // Replacing one field never changes the field count, so the warning text still being "warn"
    // proves that no case made the decoder read more or fewer fields.
    EXPECT_EQ(d->order_state.warning_text, "warn") << c.index << "=" << c.text;  // nothing shifted
  }
}

TEST(OpenOrder, OptionalGroupsAreReadOnlyWhenSwitchedOn) {
  // Delta-neutral details follow a non-empty delta-neutral order type.
  auto d = decode(176, splice(at_176(), kDeltaNeutralType, 2,
                              {"LMT", "1.25", "5", "firm", "acct", "IB", "O", "1", "2", "dloc"}));
  // The empty type at 62 and the field after it are replaced by ten fields. That is the type plus
  // nine more, so the message grows by eight. The test checks eight of them.
  ASSERT_TRUE(d.has_value()) << d.error().text();
  EXPECT_EQ(d->order.delta_neutral_order_type, "LMT");
  EXPECT_EQ(d->order.delta_neutral_aux_price, 1.25);
  EXPECT_EQ(d->order.delta_neutral_con_id, 5);
  EXPECT_EQ(d->order.delta_neutral_clearing_intent, "IB");
  EXPECT_EQ(d->order.delta_neutral_open_close, "O");
  EXPECT_TRUE(d->order.delta_neutral_short_sale);
  EXPECT_EQ(d->order.delta_neutral_short_sale_slot, 2);
  EXPECT_EQ(d->order.delta_neutral_designated_location, "dloc");
  EXPECT_EQ(d->order_state.warning_text, "warn");

  // Combo legs and their prices, then smart-routing pairs.
  d = decode(176, splice(at_176(), kComboLegs, 4,
                         {"desc", "2", "1", "1", "BUY", "SMART", "0", "0", "", "-1", "2", "2", "SELL", "SMART", "3",
                          "1", "x", "4", "2", "1.5", "", "1", "NonGuaranteed", "1"}));
  // The fields at 70 to 73 are the description, the leg count, the leg-price count and the
  // routing-pair count. Each leg takes eight fields: con id, ratio, action, exchange, open/close,
  // short-sale slot, designated location and exempt code. An empty leg price becomes nullopt.
  ASSERT_TRUE(d.has_value()) << d.error().text();
  EXPECT_EQ(d->contract.combo_legs_description, "desc");
  EXPECT_EQ(d->contract.combo_legs,
            (std::vector<ComboLeg>{
                {.con_id = 1, .ratio = 1, .action = "BUY", .exchange = "SMART", .open_close = 0, .exempt_code = -1},
                {.con_id = 2, .ratio = 2, .action = "SELL", .exchange = "SMART", .open_close = 3,
                 .short_sale_slot = 1, .designated_location = "x", .exempt_code = 4}}));
  EXPECT_EQ(d->order.order_combo_legs, (std::vector<std::optional<double>>{1.5, std::nullopt}));
  EXPECT_EQ(d->order.smart_combo_routing_params, (std::vector<TagValue>{{"NonGuaranteed", "1"}}));

  // Scale adjustments follow a positive increment only.
  d = decode(176, splice(at_176(), kScale, 3, {"100", "50", "0.05", "0.01", "60", "0.1", "1", "10", "5", "1"}));
  // A positive third field (increment 0.05) pulls in seven more fields, of which the interval "60"
  // and the final random-percent flag are checked. With increment "0", nothing more is read and
  // "warn" stays aligned.
  ASSERT_TRUE(d.has_value()) << d.error().text();
  EXPECT_EQ(d->order.scale_price_adjust_interval, 60);
  EXPECT_TRUE(d->order.scale_random_percent);
  d = decode(176, splice(at_176(), kScale, 3, {"100", "50", "0"}));
  ASSERT_TRUE(d.has_value()) << d.error().text();
  EXPECT_EQ(d->order.scale_price_increment, 0.0);
  EXPECT_EQ(d->order_state.warning_text, "warn");

  // Hedge parameter after a non-empty hedge type; algo params after a non-empty strategy.
  d = decode(176, splice(at_176(), kHedge, 1, {"D", "0.5"}));
  // "D" is a non-empty hedge type, so "0.5" is read as its parameter. With the empty type at_176()
  // holds, no parameter field exists.
  ASSERT_TRUE(d.has_value()) << d.error().text();
  EXPECT_EQ(d->order.hedge_param, "0.5");
  // Strategy, then a pair count of 1, then one tag and value.
  d = decode(176, splice(at_176(), kAlgo, 1, {"Adaptive", "1", "adaptivePriority", "Normal"}));
  ASSERT_TRUE(d.has_value()) << d.error().text();
  EXPECT_EQ(d->order.algo_params, (std::vector<TagValue>{{"adaptivePriority", "Normal"}}));

  // Delta-neutral contract.
  d = decode(176, splice(at_176(), 82, 1, {"1", "12", "0.5", "10.25"}));
  // Index 82 is the delta-neutral contract flag. Set to "1", it is followed by con id, delta and
  // price. The status check confirms the fields after it are still aligned.
  ASSERT_TRUE(d.has_value()) << d.error().text();
  EXPECT_EQ(d->contract.delta_neutral_contract, (DeltaNeutralContract{.con_id = 12, .delta = 0.5, .price = 10.25}));
  EXPECT_EQ(d->order_state.status, "Submitted");
}

TEST(OpenOrder, PegToBenchmarkReadsFiveMoreFields) {
  Fields f = at_176();
  f[kOrderType] = "PEG BENCH";
  // The five fields go before the condition count at 103: contract id, decrease flag, pegged
  // change, reference change (empty, so nullopt) and exchange. They are read only because the
  // order type is "PEG BENCH".
  f = splice(f, kConditions, 0, {"12345", "1", "0.5", "", "ISLAND"});
  auto d = decode(176, f);
  ASSERT_TRUE(d.has_value()) << d.error().text();
  EXPECT_EQ(d->order.reference_contract_id, 12345);
  EXPECT_TRUE(d->order.is_pegged_change_amount_decrease);
  EXPECT_EQ(d->order.pegged_change_amount, 0.5);
  EXPECT_EQ(d->order.reference_change_amount, std::nullopt);
  EXPECT_EQ(d->order.reference_exchange_id, "ISLAND");
  // The second trail-stop reading still lands on 101.5, so exactly five fields were consumed.
  EXPECT_EQ(d->order.trail_stop_price, 101.5);

  Fields mid = at_176();
  mid[kOrderType] = "PEG MID";
  d = decode(176, mid);
  ASSERT_TRUE(d.has_value()) << d.error().text();
  // "PEG MID" does not trigger the extra fields, so the reference contract id keeps its default of
  // 0.
  EXPECT_EQ(d->order.reference_contract_id, 0);
}

TEST(OpenOrder, ConditionsOfEveryTypeAndTheirFlags) {
  // The count is followed by six conditions, each starting with its type code and conjunction
  // flag, and then the ignore-RTH and cancel-order flags. Price, volume and percent-change
  // conditions carry con id, exchange and an is-more flag before their value.
  auto d = decode(176, splice(at_176(), kConditions, 1,
                              {"6",
                               "1", "1", "265598", "SMART", "1", "150.5", "5",
                               "3", "0", "1", "20250321 10:00:00",
                               "4", "1", "0", "30",
                               "5", "1", "STK", "SMART", "AAPL",
                               "6", "0", "265598", "SMART", "1", "100000",
                               "7", "1", "265598", "SMART", "0", "2.5",
                               "1", "0"}));
  ASSERT_TRUE(d.has_value()) << d.error().text();
  EXPECT_EQ(d->order.conditions,
            (std::vector<OrderCondition>{
                PriceCondition{.conjunction = true, .con_id = 265598, .exchange = "SMART", .is_more = true,
                               .price = 150.5, .trigger_method = TriggerMethod::Default},  // code 5 is unknown
                TimeCondition{.conjunction = false, .is_more = true, .time = "20250321 10:00:00"},
                MarginCondition{.conjunction = true, .is_more = false, .percent = 30},
                ExecutionCondition{.conjunction = true, .security_type = "STK", .exchange = "SMART", .symbol = "AAPL"},
                VolumeCondition{.conjunction = false, .con_id = 265598, .exchange = "SMART", .is_more = true,
                                .volume = 100000},
                PercentChangeCondition{.conjunction = true, .con_id = 265598, .exchange = "SMART", .is_more = false,
                                       .change_percent = 2.5}}));
  EXPECT_TRUE(d->order.conditions_ignore_rth);
  EXPECT_FALSE(d->order.conditions_cancel_order);
  EXPECT_EQ(d->order.trail_stop_price, 101.5);

  // A count of 0 (at_176) reads no flags; a negative count reads nothing either.
  d = decode(176, splice(at_176(), kConditions, 1, {"-2"}));
  ASSERT_TRUE(d.has_value()) << d.error().text();
  EXPECT_TRUE(d->order.conditions.empty());
  // A negative count reads no conditions and no flags, so the later fields still line up.
  EXPECT_EQ(d->order.trail_stop_price, 101.5);
}

TEST(OpenOrder, TrailStopPriceIsReadTwiceFrom102) {
  Fields f = at_176();
  // Index 106 is the second reading; the first, "99.5", sits at 66.
  f[106] = "";  // second reading absent: it still replaces the first
  auto d = decode(176, f);
  ASSERT_TRUE(d.has_value()) << d.error().text();
  EXPECT_EQ(d->order.trail_stop_price, std::nullopt);
}

TEST(OpenOrder, DecodingFailures) {
  struct Case {
    std::string name;
    Fields fields;
    std::string text;
    ClientErrorKind kind;
  };
  // "buy" in lowercase is rejected even though "BUY" decodes, which shows the action match is
  // case-sensitive.
  Fields unknown_action = at_176();
  unknown_action[kAction] = "buy";
  Fields cut = at_176();
  // Keeps fields up to and including the status at 86, so the next optional double is missing.
  cut.resize(kStatus + 1);
  Fields bad_quantity = at_176();
  // The quantity field is index 14. The error text reports it as 15, just as "x42" at index 1 is
  // reported as 2 in the OrderStatus test.
  bad_quantity[14] = "1O0";
  // Each combo case replaces the description and leg count with a single leg whose open/close is 4
  // or -1. Both are outside 0 to 3, and the decoder fails instead of clamping as it does for the
  // codes tested above.
  const std::vector<Case> cases = {
      {"unknown action", unknown_action, "not implemented", ClientErrorKind::NotImplemented},
      {"combo open/close above 3",
       splice(at_176(), kComboLegs, 2, {"", "1", "1", "1", "BUY", "SMART", "4", "0", "", "-1"}),
       "error occurred: unsupported value: 4", ClientErrorKind::Simple},
      {"combo open/close below 0",
       splice(at_176(), kComboLegs, 2, {"", "1", "1", "1", "BUY", "SMART", "-1", "0", "", "-1"}),
       "error occurred: unsupported value: -1", ClientErrorKind::Simple},
      {"unknown condition type", splice(at_176(), kConditions, 1, {"1", "2", "1", "x"}),
       "parse error: 0 - 2 - Unknown condition type", ClientErrorKind::Parse},
      {"cut after the order-state status", cut,
       "error occurred: expected optional double and found end of message", ClientErrorKind::Simple},
      {"quantity that does not parse", bad_quantity, "parse error: 15 - 1O0 - invalid float literal",
       ClientErrorKind::Parse},
      {"empty message", {}, "error occurred: expected int and found end of message", ClientErrorKind::Simple},
  };
  for (const auto& c : cases) {
    // Each case is decoded at 176. An error must carry both the expected kind and the exact text.
    auto d = decode(176, c.fields);
    ASSERT_FALSE(d.has_value()) << c.name;
    EXPECT_EQ(d.error().kind(), c.kind) << c.name;
    EXPECT_EQ(d.error().text(), c.text) << c.name;
  }
}

TEST(OrderStatus, VersionFieldBelow131AndMarketCapFrom131) {
  // Below 131 a version field follows the first field and the message has no market-cap price, so
  // market_cap_price stays 0.
  auto at130 = decode_order_status(
      130, make_response({"3", "1", "42", "Filled", "100", "0", "150.25", "1234567", "0", "150.5", "7", "why"}, 130));
  ASSERT_TRUE(at130.has_value()) << at130.error().text();
  EXPECT_EQ(*at130, (OrderStatusUpdate{.order_id = 42, .status = "Filled", .filled = 100, .remaining = 0,
                                       .average_fill_price = 150.25, .last_fill_price = 150.5,
                                       .market_cap_price = 0, .perm_id = 1234567, .parent_id = 0,
                                       .client_id = 7, .why_held = "why"}));

  auto at131 = decode_order_status(
      131, make_response({"3", "42", "Submitted", "40", "60", "150", "1234567", "9", "150", "7", "", "149.5"}, 131));
  ASSERT_TRUE(at131.has_value()) << at131.error().text();
  EXPECT_EQ(at131->order_id, 42);
  EXPECT_EQ(at131->status, "Submitted");
  EXPECT_EQ(at131->remaining, 60);
  EXPECT_EQ(at131->parent_id, 9);
  EXPECT_EQ(at131->market_cap_price, 149.5);

  // The 130 layout read at 131 misses its market-cap price.
  auto short_131 = decode_order_status(
      131, make_response({"3", "42", "Filled", "100", "0", "150.25", "1234567", "0", "150.5", "7", "why"}, 131));
  ASSERT_FALSE(short_131.has_value());
  EXPECT_EQ(short_131.error().text(), "error occurred: expected double and found end of message");

  // The id field does not parse as an integer, and the error names its text.
  auto bad = decode_order_status(131, make_response({"3", "x42"}, 131));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "parse error: 2 - x42 - invalid digit found in string");
}

}  // namespace
}  // namespace twslink
