/*
 * Splits one Atmosphere frame on "|", takes a 36-character hex-and-dash piece as the tracking id,
 * and reads each other piece as an envelope. An envelope is an object or an array of one to three
 * elements holding type, accountId and body. decode_stream_message then dispatches on the type
 * string to a reader that turns the body into a typed WsEvent. A body that its reader refuses, or
 * an unknown type, becomes WsEvent::Unhandled carrying the type and body. FrameDecoder keeps its
 * pieces as views into the caller's frame and rejoins a message that a "|" inside a JSON string
 * has cut.
 */
#include "dxtrade/stream_decoder.h"

#include <utility>

#include "dxtrade/stream_envelope.h"
#include "dxtrade/stream_json.h"
#include "dxtrade/stream_readers.h"
#include "json_records.h"

namespace core::dxtrade {

using namespace detail;

namespace {

// DomBuilder refuses to open a container once 127 are already open. Text nested deeper therefore
// fails to parse, and read_stream_envelope returns none for it.
constexpr std::size_t kMaxDepth = 127;

// Refuses a second type, accountId or body in the envelope object itself.
struct EnvelopeHooks {
  bool on_key(std::size_t depth, const json::object_t& members, const std::string& key) const {
    // depth is the builder's stack size, so 1 is the outermost object. When the root is an array,
    // its objects sit at depth 2 and are not checked.
    if (depth != 1) return true;
    if (key != "type" && key != "accountId" && key != "body") return true;
    // Returning false stops the SAX parse. {"type":"A","type":"B"} therefore yields no envelope
    // instead of letting the last key win.
    return members.find(key) == members.end();
  }
  // Nothing needs recording here, because the builder returns false on a parse error anyway.
  void on_parse_error(const std::exception&) const {}
};

bool all_digits(std::string_view piece) {
  // Gives true for an empty piece; run and gives_something test for emptiness first.
  for (char c : piece)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_tracking_id(std::string_view piece) {
  // Checks only the length and the character set, not where the dashes sit. Any 36 characters
  // drawn from hex digits and "-" pass.
  if (piece.size() != 36) return false;
  for (char c : piece) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') return false;
  }
  return true;
}

// Where a scan of JSON text stands: inside a string or not.
struct StringScan {
  // The state carries across feed calls, so rejoin can feed a message piece by piece and still
  // know whether a cut fell inside a string.
  bool in_string = false;
  bool escaped = false;

  void feed(std::string_view text) {
    for (char c : text) {
      // Outside a string only a quote matters; a backslash there is not tracked as an escape.
      if (!in_string) {
        in_string = c == '"';
      } else if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    }
  }
};

WsEvent unhandled(WsEnvelope& envelope) {
  // Moves the type out of the envelope, so the envelope is left without its type; every caller
  // returns right after this call.
  return WsEvent{WsEvent::Unhandled{std::move(envelope.type), to_json_value(envelope.body)}};
}

template <class Payload>
WsEvent event_or_unhandled(std::optional<Payload> payload, WsEnvelope& envelope) {
  if (!payload) return unhandled(envelope);
  return WsEvent{std::move(*payload)};
}

// Decodes the pieces of one frame. Atmosphere cuts nothing inside a message,
// but the platform's JSON may hold "|" in a string (a reject reason, a client
// order id): a message cut that way is joined again from the pieces that
// follow it, as long as those pieces give nothing on their own.
class FrameDecoder {
 public:
  FrameDecoder(std::string_view frame, std::chrono::system_clock::time_point now) : now_(now) {
    // Every "|" splits, so n bars give n+1 pieces, with empty ones kept. For example "a||b|" gives
    // "a", "", "b" and "".
    std::size_t start = 0;
    while (true) {
      const std::size_t bar = frame.find('|', start);
      if (bar == std::string_view::npos) {
        pieces_.push_back(frame.substr(start));
        break;
      }
      pieces_.push_back(frame.substr(start, bar - start));
      start = bar + 1;
    }
  }

  // Each piece yields at most one event, in frame order. Pieces that neither read as an envelope
  // nor rejoin are skipped.
  StreamFrame run() {
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
      const std::string_view piece = pieces_[i];
      if (piece.empty() || all_digits(piece)) continue;
      // Only the first tracking-id-shaped piece is taken as the id. Later ones fall through to the
      // envelope attempts below.
      if (!result_.tracking_id && is_tracking_id(piece)) {
        result_.tracking_id = std::string(piece);
        continue;
      }
      if (auto envelope = read_stream_envelope(piece)) {
        result_.events.push_back(decode_stream_message(std::move(*envelope), now_));
        continue;
      }
      if (auto joined = rejoin(i)) {
        result_.events.push_back(decode_stream_message(std::move(joined->first), now_));
        // i becomes the last piece consumed, so the loop's ++i resumes just after the rejoined
        // message.
        i = joined->second;
      }
    }
    // Moves the result out, so run is meant to be called once; decode_stream_frame uses a
    // temporary decoder.
    return std::move(result_);
  }

