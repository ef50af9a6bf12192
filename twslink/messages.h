// TWS API message model: the outgoing `RequestMessage`, the incoming `ResponseMessage`,
// the two message-id tables, the number parsers and the decoding of the server's Error
// message into a `ServerNotice`. Pure values and functions: no I/O, no threads, no locks.
//
// Wire form of one message (framed by the connection with `length_prefixed`): a 4-byte
// big-endian length, then the fields in order, each followed by one NUL byte.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace twslink {

// Declared here, defined in errors.h, which includes this header: what a caller reads of
// them (the error's text, an enumerator) takes errors.h.
struct ClientError;
enum class IntParseError : std::uint8_t;
enum class FloatParseError : std::uint8_t;

// ---------------------------------------------------------------------------------------
// Message ids

// What the client sends; written on the wire as its decimal value. 26-48 and 60 are unused.
enum class OutgoingMessageId : std::uint8_t {
  RequestMarketData = 1,
  CancelMarketData = 2,
  PlaceOrder = 3,
  CancelOrder = 4,
  RequestOpenOrders = 5,
  RequestAccountData = 6,
  RequestExecutions = 7,
  RequestIds = 8,
  RequestContractData = 9,
  RequestMarketDepth = 10,
  CancelMarketDepth = 11,
  RequestNewsBulletins = 12,
  CancelNewsBulletin = 13,
  ChangeServerLog = 14,
  RequestAutoOpenOrders = 15,
  RequestAllOpenOrders = 16,
  RequestManagedAccounts = 17,
  RequestFA = 18,
  ReplaceFA = 19,
  RequestHistoricalData = 20,
  ExerciseOptions = 21,
  RequestScannerSubscription = 22,
  CancelScannerSubscription = 23,
  RequestScannerParameters = 24,
  CancelHistoricalData = 25,
  RequestCurrentTime = 49,
  RequestRealTimeBars = 50,
  CancelRealTimeBars = 51,
  RequestFundamentalData = 52,
  CancelFundamentalData = 53,
  ReqCalcImpliedVolat = 54,
  ReqCalcOptionPrice = 55,
  CancelImpliedVolatility = 56,
  CancelOptionPrice = 57,
  RequestGlobalCancel = 58,
  RequestMarketDataType = 59,
  RequestPositions = 61,
  RequestAccountSummary = 62,
  CancelAccountSummary = 63,
  CancelPositions = 64,
  VerifyRequest = 65,
  VerifyMessage = 66,
  QueryDisplayGroups = 67,
  SubscribeToGroupEvents = 68,
  UpdateDisplayGroup = 69,
  UnsubscribeFromGroupEvents = 70,
  StartApi = 71,
  VerifyAndAuthRequest = 72,
  VerifyAndAuthMessage = 73,
  RequestPositionsMulti = 74,
  CancelPositionsMulti = 75,
  RequestAccountUpdatesMulti = 76,
  CancelAccountUpdatesMulti = 77,
  RequestSecurityDefinitionOptionalParameters = 78,
  RequestSoftDollarTiers = 79,
  RequestFamilyCodes = 80,
  RequestMatchingSymbols = 81,
  RequestMktDepthExchanges = 82,
  RequestSmartComponents = 83,
  RequestNewsArticle = 84,
  RequestNewsProviders = 85,
  RequestHistoricalNews = 86,
  RequestHeadTimestamp = 87,
  RequestHistogramData = 88,
  CancelHistogramData = 89,
  CancelHeadTimestamp = 90,
  RequestMarketRule = 91,
  RequestPnL = 92,
  CancelPnL = 93,
  RequestPnLSingle = 94,
  CancelPnLSingle = 95,
  RequestHistoricalTicks = 96,
  RequestTickByTickData = 97,
  CancelTickByTickData = 98,
  RequestCompletedOrders = 99,
  RequestWshMetaData = 100,
  CancelWshMetaData = 101,
  RequestWshEventData = 102,
  CancelWshEventData = 103,
  RequestUserInfo = 104,
  RequestCurrentTimeInMillis = 105,
  CancelContractData = 106,
  CancelHistoricalTicks = 107,
  ReqConfig = 108,
  UpdateConfig = 109,
};

