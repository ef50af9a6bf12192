/*
 * Tests fetch_account_metrics and its deadline form, fetch_account_metrics_until, against a
 * scripted fake TWS server. Tests also cover pnl_stream_thread, which turns each PnL reply
 * (message 94) into an AccountMetrics event that also holds the account summary figures.
 * summary_script scripts the server's answer to message 62 as rows followed by an end. Tests then
 * check the requests the client sent, such as 63 to cancel the summary and 92 and 93 to open and
 * cancel the PnL stream. PnlFixture connects a client, opens the PnL subscription, gives the
 * client to an IbkrBroker and runs the thread, which sends its events over a channel. Its
 * destructor lets go of both client handles before joining the thread.
 */
#include "core/ibkr/account_metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <limits>
#include <thread>

#include "ibkr_support.h"
#include "testing/support/capture_stderr.h"

namespace core::ibkr {
namespace {

using namespace ibkr_test;
using fakes::frame;

// A server whose account summary answers with `rows` (tag, value and account
// per row), then AccountSummaryEnd.
fakes::Script summary_script(const std::vector<std::array<std::string, 3>>& rows, int version = 176,
                             bool end = true) {
  // script_at sets the server version the fake reports. The rows are queued as the answer to
  // message 62.
  fakes::Script script = script_at(version);
  auto& steps = script.on_message["62"];
  // Each row is bound as account, tag, value, the order the tests write their rows in.
  for (const auto& [account, tag, value] : rows) steps.push_back(frame(account_summary("$2", account, tag, value)));
  // Leaving the end out gives a summary that never finishes, used below for the deadline and
  // lost-connection cases.
  if (end) steps.push_back(frame(account_summary_end("$2")));
  return script;
}

TEST(FetchAccountMetrics, RequestsTheThirtyTagsAndCancelsAtTheEnd) {
  fakes::TwsServer server(summary_script({{"DU123", "NetLiquidation", "1"}}));
  auto client = connect_client(server);
  ASSERT_TRUE(client);
  // A single mapped numeric row is enough for a result, so the test can go on to look at the
  // request and the cancel.
  ASSERT_TRUE(fetch_account_metrics(*client, "DU123").has_value());

  auto request = server.wait_for_request("62", 2s);
  ASSERT_TRUE(request);
  // The request has five fields: message id, "1", the request id, the group "All" and the
  // comma-joined list of thirty tags ending with $LEDGER:ALL.
  ASSERT_EQ(request->size(), 5u);
  EXPECT_EQ((*request)[1], "1");
  EXPECT_EQ((*request)[3], "All");
  EXPECT_EQ((*request)[4],
            "AccountType,NetLiquidation,TotalCashValue,SettledCash,AccruedCash,BuyingPower,EquityWithLoanValue,"
            "PreviousEquityWithLoanValue,GrossPositionValue,RegTEquity,RegTMargin,SMA,InitMarginReq,MaintMarginReq,"
            "AvailableFunds,ExcessLiquidity,Cushion,FullInitMarginReq,FullMaintMarginReq,FullAvailableFunds,"
            "FullExcessLiquidity,LookAheadNextChange,LookAheadInitMarginReq,LookAheadMaintMarginReq,"
            "LookAheadAvailableFunds,LookAheadExcessLiquidity,HighestSeverity,DayTradesRemaining,Leverage,"
            "$LEDGER:ALL");
  // Exactly one CancelAccountSummary for that request id.
  auto cancel = server.wait_for_request("63", 2s);
  ASSERT_TRUE(cancel);
  // The cancel repeats the request id from field 2 of the request.
  EXPECT_EQ(*cancel, (Fields{"63", "1", (*request)[2]}));
  // The third argument asks for a second 63 message. None within 200 ms means the cancel went out
  // only once.
  EXPECT_FALSE(server.wait_for_request("63", 200ms, 1));
}

TEST(FetchAccountMetrics, KeepsNumericRowsOfTheAccountAndMapsNineTags) {
  // Six rows land in the record: NetLiquidation 1000.5, BuyingPower "+4e3" as stockBuyingPower
  // 4000, the later TotalCashValue 20, MaintMarginReq "-inf", UnrealizedPnL as openPl and
  // RealizedPnL as dayClosedPl. The last two count even though they are not among the requested
  // tags. The other account, the differently cased id, the empty, non-numeric and comma-grouped
  // values, and SettledCash leave their fields unset.
  fakes::TwsServer server(summary_script({
      {"DU123", "NetLiquidation", "1000.5"},
      {"DU999", "NetLiquidation", "5"},       // another account of the login
      {"du123", "EquityWithLoanValue", "5"},  // not byte-equal
      {"DU123", "AvailableFunds", ""},         // empty value
      {"DU123", "AccountType", "INDIVIDUAL"},  // not a number
      {"DU123", "BuyingPower", "+4e3"},
      {"DU123", "TotalCashValue", "10"},
      {"DU123", "InitMarginReq", "1,000"},  // grouping is not a number
      {"DU123", "TotalCashValue", "20"},    // a later duplicate wins
      {"DU123", "MaintMarginReq", "-inf"},
      {"DU123", "UnrealizedPnL", "7.5"},
      {"DU123", "RealizedPnL", "-3"},
      {"DU123", "SettledCash", "99"},  // requested, but mapped to nothing
  }));
  auto client = connect_client(server);
  ASSERT_TRUE(client);
  std::string err;
  std::optional<AccountMetrics> metrics;
  // capture_stderr returns what the call printed, so the check below shows that skipped rows are
  // dropped without a message.
  err = fakes::capture_stderr([&] { metrics = fetch_account_metrics(*client, "DU123"); });
  EXPECT_EQ(err, "");  // prints nothing
  ASSERT_TRUE(metrics.has_value());
  AccountMetrics want;
  want.netLiquidation = 1000.5;
  want.stockBuyingPower = 4000;
  want.cashWithoutLoan = 20;
  want.maintenanceMargin = -std::numeric_limits<double>::infinity();
  want.openPl = 7.5;
  want.dayClosedPl = -3;
  // The whole record is compared, so every field that want leaves at its default must also be at
  // its default in the result.
  EXPECT_EQ(*metrics, want);
}

TEST(FetchAccountMetrics, RowsWithoutMappedTagsGiveAnEmptyRecordAndNoRowsGiveNone) {
  {
    fakes::TwsServer server(summary_script({{"DU123", "Cushion", "0.5"}, {"DU123", "Leverage", "1"}}));
    auto client = connect_client(server);
    ASSERT_TRUE(client);
    // Cushion and Leverage are numeric rows of the account whose tags map to no field. The result
    // is then a record with every field at its default, not nullopt.
    EXPECT_EQ(fetch_account_metrics(*client, "DU123"), AccountMetrics{});
  }
  {
    fakes::TwsServer server(summary_script({{"DU999", "NetLiquidation", "5"}, {"DU123", "AccountType", "X"}}));
    auto client = connect_client(server);
    ASSERT_TRUE(client);
    // There is no usable row here: DU999 is another account and "X" is not a number. The result is
    // nullopt.
    EXPECT_EQ(fetch_account_metrics(*client, "DU123"), std::nullopt);
  }
}

TEST(FetchAccountMetrics, ASummaryThatBreaksOffGivesNoFiguresAndSaysWhy) {
  struct Case {
    const char* name;
    std::vector<fakes::Step> answer;
    bool lost;  // the connection is closed after the answer
    std::string error;
  };
  // In the first case an Error (code 322) under the summary's id fails the whole fetch, even
  // though another row and the end follow it. In the second case the loss gives the reason
  // Shutdown.
  const Case cases[] = {
      {"an Error mid-summary",
       {frame(account_summary("$2", "DU123", "NetLiquidation", "5")), frame(error("$2", 322, "Duplicate summary")),
        frame(account_summary("$2", "DU123", "BuyingPower", "9")), frame(account_summary_end("$2"))},
       false,
       "config error: Failed to fetch account figures: error occurred: unexpected message: Error"},
      {"a lost connection after one row", {frame(account_summary("$2", "DU123", "NetLiquidation", "5"))}, true,
       "config error: Failed to fetch account figures: Shutdown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::Script script = script_at(176);
    script.on_message["62"] = c.answer;
    fakes::TwsServer server(script);
    twslink::Timing timing = quick_timing();
    timing.max_reconnect_attempts = -1;  // the first loss shuts the client down
    auto client = connect_client(server, timing);
    ASSERT_TRUE(client);
    // The closer waits for the summary request to reach the server, then gives the one row 100 ms
    // to arrive before closing, so the loss falls mid-summary.
    std::thread closer([&] {
      if (c.lost && server.wait_for_request("62", 2s)) {
        std::this_thread::sleep_for(100ms);
        server.close_connection();
      }
    });
    // The rows read before the break are no account's figures.
    auto fetched = fetch_account_metrics_until(*client, "DU123", std::chrono::steady_clock::now() + 5s);
    // The join comes before the asserts, because a std::thread still joinable when it is destroyed
    // ends the program.
    closer.join();
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(to_text(fetched.error()), c.error);
    // Released before its end: the cancel is sent (a closed connection takes none).
    if (!c.lost) {
      EXPECT_TRUE(server.wait_for_request("63", 2s));
    }
  }
  // The unbounded form gives none.
  fakes::TwsServer server(summary_script({{"DU123", "NetLiquidation", "5"}}, 176, /*end=*/false));
  twslink::Timing timing = quick_timing();
  timing.max_reconnect_attempts = -1;
  auto client = connect_client(server, timing);
  ASSERT_TRUE(client);
  std::thread closer([&] {
    if (server.wait_for_request("62", 2s)) {
      std::this_thread::sleep_for(100ms);
      server.close_connection();
    }
  });
  // The summary never ends, so only the closed connection, with no reconnect attempts left, lets
  // this call return.
  EXPECT_EQ(fetch_account_metrics(*client, "DU123"), std::nullopt);
  closer.join();
}

TEST(FetchAccountMetrics, TheBoundedFormGivesUpAtItsDeadlineAndCancelsTheSummary) {
  fakes::TwsServer server(summary_script({{"DU123", "NetLiquidation", "5"}}, 176, /*end=*/false));
  auto client = connect_client(server);
  ASSERT_TRUE(client);
  const auto asked = std::chrono::steady_clock::now();
  // The summary has no end, so only the 300 ms deadline ends the wait. The elapsed check below
  // leaves 20 ms of clock slack.
  auto fetched = fetch_account_metrics_until(*client, "DU123", asked + 300ms);
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(to_text(fetched.error()), "config error: RequestAccountSummary timed out");
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 280ms);
  auto request = server.wait_for_request("62", 1s);
  ASSERT_TRUE(request);
  auto cancel = server.wait_for_request("63", 2s);
  ASSERT_TRUE(cancel);
  // The summary is cancelled after a timeout too, under the same request id.
  EXPECT_EQ(*cancel, (Fields{"63", "1", (*request)[2]}));
}

// ---- The profit-and-loss thread

struct PnlFixture {
  explicit PnlFixture(fakes::Script script) : server(std::move(script)) {}

