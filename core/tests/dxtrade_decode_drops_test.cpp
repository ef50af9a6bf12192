// Every stream message that cannot be read is said, whichever layer refused
// it, and what has a standard safe reading is kept instead.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/dxtrade/state_events.h"
#include "core/dxtrade/stream_decoder.h"
#include "dxtrade_decode_support.h"
#include "testing/support/capture_stderr.h"

namespace core::dxtrade {
namespace {

StreamFrame decode(std::string_view frame) { return decode_stream_frame(frame, kDecodeNow); }

// An ORDERS message of account A1 whose body starts with one valid order.
const std::string kAfterOneOrder = R"({"type":"ORDERS","accountId":"A1","body":[{"orderId":"1"},)";

std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

struct Drop {
  std::string type;
  std::size_t records = 0;
  std::string reason;
  friend bool operator==(const Drop&, const Drop&) = default;
};

std::ostream& operator<<(std::ostream& out, const Drop& d) {
  return out << "{" << d.type << ", " << d.records << ", " << d.reason << "}";
}

// The one event of the frame as a drop; none when it is anything else.
std::optional<Drop> only_drop(const StreamFrame& frame) {
  if (frame.events.size() != 1) return std::nullopt;
  const auto* u = frame.events[0].get_if<WsEvent::Unhandled>();
  if (u == nullptr || u->dropped.empty()) return std::nullopt;
  return Drop{u->type, u->records, u->dropped};
}

TEST(DecodeDrops, AnOrdersMessageThatCannotBeReadIsSaidWithWhatWentWrong) {
  struct Case {
    const char* name;
    std::string message;
    Drop want;
  };
  const Case cases[] = {
      {"syntax error after a valid order", kAfterOneOrder + "x]}",
       {"ORDERS", 1, "its JSON is malformed at byte 59"}},
      {"a second value after the message",
       R"({"type":"ORDERS","accountId":"A1","body":[{"orderId":"1"}]} {"orderId":"2"})",
       {"ORDERS", 1, "its JSON is malformed at byte 61"}},
      {"cut short between values", kAfterOneOrder + R"({"orderId":"2")", {"ORDERS", 2, "it is cut short after 72 bytes"}},
      {"cut short inside a text", kAfterOneOrder + R"({"orderId":"2)", {"ORDERS", 2, "it is cut short after 71 bytes"}},
      {"cut short inside an escape", kAfterOneOrder + R"({"orderId":"\u12)",
       {"ORDERS", 2, "it is cut short after 74 bytes"}},
      // The envelope, the body and the order are three levels of the 127.
      {"a field nested 125 deep", kAfterOneOrder + R"({"orderId":"2","instruments":)" + nested(125) + "}]}",
       {"ORDERS", 2, "it nests deeper than 127 levels"}},
      {"a byte that is not UTF-8", kAfterOneOrder + "{\"orderId\":\"2\",\"clientOrderId\":\"a\xFF" "b\"}]}",
       {"ORDERS", 2, "its text is not UTF-8 at byte 92"}},
      {"an unreadable order", kAfterOneOrder + R"({"orderId":"2","version":"two"},{"orderId":"3"}]})",
       {"ORDERS", 3, "a record could not be read"}},
  };
  for (const Case& c : cases) {
    const StreamFrame frame = decode(c.message);
    EXPECT_EQ(only_drop(frame), c.want) << c.name;
    // The valid order before the fault is not passed on as if the list were whole.
    for (const WsEvent& e : frame.events) EXPECT_FALSE(e.is<WsEvent::Orders>()) << c.name;
  }
}

TEST(DecodeDrops, ADepthOfOneLessIsRead) {
  const StreamFrame frame = decode(kAfterOneOrder + R"({"orderId":"2","instruments":)" + nested(124) + "}]}");
  ASSERT_EQ(frame.events.size(), 1u);
  const auto* orders = frame.events[0].get_if<WsEvent::Orders>();
  ASSERT_NE(orders, nullptr);
  ASSERT_EQ(orders->orders.size(), 2u);
  EXPECT_EQ(orders->orders[1].instruments, JsonValue(nested(124)));
}

// A lone surrogate escape reads as U+FFFD and its order is kept; pairs and
// escapes that only look like one are read as before.
TEST(DecodeDrops, LoneSurrogateEscapesReadAsTheReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string grinning = "\xF0\x9F\x98\x80";
  const std::pair<std::string, std::string> cases[] = {
      {R"(a\ud800b)", "a" + fffd + "b"},
      {R"(a\ud800)", "a" + fffd},
      {R"(\udc00b)", fffd + "b"},
      {R"(\uDBFF\u0041)", fffd + "A"},
      {R"(\ud800\ud83d\ude00)", fffd + grinning},
      {R"(\ude00\ud83d)", fffd + fffd},
      {R"(\ud83d\ude00)", grinning},
      {R"(\uD83D\uDE00)", grinning},
      {R"(\\ud800)", R"(\ud800)"},
      {R"(\\\ud800)", "\\" + fffd},
      {R"(\ud7ff\ue000)", "\xED\x9F\xBF\xEE\x80\x80"},
  };
  for (const auto& [text, want] : cases) {
    const std::string message = kAfterOneOrder + R"({"orderId":"2","clientOrderId":")" + text + R"("}]})";
    const StreamFrame frame = decode(message);
    ASSERT_EQ(frame.events.size(), 1u) << message;
    const auto* orders = frame.events[0].get_if<WsEvent::Orders>();
    ASSERT_NE(orders, nullptr) << message;
    ASSERT_EQ(orders->orders.size(), 2u) << message;
    EXPECT_EQ(orders->orders[1].clientOrderId, want) << message;
  }
  // In a body read whole, in a key, and in a message cut at a bar and joined again.
  EXPECT_EQ(decode(R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"x\udbff"}})").events,
            std::vector<WsEvent>{WsEvent{WsEvent::AccountSwitched{"x" + fffd}}});
  EXPECT_EQ(decode(R"({"type":"ACCOUNT_SWITCHED","body":{"\ud800":1,"accountId":"y"}})").events,
            std::vector<WsEvent>{WsEvent{WsEvent::AccountSwitched{"y"}}});
  EXPECT_EQ(decode(R"(9|{"type":"ACCOUNT_SWITCHED","body":{"accountId":"a|\udc00"}}|5)").events,
            std::vector<WsEvent>{WsEvent{WsEvent::AccountSwitched{"a|" + fffd}}});
}

