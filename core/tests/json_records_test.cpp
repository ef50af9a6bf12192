/*
 * Tests for the dxtrade JSON readers. read_text_or_number turns a JSON document or parsed value
 * into text: strings lose their quotes, integers keep their written form, and arrays and objects
 * come back compact with sorted keys. read_lenient_number keeps only real numbers. The record
 * readers (read_order, read_position, read_instrument, read_account_metrics) refuse wrongly typed
 * strict fields but leave wrongly typed lenient fields empty. Every text reader shares
 * parse_json_strict's rules: no duplicate record keys, nothing but JSON white space after the
 * document, no byte order mark, and nesting at most 127 deep.
 */
#include "core/dxtrade/json_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

namespace core::dxtrade {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;

TEST(ReadTextOrNumber, Table) {
  // Numbers written as integers or decimals come back as written ("12.0" stays "12.0"), while
  // exponent forms are reformatted ("1e3" becomes "1000.0", "1e16" stays "1e16"). Object keys are
  // sorted and spaces dropped, so {"b":…,"a":…} reads back as {"a":…,"b":…}.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"null", std::nullopt},
      {R"("abc")", "abc"},
      {R"("")", ""},
      {"12", "12"},
      {"-7", "-7"},
      {"12.0", "12.0"},
      {"1e3", "1000.0"},
      {"1e16", "1e16"},
      {"1.5e-7", "1.5e-7"},
      {"0.00001", "0.00001"},
      {"-0.0", "-0.0"},
      {"18446744073709551615", "18446744073709551615"},
      {"1e400", std::nullopt},  // not JSON-readable as a double: see parse failure below
      {"true", "true"},
      {"false", "false"},
      {R"([1, "a", null, 2.5])", R"([1,"a",null,2.5])"},
      {R"({"b": 1, "a": {"z": true, "B": "x\ny"}})", R"({"a":{"B":"x\ny","z":true},"b":1})"},
  };
  for (const auto& [text, want] : cases) {
    auto got = read_text_or_number(std::string_view(text));
    // "1e400" overflows a double, so the text reader must refuse it, and the parsed-value
    // comparison below is not made for it.
    if (std::string_view(text) == "1e400") {
      EXPECT_FALSE(got) << text;
      continue;
    }
    // The streamed message is only evaluated when the assertion fails, so got.error() is only read
    // when there is an error.
    ASSERT_TRUE(got) << text << ": " << got.error().message;
    EXPECT_EQ(*got, want) << text;
    // The parsed-value form gives the same.
    EXPECT_EQ(read_text_or_number(json::parse(text)), want) << text;
  }
  // An integer beyond the 64-bit range is read as a double.
  EXPECT_EQ(read_text_or_number(std::string_view("100000000000000000000")).value(), "1e20");
}

// Only JSON numbers give a value; numeric-looking strings such as "1.5", "NaN", booleans, null,
// arrays and objects all give nullopt instead of an error.
TEST(ReadLenientNumber, Table) {
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"12", 12.0},       {"-3", -3.0},    {"12.5", 12.5},     {"1e3", 1000.0}, {"null", std::nullopt},
      {R"("NaN")", std::nullopt}, {R"("1.5")", std::nullopt}, {"true", std::nullopt}, {"[]", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(read_lenient_number(json::parse(text)), want) << text;
}

// version must be an integer, while limitPrice, averagePrice and the leg price become empty on a
// string or array. orderId 12 and orderChainId 12.0 keep their written text, the unknown key is
// skipped, and instruments is kept as compact text.
TEST(ReadOrder, StrictAndLenientFields) {
  auto order = read_order(std::string_view(R"({
    "account": "A1", "orderId": 12, "version": 3, "legCount": 1, "finalStatus": false,
    "legs": [{"instrument": "AAPL", "positionEffect": "OPENING", "price": "NaN", "quantity": 5}],
    "orderChainId": 12.0, "limitPrice": "12.5", "quantity": 12, "averagePrice": [],
    "instruments": {"MSFT": {"x": 1.0}}, "createdTime": 1700000000000, "unknown": {"deep": [1,2]}
  })"));
  ASSERT_TRUE(order) << order.error().message;
  EXPECT_EQ(order->account, "A1");
  EXPECT_EQ(order->orderId, "12");
  EXPECT_EQ(order->orderChainId, "12.0");
  EXPECT_EQ(order->version, 3);
  EXPECT_EQ(order->finalStatus, false);
  EXPECT_EQ(order->limitPrice, std::nullopt);
  EXPECT_EQ(order->quantity, 12.0);
  EXPECT_EQ(order->averagePrice, std::nullopt);
  ASSERT_TRUE(order->legs);
  ASSERT_EQ(order->legs->size(), 1u);
  EXPECT_EQ(order->legs->at(0).price, std::nullopt);
  EXPECT_EQ(order->legs->at(0).quantity, 5.0);
  ASSERT_TRUE(order->instruments);
  EXPECT_EQ(order->instruments->text(), R"({"MSFT":{"x":1.0}})");
  EXPECT_EQ(order->createdTime, 1700000000000);
}

