// The account, position, order and symbol-search requests of TwsClient: their frames at the
// server versions that change them, the decoding of their replies, the timed reads, and the
// shared channels across a reconnect (against the fake server).
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "testing/fake_tws/tws_server.h"
#include "twslink/client.h"
#include "twslink/contracts/contract.h"
#include "twslink/contracts/contract_details.h"
#include "twslink/contracts/matching_symbols.h"
#include "twslink/transport/message_router.h"

namespace twslink {
namespace {

using namespace std::chrono_literals;
using fakes::Fields;

// A bus that keeps every frame written and opens streams that already hold `replies`.
class RecordingBus final : public MessageBus {
 public:
  // The fields of each frame, in call order, cancels included. open_order_update_stream adds
  // nothing here.
  std::vector<Fields> written;
  // Copied into the channel of each stream opened, so every stream starts with the same queued
  // replies. Set this before the client makes its call.
  std::vector<Reply> replies;

  std::expected<ResponseStream, ClientError> open_request_stream(std::int32_t id, const RequestMessage& m) override {
    written.push_back(m.fields());
    auto [sender, receiver] = filled_channel();
    return ResponseStream::request(std::move(receiver), std::move(sender), signals_, id, 1);
  }
  std::expected<void, ClientError> cancel_request_stream(std::int32_t, const RequestMessage& m) override {
    written.push_back(m.fields());
    return {};
  }
  std::expected<ResponseStream, ClientError> open_shared_stream(OutgoingMessageId id, const RequestMessage& m) override {
    written.push_back(m.fields());
    auto [sender, receiver] = filled_channel();
    // The sending end of each shared channel stays here for the life of the bus.
    shared_senders_.push_back(std::move(sender));
    return ResponseStream::shared(std::make_shared<ReplyReceiver>(std::move(receiver)), id);
  }
  std::expected<void, ClientError> cancel_shared_stream(OutgoingMessageId, const RequestMessage& m) override {
    written.push_back(m.fields());
    return {};
  }
  std::expected<ResponseStream, ClientError> open_order_stream(std::int32_t id, const RequestMessage& m) override {
    written.push_back(m.fields());
    auto [sender, receiver] = filled_channel();
    return ResponseStream::order(std::move(receiver), std::move(sender), signals_, id, 1);
  }
  std::expected<void, ClientError> send_message(const RequestMessage& m) override {
    written.push_back(m.fields());
    return {};
  }
  std::expected<ResponseStream, ClientError> open_order_update_stream() override {
    auto [sender, receiver] = filled_channel();
    return ResponseStream::order_update(std::move(receiver), signals_, 1);
  }
  std::expected<void, ClientError> cancel_order_stream(std::int32_t, const RequestMessage& m) override {
    written.push_back(m.fields());
    return {};
  }
  void shutdown_and_join() override {}
  bool is_connected() const override { return true; }

