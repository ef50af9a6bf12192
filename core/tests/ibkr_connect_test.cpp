// The IBKR connect against the fake TWS: wire order, the state it builds, its failures.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <string>
#include <vector>

#include "core/ibkr/connect.h"
#include "core/ibkr/threads.h"
#include "ibkr_gateway_support.h"
#include "testing/fake_tws/tws_frames.h"
#include "testing/fake_tws/tws_server.h"
#include "testing/support/capture_stderr.h"
#include "twslink/errors.h"
#include "twslink/messages.h"

namespace {

using namespace gateway_test;
namespace tf = fakes::tws_frames;
using fakes::frame;

// Collects the account ids in the order the state lists them.
std::vector<std::string> account_ids(const core::BrokerState& state) {
  std::vector<std::string> ids;
  for (const auto& a : state.accounts) ids.push_back(a.id);
  return ids;
}

TEST(IbkrConnect, AFirstConnectAsksInOrderAndBuildsTheFirstPicture) {
  // The fake answers the connect's requests, keyed by message id, with these scripted frames.
  auto script = tf::login_script("DU123,DU456");
  // Of the three positions, only AAPL is expected in the state: the DU456 row and the
  // zero-quantity ZERO row are both absent.
  script.on_message["61"] = {frame(tf::position("DU123", 265598, "AAPL", 100, 150.5)),
                             frame(tf::position("DU456", 272093, "MSFT", 5, 300)),
                             frame(tf::position("DU123", 4815, "ZERO", 0, 1)), frame(tf::position_end())};
  // The status for order 7 arrives before its open_order frame, yet filledQuantity 2 still ends up
  // on the order.
  script.on_message["16"] = {frame(tf::order_status("7", "Submitted", 2, 8, 149.5)),
                             frame(tf::open_order({.order_id = "7", .quantity = 10, .limit_price = "149.5"})),
                             frame(tf::open_order_end())};
  // Only DU123's figures reach the metrics: NetLiquidation 100000.5 and BuyingPower 400000.
  // DU456's value of 7 is not used.
  script.on_message["62"] = {frame(tf::account_summary("$2", "DU123", "NetLiquidation", "100000.5")),
                             frame(tf::account_summary("$2", "DU456", "NetLiquidation", "7")),
                             frame(tf::account_summary("$2", "DU123", "AccountType", "INDIVIDUAL")),
                             frame(tf::account_summary("$2", "DU123", "BuyingPower", "400000")),
                             frame(tf::account_summary_end("$2"))};
  fakes::TwsServer server(script);

  // The optional lets the result start empty and be assigned inside the stderr-capturing lambda.
  std::optional<std::expected<core::BrokerConnection, core::CoreError>> result;
  const std::string err = fakes::capture_stderr([&] { result = core::ibkr::connect_ibkr(config_for(server.address()), short_timing()); });
  ASSERT_TRUE(result->has_value()) << core::to_text(result->error());
  auto& connection = **result;

  const auto pnl = server.wait_for_request("92", 1s);
  ASSERT_TRUE(pnl);
  // The wire order is StartApi (71), managed accounts (17), positions (61), 64, open orders (16),
  // account summary (62), 63, then P&L (92).
  EXPECT_EQ(message_ids(server), (std::vector<std::string>{"71", "17", "61", "64", "16", "62", "63", "92"}));
  // The P&L request carries four fields: its id, a request id, the current account, and an empty
  // fourth field.
  EXPECT_EQ(pnl->size(), 4u);
  EXPECT_EQ((*pnl)[2], "DU123");
  EXPECT_EQ((*pnl)[3], "");
  // Exactly two stderr lines are expected, and the second reports the fake's server version 176.
  EXPECT_TRUE(std::regex_match(err, std::regex(R"(\[ibkr\] connecting to 127\.0\.0\.1:\d+ with client_id=\d+\n)"
                                               R"(\[ibkr\] connected successfully \(server_version=176\)\n)")))
      << err;

  const auto& state = connection.state;
  EXPECT_EQ(account_ids(state), (std::vector<std::string>{"DU123", "DU456"}));
  ASSERT_TRUE(state.current_account);
  EXPECT_EQ(state.current_account->id, "DU123");
  EXPECT_TRUE(state.current_account->is_paper());
  EXPECT_EQ(state.connection_status, "Disconnected");
  ASSERT_EQ(state.positions.size(), 1u);
  EXPECT_EQ(state.positions[0].symbol, "AAPL");
  EXPECT_EQ(state.positions[0].uid, "DU123-265598");
  ASSERT_EQ(state.orders.size(), 1u);
  EXPECT_EQ(state.orders[0].orderId, "7");
  EXPECT_EQ(state.orders[0].filledQuantity, 2);  // the status came first
  ASSERT_TRUE(state.metrics);
  EXPECT_EQ(state.metrics->netLiquidation, 100000.5);
  EXPECT_EQ(state.metrics->stockBuyingPower, 400000);
  EXPECT_EQ(connection.broker->broker_name(), "ibkr");

  (void)fakes::capture_stderr([&] { connection.broker->disconnect(); });
}

// A login whose scripted requests get no data still succeeds, with empty positions and orders and
// no metrics.
TEST(IbkrConnect, ALoginWithNothingOpenLeavesPositionsOrdersAndFiguresUnset) {
  fakes::TwsServer server(tf::login_script("DU123"));
  std::optional<std::expected<core::BrokerConnection, core::CoreError>> result;
  (void)fakes::capture_stderr([&] { result = core::ibkr::connect_ibkr(config_for(server.address()), short_timing()); });
  ASSERT_TRUE(result->has_value()) << core::to_text(result->error());
  EXPECT_TRUE((*result)->state.positions.empty());
  EXPECT_TRUE((*result)->state.orders.empty());
  EXPECT_FALSE((*result)->state.metrics);
  (void)fakes::capture_stderr([&] { (*result)->broker->disconnect(); });
}

TEST(IbkrConnect, ClientFailuresNameTheAddressAndGiveTheHint) {
  // This server closes each connection as soon as the prelude arrives, so the handshake reads a
  // short buffer.
  fakes::TwsServer closing(fakes::Script{.on_prelude = {fakes::close()}});
  struct Case {
    std::string address;
    std::string cause;  // a part of the error text
    // An empty hint means the error text must end without the " — " separator.
    std::string hint;
  } cases[] = {
      {"127.0.0.1:1", "Connection refused", " — is TWS/Gateway running and accepting API connections?"},
      {closing.address(), "fill whole buffer",
       " — TWS/Gateway may have rejected the connection (duplicate client_id, or handshake failed). Check that TWS "
       "is running and API connections are enabled."},
      {"no-such-host.invalid:4002", "", ""},
  };
  for (const auto& c : cases) {
    std::optional<std::expected<core::BrokerConnection, core::CoreError>> result;
    const std::string err =
        fakes::capture_stderr([&] { result = core::ibkr::connect_ibkr(config_for(c.address), short_timing()); });
    ASSERT_FALSE(result->has_value()) << c.address;
    ASSERT_TRUE(result->error().is<core::ConfigError>()) << c.address;
    const std::string text = result->error().get_if<core::ConfigError>()->message;
    std::smatch id;
    // The client_id comes from the stderr connecting line, since it depends on the process-wide
    // counter and not on the test.
    ASSERT_TRUE(std::regex_search(err, id, std::regex("client_id=(-?\\d+)"))) << err;
    const std::string head = "Failed to connect to TWS/Gateway at " + c.address + " (client_id=" + id[1].str() + "): ";
    EXPECT_TRUE(text.starts_with(head)) << text;
    EXPECT_NE(text.find(c.cause), std::string::npos) << text;
    if (c.hint.empty()) {
      EXPECT_EQ(text.find(" — "), std::string::npos) << text;
      // Past the head there must still be some error text, even with no hint appended.
      EXPECT_GT(text.size(), head.size()) << text;  // the error text itself ends it
    } else {
      EXPECT_TRUE(text.ends_with(c.hint)) << text;
    }
    // None of the failed connects may log success.
    EXPECT_EQ(err.find("connected successfully"), std::string::npos) << err;
  }
}

TEST(IbkrConnect, AnAbandonedConnectClosesItsConnectionWhereverItWaits) {
  // A complete handshake reply, of which the prelude sends only the first half, so the client
  // waits for the rest.
  const std::string reply = twslink::length_prefixed(twslink::encode_fields({"176", "20250131 09:30:00 GMT"}));
  auto half_handshake = tf::login_script();
  half_handshake.on_prelude = {fakes::raw(reply.substr(0, reply.size() / 2))};
  auto silent_positions = tf::login_script();
  // An empty reply list leaves the positions request unanswered.
  silent_positions.on_message["61"] = {};
  struct Case {
    const char* what;
    fakes::Script script;
    std::function<void(const fakes::TwsServer&)> wait_until_stuck;
  };
  const Case cases[] = {
      {"half a handshake reply", half_handshake,
       [](const fakes::TwsServer& s) { ASSERT_TRUE(s.wait_for_prelude(0, std::chrono::minutes(1))); }},
      {"positions never answered", silent_positions,
       [](const fakes::TwsServer& s) { ASSERT_TRUE(s.wait_for_request("61", std::chrono::minutes(1))); }},
  };
  for (const auto& c : cases) {
    fakes::TwsServer server(c.script);
    auto timing = short_timing();
    // With five-minute timeouts, only the stop request can end the connect within the test.
    timing.client.handshake_timeout = std::chrono::minutes(5);  // only the abandon may end the wait
    timing.reply_wait = std::chrono::minutes(5);
    std::stop_source abandon;
    std::optional<std::expected<core::BrokerConnection, core::CoreError>> result;
    (void)fakes::capture_stderr([&] {
      std::thread attempt(
          [&] { result = core::ibkr::connect_ibkr(config_for(server.address()), timing, abandon.get_token()); });
      c.wait_until_stuck(server);
      abandon.request_stop();
      attempt.join();
    });
    ASSERT_TRUE(result.has_value()) << c.what;
    EXPECT_FALSE(result->has_value()) << c.what;
    // Whichever wait was interrupted, the fake must see the connection close.
    EXPECT_TRUE(server.wait_for_close(0, std::chrono::minutes(1))) << c.what;
  }
}

// Entries that are empty between commas are dropped, spaces are not trimmed, and the match is
// case-sensitive. An unmatched or absent configuration falls back to the first listed account.
TEST(IbkrConnect, TheConfiguredAccountIsChosenByteForByteAmongTheListedOnes) {
  struct Case {
    std::string list;
    std::optional<std::string> configured;
    std::vector<std::string> accounts;
    std::string current;
  } cases[] = {
      {"DU123,DU456", "DU456", {"DU123", "DU456"}, "DU456"},
      {"DU123,DU456", "U999", {"DU123", "DU456"}, "DU123"},
      {"DU123,DU456", "du456", {"DU123", "DU456"}, "DU123"},
      {"DU123,DU456", std::nullopt, {"DU123", "DU456"}, "DU123"},
      {"DU1,,DU2,", std::nullopt, {"DU1", "DU2"}, "DU1"},
      {" DU1", std::nullopt, {" DU1"}, " DU1"},
  };
  for (const auto& c : cases) {
    fakes::TwsServer server(tf::login_script(c.list));
    std::optional<std::expected<core::BrokerConnection, core::CoreError>> result;
    (void)fakes::capture_stderr([&] {
      // Live accounts are allowed here, so the U999 case is decided only by the match, not by the
      // live-account guard.
      result = core::ibkr::connect_ibkr(config_for(server.address(), c.configured, /*allow_live=*/true), short_timing());
    });
    ASSERT_TRUE(result->has_value()) << c.list << " " << core::to_text(result->error());
    const auto& state = (*result)->state;
    EXPECT_EQ(account_ids(state), c.accounts) << c.list;
    ASSERT_TRUE(state.current_account) << c.list;
    EXPECT_EQ(state.current_account->id, c.current) << c.list;
    EXPECT_EQ(state.current_account->is_paper(), c.current.starts_with("DU")) << c.list;
    const auto pnl = server.wait_for_request("92", 1s);
    ASSERT_TRUE(pnl) << c.list;
    // The P&L request names whichever account was chosen.
    EXPECT_EQ((*pnl)[2], c.current) << c.list;
    (void)fakes::capture_stderr([&] { (*result)->broker->disconnect(); });
  }
}

TEST(IbkrConnect, AnEmptyAccountListFails) {
  // Both "" and "," yield no accounts once empty entries are dropped.
  for (const std::string list : {"", ","}) {
    fakes::TwsServer server(tf::login_script(list));
    std::optional<std::expected<core::BrokerConnection, core::CoreError>> result;
    (void)fakes::capture_stderr([&] { result = core::ibkr::connect_ibkr(config_for(server.address()), short_timing()); });
    ASSERT_FALSE(result->has_value()) << list;
    EXPECT_EQ(core::to_text(result->error()), "config error: No managed accounts returned by TWS") << list;
  }
}

// The connect against `server`, given up (and the test failed) when it has not ended by
// itself within a minute, so that a connect without a bound fails instead of hanging.
std::expected<core::BrokerConnection, core::CoreError> connect_within_a_minute(const fakes::TwsServer& server,
                                                                              const core::ibkr::IbkrTiming& timing) {
  // Gives up on the connect after a minute. The thread sets result before set_value, so after the
  // join result always holds a value.
  std::optional<std::expected<core::BrokerConnection, core::CoreError>> result;
  std::stop_source abandon;
  std::promise<void> done;
  auto finished = done.get_future();
  (void)fakes::capture_stderr([&] {
    std::thread attempt([&] {
      result = core::ibkr::connect_ibkr(config_for(server.address()), timing, abandon.get_token());
      done.set_value();
    });
    if (finished.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
      ADD_FAILURE() << "the connect did not end by itself";
      // Stopping after a failed wait still lets the join finish, because the connect honours the
      // stop token.
      abandon.request_stop();
    }
    attempt.join();
  });
  return std::move(*result);
}

// Each request of the connect, the step that names it in a failure, and its request's name.
struct ConnectRequest {
  std::string message_id;
  std::string step;
  std::string request;
};
const ConnectRequest kConnectRequests[] = {
    {"17", "Failed to get managed accounts", "RequestManagedAccounts"},
    {"61", "Failed to fetch positions", "RequestPositions"},
    {"16", "Failed to fetch open orders", "RequestAllOpenOrders"},
    {"62", "Failed to fetch account figures", "RequestAccountSummary"},
};

// With reply_wait at 300ms, each silent request fails as "<step>: <request> timed out", no sooner
// than 300ms, and the socket is closed.
TEST(IbkrConnect, ARequestTwsNeverAnswersFailsTheConnectAtItsBound) {
  for (const auto& r : kConnectRequests) {
    auto script = tf::login_script("DU123");
    script.on_message[r.message_id] = {};  // the handshake done, this request is never answered
    fakes::TwsServer server(script);
    auto timing = short_timing();
    timing.reply_wait = 300ms;
    const auto start = std::chrono::steady_clock::now();
    auto result = connect_within_a_minute(server, timing);
    ASSERT_FALSE(result.has_value()) << r.message_id;
    EXPECT_EQ(core::to_text(result.error()), "config error: " + r.step + ": " + r.request + " timed out");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms) << r.message_id;
    EXPECT_TRUE(server.wait_for_close(0, 5s)) << r.message_id;
  }
}

