// What an answer costs in memory, counted at the allocator
// (testing/support/counted_memory.h).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/dxtrade/connect.h"
#include "core/dxtrade/http_client.h"
#include "core/dxtrade/json_reading.h"
#include "core/dxtrade/requests.h"
#include "core/dxtrade/state_events.h"
#include "core/dxtrade/stream_decoder.h"
#include "testing/dxtrade_fake/fake_platform.h"
#include "testing/support/capture_stderr.h"
#include "testing/support/counted_memory.h"
#include "testing/support/memory_credential_store.h"

namespace core::dxtrade {
namespace {

using fakes::StreamStep;

constexpr auto kBound = static_cast<std::int64_t>(kMaxAnswerBytes);

class DxTradeAnswerMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = std::make_shared<fakes::MemoryCredentialStore>();
    ASSERT_TRUE(store->write_secret("quinvane", "username", "trader"));
    ASSERT_TRUE(store->write_secret("quinvane", "password", "pw"));
    use_credential_store(store);
    fake_.on("GET", "/", {.status = 200, .body = R"(<meta name="csrf" content="t">)"});
  }
  void TearDown() override { use_credential_store(nullptr); }

  Config config() const {
    Config c;
    c.broker.base_url = fake_.base_url();
    return c;
  }

  struct Measured {
    std::expected<BrokerConnection, CoreError> result;
    std::int64_t peak = 0;  // most bytes held at once during the connect
    std::int64_t kept = 0;  // bytes still held after it
  };
  // Connects with the allocation counters started afresh.
  Measured measured_connect() {
    const auto before = fakes::start_peak();
    Measured m;
    fakes::capture_stderr([&] { m.result = connect_dxtrade(config()); });
    m.peak = fakes::peak_in_use() - before;
    m.kept = fakes::bytes_in_use() - before;
    return m;
  }

  fakes::DxTradeFake fake_;
};

// 261 KB on the wire, 256 MiB once inflated: the connect fails at the bound,
// holds little more than the bound on the way, and nothing of it afterwards.
TEST_F(DxTradeAnswerMemory, GzipBombLoginAnswerFailsTheConnectWithinTheBound) {
  const std::size_t inflated = std::size_t{256} << 20;
  fake_.on("POST", "/api/auth/login",
           {.status = 200, .headers = {{"Content-Encoding", "gzip"}}, .body = fakes::gzip_of_zeros(inflated)});

  const auto [result, peak, kept] = measured_connect();

  ASSERT_FALSE(result);
  EXPECT_EQ(to_text(result.error()), "HTTP error: error reading response body from " + fake_.base_url() +
                                         "/api/auth/login: answer too large (more than 67108864 bytes)");
  EXPECT_EQ(fake_.requests_to("/api/auth/login").size(), 1u);
  EXPECT_EQ(fake_.stream_connections(), 0);
  // A string that doubles as it grows to the bound may hold up to twice it,
  // and its last buffer but one while it moves.
  EXPECT_LE(peak, 3 * kBound) << "peak " << (peak >> 20) << " MiB";
  EXPECT_LE(kept, kBound / 64) << "kept " << (kept >> 10) << " KiB";
}

// 500 gzip codings in a 12 KB answer, a decoder each: the decoding's depth
// is not the peer's to choose. The connect fails and names the codings.
TEST_F(DxTradeAnswerMemory, LoginAnswerInTooManyCodingsFailsTheConnect) {
  fake_.on("POST", "/api/auth/login",
           fakes::coded_in({.status = 200, .body = R"({"loginInfoTO":{"successful":true}})"},
                           std::vector<std::string>(500, "gzip")));

  const auto result = measured_connect().result;

  ASSERT_FALSE(result);
  EXPECT_EQ(to_text(result.error()), "IO error: error decoding response body from " + fake_.base_url() +
                                         "/api/auth/login: gzip, gzip, gzip, gzip, gzip, gzip, … body: 500 content "
                                         "codings, more than the 5 this client undoes");
  EXPECT_EQ(fake_.requests_to("/api/auth/login").size(), 1u);
  EXPECT_EQ(fake_.stream_connections(), 0);
}

// `count` copies of `element` in one array; of `[]`, two bytes of text each,
// and what reading builds of each is many times that.
std::string array_of(std::string_view element, std::size_t count) {
  std::string text;
  text.reserve(count * (element.size() + 1) + 2);
  text += '[';
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += element;
  }
  text += ']';
  return text;
}

// 61 KB of gzip that inflates to 60 MiB of `[[],[],...]`, under the bound of
// the text: what reading it builds is bounded as well, and the connect fails.
TEST_F(DxTradeAnswerMemory, ArrayBombLoginAnswerFailsTheConnectWithinTheBound) {
  std::string bomb;
  {
    const std::string text = array_of("[]", (std::size_t{60} << 20) / 3);
    ASSERT_LT(text.size(), kMaxAnswerBytes);
    bomb = fakes::coded_body("gzip", text);
  }
  ASSERT_LT(bomb.size(), std::size_t{64} << 10);
  fake_.on("POST", "/api/auth/login", {.status = 200, .headers = {{"Content-Encoding", "gzip"}}, .body = bomb});

  const auto [result, peak, kept] = measured_connect();

  ASSERT_FALSE(result);
  EXPECT_EQ(to_text(result.error()), "IO error: Failed to read JSON: too many values: more than 1000000 in one document");
  EXPECT_EQ(fake_.stream_connections(), 0);
  // The text doubling to the bound, and a million values built of it.
  RecordProperty("peak_mib", std::to_string(peak >> 20));
  EXPECT_LE(peak, 3 * kBound) << "peak " << (peak >> 20) << " MiB";
  EXPECT_LE(kept, kBound / 64) << "kept " << (kept >> 10) << " KiB";
}

