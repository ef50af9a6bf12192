// TwsClient::contract_details and TwsClient::place_order against the fake TWS on loopback.
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "twslink/client.h"
#include "twslink/contracts/contract.h"
#include "twslink/contracts/contract_details.h"
#include "testing/fake_tws/tws_server.h"
#include "twslink/orders/order.h"

namespace twslink {
namespace {

using namespace std::chrono_literals;
using Fields = std::vector<std::string>;

// Short read and cleanup time-outs and a 10 ms backoff unit capped at 50 ms keep the reconnect
// cases quick. The client makes at most 5 reconnect attempts.
Timing quick_timing() {
  return Timing{.read_timeout = 100ms,
                .handshake_timeout = 5000ms,
                .connect_timeout = 2000ms,
                .cleanup_timeout = 100ms,
                .backoff_unit = 10ms,
                .backoff_cap = 50ms,
                .max_reconnect_attempts = 5};
}

// A ContractData reply at 176 for the request being answered ($2 is its request id).
fakes::Step contract_data(std::string symbol, std::string contract_id) {
  // ContractData with no version field after its id, as a 176 server sends it (164 and above). The
  // fake writes the request id in place of $2, and contract_id lands where the client reads the
  // contract id.
  return fakes::frame({"10", "$2", symbol, "STK", "", "0", "", "SMART", "USD", symbol, "NMS", "NMS", contract_id,
                       "0.01", "", "LMT,MKT", "SMART,ARCA", "1", "0", symbol + " INC", "NASDAQ", "", "Technology",
                       "Computers", "Hardware", "US/Eastern", "", "", "", "", "0", "1", symbol, "STK", "26", "",
                       "COMMON", "1", "1", "100"});
}

class ClientContractsOrdersTest : public ::testing::Test {
 protected:
  // Every connection the fake accepts follows this script. A failed connect is recorded without
  // stopping the test and yields nullptr, so each caller asserts on the client before using it.
  std::shared_ptr<TwsClient> connect(fakes::Script script) {
    server_.set_default_script(std::move(script));
    auto client = TwsClient::connect(server_.address(), 7, quick_timing());
    EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().text());
    return client ? *client : nullptr;
  }