// What the server sends. Shutdown (-2) is the router's own stop marker and NotValid (-1)
// stands for any first field that is not a known id (0, 22-44, 48, 60 included).
enum class IncomingMessageId : std::int8_t {
  Shutdown = -2,
  NotValid = -1,
  TickPrice = 1,
  TickSize = 2,
  OrderStatus = 3,
  Error = 4,
  OpenOrder = 5,
  AccountValue = 6,
  PortfolioValue = 7,
  AccountUpdateTime = 8,
  NextValidId = 9,
  ContractData = 10,
  ExecutionData = 11,
  MarketDepth = 12,
  MarketDepthL2 = 13,
  NewsBulletins = 14,
  ManagedAccounts = 15,
  ReceiveFA = 16,
  HistoricalData = 17,
  BondContractData = 18,
  ScannerParameters = 19,
  ScannerData = 20,
  TickOptionComputation = 21,
  TickGeneric = 45,
  TickString = 46,
  TickEFP = 47,
  CurrentTime = 49,
  RealTimeBars = 50,
  FundamentalData = 51,
  ContractDataEnd = 52,
  OpenOrderEnd = 53,
  AccountDownloadEnd = 54,
  ExecutionDataEnd = 55,
  DeltaNeutralValidation = 56,
  TickSnapshotEnd = 57,
  MarketDataType = 58,
  CommissionsReport = 59,
  Position = 61,
  PositionEnd = 62,
  AccountSummary = 63,
  AccountSummaryEnd = 64,
  VerifyMessageApi = 65,
  VerifyCompleted = 66,
  DisplayGroupList = 67,
  DisplayGroupUpdated = 68,
  VerifyAndAuthMessageApi = 69,
  VerifyAndAuthCompleted = 70,
  PositionMulti = 71,
  PositionMultiEnd = 72,
  AccountUpdateMulti = 73,
  AccountUpdateMultiEnd = 74,
  SecurityDefinitionOptionParameter = 75,
  SecurityDefinitionOptionParameterEnd = 76,
  SoftDollarTier = 77,
  FamilyCodes = 78,
  SymbolSamples = 79,
  MktDepthExchanges = 80,
  TickReqParams = 81,
  SmartComponents = 82,
  NewsArticle = 83,
  TickNews = 84,
  NewsProviders = 85,
  HistoricalNews = 86,
  HistoricalNewsEnd = 87,
  HeadTimestamp = 88,
  HistogramData = 89,
  HistoricalDataUpdate = 90,
  RerouteMktDataReq = 91,
  RerouteMktDepthReq = 92,
  MarketRule = 93,
  PnL = 94,
  PnLSingle = 95,
  HistoricalTick = 96,
  HistoricalTickBidAsk = 97,
  HistoricalTickLast = 98,
  TickByTick = 99,
  OrderBound = 100,
  CompletedOrder = 101,
  CompletedOrdersEnd = 102,
  ReplaceFAEnd = 103,
  WshMetaData = 104,
  WshEventData = 105,
  HistoricalSchedule = 106,
  UserInfo = 107,
  HistoricalDataEnd = 108,
  CurrentTimeInMillis = 109,
  ConfigResponse = 110,
  UpdateConfigResponse = 111,
};

// Debug names: the member's own name ("StartApi", "NextValidId"); "?" for a value without one.
std::string_view debug_name(OutgoingMessageId id);
std::string_view debug_name(IncomingMessageId id);

// The member with that wire value; NotValid for values without one (-2 gives Shutdown).
IncomingMessageId incoming_message_id_from(std::int64_t value);
// True for the values 1-109 that have a member.
bool is_outgoing_message_id(std::int64_t value);