 private:
  // Makes a fresh channel and queues a copy of each reply; send results are ignored.
  std::pair<ReplySender, ReplyReceiver> filled_channel() {
    auto channel = make_channel<Reply>();
    for (const auto& r : replies) (void)channel.first.send(r);
    return channel;
  }
  // The receiving end stays in this pair while signals_, a copy of its sender, goes to every
  // stream this bus opens.
  std::pair<SignalSender, Receiver<CleanupSignal>> signal_channel_ = make_channel<CleanupSignal>();
  SignalSender signals_ = signal_channel_.first;
  std::vector<ReplySender> shared_senders_;
};

// A client over the recording bus that takes the given server version as negotiated. Its next
// order id is 1, and its request ids start at 9000, as the frames below show.
std::shared_ptr<TwsClient> recording_client(const std::shared_ptr<RecordingBus>& bus, std::int32_t server_version) {
  return TwsClient::with_bus(bus, ClientInfo{.server_version = server_version, .next_order_id = 1});
}

// Replies default to 176, the version most cases negotiate.
Reply reply(Fields f, std::int32_t server_version = 176) { return make_response(std::move(f), server_version); }

// Each operation at the newest version, at 176 and at the lowest version it may be sent at;
// one version lower fails the feature check and writes nothing.
TEST(ClientRequestFramesTest, FramesAtTheirServerVersions) {
  using Op = std::function<std::optional<ClientError>(TwsClient&)>;
  // Reduces any std::expected result to its error or nothing, so operations with different result
  // types fit one Op.
  auto error_of = [](const auto& result) -> std::optional<ClientError> {
    if (result) return std::nullopt;
    return result.error();
  };
  const Op pnl = [&](TwsClient& c) { return error_of(c.pnl("DU1", "")); };
  const Op summary = [&](TwsClient& c) { return error_of(c.account_summary("All", {"NetLiquidation", "BuyingPower"})); };
  const Op positions = [&](TwsClient& c) { return error_of(c.positions()); };
  const Op open_orders = [&](TwsClient& c) { return error_of(c.all_open_orders()); };
  // Order -1 shows up as the "-1" field in the cancel frames below.
  const Op cancel = [&](TwsClient& c) { return error_of(c.cancel_order(-1)); };
  const Op symbols = [&](TwsClient& c) { return error_of(c.matching_symbols("AAP")); };
  struct Case {
    std::string name;
    Op op;
    std::int32_t server_version;
    Fields frame;       // empty: nothing may be written
    std::string error;  // the failure text when nothing is written
  };
  // Each gated operation has a case one version below its feature minimum, and that case expects
  // the ServerVersion text. all open orders has no gate, so 100 still writes. Cancel order at 168,
  // below 169, drops the trailing manual-cancel-time field.
  const std::vector<Case> cases = {
      {"pnl", pnl, 200, {"92", "9000", "DU1", ""}, ""},
      {"pnl", pnl, 176, {"92", "9000", "DU1", ""}, ""},
      {"pnl", pnl, 127, {"92", "9000", "DU1", ""}, ""},
      {"pnl", pnl, 126, {}, "server version 127 required, got 126: profit and loss"},
      {"account summary", summary, 200, {"62", "1", "9000", "All", "NetLiquidation,BuyingPower"}, ""},
      {"account summary", summary, 176, {"62", "1", "9000", "All", "NetLiquidation,BuyingPower"}, ""},
      {"account summary", summary, 67, {"62", "1", "9000", "All", "NetLiquidation,BuyingPower"}, ""},
      {"account summary", summary, 66, {}, "server version 67 required, got 66: account summary"},
      {"positions", positions, 200, {"61", "1"}, ""},
      {"positions", positions, 176, {"61", "1"}, ""},
      {"positions", positions, 67, {"61", "1"}, ""},
      {"positions", positions, 66, {}, "server version 67 required, got 66: positions"},
      {"all open orders", open_orders, 200, {"16", "1"}, ""},
      {"all open orders", open_orders, 176, {"16", "1"}, ""},
      {"all open orders", open_orders, 100, {"16", "1"}, ""},
      {"cancel order", cancel, 200, {"4", "1", "-1", ""}, ""},
      {"cancel order", cancel, 176, {"4", "1", "-1", ""}, ""},
      {"cancel order", cancel, 169, {"4", "1", "-1", ""}, ""},
      {"cancel order", cancel, 168, {"4", "1", "-1"}, ""},
      {"matching symbols", symbols, 200, {"81", "9000", "AAP"}, ""},
      {"matching symbols", symbols, 176, {"81", "9000", "AAP"}, ""},
      {"matching symbols", symbols, 108, {"81", "9000", "AAP"}, ""},
      {"matching symbols", symbols, 107, {}, "server version 108 required, got 107: matching symbols"},
  };
  for (const auto& c : cases) {
    auto bus = std::make_shared<RecordingBus>();
    // A SymbolSamples reply with zero entries, queued so that matching_symbols, which waits for
    // its reply, returns.
    bus->replies = {reply({"79", "9000", "0"})};  // so that the symbol search has its reply
    auto client = recording_client(bus, c.server_version);
    const auto error = c.op(*client);
    const std::string where = c.name + " at " + std::to_string(c.server_version);
    // An empty frame means the call must fail with ServerVersion and the bus must stay untouched.
    if (c.frame.empty()) {
      ASSERT_TRUE(error.has_value()) << where;
      EXPECT_EQ(error->text(), c.error) << where;
      EXPECT_TRUE(error->is(ClientErrorKind::ServerVersion)) << where;
      EXPECT_TRUE(bus->written.empty()) << where;
    } else {
      // Only the first frame is compared. The subscription each Op returns is destroyed inside the
      // lambda, and its release may add a cancel frame after the request.
      EXPECT_FALSE(error.has_value()) << where << ": " << error->text();
      ASSERT_FALSE(bus->written.empty()) << where;
      EXPECT_EQ(bus->written.front(), c.frame) << where;
    }
  }
}

TEST(ClientRequestFramesTest, ReleaseSendsEachKindsCancelMessage) {
  struct Case {
    std::string name;
    std::function<void(TwsClient&)> open_and_release;
    std::vector<Fields> want;
  };
  // Each subscription is a temporary, so its release runs at the end of the lambda's statement and
  // appends the kind's cancel. PnL cancels with 93, 9000 and no version; account summary with 63,
  // 1, 9000; positions with 64, 1. all open orders and cancel order have no cancel message, so
  // only their request is written.
  const std::vector<Case> cases = {
      {"pnl", [](TwsClient& c) { (void)c.pnl("DU1", "").value(); }, {{"92", "9000", "DU1", ""}, {"93", "9000"}}},
      {"account summary",
       [](TwsClient& c) { (void)c.account_summary("All", {"NetLiquidation"}).value(); },
       {{"62", "1", "9000", "All", "NetLiquidation"}, {"63", "1", "9000"}}},
      {"positions", [](TwsClient& c) { (void)c.positions().value(); }, {{"61", "1"}, {"64", "1"}}},
      {"all open orders", [](TwsClient& c) { (void)c.all_open_orders().value(); }, {{"16", "1"}}},
      {"cancel order", [](TwsClient& c) { (void)c.cancel_order(7).value(); }, {{"4", "1", "7", ""}}},
  };
  for (const auto& c : cases) {
    auto bus = std::make_shared<RecordingBus>();
    auto client = recording_client(bus, 200);
    c.open_and_release(*client);
    // The whole list is compared, so a duplicate cancel or a stray frame fails the case.
    EXPECT_EQ(bus->written, c.want) << c.name;
  }
}

// ---------------------------------------------------------------------------------------
// Replies

TEST(ClientReplyDecodingTest, PnLFiguresByTheFramesServerVersion) {
  struct Case {
    std::int32_t server_version;
    PnL want;
  };
  // The figures depend on the frame's own server version. The unrealized figure is read from 129
  // and the realized one from 135, so 128 reads only the daily figure and 134 reads two, even
  // though the frame holds three.
  const std::vector<Case> cases = {
      {128, {.daily_pnl = 1.5, .unrealized_pnl = std::nullopt, .realized_pnl = std::nullopt}},
      {129, {.daily_pnl = 1.5, .unrealized_pnl = 2.5, .realized_pnl = std::nullopt}},
      {134, {.daily_pnl = 1.5, .unrealized_pnl = 2.5, .realized_pnl = std::nullopt}},
      {135, {.daily_pnl = 1.5, .unrealized_pnl = 2.5, .realized_pnl = 3.5}},
  };
  for (const auto& c : cases) {
    auto decoded = decode_pnl(make_response({"94", "9000", "1.5", "2.5", "3.5"}, c.server_version));
    ASSERT_TRUE(decoded.has_value()) << c.server_version << ": " << decoded.error().text();
    EXPECT_EQ(*decoded, c.want) << c.server_version;
  }
  // An empty figure reads as 0; a missing one fails.
  EXPECT_EQ(decode_pnl(make_response({"94", "9000", "", "", ""}, 176))->daily_pnl, 0);
  // Of the two failures, a missing figure gives the end-of-message error, and a non-number gives a
  // parse error that quotes the field.
  EXPECT_EQ(decode_pnl(make_response({"94", "9000", "1.5"}, 176)).error().text(),
            "error occurred: expected double and found end of message");
  EXPECT_EQ(decode_pnl(make_response({"94", "9000", "x"}, 176)).error().text(),
            "parse error: 3 - x - invalid float literal");
}

TEST(ClientReplyDecodingTest, PnLErrorIsNotReadAsFigures) {
  ResponseMessage error = make_response({"4", "9000", "321", "Error validating request", ""}, 200);
  // At 200 an Error frame has no version field: id 4, request 9000, code 321, text, then an empty
  // error time. On a PnL stream it becomes a ClientError with the "[code] text" form, not figures.
  auto decoded = decode_pnl_reply(error, DecodeContext{200, nullptr});
  ASSERT_TRUE(std::holds_alternative<ClientError>(decoded));
  EXPECT_EQ(std::get<ClientError>(decoded).text(), "[321] Error validating request");
}

TEST(ClientReplyDecodingTest, AccountSummaryRowsAndEnd) {
  const DecodeContext context{176, nullptr};
  ResponseMessage row = make_response({"63", "1", "9000", "DU1", "NetLiquidation", "1000.5", "USD"}, 176);
  // Both the row and the end marker come back as items: AccountSummaryEnd is one alternative of
  // the item, not DecodeEnd, so the decoder never reports the end of an account summary.
  auto decoded = decode_account_summary_reply(row, context);
  ASSERT_TRUE(std::holds_alternative<AccountSummaryItem>(decoded));
  EXPECT_EQ(std::get<AccountSummaryRow>(std::get<AccountSummaryItem>(decoded)),
            (AccountSummaryRow{"DU1", "NetLiquidation", "1000.5", "USD"}));

  ResponseMessage end = make_response({"64", "1", "9000"}, 176);
  auto ended = decode_account_summary_reply(end, context);
  ASSERT_TRUE(std::holds_alternative<AccountSummaryItem>(ended));
  EXPECT_TRUE(std::holds_alternative<AccountSummaryEnd>(std::get<AccountSummaryItem>(ended)));

  // An Error frame on this stream is an unexpected message, not a "[code] text" error as on the
  // PnL stream.
  ResponseMessage error = make_response({"4", "2", "9000", "322", "Duplicate id"}, 176);
  auto unexpected = decode_account_summary_reply(error, context);
  ASSERT_TRUE(std::holds_alternative<ClientError>(unexpected));
  EXPECT_EQ(std::get<ClientError>(unexpected).text(), "error occurred: unexpected message: Error");

  // The row lacks its currency, so the read runs off the end.
  ResponseMessage cut = make_response({"63", "1", "9000", "DU1", "NetLiquidation", "1000.5"}, 176);
  auto failed = decode_account_summary_reply(cut, context);
  ASSERT_TRUE(std::holds_alternative<ClientError>(failed));
  EXPECT_EQ(std::get<ClientError>(failed).text(), "error occurred: expected string and found end of message");
}

TEST(ClientReplyDecodingTest, PositionByMessageVersion) {
  struct Case {
    std::string name;
    Fields fields;
    std::string trading_class;
    double position;
    double average_cost;
  };
  // The message version decides the layout. Version 3 holds trading class and average cost;
  // version 2 has no cost, which reads as 0; version 1 has no trading class either, which reads as
  // empty.
  const std::vector<Case> cases = {
      {"version 3",
       {"61", "3", "U1", "42", "AAPL", "STK", "", "0", "", "", "NASDAQ", "USD", "AAPL", "NMS", "-10", "25.5"},
       "NMS", -10, 25.5},
      {"version 2 has no average cost",
       {"61", "2", "U1", "42", "AAPL", "STK", "", "0", "", "", "NASDAQ", "USD", "AAPL", "NMS", "-10"},
       "NMS", -10, 0},
      {"version 1 has no trading class",
       {"61", "1", "U1", "42", "AAPL", "STK", "", "0", "", "", "NASDAQ", "USD", "AAPL", "-10"}, "", -10, 0},
  };
  for (const auto& c : cases) {
    auto p = decode_position(make_response(c.fields, 176));
    ASSERT_TRUE(p.has_value()) << c.name << ": " << p.error().text();
    EXPECT_EQ(p->account, "U1") << c.name;
    EXPECT_EQ(p->contract.contract_id, 42) << c.name;
    EXPECT_EQ(p->contract.symbol, "AAPL") << c.name;
    EXPECT_EQ(p->contract.security_type, SecurityType::Stock) << c.name;
    EXPECT_EQ(p->contract.exchange, "NASDAQ") << c.name;
    EXPECT_EQ(p->contract.local_symbol, "AAPL") << c.name;
    EXPECT_EQ(p->contract.trading_class, c.trading_class) << c.name;
    EXPECT_EQ(p->position, c.position) << c.name;
    EXPECT_EQ(p->average_cost, c.average_cost) << c.name;
  }
  const DecodeContext context{176, nullptr};
  // PositionEnd (62) ends the stream. An Error frame is an unexpected message, and "x" where the
  // contract id goes fails to parse.
  ResponseMessage end = make_response({"62", "1"}, 176);
  EXPECT_TRUE(std::holds_alternative<DecodeEnd>(decode_position_reply(end, context)));
  ResponseMessage other = make_response({"4", "2", "-1", "200", "x"}, 176);
  auto unexpected = decode_position_reply(other, context);
  ASSERT_TRUE(std::holds_alternative<ClientError>(unexpected));
  EXPECT_EQ(std::get<ClientError>(unexpected).text(), "error occurred: unexpected message: Error");
  ResponseMessage bad = make_response({"61", "3", "U1", "x"}, 176);
  EXPECT_TRUE(std::holds_alternative<ClientError>(decode_position_reply(bad, context)));
}

TEST(ClientReplyDecodingTest, SymbolSamplesDescriptionsFrom176) {
  // The 175 layout: each entry is contract id, symbol, type, primary exchange, currency, a count
  // and that many derivative types. The first entry lists OPT and WAR; the second has a count of
  // 0. The exchange reads as SMART though the frame holds none.
  const Fields two_entries_175 = {"79", "9000", "2", "265598", "AAPL", "STK", "NASDAQ", "USD", "2", "OPT", "WAR",
                                  "12087792", "EUR", "CASH", "IDEALPRO", "USD", "0"};
  auto old = decode_symbol_samples(175, make_response(two_entries_175, 175));
  ASSERT_TRUE(old.has_value()) << old.error().text();
  ASSERT_EQ(old->size(), 2u);
  EXPECT_EQ((*old)[0].contract.contract_id, 265598);
  EXPECT_EQ((*old)[0].contract.symbol, "AAPL");
  EXPECT_EQ((*old)[0].contract.primary_exchange, "NASDAQ");
  EXPECT_EQ((*old)[0].contract.exchange, "SMART");
  EXPECT_EQ((*old)[0].contract.description, "");
  EXPECT_EQ((*old)[0].derivative_security_types, (std::vector<std::string>{"OPT", "WAR"}));
  EXPECT_EQ((*old)[1].contract.security_type, SecurityType::ForexPair);
  EXPECT_TRUE((*old)[1].derivative_security_types.empty());

  // At 176 each entry also carries a description and an issuer id after its derivative types, here
  // "APPLE INC" and "" for the first entry and "" and "ISS1" for the second.
  const Fields two_entries_176 = {"79", "9000", "2", "265598", "AAPL", "STK", "NASDAQ", "USD", "0", "APPLE INC", "",
                                  "12087792", "EUR", "CASH", "IDEALPRO", "USD", "0", "", "ISS1"};
  auto current = decode_symbol_samples(176, make_response(two_entries_176, 176));
  ASSERT_TRUE(current.has_value()) << current.error().text();
  ASSERT_EQ(current->size(), 2u);
  EXPECT_EQ((*current)[0].contract.description, "APPLE INC");
  EXPECT_EQ((*current)[1].contract.description, "");
  EXPECT_EQ((*current)[1].contract.issuer_id, "ISS1");
  // The 175 layout read at 176 runs out of fields.
  EXPECT_FALSE(decode_symbol_samples(176, make_response(two_entries_175, 176)).has_value());

  // A count of zero, or a negative count such as -3, gives an empty list, not an error.
  EXPECT_TRUE(decode_symbol_samples(176, make_response({"79", "9000", "0"}, 176))->empty());
  EXPECT_TRUE(decode_symbol_samples(176, make_response({"79", "9000", "-3"}, 176))->empty());
  EXPECT_EQ(decode_symbol_samples(176, make_response({"79", "9000", "1", "x"}, 176)).error().text(),
            "parse error: 4 - x - invalid digit found in string");
}

TEST(ClientReplyDecodingTest, CancelOrderAndOpenOrderItems) {
  // Below 131 an OrderStatus has a version field (6) before the order id; from 131 it has none and
  // ends with the market-cap price 1.25, which at 130 reads as 0.
  const Fields status_130 = {"3", "6", "42", "Cancelled", "0", "100", "0", "5", "0", "0", "3", ""};
  const Fields status_131 = {"3", "42", "Cancelled", "0", "100", "0", "5", "0", "0", "3", "", "1.25"};
  for (auto [version, fields] : {std::pair{130, status_130}, std::pair{131, status_131}}) {
    const DecodeContext context{version, nullptr};
    ResponseMessage m = make_response(fields, version);
    auto decoded = decode_cancel_order_reply(m, context);
    ASSERT_TRUE(std::holds_alternative<CancelOrderItem>(decoded)) << version;
    const auto& status = std::get<OrderStatusUpdate>(std::get<CancelOrderItem>(decoded));
    EXPECT_EQ(status.order_id, 42) << version;
    EXPECT_EQ(status.status, "Cancelled") << version;
    EXPECT_EQ(status.market_cap_price, version >= 131 ? 1.25 : 0) << version;

    // A second message is made because decoding moves the first message's read position.
    ResponseMessage again = make_response(fields, version);
    auto as_open_order_item = decode_open_order_reply(again, context);
    ASSERT_TRUE(std::holds_alternative<OpenOrderItem>(as_open_order_item)) << version;
    EXPECT_EQ(std::get<OrderStatusUpdate>(std::get<OpenOrderItem>(as_open_order_item)).order_id, 42) << version;
  }
  const DecodeContext context{200, nullptr};
  // An Error with code 202 on the cancel stream is a ServerNotice item, not an error. An OpenOrder
  // there is skipped, and a cut OrderStatus fails.
  ResponseMessage notice = make_response({"4", "42", "202", "Order Canceled - reason:", ""}, 200);
  auto decoded = decode_cancel_order_reply(notice, context);
  ASSERT_TRUE(std::holds_alternative<CancelOrderItem>(decoded));
  EXPECT_EQ(std::get<ServerNotice>(std::get<CancelOrderItem>(decoded)).code, 202);
  ResponseMessage open_order = make_response({"5", "42", "265598"}, 200);
  EXPECT_TRUE(std::holds_alternative<DecodeSkip>(decode_cancel_order_reply(open_order, context)));
  ResponseMessage cut_status = make_response({"3", "42", "Cancelled"}, 200);
  EXPECT_TRUE(std::holds_alternative<ClientError>(decode_cancel_order_reply(cut_status, context)));

  // OpenOrderEnd (53) ends the open-orders stream. A Position on it is an unexpected message,
  // named in the text.
  ResponseMessage end = make_response({"53", "1"}, 200);
  EXPECT_TRUE(std::holds_alternative<DecodeEnd>(decode_open_order_reply(end, context)));
  ResponseMessage cut_order = make_response({"5", "42", "265598", "AAPL"}, 200);
  EXPECT_TRUE(std::holds_alternative<ClientError>(decode_open_order_reply(cut_order, context)));
  ResponseMessage other = make_response({"61", "3", "DU1"}, 200);
  auto unexpected = decode_open_order_reply(other, context);
  ASSERT_TRUE(std::holds_alternative<ClientError>(unexpected));
  EXPECT_EQ(std::get<ClientError>(unexpected).text(), "error occurred: unexpected message: Position");
}

TEST(ClientReplyDecodingTest, MatchingSymbolsReplyKinds) {
  // A fresh bus and client for each list of replies, so the symbol search reads exactly these.
  auto collect = [](std::vector<Reply> replies) {
    auto bus = std::make_shared<RecordingBus>();
    bus->replies = std::move(replies);
    auto client = recording_client(bus, 176);
    return client->matching_symbols("AAP");
  };
  // An Error frame gives an "unexpected error" holding the debug form of the message. Any other
  // kind gives "unexpected message". A ConnectionReset delivered on the stream ends the search
  // with an empty list rather than an error.
  auto error = collect({reply({"4", "2", "9000", "200", "No security definition"})});
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(error.error().text(),
            "error occurred: unexpected error: ResponseMessage { i: 0, fields: [\"4\", \"2\", \"9000\", \"200\", "
            "\"No security definition\"], server_version: 176 }");
  auto other = collect({reply({"10", "9000"})});
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().text().rfind("error occurred: unexpected message: ResponseMessage {", 0), 0u);
  // An error delivered on the stream gives an empty list.
  auto reset = collect({std::unexpected(ClientError::connection_reset())});
  ASSERT_TRUE(reset.has_value());
  EXPECT_TRUE(reset->empty());
}

// ---------------------------------------------------------------------------------------
// Against the fake server

Timing fast_timing() {
  // A 50 ms backoff unit capped at 200 ms with up to 5 attempts lets a reconnect finish well
  // within the 3 s waits below.
  Timing t;
  t.read_timeout = 100ms;
  t.handshake_timeout = 3s;
  t.connect_timeout = 1s;
  t.cleanup_timeout = 100ms;
  t.backoff_unit = 50ms;
  t.backoff_cap = 200ms;
  t.max_reconnect_attempts = 5;
  return t;
}

// Polls every 10 ms until the limit, then checks once more, so a condition that turns true at the
// deadline still counts.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 3s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

class ClientRequestsTest : public ::testing::Test {
 protected:
  std::shared_ptr<TwsClient> connect() {
    auto c = TwsClient::connect(server_.address(), 3, fast_timing());
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text());
    return c ? *c : nullptr;
  }
  // Throws std::bad_cast if the client's bus is not a MessageRouter.
  static MessageRouter& router(TwsClient& c) { return dynamic_cast<MessageRouter&>(*c.bus()); }

