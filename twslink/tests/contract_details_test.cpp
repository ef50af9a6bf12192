// RequestContractData frames and ContractData decoding, field by field.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "twslink/contracts/contract.h"
#include "twslink/contracts/contract_details.h"
#include "twslink/transport/reply.h"
#include "twslink/transport/response_stream.h"

namespace twslink {
namespace {

using Fields = std::vector<std::string>;
using namespace std::chrono;

// The contract id is set after build, so it reaches the frame at versions that send it; the
// primary exchange is set only when given.
Contract aapl(std::string primary = "") {
  ContractBuilder b = ContractBuilder::stock("AAPL");
  if (!primary.empty()) b.primary_exchange = primary;
  Contract c = b.build();
  c.contract_id = 265598;
  return c;
}

TEST(RequestContractData, FramesAtEachServerVersion) {
  struct Case {
    int version;
    Contract contract;
    Fields frame;
  };
  // Same stock with other exchanges, to show which exchanges get the primary joined to them at
  // version 72.
  Contract best = aapl("ARCA");
  best.exchange = "BEST";
  Contract island = aapl("ARCA");
  island.exchange = "ISLAND";
  Contract bond = aapl();
  bond.issuer_id = "e123";
  // Each version row adds or moves fields. At 37 the contract id comes first, and at 40 the
  // request id 9000 is added. At 72 the exchange appears and a primary joins it as "SMART:ARCA" or
  // "BEST:ARCA" but not after ISLAND. At 75 the primary gets its own field, and at 176 the issuer
  // id comes last.
  const std::vector<Case> cases = {
      {14, aapl(), {"9", "8", "AAPL", "STK", "", "0", "", "USD", ""}},
      {15, aapl(), {"9", "8", "AAPL", "STK", "", "0", "", "", "USD", ""}},
      {31, aapl(), {"9", "8", "AAPL", "STK", "", "0", "", "", "USD", "", "0"}},
      {36, aapl(), {"9", "8", "AAPL", "STK", "", "0", "", "", "USD", "", "0"}},
      {37, aapl(), {"9", "8", "265598", "AAPL", "STK", "", "0", "", "", "USD", "", "0"}},
      {40, aapl(), {"9", "8", "9000", "265598", "AAPL", "STK", "", "0", "", "", "USD", "", "0"}},
      {69, aapl(), {"9", "8", "9000", "265598", "AAPL", "STK", "", "0", "", "", "USD", "", "", "0", "", ""}},
      {72, aapl(), {"9", "8", "9000", "265598", "AAPL", "STK", "", "0", "", "", "SMART", "USD", "", "", "0", "", ""}},
      {72, aapl("ARCA"),
       {"9", "8", "9000", "265598", "AAPL", "STK", "", "0", "", "", "SMART:ARCA", "USD", "", "", "0", "", ""}},
      {72, best, {"9", "8", "9000", "265598", "AAPL", "STK", "", "0", "", "", "BEST:ARCA", "USD", "", "", "0", "", ""}},
      {72, island, {"9", "8", "9000", "265598", "AAPL", "STK", "", "0", "", "", "ISLAND", "USD", "", "", "0", "", ""}},
      {75, aapl("ARCA"),
       {"9", "8", "9000", "265598", "AAPL", "STK", "", "0", "", "", "SMART", "ARCA", "USD", "", "", "0", "", ""}},
      {176, bond,
       {"9", "8", "9000", "265598", "AAPL", "STK", "", "0", "", "", "SMART", "", "USD", "", "", "0", "", "", "e123"}},
  };
  for (const auto& c : cases) {
    // Each contract must pass the feature check at its version before the frame is compared.
    ASSERT_TRUE(check_contract_details_features(c.contract, c.version)) << c.version;
    EXPECT_EQ(encode_request_contract_data(9000, c.contract, c.version).fields(), c.frame) << c.version;
  }
}

TEST(RequestContractData, BuiltStockAt176) {
  Contract c = ContractBuilder::stock("AAPL").build();
  // An unset contract id goes out as "0", and an unset issuer id as an empty last field.
  EXPECT_EQ(encode_request_contract_data(9001, c, 176).fields(),
            (Fields{"9", "8", "9001", "0", "AAPL", "STK", "", "0", "", "", "SMART", "", "USD", "", "", "0", "", "",
                    ""}));
}

TEST(RequestContractData, FeatureChecksInOrder) {
  struct Case {
    int version;
    Contract contract;
    std::string text;  // empty: passes
  };
  Contract sec_id = aapl();
  sec_id.sec_id_type = "ISIN";
  Contract trading_class = aapl();
  trading_class.trading_class = "NMS";
  Contract issuer = aapl();
  issuer.issuer_id = "e1";
  Contract all = aapl("ARCA");
  all.sec_id = "x";
  all.trading_class = "NMS";
  all.issuer_id = "e1";
  // Only the first failing feature is reported, in the order security ID, trading class, linking,
  // issuer. So "all" at 44 reports the security ID although linking and issuer are also unmet.
  // Setting sec_id alone, not just sec_id_type, also needs 45, and a primary exchange needs 70.
  const std::vector<Case> cases = {
      {44, sec_id, "server version 45 required, got 44: security ID type"},
      {45, sec_id, ""},
      {67, trading_class, "server version 68 required, got 67: trading class"},
      {68, trading_class, ""},
      {69, aapl("ARCA"), "server version 70 required, got 69: linking"},
      {70, aapl("ARCA"), ""},
      {175, issuer, "server version 176 required, got 175: bond issuer ID"},
      {176, issuer, ""},
      {44, all, "server version 45 required, got 44: security ID type"},
      {69, all, "server version 70 required, got 69: linking"},
      {175, all, "server version 176 required, got 175: bond issuer ID"},
  };
  for (const auto& c : cases) {
    auto r = check_contract_details_features(c.contract, c.version);
    if (c.text.empty()) {
      EXPECT_TRUE(r.has_value()) << c.version;
    } else {
      ASSERT_FALSE(r.has_value()) << c.version << " " << c.text;
      // A failed check is a ServerVersion error and carries the required and actual versions.
      EXPECT_TRUE(r.error().is(ClientErrorKind::ServerVersion));
      EXPECT_EQ(r.error().text(), c.text);
    }
  }
}

std::expected<ContractDetails, ClientError> decode(int version, Fields fields) {
  // Wraps the fields in a response at the given version; the decoder reads them with the same
  // version.
  ResponseMessage m = make_response(std::move(fields), version);
  return decode_contract_data(version, m);
}

// A stock reply at 163 with message version 8: every message-version group, the integer
// skipped from 110 and the number skipped at exactly 163.
const Fields kAt163 = {"10", "8", "9000",
                       "AAPL", "STK", "20250321 16:00:00 US/Eastern",
                       "0", "", "SMART", "USD", "AAPL", "NMS", "NMS", "265598", "0.01",
                       "777",
                       "", "ACTIVETIM,AD,", "SMART,ARCA",
                       "1", "42", "APPLE INC", "NASDAQ",
                       "", "Technology", "Computers", "Hardware", "US/Eastern",
                       "20250321:0930-20250321:1600;20250322:CLOSED", "20250321:0930-20250321:1600",
                       "rule", "1.5",
                       "2", "ISIN", "US0378331005", "CUSIP", "037833100",
                       "1", "AAPL", "STK", "26,26", "20250321", "COMMON",
                       "0.0001"};

TEST(ContractData, AllGroupsAt163) {
  // The last-trade text splits into date and time, and the zone part is dropped. The order types
  // split on commas and keep the empty piece after the trailing comma. Trading hours split on
  // semicolons.
  auto d = decode(163, kAt163);
  ASSERT_TRUE(d.has_value()) << d.error().text();
  EXPECT_EQ(d->contract.symbol, "AAPL");
  EXPECT_EQ(d->contract.security_type, SecurityType::Stock);
  EXPECT_EQ(d->contract.last_trade_date_or_contract_month, "20250321");
  EXPECT_EQ(d->last_trade_time, "16:00:00");
  EXPECT_FALSE(d->contract.last_trade_date.has_value());  // not on the wire before 182
  EXPECT_EQ(d->contract.exchange, "SMART");
  EXPECT_EQ(d->contract.currency, "USD");
  EXPECT_EQ(d->contract.local_symbol, "AAPL");
  EXPECT_EQ(d->market_name, "NMS");
  EXPECT_EQ(d->contract.trading_class, "NMS");
  EXPECT_EQ(d->contract.contract_id, 265598);
  EXPECT_EQ(d->min_tick, 0.01);
  EXPECT_EQ(d->contract.multiplier, "");
  EXPECT_EQ(d->order_types, (Fields{"ACTIVETIM", "AD", ""}));
  EXPECT_EQ(d->valid_exchanges, (Fields{"SMART", "ARCA"}));
  EXPECT_EQ(d->price_magnifier, 1);
  EXPECT_EQ(d->under_contract_id, 42);
  EXPECT_EQ(d->long_name, "APPLE INC");
  EXPECT_EQ(d->contract.primary_exchange, "NASDAQ");
  EXPECT_EQ(d->industry, "Technology");
  EXPECT_EQ(d->category, "Computers");
  EXPECT_EQ(d->subcategory, "Hardware");
  EXPECT_EQ(d->time_zone_id, "US/Eastern");
  EXPECT_EQ(d->trading_hours, (Fields{"20250321:0930-20250321:1600", "20250322:CLOSED"}));
  EXPECT_EQ(d->liquid_hours, (Fields{"20250321:0930-20250321:1600"}));
  EXPECT_EQ(d->ev_rule, "rule");
  EXPECT_EQ(d->ev_multiplier, 1.5);
  EXPECT_EQ(d->sec_id_list, (std::vector<TagValue>{{"ISIN", "US0378331005"}, {"CUSIP", "037833100"}}));
  EXPECT_EQ(d->agg_group, 1);
  EXPECT_EQ(d->under_symbol, "AAPL");
  EXPECT_EQ(d->under_security_type, "STK");
  EXPECT_EQ(d->market_rule_ids, (Fields{"26", "26"}));
  EXPECT_EQ(d->real_expiration_date, "20250321");
  EXPECT_EQ(d->stock_type, "COMMON");
  EXPECT_EQ(d->min_size, 0);  // sizes only from 164
}

TEST(ContractData, MessageVersion6At163ReadsNoEvRuleNorSecIds) {
  // Message version 6 has no ev rule, ev multiplier or sec-id group, so "3" right after the hours
  // is read as the agg group.
  const Fields fields = {"10", "6", "9000",
                         "AAPL", "STK", "",
                         "0", "", "SMART", "USD", "AAPL", "NMS", "NMS", "265598", "0.01",
                         "777",
                         "", "LMT", "SMART",
                         "1", "0", "APPLE INC", "NASDAQ",
                         "", "Technology", "Computers", "Hardware", "US/Eastern", "", "",
                         "3", "AAPL", "STK", "26", "", "COMMON",
                         "0.5"};
  auto d = decode(163, fields);
  ASSERT_TRUE(d.has_value()) << d.error().text();
  EXPECT_EQ(d->ev_rule, "");
  EXPECT_TRUE(d->sec_id_list.empty());
  EXPECT_EQ(d->agg_group, 3);
  EXPECT_EQ(d->market_rule_ids, (Fields{"26"}));
  EXPECT_EQ(d->stock_type, "COMMON");
  // Empty trading-hours text still splits into one empty element.
  EXPECT_EQ(d->trading_hours, (Fields{""}));
}

TEST(ContractData, OldMessageVersionsReadFewerGroups) {
  // Message version 1 (no request id field), server 100: nothing after the valid exchanges
  // but the server-version groups below 110 (none).
  const Fields v1 = {"10", "1", "AAPL", "STK", "", "0", "", "SMART", "USD", "AAPL", "NMS", "NMS", "265598", "0.01",
                     "", "LMT", "SMART"};
  // Version 1 has no request id, so the symbol is at index 2, and everything after the valid
  // exchanges stays at its default.
  auto d = decode(100, v1);
  ASSERT_TRUE(d.has_value()) << d.error().text();
  EXPECT_EQ(d->contract.contract_id, 265598);
  EXPECT_EQ(d->price_magnifier, 0);
  EXPECT_EQ(d->long_name, "");

  // Message version 4: request id, price magnifier and underlying id, no long name.
  const Fields v4 = {"10", "4", "9000", "AAPL", "STK", "", "0", "", "SMART", "USD", "AAPL", "NMS", "NMS", "265598",
                     "0.01", "", "LMT", "SMART", "2", "77"};
  // Version 4 adds the request id and, after the valid exchanges, the price magnifier and under
  // contract id, but no long name or primary exchange.
  d = decode(100, v4);
  ASSERT_TRUE(d.has_value()) << d.error().text();
  EXPECT_EQ(d->price_magnifier, 2);
  EXPECT_EQ(d->under_contract_id, 77);
  EXPECT_EQ(d->contract.primary_exchange, "");
}

// From 164: no version field, no skipped integer, three sizes.
Fields at_164_head(std::string type = "STK") {
  // Index 4 holds the last-trade text, index 12 the contract id, and the last three fields the
  // minimum size, size increment and suggested size increment.
  return {"10", "9000",
          "AAPL", type, "202503",
          "0", "", "SMART", "USD", "AAPL", "NMS", "NMS", "265598", "0.01",
          "", "LMT", "SMART",
          "1", "0", "APPLE INC", "NASDAQ",
          "", "Technology", "Computers", "Hardware", "US/Eastern", "", "",
          "", "",
          "0",
          "1", "AAPL", "STK", "26", "", "COMMON",
          "1", "0.5", "100"};
}

TEST(ContractData, SizesFrom164) {
  // The same head decodes at 164 and 176, which shows the layout does not change between them for
  // a stock.
  for (int version : {164, 176}) {
    auto d = decode(version, at_164_head());
    ASSERT_TRUE(d.has_value()) << version << d.error().text();
    EXPECT_EQ(d->contract.last_trade_date_or_contract_month, "202503");
    EXPECT_EQ(d->last_trade_time, "");
    EXPECT_EQ(d->min_size, 1);
    EXPECT_EQ(d->size_increment, 0.5);
    EXPECT_EQ(d->suggested_size_increment, 100);
  }
}

TEST(ContractData, FundFieldsOnlyForFundsFrom179) {
  Fields fund = at_164_head("FUND");
  // Seventeen fund fields read after the sizes. The three booleans are "1", "0" and "1"; "Y" and
  // "003" are codes that map to 2 and 4.
  const Fields fund_fields = {"Fund A", "Family", "Type", "1%", "2%", "1Y", "0.5%", "1", "0", "1",
                              "100", "1000", "500", "NY", "PR", "Y", "003"};
  fund.insert(fund.end(), fund_fields.begin(), fund_fields.end());
  auto d = decode(179, fund);
  ASSERT_TRUE(d.has_value()) << d.error().text();
  EXPECT_EQ(d->contract.security_type, SecurityType::MutualFund);
  EXPECT_EQ(d->fund_name, "Fund A");
  EXPECT_EQ(d->fund_family, "Family");
  EXPECT_EQ(d->fund_type, "Type");
  EXPECT_EQ(d->fund_front_load, "1%");
  EXPECT_EQ(d->fund_back_load, "2%");
  EXPECT_EQ(d->fund_back_load_time_interval, "1Y");
  EXPECT_EQ(d->fund_management_fee, "0.5%");
  EXPECT_TRUE(d->fund_closed);
  EXPECT_FALSE(d->fund_closed_for_new_investors);
  EXPECT_TRUE(d->fund_closed_for_new_money);
  EXPECT_EQ(d->fund_notify_amount, "100");
  EXPECT_EQ(d->fund_minimum_initial_purchase, "1000");
  EXPECT_EQ(d->fund_subsequent_minimum_purchase, "500");
  EXPECT_EQ(d->fund_blue_sky_states, "NY");
  EXPECT_EQ(d->fund_blue_sky_territories, "PR");
  EXPECT_EQ(d->fund_distribution_policy_indicator, 2);
  EXPECT_EQ(d->fund_asset_type, 4);

  // A stock at 179 reads none: the message ends after the sizes.
  auto stock = decode(179, at_164_head());
  ASSERT_TRUE(stock.has_value()) << stock.error().text();
  EXPECT_EQ(stock->fund_name, "");
  // A fund at 178 reads none either.
  auto old_fund = decode(178, at_164_head("FUND"));
  ASSERT_TRUE(old_fund.has_value()) << old_fund.error().text();
}

TEST(ContractData, FundCodes) {
  // Policy codes are case-sensitive: "N" gives 1, "Y" gives 2, and anything else, "y" included,
  // gives 0.
  const std::vector<std::pair<std::string, int>> policies = {{"N", 1}, {"Y", 2}, {"", 0}, {"y", 0}, {"X", 0}};
  // Only exactly three digits from "000" to "007" map, to 1 through 8. "008", "7", "0007" and
  // empty all give 0.
  const std::vector<std::pair<std::string, int>> assets = {
      {"000", 1}, {"001", 2}, {"007", 8}, {"008", 0}, {"", 0}, {"7", 0}, {"0007", 0}};
  for (const auto& [policy, policy_code] : policies) {
    for (const auto& [asset, asset_code] : assets) {
      Fields fund = at_164_head("FUND");
      // All fund fields except the last two are blank or zero; only the policy and asset codes
      // vary.
      const Fields tail = {"", "", "", "", "", "", "", "0", "0", "0", "", "", "", "", "", policy, asset};
      fund.insert(fund.end(), tail.begin(), tail.end());
      auto d = decode(179, fund);
      ASSERT_TRUE(d.has_value());
      EXPECT_EQ(d->fund_distribution_policy_indicator, policy_code) << policy;
      EXPECT_EQ(d->fund_asset_type, asset_code) << asset;
    }
  }
}

Fields at_182(std::string last_trade_date) {
  // From 182 a separate last-trade-date field follows the combined last-trade text at index 5.
  Fields f = {"10", "9000", "AAPL", "OPT", "20250321 16:00:00 US/Eastern", last_trade_date};
  Fields rest = at_164_head();
  // Skips the first five head fields ("10", the request id, symbol, type and last trade) and
  // resumes at the "0" that follows.
  f.insert(f.end(), rest.begin() + 5, rest.end());
  return f;
}

TEST(ContractData, StrictEightDigitLastTradeDateFrom182) {
  auto d = decode(182, at_182("20250321"));
  ASSERT_TRUE(d.has_value()) << d.error().text();
  EXPECT_EQ(d->contract.last_trade_date, year_month_day(2025y, March, 21d));
  EXPECT_EQ(d->contract.last_trade_date_or_contract_month, "20250321");
  EXPECT_EQ(d->last_trade_time, "16:00:00");
  EXPECT_EQ(d->contract.currency, "USD");  // the fields after it are in place

  // Anything but eight digits forming a real calendar date leaves last_trade_date empty without
  // failing the decode. The field is consumed either way, so the currency after it stays aligned.
  for (std::string text : {"", "2025-03-21", "2025032", "202503210", "20251321", "20250230", "2025032a",
                           " 20250321", "+2025032"}) {
    auto absent = decode(182, at_182(text));
    ASSERT_TRUE(absent.has_value()) << text;
    EXPECT_FALSE(absent->contract.last_trade_date.has_value()) << text;
    EXPECT_EQ(absent->contract.currency, "USD") << text;
  }
  // 29 February is accepted only in a leap year such as 2024.
  auto leap = decode(182, at_182("20240229"));
  EXPECT_EQ(leap->contract.last_trade_date, year_month_day(2024y, February, 29d));
}

TEST(ContractData, LastTradeSplitsAtHyphensElseSpaces) {
  // A hyphen splits at the first hyphen and keeps the rest whole as the time. Otherwise the text
  // splits on single spaces and the second piece is the time. So a double space yields an empty
  // time, and a zone after the time is dropped.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"20250321 16:00:00 US/Eastern", "20250321", "16:00:00"},
      {"202503", "202503", ""},
      {"20250321-16:00", "20250321", "16:00"},
      {"20250321-16:00 US/Eastern", "20250321", "16:00 US/Eastern"},
      {"20250321  16:00", "20250321", ""},
      {"", "", ""},
  };
  for (const auto& [text, date, time] : cases) {
    Fields f = at_164_head();
    // Overwrites the last-trade text at index 4.
    f[4] = text;
    auto d = decode(164, f);
    ASSERT_TRUE(d.has_value()) << text;
    EXPECT_EQ(d->contract.last_trade_date_or_contract_month, date) << text;
    EXPECT_EQ(d->last_trade_time, time) << text;
  }
}

TEST(ContractData, IneligibilityReasonsFrom186) {
  Fields f = at_182("");
  // A count of 2, then two id and description pairs.
  for (std::string s : {"2", "r1", "first", "r2", "second"}) f.push_back(s);
  auto d = decode(186, f);
  ASSERT_TRUE(d.has_value()) << d.error().text();
  EXPECT_EQ(d->ineligibility_reasons,
            (std::vector<IneligibilityReason>{{"r1", "first"}, {"r2", "second"}}));

  // A count below 1 reads nothing, so a negative count with no pairs after it succeeds.
  f = at_182("");
  // A negative count reads no pairs and yields an empty list.
  f.push_back("-3");
  d = decode(186, f);
  ASSERT_TRUE(d.has_value()) << d.error().text();
  EXPECT_TRUE(d->ineligibility_reasons.empty());
}

TEST(ContractData, ReadErrorsEndTheDecoding) {
  // Cut after the sizes' first field.
  Fields cut = at_164_head();
  // Removes the last two sizes, so the second size read hits the end of the message.
  cut.resize(cut.size() - 2);
  auto d = decode(164, cut);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().text(), "error occurred: expected double and found end of message");

