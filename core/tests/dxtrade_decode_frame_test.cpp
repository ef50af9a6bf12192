// Frames and envelopes of the DXtrade stream: how a frame is cut, which pieces
// count, and which JSON texts are envelopes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/dxtrade/state_events.h"
#include "core/dxtrade/stream_decoder.h"
#include "core/dxtrade/stream_envelope.h"
#include "testing/support/capture_stderr.h"

namespace core::dxtrade {
namespace {

const auto kNow = std::chrono::system_clock::time_point{std::chrono::seconds{1'700'000'000}};

StreamFrame decode(std::string_view frame) { return decode_stream_frame(frame, kNow); }

// The types of the decoded events, Unhandled ones as "?TYPE", and those of
// messages said dropped as "dropped:TYPE".
std::vector<std::string> kinds(const StreamFrame& frame) {
  std::vector<std::string> out;
  for (const WsEvent& e : frame.events) {
    if (const auto* u = e.get_if<WsEvent::Unhandled>()) {
      out.push_back((u->dropped.empty() ? "?" : "dropped:") + u->type);
    } else if (const auto* s = e.get_if<WsEvent::AccountSwitched>()) {
      out.push_back("switched:" + s->account_id);
    } else if (e.is<WsEvent::Accounts>()) {
      out.push_back("accounts");
    } else if (const auto* o = e.get_if<WsEvent::Orders>()) {
      out.push_back("orders:" + std::to_string(o->orders.size()));
    } else {
      out.push_back("other");
    }
  }
  return out;
}

const std::string kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kOtherUuid = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

TEST(DecodeStreamFrame, PiecesAndTrackingId) {
  struct Case {
    std::string frame;
    std::optional<std::string> tracking_id;
    std::vector<std::string> kinds;
  };
  const std::string a = R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"A"}})";
  const std::string b = R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"B"}})";
  const Case cases[] = {
      {"", std::nullopt, {}},
      {"|||", std::nullopt, {}},
      {"123|", std::nullopt, {}},
      {"52|" + a, std::nullopt, {"switched:A"}},
      {"52|" + a + "|52|" + b, std::nullopt, {"switched:A", "switched:B"}},
      {a + "|" + b, std::nullopt, {"switched:A", "switched:B"}},
      {kUuid + "|" + a, kUuid, {"switched:A"}},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E|", "0F8FAD5B-D9CB-469F-A165-70867728950E", {}},
      {std::string(36, '-'), std::string(36, '-'), {}},
      // Digits first: 36 digits are a length, not an id.
      {std::string(36, '7') + "|" + a, std::nullopt, {"switched:A"}},
      {kUuid.substr(1) + "|" + a, std::nullopt, {"switched:A"}},
      {kUuid + "a|" + a, std::nullopt, {"switched:A"}},
      // Only the first id-shaped piece is the id; the second is read as JSON and dropped.
      {kUuid + "|" + std::string(36, 'a') + "|" + a, kUuid, {"switched:A"}},
      // A bad piece drops only itself, and says so.
      {"{oops|" + a + "|[1,2]|" + b, std::nullopt, {"dropped:", "switched:A", "dropped:", "switched:B"}},
  };
  for (const Case& c : cases) {
    const StreamFrame frame = decode(c.frame);
    EXPECT_EQ(frame.tracking_id, c.tracking_id) << c.frame;
    EXPECT_EQ(kinds(frame), c.kinds) << c.frame;
  }
}

