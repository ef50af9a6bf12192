// Stream frames through decode_stream_frame and to_state_events, beside a bare
// parse of the same bytes: a frame of 20 QUOTE rows and an ORDERS message of
// 1,000 orders. Compare each pair of rows: decoding should cost at most twice
// the bare parse.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/dxtrade/state_events.h"
#include "core/dxtrade/stream_decoder.h"

namespace {

std::string quote_message() {
  std::string body = "[";
  for (int i = 0; i < 20; ++i) {
    if (i) body += ',';
    body += fmt::format(R"({{"symbol":"SYM{}","bid":{}.12,"ask":{}.15,"markPrice":{}.13,"date":17096476290{:02}}})", i,
                        100 + i, 100 + i, 100 + i, i);
  }
  body += "]";
  return R"({"type":"QUOTE","accountId":null,"body":)" + body + "}";
}

std::string orders_message() {
  std::string body = "[";
  for (int i = 0; i < 1000; ++i) {
    if (i) body += ',';
    body += fmt::format(
        R"({{"account":"ACC-1","orderId":{},"orderCode":"C{}","version":{},"clientOrderId":"gwt-uid-{}","type":"LIMIT",)"
        R"("status":"WORKING","finalStatus":false,"tif":"DAY",)"
        R"("legs":[{{"instrument":"AAPL","positionEffect":"OPENING","price":189.12,"legRatio":1,"quantity":100,)"
        R"("filledQuantity":0,"remainingQuantity":100,"averagePrice":0}}],)"
        R"("orderChainId":{},"quantity":100,"limitPrice":189.12,"filledQuantity":0,"remainingQuantity":100,)"
        R"("instruments":{{"AAPL":{{"id":1}}}},"createdTime":1709647629042,"modifiedTime":1709647629042}})",
        100000 + i, i, i % 7, i, 100000 + i);
  }
  body += "]";
  return R"({"type":"ORDERS","accountId":1234,"body":)" + body + "}";
}

// As the platform frames them: the length, then the message.
std::string framed(const std::string& message) { return fmt::format("{}|{}", message.size(), message); }

void bare_parse(benchmark::State& state, const std::string& frame, const std::string& message) {
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(message);
    benchmark::DoNotOptimize(doc);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

void decode(benchmark::State& state, const std::string& frame) {
  for (auto _ : state) {
    auto decoded = core::dxtrade::decode_stream_frame(frame);
    std::size_t count = 0;
    for (auto& event : decoded.events) count += core::dxtrade::to_state_events(std::move(event)).size();
    benchmark::DoNotOptimize(count);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

const std::string kQuote = quote_message();
const std::string kQuoteFrame = framed(kQuote);
const std::string kOrders = orders_message();
const std::string kOrdersFrame = framed(kOrders);

void BM_Quotes20_BareParse(benchmark::State& s) { bare_parse(s, kQuoteFrame, kQuote); }
void BM_Quotes20_Decode(benchmark::State& s) { decode(s, kQuoteFrame); }
void BM_Orders1000_BareParse(benchmark::State& s) { bare_parse(s, kOrdersFrame, kOrders); }
void BM_Orders1000_Decode(benchmark::State& s) { decode(s, kOrdersFrame); }

// Pieces that each open a string no later piece closes: joining cut messages
// must stay linear in the frame, so the complexity fit should read O(N).
void BM_UnclosedStringPieces(benchmark::State& state) {
  std::string frame;
  for (std::int64_t i = 0; i < state.range(0); ++i) frame += R"(""|)";
  for (auto _ : state) {
    auto decoded = core::dxtrade::decode_stream_frame(frame);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetComplexityN(state.range(0));
}

}  // namespace

// Items are frames.
BENCHMARK(BM_Quotes20_BareParse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Quotes20_Decode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Orders1000_BareParse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Orders1000_Decode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UnclosedStringPieces)->RangeMultiplier(4)->Range(1000, 64000)->Complexity()->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