// ---------------------------------------------------------------------------------------
// Number parsing (their errors are worded in errors.h)

// Optional single "+" or "-", then one or more decimal digits, nothing else.
std::expected<std::int32_t, IntParseError> parse_i32(std::string_view text);
std::expected<std::int64_t, IntParseError> parse_i64(std::string_view text);
// Optional sign, digits, optional fraction, optional exponent; inf, infinity and nan in any
// letter case. Locale independent; the whole text must be consumed.
std::expected<double, FloatParseError> parse_double(std::string_view text);

// Shortest decimal that reads back to the same double, positional (no exponent):
// 150.0 -> "150", 0.25 -> "0.25", 1e21 -> "1" and 21 zeros. Infinities give "Infinity" and
// "-Infinity"; NaN gives "NaN" (never sent: `RequestMessage` refuses it).
std::string format_double(double value);

// ---------------------------------------------------------------------------------------
// Time values

// An instant together with the UTC offset it is shown in.
struct OffsetDateTime {
  std::chrono::sys_time<std::chrono::milliseconds> instant{};
  std::chrono::seconds offset{0};

  // The wall-clock time at `offset`.
  std::chrono::local_time<std::chrono::milliseconds> local() const {
    return std::chrono::local_time<std::chrono::milliseconds>(instant.time_since_epoch() + offset);
  }
  // "2025-01-31T09:30:00+08:00" (milliseconds shown only when not zero: "...:00.250+00:00").
  std::string to_text() const;
  friend bool operator==(const OffsetDateTime&, const OffsetDateTime&) = default;
};

// ---------------------------------------------------------------------------------------
// RequestMessage

// An outgoing message under construction: the ordered field texts, message id first. Each
// push appends exactly one field. A value that cannot be sent (a NaN number) is noted and
// makes the connection refuse the whole message with `InvalidArgument`.
class RequestMessage {
 public:
  RequestMessage() = default;
  explicit RequestMessage(std::vector<std::string> fields) : fields_(std::move(fields)) {}

  void push_message_id(OutgoingMessageId id) { push_code(static_cast<std::uint8_t>(id)); }
  void push_int(std::int32_t value) { fields_.push_back(fmt::format_int(value).str()); }
  void push_long(std::int64_t value) { fields_.push_back(fmt::format_int(value).str()); }
  void push_bool(bool value) { fields_.emplace_back(value ? "1" : "0"); }
  void push_double(double value);
  void push_optional_int(std::optional<std::int32_t> value) {
    if (value) push_int(*value);
    else fields_.emplace_back();
  }
  void push_optional_double(std::optional<double> value) {
    if (value) push_double(*value);
    else fields_.emplace_back();
  }
  void push_string(const std::string& text) { fields_.push_back(text); }
  void push_str(std::string_view text) { fields_.emplace_back(text); }
  void push_count(std::uint64_t count) { fields_.push_back(fmt::format_int(count).str()); }
  void push_code(std::uint8_t code) { fields_.push_back(fmt::format_int(code).str()); }
  // The security type's wire code ("STK", "OPT", ...) is pushed as text by the contract code.

  const std::vector<std::string>& fields() const { return fields_; }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  // Why the message cannot be sent (first reason), or empty when it can.
  const std::string& invalid_reason() const { return invalid_reason_; }

  friend bool operator==(const RequestMessage& a, const RequestMessage& b) { return a.fields_ == b.fields_; }

 private:
  std::vector<std::string> fields_;
  std::string invalid_reason_;
};

// The fields joined with one NUL between neighbours, plus one final NUL ("\0" when empty).
std::string encode_message(const RequestMessage& message);
std::string encode_fields(const std::vector<std::string>& fields);
// 4-byte big-endian length of `bytes`, then the bytes.
std::string length_prefixed(std::string_view bytes);

// ---------------------------------------------------------------------------------------
// ResponseMessage