  // A contract id that does not parse: the index is the one after the bad field.
  Fields bad = at_164_head();
  // Replaces the contract id at index 12; the reported index is 13, one past it.
  bad[12] = "26x";
  d = decode(164, bad);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().text(), "parse error: 13 - 26x - invalid digit found in string");

  // A message version that is not a number below 164.
  d = decode(163, {"10", "v8"});
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(d.error().is(ClientErrorKind::Parse));

  // A sec-id count that promises more pairs than there are.
  Fields short_list = kAt163;
  // Changes the sec-id count at index 32 from 2 to 5. Five pairs take indices 33 to 42, ending at
  // "COMMON", so the agg group reads "0.0001" at index 43 and fails, reported as 44.
  short_list[32] = "5";
  d = decode(163, short_list);
  ASSERT_FALSE(d.has_value());
  // Five pairs swallow the fields up to the stock type; the agg group meets the last number.
  EXPECT_EQ(d.error().text(), "parse error: 44 - 0.0001 - invalid digit found in string");
}

// A request stream fed by the test; without a sender of its own, so that dropping the
// test's sender ends it.
struct FedStream {
  // The test's sending end of the reply channel; resetting it ends the stream.
  ReplySender replies;
  // Receives the cleanup signal the stream sends when collection finishes.
  Receiver<CleanupSignal> signals;
  // Optional so that collect can move the stream out.
  std::optional<ResponseStream> stream;

