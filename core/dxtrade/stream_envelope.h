// One message envelope of the DXtrade stream and its dispatch by type
// (internal; pulls in nlohmann).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/dxtrade/ws_event.h"

namespace core::dxtrade {

struct WsEnvelope {
  std::string type;
  nlohmann::json accountId;  // null when absent
  nlohmann::json body;       // null when absent
};

// Reads one piece of a frame as an envelope: exactly one JSON value with
// optional whitespace around it, nested at most 127 levels, given as an object
// (type, accountId, body, each at most once, other keys skipped) or as an array
// of one to three elements. None when the piece is not an envelope.
std::optional<WsEnvelope> read_stream_envelope(std::string_view piece);

// Decodes one envelope by its type; never fails (unreadable bodies and unknown
// types give WsEvent::Unhandled).
WsEvent decode_stream_message(WsEnvelope envelope, std::chrono::system_clock::time_point now);

// The identifier text of a parsed JSON value, by the rules of json_value_text.
std::string json_value_text(const nlohmann::json& value);

}  // namespace core::dxtrade