 private:
  // Whether a piece yields a tracking id or an event when decoded by itself.
  bool gives_something(std::string_view piece) const {
    // Mirrors the first checks in run, so a rejoin stops at any piece that run would use by
    // itself.
    if (piece.empty() || all_digits(piece)) return false;
    if (!result_.tracking_id && is_tracking_id(piece)) return true;
    return read_stream_envelope(piece).has_value();
  }

  // The envelope of pieces first..last joined with "|", and last; none unless
  // the first piece ends inside an open string and the joined text reads.
  std::optional<std::pair<WsEnvelope, std::size_t>> rejoin(std::size_t first) const {
    // Example: {"type":"MESSAGE","body":"a|b"} splits into {"type":"MESSAGE","body":"a and b"}.
    // The first piece ends inside a string and the second gives nothing alone, so the joined text
    // closes the string, reads as one envelope, and next is first+1.
    StringScan scan;
    scan.feed(pieces_[first]);
    if (!scan.in_string) return std::nullopt;
    std::string text(pieces_[first]);
    for (std::size_t next = first + 1; next < pieces_.size(); ++next) {
      if (gives_something(pieces_[next])) return std::nullopt;
      text += '|';
      text += pieces_[next];
      // The bar is fed as well, so the scan follows the joined text exactly, escape state
      // included.
      scan.feed("|");
      scan.feed(pieces_[next]);
      if (scan.in_string) continue;
      // Once the string is closed there is only one parse attempt. A failure gives none rather
      // than joining further pieces.
      auto envelope = read_stream_envelope(text);
      if (!envelope) return std::nullopt;
      return std::pair{std::move(*envelope), next};
    }
    // The string never closed before the frame ended, so nothing is joined and run drops the first
    // piece.
    return std::nullopt;
  }

  std::chrono::system_clock::time_point now_;
  std::vector<std::string_view> pieces_;
  StreamFrame result_;
};

}  // namespace

// The object form needs a string "type", ignores keys other than accountId and body, and leaves
// missing ones at WsEnvelope's defaults. The array form is ["TYPE", accountId, body] with one to
// three elements. A scalar root gives none.
std::optional<WsEnvelope> read_stream_envelope(std::string_view piece) {
  EnvelopeHooks hooks;
  DomBuilder<EnvelopeHooks> builder(hooks, kMaxDepth);
  if (!json::sax_parse(piece.begin(), piece.end(), &builder)) return std::nullopt;
  json& root = builder.root();
  WsEnvelope envelope;
  if (root.is_object()) {
    auto& members = root.get_ref<json::object_t&>();
    const auto type = members.find("type");
    if (type == members.end() || !type->second.is_string()) return std::nullopt;
    envelope.type = std::move(type->second.get_ref<std::string&>());
    if (auto it = members.find("accountId"); it != members.end()) envelope.accountId = std::move(it->second);
    if (auto it = members.find("body"); it != members.end()) envelope.body = std::move(it->second);
    return envelope;
  }
  if (root.is_array()) {
    auto& elements = root.get_ref<json::array_t&>();
    // An array of four or more elements, or one whose first element is not a string, is not an
    // envelope.
    if (elements.empty() || elements.size() > 3 || !elements[0].is_string()) return std::nullopt;
    envelope.type = std::move(elements[0].get_ref<std::string&>());
    if (elements.size() > 1) envelope.accountId = std::move(elements[1]);
    if (elements.size() > 2) envelope.body = std::move(elements[2]);
    return envelope;
  }
  return std::nullopt;
}