  // The stream owns the reply receiver and the signal sender, and the test keeps the other ends.
  // The cleanup signal is expected to carry request id 9000 and generation 3.
  FedStream() {
    auto [reply_tx, reply_rx] = make_channel<Reply>();
    auto [signal_tx, signal_rx] = make_channel<CleanupSignal>();
    replies = std::move(reply_tx);
    signals = std::move(signal_rx);
    stream.emplace(ResponseStream::Parts{.signal_sender = std::move(signal_tx),
                                         .receiver = std::move(reply_rx),
                                         .request_id = 9000,
                                         .generation = 3});
  }
  // Each message is built at server version 176, matching the version collect decodes at.
  void message(Fields fields) { ASSERT_TRUE(replies.send(make_response(std::move(fields), 176))); }
  void error(ClientError e) { ASSERT_TRUE(replies.send(std::unexpected(std::move(e)))); }
  auto collect() { return collect_contract_details(std::move(*stream), 176); }
  // True only when a cleanup signal for request 9000, generation 3, is already waiting;
  // try_receive does not block.
  bool released() {
    auto signal = signals.try_receive();
    return signal && *signal == CleanupSignal::request(9000, 3);
  }
};

Fields reply_176(std::string symbol) {
  Fields f = at_164_head();
  // Index 2 of the head is the symbol.
  f[2] = symbol;
  return f;
}

