// Orders per second through the order-logger thread (channel, raw_json, one
// implicit transaction per insert) beside a bare loop of the same prepared
// insert on the same kind of database. Target: the logger reaches 80 % of the
// bare loop. Both write fresh files in the temporary folder (TMPDIR): on a
// disk the WAL sync per commit dominates, on a RAM disk the logger's own cost shows.
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/ratio_reporter.h"
#include "core/order_log.h"

namespace {

namespace fs = std::filesystem;

constexpr int kOrders = 500;
constexpr int kBatch = 50;  // orders per Batch, about what one stream message carries

std::vector<core::Order> make_orders() {
  std::vector<core::Order> orders;
  for (int i = 0; i < kOrders; ++i) {
    orders.push_back(core::Order{
        .account = "ACC-1",
        .orderId = fmt::format("{}", 100000 + i),
        .orderCode = fmt::format("OC-{}", i),
        .version = 1 + i % 5,
        .clientOrderId = fmt::format("cli-{}", i),
        .actionCode = "NEW",
        .legCount = 1,
        .type = "LIMIT",
        .instrument = "AAPL",
        .status = "WORKING",
        .finalStatus = false,
        .side = i % 2 ? "BUY" : "SELL",
        .tif = "DAY",
        .legs = std::vector<core::OrderLeg>{{.instrument = "AAPL", .positionEffect = "OPENING", .price = 189.12,
                                             .legRatio = 1.0, .quantity = 100.0, .filledQuantity = 0.0,
                                             .remainingQuantity = 100.0}},
        .issueTime = "2026-12-15T14:30:00Z",
        .transactionTime = "2026-12-15T14:30:01Z",
        .orderChainId = fmt::format("chain-{}", i),
        .quantity = 100.0,
        .limitPrice = 189.12 + i * 0.01,
        .filledQuantity = 0.0,
        .remainingQuantity = 100.0,
        .timeInForce = "GTC",
    });
  }
  return orders;
}

const std::vector<core::Order>& orders() {
  static const std::vector<core::Order> all = make_orders();
  return all;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "order-log-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void BM_LoggerThread(benchmark::State& state) {
  const auto& all = orders();
  int run = 0;
  for (auto _ : state) {
    TempDir dir;
    const fs::path path = dir.path() / fmt::format("logger-{}.db", run++);
    auto start = std::chrono::steady_clock::now();
    auto [sender, receiver] = quinvane::make_channel<core::OrderLogMessage>();
    std::thread worker([&path, receiver = std::move(receiver)]() mutable {
      if (!core::order_logger_thread(path, std::move(receiver))) std::abort();
    });
    for (int i = 0; i < kOrders; i += kBatch) {
      core::log_orders(sender, "ACC-1", std::span(all).subspan(i, kBatch));
    }
    (void)sender.send(core::OrderLogMessage{core::OrderLogMessage::Stop{}});
    worker.join();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kOrders);
}

// What the database alone costs: on a thread of its own, open as the logger
// does, then per order build raw_json and run the same prepared insert with the
// same values, each in its own implicit transaction. Only the channel and the
// logger's own handling differ, so the ratio shows the logger's overhead.
void BM_BareInsertLoop(benchmark::State& state) {
  const auto& all = orders();
  const std::string insert_sql(core::order_log_insert_sql());
  const std::string create_sql(core::order_log_create_table_sql());
  auto text = [](sqlite3_stmt* s, int i, const std::optional<std::string>& v) {
    if (v) sqlite3_bind_text64(s, i, v->data(), v->size(), SQLITE_STATIC, SQLITE_UTF8);
    else sqlite3_bind_null(s, i);
  };
  auto real = [](sqlite3_stmt* s, int i, const std::optional<double>& v) {
    if (v) sqlite3_bind_double(s, i, *v);
    else sqlite3_bind_null(s, i);
  };
  int run = 0;
  for (auto _ : state) {
    TempDir dir;
    const fs::path path = dir.path() / fmt::format("bare-{}.db", run++);
    auto start = std::chrono::steady_clock::now();
    std::thread worker([&] {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db,
                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                        SQLITE_OPEN_EXRESCODE,
                    nullptr);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr);
    sqlite3_exec(db, create_sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db, insert_sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) std::abort();
    for (int k = 0; k < kOrders; ++k) {
      const auto& o = all[k];
      const std::string raw_json = core::order_raw_json(o).value_or("");
      sqlite3_bind_text(s, 1, "ACC-1", -1, SQLITE_STATIC);
      text(s, 2, o.orderId);
      text(s, 3, o.orderChainId);
      sqlite3_bind_int64(s, 4, *o.version);
      text(s, 5, o.instrument);
      text(s, 6, o.side);
      text(s, 7, o.type);
      text(s, 8, o.status);
      sqlite3_bind_int64(s, 9, *o.finalStatus ? 1 : 0);
      real(s, 10, o.quantity);
      real(s, 11, o.limitPrice);
      real(s, 12, o.averagePrice);
      real(s, 13, o.filledQuantity);
      text(s, 14, o.tif);
      text(s, 15, o.issueTime);
      text(s, 16, o.transactionTime);
      sqlite3_bind_text64(s, 17, raw_json.data(), raw_json.size(), SQLITE_STATIC, SQLITE_UTF8);
      if (sqlite3_step(s) != SQLITE_DONE) std::abort();
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
    }
    sqlite3_finalize(s);
    sqlite3_close_v2(db);
    });
    worker.join();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kOrders);
}

// Medians of several repetitions, as a busy machine makes single runs noisy.
BENCHMARK(BM_BareInsertLoop)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0)->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_LoggerThread)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0)->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Prints the logger's share of the bare loop's rate after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Aggregate || r.aggregate_name != "median") continue;
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rate_[r.run_name.function_name] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (rate_.count("BM_LoggerThread") && rate_.count("BM_BareInsertLoop") && rate_["BM_BareInsertLoop"] > 0) {
      double share = 100.0 * rate_["BM_LoggerThread"] / rate_["BM_BareInsertLoop"];
      std::printf("logger: %.0f orders/s, bare loop: %.0f orders/s, logger reaches %.1f %% of the bare loop "
                  "(target 80 %%): %s\n",
                  rate_["BM_LoggerThread"], rate_["BM_BareInsertLoop"], share, share >= 80.0 ? "met" : "NOT met");
    }
  }

 private:
  std::map<std::string, double> rate_;
};

}  // namespace

int main(int argc, char** argv) { return bench::run_with_ratios<RatioReporter>(argc, argv); }
