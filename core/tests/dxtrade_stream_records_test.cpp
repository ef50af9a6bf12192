// What one stream message may hold: its records are read one at a time, each
// bounded by itself, and the list by the bytes its records take; a message
// dropped at a bound or as unreadable says so.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/dxtrade/json_reading.h"
#include "core/dxtrade/state_events.h"
#include "core/dxtrade/stream_decoder.h"
#include "core/order_log.h"
#include "dxtrade_decode_support.h"
#include "testing/support/capture_stderr.h"
#include "testing/support/order_log_row_count.h"

namespace core::dxtrade {
namespace {

// One version of an order as a busy account's history holds it.
std::string order_version(std::size_t order, std::size_t version, std::string_view version_text = {}) {
  return fmt::format(
      R"({{"account":"A1","orderId":"O{0}","orderCode":"C{0}","version":{1},"clientOrderId":"cl-{0}-{2}",)"
      R"("actionCode":"NEW","legCount":1,"type":"LIMIT","instrument":"AAPL","status":"WORKING",)"
      R"("finalStatus":false,"side":"BUY","tif":"DAY","legs":[{{"instrument":"AAPL","positionEffect":"OPEN",)"
      R"("ratioQuantity":1}}],"issueTime":"2024-01-02T10:00:00Z","transactionTime":"2024-01-02T10:00:01Z",)"
      R"("orderChainId":"O{0}","quantity":100,"limitPrice":150.25,"stopPrice":null,"filledQuantity":0,)"
      R"("averagePrice":null,"expireDate":null,"text":"x"}})",
      order, version_text.empty() ? std::to_string(version) : std::string(version_text), version);
}

std::size_t count_values(const nlohmann::json& value) {
  std::size_t count = 1;
  if (value.is_structured())
    for (const auto& element : value) count += count_values(element);
  return count;
}

// `orders` orders of `versions` versions each in one ORDERS body; the version
// at `bad` (when set) is written as the text "two".
std::string history(std::size_t orders, std::size_t versions, std::optional<std::size_t> bad = std::nullopt) {
  std::string body = "[";
  for (std::size_t o = 0; o < orders; ++o) {
    for (std::size_t v = 1; v <= versions; ++v) {
      const std::size_t index = o * versions + v - 1;
      if (body.size() > 1) body += ',';
      body += order_version(o, v, bad == index ? R"("two")" : "");
    }
  }
  return body + "]";
}

TEST(StreamRecords, ADayOfOrderVersionsInOneMessageIsReadWholeAndLogged) {
  const std::string body = history(350, 100);
  // More values than a whole message was once allowed.
  ASSERT_GT(35'000 * count_values(nlohmann::json::parse(order_version(1, 1))), std::size_t{1'000'000});
  WsEvent event = decode_one("ORDERS", body, R"("A1")");
  const auto* orders = event.get_if<WsEvent::Orders>();
  ASSERT_NE(orders, nullptr);
  ASSERT_EQ(orders->orders.size(), 35'000u);
  EXPECT_EQ(orders->orders[12'345].orderId, "O123");
  EXPECT_EQ(orders->orders[12'345].version, 46);

  // Every version reaches the order log.
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("quinvane-records-{}", ::getpid());
  std::filesystem::remove_all(dir);
  const auto path = dir / "orders.db";
  auto [sender, receiver] = quinvane::make_channel<OrderLogMessage>();
  std::thread logger([&, receiver = std::move(receiver)]() mutable {
    EXPECT_TRUE(order_logger_thread(path, std::move(receiver)));
  });
  auto state_events = to_state_events(std::move(event));
  ASSERT_EQ(state_events.size(), 1u);
  const auto& logged = std::get<events::Orders>(state_events[0]);
  EXPECT_EQ(log_orders(OrderLogSender(sender), logged.account_id, logged.orders), 0u);
  ASSERT_TRUE(sender.send(OrderLogMessage{OrderLogMessage::Stop{}}));
  logger.join();
  EXPECT_EQ(fakes::order_log_row_count(path), 35'000u);
  std::filesystem::remove_all(dir);
}

TEST(StreamRecords, FiftyThousandVersionsUnderTheListBoundAreReadWhole) {
  const std::string body = history(500, 100);
  ASSERT_LT(50'000 * sizeof(Order), kMaxListBytes);
  const WsEvent event = decode_one("ORDERS", body, R"("A1")");
  const auto* orders = event.get_if<WsEvent::Orders>();
  ASSERT_NE(orders, nullptr);
  EXPECT_EQ(orders->orders.size(), 50'000u);
}

TEST(StreamRecords, OneUnreadableOrderDropsTheMessageAndSaysSo) {
  const WsEvent event = decode_one("ORDERS", history(350, 100, 17'000), R"("A1")");
  const auto* u = event.get_if<WsEvent::Unhandled>();
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->type, "ORDERS");
  EXPECT_EQ(u->dropped, "a record could not be read");
  // The records after the unreadable one are counted too.
  EXPECT_EQ(u->records, 35'000u);
  const auto said = to_state_events(event);
  ASSERT_EQ(said.size(), 1u);
  const auto& dropped = std::get<events::MessageDropped>(said[0]);
  EXPECT_EQ(dropped_message_text(dropped), "Stream message dropped: ORDERS of 35000 records: a record could not be read");
}

// Each kind of record a message holds, at the bounds of a record and one past
// them: an element of a list, a body read whole, an envelope's account, and an
// element of an unknown type's list (kept as text).
TEST(StreamRecords, EveryKindOfRecordIsBoundedByItsValuesAndItsBytes) {
  struct Kind {
    const char* name;
    // The message with a record of `inner` in it; `inner` adds this many
    // values and bytes of its own.
    std::string (*message)(const std::string& inner);
    std::size_t values, bytes;
  };
  const Kind kinds[] = {
      {"list element", [](const std::string& inner) { return envelope("ORDERS", "[{\"x\":" + inner + "}]"); }, 1, 1},
      {"whole body",
       [](const std::string& inner) { return envelope("USER_SETTINGS", R"({"settings":{},"x":)" + inner + "}"); }, 2,
       9},
      {"account", [](const std::string& inner) { return envelope("ORDERS", "[]", inner); }, 0, 0},
      {"unknown type", [](const std::string& inner) { return envelope("X", "[{\"x\":" + inner + "}]"); }, 1, 1},
  };
  // `count` values: an array of zeros; `count` bytes: one text.
  const auto values = [](std::size_t count) {
    std::string text = "[";
    for (std::size_t i = 1; i < count; ++i) text += i > 1 ? ",0" : "0";
    return text + "]";
  };
  const auto bytes = [](std::size_t count) { return "\"" + std::string(count, 'a') + "\""; };
  struct Case {
    std::size_t kind;
    bool by_values;
    std::size_t over;  // 0 at the bound, 1 past it
  };
  std::vector<Case> cases;
  for (std::size_t kind = 0; kind < std::size(kinds); ++kind)
    for (std::size_t over : {0, 1}) {
      cases.push_back({kind, false, over});
      // A million values take a while to build: the two ways a record is built suffice.
      if (kind < 2) cases.push_back({kind, true, over});
    }
  for (const Case& c : cases) {
    const Kind& kind = kinds[c.kind];
    const std::string inner = c.by_values ? values(kMaxRecordValues - kind.values + c.over)
                                          : bytes(kMaxRecordBytes - kind.bytes + c.over);
    const StreamFrame frame = decode_stream_frame(kind.message(inner), kDecodeNow);
    const std::string what = fmt::format("{} by {}, {} past", kind.name, c.by_values ? "values" : "bytes", c.over);
    ASSERT_EQ(frame.events.size(), 1u) << what;
    const auto* u = frame.events[0].get_if<WsEvent::Unhandled>();
    const std::string dropped = u != nullptr ? u->dropped : std::string();
    if (c.over == 0) {
      EXPECT_EQ(dropped, "") << what;
      continue;
    }
    EXPECT_EQ(dropped, c.by_values ? "a record holds more than 1000000 values"
                                   : "a record holds more than 16777216 bytes of text")
        << what;
    EXPECT_EQ(u->records, c.kind == 2 ? 0u : 1u) << what;
  }
}

TEST(StreamRecords, ListIsBoundedByTheBytesOfItsRecords) {
  const std::size_t fit = kMaxListBytes / sizeof(Order);
  for (const std::size_t count : {fit, fit + 1}) {
    std::string body = "[";
    for (std::size_t i = 0; i < count; ++i) body += i > 0 ? ",[]" : "[]";
    const WsEvent event = decode_one("ORDERS", body + "]");
    if (count == fit) {
      ASSERT_TRUE(event.is<WsEvent::Orders>());
      EXPECT_EQ(event.get_if<WsEvent::Orders>()->orders.size(), fit);
      continue;
    }
    const auto* u = event.get_if<WsEvent::Unhandled>();
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->dropped, "its records pass the bound of 67108864 bytes for a list or a frame");
    EXPECT_EQ(u->records, fit + 1);
  }
}

}  // namespace
}  // namespace core::dxtrade
