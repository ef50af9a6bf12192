// The order operations end to end: the quinvane-tui binary under a private
// tmux server, connected to the demo platform on loopback. Needs a D-Bus
// session with an unlocked keyring (the login goes through the credential
// store) and the binary built beside this test's folder.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/dxtrade_fake/demo_platform.h"
#include "testing/dxtrade_fake/fake_platform.h"
#include "testing/support/tmux_session.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::StreamStep;

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, so a wait
// that polls stderr before the binary has written anything simply keeps waiting.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// (order_id, version, status) rows of the order log.
std::vector<std::string> logged_orders(const fs::path& db) {
  // Gives an empty list while the database does not exist yet, so wait_until can poll this before
  // the binary creates the file. The file is opened read-only, so the test never creates or
  // changes it.
  std::vector<std::string> rows;
  if (!fs::exists(db)) return rows;
  sqlite3* handle = nullptr;
  // sqlite3_open_v2 can hand back a handle even when it fails, so the failure path closes it too.
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(handle);
    return rows;
  }
  // While the binary holds a write lock, a read waits up to 2 s instead of failing at once with
  // SQLITE_BUSY.
  sqlite3_busy_timeout(handle, 2000);
  sqlite3_stmt* stmt = nullptr;
  // Ordering by id keeps rows in the order they were written, so a version 1 row comes before the
  // version 2 row of the same order.
  if (sqlite3_prepare_v2(handle, "SELECT order_id, version, status FROM orders ORDER BY id", -1, &stmt, nullptr) ==
      SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      auto text = [&](int i) {
        const auto* t = sqlite3_column_text(stmt, i);
        // A NULL column becomes the text "NULL", so a row is always three joined parts that can be
        // compared as one string.
        return t != nullptr ? std::string(reinterpret_cast<const char*>(t)) : std::string("NULL");
      };
      // Each row reads like "D-1/1/WORKING": order id, version and status joined with slashes.
      rows.push_back(text(0) + "/" + text(1) + "/" + text(2));
    }
  }
  // When prepare failed, stmt is still null and sqlite3_finalize does nothing with it.
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
  return rows;
}

