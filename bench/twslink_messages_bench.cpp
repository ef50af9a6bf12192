// Frames per second through the message model: building and framing a PlaceOrder-sized
// request, and splitting a 128-field OpenOrder payload into a ResponseMessage.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "twslink/connection/utf8.h"
#include "twslink/messages.h"

namespace {

void BM_EncodePlaceOrder(benchmark::State& state) {
  for (auto _ : state) {
    twslink::RequestMessage m;
    m.push_message_id(twslink::OutgoingMessageId::PlaceOrder);
    m.push_int(1042);
    m.push_int(0);
    m.push_str("AAPL");
    m.push_str("STK");
    for (int k = 0; k < 30; ++k) m.push_str("");
    m.push_str("BUY");
    m.push_double(100.0);
    m.push_str("LMT");
    m.push_double(189.12);
    m.push_optional_double(std::nullopt);
    for (int k = 0; k < 60; ++k) {
      if (k % 3 == 0) m.push_bool(false);
      else if (k % 3 == 1) m.push_optional_int(std::nullopt);
      else m.push_double(0.25 * k);
    }
    auto framed = twslink::length_prefixed(twslink::encode_message(m));
    benchmark::DoNotOptimize(framed);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodePlaceOrder);

std::string open_order_payload() {
  std::vector<std::string> fields = {"5", "1042", "265598", "AAPL", "STK", "", "0", "?", "", "SMART", "USD", "AAPL",
                                     "NMS", "BUY", "100", "LMT", "189.12", "0.0", "DAY", "", "DU123456"};
  while (fields.size() < 128) fields.push_back(fields.size() % 4 == 0 ? "" : "1.7976931348623157E308");
  return twslink::encode_fields(fields);
}

void BM_SplitOpenOrder(benchmark::State& state) {
  const std::string payload = open_order_payload();
  for (auto _ : state) {
    twslink::ResponseMessage m;
    m.fields = twslink::split_fields(twslink::utf8_lossy(payload));
    m.server_version = 176;
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload.size()));
}
BENCHMARK(BM_SplitOpenOrder);

}  // namespace

BENCHMARK_MAIN();
