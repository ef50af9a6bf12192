// TWS replies: one payload split at NUL as the connection splits it, read by every reply
// decoder at a server version the input picks; and raw bytes with their length prefixes
// through the frame reader.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "output_guard.h"
#include "targets.h"
#include "twslink/account/account_summary.h"
#include "twslink/account/pnl.h"
#include "twslink/connection/connection_time.h"
#include "twslink/connection/frame_reader.h"
#include "twslink/connection/server_connection.h"
#include "twslink/connection/utf8.h"
#include "twslink/contracts/contract_details.h"
#include "twslink/contracts/matching_symbols.h"
#include "twslink/messages.h"
#include "twslink/orders/cancel_order.h"
#include "twslink/orders/open_order.h"
#include "twslink/orders/open_orders.h"
#include "twslink/orders/order_condition.h"
#include "twslink/positions/position.h"

namespace fuzz {
namespace {

using twslink::ResponseMessage;

// A decoder's own read position must stay inside its message.
void check_position(const char* decoder, const ResponseMessage& message) {
  if (message.i > message.fields.size())
    throw Breach(fmt::format("{} left the read position at {} of {} fields", decoder, message.i, message.fields.size()));
}

// A zone the reply decoders may be given, as the handshake finds it.
const std::optional<twslink::TimeZone>& new_york() {
  static const std::optional<twslink::TimeZone> zone = twslink::find_time_zone("America/New_York");
  return zone;
}

// Every error a decoder returns must word itself (the text is what the screen shows).
template <class Result>
void word_error(const Result& result) {
  if constexpr (requires { result.has_value(); result.error(); }) {
    if (!result.has_value()) (void)result.error().text();
  } else if (const auto* error = std::get_if<twslink::ClientError>(&result)) {
    (void)error->text();
  }
}

void decode_everything(std::int32_t version, bool with_zone, const ResponseMessage& received, const char*& decoder) {
  using namespace twslink;
  const std::optional<TimeZone> no_zone;
  const DecodeContext context{version, with_zone ? &new_york() : &no_zone};

  decoder = "decode_open_order";
  word_error(decode_open_order(version, received));
  decoder = "decode_order_status";
  word_error(decode_order_status(version, received));
  decoder = "decode_contract_data";
  {
    ResponseMessage m = received;
    word_error(decode_contract_data(version, m));
    check_position(decoder, m);
  }
  decoder = "decode_server_notice";
  (void)decode_server_notice(received);
  decoder = "decode_pnl";
  word_error(decode_pnl(received));
  decoder = "decode_position";
  word_error(decode_position(received));
  decoder = "decode_account_summary";
  word_error(decode_account_summary(received));
  decoder = "decode_symbol_samples";
  word_error(decode_symbol_samples(version, received));

  // The subscription decoders, each on its own copy: they move the read position.
  const auto run = [&](const char* name, auto&& decode) {
    decoder = name;
    ResponseMessage m = received;
    word_error(decode(m, context));
    check_position(name, m);
  };
  run("decode_cancel_order_reply", decode_cancel_order_reply);
  run("decode_open_order_reply", decode_open_order_reply);
  run("decode_pnl_reply", decode_pnl_reply);
  run("decode_position_reply", decode_position_reply);
  run("decode_account_summary_reply", decode_account_summary_reply);

  decoder = "decode_condition";
  {
    // Conditions sit inside an OpenOrder; read one from every place a reader could stand.
    for (std::size_t at = 0; at < received.fields.size() && at < 8; ++at) {
      ResponseMessage m = received;
      m.i = at;
      word_error(decode_condition(m));
      check_position(decoder, m);
    }
  }

  decoder = "message accessors";
  (void)received.message_type();
  (void)received.request_id();
  (void)received.order_id();
  (void)received.execution_id();
  (void)received.debug_string();

  // The handshake's reply: server version and connection time; then the account list.
  decoder = "handshake fields";
  {
    ResponseMessage m = received;
    (void)m.read_int();
    if (auto time_text = m.read_string()) (void)parse_connection_time(*time_text);
    ResponseMessage accounts = received;
    accounts.i = 2;
    (void)accounts.read_string();
  }
}

}  // namespace

int target_tws_reply(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned pick = (static_cast<unsigned>(data[0]) << 8) | data[1];
  const auto span = static_cast<unsigned>(twslink::ServerConnection::kMaxVersion - twslink::ServerConnection::kMinVersion + 1);
  const auto version = static_cast<std::int32_t>(twslink::ServerConnection::kMinVersion + pick % span);
  const bool with_zone = (pick / span) % 2 == 1;
  const std::string_view payload(reinterpret_cast<const char*>(data + 2), size - 2);

  const char* decoder = "split_frame_fields";
  const std::string output = guarded_output(decoder, fmt::format(" at server version {}", version), [&] {
    (void)twslink::utf8_lossy(payload);
    // As the connection splits a wire payload: too many fields refuse the frame.
    auto fields = twslink::split_frame_fields(payload);
    if (!fields) {
      (void)fields.error().text();
      return;
    }
    const ResponseMessage received = twslink::make_response(std::move(*fields), version);
    decode_everything(version, with_zone, received, decoder);
  });
  if (!output.empty()) throw Breach(fmt::format("the reply decoders wrote {:?}", output));
  return 0;
}

namespace {

// The frames of one read: the payloads in order, and whether the stream ended in the length
// error.
struct FramesRead {
  std::vector<std::string> payloads;
  bool failed = false;
  std::size_t buffered = 0;
  friend bool operator==(const FramesRead&, const FramesRead&) = default;
};

// Feeds the bytes in pieces of `piece` bytes (all at once for 0), taking every frame that
// is whole after each piece.
FramesRead read_frames(std::string_view bytes, std::size_t piece, std::uint32_t max_length) {
  twslink::FrameReader reader(max_length);
  FramesRead out;
  const auto drain = [&] {
    while (true) {
      auto frame = reader.next();
      if (!frame) {
        out.failed = true;
        return;
      }
      if (!*frame) return;
      if ((*frame)->size() > max_length)
        throw Breach(fmt::format("a frame of {} bytes passed the limit of {}", (*frame)->size(), max_length));
      out.payloads.push_back(std::move(**frame));
    }
  };
  if (piece == 0) piece = bytes.size() + 1;
  for (std::size_t at = 0; at < bytes.size() && !out.failed; at += piece) {
    reader.feed(bytes.substr(at, piece));
    drain();
  }
  if (out.failed) {
    // Past a bad length nothing is framed any more, whatever arrives.
    reader.feed(bytes);
    if (reader.next().has_value()) throw Breach("the reader framed bytes after its length error");
  }
  out.buffered = reader.buffered();
  return out;
}

}  // namespace

int target_tws_frame(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const char* decoder = "FrameReader";
  const std::string output = guarded_output(decoder, "", [&] {
    // A small limit as well as the client's, so inputs of a few kilobytes reach it.
    for (const std::uint32_t limit : {twslink::kMaxFrameLength, std::uint32_t{512}}) {
      const FramesRead whole = read_frames(bytes, 0, limit);
      // Bytes may arrive in any pieces: the frames must not depend on them.
      for (const std::size_t piece : {std::size_t{1}, std::size_t{7}}) {
        if (read_frames(bytes, piece, limit) != whole)
          throw Breach(fmt::format("fed in pieces of {} bytes the reader frames differently (limit {})", piece, limit));
      }
      if (!whole.failed) {
        std::size_t framed = whole.buffered;
        for (const std::string& payload : whole.payloads) framed += 4 + payload.size();
        if (framed != bytes.size())
          throw Breach(fmt::format("{} bytes fed but {} framed or kept", bytes.size(), framed));
      }
      if (limit != twslink::kMaxFrameLength) continue;
      for (const std::string& payload : whole.payloads) {
        decoder = "split_frame_fields";
        auto fields = twslink::split_frame_fields(payload);
        if (!fields) continue;
        const ResponseMessage received = twslink::make_response(std::move(*fields), 176);
        decode_everything(176, true, received, decoder);
      }
    }
  });
  if (!output.empty()) throw Breach(fmt::format("the frame reader or decoders wrote {:?}", output));
  return 0;
}

}  // namespace fuzz
