// Shared fixture of the front-end tests: an App with a scripted broker, an
// in-memory credential store, and a temporary HOME.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "tui/app.h"
#include "testing/support/fake_broker.h"
#include "testing/support/memory_credential_store.h"

namespace tui {

// The order id is set equal to the chain id, so a test that names one order names both; every
// order is a LIMIT of 10 at 1.5.
inline core::Order make_order(std::string chain, std::string symbol, std::string time, std::string status = "WORKING",
                              std::string side = "BUY") {
  core::Order o;
  o.orderChainId = std::move(chain);
  o.orderId = o.orderChainId;
  o.instrument = std::move(symbol);
  o.transactionTime = std::move(time);
  o.status = std::move(status);
  o.side = std::move(side);
  o.type = "LIMIT";
  o.quantity = 10;
  o.limitPrice = 1.5;
  return o;
}

// cost and costBasis are fixed, so only the symbol, quantity and uid differ between positions.
inline core::Position make_position(std::string symbol, double qty, std::optional<std::string> uid = std::nullopt) {
  core::Position p;
  p.symbol = std::move(symbol);
  p.quantity = qty;
  p.uid = std::move(uid);
  p.cost = 100.0;
  p.costBasis = 99.5;
  return p;
}

// A made account is paper money unless the caller passes otherwise, and has no account code by
// default.
inline core::Account make_account(std::string id, std::optional<bool> paper = true, std::optional<std::string> code = {}) {
  core::Account a;
  a.id = std::move(id);
  a.accountCode = std::move(code);
  a.paperMoney = paper;
  return a;
}

// Text mode, unlike read_all in the stderr tests, which reads in binary.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class AppTest : public ::testing::Test {
 protected:
  // The order matters: the credential store is installed and HOME and APPDATA are moved into the
  // temporary folder before App::make runs, so whatever the App reads or writes under them stays
  // inside that folder. An unset variable is recorded as nullopt, which TearDown uses to unset it
  // again.
  void SetUp() override {
    store_ = std::make_shared<fakes::MemoryCredentialStore>();
    core::use_credential_store(store_);
    char tmpl[] = "/tmp/tui-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    const char* home = std::getenv("HOME");
    if (home != nullptr) old_home_ = home;
    const char* appdata = std::getenv("APPDATA");
    if (appdata != nullptr) old_appdata_ = appdata;
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("APPDATA", (dir_ / "appdata").c_str(), 1);
    close_debug_log();
    core::Config config;
    config.broker.base_url = "https://demo.example";
    config.hotkeys = core::default_hotkeys();
    app_ = App::make(config);
    // Order loggers are recorded, not started: a quit has none to wait for.
    app_.spawn_order_logger = [this](std::filesystem::path path, core::OrderLogReceiver rx,
                                     core::OrderLogFailureSender failures,
                                     std::shared_ptr<core::OrderLoggerTally> tally) {
      // The receiver and the failure sender are kept in the fixture, so tests can read what the
      // App sent each logger; returning an empty expected reports the spawn as successful.
      tally->finish();
      logger_paths_.push_back(std::move(path));
      logger_inboxes_.push_back(std::move(rx));
      logger_failures_.push_back(std::move(failures));
      return std::expected<void, std::string>{};
    };
  }
  // Undoes SetUp in reverse; remove_all takes an error_code, so a failed cleanup does not throw
  // out of TearDown.
  void TearDown() override {
    close_debug_log();
    core::use_credential_store(nullptr);
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    else ::unsetenv("HOME");
    if (old_appdata_) ::setenv("APPDATA", old_appdata_->c_str(), 1);
    else ::unsetenv("APPDATA");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Replaces whatever broker the App had with a new fake and returns it, so the test can script
  // its answers and inspect its calls.
  std::shared_ptr<fakes::FakeBroker> connect_fake() {
    auto broker = std::make_shared<fakes::FakeBroker>("dxtrade");
    app_.broker = broker;
    app_.broker_label = "dxtrade";
    return broker;
  }

  // Everything one logger inbox holds right now.
  std::vector<core::OrderLogMessage> drain_logger(std::size_t index) {
    // try_receive does not wait, so this returns only what is queued now; at throws if no logger
    // was spawned at that index.
    std::vector<core::OrderLogMessage> out;
    while (auto m = logger_inboxes_.at(index).try_receive()) out.push_back(std::move(*m));
    return out;
  }

  std::shared_ptr<fakes::MemoryCredentialStore> store_;
  std::filesystem::path dir_;
  std::optional<std::string> old_home_;
  std::optional<std::string> old_appdata_;
  App app_;
  // The three logger vectors are filled together, one entry per spawn, so the same index refers to
  // the same logger in each.
  std::vector<std::filesystem::path> logger_paths_;
  std::vector<core::OrderLogReceiver> logger_inboxes_;
  std::vector<core::OrderLogFailureSender> logger_failures_;
};

}  // namespace tui