TEST(CollectContractDetails, RepliesInArrivalOrderUntilTheEnd) {
  FedStream s;
  s.message(reply_176("AAPL"));
  s.message(reply_176("AAPL.B"));
  // 52 ends the replies for request 9000, so the reply queued after it is never read.
  s.message({"52", "1", "9000"});
  s.message(reply_176("never read"));
  auto details = s.collect();
  ASSERT_TRUE(details.has_value()) << details.error().text();
  ASSERT_EQ(details->size(), 2u);
  EXPECT_EQ((*details)[0].contract.symbol, "AAPL");
  EXPECT_EQ((*details)[1].contract.symbol, "AAPL.B");
  // A successful collection releases the request as well.
  EXPECT_TRUE(s.released());
}

TEST(CollectContractDetails, EndFirstGivesAnEmptyList) {
  FedStream s;
  s.message({"52", "1", "9000"});
  auto details = s.collect();
  ASSERT_TRUE(details.has_value());
  EXPECT_TRUE(details->empty());
  EXPECT_TRUE(s.released());
}

TEST(CollectContractDetails, EveryWayToFail) {
  struct Case {
    std::string name;
    std::function<void(FedStream&)> feed;
    std::string text;
  };
  // Each case feeds the stream and then collects. An error notice (4) becomes "[code] message". A
  // reply of another kind becomes UnexpectedResponse. A decode error discards the details already
  // collected even though an end follows. Errors sent on the channel pass through. A dropped
  // sender gives UnexpectedEndOfStream.
  const std::vector<Case> cases = {
      {"error notice",
       [](FedStream& s) {
         s.message(reply_176("AAPL"));
         s.message({"4", "2", "9000", "200", "No security definition has been found"});
       },
       "[200] No security definition has been found"},
      {"reply of another kind",
       [](FedStream& s) { s.message({"53", "1"}); },
       "UnexpectedResponse: ResponseMessage { i: 0, fields: [\"53\", \"1\"], server_version: 176 }"},
      {"decoding error drops what was collected",
       [](FedStream& s) {
         s.message(reply_176("AAPL"));
         Fields bad = reply_176("AAPL");
         bad[12] = "x";
         s.message(bad);
         s.message({"52", "1", "9000"});
       },
       "parse error: 13 - x - invalid digit found in string"},
      {"connection reset", [](FedStream& s) { s.error(ClientError::connection_reset()); }, "ConnectionReset"},
      {"shutdown", [](FedStream& s) { s.error(ClientError::shutdown()); }, "Shutdown"},
      {"end of stream",
       [](FedStream& s) {
         s.message(reply_176("AAPL"));
         // Drops the only sender, so once the queued reply is read the receiver sees the end of
         // the stream.
         s.replies.reset();
       },
       "UnexpectedEndOfStream"},
  };
  for (const auto& c : cases) {
    FedStream s;
    c.feed(s);
    auto details = s.collect();
    ASSERT_FALSE(details.has_value()) << c.name;
    EXPECT_EQ(details.error().text(), c.text) << c.name;
    // Every failure still sends the cleanup signal for the request.
    EXPECT_TRUE(s.released()) << c.name;
  }
}

}  // namespace
}  // namespace twslink
