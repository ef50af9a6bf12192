/*
 * Tests the text wire layer in both directions. On the sending side, RequestMessage push methods
 * turn values into field texts, encode_message ends each field with a NUL, and length_prefixed
 * puts a 4-byte big-endian length in front. On the receiving side, split_fields and
 * split_frame_fields cut a payload into fields, and parse_i32, parse_i64 and parse_double convert
 * the texts. ResponseMessage reads fields either one after another through its cursor i, or by
 * position without moving the cursor. Further tests cover the message-id tables, where each
 * message type keeps its request, order and execution ids, ClientError texts and kinds, server
 * version checks, and how server notices are decoded at different server versions.
 */
#include "twslink/messages.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "twslink/errors.h"
#include "twslink/server_versions.h"

namespace twslink {
namespace {

using Fields = std::vector<std::string>;

// Each case pushes one value into a fresh message. It checks that exactly one field was added and
// that no invalid reason was recorded, so each push form writes a single field.
TEST(RequestMessageTest, PushFormsGiveTheWireTexts) {
  struct Case {
    std::string name;
    // A lambda with no captures converts to this plain function pointer, which lets the case table
    // hold the pushes.
    void (*push)(RequestMessage&);
    std::string want;
  };
  // In these cases doubles come out in plain decimal and never in exponent form, with the shortest
  // round-trip digits: 1e21 becomes 22 digits, 1e-7 becomes 0.0000001, and the infinities become
  // Infinity and -Infinity. The optional pushes write an empty field when the value is absent.
  const std::vector<Case> cases = {
      {"message id", [](RequestMessage& m) { m.push_message_id(OutgoingMessageId::StartApi); }, "71"},
      {"int", [](RequestMessage& m) { m.push_int(-42); }, "-42"},
      {"int min", [](RequestMessage& m) { m.push_int(std::numeric_limits<std::int32_t>::min()); }, "-2147483648"},
      {"long", [](RequestMessage& m) { m.push_long(9223372036854775807LL); }, "9223372036854775807"},
      {"bool true", [](RequestMessage& m) { m.push_bool(true); }, "1"},
      {"bool false", [](RequestMessage& m) { m.push_bool(false); }, "0"},
      {"double whole", [](RequestMessage& m) { m.push_double(150.0); }, "150"},
      {"double one", [](RequestMessage& m) { m.push_double(1.0); }, "1"},
      {"double fraction", [](RequestMessage& m) { m.push_double(0.25); }, "0.25"},
      {"double shortest", [](RequestMessage& m) { m.push_double(0.1); }, "0.1"},
      {"double 189.12", [](RequestMessage& m) { m.push_double(189.12); }, "189.12"},
      {"double negative", [](RequestMessage& m) { m.push_double(-3.5); }, "-3.5"},
      {"double 1e21", [](RequestMessage& m) { m.push_double(1e21); }, "1000000000000000000000"},
      // Not exact in binary: the shortest digits, then zeros (not the exact binary value).
      {"double 1e23", [](RequestMessage& m) { m.push_double(1e23); }, "1" + std::string(23, '0')},
      {"double largest", [](RequestMessage& m) { m.push_double(std::numeric_limits<double>::max()); },
       "17976931348623157" + std::string(292, '0')},
      {"double -1.5e300", [](RequestMessage& m) { m.push_double(-1.5e300); }, "-15" + std::string(299, '0')},
      {"double zero", [](RequestMessage& m) { m.push_double(0.0); }, "0"},
      {"double 1e-7", [](RequestMessage& m) { m.push_double(1e-7); }, "0.0000001"},
      {"double infinity", [](RequestMessage& m) { m.push_double(std::numeric_limits<double>::infinity()); },
       "Infinity"},
      {"double -infinity", [](RequestMessage& m) { m.push_double(-std::numeric_limits<double>::infinity()); },
       "-Infinity"},
      {"optional int absent", [](RequestMessage& m) { m.push_optional_int(std::nullopt); }, ""},
      {"optional int", [](RequestMessage& m) { m.push_optional_int(7); }, "7"},
      {"optional double absent", [](RequestMessage& m) { m.push_optional_double(std::nullopt); }, ""},
      {"optional double", [](RequestMessage& m) { m.push_optional_double(2.5); }, "2.5"},
      {"string", [](RequestMessage& m) { m.push_string(std::string("AAPL")); }, "AAPL"},
      {"str", [](RequestMessage& m) { m.push_str("SMART"); }, "SMART"},
      {"count", [](RequestMessage& m) { m.push_count(18446744073709551615ULL); }, "18446744073709551615"},
      {"code", [](RequestMessage& m) { m.push_code(255); }, "255"},
  };
  for (const auto& c : cases) {
    RequestMessage m;
    c.push(m);
    ASSERT_EQ(m.size(), 1u) << c.name;
    EXPECT_EQ(m.fields()[0], c.want) << c.name;
    EXPECT_TRUE(m.invalid_reason().empty()) << c.name;
  }
}

// This covers the smallest subnormal, one third, and the largest finite magnitude. The text pushed
// for each value must parse back to the same double and must hold no exponent letter, so the
// plain-decimal form loses no precision even at 5e-324.
TEST(RequestMessageTest, DoublesReadBackExactly) {
  for (double v : {0.1, 1.0 / 3.0, 123456.789, 5e-324, 1.7976931348623157e308, -2.2250738585072014e-308}) {
    RequestMessage m;
    m.push_double(v);
    auto back = parse_double(m.fields()[0]);
    ASSERT_TRUE(back.has_value()) << m.fields()[0];
    EXPECT_EQ(*back, v) << m.fields()[0];
    EXPECT_EQ(m.fields()[0].find_first_of("eE"), std::string::npos) << m.fields()[0];
  }
}

// NaN does not fail the push. The message records why it is invalid, and the index in that reason
// counts from zero: the int went into field 0, so the NaN is field 1.
TEST(RequestMessageTest, NanIsNotedAsInvalid) {
  RequestMessage m;
  m.push_int(3);
  m.push_double(std::nan(""));
  EXPECT_EQ(m.invalid_reason(), "field 1 is not a number (NaN)");
}

// Every field is followed by a NUL, the last and empty one included. Four fields therefore give
// 2+1+1+1+0+1+0+1... in all 8 bytes: "71" plus NUL, "2" plus NUL, "7" plus NUL, and a lone NUL for
// the empty field. A message with no fields still encodes as one NUL byte.
TEST(EncodingTest, FieldsJoinedWithNulAndLengthPrefixed) {
  RequestMessage m(Fields{"71", "2", "7", ""});
  const std::string encoded = encode_message(m);
  EXPECT_EQ(encoded, std::string("71\0" "2\0" "7\0" "\0", 8));  // four NUL bytes
  EXPECT_EQ(encode_message(RequestMessage{}), std::string(1, '\0'));
  const std::string framed = length_prefixed(encoded);
  EXPECT_EQ(framed.substr(0, 4), std::string("\0\0\0\x08", 4));
  EXPECT_EQ(framed.substr(4), encoded);
  // 300 is 0x012C, so the big-endian prefix bytes are 00 00 01 2C.
  EXPECT_EQ(length_prefixed(std::string(300, 'x')).substr(0, 4), std::string("\0\0\x01\x2c", 4));
}

// NUL works as a terminator. An empty piece after the final NUL is dropped, while "abc" with no
// NUL still makes one field. "a\0\0b\0" gives a, an empty field, and b, and a payload of only one
// NUL gives one empty field.
TEST(SplitFieldsTest, KeepsEmptyFieldsButDropsTheTrailingPiece) {
  EXPECT_EQ(split_fields(std::string("a\0\0b\0", 5)), (Fields{"a", "", "b"}));
  EXPECT_EQ(split_fields(""), Fields{});
  EXPECT_EQ(split_fields(std::string("\0", 1)), Fields{""});
  EXPECT_EQ(split_fields("abc"), Fields{"abc"});
}

// A received frame is split like any payload up to the field limit, and refused past it
// before its fields are built.
TEST(SplitFieldsTest, FrameFieldsStopAtTheLimit) {
  // Each case pairs a received payload with the fields it should split into.
  struct Case {
    std::string payload;
    std::optional<Fields> want;  // none: refused
  };
  // With a limit of 3, three NUL-ended fields pass, and so does "a\0b\0c", whose last piece has no
  // NUL. A fourth field, whether it is an empty one or an unterminated piece after the third NUL,
  // makes the frame be refused.
  const std::vector<Case> cases = {
      {"", Fields{}},
      {std::string("\0\0\0", 3), Fields{"", "", ""}},
      {std::string("a\0b\0c\0", 6), Fields{"a", "b", "c"}},
      {std::string("a\0b\0c", 5), Fields{"a", "b", "c"}},
      {std::string("a\0b\0c\0d", 7), std::nullopt},
      {std::string("a\0b\0c\0\0", 7), std::nullopt},
      {std::string(4, '\0'), std::nullopt},
      {std::string(1000, '\0'), std::nullopt},
  };
  // Any payload that is accepted must split exactly as split_fields splits it, so the limit only
  // adds refusals and never changes the split itself.
  for (const Case& c : cases) {
    // PrintToString escapes the NUL bytes, so a failure message shows the payload as it really is.
    const auto shown = ::testing::PrintToString(c.payload);
    auto got = split_frame_fields(c.payload, 3);
    if (!c.want) {
      ASSERT_FALSE(got.has_value()) << shown;
      EXPECT_EQ(io_kind(got.error()), IoErrorKind::ConnectionAborted) << shown;
      EXPECT_EQ(got.error().text(), "frame holds more than 3 fields") << shown;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << shown << ": " << got.error().text();
    EXPECT_EQ(*got, *c.want) << shown;
    EXPECT_EQ(*got, split_fields(c.payload)) << shown;
  }
}

// kMaxFrameFields NULs, or one NUL fewer followed by an unterminated byte, make exactly
// kMaxFrameFields fields. One more unterminated byte on top of that is refused, and the refusal
// text names the limit as 65536.
TEST(SplitFieldsTest, AMillionNulsAreRefusedAtTheDefaultLimit) {
  ASSERT_EQ(split_frame_fields(std::string(kMaxFrameFields, '\0'))->size(), kMaxFrameFields);
  ASSERT_EQ(split_frame_fields(std::string(kMaxFrameFields - 1, '\0') + "x")->size(), kMaxFrameFields);
  EXPECT_FALSE(split_frame_fields(std::string(kMaxFrameFields, '\0') + "x").has_value());
  auto refused = split_frame_fields(std::string(1'000'000, '\0'));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "frame holds more than 65536 fields");
}

// A case with no error given expects InvalidDigit. parse_i32 takes one optional sign and leading
// zeros, but no spaces, dots or second sign. A bare sign is InvalidDigit, while empty text has its
// own Empty error.
TEST(ParseTest, IntegerTexts) {
  struct Case {
    std::string text;
    std::optional<std::int32_t> want;
    IntParseError error = IntParseError::InvalidDigit;
  };
  // "99999999999x" reports PosOverflow and not InvalidDigit: the overflow is found before the
  // parser reaches the bad last character.
  const std::vector<Case> cases = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"007", 7},
      {"2147483647", 2147483647},
      {"-2147483648", std::numeric_limits<std::int32_t>::min()},
      {"2147483648", std::nullopt, IntParseError::PosOverflow},
      {"-2147483649", std::nullopt, IntParseError::NegOverflow},
      {"99999999999x", std::nullopt, IntParseError::PosOverflow},
      {"", std::nullopt, IntParseError::Empty},
      {"+", std::nullopt, IntParseError::InvalidDigit},
      {"-", std::nullopt, IntParseError::InvalidDigit},
      {" 1", std::nullopt, IntParseError::InvalidDigit},
      {"1 ", std::nullopt, IntParseError::InvalidDigit},
      {"12a", std::nullopt, IntParseError::InvalidDigit},
      {"+-1", std::nullopt, IntParseError::InvalidDigit},
      {"1.0", std::nullopt, IntParseError::InvalidDigit},
  };
  for (const auto& c : cases) {
    auto got = parse_i32(c.text);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error(), c.error) << c.text;
    }
  }
  // Both bounds of the 64-bit reader are checked: the minimum parses, and one past the maximum is
  // PosOverflow.
  EXPECT_EQ(parse_i64("-9223372036854775808").value(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(parse_i64("9223372036854775808").error(), IntParseError::PosOverflow);
  EXPECT_EQ(to_text(IntParseError::Empty), "cannot parse integer from empty string");
  EXPECT_EQ(to_text(IntParseError::InvalidDigit), "invalid digit found in string");
  EXPECT_EQ(to_text(IntParseError::PosOverflow), "number too large to fit in target type");
  EXPECT_EQ(to_text(IntParseError::NegOverflow), "number too small to fit in target type");
}

// parse_double takes a sign, an exponent in either letter case, a missing integer part or a
// missing fraction part, and any case of inf or infinity. Exponents that are too large give plus
// or minus infinity, and too small ones give 0. Hex, spaces, a comma as the decimal point, a
// doubled sign and nan with a payload are all rejected.
TEST(ParseTest, DoubleTexts) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string text;
    std::optional<double> want;
  };
  const std::vector<Case> cases = {
      {"1", 1.0},       {"+1.5", 1.5},     {"-0.25", -0.25},  {"1e3", 1000.0},   {"1E-2", 0.01},
      {"1.", 1.0},      {".5", 0.5},       {"inf", inf},      {"-Infinity", -inf}, {"INF", inf},
      {"+infinity", inf}, {"1e400", inf},  {"-1e400", -inf},  {"1e-400", 0.0},   {"1.7976931348623157E308", 1.7976931348623157e308},
      {"", std::nullopt}, {"+", std::nullopt}, {".", std::nullopt}, {"1e", std::nullopt}, {" 1", std::nullopt},
      {"1 ", std::nullopt}, {"0x10", std::nullopt}, {"nan(1)", std::nullopt}, {"--1", std::nullopt},
      {"+-1", std::nullopt}, {"abc", std::nullopt}, {"1,5", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_double(c.text);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got.has_value()) << c.text;
    }
  }
  // Plain NaN, with a sign or without one, is accepted. Empty text gives Empty, and any other
  // rejected text gives Invalid.
  EXPECT_TRUE(std::isnan(parse_double("NaN").value()));
  EXPECT_TRUE(std::isnan(parse_double("-nan").value()));
  EXPECT_EQ(parse_double("").error(), FloatParseError::Empty);
  EXPECT_EQ(parse_double("x").error(), FloatParseError::Invalid);
  EXPECT_EQ(to_text(FloatParseError::Empty), "cannot parse float from empty string");
  EXPECT_EQ(to_text(FloatParseError::Invalid), "invalid float literal");
}

