// Replies per second from the socket through the router's reading thread into a request
// channel: the fake server writes a batch of PnL frames for one request id, the benchmark
// reads them from the request's stream.
#include <string>

#include <benchmark/benchmark.h>

#include "twslink/client.h"
#include "testing/fake_tws/tws_server.h"

namespace {

void BM_RouteRepliesToRequestChannel(benchmark::State& state) {
  fakes::TwsServer server;
  auto client = twslink::TwsClient::connect(server.address(), 1);
  if (!client) {
    state.SkipWithError(client.error().text().c_str());
    return;
  }
  auto stream = (*client)->send_request(9000, twslink::RequestMessage({"92", "9000", "DU1", ""}));
  if (!stream) {
    state.SkipWithError(stream.error().text().c_str());
    return;
  }
  const int batch = static_cast<int>(state.range(0));
  std::string bytes;
  for (int k = 0; k < batch; ++k)
    bytes += twslink::length_prefixed(twslink::encode_fields({"94", "9000", "12.5", "-3.25", "100.75"}));
  for (auto _ : state) {
    server.run({fakes::raw(bytes)});
    for (int k = 0; k < batch; ++k) {
      auto reply = stream->next();
      if (!reply || !*reply) {
        state.SkipWithError("stream ended");
        return;
      }
      benchmark::DoNotOptimize(reply);
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_RouteRepliesToRequestChannel)->Arg(1000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
