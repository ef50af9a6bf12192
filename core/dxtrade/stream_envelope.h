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

// Reads one piece of a frame as a message: exactly one JSON value with
// optional whitespace around it, nested at most 127 levels, given as an object
// (type, accountId, body, each at most once, other keys skipped) or as an
// array of one to three elements, its type a text. The body is read record by
// record by its type's reader. None when the piece opens no JSON object or
// array; any other piece that cannot be read as a message gives
// WsEvent::Unhandled, which says why it was dropped.
std::optional<WsEvent> read_stream_message(std::string_view piece, std::chrono::system_clock::time_point now);
// Whether the piece reads as a message, without reading its body or account.
bool is_stream_message(std::string_view piece);

// The identifier text of a parsed JSON value, by the rules of json_value_text.
std::string json_value_text(const nlohmann::json& value);

}  // namespace core::dxtrade