  fakes::TwsServer server_;
};

// The symbols of one positions collection, "!" + the error text when it did not reach PositionEnd.
std::vector<std::string> collect_positions(TwsClient& client) {
  // A normal list gives only its symbols. A time-out adds "!timeout". An end without PositionEnd
  // adds "!" and the error text, or "!end" when no error is kept.
  std::vector<std::string> out;
  auto s = client.positions();
  if (!s) return {"!" + s.error().text()};
  while (true) {
    auto read = s->next_for(3s);
    if (auto* p = std::get_if<Position>(&read)) {
      out.push_back(p->contract.symbol);
      continue;
    }
    if (std::holds_alternative<ReadTimeout>(read)) out.push_back("!timeout");
    else if (!s->stream_ended()) out.push_back("!" + (s->error() ? s->error()->text() : std::string("end")));
    return out;
  }
}

// The order ids of one open-orders snapshot ("s" + id for a status), as collect_positions.
std::vector<std::string> collect_open_orders(TwsClient& client) {
  // An order gives its id and a status gives "s" and the id, so orders 1 and 2 with one status for
  // order 1 give {"1", "s1", "2"}.
  std::vector<std::string> out;
  auto s = client.all_open_orders();
  if (!s) return {"!" + s.error().text()};
  while (true) {
    auto read = s->next_for(3s);
    if (auto* item = std::get_if<OpenOrderItem>(&read)) {
      if (auto* order = std::get_if<OrderData>(item)) out.push_back(std::to_string(order->order_id));
      else out.push_back("s" + std::to_string(std::get<OrderStatusUpdate>(*item).order_id));
      continue;
    }
    if (std::holds_alternative<ReadTimeout>(read)) out.push_back("!timeout");
    else if (!s->stream_ended()) out.push_back("!" + (s->error() ? s->error()->text() : std::string("end")));
    return out;
  }
}