// These fields cover the reads in order, field 0 through field 7. The server version 176 is
// carried by the message and does not affect these reads.
TEST(ResponseMessageTest, SequentialReads) {
  auto m = make_response(Fields{"1", "", "2147483647", "12a", "1.7976931348623157E308", "Infinity", "0.0", "x"}, 176);
  EXPECT_EQ(m.read_int().value(), 1);
  // The empty field is a parse error for read_int, and the field is consumed anyway.
  auto bad = m.read_int();
  ASSERT_FALSE(bad.has_value());
  // In an error from a sequential read, the number is the cursor after the read. That is the
  // field's position counted from 1: the empty field is at index 1 and is reported as 2.
  EXPECT_EQ(bad.error().text(), "parse error: 2 -  - cannot parse integer from empty string");
  EXPECT_EQ(m.i, 2u);
  // Field 2 holds INT32_MAX, and read_optional_int returns it as absent. Likewise,
  // read_optional_double below returns the largest double, field 4, as absent.
  EXPECT_EQ(m.read_optional_int().value(), std::nullopt);
  auto bad_int = m.read_int();
  ASSERT_FALSE(bad_int.has_value());
  // The Parse variant keeps the index, the raw field and the parser's message apart, and text()
  // joins them into the form checked above.
  const auto* parse = bad_int.error().get_if<ClientError::Parse>();
  ASSERT_NE(parse, nullptr);
  EXPECT_EQ(parse->index, 4u);
  EXPECT_EQ(parse->field, "12a");
  EXPECT_EQ(parse->message, "invalid digit found in string");
  EXPECT_EQ(m.read_optional_double().value(), std::nullopt);
  // Infinity is a real value for read_optional_double and is not treated as absent.
  EXPECT_EQ(m.read_optional_double().value(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(m.read_double().value(), 0.0);
  auto bad_double = m.read_double();
  ASSERT_FALSE(bad_double.has_value());
  EXPECT_EQ(bad_double.error().text(), "parse error: 8 - x - invalid float literal");
  EXPECT_EQ(m.i, 8u);
  // At the end every read fails without moving.
  const std::vector<std::pair<std::string, std::string>> at_end = {
      {"int", m.read_int().error().text()},
      {"long", m.read_long().error().text()},
      {"double", m.read_double().error().text()},
      {"string", m.read_string().error().text()},
      {"bool", m.read_bool().error().text()},
      {"optional int", m.read_optional_int().error().text()},
      {"optional long", m.read_optional_long().error().text()},
      {"optional double", m.read_optional_double().error().text()},
  };
  // A read past the end names the type it expected. The cursor stays at 8, so calling again gives
  // the same error.
  for (const auto& [what, text] : at_end) {
    EXPECT_EQ(text, "error occurred: expected " + what + " and found end of message");
  }
  EXPECT_EQ(m.i, 8u);
}

TEST(ResponseMessageTest, OtherSequentialReaders) {
  auto m = make_response(Fields{"1", "0", "true", "", "9223372036854775807", "-5", "AB", "", "2.5"}, 176);
  // read_bool gives true for "1" but false for both "0" and "true". The text "true" is not read as
  // true.
  EXPECT_TRUE(m.read_bool().value());
  EXPECT_FALSE(m.read_bool().value());
  EXPECT_FALSE(m.read_bool().value());
  // An empty field and INT64_MAX both read as absent for read_optional_long.
  EXPECT_EQ(m.read_optional_long().value(), std::nullopt);
  EXPECT_EQ(m.read_optional_long().value(), std::nullopt);
  EXPECT_EQ(m.read_long().value(), -5);
  EXPECT_EQ(m.read_string().value(), "AB");
  // read_double turns an empty field into 0.0, while read_int fails on an empty field.
  EXPECT_EQ(m.read_double().value(), 0.0);
  EXPECT_EQ(m.read_double().value(), 2.5);
}

// int_at and text_at count fields from zero and never touch i. A parse error names the position it
// was given, 2 here, not position plus one as the sequential reads do. Past the end, int_at fails
// and text_at returns nullopt.
TEST(ResponseMessageTest, PositionalReadsDoNotMove) {
  const auto m = make_response(Fields{"9", "1", "x"}, 176);
  EXPECT_EQ(m.int_at(1).value(), 1);
  EXPECT_EQ(m.int_at(2).error().text(), "parse error: 2 - x - invalid digit found in string");
  EXPECT_EQ(m.int_at(3).error().text(), "error occurred: expected int and found end of message");
  EXPECT_EQ(m.text_at(2), "x");
  EXPECT_EQ(m.text_at(3), std::nullopt);
  EXPECT_EQ(m.i, 0u);
}

TEST(ResponseMessageTest, MessageTypes) {
  // message_type parses field 0. Gaps in the id range (23, 48, 60), values outside it (0, -1, 112)
  // and non-numeric text all give NotValid. "+9" maps to NextValidId because the integer parser
  // accepts a plus sign.
  const std::vector<std::pair<std::string, IncomingMessageId>> cases = {
      {"9", IncomingMessageId::NextValidId}, {"1", IncomingMessageId::TickPrice},
      {"111", IncomingMessageId::UpdateConfigResponse}, {"-2", IncomingMessageId::Shutdown},
      {"23", IncomingMessageId::NotValid}, {"0", IncomingMessageId::NotValid},
      {"112", IncomingMessageId::NotValid}, {"48", IncomingMessageId::NotValid},
      {"60", IncomingMessageId::NotValid}, {"-1", IncomingMessageId::NotValid},
      {"word", IncomingMessageId::NotValid}, {"+9", IncomingMessageId::NextValidId},
  };
  for (const auto& [field, want] : cases) {
    EXPECT_EQ(make_response(Fields{field}, 176).message_type(), want) << field;
  }
  EXPECT_EQ(make_response(Fields{}, 176).message_type(), IncomingMessageId::NotValid);
  EXPECT_EQ(debug_name(IncomingMessageId::NextValidId), "NextValidId");
  EXPECT_EQ(debug_name(IncomingMessageId::NotValid), "NotValid");
  EXPECT_EQ(debug_name(IncomingMessageId::CommissionsReport), "CommissionsReport");
  EXPECT_EQ(debug_name(OutgoingMessageId::RequestSecurityDefinitionOptionalParameters),
            "RequestSecurityDefinitionOptionalParameters");
  EXPECT_EQ(debug_name(OutgoingMessageId::UpdateConfig), "UpdateConfig");
  // fmt formats an OutgoingMessageId with its debug name.
  EXPECT_EQ(fmt::format("{}", OutgoingMessageId::RequestPnL), "RequestPnL");
  // 26 and 60 are gaps among the outgoing ids, while 109 is a member.
  EXPECT_FALSE(is_outgoing_message_id(26));
  EXPECT_FALSE(is_outgoing_message_id(60));
  EXPECT_TRUE(is_outgoing_message_id(109));
}

// Every message type with a request id, at the field the server puts it in.
TEST(ResponseMessageTest, RequestIdPositionOfEveryType) {
  // Every type from -2 to 111 gets the same fields: type, 77, 88, 99. Types in at_field_1 read 77
  // from field 1, types in at_field_2 read 88 from field 2, and every other type has no request
  // id. The lists hold 26 and 20 types, which makes the 46 expected below.
  const std::vector<int> at_field_2 = {1, 2, 12, 13, 20, 45, 46, 47, 50, 52, 55, 57, 63, 64, 67, 68, 71, 72, 73, 74};
  const std::vector<int> at_field_1 = {5,  10, 11, 17, 21, 75, 76, 79, 81, 83, 84, 86, 87,
                                       88, 89, 90, 94, 95, 96, 97, 98, 99, 104, 105, 106, 108};
  int with_id = 0;
  for (int v = -2; v <= 111; ++v) {
    const std::string type = std::to_string(v);
    const bool field_2 = std::find(at_field_2.begin(), at_field_2.end(), v) != at_field_2.end();
    const bool field_1 = std::find(at_field_1.begin(), at_field_1.end(), v) != at_field_1.end();
    // Server version 200 is used here; the other id tests use 176.
    const auto second = make_response({type, "77", "88", "99"}, 200).request_id();
    if (field_1) EXPECT_EQ(second, 77) << v;
    else if (field_2) EXPECT_EQ(second, 88) << v;
    else EXPECT_EQ(second, std::nullopt) << v;
    with_id += second.has_value();
  }
  EXPECT_EQ(with_id, 46);
}

TEST(ResponseMessageTest, EveryMemberHasItsOwnValueAndName) {
  int outgoing = 0;
  // Every value from 0 to 255 is checked. 85 are outgoing ids, and each has a name other than "?".
  for (int v = 0; v <= 255; ++v) {
    if (!is_outgoing_message_id(v)) continue;
    ++outgoing;
    EXPECT_NE(debug_name(static_cast<OutgoingMessageId>(v)), "?") << v;
  }
  EXPECT_EQ(outgoing, 85);
  int incoming = 0;
  // Each valid incoming id converts back to the same integer, which shows that the conversion and
  // the enum values agree.
  for (int v = -2; v <= 120; ++v) {
    const IncomingMessageId id = incoming_message_id_from(v);
    if (id == IncomingMessageId::NotValid) continue;
    ++incoming;
    EXPECT_EQ(static_cast<int>(id), v);
    EXPECT_NE(debug_name(id), "?") << v;
  }
  EXPECT_EQ(incoming, 87);  // the server's 86 and Shutdown
  EXPECT_EQ(debug_name(IncomingMessageId::SymbolSamples), "SymbolSamples");
  EXPECT_EQ(debug_name(OutgoingMessageId::RequestMatchingSymbols), "RequestMatchingSymbols");
}

TEST(ResponseMessageTest, IdTables) {
  struct Case {
    Fields fields;
    std::optional<std::int32_t> request_id;
    std::optional<std::int32_t> order_id;
    std::optional<std::string> execution_id;
  };
  // Sixteen fields make field 14 exist for the execution id. Field 1 is the request id, field 2
  // the order id, and the other fields are left empty.
  Fields execution(16, "");
  execution[0] = "11";
  execution[1] = "9003";
  execution[2] = "42";
  execution[14] = "E1";
  const std::vector<Case> cases = {
      {{"9", "1", "17"}, std::nullopt, std::nullopt, std::nullopt},
      {{"1", "6", "9001", "1", "150"}, 9001, std::nullopt, std::nullopt},     // TickPrice: field 2
      {{"63", "1", "9004", "DU1"}, 9004, std::nullopt, std::nullopt},          // AccountSummary
      {{"94", "9002", "1.5"}, 9002, std::nullopt, std::nullopt},               // PnL: field 1
      {{"10", "9005", "AAPL"}, 9005, std::nullopt, std::nullopt},              // ContractData
      {{"52", "1", "9005"}, 9005, std::nullopt, std::nullopt},                 // ContractDataEnd
      {{"5", "42", "0"}, 42, 42, std::nullopt},                                // OpenOrder
      {{"3", "42", "Filled"}, std::nullopt, 42, std::nullopt},                 // OrderStatus
      {{"3", "x"}, std::nullopt, std::nullopt, std::nullopt},
      {execution, 9003, 42, "E1"},                                             // ExecutionData
      {{"55", "1", "9003"}, 9003, 9003, std::nullopt},                         // ExecutionDataEnd
      {{"59", "1", "E1", "1.0"}, std::nullopt, std::nullopt, "E1"},            // CommissionsReport
      {{"11", "1", "2"}, 1, 2, std::nullopt},                                  // short ExecutionData
      {{"4", "2", "9001", "200", "x"}, std::nullopt, std::nullopt, std::nullopt},
      {{"61", "3", "DU1"}, std::nullopt, std::nullopt, std::nullopt},          // Position
      {{"53", "1"}, std::nullopt, std::nullopt, std::nullopt},
      {{"63", "1"}, std::nullopt, std::nullopt, std::nullopt},                 // too short
      {{"-2"}, std::nullopt, std::nullopt, std::nullopt},
  };
  // Where each type keeps its ids: OpenOrder's field 1 is both its request id and its order id.
  // ExecutionDataEnd reports its request id as the order id too. An unparseable or missing field
  // gives no id, and NextValidId gives none, even though field 2 holds a number.
  for (const auto& c : cases) {
    const auto m = make_response(c.fields, 176);
    EXPECT_EQ(m.request_id(), c.request_id) << m.debug_string();
    EXPECT_EQ(m.order_id(), c.order_id) << m.debug_string();
    EXPECT_EQ(m.execution_id(), c.execution_id) << m.debug_string();
  }
}

TEST(ResponseMessageTest, DebugForm) {
  auto m = make_response(Fields{"4", "2"}, 176);
  // The debug form shows the cursor, the fields in order and the server version.
  EXPECT_EQ(m.debug_string(), R"(ResponseMessage { i: 0, fields: ["4", "2"], server_version: 176 })");
  m.i = 1;
  m.fields.push_back(std::string("a\"b\\\n\0", 6));
  // Quote, backslash, newline and NUL inside a field are shown escaped as \", \\, \n and \0.
  EXPECT_EQ(fmt::format("{}", m), R"(ResponseMessage { i: 1, fields: ["4", "2", "a\"b\\\n\0"], server_version: 176 })");
}

