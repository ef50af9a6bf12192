/*
 * Builds the contract-details request and decodes its replies, gating fields on the negotiated
 * server version. check_contract_details_features runs before encode_request_contract_data,
 * refusing a contract whose nonempty fields the server cannot take. collect_contract_details pulls
 * replies from the request's stream, decoding each ContractData with decode_contract_data until
 * ContractDataEnd. Every decode reads fields strictly in wire order for that server and message
 * version, so adding or moving a read shifts every later field.
 */
#include "twslink/contracts/contract_details.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "twslink/contracts/read_helpers.h"
#include "twslink/server_versions.h"

namespace twslink {
namespace {

using detail::split_keep_empty;

// Eight digits, yyyymmdd, forming a real calendar day; anything else is no date.
std::optional<std::chrono::year_month_day> parse_compact_date(std::string_view text) {
  // Example: "20240229" gives 29 February 2024; "20230229" fails date.ok() and "2024-01-05" fails
  // the length test, so both give no date.
  if (text.size() != 8) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  auto number = [&](std::size_t from, std::size_t len) {
    int v = 0;
    // At most four digits are summed, so the int cannot overflow.
    for (std::size_t k = from; k < from + len; ++k) v = v * 10 + (text[k] - '0');
    return v;
  };
  std::chrono::year_month_day date{std::chrono::year{number(0, 4)}, std::chrono::month{unsigned(number(4, 2))},
                                   std::chrono::day{unsigned(number(6, 2))}};
  if (!date.ok()) return std::nullopt;
  return date;
}

std::uint8_t distribution_policy_code(std::string_view text) {
  // "N" gives 1 and "Y" gives 2; anything else, empty included, gives 0.
  if (text == "N") return 1;
  if (text == "Y") return 2;
  return 0;
}

std::uint8_t fund_asset_type_code(std::string_view text) {
  // Only "000" to "007" count, mapping to 1 to 8 ("003" gives 4); everything else gives 0.
  if (text.size() == 3 && text[0] == '0' && text[1] == '0' && text[2] >= '0' && text[2] <= '7') {
    return static_cast<std::uint8_t>(text[2] - '0' + 1);
  }
  return 0;
}

std::expected<void, ClientError> read_fund_data(ResponseMessage& m, ContractDetails& d) {
  // These seven strings are followed by three flags, five more strings and two codes, in exactly
  // this wire order.
  for (std::string* text : {&d.fund_name, &d.fund_family, &d.fund_type, &d.fund_front_load, &d.fund_back_load,
                            &d.fund_back_load_time_interval, &d.fund_management_fee}) {
    TWS_READ(*text, m.read_string());
  }
  TWS_READ(d.fund_closed, m.read_bool());
  TWS_READ(d.fund_closed_for_new_investors, m.read_bool());
  TWS_READ(d.fund_closed_for_new_money, m.read_bool());
  for (std::string* text : {&d.fund_notify_amount, &d.fund_minimum_initial_purchase,
                            &d.fund_subsequent_minimum_purchase, &d.fund_blue_sky_states,
                            &d.fund_blue_sky_territories}) {
    TWS_READ(*text, m.read_string());
  }
  std::string code;
  // One scratch string serves both codes; each is converted before the next read overwrites it.
  TWS_READ(code, m.read_string());
  d.fund_distribution_policy_indicator = distribution_policy_code(code);
  TWS_READ(code, m.read_string());
  d.fund_asset_type = fund_asset_type_code(code);
  return {};
}

}  // namespace

std::expected<void, ClientError> check_contract_details_features(const Contract& contract,
                                                                 std::int32_t server_version) {
  // An empty field asks for no feature, so a contract using none of these fields passes on any
  // server version; sec_id_type and sec_id share one feature.
  if (!contract.sec_id_type.empty() || !contract.sec_id.empty()) {
    TWS_CHECK(check_server_feature(server_version, features::security_id_type));
  }
  if (!contract.trading_class.empty()) {
    TWS_CHECK(check_server_feature(server_version, features::trading_class));
  }
  if (!contract.primary_exchange.empty()) {
    TWS_CHECK(check_server_feature(server_version, features::linking));
  }
  if (!contract.issuer_id.empty()) {
    TWS_CHECK(check_server_feature(server_version, features::bond_issuer_id));
  }
  return {};
}

RequestMessage encode_request_contract_data(std::int32_t request_id, const Contract& contract,
                                            std::int32_t server_version) {
  const std::int32_t v = server_version;
  RequestMessage m;
  m.push_message_id(OutgoingMessageId::RequestContractData);
  m.push_int(8);
  // Each gate below drops a field for servers too old to know it, so an older server gets a
  // shorter frame, not a padded one.
  if (v >= server_versions::contract_data_request_id) m.push_int(request_id);
  if (v >= server_versions::contract_data_contract_id) m.push_int(contract.contract_id);
  m.push_string(contract.symbol);
  m.push_str(security_type_code(contract.security_type));
  m.push_string(contract.last_trade_date_or_contract_month);
  m.push_double(contract.strike);
  m.push_string(contract.right);
  if (v >= server_versions::contract_data_multiplier) m.push_string(contract.multiplier);
  // From contract_data_primary_exchange on, the exchange and primary exchange go as two fields;
  // between linking and that version they share one field; below linking no exchange is sent at
  // all.
  if (v >= server_versions::contract_data_primary_exchange) {
    m.push_string(contract.exchange);
    m.push_string(contract.primary_exchange);
  } else if (v >= server_versions::linking) {
    // Older servers take the primary exchange glued to a smart-routed exchange.
    if (!contract.primary_exchange.empty() && (contract.exchange == "BEST" || contract.exchange == "SMART")) {
      // Example: exchange "SMART" with primary "P" sends "SMART:P"; a non-smart exchange or an
      // empty primary is sent alone.
      m.push_string(contract.exchange + ":" + contract.primary_exchange);
    } else {
      m.push_string(contract.exchange);
    }
  }
  m.push_string(contract.currency);
  m.push_string(contract.local_symbol);
  if (v >= server_versions::trading_class) m.push_string(contract.trading_class);
  if (v >= server_versions::include_expired) m.push_bool(contract.include_expired);
  if (v >= server_versions::sec_id_type) {
    m.push_string(contract.sec_id_type);
    m.push_string(contract.sec_id);
  }
  if (v >= server_versions::bond_issuer_id) m.push_string(contract.issuer_id);
  return m;
}

std::expected<ContractDetails, ClientError> decode_contract_data(std::int32_t server_version,
                                                                 ResponseMessage& m) {
  const std::int32_t v = server_version;
  // Newer servers send no message version; the value 8 keeps every message_version gate below open
  // for them.
  std::int32_t message_version = 8;
  m.skip();  // message id
  if (v >= server_versions::contract_data_without_version) {
    m.skip();  // request id
  } else {
    TWS_READ(message_version, m.read_int());
    // Message versions 3 and up carry a request id, which is skipped here and not checked against
    // the request.
    if (message_version >= 3) m.skip();
  }

  ContractDetails d;
  d.contract = default_contract();
  Contract& c = d.contract;
  std::string text;
  TWS_READ(c.symbol, m.read_string());
  TWS_READ(text, m.read_string());
  c.security_type = security_type_from_code(text);

  TWS_READ(text, m.read_string());
  if (!text.empty()) {
    // A dash wins over a space as separator; for example, "20240119 16:00" gives "20240119" as the
    // date or month and "16:00" as last_trade_time.
    auto pieces = split_keep_empty(text, text.find('-') != std::string::npos ? '-' : ' ');
    c.last_trade_date_or_contract_month = pieces[0];
    if (pieces.size() > 1) d.last_trade_time = pieces[1];
  }
  if (v >= server_versions::last_trade_date) {
    TWS_READ(text, m.read_string());
    // An empty or invalid compact date leaves last_trade_date unset.
    if (!text.empty()) c.last_trade_date = parse_compact_date(text);
  }

  TWS_READ(c.strike, m.read_double());
  TWS_READ(c.right, m.read_string());
  TWS_READ(c.exchange, m.read_string());
  TWS_READ(c.currency, m.read_string());
  TWS_READ(c.local_symbol, m.read_string());
  TWS_READ(d.market_name, m.read_string());
  TWS_READ(c.trading_class, m.read_string());
  TWS_READ(c.contract_id, m.read_int());
  TWS_READ(d.min_tick, m.read_double());
  // A retired field is present only from contract_data_retired_integer up to just before
  // size_rules, and it is skipped.
  if (v >= server_versions::contract_data_retired_integer && v < server_versions::size_rules) m.skip();
  TWS_READ(c.multiplier, m.read_string());
  TWS_READ(text, m.read_string());
  // Comma lists keep empty pieces, so "LMT,,MKT" gives three entries.
  d.order_types = split_keep_empty(text, ',');
  TWS_READ(text, m.read_string());
  d.valid_exchanges = split_keep_empty(text, ',');

  if (message_version >= 2) TWS_READ(d.price_magnifier, m.read_int());
  if (message_version >= 4) TWS_READ(d.under_contract_id, m.read_int());
  if (message_version >= 5) {
    TWS_READ(d.long_name, m.read_string());
    TWS_READ(c.primary_exchange, m.read_string());
  }
  if (message_version >= 6) {
    TWS_READ(d.contract_month, m.read_string());
    TWS_READ(d.industry, m.read_string());
    TWS_READ(d.category, m.read_string());
    TWS_READ(d.subcategory, m.read_string());
    TWS_READ(d.time_zone_id, m.read_string());
    TWS_READ(text, m.read_string());
    d.trading_hours = split_keep_empty(text, ';');
    TWS_READ(text, m.read_string());
    d.liquid_hours = split_keep_empty(text, ';');
  }
  // Message version 8's fields come before version 7's on the wire; reading them in numeric order
  // would misplace both.
  if (message_version >= 8) {
    TWS_READ(d.ev_rule, m.read_string());
    TWS_READ(d.ev_multiplier, m.read_double());
  }
  if (message_version >= 7) {
    std::int32_t count = 0;
    // A count of zero or less reads no pairs.
    TWS_READ(count, m.read_int());
    for (std::int32_t k = 0; k < count; ++k) {
      TagValue tv;
      TWS_READ(tv.tag, m.read_string());
      TWS_READ(tv.value, m.read_string());
      d.sec_id_list.push_back(std::move(tv));
    }
  }
  if (v >= server_versions::agg_group) TWS_READ(d.agg_group, m.read_int());
  if (v >= server_versions::underlying_symbol_and_type) {
    TWS_READ(d.under_symbol, m.read_string());
    TWS_READ(d.under_security_type, m.read_string());
  }
  if (v >= server_versions::market_rules) {
    TWS_READ(text, m.read_string());
    d.market_rule_ids = split_keep_empty(text, ',');
  }
  if (v >= server_versions::real_expiration_date) TWS_READ(d.real_expiration_date, m.read_string());
  if (v >= server_versions::stock_type) TWS_READ(d.stock_type, m.read_string());
  // One extra field is present only at exactly this server version, and it is skipped.
  if (v == server_versions::contract_data_interim_number) m.skip();
  if (v >= server_versions::size_rules) {
    TWS_READ(d.min_size, m.read_double());
    TWS_READ(d.size_increment, m.read_double());
    TWS_READ(d.suggested_size_increment, m.read_double());
  }
  // Fund fields exist only for mutual funds, so this read depends on the security type decoded
  // above.
  if (v >= server_versions::fund_data && c.security_type == SecurityType::MutualFund) TWS_CHECK(read_fund_data(m, d));
  if (v >= server_versions::ineligibility_reasons) {
    std::int32_t count = 0;
    TWS_READ(count, m.read_int());
    for (std::int32_t k = 0; k < count; ++k) {
      IneligibilityReason r;
      TWS_READ(r.id, m.read_string());
      TWS_READ(r.description, m.read_string());
      d.ineligibility_reasons.push_back(std::move(r));
    }
  }
  return d;
}

std::expected<std::vector<ContractDetails>, ClientError> collect_contract_details(
    ResponseStream stream, std::int32_t server_version, std::optional<std::chrono::milliseconds> timeout) {
  std::vector<ContractDetails> details;
  // Without a timeout the deadline is never used; the stream's next waits instead.
  const auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
  while (true) {
    std::optional<Reply> reply;
    if (timeout) {
      // Rounding up keeps a sub-millisecond remainder from becoming a zero wait too early, and a
      // negative remainder is clamped to zero.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto got = stream.receive_for(std::max(left, std::chrono::milliseconds(0)));
      // Only a time-out is reported as TimedOut; any other receive error leaves reply empty and
      // ends as an unexpected end of stream.
      if (!got && got.error() == RecvError::Timeout) {
        return std::unexpected(ClientError::io(IoErrorKind::TimedOut, "no end of the contract details in time"));
      }
      if (got) reply = std::move(*got);
    } else {
      reply = stream.next();
    }
    if (!reply) return std::unexpected(ClientError::unexpected_end_of_stream());
    if (!reply->has_value()) return std::unexpected(std::move(reply->error()));
    ResponseMessage& message = **reply;
    // Details build up until ContractDataEnd, which returns them, or none if the end came first.
    // An Error notice or any other message type ends the call with an error and drops the details
    // gathered so far.
    switch (message.message_type()) {
      case IncomingMessageId::ContractData: {
        auto decoded = decode_contract_data(server_version, message);
        if (!decoded) return std::unexpected(std::move(decoded.error()));
        details.push_back(std::move(*decoded));
        break;
      }
      case IncomingMessageId::ContractDataEnd:
        return details;
      case IncomingMessageId::Error: {
        ServerNotice notice = decode_server_notice(message);
        return std::unexpected(ClientError::message(notice.code, std::move(notice.message)));
      }
      default:
        return std::unexpected(ClientError::unexpected_response(std::move(message)));
    }
  }
}

}  // namespace twslink
