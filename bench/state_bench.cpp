// apply_event on the two hot paths of the run loop: a quote of a known symbol,
// and a whole order list. Targets: a known-symbol PriceUpdate under 1 µs with
// no allocation; an Orders event of 1,000 orders under 1 ms and at most twice
// the cost of copying the 1,000 records (BM_CopyThousandOrders is that yardstick).
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/state.h"

// The replaced operator new below pairs malloc with free, which g++ cannot see
// through once the operators are inlined into library code.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<long> allocations{0};
}  // namespace

// Counts every allocation of the program so the benchmarks can report it.
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using core::BrokerState;
namespace ev = core::events;

BrokerState state_with_quotes(int count) {
  BrokerState s;
  for (int i = 0; i < count; ++i) {
    std::string symbol = fmt::format("SYM{:04}", i);
    s.quotes.emplace(symbol, core::Quote{.bid = 1, .ask = 2, .last = 1.5, .symbol = symbol});
  }
  s.quotes.emplace("AAPL", core::Quote{.bid = 189.1, .symbol = "AAPL"});
  return s;
}

void BM_PriceUpdateKnownSymbol(benchmark::State& bench) {
  BrokerState s = state_with_quotes(500);
  double price = 189.0;
  const long before = allocations.load();
  for (auto _ : bench) {
    price += 0.01;
    core::apply_event(s, ev::PriceUpdate{{.bid = price, .ask = price + 0.02, .time = 1, .symbol = "AAPL"}});
    benchmark::DoNotOptimize(s.quotes);
  }
  bench.counters["allocs_per_event"] =
      benchmark::Counter(static_cast<double>(allocations.load() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PriceUpdateKnownSymbol);

std::vector<core::Order> thousand_orders() {
  std::vector<core::Order> orders;
  orders.reserve(1000);
  for (int i = 0; i < 1000; ++i) {
    orders.push_back(core::Order{
        .account = "PAPER-ACCOUNT-000123",
        .orderId = fmt::format("{}", 900000000000 + i),
        .orderCode = fmt::format("ORDER-CODE-{:08}", i),
        .version = 3,
        .clientOrderId = fmt::format("client-order-id-{:08}", i),
        .type = "LIMIT",
        .instrument = "AAPL",
        .status = "WORKING",
        .finalStatus = false,
        .side = "BUY",
        .tif = "DAY",
        .legs = std::vector<core::OrderLeg>{{.instrument = "AAPL", .positionEffect = "OPENING", .price = 189.1,
                                             .legRatio = 1, .quantity = 100}},
        .issueTime = "2026-12-15T14:30:00.000Z",
        .transactionTime = "2026-12-15T14:30:00.123Z",
        .orderChainId = fmt::format("chain-{:010}", i),
        .quantity = 100,
        .limitPrice = 189.1,
        .filledQuantity = 0,
        .remainingQuantity = 100,
        .createdTime = 1765809000000,
    });
  }
  return orders;
}

// The yardstick: one copy of the 1,000 records (and the release of the previous copy).
void BM_CopyThousandOrders(benchmark::State& bench) {
  const std::vector<core::Order> orders = thousand_orders();
  std::vector<core::Order> copy = orders;
  for (auto _ : bench) {
    copy = orders;
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_CopyThousandOrders)->Unit(benchmark::kMicrosecond);

// The event is built outside the timed part, as the back end builds it; the
// timed part is the apply, including the release of the list it replaces.
void BM_OrdersThousand(benchmark::State& bench) {
  const std::vector<core::Order> orders = thousand_orders();
  const core::Account account{.id = "PAPER-ACCOUNT-000123"};
  BrokerState s{.accounts = {account}, .orders = orders, .current_account = account};
  long counted = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    core::StateEvent event = ev::Orders{"PAPER-ACCOUNT-000123", orders};
    const long before = allocations.load();
    bench.ResumeTiming();
    core::apply_event(s, std::move(event));
    bench.PauseTiming();
    counted += allocations.load() - before;
    bench.ResumeTiming();
  }
  bench.counters["allocs_per_event"] = benchmark::Counter(static_cast<double>(counted), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_OrdersThousand)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