  // Connects, opens the PnL stream for DU123 and starts the thread, with `current` as the
  // broker's current account.
  bool start(std::string current = "DU123") {
    client = connect_client(server);
    if (!client) return false;
    // The request id is read back from the 92 message the server received, because replies and
    // errors for the stream carry it.
    auto subscription = client->pnl("DU123", "");
    if (!subscription) {
      ADD_FAILURE() << subscription.error().text();
      return false;
    }
    auto request = server.wait_for_request("92", 2s);
    if (!request) return false;
    pnl_id = (*request)[1];
    // The broker gets its own handle to the client. The current account is the one it treats as
    // current, which the thread's figures must not follow.
    broker = std::make_shared<IbkrBroker>(make_shutdown_flag(), client, std::move(current));
    auto [sender, receiver] = quinvane::make_channel<StateEvent>();
    events = std::move(receiver);
    // The thread owns the sender, the subscription and a broker handle. Events reach the test only
    // through the events receiver.
    thread = std::thread([sender = std::move(sender), subscription = std::move(*subscription), b = broker]() mutable {
      pnl_stream_thread(std::move(sender), std::move(subscription), "DU123", std::move(b));
    });
    return true;
  }

  // Lets go of the client the way a disconnect does.
  void drop_client() {
    client.reset();
    // Both handles must go, the test's and the broker's slot emptied through take_client, for the
    // shutdown to reach the thread.
    broker->take_client().reset();
  }