// Each error message must contain the given text; an empty text only requires failure, as for the
// truncated and trailing-text documents. 9223372036854775808 is one past the largest i64, and 29
// array elements exceed the 28 fields of Order.
TEST(ReadOrder, UnreadableOrders) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"version": 3.0})", "expected i64"},
      {R"({"version": 1e3})", "expected i64"},
      {R"({"version": "3"})", "expected i64"},
      {R"({"version": 9223372036854775808})", "expected i64"},
      {R"({"legCount": "1"})", "expected i64"},
      {R"({"finalStatus": "true"})", "expected a boolean"},
      {R"({"issueTime": 5})", "expected a string"},
      {R"({"legs": {}})", "expected a sequence"},
      {R"({"legs": [{"instrument": 5}]})", "struct OrderLeg"},
      {R"({"legs": [7]})", "expected struct OrderLeg"},
      {R"({"version": 3, "version": 4})", "duplicate field `version`"},
      {R"({"legs": [{"price": 1, "price": 2}]})", "duplicate field `price`"},
      {R"([1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29])",
       "invalid length 29, expected struct Order with 28 elements"},
      {"null", "expected struct Order"},
      {"5", "expected struct Order"},
      {R"({"account": "A")", ""},
      {R"({"account": "A"} x)", ""},
  };
  for (const auto& [text, message] : cases) {
    auto order = read_order(std::string_view(text));
    ASSERT_FALSE(order) << text;
    EXPECT_THAT(order.error().message, HasSubstr(message)) << text;
  }
}

// Duplicate keys are refused only when they name a record field; anything else keeps the last
// value, as nlohmann does.
TEST(ReadOrder, RepeatedKeysOutsideTheRecordAreHarmless) {
  // An unknown key given twice, and a repeated key inside a free-form value, keep the last value.
  auto order = read_order(std::string_view(R"({"x": 1, "x": 2, "instruments": {"k": 1, "k": 2}, "orderId": "7"})"));
  ASSERT_TRUE(order) << order.error().message;
  EXPECT_EQ(order->instruments->text(), R"({"k":2})");
  // A parsed value can no longer show the repetition: the last value is read.
  EXPECT_EQ(read_order(json::parse(R"({"side": "BUY", "side": "SELL"})"))->side, "SELL");
}

// The first "x" holds an object with "price" twice and is then replaced. The leg objects that
// follow must be judged on their own keys, so {"price":5} and {"price":6} are each read once.
TEST(ReadOrder, ARepeatedKeyLeavesTheRecordsAfterItAlone) {
  // The value that the second "x" replaces repeated a key of its own; a leg read
  // after it must not be taken for an object that repeats that key.
  auto order = read_order(std::string_view(R"({"x":{"price":1,"price":2},"x":0,"legs":[{"price":5},{"price":6}]})"));
  ASSERT_TRUE(order) << order.error().message;
  ASSERT_TRUE(order->legs);
  ASSERT_EQ(order->legs->size(), 2u);
  EXPECT_EQ(order->legs->at(0).price, 5.0);
  EXPECT_EQ(order->legs->at(1).price, 6.0);
}

// A UTF-8 byte order mark before the document counts as text, not white space, so all three
// readers refuse it.
TEST(ReadOrder, ByteOrderMarkIsNoWhitespace) {
  EXPECT_FALSE(read_order(std::string_view("\xEF\xBB\xBF{}")));
  EXPECT_FALSE(read_text_or_number(std::string_view("\xEF\xBB\xBF" "1")));
  EXPECT_FALSE(parse_json_strict("\xEF\xBB\xBF[]"));
}

// Array elements fill fields by declared index: 0 is account, 1 is orderId (42 becomes "42"), and
// 2 is orderCode. Fields past the array's end stay empty. A leg given as nine elements is refused
// as too long.
TEST(ReadOrder, ArrayFormFillsFieldsInDeclaredOrder) {
  auto order = read_order(std::string_view(R"(["A1", 42, "C"])"));
  ASSERT_TRUE(order) << order.error().message;
  EXPECT_EQ(order->account, "A1");
  EXPECT_EQ(order->orderId, "42");
  EXPECT_EQ(order->orderCode, "C");
  EXPECT_EQ(order->version, std::nullopt);
  EXPECT_FALSE(read_order_leg(std::string_view("[1,2,3,4,5,6,7,8,9]")));
}