fakes::Step position_row(std::string symbol) {
  // A version-3 Position (trading class NMS, position 10, average cost 25.5) for contract id 42.
  return fakes::frame({"61", "3", "DU1", "42", symbol, "STK", "", "0", "", "", "NASDAQ", "USD", symbol, "NMS", "10",
                       "25.5"});
}

// An OpenOrder at server version 176 (the fake's), as the decoder reads it.
fakes::Step open_order_row(std::string order_id) {
  // Only the order id varies. Every other field is fixed, so rows differ only in the id the
  // collection reads.
  Fields f = {"5", order_id, "265598", "AAPL", "STK", "", "0", "", "", "SMART", "USD", "AAPL", "NMS", "BUY", "100",
              "LMT", "150.25", "", "GTC", "oca1", "DU1", "O", "0", "ref1", "7", "1234567", "1", "0", "0.5",
              "20250321 09:30:00", "skipped", "grp", "meth", "pct", "prof", "model", "20250401 16:00:00", "A", "",
              "firm", "1", "loc", "-1", "", "", "", "", "", "", "0", "0", "0", "0", "", "1", "x", "y", "z", "0", "2",
              "", "0", "", "", "0", "", "99.5", "", "", "", "", "0", "0", "0", "", "", "", "", "0", "", "", "0", "0",
              "", "0", "0", "Submitted", "", "", "", "", "", "", "", "", "", "1.5", "1.0", "2.0", "USD", "warn", "0",
              "0", "0", "", "", "101.5", "", "", "", "", "0", "", "", "", "", "0", "0", "0", "0", "", "", "0", "",
              "", "", "", ""};
  return fakes::frame(std::move(f));
}