TEST(ClientErrorTest, DisplayTexts) {
  // Variants without data display as their bare names. Parse and ServerVersion errors put their
  // parts into fixed sentences. In a HistoricalParseError, an empty detail is left out together
  // with the space before it.
  const std::vector<std::pair<ClientError, std::string>> cases = {
      {ClientError::io(IoErrorKind::ConnectionRefused, "Connection refused"), "Connection refused"},
      {ClientError{ClientError::ParseInt{IntParseError::PosOverflow}}, "number too large to fit in target type"},
      {ClientError{ClientError::FromUtf8{"\xff", "invalid utf-8 sequence of 1 bytes from index 0"}},
       "invalid utf-8 sequence of 1 bytes from index 0"},
      {ClientError{ClientError::ParseTime{"input contains invalid characters"}}, "input contains invalid characters"},
      {ClientError::poison(), "Mutex poison error: poisoned lock: another task failed inside"},
      {ClientError::not_implemented(), "not implemented"},
      {ClientError::parse(4, "12a", "invalid digit found in string"), "parse error: 4 - 12a - invalid digit found in string"},
      {ClientError::server_version(127, 100, "profit and loss"), "server version 127 required, got 100: profit and loss"},
      {ClientError::simple("Request ID required"), "error occurred: Request ID required"},
      {ClientError::invalid_argument("x"), "InvalidArgument: x"},
      {ClientError::connection_failed(), "ConnectionFailed"},
      {ClientError::connection_reset(), "ConnectionReset"},
      {ClientError::cancelled(), "Cancelled"},
      {ClientError::shutdown(), "Shutdown"},
      {ClientError::end_of_stream(), "EndOfStream"},
      {ClientError::unexpected_response(make_response(Fields{"4", "2"}, 176)),
       R"(UnexpectedResponse: ResponseMessage { i: 0, fields: ["4", "2"], server_version: 176 })"},
      {ClientError::unexpected_end_of_stream(), "UnexpectedEndOfStream"},
      {ClientError::message(200, "No security definition has been found"), "[200] No security definition has been found"},
      {ClientError::already_subscribed(), "AlreadySubscribed"},
      {ClientError{ClientError::HistoricalParseError{HistoricalParseForm::BarSize, "3 weeks", ""}},
       "HistoricalParseError: Invalid BarSize input '3 weeks'"},
      {ClientError{ClientError::HistoricalParseError{HistoricalParseForm::Duration, "1 X", "unit"}},
       "HistoricalParseError: Invalid Duration input '1 X' unit"},
      {ClientError{ClientError::HistoricalParseError{HistoricalParseForm::WhatToShow, "ASKS", ""}},
       "HistoricalParseError: Invalid WhatToShow input 'ASKS'"},
      {ClientError{ClientError::HistoricalParseError{HistoricalParseForm::ParseIntError, "x", "invalid digit found in string"}},
       "HistoricalParseError: ParseIntError 'x' invalid digit found in string"},
  };
  for (const auto& [error, want] : cases) {
    EXPECT_EQ(error.text(), want) << debug_name(error.kind());
    // fmt formatting must give the same text as text().
    EXPECT_EQ(fmt::format("{}", error), want);
  }
  // The tag order is the variant order.
  EXPECT_EQ(static_cast<int>(ClientError::io(IoErrorKind::Other, "").kind()), 0);
  EXPECT_EQ(static_cast<int>(ClientError::parse(0, "", "").kind()), 6);
  EXPECT_EQ(static_cast<int>(ClientError::simple("").kind()), 8);
  EXPECT_EQ(static_cast<int>(ClientError::shutdown().kind()), 13);
  EXPECT_EQ(static_cast<int>(ClientError::already_subscribed().kind()), 18);
  EXPECT_EQ(ClientError::cancelled().kind(), ClientErrorKind::Cancelled);
}