  // The client handles go first so that the thread, if it is still waiting on the stream, can end
  // before the join below.
  ~PnlFixture() {
    if (broker) broker->take_client().reset();
    client.reset();
    if (thread.joinable()) thread.join();
  }

  fakes::TwsServer server;
  std::shared_ptr<twslink::TwsClient> client;
  std::shared_ptr<IbkrBroker> broker;
  quinvane::Receiver<StateEvent> events;
  std::string pnl_id;
  std::thread thread;
};

TEST(PnlStreamThread, EachReplyBringsOneSummaryAndOneEventByServerVersion) {
  struct Case {
    int version;
    Fields pnl_tail;  // after message id and request id
    double day_net_pl;
    std::optional<double> open_pl;
    double day_closed_pl;
  };
  // Older versions send fewer fields. At 128 only the daily figure comes, so openPl stays nullopt
  // and dayClosedPl is 0. At 134 the unrealized figure comes too, and from 135 all three. At 176
  // three empty fields all read as 0.
  const Case cases[] = {
      {128, {"12.5"}, 12.5, std::nullopt, 0},
      {134, {"12.5", "3.25"}, 12.5, 3.25, 0},
      {135, {"12.5", "3.25", "-1.5"}, 12.5, 3.25, -1.5},
      {176, {"", "", ""}, 0, 0, 0},  // empty fields read as 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // The summary's own profit figures never show in a P&L event.
    PnlFixture f(summary_script({{"DU123", "NetLiquidation", "1000"},
                                 {"DU123", "UnrealizedPnL", "111"},
                                 {"DU123", "RealizedPnL", "222"}},
                                c.version));
    ASSERT_TRUE(f.start());
    ibkr_test::EventReader reader{f.events};

    // A reply is message 94, the request id, then that version's fields.
    Fields reply{"94", f.pnl_id};
    reply.insert(reply.end(), c.pnl_tail.begin(), c.pnl_tail.end());
    f.server.send(reply);
    auto event = reader.next();
    const auto* metrics = as<events::AccountMetrics>(event);
    ASSERT_NE(metrics, nullptr);
    EXPECT_EQ(metrics->account_id, "DU123");
    // The expected record is the summary's NetLiquidation 1000 plus the reply's figures.
    AccountMetrics want;
    want.netLiquidation = 1000;
    want.openPl = c.open_pl;
    want.dayClosedPl = c.day_closed_pl;
    want.dayNetPl = c.day_net_pl;
    EXPECT_EQ(metrics->metrics, want);
    // The first summary request must have arrived, and the next line checks that no second one
    // follows.
    EXPECT_TRUE(f.server.wait_for_request("62", 1s, 0));
    EXPECT_FALSE(f.server.wait_for_request("62", 100ms, 1));  // one summary per reply
  }
}

TEST(PnlStreamThread, WithoutSummaryRowsTheEventHoldsOnlyThePnlFigures) {
  PnlFixture f(summary_script({}));
  ASSERT_TRUE(f.start());
  ibkr_test::EventReader reader{f.events};
  // The summary gives no rows, so netLiquidation stays empty. The fields 1, 2, 3 go to dayNetPl,
  // openPl and dayClosedPl, in that order.
  f.server.send({"94", f.pnl_id, "1", "2", "3"});
  auto event = reader.next();
  const auto* metrics = as<events::AccountMetrics>(event);
  ASSERT_NE(metrics, nullptr);
  AccountMetrics want;
  want.openPl = 2;
  want.dayClosedPl = 3;
  want.dayNetPl = 1;
  EXPECT_EQ(metrics->metrics, want);
}

TEST(PnlStreamThread, StaysOnTheAccountOfItsRequestAndEndsWhenTheClientShutsDown) {
  PnlFixture f(summary_script({{"DU123", "NetLiquidation", "1"}, {"DU456", "NetLiquidation", "2"}}));
  std::string err = fakes::capture_stderr([&] {
    // The trader switched before the thread ran: the figures are still those of the request's account.
    ASSERT_TRUE(f.start("DU456"));
    ibkr_test::EventReader reader{f.events};
    f.server.send({"94", f.pnl_id, "1", "0", "0"});
    auto event = reader.next();
    const auto* metrics = as<events::AccountMetrics>(event);
    ASSERT_NE(metrics, nullptr);
    EXPECT_EQ(metrics->account_id, "DU123");
    // Only DU123's row (1) is used, never DU456's (2), even though DU456 is the broker's current
    // account.
    EXPECT_EQ(metrics->metrics.netLiquidation, 1.0);

    f.broker->set_current_account("DU789");  // and a switch while it runs
    f.server.send({"94", f.pnl_id, "2", "0", "0"});
    event = reader.next();
    metrics = as<events::AccountMetrics>(event);
    ASSERT_NE(metrics, nullptr);
    EXPECT_EQ(metrics->account_id, "DU123");
    // Still 1: the account is fixed when the thread starts, and set_current_account afterwards
    // changes nothing.
    EXPECT_EQ(metrics->metrics.netLiquidation, 1.0);

    f.drop_client();  // Shutdown reaches the waiting thread: nothing to tell
    EXPECT_TRUE(reader.wait_disconnected());
  });
  // Ending on shutdown prints only the exit notice.
  EXPECT_EQ(err, "[ibkr] P&L stream thread exited\n");
}

TEST(PnlStreamThread, AnErrorForThePnlRequestEndsTheThreadSayingWhy) {
  PnlFixture f(summary_script({{"DU123", "NetLiquidation", "1"}}));
  std::string err = fakes::capture_stderr([&] {
    ASSERT_TRUE(f.start());
    ibkr_test::EventReader reader{f.events};
    // An Error under the PnL request id, here code 321, ends the stream.
    f.server.send(error(f.pnl_id, 321, "Error validating request"));
    auto event = reader.next();
    const auto* stopped = as<events::PnlStopped>(event);
    ASSERT_NE(stopped, nullptr);
    // The reason is the code in brackets, then the message.
    EXPECT_EQ(stopped->reason, "[321] Error validating request");
    EXPECT_TRUE(reader.wait_disconnected());  // once: the thread has ended
  });
  EXPECT_EQ(err, "[ibkr] P&L stream thread exited\n");
  // No summary was asked for, and the PnL request was cancelled.
  EXPECT_FALSE(f.server.wait_for_request("62", 100ms));
  auto cancel = f.server.wait_for_request("93", 2s);
  ASSERT_TRUE(cancel);
  // The cancel carries only the message id and the PnL request id.
  EXPECT_EQ(*cancel, (Fields{"93", f.pnl_id}));
}

TEST(PnlStreamThread, AnUnreadableReplyIsDroppedAndReadingGoesOn) {
  PnlFixture f(summary_script({}));
  std::string err = fakes::capture_stderr([&] {
    ASSERT_TRUE(f.start());
    ibkr_test::EventReader reader{f.events};
    // A first field that is not a number makes the reply unreadable. It is logged and skipped, and
    // the next reply still gives an event.
    f.server.send({"94", f.pnl_id, "twelve"});
    f.server.send({"94", f.pnl_id, "12", "0", "0"});
    auto event = reader.next();
    const auto* metrics = as<events::AccountMetrics>(event);
    ASSERT_NE(metrics, nullptr);
    EXPECT_EQ(metrics->metrics.dayNetPl, 12.0);
    f.drop_client();
    EXPECT_TRUE(reader.wait_disconnected());
  });
  EXPECT_TRUE(err.starts_with("[ibkr] dropped an unreadable P&L reply: ")) << err;
  EXPECT_TRUE(err.ends_with("\n[ibkr] P&L stream thread exited\n")) << err;
  // Two lines in all: the dropped-reply notice, whose detail is left unchecked, and the exit
  // notice.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
}

TEST(PnlStreamThread, AnEmptyClientSlotAtAReplyEndsTheThread) {
  PnlFixture f(summary_script({}));
  std::string err = fakes::capture_stderr([&] {
    ASSERT_TRUE(f.start());
    ibkr_test::EventReader reader{f.events};
    // The slot is empty but the test still holds the client: the stream stays open.
    f.broker->take_client().reset();
    // This reply finds the slot empty and the thread ends without an event.
    f.server.send({"94", f.pnl_id, "1", "0", "0"});
    EXPECT_TRUE(reader.wait_disconnected());
  });
  EXPECT_EQ(err, "[ibkr] P&L stream thread exited\n");
}

TEST(PnlStreamThread, AGoneReceiverEndsTheThreadAtTheNextReply) {
  PnlFixture f(summary_script({}));
  std::string err = fakes::capture_stderr([&] {
    ASSERT_TRUE(f.start());
    // The thread finds the receiver gone when the next reply comes and ends. The join returns only
    // once it has.
    f.events.close();
    f.server.send({"94", f.pnl_id, "1", "0", "0"});
    f.thread.join();
  });
  EXPECT_EQ(err, "[ibkr] P&L stream thread exited\n");
}

TEST(PnlStreamThread, AfterAReconnectThePnlIsRequestedAgainAndEventsGoOn) {
  fakes::Script script = summary_script({{"DU123", "NetLiquidation", "1"}});
  PnlFixture f(script);
  // The default script serves the connections after the first, so the reconnect gets the same
  // summary answer.
  f.server.set_default_script(script);
  ASSERT_TRUE(f.start());
  ibkr_test::EventReader reader{f.events};
  f.server.send({"94", f.pnl_id, "1", "0", "0"});
  ASSERT_NE(as<events::AccountMetrics>(reader.next()), nullptr);

  // The close makes the client reconnect. The thread must then ask for PnL again on connection 1,
  // for DU123, under a new request id.
  f.server.close_connection();
  ASSERT_TRUE(f.server.wait_for_connections(2, 5s));
  auto again = f.server.wait_for_request("92", 5s, 0, /*connection=*/1);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[2], "DU123");
  EXPECT_NE((*again)[1], f.pnl_id);  // a new request id