TEST(IbkrConnect, AConnectionLostDuringTheConnectFailsItAtOnceWithoutAReconnect) {
  for (const auto& r : kConnectRequests) {
    // The gateway dies as it reads the request; a reconnect would find it back, whole.
    auto dying = tf::login_script("DU123");
    dying.on_message[r.message_id] = {fakes::close()};
    // Only connection 0 gets the dying script, so any reconnect would meet a full login. A count
    // of one therefore shows none was tried.
    fakes::TwsServer server(tf::login_script("DU123"));
    server.set_script(0, dying);
    auto timing = short_timing();
    timing.reply_wait = std::chrono::minutes(5);  // only the loss may end the wait
    auto result = connect_within_a_minute(server, timing);
    ASSERT_FALSE(result.has_value()) << r.message_id;
    EXPECT_EQ(core::to_text(result.error()),
              "config error: " + r.step + ": the connection to TWS was lost during the connect");
    // Nothing was asked again on a connection of its own.
    EXPECT_EQ(server.connection_count(), 1) << r.message_id;
  }
}

// Without allow_live, a U-prefixed account is refused with a LiveAccountGuard whose paper_money is
// false. Only StartApi and the accounts request are sent before the close. With allow_live set,
// the same login succeeds.
TEST(IbkrConnect, ALiveAccountIsRefusedUnlessAllowedAndTheClientIsLetGo) {
  {
    fakes::TwsServer server(tf::login_script("U123"));
    std::optional<std::expected<core::BrokerConnection, core::CoreError>> result;
    (void)fakes::capture_stderr([&] { result = core::ibkr::connect_ibkr(config_for(server.address()), short_timing()); });
    ASSERT_FALSE(result->has_value());
    const auto* guard = result->error().get_if<core::LiveAccountGuard>();
    ASSERT_TRUE(guard) << core::to_text(result->error());
    EXPECT_EQ(guard->account, "U123");
    EXPECT_EQ(guard->paper_money, std::optional<bool>(false));
    EXPECT_TRUE(server.wait_for_close(0, 5s));
    EXPECT_EQ(message_ids(server), (std::vector<std::string>{"71", "17"}));
  }
  {
    fakes::TwsServer server(tf::login_script("U123"));
    std::optional<std::expected<core::BrokerConnection, core::CoreError>> result;
    (void)fakes::capture_stderr([&] {
      result = core::ibkr::connect_ibkr(config_for(server.address(), std::nullopt, true), short_timing());
    });
    ASSERT_TRUE(result->has_value()) << core::to_text(result->error());
    EXPECT_FALSE((*result)->state.current_account->is_paper());
    (void)fakes::capture_stderr([&] { (*result)->broker->disconnect(); });
  }
}

