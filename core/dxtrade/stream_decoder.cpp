#include "core/dxtrade/stream_decoder.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/dxtrade/stream_envelope.h"
#include "core/dxtrade/json_reading.h"
#include "core/dxtrade/json_records.h"
#include "core/dxtrade/stream_readers.h"

namespace core::dxtrade {

namespace {

// The envelope's own keys, each allowed once.
struct EnvelopeKey {
  std::string_view key;
};
constexpr std::array<EnvelopeKey, 3> kEnvelopeKeys{{{"type"}, {"accountId"}, {"body"}}};

bool all_digits(std::string_view piece) {
  for (char c : piece)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_tracking_id(std::string_view piece) {
  if (piece.size() != 36) return false;
  for (char c : piece) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') return false;
  }
  return true;
}

// Where a scan of JSON text stands: outside any string, inside one, or just
// after a backslash inside one.
enum class Scan : unsigned char { Out, In, Escaped };

Scan scan(std::string_view text, Scan state) {
  for (char c : text) {
    switch (state) {
      case Scan::Out: if (c == '"') state = Scan::In; break;
      case Scan::In: if (c == '\\') state = Scan::Escaped; else if (c == '"') state = Scan::Out; break;
      case Scan::Escaped: state = Scan::In; break;
    }
  }
  return state;
}

WsEvent unhandled(WsEnvelope& envelope) {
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
//
// A piece that fails to read and ends inside a string is joined with the
// pieces after it up to the first one that, entered inside a string, leaves
// it (the closer); the join is given up when a piece on the way gives
// something by itself. Both searches only move forward, so apart from the
// reading of joined texts every piece is scanned and read at most twice: a
// frame whose pieces each start a join that fails no longer costs time that
// grows with the square of their number.
class FrameDecoder {
 public:
  FrameDecoder(std::string_view frame, std::chrono::system_clock::time_point now) : now_(now) {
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
    known_.resize(pieces_.size());
    reads_.resize(pieces_.size());
  }

  StreamFrame run() {
    // What the frame's messages build is kept together: bounded together.
    SharedRecordBound bound;
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
      const std::string_view piece = pieces_[i];
      if (skipped(piece)) continue;
      // Only a whole piece outside any message is the tracking id: an
      // id-shaped text inside a string was swallowed by its join already.
      if (!result_.tracking_id && is_tracking_id(piece)) {
        result_.tracking_id = std::string(piece);
        continue;
      }
      // A piece already found unreadable by itself is not read again.
      if (!known_[i] || reads_[i]) {
        if (auto envelope = read_stream_envelope(piece)) {
          result_.events.push_back(decode_stream_message(std::move(*envelope), now_));
          continue;
        }
      }
      if (auto joined = rejoin(i)) {
        result_.events.push_back(decode_stream_message(std::move(joined->first), now_));
        i = joined->second;
      }
    }
    return std::move(result_);
  }

 private:
  static bool skipped(std::string_view piece) { return piece.empty() || all_digits(piece); }

  // Whether piece i yields an event when decoded by itself, asked for pieces
  // after the one being joined. An id-shaped piece does not stop a join: a
  // platform text may hold one between bars. Read once: the search only
  // moves forward and stops at the first piece that reads, which the loop
  // reads again when it gets there.
  bool gives_something(std::size_t i) {
    if (skipped(pieces_[i])) return false;
    if (!known_[i]) {
      known_[i] = true;
      reads_[i] = read_stream_envelope(pieces_[i]).has_value();
    }
    return reads_[i];
  }

  // The first piece from `from` on that leaves a string it is entered in.
  std::size_t next_closer(std::size_t from) {
    if (closer_ != kNone && closer_ >= from) return closer_;
    if (closer_ == kNone && closer_searched_) return kNone;
    for (std::size_t i = std::max(from, closer_scan_); i < pieces_.size(); ++i) {
      if (scan(pieces_[i], Scan::In) == Scan::Out) {
        closer_ = i;
        closer_scan_ = i + 1;
        return i;
      }
    }
    closer_ = kNone;
    closer_searched_ = true;
    closer_scan_ = pieces_.size();
    return kNone;
  }

  // Whether a piece in [from, last] gives something by itself.
  bool gives_something_in(std::size_t from, std::size_t last) {
    stop_scan_ = std::max(stop_scan_, from);
    for (; stop_scan_ <= last; ++stop_scan_)
      if (gives_something(stop_scan_)) return true;
    return false;
  }

  // The envelope of pieces first..last joined with "|" (the frame's own text
  // from the start of one to the end of the other), and last; none unless
  // piece first ends inside an open string, the pieces up to the closer give
  // nothing by themselves, and the joined text reads.
  std::optional<std::pair<WsEnvelope, std::size_t>> rejoin(std::size_t first) {
    if (scan(pieces_[first], Scan::Out) == Scan::Out) return std::nullopt;
    // A bar after the piece stays inside the string (also an escaped bar).
    const std::size_t last = next_closer(first + 1);
    if (last == kNone || gives_something_in(first + 1, last)) return std::nullopt;
    const char* begin = pieces_[first].data();
    const std::string_view text(begin, static_cast<std::size_t>(pieces_[last].data() + pieces_[last].size() - begin));
    auto envelope = read_stream_envelope(text);
    if (!envelope) return std::nullopt;
    return std::pair{std::move(*envelope), last};
  }

  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  std::chrono::system_clock::time_point now_;
  std::vector<std::string_view> pieces_;
  // Whether a piece has been read by itself, and whether it read.
  std::vector<bool> known_;
  std::vector<bool> reads_;
  // next_closer: the last closer found (kNone for none yet, or none left once
  // closer_searched_), and where its search goes on.
  std::size_t closer_ = kNone;
  bool closer_searched_ = false;
  std::size_t closer_scan_ = 0;
  // gives_something_in: the pieces before stop_scan_, from the last `from`
  // on, give nothing by themselves.
  std::size_t stop_scan_ = 0;
  StreamFrame result_;
};

}  // namespace

std::optional<WsEnvelope> read_stream_envelope(std::string_view piece) {
  auto doc = parse_document(piece, RepeatedKey::Record);
  if (!doc || first_repeated(doc->repeated, doc->root, kEnvelopeKeys) != nullptr) return std::nullopt;
  json& root = doc->root;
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
    if (elements.empty() || elements.size() > 3 || !elements[0].is_string()) return std::nullopt;
    envelope.type = std::move(elements[0].get_ref<std::string&>());
    if (elements.size() > 1) envelope.accountId = std::move(elements[1]);
    if (elements.size() > 2) envelope.body = std::move(elements[2]);
    return envelope;
  }
  return std::nullopt;
}

WsEvent decode_stream_message(WsEnvelope envelope, std::chrono::system_clock::time_point now) {
  const std::string& type = envelope.type;
  const json& body = envelope.body;
  if (type == "ACCOUNTS") return event_or_unhandled(read_accounts_body(body), envelope);
  if (type == "ACCOUNT_SWITCHED") return WsEvent{WsEvent::AccountSwitched{read_switched_account_id(body)}};
  if (type == "ACCOUNT_METRICS") {
    auto metrics = read_account_metrics_body(body);
    if (!metrics) return unhandled(envelope);
    return WsEvent{WsEvent::AccountMetrics{std::move(*metrics), json_value_text(envelope.accountId)}};
  }
  if (type == "ORDERS") {
    auto orders = read_order_list(body);
    if (!orders) return unhandled(envelope);
    std::string account_id = json_value_text(envelope.accountId);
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
    if (rejections.empty()) return unhandled(envelope);
    return WsEvent{WsEvent::OrderRejections{std::move(rejections)}};
  }
  return unhandled(envelope);
}

std::string json_value_text(const nlohmann::json& value) {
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
  return decode_stream_frame(frame, std::chrono::system_clock::now());
}

}  // namespace core::dxtrade