// Drives the terminal binary through keys sent to a tmux pane and checks three things: what the
// platform fake received, what the screen shows and the rows the binary writes to its order log.
// The steps run in order because each one needs the screen state the step before it left: connect,
// select TSLA, hotkey buy, cancel, then order entry.
TEST(DxTradeOrdersEndToEnd, HotkeyBuyCancelAndOrderEntry) {
  // Without a session bus the credential store cannot be reached, so the test is skipped rather
  // than failed.
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no private D-Bus session";
  // The binary's name is appended to the parent of the folder that holds this test executable. For
  // /b/tests/t that gives /b/ plus the binary's name.
  const fs::path binary = fs::canonical("/proc/self/exe").parent_path().parent_path() / "quinvane-tui";
  if (!fs::exists(binary)) GTEST_SKIP() << "the terminal binary is not built: " << binary;

  // The process id in the folder name keeps concurrent runs apart. remove_all clears anything left
  // by an earlier run that had the same id.
  const fs::path dir = fs::temp_directory_path() / ("dxops-e2e-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // HOME and APPDATA point into this folder, so the order database lands at the db path built
  // below and not in the user's real home.
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "appdata");

  fakes::DxTradeFake platform;
  fakes::DemoAccount demo(platform);
  // This id must be the requestId suffix and the tracking header of the hotkey order checked
  // below.
  const std::string tracking = "0f8fad5b-d9cb-469f-a165-000000000001";  // the demo's first stream

  const fs::path config = dir / "config.toml";
  // The config points the binary at the fake's loopback URL and sends its debug log into the test
  // folder.
  std::ofstream(config) << "[broker]\nbase_url = \"" << platform.base_url()
                        << "\"\nusername = \"trader\"\npassword = \"demo-pass\"\n[tui]\ndebug_log = \""
                        << (dir / "debug.log").string() << "\"\n";
  const fs::path stderr_file = dir / "stderr.txt";
  const fs::path db = dir / "home" / ".local" / "share" / "quinvane" / "orders.db";

  fakes::TmuxSession tmux("quinvane-dxops-e2e-" + std::to_string(::getpid()));
  // stderr goes to a file so the order log lines can be read after quitting. The trailing sleep
  // keeps the pane open after the binary exits.
  const std::string command = "env HOME=" + (dir / "home").string() + " APPDATA=" + (dir / "appdata").string() +
                              " DBUS_SESSION_BUS_ADDRESS=" + std::getenv("DBUS_SESSION_BUS_ADDRESS") +
                              " TERM=tmux-256color " + binary.string() + " -c " + config.string() + " 2>" +
                              stderr_file.string() + "; sleep 60";
  // -f /dev/null keeps any user tmux config out. The fixed 200x50 size makes the text searched for
  // below fit on the screen.
  ASSERT_EQ(tmux.cmd("-f /dev/null new-session -d -x 200 -y 50 \"" + command + "\""), 0);
  // DISCONNECTED is the screen shown before any login, so keys sent after this reach a running
  // interface.
  ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find("DISCONNECTED") != std::string::npos; })) << tmux.capture();

  // The login goes through the keyring and loads the demo's two positions, so this wait allows up
  // to 30 s.
  tmux.keys("c");
  ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find("Positions (2)") != std::string::npos; }, 30s))
      << tmux.capture() << read_file(stderr_file);
  ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find("Connected to dxtrade") != std::string::npos; }))
      << tmux.capture();

  // Make TSLA (the last position) the active symbol, then give it a quote under
  // the demo's own, so that the buy below stays working there.
  tmux.keys("k");
  // The quote is pushed only after the binary has sent its market data subscription, so the stream
  // has a subscriber for it.
  ASSERT_TRUE(fakes::wait_until([&] { return !platform.requests_to("/api/marketdata").empty(); })) << tmux.capture();
  platform.push(StreamStep::text(R"({"type":"QUOTE","body":[{"symbol":"TSLA","bid":200.0,"ask":200.1}]})"));
  // The ask of 200.1 is shown with two decimals as 200.10, and that is the price the hotkey below
  // uses.
  ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find("200.10") != std::string::npos; })) << tmux.capture();

  // The default "Shift+!" binding: limit buy of 1 at the ask.
  tmux.keys("'!'");
  // Waiting for exactly one order request also shows that the hotkey placed only one order.
  ASSERT_TRUE(fakes::wait_until([&] { return platform.requests_to("/api/orders/single").size() == 1; })) << tmux.capture();
  const auto pre_checks = platform.requests_to("/api/prospectiveMetrics/orders/single");
  const auto orders = platform.requests_to("/api/orders/single");
  ASSERT_EQ(pre_checks.size(), 1u);
  // The pre-check must carry the very bytes of the order it precedes.
  EXPECT_EQ(pre_checks[0].body, orders[0].body);
  // The requestId must be gwt-uid-, a four-digit number from 1000 to 9999, a dash and the stream's
  // tracking id. The limitPrice of 200.1 is the ask pushed above.
  const std::regex hotkey_body(
      R"(\{"accountId":"DEMO1","additionalParameters":\{"DXBRO_ROUTING":"SMART"\},)"
      R"("legs":\[\{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"TSLA"\}\],"limitPrice":200\.1,)"
      R"("orderSide":"BUY","orderType":"LIMIT","quantity":1,"requestId":"gwt-uid-[1-9][0-9]{3}-)" +
      tracking + R"(","timeInForce":"DAY"\})");
  EXPECT_TRUE(std::regex_match(orders[0].body, hotkey_body)) << orders[0].body;
  EXPECT_EQ(orders[0].header("X-Atmosphere-tracking-id"), tracking);
  EXPECT_EQ(orders[0].header("X-CSRF-Token"), "demo-token");
  // The status line echoes the side, symbol, quantity, price and the platform's raw answer.
  ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find(R"(Buy TSLA ×1 @ 200.10 → {"orderId":"D-1"})") != std::string::npos; }))
      << tmux.capture();

  // The platform confirms it on the stream; no quote crosses it here (the
  // demo's quotes move only on a tick).
  ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find("Orders (3)") != std::string::npos; })) << tmux.capture();
  // The confirmed order must reach the log as version 1 in state WORKING.
  ASSERT_TRUE(fakes::wait_until([&] {
    for (const auto& row : logged_orders(db))
      if (row == "D-1/1/WORKING") return true;
    return false;
  })) << ::testing::PrintToString(logged_orders(db));

  // The newest order is the first row of the orders table: x cancels it.
  tmux.keys("Tab");
  tmux.keys("x");
  ASSERT_TRUE(fakes::wait_until([&] { return platform.requests_to("/api/orders/cancel").size() == 1; })) << tmux.capture();
  const auto cancel = platform.requests_to("/api/orders/cancel")[0];
  EXPECT_EQ(cancel.method, "DELETE");
  // The cancel names the order chain in the query string and carries no body.
  EXPECT_EQ(cancel.target, "/api/orders/cancel?accountId=DEMO1&orderChainId=D-1");
  ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find("Cancelling D-1") != std::string::npos; })) << tmux.capture();
  // The cancel adds a second row, version 2 CANCELED, rather than rewriting the first.
  ASSERT_TRUE(fakes::wait_until([&] {
    for (const auto& row : logged_orders(db))
      if (row == "D-1/2/CANCELED") return true;
    return false;
  })) << ::testing::PrintToString(logged_orders(db));
  ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find("CANCELED") != std::string::npos; })) << tmux.capture();

  // The order-entry popup on the selected order's symbol, price taken from the ask.
  tmux.keys("b");
  ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find("200.10") != std::string::npos; })) << tmux.capture();
  // Typing 5 sets the quantity and Enter submits the order, which becomes the second order
  // request, at index 1.
  tmux.keys("5");
  tmux.keys("Enter");
  ASSERT_TRUE(fakes::wait_until([&] { return platform.requests_to("/api/orders/single").size() == 2; })) << tmux.capture();
  const auto entry = nlohmann::json::parse(platform.requests_to("/api/orders/single")[1].body);
  EXPECT_EQ(entry.at("orderType"), "LIMIT");
  EXPECT_EQ(entry.at("orderSide"), "BUY");
  EXPECT_EQ(entry.at("timeInForce"), "DAY");
  EXPECT_EQ(entry.at("quantity"), 5);
  // The quantity must go out as a JSON integer, 5, not as 5.0.
  EXPECT_TRUE(entry.at("quantity").is_number_integer());
  EXPECT_EQ(entry.at("limitPrice"), 200.1);
  EXPECT_EQ(entry.at("legs").at(0).at("symbol"), "TSLA");
  EXPECT_EQ(entry.at("accountId"), "DEMO1");

  // Escape closes the popup and q quits. The wait for the "(order)" line means stderr has the
  // order's log lines before they are read.
  tmux.keys("Escape");
  tmux.keys("q");
  ASSERT_TRUE(fakes::wait_until([&] { return read_file(stderr_file).find("(order)") != std::string::npos; }));
  const std::string err = read_file(stderr_file);
  EXPECT_NE(err.find("[order] POST " + platform.base_url() + "/api/prospectiveMetrics/orders/single (pre-check)\n"),
            std::string::npos)
      << err;
  // The demo answers the pre-check with {}, which holds no resultingBP, so the raw body is logged.
  EXPECT_NE(err.find("[order] pre-check response: {}\n"), std::string::npos) << err;
  // A failed ASSERT returns before this line, which leaves the folder in place for inspection.
  fs::remove_all(dir);
}

}  // namespace
