// The terminal against our fake demo platform, in this process and on short
// clocks: connected with `c`, passes run by hand.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/credentials.h"
#include "core/dxtrade/connect.h"
#include "testing/dxtrade_fake/demo_platform.h"
#include "tui/handlers.h"
#include "tui/run_loop.h"
#include "tui_fixture.h"

namespace tui {

class DemoPlatformTest : public AppTest {
 protected:
  // Clocks short enough for a test; a test shortens more where it needs to.
  static core::dxtrade::SessionTiming short_timing() {
    using namespace std::chrono_literals;
    core::dxtrade::SessionTiming timing;
    timing.switch_settle_sleep = 0ms;
    timing.drain_duration = 200ms;
    timing.drain_read_timeout = 100ms;
    timing.route_write_wait = 100ms;
    timing.stream_read_timeout = 200ms;
    return timing;
  }

  // Runs passes until `done` holds or `limit` has gone by; says which.
  template <class Done>
  bool passes_until(Done done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      prepare_pass(app_);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // Connects to `platform` with `c` on `timing`: done once the broker is held.
  ::testing::AssertionResult connect_to(const fakes::DxTradeFake& platform, core::dxtrade::SessionTiming timing) {
    if (!core::save_credentials("demo", "demo")) return ::testing::AssertionFailure() << "credentials not saved";
    app_.config.broker.base_url = platform.base_url();
    app_.connect_backend = [timing](const core::Config& config, std::stop_token) {
      return core::dxtrade::connect_dxtrade(config, timing);
    };
    handle_main_key(app_, KeyEvent::character('c'));
    if (!passes_until([&] { return app_.broker != nullptr; }, std::chrono::seconds(20)))
      return ::testing::AssertionFailure() << "not connected: " << app_.status_message;
    return ::testing::AssertionSuccess();
  }

  // Connects as connect_to does and selects the demo's TSLA position, which
  // makes TSLA the active symbol.
  ::testing::AssertionResult connect_and_select_tsla(const fakes::DxTradeFake& platform,
                                                     core::dxtrade::SessionTiming timing) {
    if (auto connected = connect_to(platform, timing); !connected) return connected;
    const auto tsla_row = [&] {
      return std::ranges::find_if(app_.state.positions, [](const auto& p) { return p.symbol == "TSLA"; });
    };
    if (!passes_until([&] { return tsla_row() != app_.state.positions.end(); }, std::chrono::seconds(20)))
      return ::testing::AssertionFailure() << "connected without TSLA held: " << app_.status_message;
    app_.positions_table.selected = static_cast<std::size_t>(tsla_row() - app_.state.positions.begin());
    prepare_pass(app_);
    if (app_.active_symbol != "TSLA") return ::testing::AssertionFailure() << "active symbol " << app_.active_symbol.value_or("none");
    return ::testing::AssertionSuccess();
  }
};

}  // namespace tui
