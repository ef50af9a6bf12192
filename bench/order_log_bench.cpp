// How long the connect's list of a day (35,000 order versions) takes to reach
// orders.db through the order-logger thread (channel, raw_json, the logger's
// own handling), beside a bare batched write of the same rows: one prepared
// insert, in one transaction, into the same table on the same disk. Target:
// the logger within 5 times the bare write plus a second. A stream's small
// batches (50 versions) are measured too. Every run writes a fresh file in
// the temporary folder (TMPDIR), so run it with TMPDIR on the disk that holds
// the terminal's home.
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

// The day: 7,000 orders of 5 versions each.
constexpr int kDayOrders = 7'000;
constexpr int kVersionsPerOrder = 5;
constexpr int kOrders = kDayOrders * kVersionsPerOrder;
constexpr int kStreamBatch = 50;  // orders per Batch, about what one stream message carries

std::vector<core::Order> make_orders() {
  std::vector<core::Order> orders;
  orders.reserve(kOrders);
  for (int n = 0; n < kDayOrders; ++n) {
    for (int v = 1; v <= kVersionsPerOrder; ++v) {
      const bool last = v == kVersionsPerOrder;
      orders.push_back(core::Order{
          .account = "ACC-1",
          .orderId = fmt::format("{}", 100000 + n),
          .orderCode = fmt::format("OC-{}", n),
          .version = v,
          .clientOrderId = fmt::format("cli-{}", n),
          .actionCode = v == 1 ? "NEW" : "REPLACE",
          .legCount = 1,
          .type = "LIMIT",
          .instrument = "AAPL",
          .status = last ? "COMPLETED" : "WORKING",
          .finalStatus = last,
          .side = n % 2 ? "BUY" : "SELL",
          .tif = "DAY",
          .legs = std::vector<core::OrderLeg>{{.instrument = "AAPL", .positionEffect = "OPENING", .price = 189.12,
                                               .legRatio = 1.0, .quantity = 100.0,
                                               .filledQuantity = last ? 100.0 : 0.0,
                                               .remainingQuantity = last ? 0.0 : 100.0}},
          .issueTime = "2026-12-15T14:30:00Z",
          .transactionTime = fmt::format("2026-12-15T14:{:02}:{:02}Z", 30 + v, n % 60),
          .orderChainId = fmt::format("chain-{}", n),
          .quantity = 100.0,
          .limitPrice = 189.12 + (n % 100) * 0.01,
          .filledQuantity = last ? 100.0 : 0.0,
          .remainingQuantity = last ? 0.0 : 100.0,
          .timeInForce = "GTC",
      });
    }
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

// The logger from the first hand-over until its thread ended after Stop:
// everything is in orders.db then. `batch` versions a hand-over; the connect
// hands the whole list over at once.
void run_logger(benchmark::State& state, int batch) {
  const auto& all = orders();
  const core::OrderList day(all);
  int run = 0;
  for (auto _ : state) {
    TempDir dir;
    const fs::path path = dir.path() / fmt::format("logger-{}.db", run++);
    auto start = std::chrono::steady_clock::now();
    auto [sender, receiver] = quinvane::make_channel<core::OrderLogMessage>();
    std::thread worker([&path, receiver = std::move(receiver)]() mutable {
      if (!core::order_logger_thread(path, std::move(receiver))) std::abort();
    });
    if (batch >= kOrders) {
      core::log_orders(sender, "ACC-1", day);
    } else {
      for (int i = 0; i < kOrders; i += batch) core::log_orders(sender, "ACC-1", std::span(all).subspan(i, batch));
    }
    (void)sender.send(core::OrderLogMessage{core::OrderLogMessage::Stop{}});
    worker.join();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kOrders);
}

void BM_LoggerDay(benchmark::State& state) { run_logger(state, kOrders); }
void BM_LoggerStreamBatches(benchmark::State& state) { run_logger(state, kStreamBatch); }

// What the database alone costs: on a thread of its own, open as the logger
// does, then in one transaction per order build raw_json and run the same
// prepared insert with the same values, and close. Only the channel and the
// logger's own handling differ, so the ratio shows the logger's overhead.
void BM_BareBatchedWrite(benchmark::State& state) {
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
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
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
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    sqlite3_finalize(s);
    sqlite3_close_v2(db);
    });
    worker.join();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kOrders);
}

// Medians of several repetitions, as a busy machine makes single runs noisy.
BENCHMARK(BM_BareBatchedWrite)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_LoggerDay)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_LoggerStreamBatches)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Prints, after the table, each logger run's rate and time beside the bare
// write's, and whether the day meets its target.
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
    const double bare = rate_["BM_BareBatchedWrite"];
    if (bare <= 0) return;
    const double bare_s = kOrders / bare;
    for (const char* name : {"BM_LoggerDay", "BM_LoggerStreamBatches"}) {
      const double rate = rate_[name];
      if (rate <= 0) continue;
      const double seconds = kOrders / rate;
      std::printf("%s: %.0f orders/s (%.2f s for %d), bare batched write: %.0f orders/s (%.2f s), ratio %.1f\n",
                  name, rate, seconds, kOrders, bare, bare_s, seconds / bare_s);
    }
    if (const double day = rate_["BM_LoggerDay"]; day > 0) {
      const double target = 5 * bare_s + 1.0;
      std::printf("the day reaches orders.db in %.2f s, target 5 x %.2f s + 1 s = %.2f s: %s\n", kOrders / day,
                  bare_s, target, kOrders / day <= target ? "met" : "NOT met");
    }
  }

 private:
  std::map<std::string, double> rate_;
};

}  // namespace

int main(int argc, char** argv) { return bench::run_with_ratios<RatioReporter>(argc, argv); }