// A null positionKey leaves the key empty, and a key object may give just one of its fields.
// instrumentId 77 is read as text "77". quantity must be a number and time an integer, and a
// positionKey that is not an object names its struct in the error.
TEST(ReadPosition, KeysAndFreeFormValues) {
  auto no_key = read_position(std::string_view(R"({"positionKey": null, "quantity": 5, "takeProfit": null})"));
  ASSERT_TRUE(no_key);
  EXPECT_FALSE(no_key->positionKey);
  EXPECT_FALSE(no_key->takeProfit);
  EXPECT_EQ(no_key->quantity, 5.0);

  auto code_only = read_position(std::string_view(R"({"positionKey": {"positionCode": "P1"}, "stopLoss": [1]})"));
  ASSERT_TRUE(code_only);
  ASSERT_TRUE(code_only->positionKey);
  EXPECT_EQ(code_only->positionKey->positionCode, "P1");
  EXPECT_FALSE(code_only->positionKey->instrumentId);
  EXPECT_EQ(code_only->stopLoss->text(), "[1]");

  EXPECT_EQ(read_position(std::string_view(R"({"positionKey": {"instrumentId": 77}})")).value().positionKey->instrumentId,
            "77");
  EXPECT_FALSE(read_position(std::string_view(R"({"quantity": "5"})")));
  EXPECT_FALSE(read_position(std::string_view(R"({"time": 1.5})")));
  EXPECT_THAT(read_position(std::string_view(R"({"positionKey": 3})")).error().message,
              HasSubstr("struct PositionKey"));
}

// additionalFields must map strings to strings, and one number value refuses the whole record.
// precision is a 32-bit integer: 2147483648 (2^31) is refused, and -2147483648 is accepted as the
// minimum.
TEST(ReadInstrument, AdditionalFieldsAndSmallIntegers) {
  auto ok = read_instrument(std::string_view(R"({"id": 5, "symbol": "AAPL", "additionalFields": {"a": "x", "b": ""},
                                                 "precision": 2, "lotSize": 1, "open": true})"));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->id, "5");
  EXPECT_EQ(ok->precision, 2);
  EXPECT_EQ(ok->lotSize, 1.0);
  EXPECT_EQ(ok->additionalFields, (std::map<std::string, std::string>{{"a", "x"}, {"b", ""}}));

  EXPECT_FALSE(read_instrument(std::string_view(R"({"additionalFields": {"a": "x", "n": 1}})")));
  EXPECT_FALSE(read_instrument(std::string_view(R"({"precision": 2147483648})")));
  EXPECT_EQ(read_instrument(std::string_view(R"({"precision": -2147483648})"))->precision,
            std::numeric_limits<std::int32_t>::min());
  EXPECT_FALSE(read_instrument(std::string_view(R"({"additionalFields": null})"))->additionalFields);
  EXPECT_THAT(read_instrument(std::string_view("true")).error().message, HasSubstr("struct Instrument"));
}