TEST(DecodeStreamFrame, EnvelopeForms) {
  struct Case {
    std::string piece;
    std::vector<std::string> kinds;  // empty: the piece is no message
  };
  const Case cases[] = {
      {R"({"type":"ACCOUNT_SWITCHED"})", {"switched:"}},
      {R"(  {"body":{"accountId":"X"},"type":"ACCOUNT_SWITCHED","accountId":5}  )", {"switched:X"}},
      {"\n\t" R"(["ACCOUNT_SWITCHED"])" "\r\n", {"switched:"}},
      {R"(["ACCOUNT_SWITCHED",null,{"accountId":"Y"}])", {"switched:Y"}},
      {R"(["ORDERS",1,[],4])", {"dropped:ORDERS"}},
      {R"([])", {"dropped:"}},
      {R"([5,1,[]])", {"dropped:"}},
      {R"({"type":"ORDERS","type":"ORDERS","body":[]})", {"dropped:ORDERS"}},
      {R"({"type":"ACCOUNT_SWITCHED","body":{},"body":{}})", {"dropped:ACCOUNT_SWITCHED"}},
      {R"({"type":"ACCOUNT_SWITCHED","accountId":1,"accountId":1})", {"dropped:ACCOUNT_SWITCHED"}},
      {R"({"accountId":1,"body":[]})", {"dropped:"}},
      {R"({"type":7,"body":[]})", {"dropped:"}},
      {R"("ORDERS")", {}},
      {R"(null)", {}},
      {R"({"type":"ORDERS","body":[]} x)", {"dropped:ORDERS"}},
      {R"({"type":"ORDERS","body":[]}{})", {"dropped:ORDERS"}},
      {R"({"type":"ORDERS","body":[]})", {"orders:0"}},
      // Escapes are resolved before keys are compared.
      {R"({"\u0074ype":"ORDERS","body":[]})", {"orders:0"}},
      {R"({"Type":"ORDERS","body":[]})", {"dropped:"}},
      // Unknown keys are skipped whatever they hold, repeated or nested.
      {R"({"x":{"y":[1,{"z":2}]},"x":[],"type":"ORDERS","body":[]})", {"orders:0"}},
      // Repeated keys below the envelope: the last one wins.
      {R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"1","accountId":"2"}})", {"switched:2"}},
  };
  for (const Case& c : cases) EXPECT_EQ(kinds(decode(c.piece)), c.kinds) << c.piece;
}

TEST(DecodeStreamFrame, NestingLimitCountsTheEnvelope) {
  const auto nested = [](int levels) {
    // The envelope is level 1, the body array level 2, and so on.
    std::string body = std::string(levels - 1, '[') + std::string(levels - 1, ']');
    return R"({"type":"X","body":)" + body + "}";
  };
  EXPECT_EQ(kinds(decode(nested(127))), std::vector<std::string>{"?X"});
  EXPECT_EQ(kinds(decode(nested(128))), std::vector<std::string>{"dropped:X"});
}

