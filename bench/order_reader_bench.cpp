// Reading a 1,000-order body into Order records, beside a bare parse of the
// same text. Compare the two rows: the strict reader should cost at most twice
// the bare parse.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/dxtrade/json_records.h"

namespace {

// Doubled braces are fmt escapes for literal ones; for i = 3, orderId and orderChainId are 100003
// and version is 3 % 7 = 3, so versions cycle through 0 to 6.
std::string thousand_orders() {
  std::string body = "[";
  for (int i = 0; i < 1000; ++i) {
    if (i) body += ',';
    body += fmt::format(
        R"({{"account":"ACC-1","orderId":{},"orderCode":"C{}","version":{},"clientOrderId":"gwt-uid-{}","type":"LIMIT",)"
        R"("instrument":"AAPL","status":"WORKING","finalStatus":false,"side":"BUY","tif":"DAY",)"
        R"("legs":[{{"instrument":"AAPL","positionEffect":"OPENING","price":189.12,"legRatio":1,"quantity":100,)"
        R"("filledQuantity":0,"remainingQuantity":100,"averagePrice":0}}],"issueTime":"2024-03-05T14:07:09Z",)"
        R"("orderChainId":{},"quantity":100,"limitPrice":189.12,"filledQuantity":0,"remainingQuantity":100,)"
        R"("instruments":{{"AAPL":{{"id":1}}}},"createdTime":1709647629042,"modifiedTime":1709647629042}})",
        100000 + i, i, i % 7, i, 100000 + i);
  }
  body += "]";
  return body;
}

// Built once on first call and shared by both benchmarks, so building the text is never timed.
const std::string& body() {
  static const std::string text = thousand_orders();
  return text;
}

void BM_BareParse(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(body());
    benchmark::DoNotOptimize(doc);
  }
  // Bytes are iterations times body size, so both rows report throughput over the same input.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body().size()));
}

void BM_StrictOrderReader(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = core::dxtrade::parse_json_strict(body());
    std::vector<core::Order> orders;
    orders.reserve(1000);
    // reserve(1000) matches the array length, so push_back never reallocates inside the timed
    // loop.
    for (const auto& element : *doc) orders.push_back(*core::dxtrade::read_order(element));
    benchmark::DoNotOptimize(orders);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body().size()));
}

}  // namespace

// The two rows use the same unit, so their times can be divided directly.
BENCHMARK(BM_BareParse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StrictOrderReader)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