TEST(ClientErrorTest, IoErrorsFromErrno) {
  // Each errno is mapped to an IoErrorKind. The text comes from the system message for that errno,
  // as ECONNREFUSED shows.
  const auto refused = io_error_from_errno(ECONNREFUSED);
  EXPECT_EQ(io_kind(refused), IoErrorKind::ConnectionRefused);
  EXPECT_EQ(refused.text(), "Connection refused");
  EXPECT_EQ(io_kind(io_error_from_errno(ECONNRESET)), IoErrorKind::ConnectionReset);
  EXPECT_EQ(io_kind(io_error_from_errno(EPIPE)), IoErrorKind::BrokenPipe);
  EXPECT_EQ(io_kind(io_error_from_errno(EAGAIN)), IoErrorKind::WouldBlock);
  // io_kind gives no kind for any error that is not an io error.
  EXPECT_EQ(io_kind(ClientError::shutdown()), std::nullopt);
}

TEST(ServerVersionTest, FeatureAndVersionChecks) {
  // The pnl feature carries its required version, 127, and its description. The check passes when
  // the server is at that version exactly, and fails when it is below.
  auto below = check_server_feature(120, features::pnl);
  ASSERT_FALSE(below.has_value());
  EXPECT_EQ(below.error().text(), "server version 127 required, got 120: profit and loss");
  EXPECT_TRUE(check_server_feature(127, features::pnl).has_value());
  EXPECT_EQ(check_server_feature(100, features::pnl).error().text(),
            "server version 127 required, got 100: profit and loss");
  // The first argument is the server's version and the second is the required one. Equal versions
  // pass.
  EXPECT_EQ(check_server_version(40, 41, "It does not support algo orders.").error().text(),
            "server version 41 required, got 40: It does not support algo orders.");
  EXPECT_TRUE(check_server_version(41, 41, "x").has_value());
  EXPECT_EQ(unexpected_message_text(IncomingMessageId::PositionEnd).text(), "error occurred: unexpected message: PositionEnd");
}

