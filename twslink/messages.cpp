/*
 * Holds the wire-level pieces of the protocol: name tables for message ids, strict number parsers
 * and a number formatter, encoders and response readers. The encoders turn fields into
 * NUL-terminated and length-prefixed bytes. ResponseMessage readers consume fields through the
 * cursor i, one field per call, so decoders must read in wire order. The positional helpers
 * (int_at, text_at, request_id, order_id, execution_id) look at fixed indices without moving the
 * cursor. Frame splitting, server-notice decoding and server-version gates complete the path from
 * received bytes to typed values.
 */
#include "twslink/messages.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <system_error>
#include <type_traits>

#include "twslink/errors.h"
#include "twslink/server_versions.h"

namespace twslink {

namespace {

// A member's debug name is its own spelling; the tables are indexed by the member's value.
#define TWS_OUT_NAME(member) n[static_cast<std::size_t>(OutgoingMessageId::member)] = #member
// Writes through the local at lambda defined inside the kIncomingNames initializer, so this macro
// works only there.
#define TWS_IN_NAME(member) at(IncomingMessageId::member) = #member

// Built at compile time with each id's value as its slot. The 110 slots cover values up to 109,
// and a slot left empty marks a value that is not a known id.
constexpr std::array<std::string_view, 110> kOutgoingNames = [] {
  std::array<std::string_view, 110> n{};
  TWS_OUT_NAME(RequestMarketData);
  TWS_OUT_NAME(CancelMarketData);
  TWS_OUT_NAME(PlaceOrder);
  TWS_OUT_NAME(CancelOrder);
  TWS_OUT_NAME(RequestOpenOrders);
  TWS_OUT_NAME(RequestAccountData);
  TWS_OUT_NAME(RequestExecutions);
  TWS_OUT_NAME(RequestIds);
  TWS_OUT_NAME(RequestContractData);
  TWS_OUT_NAME(RequestMarketDepth);
  TWS_OUT_NAME(CancelMarketDepth);
  TWS_OUT_NAME(RequestNewsBulletins);
  TWS_OUT_NAME(CancelNewsBulletin);
  TWS_OUT_NAME(ChangeServerLog);
  TWS_OUT_NAME(RequestAutoOpenOrders);
  TWS_OUT_NAME(RequestAllOpenOrders);
  TWS_OUT_NAME(RequestManagedAccounts);
  TWS_OUT_NAME(RequestFA);
  TWS_OUT_NAME(ReplaceFA);
  TWS_OUT_NAME(RequestHistoricalData);
  TWS_OUT_NAME(ExerciseOptions);
  TWS_OUT_NAME(RequestScannerSubscription);
  TWS_OUT_NAME(CancelScannerSubscription);
  TWS_OUT_NAME(RequestScannerParameters);
  TWS_OUT_NAME(CancelHistoricalData);
  TWS_OUT_NAME(RequestCurrentTime);
  TWS_OUT_NAME(RequestRealTimeBars);
  TWS_OUT_NAME(CancelRealTimeBars);
  TWS_OUT_NAME(RequestFundamentalData);
  TWS_OUT_NAME(CancelFundamentalData);
  TWS_OUT_NAME(ReqCalcImpliedVolat);
  TWS_OUT_NAME(ReqCalcOptionPrice);
  TWS_OUT_NAME(CancelImpliedVolatility);
  TWS_OUT_NAME(CancelOptionPrice);
  TWS_OUT_NAME(RequestGlobalCancel);
  TWS_OUT_NAME(RequestMarketDataType);
  TWS_OUT_NAME(RequestPositions);
  TWS_OUT_NAME(RequestAccountSummary);
  TWS_OUT_NAME(CancelAccountSummary);
  TWS_OUT_NAME(CancelPositions);
  TWS_OUT_NAME(VerifyRequest);
  TWS_OUT_NAME(VerifyMessage);
  TWS_OUT_NAME(QueryDisplayGroups);
  TWS_OUT_NAME(SubscribeToGroupEvents);
  TWS_OUT_NAME(UpdateDisplayGroup);
  TWS_OUT_NAME(UnsubscribeFromGroupEvents);
  TWS_OUT_NAME(StartApi);
  TWS_OUT_NAME(VerifyAndAuthRequest);
  TWS_OUT_NAME(VerifyAndAuthMessage);
  TWS_OUT_NAME(RequestPositionsMulti);
  TWS_OUT_NAME(CancelPositionsMulti);
  TWS_OUT_NAME(RequestAccountUpdatesMulti);
  TWS_OUT_NAME(CancelAccountUpdatesMulti);
  TWS_OUT_NAME(RequestSecurityDefinitionOptionalParameters);
  TWS_OUT_NAME(RequestSoftDollarTiers);
  TWS_OUT_NAME(RequestFamilyCodes);
  TWS_OUT_NAME(RequestMatchingSymbols);
  TWS_OUT_NAME(RequestMktDepthExchanges);
  TWS_OUT_NAME(RequestSmartComponents);
  TWS_OUT_NAME(RequestNewsArticle);
  TWS_OUT_NAME(RequestNewsProviders);
  TWS_OUT_NAME(RequestHistoricalNews);
  TWS_OUT_NAME(RequestHeadTimestamp);
  TWS_OUT_NAME(RequestHistogramData);
  TWS_OUT_NAME(CancelHistogramData);
  TWS_OUT_NAME(CancelHeadTimestamp);
  TWS_OUT_NAME(RequestMarketRule);
  TWS_OUT_NAME(RequestPnL);
  TWS_OUT_NAME(CancelPnL);
  TWS_OUT_NAME(RequestPnLSingle);
  TWS_OUT_NAME(CancelPnLSingle);
  TWS_OUT_NAME(RequestHistoricalTicks);
  TWS_OUT_NAME(RequestTickByTickData);
  TWS_OUT_NAME(CancelTickByTickData);
  TWS_OUT_NAME(RequestCompletedOrders);
  TWS_OUT_NAME(RequestWshMetaData);
  TWS_OUT_NAME(CancelWshMetaData);
  TWS_OUT_NAME(RequestWshEventData);
  TWS_OUT_NAME(CancelWshEventData);
  TWS_OUT_NAME(RequestUserInfo);
  TWS_OUT_NAME(RequestCurrentTimeInMillis);
  TWS_OUT_NAME(CancelContractData);
  TWS_OUT_NAME(CancelHistoricalTicks);
  TWS_OUT_NAME(ReqConfig);
  TWS_OUT_NAME(UpdateConfig);
  return n;
}();

// Index = wire value + 2 (so -2 is index 0).
constexpr std::array<std::string_view, 114> kIncomingNames = [] {
  std::array<std::string_view, 114> n{};
  // Shifts by 2 so negative wire values fit: -2 lands at slot 0.
  auto at = [&](IncomingMessageId id) -> std::string_view& {
    return n[static_cast<std::size_t>(static_cast<int>(id) + 2)];
  };
  TWS_IN_NAME(Shutdown);
  TWS_IN_NAME(NotValid);
  TWS_IN_NAME(TickPrice);
  TWS_IN_NAME(TickSize);
  TWS_IN_NAME(OrderStatus);
  TWS_IN_NAME(Error);
  TWS_IN_NAME(OpenOrder);
  TWS_IN_NAME(AccountValue);
  TWS_IN_NAME(PortfolioValue);
  TWS_IN_NAME(AccountUpdateTime);
  TWS_IN_NAME(NextValidId);
  TWS_IN_NAME(ContractData);
  TWS_IN_NAME(ExecutionData);
  TWS_IN_NAME(MarketDepth);
  TWS_IN_NAME(MarketDepthL2);
  TWS_IN_NAME(NewsBulletins);
  TWS_IN_NAME(ManagedAccounts);
  TWS_IN_NAME(ReceiveFA);
  TWS_IN_NAME(HistoricalData);
  TWS_IN_NAME(BondContractData);
  TWS_IN_NAME(ScannerParameters);
  TWS_IN_NAME(ScannerData);
  TWS_IN_NAME(TickOptionComputation);
  TWS_IN_NAME(TickGeneric);
  TWS_IN_NAME(TickString);
  TWS_IN_NAME(TickEFP);
  TWS_IN_NAME(CurrentTime);
  TWS_IN_NAME(RealTimeBars);
  TWS_IN_NAME(FundamentalData);
  TWS_IN_NAME(ContractDataEnd);
  TWS_IN_NAME(OpenOrderEnd);
  TWS_IN_NAME(AccountDownloadEnd);
  TWS_IN_NAME(ExecutionDataEnd);
  TWS_IN_NAME(DeltaNeutralValidation);
  TWS_IN_NAME(TickSnapshotEnd);
  TWS_IN_NAME(MarketDataType);
  TWS_IN_NAME(CommissionsReport);
  TWS_IN_NAME(Position);
  TWS_IN_NAME(PositionEnd);
  TWS_IN_NAME(AccountSummary);
  TWS_IN_NAME(AccountSummaryEnd);
  TWS_IN_NAME(VerifyMessageApi);
  TWS_IN_NAME(VerifyCompleted);
  TWS_IN_NAME(DisplayGroupList);
  TWS_IN_NAME(DisplayGroupUpdated);
  TWS_IN_NAME(VerifyAndAuthMessageApi);
  TWS_IN_NAME(VerifyAndAuthCompleted);
  TWS_IN_NAME(PositionMulti);
  TWS_IN_NAME(PositionMultiEnd);
  TWS_IN_NAME(AccountUpdateMulti);
  TWS_IN_NAME(AccountUpdateMultiEnd);
  TWS_IN_NAME(SecurityDefinitionOptionParameter);
  TWS_IN_NAME(SecurityDefinitionOptionParameterEnd);
  TWS_IN_NAME(SoftDollarTier);
  TWS_IN_NAME(FamilyCodes);
  TWS_IN_NAME(SymbolSamples);
  TWS_IN_NAME(MktDepthExchanges);
  TWS_IN_NAME(TickReqParams);
  TWS_IN_NAME(SmartComponents);
  TWS_IN_NAME(NewsArticle);
  TWS_IN_NAME(TickNews);
  TWS_IN_NAME(NewsProviders);
  TWS_IN_NAME(HistoricalNews);
  TWS_IN_NAME(HistoricalNewsEnd);
  TWS_IN_NAME(HeadTimestamp);
  TWS_IN_NAME(HistogramData);
  TWS_IN_NAME(HistoricalDataUpdate);
  TWS_IN_NAME(RerouteMktDataReq);
  TWS_IN_NAME(RerouteMktDepthReq);
  TWS_IN_NAME(MarketRule);
  TWS_IN_NAME(PnL);
  TWS_IN_NAME(PnLSingle);
  TWS_IN_NAME(HistoricalTick);
  TWS_IN_NAME(HistoricalTickBidAsk);
  TWS_IN_NAME(HistoricalTickLast);
  TWS_IN_NAME(TickByTick);
  TWS_IN_NAME(OrderBound);
  TWS_IN_NAME(CompletedOrder);
  TWS_IN_NAME(CompletedOrdersEnd);
  TWS_IN_NAME(ReplaceFAEnd);
  TWS_IN_NAME(WshMetaData);
  TWS_IN_NAME(WshEventData);
  TWS_IN_NAME(HistoricalSchedule);
  TWS_IN_NAME(UserInfo);
  TWS_IN_NAME(HistoricalDataEnd);
  TWS_IN_NAME(CurrentTimeInMillis);
  TWS_IN_NAME(ConfigResponse);
  TWS_IN_NAME(UpdateConfigResponse);
  return n;
}();

#undef TWS_OUT_NAME
#undef TWS_IN_NAME

template <class T>
std::expected<T, IntParseError> parse_integer(std::string_view text) {
  static_assert(std::is_signed_v<T>);
  // Empty text and a lone sign are refused with different reasons: Empty and InvalidDigit.
  if (text.empty()) return std::unexpected(IntParseError::Empty);
  bool negative = false;
  std::string_view digits = text;
  // A leading plus is accepted as well as a minus.
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
    if (digits.empty()) return std::unexpected(IntParseError::InvalidDigit);
  }
  T value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(IntParseError::InvalidDigit);
    const T digit = static_cast<T>(c - '0');
    // Negative numbers accumulate downward so the type's minimum, whose magnitude exceeds the
    // maximum, parses without overflow. The check runs before multiplying. For int32, 2147483648
    // stops at value 214748364 because (2147483647 - 8) / 10 is 214748363. By contrast,
    // -2147483648 passes because (min + 8) / 10 is -214748364.
    if (negative) {
      if (value < (std::numeric_limits<T>::min() + digit) / 10) return std::unexpected(IntParseError::NegOverflow);
      value = static_cast<T>(value * 10 - digit);
    } else {
      if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::unexpected(IntParseError::PosOverflow);
      value = static_cast<T>(value * 10 + digit);
    }
  }
  return value;
}

