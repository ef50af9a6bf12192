/*
 * Converts between wire text and typed values for the request/response protocol. Outgoing requests
 * are turned into NUL-terminated fields and framed with a 4-byte big-endian length. Incoming
 * payloads are split into fields and wrapped in a ResponseMessage, whose read_* methods consume
 * fields in order through the shared cursor `i`. The *_at and id accessors look at fixed positions
 * without moving that cursor. Two name tables map wire ids to debug names and decide which
 * incoming and outgoing ids are known. Integer and float parsing is strict and locale-independent,
 * and the server-version gates build the error returned when a feature needs a newer server.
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

// The index is the outgoing wire value itself. Gaps such as 26–48 and 60 stay empty, so debug_name
// returns "?" for them and is_outgoing_message_id rejects them.
constexpr std::array<std::string_view, 110> kOutgoingNames = [] {
  std::array<std::string_view, 110> n{};
  n[1] = "RequestMarketData";
  n[2] = "CancelMarketData";
  n[3] = "PlaceOrder";
  n[4] = "CancelOrder";
  n[5] = "RequestOpenOrders";
  n[6] = "RequestAccountData";
  n[7] = "RequestExecutions";
  n[8] = "RequestIds";
  n[9] = "RequestContractData";
  n[10] = "RequestMarketDepth";
  n[11] = "CancelMarketDepth";
  n[12] = "RequestNewsBulletins";
  n[13] = "CancelNewsBulletin";
  n[14] = "ChangeServerLog";
  n[15] = "RequestAutoOpenOrders";
  n[16] = "RequestAllOpenOrders";
  n[17] = "RequestManagedAccounts";
  n[18] = "RequestFA";
  n[19] = "ReplaceFA";
  n[20] = "RequestHistoricalData";
  n[21] = "ExerciseOptions";
  n[22] = "RequestScannerSubscription";
  n[23] = "CancelScannerSubscription";
  n[24] = "RequestScannerParameters";
  n[25] = "CancelHistoricalData";
  n[49] = "RequestCurrentTime";
  n[50] = "RequestRealTimeBars";
  n[51] = "CancelRealTimeBars";
  n[52] = "RequestFundamentalData";
  n[53] = "CancelFundamentalData";
  n[54] = "ReqCalcImpliedVolat";
  n[55] = "ReqCalcOptionPrice";
  n[56] = "CancelImpliedVolatility";
  n[57] = "CancelOptionPrice";
  n[58] = "RequestGlobalCancel";
  n[59] = "RequestMarketDataType";
  n[61] = "RequestPositions";
  n[62] = "RequestAccountSummary";
  n[63] = "CancelAccountSummary";
  n[64] = "CancelPositions";
  n[65] = "VerifyRequest";
  n[66] = "VerifyMessage";
  n[67] = "QueryDisplayGroups";
  n[68] = "SubscribeToGroupEvents";
  n[69] = "UpdateDisplayGroup";
  n[70] = "UnsubscribeFromGroupEvents";
  n[71] = "StartApi";
  n[72] = "VerifyAndAuthRequest";
  n[73] = "VerifyAndAuthMessage";
  n[74] = "RequestPositionsMulti";
  n[75] = "CancelPositionsMulti";
  n[76] = "RequestAccountUpdatesMulti";
  n[77] = "CancelAccountUpdatesMulti";
  n[78] = "RequestSecurityDefinitionOptionalParameters";
  n[79] = "RequestSoftDollarTiers";
  n[80] = "RequestFamilyCodes";
  n[81] = "RequestMatchingSymbols";
  n[82] = "RequestMktDepthExchanges";
  n[83] = "RequestSmartComponents";
  n[84] = "RequestNewsArticle";
  n[85] = "RequestNewsProviders";
  n[86] = "RequestHistoricalNews";
  n[87] = "RequestHeadTimestamp";
  n[88] = "RequestHistogramData";
  n[89] = "CancelHistogramData";
  n[90] = "CancelHeadTimestamp";
  n[91] = "RequestMarketRule";
  n[92] = "RequestPnL";
  n[93] = "CancelPnL";
  n[94] = "RequestPnLSingle";
  n[95] = "CancelPnLSingle";
  n[96] = "RequestHistoricalTicks";
  n[97] = "RequestTickByTickData";
  n[98] = "CancelTickByTickData";
  n[99] = "RequestCompletedOrders";
  n[100] = "RequestWshMetaData";
  n[101] = "CancelWshMetaData";
  n[102] = "RequestWshEventData";
  n[103] = "CancelWshEventData";
  n[104] = "RequestUserInfo";
  n[105] = "RequestCurrentTimeInMillis";
  n[106] = "CancelContractData";
  n[107] = "CancelHistoricalTicks";
  n[108] = "ReqConfig";
  n[109] = "UpdateConfig";
  return n;
}();

// Index = wire value + 2 (so -2 is index 0).
constexpr std::array<std::string_view, 114> kIncomingNames = [] {
  std::array<std::string_view, 114> n{};
  // Shifts by 2 so the negative ids -2 and -1 land in slots 0 and 1. For example, at(111) writes
  // slot 113, the last of the 114 slots.
  auto at = [&](int v) -> std::string_view& { return n[static_cast<std::size_t>(v + 2)]; };
  at(-2) = "Shutdown";
  at(-1) = "NotValid";
  at(1) = "TickPrice";
  at(2) = "TickSize";
  at(3) = "OrderStatus";
  at(4) = "Error";
  at(5) = "OpenOrder";
  at(6) = "AccountValue";
  at(7) = "PortfolioValue";
  at(8) = "AccountUpdateTime";
  at(9) = "NextValidId";
  at(10) = "ContractData";
  at(11) = "ExecutionData";
  at(12) = "MarketDepth";
  at(13) = "MarketDepthL2";
  at(14) = "NewsBulletins";
  at(15) = "ManagedAccounts";
  at(16) = "ReceiveFA";
  at(17) = "HistoricalData";
  at(18) = "BondContractData";
  at(19) = "ScannerParameters";
  at(20) = "ScannerData";
  at(21) = "TickOptionComputation";
  at(45) = "TickGeneric";
  at(46) = "TickString";
  at(47) = "TickEFP";
  at(49) = "CurrentTime";
  at(50) = "RealTimeBars";
  at(51) = "FundamentalData";
  at(52) = "ContractDataEnd";
  at(53) = "OpenOrderEnd";
  at(54) = "AccountDownloadEnd";
  at(55) = "ExecutionDataEnd";
  at(56) = "DeltaNeutralValidation";
  at(57) = "TickSnapshotEnd";
  at(58) = "MarketDataType";
  at(59) = "CommissionsReport";
  at(61) = "Position";
  at(62) = "PositionEnd";
  at(63) = "AccountSummary";
  at(64) = "AccountSummaryEnd";
  at(65) = "VerifyMessageApi";
  at(66) = "VerifyCompleted";
  at(67) = "DisplayGroupList";
  at(68) = "DisplayGroupUpdated";
  at(69) = "VerifyAndAuthMessageApi";
  at(70) = "VerifyAndAuthCompleted";
  at(71) = "PositionMulti";
  at(72) = "PositionMultiEnd";
  at(73) = "AccountUpdateMulti";
  at(74) = "AccountUpdateMultiEnd";
  at(75) = "SecurityDefinitionOptionParameter";
  at(76) = "SecurityDefinitionOptionParameterEnd";
  at(77) = "SoftDollarTier";
  at(78) = "FamilyCodes";
  at(79) = "SymbolSamples";
  at(80) = "MktDepthExchanges";
  at(81) = "TickReqParams";
  at(82) = "SmartComponents";
  at(83) = "NewsArticle";
  at(84) = "TickNews";
  at(85) = "NewsProviders";
  at(86) = "HistoricalNews";
  at(87) = "HistoricalNewsEnd";
  at(88) = "HeadTimestamp";
  at(89) = "HistogramData";
  at(90) = "HistoricalDataUpdate";
  at(91) = "RerouteMktDataReq";
  at(92) = "RerouteMktDepthReq";
  at(93) = "MarketRule";
  at(94) = "PnL";
  at(95) = "PnLSingle";
  at(96) = "HistoricalTick";
  at(97) = "HistoricalTickBidAsk";
  at(98) = "HistoricalTickLast";
  at(99) = "TickByTick";
  at(100) = "OrderBound";
  at(101) = "CompletedOrder";
  at(102) = "CompletedOrdersEnd";
  at(103) = "ReplaceFAEnd";
  at(104) = "WshMetaData";
  at(105) = "WshEventData";
  at(106) = "HistoricalSchedule";
  at(107) = "UserInfo";
  at(108) = "HistoricalDataEnd";
  at(109) = "CurrentTimeInMillis";
  at(110) = "ConfigResponse";
  at(111) = "UpdateConfigResponse";
  return n;
}();

// Parses an optional sign followed by decimal digits only. Spaces, a lone sign and a sign with no
// digits after it are all rejected. Negative numbers are built downward from zero, so the minimum
// value can be reached without overflowing the positive side.
template <class T>
std::expected<T, IntParseError> parse_integer(std::string_view text) {
  static_assert(std::is_signed_v<T>);
  if (text.empty()) return std::unexpected(IntParseError::Empty);
  bool negative = false;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
    // Rejects "+" and "-" with no digits as InvalidDigit rather than Empty.
    if (digits.empty()) return std::unexpected(IntParseError::InvalidDigit);
  }
  T value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(IntParseError::InvalidDigit);
    const T digit = static_cast<T>(c - '0');
    if (negative) {
      // Checks before multiplying. For int32, after "-214748364" the digit 8 gives (min+8)/10 =
      // -214748364, which is not smaller, so the result is -2147483648. The digit 9 gives
      // (min+9)/10 = -214748363, the value is smaller, and NegOverflow is returned.
      if (value < (std::numeric_limits<T>::min() + digit) / 10) return std::unexpected(IntParseError::NegOverflow);
      value = static_cast<T>(value * 10 - digit);
    } else {
      // Mirror of the negative check. After "214748364" the digit 7 passes because (max-7)/10 =
      // 214748364, but 8 gives 214748363, which is exceeded, so PosOverflow is returned.
      if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::unexpected(IntParseError::PosOverflow);
      value = static_cast<T>(value * 10 + digit);
    }
  }
  return value;
}

// Only `a` is lowercased, so `b` must already be all lowercase ASCII, as every caller's literal
// is. Bytes outside A–Z are compared unchanged.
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
  // The C locale is created once, on the first call, and reused for the whole process. If
  // newlocale fails, the fallback is plain strtod, which follows the process's current locale.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  if (c_locale == static_cast<locale_t>(nullptr)) return std::strtod(text.c_str(), nullptr);
  return strtod_l(text.c_str(), nullptr, c_locale);
}

// Builds the error returned when a read runs past the last field. `what` names the type the read
// expected.
ClientError end_of_message(std::string_view what) {
  return ClientError::simple(fmt::format("expected {} and found end of message", what));
}

}  // namespace

// Ids at or past the table's end, and ids on empty slots, both return "?".
std::string_view debug_name(OutgoingMessageId id) {
  const auto v = static_cast<std::size_t>(id);
  if (v < kOutgoingNames.size() && !kOutgoingNames[v].empty()) return kOutgoingNames[v];
  return "?";
}

std::string_view debug_name(IncomingMessageId id) {
  // Applies the same +2 shift as the table, so ids below -2 give a negative index and are rejected
  // by the bounds check.
  const int v = static_cast<int>(id) + 2;
  if (v >= 0 && v < static_cast<int>(kIncomingNames.size()) && !kIncomingNames[static_cast<std::size_t>(v)].empty())
    return kIncomingNames[static_cast<std::size_t>(v)];
  return "?";
}

IncomingMessageId incoming_message_id_from(std::int64_t value) {
  // The range -2..111 is exactly the 114 table slots. A value inside it that lands on an empty
  // slot, such as 30, is still NotValid.
  if (value < -2 || value > 111) return IncomingMessageId::NotValid;
  if (kIncomingNames[static_cast<std::size_t>(value + 2)].empty()) return IncomingMessageId::NotValid;
  return static_cast<IncomingMessageId>(value);
}

bool is_outgoing_message_id(std::int64_t value) {
  // Only values 1..109 with a name in the table count. 0, 26 and 110 all return false.
  return value >= 1 && value <= 109 && !kOutgoingNames[static_cast<std::size_t>(value)].empty();
}

std::string_view to_text(IntParseError e) {
  switch (e) {
    case IntParseError::Empty: return "cannot parse integer from empty string";
    case IntParseError::InvalidDigit: return "invalid digit found in string";
    case IntParseError::PosOverflow: return "number too large to fit in target type";
    case IntParseError::NegOverflow: return "number too small to fit in target type";
  }
  // Reached only for a value outside the four enumerators.
  return "invalid digit found in string";
}

std::string_view to_text(FloatParseError e) {
  return e == FloatParseError::Empty ? "cannot parse float from empty string" : "invalid float literal";
}

std::expected<std::int32_t, IntParseError> parse_i32(std::string_view text) { return parse_integer<std::int32_t>(text); }
std::expected<std::int64_t, IntParseError> parse_i64(std::string_view text) { return parse_integer<std::int64_t>(text); }

// Accepts an optional sign, then "inf", "infinity" or "nan" in any case, or a decimal number that
// from_chars accepts in full. Trailing text makes the whole parse fail.
std::expected<double, FloatParseError> parse_double(std::string_view text) {
  if (text.empty()) return std::unexpected(FloatParseError::Empty);
  bool negative = false;
  std::string_view body = text;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // A lone "+" or "-" is Invalid, not Empty.
  if (body.empty()) return std::unexpected(FloatParseError::Invalid);
  if (equals_ignore_case(body, "inf") || equals_ignore_case(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // The sign is dropped for NaN, so "-nan" yields a plain quiet NaN.
  if (equals_ignore_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // Only digits and '.' may start the number itself: from_chars would take "inf", "nan(...)"
  // and a second sign, none of which is a decimal number.
  const char first = body.front();
  // Also rejects "+-1", because after the first sign the body starts with '-'.
  if (!((first >= '0' && first <= '9') || first == '.')) return std::unexpected(FloatParseError::Invalid);
  double value = 0;
  const char* begin = body.data();
  const char* end = body.data() + body.size();
  auto [ptr, ec] = std::from_chars(begin, end, value, std::chars_format::general);
  // Any unconsumed character fails the parse. For example, "1.5x" stops at 'x' and returns
  // Invalid.
  if (ptr != end) return std::unexpected(FloatParseError::Invalid);
  if (ec == std::errc::result_out_of_range) {
    // "1e400" is out of range and becomes infinity here. "1e-400" becomes zero. The sign stripped
    // earlier is reapplied below.
    value = strtod_c_locale(std::string(body));
  } else if (ec != std::errc{}) {
    return std::unexpected(FloatParseError::Invalid);
  }
  return negative ? -value : value;
}

// Produces plain positional text with no exponent. NaN and the infinities use the spelled-out
// forms that read_optional_double and parse_double accept back.
std::string format_double(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  // The shortest round-trip digits and their exponent, laid out positionally. (Fixed
  // to_chars prints the exact binary value of a large number: 1e23 as 99999999999999991611392.)
  std::array<char, 32> buffer{};
  // Scientific form gives the shortest digits that round-trip. For example, 123.45 becomes
  // "1.2345e+02".
  auto [ptr, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
  // Falls back to fmt's default formatting if the buffer were too small.
  if (ec != std::errc{}) return fmt::format("{}", value);
  std::string_view text(buffer.data(), static_cast<std::size_t>(ptr - buffer.data()));
  std::string out;
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const std::size_t e_at = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  std::string_view exponent_text = text.substr(e_at + 1);
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  // The decimal exponent plus 1 is the number of digits before the point.
  const int before_point = exponent + 1;
  const int count = static_cast<int>(digits.size());
  // For 0.00125, the text "1.25e-03" gives digits "125" and before_point -2, so the output is "0."
  // + "00" + "125".
  if (before_point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-before_point), '0');
    out += digits;
  } else if (before_point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(before_point - count), '0');
  } else {
    // For 123.45, before_point 3 splits the digits "12345" into "123" and "45".
    out.append(digits, 0, static_cast<std::size_t>(before_point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(before_point));
  }
  return out;
}

// Formats the local wall time as ISO 8601, with milliseconds only when they are nonzero, followed
// by the offset. For example, an offset of -18000 s prints "-05:00". Seconds within the offset are
// dropped.
std::string OffsetDateTime::to_text() const {
  using namespace std::chrono;
  const auto local_ms = local();
  // Flooring to days keeps the time of day non-negative even for dates before 1970.
  const auto day = floor<days>(local_ms);
  const year_month_day ymd{day};
  const auto time_of_day = local_ms - day;
  const hh_mm_ss<milliseconds> hms{time_of_day};
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                 static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                 hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (hms.subseconds().count() != 0) text += fmt::format(".{:03}", hms.subseconds().count());
  const auto total = offset.count();
  const auto magnitude = total < 0 ? -total : total;
  text += fmt::format("{}{:02}:{:02}", total < 0 ? '-' : '+', magnitude / 3600, (magnitude % 3600) / 60);
  return text;
}

// A NaN is still stored as the text "NaN", but the message also records why it is invalid. The
// reason names the zero-based index the field will take. Only the first NaN is recorded; later
// ones leave the reason unchanged.
void RequestMessage::push_double(double value) {
  if (std::isnan(value) && invalid_reason_.empty()) {
    invalid_reason_ = fmt::format("field {} is not a number (NaN)", fields_.size());
  }
  fields_.push_back(format_double(value));
}

// Writes each field followed by a NUL. For example, {"17","1"} becomes "17\0" "1\0". An empty list
// yields a single NUL, so the payload is never empty.
std::string encode_fields(const std::vector<std::string>& fields) {
  std::size_t total = fields.empty() ? 1 : 0;
  for (const auto& f : fields) total += f.size() + 1;
  std::string out;
  out.reserve(total);
  for (const auto& f : fields) {
    out += f;
    out.push_back('\0');
  }
  if (fields.empty()) out.push_back('\0');
  return out;
}

std::string encode_message(const RequestMessage& message) { return encode_fields(message.fields()); }

// Prepends the payload length as 4 big-endian bytes. A 300-byte payload gets 00 00 01 2C. Lengths
// above 32 bits are truncated by the cast.
std::string length_prefixed(std::string_view bytes) {
  const auto n = static_cast<std::uint32_t>(bytes.size());
  std::string out;
  out.reserve(4 + bytes.size());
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
  // The cursor advances past the field even when parsing fails, so a failed read is not retried on
  // the same field.
  if (i >= fields.size()) return std::unexpected(end_of_message("int"));
  const std::string& field = fields[i++];
  auto v = parse_i32(field);
  // The error reports `i` after the advance, that is, one past the zero-based index of the bad
  // field.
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
  // Empty, "0" and "0.0" are all read as 0.0 without calling the parser.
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
  // Only exactly "1" is true. "0", "", "true" and any other text are false.
  return fields[i++] == "1";
}

std::expected<std::optional<std::int32_t>, ClientError> ResponseMessage::read_optional_int() {
  if (i >= fields.size()) return std::unexpected(end_of_message("optional int"));
  const std::string& field = fields[i++];
  // An empty field or the int32 maximum means no value.
  if (field.empty() || field == "2147483647") return std::optional<std::int32_t>{};
  auto v = parse_i32(field);
  if (!v) return std::unexpected(ClientError::parse(i, field, std::string(to_text(v.error()))));
  return std::optional<std::int32_t>{*v};
}

std::expected<std::optional<std::int64_t>, ClientError> ResponseMessage::read_optional_long() {
  if (i >= fields.size()) return std::unexpected(end_of_message("optional long"));
  const std::string& field = fields[i++];
  // An empty field or the int64 maximum means no value.
  if (field.empty() || field == "9223372036854775807") return std::optional<std::int64_t>{};
  auto v = parse_i64(field);
  if (!v) return std::unexpected(ClientError::parse(i, field, std::string(to_text(v.error()))));
  return std::optional<std::int64_t>{*v};
}

std::expected<std::optional<double>, ClientError> ResponseMessage::read_optional_double() {
  if (i >= fields.size()) return std::unexpected(end_of_message("optional double"));
  const std::string& field = fields[i++];
  // An empty field or the exact text of the largest finite double means no value. "Infinity" is
  // matched here before parse_double sees it.
  if (field.empty() || field == "1.7976931348623157E308") return std::optional<double>{};
  if (field == "Infinity") return std::optional<double>{std::numeric_limits<double>::infinity()};
  auto v = parse_double(field);
  if (!v) return std::unexpected(ClientError::parse(i, field, std::string(to_text(v.error()))));
  return std::optional<double>{*v};
}

// Reads by absolute index and leaves the cursor `i` untouched. Errors report `index` as given,
// zero-based.
std::expected<std::int32_t, ClientError> ResponseMessage::int_at(std::size_t index) const {
  if (index >= fields.size()) return std::unexpected(end_of_message("int"));
  auto v = parse_i32(fields[index]);
  if (!v) return std::unexpected(ClientError::parse(index, fields[index], std::string(to_text(v.error()))));
  return *v;
}

// An index out of range yields nullopt instead of an error.
std::optional<std::string> ResponseMessage::text_at(std::size_t index) const {
  if (index >= fields.size()) return std::nullopt;
  return fields[index];
}

// Field 0 holds the message id. An empty message, a non-integer or an unknown id all yield
// NotValid.
IncomingMessageId ResponseMessage::message_type() const {
  if (fields.empty()) return IncomingMessageId::NotValid;
  auto v = parse_i32(fields[0]);
  if (!v) return IncomingMessageId::NotValid;
  return incoming_message_id_from(*v);
}

std::optional<std::int32_t> ResponseMessage::request_id() const {
  std::size_t position = 0;
  // The cases are incoming wire ids from the table above. For example, 1 TickPrice and 52
  // ContractDataEnd carry the request id in field 2.
  switch (static_cast<int>(message_type())) {
    case 1: case 2: case 12: case 13: case 20: case 45: case 46: case 47: case 50: case 52:
    case 55: case 57: case 63: case 64: case 67: case 68: case 71: case 72: case 73: case 74:
      position = 2;
      break;
    // These ids, for example 10 ContractData and 17 HistoricalData, carry the request id in field
    // 1. Every other type yields nullopt.
    case 5: case 10: case 11: case 17: case 21: case 75: case 76: case 79: case 81: case 83:
    case 84: case 86: case 87: case 88: case 89: case 90: case 94: case 95: case 96: case 97:
    case 98: case 99: case 104: case 105: case 106: case 108:
      position = 1;
      break;
    default:
      return std::nullopt;
  }
  // A message too short for the expected position, or one whose field there is not an integer,
  // yields nullopt rather than an error.
  if (position >= fields.size()) return std::nullopt;
  auto v = parse_i32(fields[position]);
  if (!v) return std::nullopt;
  return *v;
}

// OrderStatus and OpenOrder hold the order id in field 1. ExecutionData and ExecutionDataEnd hold
// it in field 2. Other types have none.
std::optional<std::int32_t> ResponseMessage::order_id() const {
  std::size_t position = 0;
  switch (message_type()) {
    case IncomingMessageId::OrderStatus:
    case IncomingMessageId::OpenOrder: position = 1; break;
    case IncomingMessageId::ExecutionData:
    case IncomingMessageId::ExecutionDataEnd: position = 2; break;
    default: return std::nullopt;
  }
  if (position >= fields.size()) return std::nullopt;
  auto v = parse_i32(fields[position]);
  if (!v) return std::nullopt;
  return *v;
}

// ExecutionData holds the execution id in field 14 and CommissionsReport holds it in field 2. Both
// are nullopt if the message is shorter.
std::optional<std::string> ResponseMessage::execution_id() const {
  switch (message_type()) {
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

// Shows the cursor, every field quoted and the server version in one line.
std::string ResponseMessage::debug_string() const {
  std::string out = fmt::format("ResponseMessage {{ i: {}, fields: [", i);
  for (std::size_t k = 0; k < fields.size(); ++k) {
    if (k) out += ", ";
    out += debug_quote(fields[k]);
  }
  out += fmt::format("], server_version: {} }}", server_version);
  return out;
}

// The cursor starts at 0, so the first read returns field 0, the message id.
ResponseMessage make_response(std::vector<std::string> fields, std::int32_t server_version) {
  return ResponseMessage{.fields = std::move(fields), .i = 0, .server_version = server_version};
}

// Splits on NUL. "a\0b\0" gives {"a","b"}, "a\0\0b" gives {"a","","b"}, and an empty payload gives
// no fields. A trailing NUL therefore adds no empty last field.
std::vector<std::string> split_fields(std::string_view payload) {
  std::vector<std::string> fields;
  if (payload.empty()) return fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t nul = payload.find('\0', start);
    if (nul == std::string_view::npos) {
      // Text after the last NUL (or no NUL at all) is a field unless it is empty.
      if (start < payload.size()) fields.emplace_back(payload.substr(start));
      break;
    }
    fields.emplace_back(payload.substr(start, nul - start));
    start = nul + 1;
  }
  return fields;
}

// Decodes an Error message with a layout chosen by the message's server version. From error_time
// onward, the code is at field 2, the text at field 3 and the time at field 5. Below it, the code
// is at field 3 and the text at field 4.
ServerNotice decode_server_notice(const ResponseMessage& message) {
  const std::int32_t v = message.server_version;
  const bool with_time = v >= server_versions::error_time;
  ServerNotice notice;
  const std::size_t code_index = with_time ? 2 : 3;
  const std::size_t text_index = with_time ? 3 : 4;
  // A missing or non-integer code leaves notice.code at its default. A missing text becomes
  // "Unknown error".
  if (auto code = message.int_at(code_index)) notice.code = *code;
  notice.message = message.text_at(text_index).value_or("Unknown error");
  if (with_time && message.fields.size() >= 6) {
    // The time is milliseconds since the Unix epoch. It is stored with a zero offset, that is, as
    // UTC.
    if (auto ms = parse_i64(message.fields[5])) {
      // Years -9999 to 9999 only.
      constexpr std::int64_t kMin = -377705116800000;  // -9999-01-01T00:00:00Z
      constexpr std::int64_t kMax = 253402300799999;   // 9999-12-31T23:59:59.999Z
      // Out-of-range or unparsable times leave error_time unset; they are not treated as an error.
      if (*ms >= kMin && *ms <= kMax) {
        notice.error_time = OffsetDateTime{
            .instant = std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(*ms)),
            .offset = std::chrono::seconds(0)};
      }
    }
  }
  return notice;
}

// ---------------------------------------------------------------------------------------
// Server-version gates

std::expected<void, ClientError> check_server_feature(std::int32_t server_version, const ServerFeature& feature) {
  // Delegates with the feature's minimum version and its description text.
  return check_server_version(server_version, feature.min_version, feature.text);
}

std::expected<void, ClientError> check_server_version(std::int32_t server_version, std::int32_t required,
                                                      std::string_view text) {
  // A server exactly at `required` passes. Only older servers get the error, which carries both
  // versions and the text.
  if (server_version < required)
    return std::unexpected(ClientError::server_version(required, server_version, std::string(text)));
  return {};
}

// Builds the error for a reply of a type the caller did not expect, named through debug_name.
ClientError unexpected_message_text(IncomingMessageId type) {
  return ClientError::simple(fmt::format("unexpected message: {}", debug_name(type)));
}

}  // namespace twslink