  // The reply goes under the new id. The figures then combine it with the summary fetched over the
  // new connection.
  f.server.send({"94", (*again)[1], "5", "0", "0"});
  auto event = reader.next();
  const auto* metrics = as<events::AccountMetrics>(event);
  ASSERT_NE(metrics, nullptr);
  EXPECT_EQ(metrics->metrics.dayNetPl, 5.0);
  EXPECT_EQ(metrics->metrics.netLiquidation, 1.0);  // the summary over the new connection

  // The old request died with the old connection: the new one is never told to cancel it,
  // neither before the new request nor later.
  for (const auto& fields : f.server.received(1)) EXPECT_NE(fields, (Fields{"93", f.pnl_id}));
  EXPECT_EQ(f.server.violations(), std::vector<std::string>{});
}

TEST(MetricsWithPnl, SetsThePnlFiguresAndClearsTheUntaggedOnes) {
  // Traced: equity 10 has no PnL counterpart and is kept. dayNetPl takes daily_pnl 3. dayClosedPl
  // becomes 0 because realized_pnl is absent. openPl is cleared because unrealized_pnl is absent.
  // settledFunds and dayOpenPl are cleared as well.
  AccountMetrics summary;
  summary.equity = 10;
  summary.openPl = 111;
  summary.dayClosedPl = 222;
  summary.settledFunds = 1;
  summary.dayOpenPl = 2;
  const AccountMetrics got = metrics_with_pnl(summary, twslink::PnL{.daily_pnl = 3, .unrealized_pnl = std::nullopt,
                                                                    .realized_pnl = std::nullopt});
  AccountMetrics want;
  want.equity = 10;
  want.dayClosedPl = 0;
  want.dayNetPl = 3;
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace core::ibkr