// Only a is lowercased, so b must already be lowercase; the callers pass lowercase literals.
bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    char c = a[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[k]) return false;
  }
  return true;
}

// strtod in the "C" locale, used only for values that from_chars reports out of range
// (it then leaves the value unset; strtod gives the infinity or the zero we want).
double strtod_c_locale(const std::string& text) {
  // Created once on the first call and reused; if newlocale fails, plain strtod under the current
  // locale is used.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  if (c_locale == static_cast<locale_t>(nullptr)) return std::strtod(text.c_str(), nullptr);
  return strtod_l(text.c_str(), nullptr, c_locale);
}

ClientError end_of_message(std::string_view what) {
  // Once displayed this reads, e.g., error occurred: expected int and found end of message.
  return ClientError::simple(fmt::format("expected {} and found end of message", what));
}

}  // namespace

std::string_view debug_name(OutgoingMessageId id) {
  const auto v = static_cast<std::size_t>(id);
  // Values past the table, or slots without a name, give ?.
  if (v < kOutgoingNames.size() && !kOutgoingNames[v].empty()) return kOutgoingNames[v];
  return "?";
}

std::string_view debug_name(IncomingMessageId id) {
  const int v = static_cast<int>(id) + 2;
  if (v >= 0 && v < static_cast<int>(kIncomingNames.size()) && !kIncomingNames[static_cast<std::size_t>(v)].empty())
    return kIncomingNames[static_cast<std::size_t>(v)];
  return "?";
}

