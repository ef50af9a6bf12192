// How long an order update takes from the wire to the event channel: the fake TWS writes one
// OrderStatus frame for an order the order stream has seen, and the time runs until the
// order stream thread's Orders event is received. Between updates the benchmark waits a gap
// that moves through 0-99 ms (outside the measured time), so an update meets the thread at
// every point of an idle wait, as a fill from the exchange would.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>

#include "channel/channel.h"
#include "core/ibkr/broker.h"
#include "core/ibkr/orders.h"
#include "core/state.h"
#include "testing/fake_tws/tws_frames.h"
#include "testing/fake_tws/tws_server.h"
#include "twslink/client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace tf = fakes::tws_frames;

// The next Orders event within the limit; false when none came.
bool receive_orders(quinvane::Receiver<core::StateEvent>& events, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    auto event = events.receive_for(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!event) return false;
    if (std::holds_alternative<core::events::Orders>(*event)) return true;
  }
  return false;
}

void BM_OrderStatusToOrdersEvent(benchmark::State& state) {
  fakes::TwsServer server;
  auto client = twslink::TwsClient::connect(server.address(), 1);
  if (!client) {
    state.SkipWithError(client.error().text().c_str());
    return;
  }
  auto updates = (*client)->order_update_stream();
  if (!updates) {
    state.SkipWithError(updates.error().text().c_str());
    return;
  }
  auto flag = core::ibkr::make_shutdown_flag();
  auto broker = std::make_shared<core::ibkr::IbkrBroker>(flag, *client, "DU123");
  auto [sender, events] = quinvane::make_channel<core::StateEvent>();
  std::thread stream([updates = std::move(*updates), broker, sender = std::move(sender), flag]() mutable {
    core::ibkr::order_stream_thread(std::move(updates), std::move(broker), std::move(sender), std::move(flag));
  });

  server.send(tf::open_order({.order_id = "1", .quantity = 1000}));
  if (!receive_orders(events, 5s)) state.SkipWithError("no event for the OpenOrder");

  std::vector<double> samples;
  int k = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds((k * 37) % 100));
    const auto start = Clock::now();
    server.send(tf::order_status("1", "Submitted", k, 1000 - k, 150));
    if (!receive_orders(events, 5s)) {
      state.SkipWithError("no event for the OrderStatus");
      break;
    }
    const std::chrono::duration<double> took = Clock::now() - start;
    state.SetIterationTime(took.count());
    samples.push_back(took.count() * 1e6);
    ++k;
  }

  flag->store(true);
  stream.join();
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters["p50_us"] = samples[samples.size() / 2];
  state.counters["p90_us"] = samples[samples.size() * 9 / 10];
  state.counters["max_us"] = samples.back();
}
BENCHMARK(BM_OrderStatusToOrdersEvent)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(100);

}  // namespace

BENCHMARK_MAIN();