// At 176 and 193 the fields are type, version, id, code and message. At 194 the version field is
// gone, and a sixth field holds a millisecond epoch time. When the code does not parse, it becomes
// 0 and the message is still read. When the message field is missing, it becomes "Unknown error".
// A time that does not parse, that is out of range or that is missing leaves no time.
TEST(ServerNoticeTest, DecodesByServerVersion) {
  struct Case {
    Fields fields;
    std::int32_t server_version;
    ServerNotice want;
  };
  using std::chrono::milliseconds;
  // Builds the expected time from epoch milliseconds with a zero offset.
  const auto at = [](std::int64_t ms) {
    return OffsetDateTime{.instant = std::chrono::sys_time<milliseconds>(milliseconds(ms)), .offset = {}};
  };
  const std::vector<Case> cases = {
      {{"4", "2", "-1", "2104", "Market data farm connection is OK"}, 176, {2104, "Market data farm connection is OK", {}}},
      {{"4", "2", "-1", "2104", "Market data farm connection is OK"}, 194, {-1, "2104", {}}},
      {{"4", "9001", "200", "No security definition", "", "1738315800000"}, 194, {200, "No security definition", at(1738315800000)}},
      {{"4", "9001", "200", "No security definition", "", "x"}, 194, {200, "No security definition", {}}},
      {{"4", "9001", "200", "text", "", "253402300800000"}, 194, {200, "text", {}}},  // year 10000
      {{"4", "9001", "200", "text", "1738315800000"}, 193, {0, "1738315800000", {}}},
      {{"4", "2", "9001", "x"}, 176, {0, "Unknown error", {}}},
      {{"4", "9001", "200", "five fields", ""}, 194, {200, "five fields", {}}},
      {{"4"}, 194, {0, "Unknown error", {}}},
  };
  for (const auto& c : cases) {
    const auto m = make_response(c.fields, c.server_version);
    EXPECT_EQ(decode_server_notice(m), c.want) << m.debug_string();
  }
  // to_text writes the time in ISO 8601 form with its offset, which is +00:00 here.
  EXPECT_EQ(at(1738315800000).to_text(), "2025-01-31T09:30:00+00:00");
}

}  // namespace
}  // namespace twslink