// Server version 120 is below the 127 the P&L stream needs. The connect fails before sending 92,
// and the connection is closed.
TEST(IbkrConnect, AServerBelowProfitAndLossFailsAtThePnlStream) {
  fakes::TwsServer server(tf::login_script("DU123", 120));
  std::optional<std::expected<core::BrokerConnection, core::CoreError>> result;
  (void)fakes::capture_stderr([&] { result = core::ibkr::connect_ibkr(config_for(server.address()), short_timing()); });
  ASSERT_FALSE(result->has_value());
  const std::string text = core::to_text(result->error());
  EXPECT_TRUE(text.starts_with("config error: Failed to start P&L stream: server version 127 required, got 120"))
      << text;
  EXPECT_EQ(server.wait_for_request("92", 200ms), std::nullopt);
  EXPECT_TRUE(server.wait_for_close(0, 5s));
}

// Dropping a connection whose stream was never started sends the cancel 93 with the P&L request
// id, then closes the socket.
TEST(IbkrConnect, AConnectionDroppedUnstartedCancelsTheProfitAndLossRequest) {
  fakes::TwsServer server(tf::login_script("DU123"));
  std::optional<std::expected<core::BrokerConnection, core::CoreError>> result;
  (void)fakes::capture_stderr([&] { result = core::ibkr::connect_ibkr(config_for(server.address()), short_timing()); });
  ASSERT_TRUE(result->has_value()) << core::to_text(result->error());
  const auto pnl = server.wait_for_request("92", 1s);
  ASSERT_TRUE(pnl);
  result.reset();
  const auto cancel = server.wait_for_request("93", 5s);
  ASSERT_TRUE(cancel);
  EXPECT_EQ(*cancel, (fakes::Fields{"93", (*pnl)[1]}));
  EXPECT_TRUE(server.wait_for_close(0, 5s));
}