// Each layer that refuses a message says why; a piece that opens no JSON
// object or array is Atmosphere's own and says nothing.
TEST(DecodeDrops, EveryLayerThatRefusesAMessageSaysIt) {
  const std::pair<std::string, Drop> cases[] = {
      {"\xEF\xBB\xBF" R"({"type":"ORDERS","body":[]})", {"", 0, "it starts with a byte-order mark"}},
      {std::string(R"({"type":"ORDERS","body":[]})") + '\0', {"", 0, "it holds a NUL byte"}},
      {R"({"type":7,"body":[]})", {"", 0, "its type is not a text"}},
      {R"([{"a":1},1,[]])", {"", 0, "its type is not a text"}},
      {R"({"type":"ORDERS","type":"ORDERS","body":[]})", {"ORDERS", 0, "its envelope gives `type` twice"}},
      {R"({"type":"ORDERS","body":[{}],"body":[]})", {"ORDERS", 1, "its envelope gives `body` twice"}},
      {R"({"accountId":1,"type":"ORDERS","accountId":1})", {"ORDERS", 0, "its envelope gives `accountId` twice"}},
      {R"(["ORDERS",1,[],4])", {"ORDERS", 0, "its envelope holds more than 3 values"}},
      {R"(["ORDERS",1,[],[]])", {"ORDERS", 0, "its envelope holds more than 3 values"}},
      {R"({"accountId":1,"body":[]})", {"", 0, "it names no type"}},
      {" [] ", {"", 0, "it names no type"}},
      {R"({"type":"ORDERS","body":[]}{})", {"ORDERS", 0, "its JSON is malformed at byte 28"}},
      {R"({"type":"ORDERS","body":[]])", {"ORDERS", 0, "its JSON is malformed at byte 27"}},
      {R"({"type":"X","body":)" + nested(127) + "}", {"X", 1, "it nests deeper than 127 levels"}},
      // The body before the type is skipped until the type is known: none of it was read.
      {R"({"body":[{"orderId":"1"}],"type":"ORDERS")", {"ORDERS", 0, "it is cut short after 41 bytes"}},
      {R"({"type":"X","body":{"a":)", {"X", 1, "it is cut short after 24 bytes"}},
      // Joined again at the bar, the text reads whole: one message, without a type.
      {R"({"a":"x|y"})", {"", 0, "it names no type"}},
  };
  for (const auto& [piece, want] : cases) EXPECT_EQ(only_drop(decode(piece)), want) << piece;

  for (const char* piece : {"X", "  ", R"("ORDERS")", "null", "abc{", "7a"})
    EXPECT_TRUE(decode(piece).events.empty()) << piece;
}

