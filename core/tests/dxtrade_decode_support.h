// Helpers of the DXtrade decoding tests: one message text in, its one event out.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "core/dxtrade/state_events.h"
#include "core/dxtrade/stream_decoder.h"

namespace core::dxtrade {

inline const auto kDecodeNow = std::chrono::system_clock::time_point{std::chrono::seconds{1'700'000'000}};
inline constexpr const char* kDecodeNowText = "2023-11-14T22:13:20Z";

// The envelope text of one message; `account_id` is JSON text or empty for none.
inline std::string envelope(std::string_view type, std::string_view body, std::string_view account_id = {}) {
  std::string text = R"({"type":")" + std::string(type) + "\"";
  if (!account_id.empty()) text += R"(,"accountId":)" + std::string(account_id);
  return text + R"(,"body":)" + std::string(body) + "}";
}

inline WsEvent decode_one(std::string_view type, std::string_view body, std::string_view account_id = {}) {
  StreamFrame frame = decode_stream_frame(envelope(type, body, account_id), kDecodeNow);
  EXPECT_EQ(frame.events.size(), 1u) << envelope(type, body, account_id);
  if (frame.events.size() != 1) return WsEvent{WsEvent::Unhandled{"<no event>", JsonValue()}};
  return std::move(frame.events[0]);
}

// True when the message gives Unhandled with its type and its body as received.
inline bool is_unhandled(const WsEvent& event, std::string_view type) {
  const auto* u = event.get_if<WsEvent::Unhandled>();
  return u != nullptr && u->type == type;
}

// True when the message is dropped and says so: its one state event tells
// the front end of the drop, with the message's type.
inline bool says_dropped(const WsEvent& event, std::string_view type) {
  const auto events = to_state_events(event);
  if (events.size() != 1) return false;
  const auto* dropped = std::get_if<events::MessageDropped>(&events[0]);
  return dropped != nullptr && dropped->type == type && !dropped->reason.empty();
}

}  // namespace core::dxtrade