fakes::Step order_status_row(std::string order_id) {
  // At 176 no version field precedes the order id, and the last field is the market-cap price.
  return fakes::frame({"3", order_id, "Submitted", "0", "100", "0", "5", "0", "0", "3", "", "0"});
}

// After a reconnect each shared channel holds no left-over reset: the next two collections
// each get the whole list (one stray reset per reply kind used to end them at once).
TEST_F(ClientRequestsTest, CollectionsAfterAReconnectGetTheWholeList) {
  // Both positions (61) and open orders (16) are answered with a whole list and its end marker.
  fakes::Script script;
  script.on_message["61"] = {position_row("AAPL"), position_row("MSFT"), fakes::frame({"62", "1"})};
  script.on_message["16"] = {open_order_row("1"), order_status_row("1"), open_order_row("2"),
                             fakes::frame({"53", "1"})};
  // Request 17 is answered with a frame 15 holding DU1, which managed_accounts reads.
  script.on_message["17"] = {fakes::frame({"15", "1", "DU1"})};
  server_.set_default_script(script);
  auto client = connect();
  ASSERT_TRUE(client);
  const std::vector<std::string> all_positions = {"AAPL", "MSFT"};
  const std::vector<std::string> all_orders = {"1", "s1", "2"};
  // Both lists are read whole on the first connection, before the reset.
  ASSERT_EQ(collect_open_orders(*client), all_orders);
  ASSERT_EQ(collect_positions(*client), all_positions);

  server_.close_connection();
  ASSERT_TRUE(server_.wait_for_connections(2, 3s));
  // A reply routed after the reset: managed accounts answer once the router reads again.
  ASSERT_TRUE(eventually([&] {
    auto accounts = client->managed_accounts();
    return accounts && *accounts == std::vector<std::string>{"DU1"};
  }));
  // Three rounds of both kinds. A reset left on either shared channel would end a collection at
  // once, showing up as "!ConnectionReset" in place of the symbols or ids.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(collect_positions(*client), all_positions) << round;
    EXPECT_EQ(collect_open_orders(*client), all_orders) << round;
  }
}

