// Frames per second through the message model: building and framing a PlaceOrder-sized
// request, and splitting a 128-field OpenOrder payload into a ResponseMessage;
// each beside the bare code doing the same work, with the ratio printed.
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"
#include "twslink/connection/utf8.h"
#include "twslink/messages.h"

namespace {

// Each iteration builds the request field by field, encodes it and adds the length prefix. One
// item per iteration makes the rate frames per second.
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
    // The sixty trailing fields cycle on k % 3: false, then an absent int, then 0.25 * k (0.5 at k
    // = 2, 1.25 at k = 5).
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

// The same fields appended straight into one framed buffer.
void BM_EncodePlaceOrderBare(benchmark::State& state) {
  // A text field is its bytes followed by a NUL that ends it.
  auto str = [](std::string& out, std::string_view s) {
    out += s;
    out += '\0';
  };
  auto num = [](std::string& out, double v) {
    char buf[32];
    // The shortest round-trip form, so 1042 is written "1042" and 189.12 is written "189.12"; 32
    // bytes hold that form of any double.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
    out += '\0';
  };
  for (auto _ : state) {
    // Four NUL bytes are held for the length prefix and filled in once the body size is known.
    std::string out(4, '\0');
    str(out, "3");
    num(out, 1042);
    num(out, 0);
    str(out, "AAPL");
    str(out, "STK");
    for (int k = 0; k < 30; ++k) str(out, "");
    str(out, "BUY");
    num(out, 100.0);
    str(out, "LMT");
    num(out, 189.12);
    str(out, "");
    for (int k = 0; k < 60; ++k) {
      // Mirrors the model loop: false is written as "0" and an absent int as an empty field.
      if (k % 3 == 0) str(out, "0");
      else if (k % 3 == 1) str(out, "");
      else num(out, 0.25 * k);
    }
    // The prefix counts the body only and is written most significant byte first, so a 300-byte
    // body gives 00 00 01 2C.
    const auto n = static_cast<std::uint32_t>(out.size() - 4);
    for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>(n >> (24 - 8 * i));
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodePlaceOrderBare);

// Twenty-one fixed fields, then padding up to 128: indexes divisible by 4 are empty and the rest
// hold a long numeric text (index 21 is numeric, index 24 is empty).
std::string open_order_payload() {
  std::vector<std::string> fields = {"5", "1042", "265598", "AAPL", "STK", "", "0", "?", "", "SMART", "USD", "AAPL",
                                     "NMS", "BUY", "100", "LMT", "189.12", "0.0", "DAY", "", "DU123456"};
  while (fields.size() < 128) fields.push_back(fields.size() % 4 == 0 ? "" : "1.7976931348623157E308");
  return twslink::encode_fields(fields);
}

// The payload is built once, and each iteration runs it through utf8_lossy and split_fields, so
// both costs are timed. Bytes processed adds a per-byte throughput.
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

// A plain split on NUL into texts.
void BM_SplitOpenOrderBare(benchmark::State& state) {
  const std::string payload = open_order_payload();
  for (auto _ : state) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    // Each NUL ends a field; text after the last NUL is not taken.
    for (std::size_t end; (end = payload.find('\0', start)) != std::string::npos; start = end + 1)
      fields.emplace_back(payload, start, end - start);
    benchmark::DoNotOptimize(fields);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload.size()));
}
BENCHMARK(BM_SplitOpenOrderBare);

}  // namespace

// The ratio lines pair each benchmark with the one named like it plus Bare, so the names above
// must keep that pattern.
int main(int argc, char** argv) { return bench::run_with_ratios(argc, argv); }