WsEvent decode_stream_message(WsEnvelope envelope, std::chrono::system_clock::time_point now) {
  // Types match exactly and case-sensitively. now is passed only to the short-locate readers,
  // which use it for records without a creation time.
  const std::string& type = envelope.type;
  const json& body = envelope.body;
  if (type == "ACCOUNTS") return event_or_unhandled(read_accounts_body(body), envelope);
  // Never Unhandled: a body without a string accountId gives AccountSwitched with an empty id.
  if (type == "ACCOUNT_SWITCHED") return WsEvent{WsEvent::AccountSwitched{read_switched_account_id(body)}};
  if (type == "ACCOUNT_METRICS") {
    auto metrics = read_account_metrics_body(body);
    if (!metrics) return unhandled(envelope);
    // The envelope's accountId becomes text: a string loses its quotes, a number becomes its
    // digits, and null or a missing id becomes empty.
    return WsEvent{WsEvent::AccountMetrics{std::move(*metrics), json_value_text(envelope.accountId)}};
  }
  if (type == "ORDERS") {
    auto orders = read_order_list(body);
    if (!orders) return unhandled(envelope);
    std::string account_id = json_value_text(envelope.accountId);
    // Orders without their own account take the envelope's account id; the other defaults are
    // filled from each order's own fields.
    fill_order_defaults(*orders, account_id);
    return WsEvent{WsEvent::Orders{std::move(account_id), std::move(*orders)}};
  }
  if (type == "POSITIONS") {
    auto positions = read_position_list(body);
    if (!positions) return unhandled(envelope);
    return WsEvent{WsEvent::Positions{json_value_text(envelope.accountId), std::move(*positions)}};
  }
  if (type == "QUOTE") {
    auto quotes = read_quote_rows(body);
    if (!quotes) return unhandled(envelope);
    return WsEvent{WsEvent::Quotes{std::move(*quotes)}};
  }
  if (type == "TRADE") {
    auto quotes = read_trade_rows(body);
    if (!quotes) return unhandled(envelope);
    return WsEvent{WsEvent::Trades{std::move(*quotes)}};
  }
  if (type == "SUMMARY") {
    // Summary rows are only checked, so a well-formed SUMMARY gives an empty event.
    if (!read_summary_rows(body)) return unhandled(envelope);
    return WsEvent{WsEvent::Summaries{}};
  }
  if (type == "SHORT_LOCATE_DESTINATIONS") {
    auto destinations = read_short_locate_destinations(body);
    if (!destinations) return unhandled(envelope);
    return WsEvent{WsEvent::ShortLocateDestinations{std::move(*destinations)}};
  }
  if (type == "SHORT_LOCATE_ORDER") {
    auto requests = read_short_locate_orders(body, now);
    if (!requests) return unhandled(envelope);
    return WsEvent{WsEvent::ShortLocateOrders{std::move(*requests)}};
  }
  if (type == "SHORT_LOCATE_UPDATE" || type == "SHORT_LOCATE_QUOTE" || type == "SHORT_LOCATE_STATUS" ||
      type == "SHORT_LOCATE_REQUEST") {
    auto request = read_short_locate_update(body, now);
    if (!request) return unhandled(envelope);
    return WsEvent{WsEvent::ShortLocateUpdate{std::move(*request)}};
  }
  if (type == "INSTRUMENTS") {
    auto instruments = read_instrument_list(body);
    if (!instruments) return unhandled(envelope);
    return WsEvent{WsEvent::Instruments{std::move(*instruments)}};
  }
  if (type == "DIDE_DEFAULT_BROKERAGE_ROUTING") {
    auto routes = read_default_routes_body(body);
    if (!routes) return unhandled(envelope);
    return WsEvent{WsEvent::DefaultRoutes{std::move(*routes)}};
  }
  if (type == "USER_SETTINGS") {
    auto settings = read_user_settings_body(body);
    if (!settings) return unhandled(envelope);
    return WsEvent{WsEvent::UserSettings{std::move(*settings)}};
  }
  if (type == "LADDER") {
    auto books = read_ladder_books(body);
    if (!books) return unhandled(envelope);
    return WsEvent{WsEvent::Ladders{std::move(*books)}};
  }
  if (type == "TIME_AND_SALE") {
    auto groups = read_time_and_sales(body);
    if (!groups) return unhandled(envelope);
    return WsEvent{WsEvent::TimeAndSales{std::move(*groups)}};
  }
  if (type == "MESSAGE") {
    auto rejections = collect_order_rejections(body);
    // A MESSAGE is an event only when at least one TRADE_LOG rejection is found; otherwise it
    // stays Unhandled.
    if (rejections.empty()) return unhandled(envelope);
    return WsEvent{WsEvent::OrderRejections{std::move(rejections)}};
  }
  return unhandled(envelope);
}

std::string json_value_text(const nlohmann::json& value) {
  // null gives "", a string gives its contents without quotes, and anything else gives compact
  // JSON text, for example 42 gives "42".
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  return json_compact_text(value);
}

std::string json_value_text(const JsonValue& value) {
  const std::string& text = value.text();
  if (value.is_null()) return {};
  if (!text.empty() && text.front() == '"') {
    const json parsed = json::parse(text, nullptr, false);
    return parsed.is_string() ? parsed.get<std::string>() : std::string();
  }
  return text;
}

StreamFrame decode_stream_frame(std::string_view frame, std::chrono::system_clock::time_point now) {
  return FrameDecoder(frame, now).run();
}

StreamFrame decode_stream_frame(std::string_view frame) {
  // Stamps the frame with the system clock's current time.
  return decode_stream_frame(frame, std::chrono::system_clock::now());
}

}  // namespace core::dxtrade