// A collection under way when the connection is lost ends with ConnectionReset, and the next
// one is whole.
TEST_F(ClientRequestsTest, CollectionUnderWayEndsWithTheReset) {
  fakes::Script first;
  // Only the first connection leaves its list open; later connections answer with the whole list.
  first.on_message["61"] = {position_row("AAPL")};  // no PositionEnd: still collecting
  server_.set_script(0, first);
  fakes::Script later;
  later.on_message["61"] = {position_row("AAPL"), position_row("MSFT"), fakes::frame({"62", "1"})};
  server_.set_default_script(later);
  auto client = connect();
  ASSERT_TRUE(client);
  auto s = client->positions();
  ASSERT_TRUE(s.has_value());
  auto row = s->next_for(3s);
  ASSERT_TRUE(std::holds_alternative<Position>(row));
  server_.close_connection();
  // The reset ends the read with ReadEnd and keeps ConnectionReset in error(). That marks the
  // request as lost, so the release below sends no CancelPositions to the new connection.
  auto after = s->next_for(5s);
  ASSERT_TRUE(std::holds_alternative<ReadEnd>(after));
  ASSERT_TRUE(s->error().has_value());
  EXPECT_EQ(s->error()->text(), "ConnectionReset");
  s->release();
  ASSERT_TRUE(eventually([&] { return client->is_connected(); }));
  // The list on the new connection is whole; the earlier, unfinished list leaves nothing behind.
  EXPECT_EQ(collect_positions(*client), (std::vector<std::string>{"AAPL", "MSFT"}));
}