TEST(DecodeDrops, AMessageOfNoKnownTypeIsWordedSo) {
  const auto said = to_state_events(decode(R"({"body":[]})").events.at(0));
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(dropped_message_text(std::get<events::MessageDropped>(said[0])),
            "Stream message dropped: (unknown type) of 0 records: it names no type");
}

// The messages of one frame stand alone: only the unreadable ones are dropped.
TEST(DecodeDrops, AFrameDropsOnlyItsUnreadableMessages) {
  const std::string frame = std::string("0f8fad5b-d9cb-469f-a165-70867728950e|60|") +
                            R"({"type":"ORDERS","accountId":"A1","body":[{"orderId":"1"}]})" + "|" +
                            kAfterOneOrder + "x]}" + "|" +
                            R"({"type":"POSITIONS","accountId":"A1","body":[{"uid":"p1","quantity":1}]})" + "|" +
                            R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"cut)";
  const StreamFrame decoded = decode(frame);
  ASSERT_EQ(decoded.events.size(), 4u);
  const auto* orders = decoded.events[0].get_if<WsEvent::Orders>();
  ASSERT_NE(orders, nullptr);
  EXPECT_EQ(orders->account_id, "A1");
  ASSERT_EQ(orders->orders.size(), 1u);
  EXPECT_EQ(orders->orders[0].orderId, "1");
  const auto* first = decoded.events[1].get_if<WsEvent::Unhandled>();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ((Drop{first->type, first->records, first->dropped}),
            (Drop{"ORDERS", 1, "its JSON is malformed at byte 59"}));
  const auto* positions = decoded.events[2].get_if<WsEvent::Positions>();
  ASSERT_NE(positions, nullptr);
  EXPECT_EQ(positions->positions.size(), 1u);
  const auto* last = decoded.events[3].get_if<WsEvent::Unhandled>();
  ASSERT_NE(last, nullptr);
  EXPECT_EQ((Drop{last->type, last->records, last->dropped}),
            (Drop{"ACCOUNT_SWITCHED", 1, "it is cut short after 51 bytes"}));
}

// A rejection is written out only with the message that passes it on.
TEST(DecodeDrops, TheRejectionsOfADroppedMessageAreNotWritten) {
  const std::string notice =
      R"({"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED","symbol":"AAPL","rejectReason":"no funds"}})";
  struct Case {
    std::string message;
    std::string written;
    bool passed_on;
  };
  const Case cases[] = {
      {R"({"type":"MESSAGE","body":[)" + notice + "]}", "[ws] ORDER REJECTED: symbol=AAPL reason=no funds\n", true},
      {R"({"type":"MESSAGE","body":[)" + notice + ",x]}", "", false},
      {R"({"type":"MESSAGE","body":[)" + notice + "," + notice, "", false},
      {R"({"type":"MESSAGE","body":[)" + notice + "]}{}", "", false},
  };
  for (const Case& c : cases) {
    StreamFrame frame;
    const std::string written = fakes::capture_stderr([&] { frame = decode(c.message); });
    EXPECT_EQ(written, c.written) << c.message;
    ASSERT_EQ(frame.events.size(), 1u) << c.message;
    EXPECT_EQ(frame.events[0].is<WsEvent::OrderRejections>(), c.passed_on) << c.message;
    EXPECT_EQ(says_dropped(frame.events[0], "MESSAGE"), !c.passed_on) << c.message;
  }
}

}  // namespace
}  // namespace core::dxtrade