// The array form puts index 0 into availableFunds and index 1 into openPl. An empty array gives an
// all-empty record, and a string equity refuses the record.
TEST(ReadAccountMetrics, NumbersAndArrayForm) {
  auto m = read_account_metrics(std::string_view(R"({"equity": 100, "openPl": -2.5, "dayOpenPl": null})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->equity, 100.0);
  EXPECT_EQ(m->openPl, -2.5);
  EXPECT_FALSE(m->dayOpenPl);
  auto arr = read_account_metrics(std::string_view("[1, 2]"));
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->availableFunds, 1.0);
  EXPECT_EQ(arr->openPl, 2.0);
  EXPECT_FALSE(arr->equity);
  EXPECT_EQ(read_account_metrics(std::string_view("[]")).value(), AccountMetrics{});
  EXPECT_THAT(read_account_metrics(std::string_view(R"({"equity": "1"})")).error().message,
              HasSubstr("struct AccountMetrics"));
}

// Lookups are exact: case or a leading space gives nullopt. The returned index is the field's
// position in the array form, so lastFillTime at 27 makes Order 28 fields long.
TEST(FieldFromKey, ExactMatchOnly) {
  EXPECT_EQ(order_field_from_key("account"), 0u);
  EXPECT_EQ(order_field_from_key("lastFillTime"), 27u);
  EXPECT_EQ(order_field_from_key("OrderId"), std::nullopt);
  EXPECT_EQ(order_field_from_key(" orderId"), std::nullopt);
  EXPECT_EQ(order_leg_field_from_key("averagePrice"), 7u);
  EXPECT_EQ(position_field_from_key("symbol"), 13u);
  EXPECT_EQ(instrument_field_from_key("additionalFields"), 16u);
  EXPECT_EQ(position_key_field_from_key("positionCode"), 1u);
  EXPECT_EQ(account_metrics_field_from_key("dayOpenPl"), 11u);
  EXPECT_EQ(account_metrics_field_from_key("x"), std::nullopt);
}

// A duplicate key is refused at any depth, even with equal values. Depth 127 is accepted and 128
// refused, and trailing white space is allowed but a second value is not.
TEST(ParseJsonStrict, DuplicatesDepthAndTrailingText) {
  EXPECT_TRUE(parse_json_strict(" {\"a\": [1]} \n"));
  EXPECT_FALSE(parse_json_strict(R"({"a": 1, "a": 2})"));
  EXPECT_FALSE(parse_json_strict(R"([{"b": {"c": 1, "c": 1}}])"));
  EXPECT_FALSE(parse_json_strict("[1] 2"));
  EXPECT_TRUE(parse_json_strict(std::string(127, '[') + std::string(127, ']')));
  EXPECT_FALSE(parse_json_strict(std::string(128, '[') + std::string(128, ']')));
}

// What may follow a document: white space only. Every text reader shares this rule.
TEST(ParseJsonStrict, OnlyWhiteSpaceMayFollowTheDocument) {
  using namespace std::string_literals;
  // The s suffix makes std::string literals keep the embedded NUL; a plain char pointer would end
  // at it and hide the byte from the parser.
  const std::pair<std::string, bool> cases[] = {
      {"123", true},
      {"123 ", true},
      {"123\t", true},
      {"123\r", true},
      {"123\n", true},
      {"[1] \r\n\t ", true},
      {"123\0"s, false},
      {"123 \0"s, false},
      {"{}\n\0{}"s, false},
      {"\"a\"\0"s, false},
      {"123\x01", false},
      {"123\x0b", false},  // vertical tab and form feed are no JSON white space
      {"123\x0c", false},
      {"123\x7f", false},
      {"123 456", false},
      {"[1][2]", false},
      {"{} {}", false},
      {"[1]]", false},
      {"{}}", false},
      {"123]", false},
  };
  for (const auto& [text, accepted] : cases) {
    // PrintToString escapes NUL and control bytes, so a failure shows which case it was.
    const auto shown = ::testing::PrintToString(text);
    EXPECT_EQ(parse_json_strict(text).has_value(), accepted) << shown;
    EXPECT_EQ(read_text_or_number(std::string_view(text)).has_value(), accepted) << shown;
  }
  // The NUL is named where it stands.
  EXPECT_EQ(parse_json_strict("{}\n  \0"s).error().message,
            "parse error at line 2, column 3: syntax error while parsing value - NUL byte; expected end of input");
  // read_order shares the rule, and its error names the NUL byte too.
  EXPECT_THAT(read_order(std::string_view("{}\0"s)).error().message, HasSubstr("NUL byte"));
}

// Valid JSON nested past the strict readers' depth is refused with a depth error, not as bad JSON.
TEST(ReadTextOrNumber, NestingUpTo127Deep) {
  // nested(2, false) gives "[[1]]" and nested(2, true) gives {"a":{"a":1}}, so depth counts arrays
  // and objects alike.
  const auto nested = [](int depth, bool objects) {
    std::string text;
    for (int k = 0; k < depth; ++k) text += objects ? R"({"a":)" : "[";
    text += "1";
    for (int k = 0; k < depth; ++k) text += objects ? "}" : "]";
    return text;
  };
  for (bool objects : {false, true}) {
    const std::string deepest = nested(127, objects);
    auto read = read_text_or_number(std::string_view(deepest));
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, deepest);
    const std::string deeper = nested(128, objects);
    // nlohmann accepts the 128-deep text, so the refusal below comes from the depth bound alone
    // and not from bad JSON.
    ASSERT_TRUE(nlohmann::json::accept(deeper));
    auto refused = read_text_or_number(std::string_view(deeper));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "recursion limit exceeded: arrays and objects nested deeper than 127");
    EXPECT_EQ(parse_json_strict(deeper).error().message, refused.error().message);
  }
  // The second argument sets the depth bound; "[[[1]]]" is three deep, one past a bound of 2.
  EXPECT_EQ(parse_json_strict("[[[1]]]", 2).error().message,
            "recursion limit exceeded: arrays and objects nested deeper than 2");
}

}  // namespace
}  // namespace core::dxtrade