// A stream message of empty arrays as the orders of an ORDERS record: one of
// 60 MB (far more values than a document may hold) and one of 3 MB just under
// that count (each array would be read as an order record of its own). Both
// are dropped within the bound, and the stream reads on.
TEST_F(DxTradeAnswerMemory, ArrayBombStreamMessagesAreDroppedWithinTheBound) {
  auto orders_of = [](std::string body) {
    return R"({"type":"ORDERS","accountId":"A1","body":)" + std::move(body) + "}";
  };
  const std::string accounts =
      R"({"type":"ACCOUNTS","body":{"currentAccount":{"id":"A1","paperMoney":true},"availableAccounts":[{"id":"A1","paperMoney":true}]}})";
  fake_.on_stream({
      StreamStep::text("0f8fad5b-d9cb-469f-a165-70867728950e|" + orders_of(array_of("[]", 20'000'000))),
      StreamStep::text(orders_of(array_of("[]", kMaxJsonValues - 10))),
      StreamStep::text(accounts + "|" + orders_of(R"([{"orderId":"o1","version":1}])")),
  });
  SessionTiming timing;
  timing.initial_read_timeout = 60s;
  timing.first_read_window = 120s;
  timing.second_read_window = 200ms;

  const auto before = fakes::start_peak();
  std::optional<std::expected<StreamConnection, CoreError>> opened;
  fakes::capture_stderr([&] { opened.emplace(connect_stream(fake_.base_url(), "", timing)); });
  auto& stream = *opened;
  const auto peak = fakes::peak_in_use() - before;

  ASSERT_TRUE(stream) << to_text(stream.error());
  EXPECT_EQ(stream->tracking_id, "0f8fad5b-d9cb-469f-a165-70867728950e");
  ASSERT_EQ(stream->state.orders.size(), 1u);
  EXPECT_EQ(stream->state.orders[0].orderId, "o1");
  // The message read in and copied out of the socket's buffer, and the
  // values a document may hold.
  RecordProperty("peak_mib", std::to_string(peak >> 20));
  EXPECT_LE(peak, 3 * kBound) << "peak " << (peak >> 20) << " MiB";
}

// One stream message holds many records ("a|b|c"), each piece under the
// bounds of a document and a list by itself; what the pieces build is kept
// until the message is read, so it is bounded together, in every kind of
// record list. The first piece is still read.
TEST(DxTradeStreamMemory, RecordsOfAllTheMessagesOfOneFrameAreBoundedTogether) {
  struct Case {
    const char* type;
    std::string body;  // of one piece
    std::size_t pieces;
  };
  // Each kind of reader that keeps records: lists (nested ones read the same
  // way), quote rows and text maps.
  const std::vector<Case> cases{
      {"ORDERS", array_of("[]", 79'000), 8},
      {"POSITIONS", array_of("{}", 100'000), 8},
      {"INSTRUMENTS", array_of("{}", 100'000), 8},
      {"QUOTE", array_of(R"({"symbol":"a"})", 499'000), 3},
      {"USER_SETTINGS",
       [] {
         std::string settings = R"({"settings":{)";
         for (int i = 0; i < 600'000; ++i) settings += (i > 0 ? ",\"" : "\"") + std::to_string(i) + "\":\"v\"";
         return settings + "}}";
       }(),
       3},
  };
  for (const auto& c : cases) {
    const std::string piece = std::string(R"({"type":")") + c.type + R"(","body":)" + c.body + "}";
    std::string frame = piece;
    for (std::size_t i = 1; i < c.pieces; ++i) frame += "|" + piece;

    const auto before = fakes::start_peak();
    std::size_t read = 0;
    std::size_t events = 0;
    {
      // As the stream reads a message: decoded, then made state events.
      // Messages dropped past the frame's room are said together, in one event.
      auto decoded = decode_stream_frame(frame);
      for (auto& message : decoded.events) {
        const auto* dropped = std::get_if<WsEvent::Unhandled>(&message.value);
        events += dropped != nullptr ? dropped->messages : 1;
        if (dropped == nullptr) ++read;
        (void)to_state_events(std::move(message));
      }
    }
    const auto peak = fakes::peak_in_use() - before;

    EXPECT_EQ(events, c.pieces) << c.type;
    EXPECT_GE(read, 1u) << c.type;
    // One piece's document, the records of the bound, their state events, and
    // the text of the pieces refused.
    EXPECT_LE(peak, 3 * kBound) << c.type << ": peak " << (peak >> 20) << " MiB";
  }
}

// A login answer that fails is quoted by its head: its text, nested deep, is
// not written out whole (a million values 120 deep would make some 250 MB of
// indentation) to quote 500 characters of it.
TEST(DxTradeLoginMemory, RefusedLoginAnswerIsQuotedWithoutWritingItWhole) {
  const int depth = 120;
  const HttpResponse answer{.status = 200,
                            .body = std::string(depth, '[') + array_of("1", 999'000) + std::string(depth, ']')};

  const auto before = fakes::start_peak();
  const auto result = read_login_answer(answer);
  const auto peak = fakes::peak_in_use() - before;

  ASSERT_FALSE(result);
  const std::string text = to_text(result.error());
  EXPECT_THAT(text, ::testing::StartsWith("login failed: Login failed: [\n  [\n    [\n"));
  EXPECT_EQ(text.size(), std::string("login failed: Login failed: ").size() + 500);
  RecordProperty("peak_mib", std::to_string(peak >> 20));
  EXPECT_LE(peak, kBound) << "peak " << (peak >> 20) << " MiB";
}

}  // namespace
}  // namespace core::dxtrade
