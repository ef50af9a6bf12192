// Decoding of the text frames of the DXtrade stream.
//
// Pure functions: nothing is kept between calls and nothing is written
// anywhere, except the one "[ws] ORDER REJECTED" line per rejected order.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dxtrade/ws_event.h"
#include "core/json_value.h"

namespace core::dxtrade {

struct StreamFrame {
  std::optional<std::string> tracking_id;  // the Atmosphere tracking id, when this frame announced one
  std::vector<WsEvent> events;             // one per message, in frame order
};

// Takes each message's event as soon as it is read; false to read no more.
using FrameEvents = std::function<bool(WsEvent)>;

// Never fails: a piece that opens no JSON object or array is no message (the
// lengths, tracking id and padding of Atmosphere) and is skipped; every other
// piece is a message, and one that cannot be read, whichever layer refuses it
// (the JSON, the envelope, a bound, a record), or is past a bound gives
// WsEvent::Unhandled saying why. A lone surrogate escape in a string is read
// as U+FFFD, which keeps its record. What the
// frame's messages hand on (their records and events) is bounded together by
// kMaxListBytes; the dropped ones past that are said in one last event.
// `now` is the time short-locate records get when the platform gave none.
// Gives the Atmosphere tracking id, when this frame announced one.
std::optional<std::string> decode_stream_frame(std::string_view frame, std::chrono::system_clock::time_point now,
                                               const FrameEvents& on_event);
// The same, the events kept in order.
StreamFrame decode_stream_frame(std::string_view frame, std::chrono::system_clock::time_point now);
// The same with the system clock's current time.
StreamFrame decode_stream_frame(std::string_view frame);

// A JSON value as identifier text: null gives "", a string its content, a
// number its digits ("1234", "1234.0", "1e21"), anything else its compact JSON.
std::string json_value_text(const JsonValue& value);

}  // namespace core::dxtrade