  fakes::TwsServer server_{};
};

TEST_F(ClientContractsOrdersTest, ContractDetailsCollectsRepliesUntilTheEnd) {
  fakes::Script script;
  // Two ContractData rows, then a frame with id 52 that ends the list. The client has to collect
  // both rows and stop at the 52.
  script.on_message["9"] = {contract_data("AAPL", "265598"), contract_data("AAPL", "999"),
                            fakes::frame({"52", "1", "$2"})};
  auto client = connect(script);
  ASSERT_TRUE(client);

  auto details = client->contract_details(ContractBuilder::stock("AAPL").build());
  ASSERT_TRUE(details.has_value()) << details.error().text();
  ASSERT_EQ(details->size(), 2u);
  EXPECT_EQ((*details)[0].contract.contract_id, 265598);
  EXPECT_EQ((*details)[0].long_name, "AAPL INC");
  EXPECT_EQ((*details)[1].contract.contract_id, 999);

  auto request = server_.wait_for_request("9", 2s);
  ASSERT_TRUE(request.has_value());
  // The request frame is id 9, the field 8, the first request id 9000, then the contract's fields
  // with SMART as exchange and USD as currency.
  EXPECT_EQ(*request, (Fields{"9", "8", "9000", "0", "AAPL", "STK", "", "0", "", "", "SMART", "", "USD", "", "", "0",
                              "", "", ""}));
  // The next request takes the next id, and nothing else (no cancel) was sent.
  auto again = client->contract_details(ContractBuilder::stock("AAPL").build());
  // A second call takes request id 9001. The loop then checks that the only frames received have
  // ids 71 and 9, so a finished details request sends no cancel.
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(server_.wait_for_request("9", 2s, 1)->at(2), "9001");
  for (const auto& frame : server_.received()) {
    EXPECT_TRUE(frame.at(0) == "71" || frame.at(0) == "9") << frame.at(0);
  }
}

TEST_F(ClientContractsOrdersTest, ContractDetailsErrorReplyIsAMessage) {
  fakes::Script script;
  // At 176 an Error frame carries a version field (2) before the request id, because the
  // error-time layout starts at 194. The client reports it as a Message error whose text is
  // "[code] text".
  script.on_message["9"] = {fakes::frame({"4", "2", "$2", "200", "No security definition has been found"})};
  auto client = connect(script);
  ASSERT_TRUE(client);

  auto details = client->contract_details(ContractBuilder::stock("NOPE").build());
  ASSERT_FALSE(details.has_value());
  EXPECT_TRUE(details.error().is(ClientErrorKind::Message));
  EXPECT_EQ(details.error().text(), "[200] No security definition has been found");
}

TEST_F(ClientContractsOrdersTest, ContractDetailsFailedCheckSendsNothing) {
  fakes::Script script;
  // A 150 server is below the 176 that the bond issuer ID feature needs, so the check fails before
  // a request id is taken or a frame written. That is why next_request_id stays 9000.
  script.on_prelude = fakes::handshake_reply(150);
  auto client = connect(script);
  ASSERT_TRUE(client);
  Contract bond = ContractBuilder::stock("AAPL").build();
  bond.issuer_id = "e1";
  auto details = client->contract_details(bond);
  ASSERT_FALSE(details.has_value());
  EXPECT_EQ(details.error().text(), "server version 176 required, got 150: bond issuer ID");
  EXPECT_FALSE(server_.wait_for_request("9", 200ms).has_value());
  EXPECT_EQ(client->next_request_id(), 9000);  // no id was taken
}

TEST_F(ClientContractsOrdersTest, ContractDetailsSeesTheResetOfAReconnect) {
  fakes::Script first;
  // The first connection sends one row and closes. The client gives ConnectionReset rather than
  // the partial list, and the fake then sees a second connection.
  first.on_message["9"] = {contract_data("AAPL", "265598"), fakes::close()};
  server_.set_script(0, first);
  auto client = connect(fakes::Script{});
  ASSERT_TRUE(client);

  auto details = client->contract_details(ContractBuilder::stock("AAPL").build());
  ASSERT_FALSE(details.has_value());
  EXPECT_TRUE(details.error().is(ClientErrorKind::ConnectionReset)) << details.error().text();
  EXPECT_TRUE(server_.wait_for_connections(2, 2s));
}

// The PlaceOrder frame expected at 176 for market_sell. It starts with id 3 and order id 1, and
// SELL, 10, MKT, DAY and DU123 sit where the order's fields go.
Fields market_frame_176() {
  return {"3", "1", "0",
          "AAPL", "STK", "", "0", "", "", "SMART", "", "USD", "",
          "",
          "", "",
          "SELL", "10", "MKT", "", "",
          "DAY", "", "DU123", "",
          "0", "", "1", "0", "0", "0", "0", "0", "0", "0",
          "",
          "0", "", "", "", "", "",
          "", "",
          "0", "", "-1",
          "0", "", "", "0", "", "",
          "0", "0", "",
          "",
          "", "", "", "", "", "0", "",
          "", "", "",
          "0", "", "",
          "",
          "", "",
          "",
          "", "", "",
          "",
          "0",
          "", "",
          "0",
          "0",
          "",
          "",
          "0",
          "",
          "0",
          "0", "0",
          "0",
          "", "", "", "", "", "", "0",
          "",
          "", "",
          "",
          "", "", "", "",
          "0", "0", "0", "0",
          "", "", "0", "", ""};
}

TwsOrder market_sell() {
  TwsOrder o = default_tws_order();
  o.action = OrderAction::Sell;
  o.total_quantity = 10;
  o.order_type = "MKT";
  o.account = "DU123";
  return o;
}

TEST_F(ClientContractsOrdersTest, PlaceOrderWritesOneFrameAndWaitsForNothing) {
  auto client = connect(fakes::Script{});  // the fake answers nothing to PlaceOrder
  ASSERT_TRUE(client);
  const std::int32_t order_id = client->next_order_id();
  // The fake's first order id is 1, so the frame below can be compared field for field.
  ASSERT_EQ(order_id, 1);  // the fake's NextValidId
  // place_order succeeds once its frame is written; no reply is awaited.
  ASSERT_TRUE(client->place_order(order_id, ContractBuilder::stock("AAPL").build(), market_sell()));

  auto frame = server_.wait_for_request("3", 2s);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(*frame, market_frame_176());
}

TEST_F(ClientContractsOrdersTest, PlaceOrderFailedCheckWritesNoFrame) {
  fakes::Script script;
  script.on_prelude = fakes::handshake_reply(150);
  auto client = connect(script);
  ASSERT_TRUE(client);
  TwsOrder order = market_sell();
  // A duration of 60 needs server 158, so a 150 server gives a ServerVersion error and no frame is
  // written.
  order.duration = 60;
  auto placed = client->place_order(client->next_order_id(), ContractBuilder::stock("AAPL").build(), order);
  ASSERT_FALSE(placed.has_value());
  EXPECT_EQ(placed.error().text(), "server version 158 required, got 150: It does not support duration attribute");
  EXPECT_FALSE(server_.wait_for_request("3", 300ms).has_value());
}

TEST_F(ClientContractsOrdersTest, PlaceOrderWithANanPriceIsRefused) {
  auto client = connect(fakes::Script{});
  ASSERT_TRUE(client);
  TwsOrder order = market_sell();
  // A NaN limit price is refused with InvalidArgument before any frame goes out.
  order.limit_price = std::numeric_limits<double>::quiet_NaN();
  auto placed = client->place_order(client->next_order_id(), ContractBuilder::stock("AAPL").build(), order);
  ASSERT_FALSE(placed.has_value());
  EXPECT_TRUE(placed.error().is(ClientErrorKind::InvalidArgument)) << placed.error().text();
  EXPECT_FALSE(server_.wait_for_request("3", 300ms).has_value());
}

}  // namespace
}  // namespace twslink