// A thread creator that always throws the system_error that std::thread raises when the system
// cannot start a thread.
std::thread refuse(std::move_only_function<void()>) {
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

// A refused thread start makes start_stream fail as "Failed to start position polling". The P&L
// request is cancelled, yet the broker still switches accounts.
TEST(IbkrConnect, AStreamStartTheSystemRefusesFailsAndReleasesWhatTheThreadsWouldOwn) {
  fakes::TwsServer server(tf::login_script("DU123"));
  std::optional<std::expected<core::BrokerConnection, core::CoreError>> result;
  (void)fakes::capture_stderr([&] { result = core::ibkr::connect_ibkr(config_for(server.address()), short_timing()); });
  ASSERT_TRUE(result->has_value()) << core::to_text(result->error());
  const auto pnl = server.wait_for_request("92", 1s);
  ASSERT_TRUE(pnl);
  core::ibkr::thread_creator = &refuse;
  auto started = (*result)->start_stream();
  // The real creator is restored before any assertion, so a failing check cannot leave refuse
  // installed for later tests.
  core::ibkr::thread_creator = &core::ibkr::create_thread;
  ASSERT_FALSE(started);
  EXPECT_TRUE(core::to_text(started.error()).starts_with("config error: Failed to start position polling: "))
      << core::to_text(started.error());
  EXPECT_EQ(server.wait_for_request("93", 5s), (std::optional<fakes::Fields>(fakes::Fields{"93", (*pnl)[1]})));
  // The broker itself still answers.
  EXPECT_TRUE((*result)->broker->switch_account("DU123"));
  (void)fakes::capture_stderr([&] { (*result)->broker->disconnect(); });
}

}  // namespace
