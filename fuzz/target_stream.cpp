// DXtrade stream frames, from text to the state the screen draws.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/dxtrade/state_events.h"
#include "core/dxtrade/stream_decoder.h"
#include "core/state.h"
#include "output_guard.h"
#include "targets.h"

namespace fuzz {
namespace {

// A fixed `now`, so that a kept input decodes the same on every replay.
const auto kNow = std::chrono::system_clock::time_point{std::chrono::seconds{1'700'000'000}};

}  // namespace

int target_stream_frame(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  core::dxtrade::StreamFrame frame;
  std::vector<core::StateEvent> state_events;
  const char* step = "decode_stream_frame";
  const std::string output = guarded_output(step, "", [&] {
    frame = core::dxtrade::decode_stream_frame(text, kNow);
    step = "to_state_events";
    for (const core::dxtrade::WsEvent& event : frame.events) {
      auto more = core::dxtrade::to_state_events(event);
      for (auto& e : more) state_events.push_back(std::move(e));
    }
  });

  // The one line the decoder may write is the notice of each rejection it returns.
  std::string allowed;
  for (const core::dxtrade::WsEvent& event : frame.events)
    if (const auto* r = event.get_if<core::dxtrade::WsEvent::OrderRejections>())
      for (const core::OrderRejection& rejection : r->rejections)
        allowed += fmt::format("[ws] ORDER REJECTED: symbol={} reason={}\n", rejection.symbol, rejection.reason);
  if (output != allowed)
    throw Breach(fmt::format("decode_stream_frame wrote {:?} where its rejections allow {:?}", output, allowed));

  step = "apply_event";
  (void)guarded_output(step, "", [&] {
    core::BrokerState state;
    for (auto& e : state_events) core::apply_event(state, std::move(e));
  });
  return 0;
}

std::string to_hex(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t k = 0; k < size; ++k) {
    out.push_back(kDigits[data[k] >> 4]);
    out.push_back(kDigits[data[k] & 15]);
  }
  return out;
}

}  // namespace fuzz
