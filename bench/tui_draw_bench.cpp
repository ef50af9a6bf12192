// Drawing cost of the main screen and the way to the first screen.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "tui/app.h"
#include "core/config.h"
#include "core/credentials.h"
#include "tui/draw.h"
#include "tui/run_loop.h"
#include "testing/support/fake_broker.h"
#include "testing/support/memory_credential_store.h"

namespace {

core::Order order(int i) {
  core::Order o;
  o.orderChainId = "chain-" + std::to_string(i);
  o.orderId = o.orderChainId;
  o.instrument = "SYM" + std::to_string(i % 100);
  o.side = i % 2 == 0 ? "BUY" : "SELL";
  o.type = "LIMIT";
  o.status = i % 5 == 0 ? "WORKING" : "FILLED";
  o.quantity = 100;
  o.filledQuantity = 100;
  o.limitPrice = 10.0 + i % 7;
  o.averagePrice = 10.0 + i % 11;
  char time[32];
  std::snprintf(time, sizeof time, "2024-05-01T%02d:%02d:%02dZ", 9 + i / 3600 % 8, i / 60 % 60, i % 60);
  o.transactionTime = time;
  o.legs = std::vector<core::OrderLeg>{core::OrderLeg{.positionEffect = std::string(i % 3 == 0 ? "CLOSING" : "OPENING")}};
  return o;
}

tui::App busy_app() {
  core::use_credential_store(std::make_shared<fakes::MemoryCredentialStore>());
  core::Config config;
  config.broker.base_url = "https://demo.example";
  config.hotkeys = core::default_hotkeys();
  tui::App app = tui::App::make(config);
  app.broker = std::make_shared<fakes::FakeBroker>("dxtrade");
  app.broker_label = "dxtrade";
  app.state.accounts = {core::Account{.id = "A1", .paperMoney = true}, core::Account{.id = "A2"}};
  app.state.current_account = app.state.accounts[0];
  app.state.metrics = core::AccountMetrics{.openPl = -12.5, .equity = 25000, .stockBuyingPower = 50000};
  for (int i = 0; i < 100; ++i)
    app.state.positions.push_back(core::Position{.quantity = i - 50.0, .cost = 1000, .costBasis = 990,
                                                 .symbol = "SYM" + std::to_string(i)});
  for (int i = 0; i < 2000; ++i) app.state.orders.push_back(order(i));
  app.merge_orders();
  app.order_map_account = "A1";
  app.positions_table.selected = 42;
  app.orders_table.selected = 1500;
  app.active_symbol = "SYM42";
  app.state.quotes["SYM42"] = core::Quote{.bid = 10.0, .ask = 10.1, .last = 10.05, .symbol = "SYM42"};
  return app;
}

void BM_DrawMainScreen(benchmark::State& state) {
  tui::App app = busy_app();
  tui::CellBuffer buf(200, 50);
  for (auto _ : state) {
    buf.reset();
    tui::draw_ui(buf, buf.area(), app);
    benchmark::DoNotOptimize(buf.cell(0, 0));
  }
}
BENCHMARK(BM_DrawMainScreen)->Unit(benchmark::kMillisecond);

// One idle pass (nothing arrives): what the run loop spends per refresh_ms
// besides the wait. core_share_at_100ms is that time over 100 ms (0.006 reads
// as 6m: 0.6 % of a core).
void BM_IdlePass(benchmark::State& state) {
  tui::App app = busy_app();
  tui::CellBuffer buf(200, 50);
  for (auto _ : state) {
    tui::prepare_pass(app);
    buf.reset();
    tui::draw_ui(buf, buf.area(), app);
    benchmark::DoNotOptimize(buf.cell(0, 0));
  }
  state.counters["core_share_at_100ms"] =
      benchmark::Counter(static_cast<double>(state.iterations()) / 10.0, benchmark::Counter::kIsRate |
                                                                            benchmark::Counter::kInvert);
}
BENCHMARK(BM_IdlePass)->Unit(benchmark::kMillisecond);

// From reading the configuration file to the first drawn screen (the
// terminal's own set-up excluded: there is no terminal here).
void BM_StartupToFirstScreen(benchmark::State& state) {
  core::use_credential_store(std::make_shared<fakes::MemoryCredentialStore>());
  const auto path = std::filesystem::temp_directory_path() / ("tui-bench-" + std::to_string(::getpid()) + ".toml");
  std::ofstream(path) << "[broker]\nbase_url = \"https://demo.example\"\n[tui]\nrefresh_ms = 100\n";
  for (auto _ : state) {
    auto config = core::load_config(path);
    tui::App app = tui::App::make(std::move(*config));
    tui::prepare_pass(app);
    tui::CellBuffer buf(200, 50);
    tui::draw_ui(buf, buf.area(), app);
    benchmark::DoNotOptimize(buf.cell(0, 0));
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_StartupToFirstScreen)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