TEST(DecodeStreamFrame, UnknownTypesKeepTheirBody) {
  for (const char* type : {"orders", "ORDERS ", "", "PING"}) {
    const std::string piece = std::string(R"({"type":")") + type + R"(","body":{"b":[1,2.0],"a":"x"}})";
    const StreamFrame frame = decode(piece);
    ASSERT_EQ(frame.events.size(), 1u) << piece;
    EXPECT_EQ(frame.events[0], (WsEvent{WsEvent::Unhandled{type, JsonValue(R"({"a":"x","b":[1,2.0]})")}}));
    EXPECT_TRUE(to_state_events(frame.events[0]).empty());
  }
}

// A "|" inside a JSON string cuts the message; the decoder joins it again.
TEST(DecodeStreamFrame, BarInsideStringsKeepsTheMessageWhole) {
  const std::string cut = R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"a|b||c|123"}})";
  const std::string other = R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"z"}})";
  struct Case {
    std::string frame;
    std::optional<std::string> tracking_id;
    std::vector<std::string> kinds;
  };
  const Case cases[] = {
      {cut, std::nullopt, {"switched:a|b||c|123"}},
      {kUuid + "|64|" + cut + "|52|" + other, kUuid, {"switched:a|b||c|123", "switched:z"}},
      // Bars in two strings, and in a key.
      {R"({"type":"ACCOUNT_SWITCHED","x|y":"1|2","body":{"accountId":"p|q"}})", std::nullopt, {"switched:p|q"}},
      // An escaped quote does not end the string.
      {R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"say \"a|b\""}})", std::nullopt,
       {"switched:say \"a|b\""}},
      // The piece after the cut is itself a message: the cut piece is said dropped, the message kept.
      {R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"open)" "|" + other, std::nullopt,
       {"dropped:ACCOUNT_SWITCHED", "switched:z"}},
      // An id-shaped text inside a string is part of the string, not the tracking id.
      {R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"open)" "|" + kUuid + "|\"}}", std::nullopt,
       {"switched:open|" + kUuid + "|"}},
      // ... and the frame's own id after it is still found.
      {R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"open)" "|" + kUuid + "|\"}}|" + kOtherUuid, kOtherUuid,
       {"switched:open|" + kUuid + "|"}},
      // A message that never closes its string leaves the id to the frame.
      {R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"open)" "|" + kUuid + "|" + other, kUuid,
       {"dropped:ACCOUNT_SWITCHED", "switched:z"}},
      // Joined text that still does not read: the first piece is said dropped; later pieces still count.
      {R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"a)" "|" R"(b"}} junk)" "|" + other, std::nullopt,
       {"dropped:ACCOUNT_SWITCHED", "switched:z"}},
      // A piece a failed join passed over is said too when it cannot be read.
      {R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"a)" "|" R"({"type":"B","body":"y)", std::nullopt,
       {"dropped:ACCOUNT_SWITCHED", "dropped:B"}},
      // A frame that ends inside the string.
      {R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"a)" "|b|c", std::nullopt, {"dropped:ACCOUNT_SWITCHED"}},
      // A join that fails does not keep a later cut message from being joined.
      {R"({"type":"X","body":"x)" "|" R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"y)" "|" R"(z"}})",
       std::nullopt, {"dropped:X", "switched:y|z"}},
      // Length prefixes and empty pieces inside the string are part of it.
      {R"(9|{"type":"ACCOUNT_SWITCHED","body":{"accountId":"1|22||3"}}|5|)" + other, std::nullopt,
       {"switched:1|22||3", "switched:z"}},
      // Once the frame has its tracking id, an id-shaped piece inside a string is joined like any other.
      {kUuid + "|" + R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"a)" "|" + kUuid + "|" + R"("}})", kUuid,
       {"switched:a|" + kUuid + "|"}},
  };
  for (const Case& c : cases) {
    const StreamFrame frame = decode(c.frame);
    EXPECT_EQ(frame.tracking_id, c.tracking_id) << c.frame;
    EXPECT_EQ(kinds(frame), c.kinds) << c.frame;
  }
}

// Frames built to make joining cut messages expensive still decode to the
// right events (their cost is measured in bench/stream_decode_bench.cpp).
TEST(DecodeStreamFrame, JoiningHostilePieces) {
  // Every piece opens a string that no later piece closes.
  std::string open_strings;
  for (int i = 0; i < 16000; ++i) open_strings += R"(""|)";
  EXPECT_TRUE(decode(open_strings).events.empty());

  // A message whose string holds an id-shaped text and then many escaped
  // quotes between bars: its join stops at the id, and every later piece
  // starts a join of its own that reaches the end of the string.
  std::string quoted = R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"x|)" + kUuid;
  for (int i = 0; i < 16000; ++i) quoted += R"(|")";
  quoted += R"("}}|)" + std::string(R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"z"}})");
  const StreamFrame quoted_frame = decode(quoted);
  EXPECT_EQ(quoted_frame.tracking_id, kUuid);
  EXPECT_EQ(kinds(quoted_frame), (std::vector<std::string>{"dropped:ACCOUNT_SWITCHED", "switched:z"}));

  // One message with many bars in a string is joined whole.
  const std::string bars(20000, '|');
  EXPECT_EQ(kinds(decode(R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":")" + bars + R"("}})")),
            std::vector<std::string>{"switched:" + bars});
}

TEST(DecodeStreamFrame, ByteOrderMarkIsNoWhitespace) {
  const std::string message = R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"A"}})";
  EXPECT_EQ(kinds(decode("\xEF\xBB\xBF" + message)), std::vector<std::string>{"dropped:"});
  EXPECT_EQ(kinds(decode("52|\xEF\xBB\xBF" + message + "|" + message)), (std::vector<std::string>{"dropped:", "switched:A"}));
}