IncomingMessageId incoming_message_id_from(std::int64_t value) {
  // Values outside -2..111 or landing on an unnamed slot become NotValid, so the cast below only
  // ever produces listed enum values.
  if (value < -2 || value > 111) return IncomingMessageId::NotValid;
  if (kIncomingNames[static_cast<std::size_t>(value + 2)].empty()) return IncomingMessageId::NotValid;
  return static_cast<IncomingMessageId>(value);
}

bool is_outgoing_message_id(std::int64_t value) {
  // Zero is never an outgoing id; a value in 1..109 must also have a name in the table.
  return value >= 1 && value <= 109 && !kOutgoingNames[static_cast<std::size_t>(value)].empty();
}

std::expected<std::int32_t, IntParseError> parse_i32(std::string_view text) { return parse_integer<std::int32_t>(text); }
std::expected<std::int64_t, IntParseError> parse_i64(std::string_view text) { return parse_integer<std::int64_t>(text); }

std::expected<double, FloatParseError> parse_double(std::string_view text) {
  // The sign is taken off first so the infinity and NaN words can be compared case-insensitively:
  // -INF gives negative infinity, Infinity gives positive infinity.
  if (text.empty()) return std::unexpected(FloatParseError::Empty);
  bool negative = false;
  std::string_view body = text;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // A lone sign is Invalid, not Empty.
  if (body.empty()) return std::unexpected(FloatParseError::Invalid);
  if (equals_ignore_case(body, "inf") || equals_ignore_case(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // A sign in front of nan is dropped.
  if (equals_ignore_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // Only digits and '.' may start the number itself: from_chars would take "inf", "nan(...)"
  // and a second sign, none of which is a decimal number.
  const char first = body.front();
  if (!((first >= '0' && first <= '9') || first == '.')) return std::unexpected(FloatParseError::Invalid);
  double value = 0;
  const char* begin = body.data();
  const char* end = body.data() + body.size();
  auto [ptr, ec] = std::from_chars(begin, end, value, std::chars_format::general);
  // The whole body must be consumed, so 1.5x or a trailing space is Invalid.
  if (ptr != end) return std::unexpected(FloatParseError::Invalid);
  // Out of range: strtod gives infinity for 1e400 and a value at or near zero for 1e-400; the sign
  // is applied below.
  if (ec == std::errc::result_out_of_range) {
    value = strtod_c_locale(std::string(body));
  } else if (ec != std::errc{}) {
    return std::unexpected(FloatParseError::Invalid);
  }
  return negative ? -value : value;
}

std::string format_double(double value) {
  // NaN and the infinities use these spellings instead of to_chars output.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  // The shortest round-trip digits and their exponent, laid out positionally. (Fixed
  // to_chars prints the exact binary value of a large number: 1e23 as 99999999999999991611392.)
  std::array<char, 32> buffer{};
  auto [ptr, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
  // This fallback formatting is used only if to_chars reports an error.
  if (ec != std::errc{}) return fmt::format("{}", value);
  std::string_view text(buffer.data(), static_cast<std::size_t>(ptr - buffer.data()));
  std::string out;
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const std::size_t e_at = text.find('e');
  std::string digits;
  // Collects the significant digits without the point. For example, 1.2345e+02 gives digits 12345
  // and exponent 2, so three digits go before the point: 123.45.
  for (char c : text.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  std::string_view exponent_text = text.substr(e_at + 1);
  // Integer from_chars does not accept a leading plus, so it is stripped; a minus is kept and
  // parsed.
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  const int before_point = exponent + 1;
  const int count = static_cast<int>(digits.size());
  // 0.00125 is 1.25e-03, so before_point is -2, giving 0. followed by two zeros and then 125.
  if (before_point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-before_point), '0');
    out += digits;
  } else if (before_point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(before_point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(before_point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(before_point));
  }
  return out;
}

std::string OffsetDateTime::to_text() const {
  using namespace std::chrono;
  const auto local_ms = local();
  // floor, unlike truncation toward zero, keeps instants before the epoch on the right calendar
  // day with a non-negative time of day.
  const auto day = floor<days>(local_ms);
  const year_month_day ymd{day};
  const auto time_of_day = local_ms - day;
  const hh_mm_ss<milliseconds> hms{time_of_day};
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                 static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                 hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  // Milliseconds appear only when nonzero, as three digits.
  if (hms.subseconds().count() != 0) text += fmt::format(".{:03}", hms.subseconds().count());
  const auto total = offset.count();
  const auto magnitude = total < 0 ? -total : total;
  // The offset prints as sign, hours and minutes; leftover seconds are not shown. For example,
  // -19800 s prints -05:30, and zero prints +00:00.
  text += fmt::format("{}{:02}:{:02}", total < 0 ? '-' : '+', magnitude / 3600, (magnitude % 3600) / 60);
  return text;
}

void RequestMessage::push_double(double value) {
  // Only the first NaN is recorded, with the index of the slot this value is about to take. The
  // field is still pushed, as NaN text, so later field positions stay aligned.
  if (std::isnan(value) && invalid_reason_.empty()) {
    invalid_reason_ = fmt::format("field {} is not a number (NaN)", fields_.size());
  }
  fields_.push_back(format_double(value));
}

std::string encode_fields(const std::vector<std::string>& fields) {
  // Sizes everything first for one allocation: each field plus its NUL, or one byte for an empty
  // list.
  std::size_t total = fields.empty() ? 1 : 0;
  for (const auto& f : fields) total += f.size() + 1;
  std::string out;
  out.reserve(total);
  for (const auto& f : fields) {
    out += f;
    out.push_back('\0');
  }
  // An empty field list still yields a single NUL byte, i.e. one empty field rather than nothing.
  if (fields.empty()) out.push_back('\0');
  return out;
}

std::string encode_message(const RequestMessage& message) { return encode_fields(message.fields()); }

std::string length_prefixed(std::string_view bytes) {
  const auto n = static_cast<std::uint32_t>(bytes.size());
  std::string out;
  out.reserve(4 + bytes.size());
  // Big-endian four-byte length ahead of the bytes; a 300-byte payload gets the prefix 00 00 01
  // 2C.
  out.push_back(static_cast<char>((n >> 24) & 0xFF));
  out.push_back(static_cast<char>((n >> 16) & 0xFF));
  out.push_back(static_cast<char>((n >> 8) & 0xFF));
  out.push_back(static_cast<char>(n & 0xFF));
  out.append(bytes);
  return out;
}

// ---------------------------------------------------------------------------------------
// ResponseMessage

std::expected<std::int32_t, ClientError> ResponseMessage::read_int() {
  // Each read_ method checks the cursor first and gives a Simple error once the fields are used
  // up. Otherwise the field is consumed even when it then fails to parse.
  if (i >= fields.size()) return std::unexpected(end_of_message("int"));
  const std::string& field = fields[i++];
  auto v = parse_i32(field);
  // i has already moved past the field, so the Parse index is the failed field's position plus
  // one.
  if (!v) return std::unexpected(ClientError::parse(i, field, std::string(to_text(v.error()))));
  return *v;
}

std::expected<std::int64_t, ClientError> ResponseMessage::read_long() {
  if (i >= fields.size()) return std::unexpected(end_of_message("long"));
  const std::string& field = fields[i++];
  auto v = parse_i64(field);
  if (!v) return std::unexpected(ClientError::parse(i, field, std::string(to_text(v.error()))));
  return *v;
}

std::expected<double, ClientError> ResponseMessage::read_double() {
  if (i >= fields.size()) return std::unexpected(end_of_message("double"));
  const std::string& field = fields[i++];
  // Empty, 0 and 0.0 short-circuit to zero, so an empty field never becomes the Empty error here.
  if (field.empty() || field == "0" || field == "0.0") return 0.0;
  auto v = parse_double(field);
  if (!v) return std::unexpected(ClientError::parse(i, field, std::string(to_text(v.error()))));
  return *v;
}

std::expected<std::string, ClientError> ResponseMessage::read_string() {
  if (i >= fields.size()) return std::unexpected(end_of_message("string"));
  return fields[i++];
}

std::expected<bool, ClientError> ResponseMessage::read_bool() {
  if (i >= fields.size()) return std::unexpected(end_of_message("bool"));
  // Only exactly 1 is true; 0, empty or any other text reads as false.
  return fields[i++] == "1";
}

std::expected<std::optional<std::int32_t>, ClientError> ResponseMessage::read_optional_int() {
  if (i >= fields.size()) return std::unexpected(end_of_message("optional int"));
  const std::string& field = fields[i++];
  // Empty or the int32 maximum means no value.
  if (field.empty() || field == "2147483647") return std::optional<std::int32_t>{};
  auto v = parse_i32(field);
  if (!v) return std::unexpected(ClientError::parse(i, field, std::string(to_text(v.error()))));
  return std::optional<std::int32_t>{*v};
}

std::expected<std::optional<std::int64_t>, ClientError> ResponseMessage::read_optional_long() {
  if (i >= fields.size()) return std::unexpected(end_of_message("optional long"));
  const std::string& field = fields[i++];
  // Empty or the int64 maximum means no value.
  if (field.empty() || field == "9223372036854775807") return std::optional<std::int64_t>{};
  auto v = parse_i64(field);
  if (!v) return std::unexpected(ClientError::parse(i, field, std::string(to_text(v.error()))));
  return std::optional<std::int64_t>{*v};
}

std::expected<std::optional<double>, ClientError> ResponseMessage::read_optional_double() {
  if (i >= fields.size()) return std::unexpected(end_of_message("optional double"));
  const std::string& field = fields[i++];
  // Empty or the text of the largest finite double means no value.
  if (field.empty() || field == "1.7976931348623157E308") return std::optional<double>{};
  if (field == "Infinity") return std::optional<double>{std::numeric_limits<double>::infinity()};
  auto v = parse_double(field);
  if (!v) return std::unexpected(ClientError::parse(i, field, std::string(to_text(v.error()))));
  return std::optional<double>{*v};
}

std::expected<std::int32_t, ClientError> ResponseMessage::int_at(std::size_t index) const {
  // Leaves the cursor where it is; unlike read_int, the Parse index here is the field's own index.
  if (index >= fields.size()) return std::unexpected(end_of_message("int"));
  auto v = parse_i32(fields[index]);
  if (!v) return std::unexpected(ClientError::parse(index, fields[index], std::string(to_text(v.error()))));
  return *v;
}

std::optional<std::string> ResponseMessage::text_at(std::size_t index) const {
  if (index >= fields.size()) return std::nullopt;
  return fields[index];
}

IncomingMessageId ResponseMessage::message_type() const {
  // An empty message, an unparsable first field and an unknown id all report NotValid.
  if (fields.empty()) return IncomingMessageId::NotValid;
  auto v = parse_i32(fields[0]);
  if (!v) return IncomingMessageId::NotValid;
  return incoming_message_id_from(*v);
}

namespace {

// Where OrderStatus, OpenOrder and ContractData carry their id: field 1, or field 2 while the
// server still sends a version field after the message id. Nothing for a ContractData of
// message version 1 or 2, which carries no request id at all.
std::optional<std::size_t> id_field_after_version(const ResponseMessage& m, std::int32_t without_version_from) {
  // From the given server version on, the version field is gone and the id directly follows the
  // message id.
  if (m.server_version >= without_version_from) return 1;
  if (m.message_type() == IncomingMessageId::ContractData) {
    auto version = m.int_at(1);
    // A ContractData whose version field cannot be read is treated like version 1 or 2: no id.
    if (!version || *version < 3) return std::nullopt;
  }
  return 2;
}

std::optional<std::int32_t> int_field(const ResponseMessage& m, std::optional<std::size_t> position) {
  // No position, a position past the end and a non-integer field all give no id.
  if (!position || *position >= m.fields.size()) return std::nullopt;
  auto v = parse_i32(m.fields[*position]);
  if (!v) return std::nullopt;
  return *v;
}

}  // namespace

std::optional<std::int32_t> ResponseMessage::request_id() const {
  using In = IncomingMessageId;
  switch (message_type()) {
    case In::TickPrice: case In::TickSize: case In::MarketDepth: case In::MarketDepthL2: case In::ScannerData:
    case In::TickGeneric: case In::TickString: case In::TickEFP: case In::RealTimeBars: case In::ContractDataEnd:
    case In::ExecutionDataEnd: case In::TickSnapshotEnd: case In::AccountSummary: case In::AccountSummaryEnd:
    case In::DisplayGroupList: case In::DisplayGroupUpdated: case In::PositionMulti: case In::PositionMultiEnd:
    case In::AccountUpdateMulti: case In::AccountUpdateMultiEnd:
      // These carry a version field after the message id, so the request id is field 2.
      return int_field(*this, 2);
    case In::OpenOrder:
      return int_field(*this, id_field_after_version(*this, server_versions::open_order_without_version));
    case In::ContractData:
      return int_field(*this, id_field_after_version(*this, server_versions::contract_data_without_version));
    case In::ExecutionData: case In::HistoricalData: case In::TickOptionComputation:
    case In::SecurityDefinitionOptionParameter: case In::SecurityDefinitionOptionParameterEnd:
    case In::SymbolSamples: case In::TickReqParams: case In::NewsArticle: case In::TickNews: case In::HistoricalNews:
    case In::HistoricalNewsEnd: case In::HeadTimestamp: case In::HistogramData: case In::HistoricalDataUpdate:
    case In::PnL: case In::PnLSingle: case In::HistoricalTick: case In::HistoricalTickBidAsk:
    case In::HistoricalTickLast: case In::TickByTick: case In::WshMetaData: case In::WshEventData:
    case In::HistoricalSchedule: case In::HistoricalDataEnd:
      // These have no version field, so the request id follows the message id.
      return int_field(*this, 1);
    default:
      // Any other type, NotValid included, has no request id.
      return std::nullopt;
  }
}

std::optional<std::int32_t> ResponseMessage::order_id() const {
  switch (message_type()) {
    case IncomingMessageId::OrderStatus:
      return int_field(*this, id_field_after_version(*this, server_versions::order_status_without_version));
    case IncomingMessageId::OpenOrder:
      return int_field(*this, id_field_after_version(*this, server_versions::open_order_without_version));
    case IncomingMessageId::ExecutionData:
    // ExecutionData and ExecutionDataEnd report the value at field 2 as the order id.
    case IncomingMessageId::ExecutionDataEnd: return int_field(*this, 2);
    default: return std::nullopt;
  }
}

std::optional<std::string> ResponseMessage::execution_id() const {
  switch (message_type()) {
    // Fixed positions, field 14 of ExecutionData and field 2 of CommissionsReport; a shorter
    // message gives nullopt.
    case IncomingMessageId::ExecutionData: return text_at(14);
    case IncomingMessageId::CommissionsReport: return text_at(2);
    default: return std::nullopt;
  }
}

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char ch : text) {
    // Taken as unsigned so bytes of 0x80 and above are not negative and pass through unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
        else out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

std::string ResponseMessage::debug_string() const {
  // Output looks like ResponseMessage { i: 2, fields: ["4", "7"], server_version: 176 }.
  std::string out = fmt::format("ResponseMessage {{ i: {}, fields: [", i);
  for (std::size_t k = 0; k < fields.size(); ++k) {
    if (k) out += ", ";
    out += debug_quote(fields[k]);
  }
  out += fmt::format("], server_version: {} }}", server_version);
  return out;
}

ResponseMessage make_response(std::vector<std::string> fields, std::int32_t server_version) {
  // The cursor starts at 0, on the message id field.
  return ResponseMessage{.fields = std::move(fields), .i = 0, .server_version = server_version};
}

namespace {

// The number of fields `split_fields` makes of `payload`, counted no further than `limit + 1`.
std::size_t count_fields(std::string_view payload, std::size_t limit) {
  // An empty payload has no fields at all.
  if (payload.empty()) return 0;
  std::size_t nuls = 0;
  // Stops counting once the NULs exceed limit, so an oversized frame is rejected without scanning
  // all of it.
  for (std::size_t at = payload.find('\0'); at != std::string_view::npos && nuls <= limit;
       at = payload.find('\0', at + 1))
    ++nuls;
  // Text after the last NUL counts as one more field: a\0b\0 and a\0b both give 2, while a lone \0
  // gives one empty field.
  return nuls + (payload.back() != '\0' ? 1 : 0);
}

// `count`: the fields to make room for at once (0: grow as they come).
std::vector<std::string> split_counted(std::string_view payload, std::size_t count) {
  std::vector<std::string> fields;
  // count comes from count_fields, so the vector allocates once; zero just lets it grow.
  fields.reserve(count);
  if (payload.empty()) return fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t nul = payload.find('\0', start);
    if (nul == std::string_view::npos) {
      // Text after the last NUL (or no NUL at all) is a field unless it is empty.
      if (start < payload.size()) fields.emplace_back(payload.substr(start));
      break;
    }
    // Empty fields between NULs are kept: a\0\0b gives a, an empty field and b.
    fields.emplace_back(payload.substr(start, nul - start));
    start = nul + 1;
  }
  return fields;
}

}  // namespace

// Unlike split_frame_fields, this puts no limit on the number of fields.
std::vector<std::string> split_fields(std::string_view payload) { return split_counted(payload, 0); }

std::expected<std::vector<std::string>, ClientError> split_frame_fields(std::string_view payload,
                                                                        std::size_t max_fields) {
  const std::size_t count = count_fields(payload, max_fields);
  // Checked before any field string is built; too many fields is reported as a ConnectionAborted
  // I/O error.
  if (count > max_fields) {
    return std::unexpected(
        ClientError::io(IoErrorKind::ConnectionAborted, fmt::format("frame holds more than {} fields", max_fields)));
  }
  return split_counted(payload, count);
}

ServerNotice decode_server_notice(const ResponseMessage& message) {
  const std::int32_t v = message.server_version;
  const bool with_time = v >= server_versions::error_time;
  ServerNotice notice;
  // From error_time on there is no version field, so the code and the text sit one position
  // earlier.
  const std::size_t code_index = with_time ? 2 : 3;
  const std::size_t text_index = with_time ? 3 : 4;
  // A missing or unparsable code leaves notice.code at its default.
  if (auto code = message.int_at(code_index)) notice.code = *code;
  notice.message = message.text_at(text_index).value_or("Unknown error");
  if (with_time && message.fields.size() >= 6) {
    // Field 5 is read as epoch milliseconds; an unparsable or out-of-range value leaves error_time
    // unset.
    if (auto ms = parse_i64(message.fields[5])) {
      // Years -9999 to 9999 only.
      constexpr std::int64_t kMin = -377705116800000;  // -9999-01-01T00:00:00Z
      constexpr std::int64_t kMax = 253402300799999;   // 9999-12-31T23:59:59.999Z
      if (*ms >= kMin && *ms <= kMax) {
        // The time is kept in UTC, with an offset of zero.
        notice.error_time = OffsetDateTime{
            .instant = std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(*ms)),
            .offset = std::chrono::seconds(0)};
      }
    }
  }
  return notice;
}

std::optional<std::int32_t> notice_id(const ResponseMessage& message) {
  // Only Error messages carry a notice id.
  if (message.message_type() != IncomingMessageId::Error) return std::nullopt;
  // From error_time on the message version field is gone.
  const std::size_t index = message.server_version < server_versions::error_time ? 2 : 1;
  auto id = message.int_at(index);
  // -1 marks a notice tied to no request.
  if (!id || *id == -1) return std::nullopt;
  return *id;
}

// ---------------------------------------------------------------------------------------
// Server-version gates

std::expected<void, ClientError> check_server_feature(std::int32_t server_version, const ServerFeature& feature) {
  // Applies the feature's minimum version and text through check_server_version.
  return check_server_version(server_version, feature.min_version, feature.text);
}

std::expected<void, ClientError> check_server_version(std::int32_t server_version, std::int32_t required,
                                                      std::string_view text) {
  // Equal versions pass. Against a required 176, server 176 succeeds and 175 fails with
  // ServerVersion{176, 175, text}.
  if (server_version < required)
    return std::unexpected(ClientError::server_version(required, server_version, std::string(text)));
  return {};
}

ClientError unexpected_message_text(IncomingMessageId type) {
  // Displays as, e.g., error occurred: unexpected message: ContractData.
  return ClientError::simple(fmt::format("unexpected message: {}", debug_name(type)));
}

}  // namespace twslink
