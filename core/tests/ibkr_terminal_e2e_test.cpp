// The IBKR road end to end: the quinvane-tui binary under a private tmux server, connected
// to the fake TWS on loopback, config and HOME in a temporary folder.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/fake_tws/tws_frames.h"
#include "testing/fake_tws/tws_server.h"
#include "testing/support/tmux_session.h"
#include "twslink/contracts/contract.h"
#include "twslink/orders/order.h"
#include "twslink/orders/place_order.h"

namespace {

namespace fs = std::filesystem;
namespace tf = fakes::tws_frames;
using namespace std::chrono_literals;
using fakes::frame;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// "order_id/status" rows of the order log, in insertion order.
std::vector<std::string> logged_orders(const fs::path& db) {
  std::vector<std::string> rows;
  if (!fs::exists(db)) return rows;
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(handle);
    return rows;
  }
  sqlite3_busy_timeout(handle, 2000);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(handle, "SELECT order_id, status FROM orders ORDER BY id", -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      auto text = [&](int i) {
        const auto* t = sqlite3_column_text(stmt, i);
        return t != nullptr ? std::string(reinterpret_cast<const char*>(t)) : std::string("NULL");
      };
      rows.push_back(text(0) + "/" + text(1));
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
  return rows;
}

bool contains(const std::vector<std::string>& fields, const std::string& value) {
  return std::find(fields.begin(), fields.end(), value) != fields.end();
}

// The PlaceOrder frame a limit day order of a stock gives at server version 176.
fakes::Fields limit_order_frame(std::int32_t order_id, const std::string& symbol, twslink::OrderAction action,
                                double quantity, double price, const std::string& account) {
  twslink::TwsOrder order = twslink::default_tws_order();
  order.action = action;
  order.total_quantity = quantity;
  order.order_type = "LMT";
  order.limit_price = price;
  order.account = account;
  auto message = twslink::encode_place_order(order_id, twslink::ContractBuilder::stock(symbol).build(), order, 176);
  return message ? message->fields() : fakes::Fields{"encoding failed"};
}

fakes::Script gateway_script() {
  auto script = tf::login_script("DU123,DU456");
  script.on_message["61"] = {frame(tf::position("DU123", 265598, "AAPL", 100, 150.5)),
                             frame(tf::position("DU456", 272093, "MSFT", 5, 300)), frame(tf::position_end())};
  script.on_message["16"] = {frame(tf::open_order({.order_id = "7", .quantity = 10, .limit_price = "149.5"})),
                             frame(tf::order_status("7", "Submitted", 0, 10, 0)), frame(tf::open_order_end())};
  script.on_message["62"] = {frame(tf::account_summary("$2", "DU123", "EquityWithLoanValue", "100000.5")),
                             frame(tf::account_summary("$2", "DU123", "BuyingPower", "400000")),
                             frame(tf::account_summary("$2", "DU123", "InitMarginReq", "1234")),
                             frame(tf::account_summary_end("$2"))};
  script.on_message["92"] = {frame(tf::pnl("$1", 12.5, 30.25, 4.75))};
  // A cancel: TWS confirms on the order's own channel and sends the order again.
  script.on_message["4"] = {frame(tf::order_status("$2", "Cancelled", 0, 10, 0)),
                            frame(tf::open_order({.order_id = "$2", .quantity = 10, .limit_price = "149.5",
                                                  .status = "Cancelled"}))};
  return script;
}

TEST(IbkrTerminalEndToEnd, ConnectTradeSwitchReconnectDisconnectQuit) {
  const fs::path binary = fs::canonical("/proc/self/exe").parent_path().parent_path() / "quinvane-tui";
  if (!fs::exists(binary)) GTEST_SKIP() << "the terminal binary is not built: " << binary;

  const fs::path dir = fs::temp_directory_path() / ("ibkr-e2e-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "appdata");

  fakes::TwsServer gateway(gateway_script());
  const fs::path config = dir / "config.toml";
  std::ofstream(config) << "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"http://127.0.0.1:1\"\ngateway_address = \""
                        << gateway.address() << "\"\nclient_id = 31\n[account]\nid = \"DU123\"\n";
  const fs::path stderr_file = dir / "stderr.txt";
  const fs::path db = dir / "home" / ".local" / "share" / "quinvane" / "orders.db";

  fakes::TmuxSession tmux("quinvane-ibkr-e2e-" + std::to_string(::getpid()));
  const std::string command = "env HOME=" + (dir / "home").string() + " APPDATA=" + (dir / "appdata").string() +
                              " TERM=tmux-256color " + binary.string() + " -c " + config.string() + " 2>" +
                              stderr_file.string() + "; echo QUIT-STATUS-$?; sleep 60";
  ASSERT_EQ(tmux.cmd("-f /dev/null new-session -d -x 200 -y 50 \"" + command + "\""), 0);
  auto screen_has = [&](const std::string& text, std::chrono::milliseconds limit = 20s) {
    return fakes::wait_until([&] { return tmux.capture().find(text) != std::string::npos; }, limit);
  };
  ASSERT_TRUE(screen_has("DISCONNECTED")) << tmux.capture();

  // Connect: accounts, positions, the open order and the figures.
  tmux.keys("c");
  ASSERT_TRUE(screen_has("Connected to ibkr")) << tmux.capture() << read_file(stderr_file);
  EXPECT_TRUE(screen_has("DU123  PAPER  (2 accounts")) << tmux.capture();
  EXPECT_TRUE(screen_has("Positions (1)")) << tmux.capture();
  EXPECT_TRUE(screen_has("Orders (1)")) << tmux.capture();
  EXPECT_TRUE(screen_has("100000.50")) << tmux.capture();
  EXPECT_TRUE(screen_has("400000.00")) << tmux.capture();
  // The P&L reply refreshed the figures: the open P&L comes from it.
  EXPECT_TRUE(screen_has("30.25")) << tmux.capture();
  const auto start_api = gateway.wait_for_request("71", 1s);
  ASSERT_TRUE(start_api);
  EXPECT_EQ((*start_api)[2], "31");

  // x on the orders table cancels the open order; its new version reaches orders.db.
  tmux.keys("Tab");
  tmux.keys("x");
  const auto cancel = gateway.wait_for_request("4", 10s);
  ASSERT_TRUE(cancel) << tmux.capture();
  EXPECT_EQ(*cancel, (fakes::Fields{"4", "1", "7", ""}));
  ASSERT_TRUE(screen_has("Cancelling 7")) << tmux.capture();
  ASSERT_TRUE(fakes::wait_until([&] { return contains(logged_orders(db), "7/CANCELLED"); }))
      << ::testing::PrintToString(logged_orders(db));

  // An order from the order-entry form on the selected order's symbol.
  tmux.keys("b");
  ASSERT_TRUE(screen_has("AAPL")) << tmux.capture();
  tmux.keys("5");
  tmux.keys("Tab");
  tmux.keys("151.5");
  tmux.keys("Enter");
  const auto placed = gateway.wait_for_request("3", 10s);
  ASSERT_TRUE(placed) << tmux.capture();
  EXPECT_EQ(*placed, limit_order_frame(100, "AAPL", twslink::OrderAction::Buy, 5, 151.5, "DU123"));
  ASSERT_TRUE(screen_has("Sent: Order 100 submitted")) << tmux.capture();
  tmux.keys("Escape");
  gateway.run({frame(tf::open_order({.order_id = "100", .quantity = 5, .limit_price = "151.5"})),
               frame(tf::order_status("100", "Submitted", 0, 5, 0))});
  ASSERT_TRUE(screen_has("Orders (2)")) << tmux.capture();
  ASSERT_TRUE(fakes::wait_until([&] { return contains(logged_orders(db), "100/WORKING"); }))
      << ::testing::PrintToString(logged_orders(db));

  // The account-switch popup: the header moves, and the next order goes to the new account.
  tmux.keys("a");
  tmux.keys("j");
  tmux.keys("Enter");
  ASSERT_TRUE(screen_has("DU456  PAPER")) << tmux.capture();
  ASSERT_TRUE(screen_has("MSFT", 20s)) << tmux.capture();  // the next position poll
  tmux.keys("b");
  ASSERT_TRUE(screen_has("Order Entry")) << tmux.capture();
  tmux.keys("BTab");  // back to the symbol field, which holds the active symbol
  tmux.keys("BSpace BSpace BSpace BSpace BSpace");
  tmux.keys("MSFT");
  tmux.keys("Tab");
  tmux.keys("1");
  tmux.keys("Tab");
  tmux.keys("301");
  tmux.keys("Enter");
  const auto second = gateway.wait_for_request("3", 10s, 1);
  ASSERT_TRUE(second) << tmux.capture();
  EXPECT_EQ(*second, limit_order_frame(101, "MSFT", twslink::OrderAction::Buy, 1, 301, "DU456"));
  tmux.keys("Escape");

  // The gateway drops the socket: after the new handshake the terminal goes on.
  const std::size_t polls_before = [&] {
    std::size_t n = 0;
    for (const auto& f : gateway.received(0)) n += !f.empty() && f[0] == "61";
    return n;
  }();
  EXPECT_GE(polls_before, 2u);
  gateway.close_connection();
  ASSERT_TRUE(gateway.wait_for_request("71", 15s, 0, 1)) << read_file(stderr_file);
  EXPECT_TRUE(gateway.wait_for_request("61", 15s, 0, 1)) << "no position poll after the reconnect";
  gateway.run({frame(tf::open_order({.order_id = "101", .symbol = "MSFT", .quantity = 1, .limit_price = "301",
                                     .account = "DU456"})),
               frame(tf::order_status("101", "Filled", 1, 0, 301))});
  ASSERT_TRUE(fakes::wait_until([&] { return contains(logged_orders(db), "101/FILLED"); }))
      << ::testing::PrintToString(logged_orders(db));
  EXPECT_TRUE(screen_has("FILLED")) << tmux.capture();

  // The figures keep coming too: the P&L request is made again on the new connection. Back on
  // DU123 (the P&L thread's account) a new reply shows.
  const auto pnl_again = gateway.wait_for_request("92", 15s, 0, 1);
  ASSERT_TRUE(pnl_again) << read_file(stderr_file);
  tmux.keys("a");
  tmux.keys("k");
  tmux.keys("Enter");
  ASSERT_TRUE(screen_has("DU123  PAPER")) << tmux.capture();
  gateway.send(tf::pnl((*pnl_again)[1], 1, 44.5, 2));
  EXPECT_TRUE(screen_has("44.50")) << tmux.capture();

  // d ends the three worker threads, and the gateway sees the socket close.
  tmux.keys("d");
  ASSERT_TRUE(fakes::wait_until([&] {
    const std::string err = read_file(stderr_file);
    return err.find("[ibkr] position polling thread exited\n") != std::string::npos &&
           err.find("[ibkr] order stream thread exited\n") != std::string::npos &&
           err.find("[ibkr] P&L stream thread exited\n") != std::string::npos;
  }, 15s)) << read_file(stderr_file);
  EXPECT_TRUE(gateway.wait_for_close(1, 10s));
  EXPECT_TRUE(screen_has("DISCONNECTED")) << tmux.capture();

  tmux.keys("q");
  ASSERT_TRUE(screen_has("QUIT-STATUS-0", 10s)) << tmux.capture();
  fs::remove_all(dir);
}

}  // namespace
