#include "core/dxtrade/stream_decoder.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "core/dxtrade/stream_envelope.h"
#include "core/dxtrade/json_reading.h"
#include "core/dxtrade/json_records.h"
#include "core/dxtrade/stream_readers.h"
#include "core/state.h"

#include <fmt/format.h>

namespace core::dxtrade {

namespace {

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

// What an event costs while it waits for the front end: its slot on the channel.
constexpr std::size_t kEventBytes = sizeof(StateEvent) + 32;
constexpr int kMaxDepth = 127;

std::string past_list_bound() {
  return fmt::format("its records pass the bound of {} bytes for a list or a frame", kMaxListBytes);
}
constexpr std::string_view kUnreadable = "a record could not be read";

WsEvent dropped(std::string type, std::string why, std::size_t records) {
  return WsEvent{WsEvent::Unhandled{.type = std::move(type), .body = JsonValue(), .dropped = std::move(why), .records = records}};
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Why the parser stopped at `position` (the library's count, from 1) in a
// text of `size` bytes: past the end, the text ended before its JSON did.
std::string parse_failure(std::size_t position, std::string_view library_text, std::size_t size) {
  if (position > size) return fmt::format("it is cut short after {} bytes", size);
  if (library_text.find("ill-formed UTF-8 byte") != std::string_view::npos)
    return fmt::format("its text is not UTF-8 at byte {}", position);
  return fmt::format("its JSON is malformed at byte {}", position);
}

// Every message of the platform is a JSON object or array; the pieces of
// Atmosphere's own (lengths, the tracking id, padding) are neither.
bool opens_message(std::string_view piece) {
  if (piece.starts_with(kByteOrderMark)) piece.remove_prefix(kByteOrderMark.size());
  const auto first = piece.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && (piece[first] == '{' || piece[first] == '[');
}

constexpr std::string_view kNoType = "it names no type";
constexpr std::string_view kTypeNoText = "its type is not a text";
constexpr std::string_view kTooManyValues = "its envelope holds more than 3 values";

// The parser's events of one piece as a message: the envelope's slots by key
// or by place, the account built as a record, and the body handed record by
// record to its type's reader (an unknown type's made its compact text), so
// that what is built at once is one record and the records read. When the
// body comes before the type, it is skipped and the piece read again.
class MessageReader {
 public:
  enum class Mode { Check, Read };
  MessageReader(Mode mode, const std::string* known_type, std::chrono::system_clock::time_point now)
      : mode_(mode), known_type_(known_type), now_(now) {}

  bool null() { return scalar(json(nullptr)); }
  bool boolean(bool v) { return scalar(json(v)); }
  bool number_integer(json::number_integer_t v) { return scalar(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return scalar(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return scalar(json(v)); }
  bool string(json::string_t& v) { return scalar(json(std::move(v))); }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool key(json::string_t& k);
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    return stop(parse_failure(position, e.what(), size_));
  }

  // The size of the text about to be parsed, for the wording of a failure.
  void reading(std::size_t size) { size_ = size; }
  // The parse ends here: the message cannot be read, for this reason. False.
  bool stop(std::string why) {
    if (stopped_.empty()) stopped_ = std::move(why);
    return false;
  }

  // After a parse that succeeded: whether the piece is a message, and
  // whether it must be read again now that its type is known.
  bool is_message() const { return seen_type_; }
  bool read_again() const { return read_again_; }
  const std::string& type() const { return type_; }
  WsEvent event();
  // The message dropped after a parse that stopped: its type when the parse
  // got to it, and the first thing that went wrong.
  WsEvent refused() {
    return dropped(std::move(type_), dropped_.empty() ? std::move(stopped_) : std::move(dropped_), records_);
  }

 private:
  enum class Slot { Type, Account, Body, Other };
  enum class Target { Account, Body, Element };
  enum class Route { Root, Envelope, Element, Builder, Skip };

  Route route() const {
    if (builder_) return Route::Builder;
    if (depth_ == 0) return Route::Root;
    if (depth_ == 1) return Route::Envelope;
    if (depth_ == 2 && body_list_) return Route::Element;
    return Route::Skip;
  }
  // The slot of a value in the envelope; none past an array envelope's third.
  std::optional<Slot> slot() {
    if (!array_envelope_) return slot_;
    switch (index_++) {
      case 0: seen_type_ = true; return Slot::Type;
      case 1: return Slot::Account;
      case 2: seen_body_ = true; return Slot::Body;
      default: return std::nullopt;
    }
  }
  const std::string* body_type() const {
    if (known_type_ != nullptr) return known_type_;
    return type_known_ ? &type_ : nullptr;
  }

  bool scalar(json&& v);
  bool open(json::value_t kind);
  bool close();
  // Starts the body's value; false when it is to be skipped.
  bool start_body(bool is_array);
  void start_record(Target target) {
    builder_.emplace();
    target_ = target;
  }
  void ended(RecordBuilder::State state);
  // The message is dropped: what it read so far is let go at once.
  void fail(std::string why) {
    if (dropped_.empty()) dropped_ = std::move(why);
    reader_.reset();
    body_text_.clear();
  }

  Mode mode_;
  const std::string* known_type_;
  std::chrono::system_clock::time_point now_;
  int depth_ = 0;
  bool array_envelope_ = false;
  std::size_t index_ = 0;
  Slot slot_ = Slot::Other;
  bool seen_type_ = false, seen_account_ = false, seen_body_ = false;
  bool type_known_ = false;
  bool read_again_ = false;
  std::string type_;
  json account_;
  std::unique_ptr<BodyReader> reader_;
  bool reading_body_ = false;  // a reader or unknown_ was chosen
  bool unknown_ = false;       // no reader: the body's compact text is kept
  bool body_list_ = false;     // inside an array body read record by record
  std::string body_text_ = "null";
  std::optional<RecordBuilder> builder_;
  Target target_ = Target::Body;
  std::string dropped_;
  std::string stopped_;
  std::size_t size_ = 0;
  std::size_t records_ = 0;
};

bool MessageReader::key(json::string_t& k) {
  if (builder_) {
    builder_->key(k);
    return true;
  }
  if (depth_ != 1) return true;
  bool* seen = nullptr;
  if (k == "type") {
    slot_ = Slot::Type;
    seen = &seen_type_;
  } else if (k == "accountId") {
    slot_ = Slot::Account;
    seen = &seen_account_;
  } else if (k == "body") {
    slot_ = Slot::Body;
    seen = &seen_body_;
  } else {
    slot_ = Slot::Other;
    return true;
  }
  // The envelope's own keys are allowed once.
  if (*seen) return stop(fmt::format("its envelope gives `{}` twice", k));
  *seen = true;
  return true;
}

bool MessageReader::start_body(bool is_array) {
  if (mode_ == Mode::Check || !dropped_.empty()) return false;
  const std::string* type = body_type();
  if (type == nullptr) {
    read_again_ = true;
    return false;
  }
  reader_ = body_reader(*type, now_);
  unknown_ = reader_ == nullptr;
  reading_body_ = true;
  if (is_array && (unknown_ || reader_->lists())) {
    body_list_ = true;
    if (unknown_) body_text_ = "[";
    return false;
  }
  records_ = 1;
  start_record(Target::Body);
  return true;
}

bool MessageReader::scalar(json&& v) {
  switch (route()) {
    case Route::Root: return stop(std::string(kNoType));
    case Route::Envelope: {
      const auto at = slot();
      if (!at) return stop(std::string(kTooManyValues));
      if (*at == Slot::Type) {
        if (!v.is_string()) return stop(std::string(kTypeNoText));
        type_ = std::move(v.get_ref<std::string&>());
        type_known_ = true;
      } else if (*at == Slot::Account) {
        if (mode_ == Mode::Read) {
          start_record(Target::Account);
          ended(builder_->value(std::move(v)));
        }
      } else if (*at == Slot::Body) {
        if (start_body(false)) ended(builder_->value(std::move(v)));
      }
      return true;
    }
    case Route::Element:
      ++records_;
      if (!dropped_.empty()) return true;
      start_record(Target::Element);
      [[fallthrough]];
    case Route::Builder: {
      const auto state = builder_->value(std::move(v));
      if (state != RecordBuilder::State::Building) ended(state);
      return true;
    }
    case Route::Skip: return true;
  }
  return true;
}

bool MessageReader::open(json::value_t kind) {
  if (depth_ >= kMaxDepth) return stop(fmt::format("it nests deeper than {} levels", kMaxDepth));
  const Route at = route();
  ++depth_;
  switch (at) {
    case Route::Root:
      array_envelope_ = kind == json::value_t::array;
      return true;
    case Route::Envelope: {
      const auto in = slot();
      if (!in) return stop(std::string(kTooManyValues));
      if (*in == Slot::Type) return stop(std::string(kTypeNoText));
      if (*in == Slot::Account && mode_ == Mode::Read) {
        start_record(Target::Account);
        builder_->open(kind);
      } else if (*in == Slot::Body && start_body(kind == json::value_t::array)) {
        builder_->open(kind);
      }
      return true;
    }
    case Route::Element:
      ++records_;
      if (!dropped_.empty()) return true;
      start_record(Target::Element);
      [[fallthrough]];
    case Route::Builder: builder_->open(kind); return true;
    case Route::Skip: return true;
  }
  return true;
}

bool MessageReader::close() {
  --depth_;
  if (builder_) {
    const auto state = builder_->close();
    if (state != RecordBuilder::State::Building) ended(state);
    return true;
  }
  if (depth_ == 1 && body_list_) {
    body_list_ = false;
    if (unknown_) body_text_ += ']';
  }
  return true;
}

void MessageReader::ended(RecordBuilder::State state) {
  std::optional<RecordBuilder> builder = std::move(builder_);
  builder_.reset();
  if (state == RecordBuilder::State::Refused) {
    fail(builder->refusal());
    return;
  }
  json record = builder->take();
  switch (target_) {
    case Target::Account: account_ = std::move(record); break;
    case Target::Body:
      if (unknown_) body_text_ = json_compact_text(record);
      else if (!reader_->whole(std::move(record))) fail(std::string(kUnreadable));
      break;
    case Target::Element: {
      if (unknown_) {
        if (body_text_.size() > 1) body_text_ += ',';
        body_text_ += json_compact_text(record);
        break;
      }
      const std::size_t refusals = SharedRecordBound::refusals();
      if (!reader_->element(record))
        fail(SharedRecordBound::refusals() != refusals ? past_list_bound() : std::string(kUnreadable));
      break;
    }
  }
}

WsEvent MessageReader::event() {
  if (!reading_body_ && dropped_.empty()) {
    // No body: the type's reader is given null.
    reader_ = body_reader(type_, now_);
    unknown_ = reader_ == nullptr;
    if (reader_ && !reader_->whole(json())) fail(std::string(kUnreadable));
  }
  if (!dropped_.empty()) return dropped(std::move(type_), std::move(dropped_), records_);
  if (unknown_) return WsEvent{WsEvent::Unhandled{.type = std::move(type_), .body = JsonValue(std::move(body_text_))}};
  WsEvent out;
  switch (reader_->finish(account_, out)) {
    case BodyReader::Read::Event:
      if (!SharedRecordBound::take(1, kEventBytes)) return dropped(std::move(type_), past_list_bound(), records_);
      if (const auto* rejections = out.get_if<WsEvent::OrderRejections>()) write_order_rejections(rejections->rejections);
      return out;
    case BodyReader::Read::Nothing: return WsEvent{WsEvent::Unhandled{.type = std::move(type_), .body = JsonValue()}};
    case BodyReader::Read::Unreadable: break;
  }
  return dropped(std::move(type_), std::string(kUnreadable), records_);
}

enum class Parse { Message, NoType, Failed };

// Every reading of a piece goes through here, so whatever stops it is said.
Parse parse_piece(std::string_view piece, MessageReader& reader) {
  // The library would skip a byte-order mark, and ends its input at a NUL byte;
  // neither is white space, and a raw NUL inside a text is refused anyway.
  if (piece.starts_with(kByteOrderMark)) {
    reader.stop("it starts with a byte-order mark");
    return Parse::Failed;
  }
  if (piece.find('\0') != std::string_view::npos) {
    reader.stop("it holds a NUL byte");
    return Parse::Failed;
  }
  // A lone surrogate escape has a standard safe reading: the replacement
  // character, so its record is kept.
  const std::optional<std::string> repaired = with_lone_surrogates_replaced(piece);
  if (repaired) piece = *repaired;
  reader.reading(piece.size());
  if (!json::sax_parse(piece.data(), piece.data() + piece.size(), &reader, json::input_format_t::json, true, false))
    return Parse::Failed;
  if (reader.is_message()) return Parse::Message;
  reader.stop(std::string(kNoType));
  return Parse::NoType;
}

// What one piece reads as: no event when it opens no JSON object or array,
// else its message's event, a drop saying why when it cannot be read. Not
// whole when the parse stopped: the piece may be a message cut at a "|".
struct PieceRead {
  std::optional<WsEvent> event;
  bool whole = false;
};

PieceRead read_piece(std::string_view piece, std::chrono::system_clock::time_point now) {
  if (!opens_message(piece)) return {};
  MessageReader reader(MessageReader::Mode::Read, nullptr, now);
  switch (parse_piece(piece, reader)) {
    case Parse::Failed: return {reader.refused(), false};
    case Parse::NoType: return {reader.refused(), true};
    case Parse::Message: break;
  }
  if (!reader.read_again()) return {reader.event(), true};
  const std::string type = reader.type();
  MessageReader again(MessageReader::Mode::Read, &type, now);
  // The same text parses the same way the second time.
  if (parse_piece(piece, again) != Parse::Message) return {again.refused(), false};
  return {again.event(), true};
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
// grows with the square of their number. The pieces are found as the
// searches reach them, and each message's event is handed on once read: a
// frame of millions of tiny messages holds none of them at once.
class FrameDecoder {
 public:
  FrameDecoder(std::string_view frame, std::chrono::system_clock::time_point now, const FrameEvents& on_event)
      : frame_(frame), now_(now), on_event_(on_event) {}

  std::optional<std::string> run() {
    // What the frame's messages hand on waits for the front end together: bounded together.
    SharedRecordBound bound;
    for (Piece p = piece_at(0, 0);; p = next(p)) {
      if (!decode(p)) return std::move(tracking_id_);
      if (!has_next(p)) break;
    }
    if (unsaid_) (void)on_event_(WsEvent{std::move(*unsaid_)});
    return std::move(tracking_id_);
  }

 private:
  struct Piece {
    std::size_t index = 0;
    std::size_t begin = 0;
    std::size_t end = 0;  // at the bar after it, or the frame's end
  };

  Piece piece_at(std::size_t index, std::size_t begin) const {
    const std::size_t bar = frame_.find('|', begin);
    return {index, begin, bar == std::string_view::npos ? frame_.size() : bar};
  }
  bool has_next(const Piece& p) const { return p.end < frame_.size(); }
  // The piece after p; past the last, one that holds nothing.
  Piece next(const Piece& p) const {
    if (!has_next(p)) return {p.index + 1, frame_.size(), frame_.size()};
    return piece_at(p.index + 1, p.end + 1);
  }
  std::string_view text(const Piece& p) const { return frame_.substr(p.begin, p.end - p.begin); }

  static bool skipped(std::string_view piece) { return piece.empty() || all_digits(piece); }

  // False once the receiver wants no more. Moves p to the last piece of a join.
  bool decode(Piece& p) {
    const std::string_view piece = text(p);
    if (skipped(piece)) return true;
    // Only a whole piece outside any message is the tracking id: an
    // id-shaped text inside a string was swallowed by its join already.
    if (!tracking_id_ && is_tracking_id(piece)) {
      tracking_id_ = std::string(piece);
      return true;
    }
    // A piece already found to be no message by itself is read again only
    // to say why, once no join takes it.
    const bool checked = p.index < stop_.index;
    std::optional<WsEvent> alone;
    if (!checked) {
      PieceRead read = read_piece(piece, now_);
      if (read.whole) return emit(std::move(*read.event));
      alone = std::move(read.event);
    }
    if (auto joined = rejoin(p)) {
      p = joined->second;
      return emit(std::move(joined->first));
    }
    if (checked) alone = read_piece(piece, now_).event;
    // Unreadable alone and joined: the message is said dropped as it stands.
    if (alone) return emit(std::move(*alone));
    return true;
  }

  // A dropped message's word waits for the front end too: once no room is
  // left, the rest are said together at the end of the frame.
  bool emit(WsEvent event) {
    auto* u = std::get_if<WsEvent::Unhandled>(&event.value);
    if (u == nullptr || u->dropped.empty()) return on_event_(std::move(event));
    if (!unsaid_ && SharedRecordBound::take(1, kEventBytes)) return on_event_(std::move(event));
    if (!unsaid_) {
      unsaid_ = std::move(*u);
    } else {
      ++unsaid_->messages;
      unsaid_->records += u->records;
    }
    return true;
  }

  // Whether piece p (at stop_) is a message by itself, asked for pieces
  // after the one being joined. An id-shaped piece does not stop a join: a
  // platform text may hold one between bars. Checked once: the search only
  // moves forward and stops at the first piece that reads, which the loop
  // reads again when it gets there.
  bool gives_something(const Piece& p) {
    if (skipped(text(p))) return false;
    if (!stop_reads_) stop_reads_ = is_stream_message(text(p));
    return *stop_reads_;
  }

  // The first piece from `from` on that leaves a string it is entered in.
  std::optional<Piece> next_closer(const Piece& from) {
    if (closer_ && closer_->index >= from.index) return closer_;
    if (scanned_to_end_) return std::nullopt;
    Piece at = closer_scan_ && closer_scan_->index > from.index ? *closer_scan_ : from;
    while (true) {
      if (scan(text(at), Scan::In) == Scan::Out) {
        closer_ = at;
        if (has_next(at)) closer_scan_ = next(at);
        else scanned_to_end_ = true;
        return at;
      }
      if (!has_next(at)) break;
      at = next(at);
    }
    closer_.reset();
    scanned_to_end_ = true;
    return std::nullopt;
  }

  // Whether a piece in [from, last] gives something by itself.
  bool gives_something_in(const Piece& from, const Piece& last) {
    if (stop_.index < from.index) {
      stop_ = from;
      stop_reads_.reset();
    }
    for (; stop_.index <= last.index; stop_ = next(stop_), stop_reads_.reset())
      if (gives_something(stop_)) return true;
    return false;
  }

  // The message of pieces first..last joined with "|" (the frame's own text
  // from the start of one to the end of the other), and last; none unless
  // piece first ends inside an open string, the pieces up to the closer give
  // nothing by themselves, and the joined text reads.
  std::optional<std::pair<WsEvent, Piece>> rejoin(const Piece& first) {
    if (scan(text(first), Scan::Out) == Scan::Out || !has_next(first)) return std::nullopt;
    // A bar after the piece stays inside the string (also an escaped bar).
    const Piece from = next(first);
    const auto last = next_closer(from);
    if (!last || gives_something_in(from, *last)) return std::nullopt;
    PieceRead joined = read_piece(frame_.substr(first.begin, last->end - first.begin), now_);
    if (!joined.whole) return std::nullopt;
    return std::pair{std::move(*joined.event), *last};
  }

  std::string_view frame_;
  std::chrono::system_clock::time_point now_;
  const FrameEvents& on_event_;
  std::optional<std::string> tracking_id_;
  // next_closer: the last closer found, and where its search goes on.
  std::optional<Piece> closer_;
  std::optional<Piece> closer_scan_;
  bool scanned_to_end_ = false;
  // gives_something_in: the pieces before stop_, from the last `from` on,
  // give nothing by themselves; whether stop_ itself does, once known.
  Piece stop_{};
  std::optional<bool> stop_reads_;
  // The dropped messages not said yet for want of room.
  std::optional<WsEvent::Unhandled> unsaid_;
};

}  // namespace

std::optional<WsEvent> read_stream_message(std::string_view piece, std::chrono::system_clock::time_point now) {
  return read_piece(piece, now).event;
}

bool is_stream_message(std::string_view piece) {
  if (!opens_message(piece)) return false;
  MessageReader reader(MessageReader::Mode::Check, nullptr, {});
  return parse_piece(piece, reader) == Parse::Message;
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

std::optional<std::string> decode_stream_frame(std::string_view frame, std::chrono::system_clock::time_point now,
                                               const FrameEvents& on_event) {
  return FrameDecoder(frame, now, on_event).run();
}

StreamFrame decode_stream_frame(std::string_view frame, std::chrono::system_clock::time_point now) {
  StreamFrame result;
  result.tracking_id = decode_stream_frame(frame, now, [&](WsEvent event) {
    result.events.push_back(std::move(event));
    return true;
  });
  return result;
}

StreamFrame decode_stream_frame(std::string_view frame) {
  return decode_stream_frame(frame, std::chrono::system_clock::now());
}

}  // namespace core::dxtrade