// A reader that gives its list up while the list still owes its end costs the connection:
// the channel counts lists by their ends, so a new connection starts the count afresh. One
// whose end has come meanwhile, or that ended, costs nothing.
TEST_F(ClientRequestsTest, GivingUpAListDropsTheConnectionOnlyWhileItsEndIsOwed) {
  struct Case {
    const char* name;
    std::vector<fakes::Step> reply;  // to the first RequestPositions of the connection
    bool read_to_end;                // the reader reads the whole list before giving up
    bool dropped;
  };
  // In the first two cases the reader times out with the end still unread, so its reply counts as
  // owed. Only give_up_reply can tell them apart: in the second case the end arrives during the
  // sleep. The third case reads the end, so stream_ended holds and nothing is owed.
  const Case cases[] = {
      {"end never comes", {position_row("AAPL")}, false, true},
      {"end comes after the reader's time-out",
       {position_row("AAPL"), fakes::pause(300ms), fakes::frame({"62", "1"})}, false, false},
      {"list read to its end", {position_row("AAPL"), fakes::frame({"62", "1"})}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::TwsServer server;
    fakes::Script later;
    later.on_message["61"] = {position_row("MSFT"), fakes::frame({"62", "1"})};
    fakes::Script first = later;
    // The first connection answers its first RequestPositions with the case's reply; later
    // requests and later connections answer with MSFT and its end.
    first.answers_in_turn["61"] = {c.reply};
    server.set_script(0, first);
    server.set_default_script(later);
    auto connected = TwsClient::connect(server.address(), 3, fast_timing());
    ASSERT_TRUE(connected.has_value());
    auto client = *connected;
    auto s = client->positions();
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(std::holds_alternative<Position>(s->next_for(3s)));
    if (c.read_to_end) {
      EXPECT_TRUE(std::holds_alternative<ReadEnd>(s->next_for(3s)));
      EXPECT_TRUE(s->stream_ended());
    } else {
      // A time-out leaves the subscription as it was, with stream_ended still false.
      EXPECT_TRUE(std::holds_alternative<ReadTimeout>(s->next_for(100ms)));
      std::this_thread::sleep_for(500ms);  // time for an end that is coming to come
    }
    EXPECT_EQ(s->give_up(), c.dropped);
    // When the connection is dropped the fake sees it close within 3 s. Otherwise the 300 ms wait
    // must pass with no close.
    EXPECT_EQ(server.wait_for_close(0, c.dropped ? 3s : 300ms), c.dropped);
    if (c.dropped) {
      ASSERT_TRUE(eventually([&] { return server.connection_count() == 2 && client->is_connected(); }));
    }
    // The next list is the one TWS sends for it.
    EXPECT_EQ(collect_positions(*client), std::vector<std::string>{"MSFT"});
    EXPECT_EQ(server.connection_count(), c.dropped ? 2 : 1);
  }
}

// Collections that overlap on the one positions channel (the refresh key and the polling
// thread) each end when the connection is lost, and again when the client shuts down: none
// is left waiting.
TEST_F(ClientRequestsTest, EveryReaderOfASharedChannelEnds) {
  fakes::Script silent;
  // RequestPositions gets no answer, so every reader waits until the cut.
  silent.on_message["61"] = {};
  server_.set_default_script(silent);
  auto client = connect();
  ASSERT_TRUE(client);
  auto readers_end = [&](const std::function<void()>& cut, const std::string& want) {
    constexpr int kReaders = 3;
    std::vector<Subscription<Position>> subscriptions;
    // Three subscriptions on the one shared positions channel. The vector is filled before any
    // thread starts, so the references captured below stay valid.
    for (int k = 0; k < kReaders; ++k) subscriptions.push_back(client->positions().value());
    std::vector<std::future<std::string>> ends;
    for (auto& s : subscriptions) {
      // Each reader waits on its own thread and reports the time-out, the kept error text, or
      // "end".
      ends.push_back(std::async(std::launch::async, [&s] {
        auto read = s.next_for(5s);
        if (std::holds_alternative<ReadTimeout>(read)) return std::string("timeout");
        return s.error() ? s.error()->text() : std::string("end");
      }));
    }
    std::this_thread::sleep_for(200ms);  // every reader waits
    cut();
    // get blocks on each reader in turn. A reader left waiting would run into its 5 s limit and
    // report "timeout".
    for (auto& end : ends) EXPECT_EQ(end.get(), want);
  };
  // Losing the connection ends every reader with ConnectionReset, and a bus shutdown ends every
  // reader with Shutdown.
  readers_end([&] { server_.close_connection(); }, "ConnectionReset");
  ASSERT_TRUE(eventually([&] { return client->is_connected(); }));
  readers_end([&] { client->bus()->shutdown_and_join(); }, "Shutdown");
}

TEST_F(ClientRequestsTest, TimedReadTellsTimeOutDataAndEnd) {
  fakes::Script script;
  // RequestAccountSummary (62) is not answered; the rows come only when the test sends them.
  script.on_message["62"] = {};  // the summary comes when the test sends it
  server_.set_default_script(script);
  auto client = connect();
  ASSERT_TRUE(client);
  auto summary = client->account_summary("All", {"NetLiquidation"});
  ASSERT_TRUE(summary.has_value());
  ASSERT_TRUE(server_.wait_for_request("62", 2s).has_value());

  const auto started = std::chrono::steady_clock::now();
  // The time-out takes at least the full 200 ms and leaves no error and no end behind.
  EXPECT_TRUE(std::holds_alternative<ReadTimeout>(summary->next_for(200ms)));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  EXPECT_FALSE(summary->error().has_value());
  EXPECT_FALSE(summary->stream_ended());

  server_.send({"63", "1", "9000", "DU1", "NetLiquidation", "100", "USD"});
  auto row = summary->next_for(3s);
  ASSERT_TRUE(std::holds_alternative<AccountSummaryItem>(row));
  EXPECT_EQ(std::get<AccountSummaryRow>(std::get<AccountSummaryItem>(row)).value, "100");
  // The end marker arrives as an item, so it leaves the subscription open; only release ends it.
  server_.send({"64", "1", "9000"});
  auto end = summary->next_for(3s);
  ASSERT_TRUE(std::holds_alternative<AccountSummaryItem>(end));
  EXPECT_TRUE(std::holds_alternative<AccountSummaryEnd>(std::get<AccountSummaryItem>(end)));

  // After a time-out the subscription is still released the usual way: its cancel is sent.
  EXPECT_TRUE(std::holds_alternative<ReadTimeout>(summary->next_for(50ms)));
  // Release sends the cancel 63, 1, 9000 and the router then drops channel 9000. After that,
  // next_for on the released subscription answers ReadEnd at once, because take_within gives
  // Disconnected.
  summary->release();
  EXPECT_EQ(server_.wait_for_request("63", 2s), (Fields{"63", "1", "9000"}));
  EXPECT_TRUE(eventually([&] { return !router(*client).has_request_channel(9000); }));
  // A released subscription reads the end at once.
  EXPECT_TRUE(std::holds_alternative<ReadEnd>(summary->next_for(1s)));

  // An error on the stream is the end, kept in error().
  auto pnl = client->pnl("DU1", "");
  // The PnL request takes the next id, 9001, which the Error frame below names.
  ASSERT_TRUE(pnl.has_value());
  // An Error for 9001 at 176 (version field 2) ends the PnL read, and its "[321] text" form is
  // kept in error().
  server_.send({"4", "2", "9001", "321", "Error validating request"});
  EXPECT_TRUE(std::holds_alternative<ReadEnd>(pnl->next_for(3s)));
  ASSERT_TRUE(pnl->error().has_value());
  EXPECT_EQ(pnl->error()->text(), "[321] Error validating request");
}

TEST_F(ClientRequestsTest, SkippedRepliesCountAgainstTheSameTimeOut) {
  auto client = connect();
  ASSERT_TRUE(client);
  // Nothing in the fake's script answers the cancel, so only the chatter below reaches it.
  auto cancel = client->cancel_order(42);
  ASSERT_TRUE(cancel.has_value());
  // OpenOrder messages for the order are skipped; they must not restart the wait. The
  // chatter goes on for 20 s at most: a wait that each message restarted would end only then.
  std::atomic<bool> stop{false};
  // Sends an OpenOrder for order 42 every 20 ms; the cancel's decoder skips each one.
  std::thread chatter([&] {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!stop && std::chrono::steady_clock::now() < end) {
      server_.send({"5", "42", "265598"});
      std::this_thread::sleep_for(20ms);
    }
  });
  const auto started = std::chrono::steady_clock::now();
  // next_for works out the time left from one fixed deadline on each pass, so each skipped
  // OpenOrder shortens the wait instead of restarting it.
  auto read = cancel->next_for(300ms);
  const auto took = std::chrono::steady_clock::now() - started;
  stop = true;
  chatter.join();
  EXPECT_TRUE(std::holds_alternative<ReadTimeout>(read));
  // A bound far below the 20 s of chatter: a wait that each skip restarted would run until the
  // chatter stopped.
  EXPECT_LT(took, 10s);
}