TEST(DecodeStreamFrame, RejectReasonWithBarReachesTheOrder) {
  const std::string frame =
      R"(90|{"type":"ORDERS","accountId":7,"body":[{"orderId":1,"clientOrderId":"c|1","rejectReason":"price | size"}]})";
  const StreamFrame decoded = decode(frame);
  ASSERT_EQ(decoded.events.size(), 1u);
  const auto* orders = decoded.events[0].get_if<WsEvent::Orders>();
  ASSERT_NE(orders, nullptr);
  ASSERT_EQ(orders->orders.size(), 1u);
  EXPECT_EQ(orders->orders[0].clientOrderId, "c|1");
  EXPECT_EQ(orders->orders[0].rejectReason, "price | size");
}

// A platform text holding "|", 36 id characters and "|" is no tracking id:
// the message around it still arrives, whatever its kind.
TEST(DecodeStreamFrame, IdShapedTextInsideStringsOfEveryMessageKind) {
  const std::string id_text = "note |" + kUuid + "| end";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"type":"ORDERS","accountId":7,"body":[{"orderId":1,"orderChainId":"1","rejectReason":")" + id_text + R"("}]})",
       "orders:1"},
      {R"({"type":"ACCOUNTS","body":{"currentAccount":{"id":"A1","accountCode":")" + id_text +
           R"("},"availableAccounts":[{"id":"A1"}]}})",
       "accounts"},
      {R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":")" + id_text + R"("}})", "switched:" + id_text},
      {R"({"type":"POSITIONS","accountId":7,"body":[{"uid":")" + id_text + R"(","symbol":"AAPL","quantity":1}]})",
       "other"},
      {R"({"type":"QUOTE","body":[{"symbol":")" + id_text + R"(","bid":1,"ask":2}]})", "other"},
      {R"({"type":"USER_SETTINGS","body":{"settings":{"k":")" + id_text + R"("}}})", "other"},
      {R"({"type":"MESSAGE","body":[{"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED",)"
       R"("symbol":"X","rejectReason":")" + id_text + R"("}}]})",
       "other"},
      // In a key too.
      {R"({"type":"ACCOUNT_SWITCHED",")" + id_text + R"(":1,"body":{"accountId":"B"}})", "switched:B"},
  };
  for (const auto& [message, kind] : cases) {
    for (const std::string& frame : {message, "123|" + message, kOtherUuid + "|9|" + message}) {
      const StreamFrame decoded = decode(frame);
      EXPECT_EQ(decoded.tracking_id, frame.starts_with(kOtherUuid) ? std::optional(kOtherUuid) : std::nullopt) << frame;
      EXPECT_EQ(kinds(decoded), std::vector<std::string>{kind}) << frame;
    }
  }
  // The order keeps its reason whole.
  const StreamFrame decoded = decode(cases[0].first);
  ASSERT_EQ(decoded.events.size(), 1u);
  ASSERT_NE(decoded.events[0].get_if<WsEvent::Orders>(), nullptr);
  EXPECT_EQ(decoded.events[0].get_if<WsEvent::Orders>()->orders.at(0).rejectReason, id_text);
}

TEST(DecodeStreamFrame, WritesNothing) {
  const std::string err = fakes::capture_stderr([] {
    decode(R"({"type":"ORDERS","body":{}}|{bad|{"type":"QUOTE","body":[1]}|{"type":"?"})");
  });
  EXPECT_EQ(err, "");
}

TEST(JsonValueText, ByKind) {
  const std::pair<const char*, const char*> cases[] = {
      {"null", ""},       {"true", "true"},   {"false", "false"},  {"-7", "-7"},
      {"2.5", "2.5"},     {"1234.0", "1234.0"}, {"1e21", "1e21"},  {R"("two words")", "two words"},
      {R"("a\"b\u00e9")", "a\"b\xc3\xa9"}, {"[]", "[]"}, {R"({"a":1,"b":[true,null]})", R"({"a":1,"b":[true,null]})"},
  };
  for (const auto& [json_text, text] : cases) {
    EXPECT_EQ(json_value_text(JsonValue(json_text)), text) << json_text;
    EXPECT_EQ(json_value_text(nlohmann::json::parse(json_text)), text) << json_text;
  }
  // Members come out in byte order whatever the order in the text.
  EXPECT_EQ(json_value_text(nlohmann::json::parse(R"({"b":1,"a":2})")), R"({"a":2,"b":1})");
}

}  // namespace
}  // namespace core::dxtrade
