// OpenOrder messages per second through decode_open_order at server version
// 176, beside a bare decode of the same fields, with the ratio printed.
#include <charconv>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"
#include "twslink/orders/open_order.h"

namespace {

// A limit order with its contract and margin preview, as the server sends it at 176.
std::vector<std::string> open_order_176() {
  return {"5", "42",
          "265598", "AAPL", "STK", "", "0", "", "", "SMART", "USD", "AAPL", "NMS",
          "BUY", "100", "LMT", "150.25", "", "GTC", "oca1", "DU123", "O", "0", "ref1", "7",
          "1234567", "1", "0", "0.5", "20250321 09:30:00", "", "grp", "meth", "pct", "prof", "model",
          "20250401 16:00:00", "A", "", "firm", "1", "loc", "-1", "", "", "", "", "", "", "0", "0", "0", "0", "",
          "1", "", "", "", "0", "2", "", "0", "", "", "0", "", "99.5", "", "", "", "", "0", "0", "0", "", "", "",
          "", "0", "", "", "0", "0", "", "0", "0", "Submitted",
          "", "", "", "", "", "", "", "", "", "1.5", "1.0", "2.0", "USD", "", "0", "0",
          "1", "1", "1", "265598", "SMART", "1", "150.5", "2", "1", "0",
          "", "", "101.5", "", "", "", "", "0", "", "", "", "", "0", "0", "0", "0", "", "", "0",
          "", "", "", "", ""};
}

void BM_DecodeOpenOrder176(benchmark::State& state) {
  const twslink::ResponseMessage message = twslink::make_response(open_order_176(), 176);
  if (!twslink::decode_open_order(176, message)) {
    state.SkipWithError("sample message does not decode");
    return;
  }
  for (auto _ : state) {
    auto decoded = twslink::decode_open_order(176, message);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeOpenOrder176);

// The same fields read in order: numbers parsed, texts copied, nothing checked.
void BM_DecodeOpenOrder176Bare(benchmark::State& state) {
  const std::vector<std::string> fields = open_order_176();
  for (auto _ : state) {
    std::vector<double> numbers;
    std::vector<std::string> texts;
    numbers.reserve(fields.size());
    texts.reserve(fields.size());
    for (const auto& f : fields) {
      double v = 0;
      auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
      if (ec == std::errc{} && end == f.data() + f.size()) numbers.push_back(v);
      else texts.push_back(f);
    }
    benchmark::DoNotOptimize(numbers);
    benchmark::DoNotOptimize(texts);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeOpenOrder176Bare);

}  // namespace

int main(int argc, char** argv) { return bench::run_with_ratios(argc, argv); }