// At server version 130 an OrderStatus carries a version field first: the Cancelled status
// still reaches the cancel's own channel.
TEST_F(ClientRequestsTest, CancelOrderAtAnOldServerSeesItsStatus) {
  fakes::Script script;
  script.on_prelude = fakes::handshake_reply(130);
  // Both OrderStatus frames carry the version 6 before the order id, so at 130 the order id sits
  // one field later. The fake puts the order id, 17, in place of $2.
  script.on_message["4"] = {fakes::frame({"3", "6", "$2", "PendingCancel", "0", "100", "0", "5", "0", "0", "3", ""}),
                            fakes::frame({"3", "6", "$2", "Cancelled", "0", "100", "0", "5", "0", "0", "3", ""})};
  server_.set_default_script(script);
  auto client = connect();
  ASSERT_TRUE(client);
  auto cancel = client->cancel_order(17);
  ASSERT_TRUE(cancel.has_value());
  // At 130, below 169, the cancel frame has no manual cancel time field.
  EXPECT_EQ(server_.wait_for_request("4", 2s), (Fields{"4", "1", "17"}));
  std::vector<std::string> statuses;
  for (int k = 0; k < 2; ++k) {
    auto read = cancel->next_for(3s);
    ASSERT_TRUE(std::holds_alternative<CancelOrderItem>(read))
        << k << " " << read.index() << " " << (cancel->error() ? cancel->error()->text() : "");
    const auto& status = std::get<OrderStatusUpdate>(std::get<CancelOrderItem>(read));
    EXPECT_EQ(status.order_id, 17);
    statuses.push_back(status.status);
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"PendingCancel", "Cancelled"}));
}

// At 144 the ContractData replies carry a version field: they reach the request all the same.
TEST_F(ClientRequestsTest, ContractDetailsAtAnOldServer) {
  fakes::Script script;
  script.on_prelude = fakes::handshake_reply(144);
  // At 144, below 164, ContractData carries the field 8 before the request id, so the request id
  // sits one field later.
  script.on_message["9"] = {
      fakes::frame({"10", "8", "$2", "AAPL", "STK", "", "0", "", "SMART", "USD", "AAPL", "NMS", "NMS", "265598",
                    "0.01", "0", "", "LMT,MKT", "SMART", "1", "0", "APPLE INC", "NASDAQ", "", "Technology", "", "",
                    "US/Eastern", "", "", "", "", "0", "0", "AAPL", "STK", "26", "", "COMMON"}),
      fakes::frame({"52", "1", "$2"})};
  server_.set_default_script(script);
  auto client = connect();
  ASSERT_TRUE(client);
  // This overload takes a time limit for the whole list, here 3 s.
  auto details = client->contract_details(ContractBuilder::stock("AAPL").build(), 3s);
  ASSERT_TRUE(details.has_value()) << details.error().text();
  ASSERT_EQ(details->size(), 1u);
  EXPECT_EQ((*details)[0].contract.contract_id, 265598);
  EXPECT_EQ((*details)[0].long_name, "APPLE INC");
}

TEST_F(ClientRequestsTest, ContractDetailsAndSymbolSearchGiveUpAtTheirTimeOut) {
  fakes::Script script;
  // Details without their end marker; the symbol search is never answered.
  script.on_message["9"] = {fakes::frame({"10", "$2", "AAPL", "STK", "", "0", "", "SMART", "USD", "AAPL", "NMS",
                                          "NMS", "265598", "0.01", "", "LMT", "SMART", "1", "0", "APPLE", "NASDAQ",
                                          "", "", "", "", "", "", "", "", "", "0", "1", "", "", "", "", "", "1",
                                          "1", "100"})};
  script.on_message["81"] = {};
  server_.set_default_script(script);
  auto client = connect();
  ASSERT_TRUE(client);

  const auto started = std::chrono::steady_clock::now();
  auto details = client->contract_details(ContractBuilder::stock("AAPL").build(), 300ms);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  ASSERT_FALSE(details.has_value());
  EXPECT_EQ(io_kind(details.error()), IoErrorKind::TimedOut);
  // After the time-out the router drops the request's channel, 9000. The symbol search then takes
  // 9001 and is dropped the same way.
  EXPECT_TRUE(eventually([&] { return !router(*client).has_request_channel(9000); }));

  auto symbols = client->matching_symbols("AAP", 200ms);
  ASSERT_FALSE(symbols.has_value());
  EXPECT_EQ(io_kind(symbols.error()), IoErrorKind::TimedOut);
  EXPECT_TRUE(eventually([&] { return !router(*client).has_request_channel(9001); }));
}

TEST_F(ClientRequestsTest, SymbolSearchAndContractDetailsInTime) {
  fakes::Script script;
  // A SymbolSamples reply with one entry in the 176 layout: count 0, then the description and an
  // empty issuer id.
  script.on_message["81"] = {fakes::frame({"79", "$1", "1", "265598", "AAPL", "STK", "NASDAQ", "USD", "0",
                                           "APPLE INC", ""})};
  // The details request gets only its end marker, so it succeeds with an empty list.
  script.on_message["9"] = {fakes::frame({"52", "1", "$2"})};
  server_.set_default_script(script);
  auto client = connect();
  ASSERT_TRUE(client);
  auto symbols = client->matching_symbols("AAP", 3s);
  ASSERT_TRUE(symbols.has_value()) << symbols.error().text();
  ASSERT_EQ(symbols->size(), 1u);
  EXPECT_EQ((*symbols)[0].contract.description, "APPLE INC");
  auto details = client->contract_details(ContractBuilder::stock("AAPL").build(), 3s);
  ASSERT_TRUE(details.has_value()) << details.error().text();
  EXPECT_TRUE(details->empty());
}

TEST_F(ClientRequestsTest, ProfitAndLossThroughTheServer) {
  auto client = connect();
  ASSERT_TRUE(client);
  auto pnl = client->pnl("DU1", "");
  ASSERT_TRUE(pnl.has_value());
  EXPECT_EQ(server_.wait_for_request("92", 2s), (Fields{"92", "9000", "DU1", ""}));
  // At 176, which is 135 or above, all three figures are read.
  server_.send({"94", "9000", "12.5", "-3", "4.25"});
  auto read = pnl->next_for(3s);
  ASSERT_TRUE(std::holds_alternative<PnL>(read));
  // The fake negotiates 176: all three figures.
  EXPECT_EQ(std::get<PnL>(read), (PnL{.daily_pnl = 12.5, .unrealized_pnl = -3, .realized_pnl = 4.25}));
  // Release sends the PnL cancel 93, 9000, which has no version field.
  pnl->release();
  EXPECT_EQ(server_.wait_for_request("93", 2s), (Fields{"93", "9000"}));
}

}  // namespace
}  // namespace twslink