// One received frame. Sequential reads take the field at `i` and advance `i`, also when the
// text does not parse; at the end of the message they fail with `Simple` and `i` stays.
// Copies are independent.
struct ResponseMessage {
  std::vector<std::string> fields{};
  std::size_t i = 0;                 // index of the next field a sequential read takes
  std::int32_t server_version = 0;   // negotiated when the frame was read

  std::expected<std::int32_t, ClientError> read_int();
  std::expected<std::int64_t, ClientError> read_long();
  std::expected<double, ClientError> read_double();
  std::expected<std::string, ClientError> read_string();
  std::expected<bool, ClientError> read_bool();
  std::expected<std::optional<std::int32_t>, ClientError> read_optional_int();
  std::expected<std::optional<std::int64_t>, ClientError> read_optional_long();
  std::expected<std::optional<double>, ClientError> read_optional_double();
  // Moves the read position `count` fields on (clamped to the end).
  void skip(std::size_t count = 1) { i = std::min(fields.size(), i + count); }

  // Positional reads (do not use or move `i`).
  std::expected<std::int32_t, ClientError> int_at(std::size_t index) const;
  std::optional<std::string> text_at(std::size_t index) const;
  IncomingMessageId message_type() const;
  std::optional<std::int32_t> request_id() const;
  std::optional<std::int32_t> order_id() const;
  std::optional<std::string> execution_id() const;

  // ResponseMessage { i: 0, fields: ["4", "2"], server_version: 176 }
  std::string debug_string() const;

  friend bool operator==(const ResponseMessage&, const ResponseMessage&) = default;
};

// A received message built from texts (tests, benchmarks, the fake server).
ResponseMessage make_response(std::vector<std::string> fields, std::int32_t server_version);

// Field separator splitting as done for a received payload: split at NUL; one empty piece
// after the last NUL is dropped; an empty payload gives no fields.
std::vector<std::string> split_fields(std::string_view payload);

// Most fields a received frame may hold. The largest message decoded here, OpenOrder, has a
// few hundred, plus seven per allocation account of a what-if reply; without a limit a frame
// of kMaxFrameLength NUL bytes would become 16.7 million empty texts (over 500 MB).
inline constexpr std::size_t kMaxFrameFields = 65536;

// `split_fields` for a payload read from the wire: more than `max_fields` fields is refused
// with Io ConnectionAborted "frame holds more than {max_fields} fields", counted before any
// field is built.
std::expected<std::vector<std::string>, ClientError> split_frame_fields(std::string_view payload,
                                                                        std::size_t max_fields = kMaxFrameFields);

// ---------------------------------------------------------------------------------------
// Server notices (the Error message)

struct ServerNotice {
  std::int32_t code = 0;
  std::string message{};
  std::optional<OffsetDateTime> error_time{};
  friend bool operator==(const ServerNotice&, const ServerNotice&) = default;
};

// Never fails: a missing or bad code gives 0, a missing text "Unknown error".
ServerNotice decode_server_notice(const ResponseMessage& message);
// The request or order id an Error is for; nothing for -1 (a notice to the whole connection),
// an unreadable id or another message.
std::optional<std::int32_t> notice_id(const ResponseMessage& message);

// The Debug-style quoting used in debug forms: "a\"b", "\0", "\u{1b}".
std::string debug_quote(std::string_view text);

}  // namespace twslink

template <>
struct fmt::formatter<twslink::IncomingMessageId> : fmt::formatter<std::string_view> {
  auto format(twslink::IncomingMessageId id, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(twslink::debug_name(id), ctx);
  }
};
template <>
struct fmt::formatter<twslink::OutgoingMessageId> : fmt::formatter<std::string_view> {
  auto format(twslink::OutgoingMessageId id, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(twslink::debug_name(id), ctx);
  }
};
template <>
struct fmt::formatter<twslink::ResponseMessage> : fmt::formatter<std::string_view> {
  auto format(const twslink::ResponseMessage& m, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(m.debug_string(), ctx);
  }
};
