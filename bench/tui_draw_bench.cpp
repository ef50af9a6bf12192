// Drawing cost of the main screen and the way to the first screen.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "channel/channel.h"
#include "tui/app.h"
#include "core/config.h"
#include "core/credentials.h"
#include "tui/draw.h"
#include "tui/run_loop.h"
#include "tui/terminal.h"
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

tui::App busy_app(int orders) {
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
  for (int i = 0; i < orders; ++i) app.state.orders.push_back(order(i));
  app.positions_table.selected = 42;
  app.orders_table.selected = static_cast<std::size_t>(orders * 3 / 4);
  app.active_symbol = "SYM42";
  app.state.quotes["SYM42"] = core::Quote{.bid = 10.0, .ask = 10.1, .last = 10.05, .symbol = "SYM42"};
  tui::prepare_pass(app);
  return app;
}

// The terminal's side of a frame without the output: what the ncurses backend
// does before it writes (one compare per cell, the frames swapped).
class DiffTerminal : public tui::Terminal {
 public:
  tui::TerminalSize size() override { return {200, 50}; }
  std::expected<void, std::string> present(tui::CellBuffer& buffer) override {
    std::size_t changed = 0;
    const bool full = previous_.width() != buffer.width() || previous_.height() != buffer.height();
    for (std::uint16_t y = 0; y < buffer.height(); ++y) {
      const auto now = buffer.row(y);
      const auto before = previous_.row(y);
      if (!full && tui::same_cells(now, before)) continue;
      for (std::uint16_t x = 0; x < buffer.width(); ++x)
        if (full || !(now[x] == before[x])) ++changed;
    }
    benchmark::DoNotOptimize(changed);
    std::swap(previous_, buffer);
    return {};
  }
  std::expected<std::optional<tui::InputEvent>, std::string> wait_event(std::chrono::milliseconds) override {
    return std::nullopt;
  }
  std::optional<tui::InputEvent> take_pending_event() override { return std::nullopt; }
  std::expected<void, std::string> restore() override { return {}; }

 private:
  tui::CellBuffer previous_;
};

void scaling(benchmark::internal::Benchmark* b) {
  for (int n : {100, 1000, 2000, 10000}) b->Arg(n);
  b->Complexity();
}

// A full redraw of the main screen: draw and present.
void BM_DrawMainScreen(benchmark::State& state) {
  tui::App app = busy_app(static_cast<int>(state.range(0)));
  DiffTerminal terminal;
  tui::CellBuffer buf(200, 50);
  for (auto _ : state) {
    if (buf.width() != 200 || buf.height() != 50) buf.resize(200, 50);
    else buf.reset();
    tui::draw_ui(buf, buf.area(), app);
    (void)terminal.present(buf);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_DrawMainScreen)->Apply(scaling)->Unit(benchmark::kMicrosecond);

// One pass of the run loop with nothing new (the wait returns at once): what
// the loop spends per refresh_ms besides the wait. core_share_at_100ms is that
// time over 100 ms (0.002 reads as 2m: 0.2 % of a core). Caches are warm here;
// bench/idle_usage.sh measures the real process and is the figure that counts.
void BM_IdlePass(benchmark::State& state) {
  tui::App app = busy_app(static_cast<int>(state.range(0)));
  DiffTerminal terminal;
  tui::LoopFrame frame;
  (void)tui::run_pass(app, terminal, frame, std::chrono::milliseconds(0));
  for (auto _ : state) {
    auto quit = tui::run_pass(app, terminal, frame, std::chrono::milliseconds(0));
    benchmark::DoNotOptimize(quit);
  }
  state.SetComplexityN(state.range(0));
  state.counters["core_share_at_100ms"] =
      benchmark::Counter(static_cast<double>(state.iterations()) / 10.0, benchmark::Counter::kIsRate |
                                                                            benchmark::Counter::kInvert);
}
BENCHMARK(BM_IdlePass)->Apply(scaling)->Unit(benchmark::kMicrosecond);

// The same pass after the caches were flushed, as after a real wait.
void BM_IdlePassColdCaches(benchmark::State& state) {
  tui::App app = busy_app(static_cast<int>(state.range(0)));
  DiffTerminal terminal;
  tui::LoopFrame frame;
  (void)tui::run_pass(app, terminal, frame, std::chrono::milliseconds(0));
  std::vector<char> flush(64u << 20, 1);
  for (auto _ : state) {
    state.PauseTiming();
    for (std::size_t i = 0; i < flush.size(); i += 64) flush[i] = static_cast<char>(flush[i] + 1);
    benchmark::ClobberMemory();
    state.ResumeTiming();
    auto quit = tui::run_pass(app, terminal, frame, std::chrono::milliseconds(0));
    benchmark::DoNotOptimize(quit);
  }
  state.SetComplexityN(state.range(0));
}
// Fixed iterations: each flush takes far longer than the pass it precedes.
BENCHMARK(BM_IdlePassColdCaches)->Arg(2000)->Arg(10000)->Iterations(200)->Unit(benchmark::kMicrosecond);

// A pass on which one order changed: the event applied, the orders merged and
// sorted, the realized P&L rebuilt, the screen drawn and presented.
void BM_PassWithOrderUpdate(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  tui::App app = busy_app(n);
  auto [sender, receiver] = quinvane::make_channel<core::StateEvent>();
  app.event_receiver = std::move(receiver);
  DiffTerminal terminal;
  tui::LoopFrame frame;
  (void)tui::run_pass(app, terminal, frame, std::chrono::milliseconds(0));
  // The back end's list: it shares its records with the lists it sent.
  core::OrderList orders = app.state.orders;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto place = static_cast<std::size_t>(round++ % n);
    core::Order changed = orders[place];
    changed.filledQuantity = round;
    orders.replace(place, std::move(changed));
    (void)sender.send(core::events::Orders{"A1", orders});
    state.ResumeTiming();
    auto quit = tui::run_pass(app, terminal, frame, std::chrono::milliseconds(0));
    benchmark::DoNotOptimize(quit);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_PassWithOrderUpdate)->Apply(scaling)->Unit(benchmark::kMicrosecond);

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
