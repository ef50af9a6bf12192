/*
 * Drives nlohmann's event parser into builders that place each value through a stack of open
 * containers, with a slot pointer for the member an object key has just named. parse_document
 * refuses a leading byte-order mark before parsing and a NUL left in the text after it.
 * with_lone_surrogates_replaced rewrites lone surrogate escapes before parsing without moving any
 * byte. The record bounds work through a thread-local pointer to the innermost live
 * SharedRecordBound: read_list and ListRoom take room from it, and RecordBuilder, once refused,
 * only follows depth until its record closes.
 */
#include "core/dxtrade/json_reading.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/dxtrade/json_records.h"
#include "core/number_format.h"

namespace core::dxtrade {
namespace {

// Builds the document from the parser's events, so that repeated keys are
// seen (the last value is kept, like the library's own parser) and the nesting
// depth is bounded.
class StrictBuilder {
 public:
  StrictBuilder(ParsedDocument& doc, RepeatedKey rule, int max_depth) : doc_(doc), rule_(rule), max_depth_(max_depth) {}

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(json::number_integer_t v) { return put(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return put(json(v)); }
  bool string(json::string_t& v) { return put(json(std::move(v))); }
  bool binary(json::binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool key(json::string_t& k) {
    auto& members = stack_.back()->get_ref<json::object_t&>();
    // A repeated key reuses the existing member. Its old value moves into `replaced` and the next
    // value overwrites the slot, so the last value wins and the addresses of objects inside the
    // old value stay taken while the document lives.
    const auto [slot, added] = members.try_emplace(std::move(k));
    if (!added) {
      if (rule_ == RepeatedKey::Refuse) return fail(fmt::format("duplicate key `{}`", slot->first));
      doc_.repeated[&members].push_back(slot->first);
      doc_.replaced.push_back(std::move(slot->second));
    }
    // The next value of this object is written here by place, which is why a key must come before
    // each member value.
    slot_ = &slot->second;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) { return fail(e.what()); }

  const std::string& error() const { return error_; }

 private:
  // Only the first failure is kept; returning false makes sax_parse stop at once.
  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }
  // A container's pointer stays valid while it is open, because its parent array gets no new
  // element until it closes.
  json* place(json&& v) {
    if (stack_.empty()) {
      doc_.root = std::move(v);
      return &doc_.root;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      auto& elements = top.get_ref<json::array_t&>();
      elements.push_back(std::move(v));
      return &elements.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }
  bool count() {
    // Containers count too: `[[]]` is two values.
    if (++values_ <= kMaxJsonValues) return true;
    return fail(fmt::format("too many values: more than {} in one document", kMaxJsonValues));
  }
  bool put(json&& v) {
    if (!count()) return false;
    place(std::move(v));
    return true;
  }
  bool open(json::value_t kind) {
    // The stack holds one entry per open container, so with max_depth 127 the 128th nested open
    // fails.
    if (static_cast<int>(stack_.size()) >= max_depth_)
      return fail(fmt::format("{}: arrays and objects nested deeper than {}", kRecursionLimitExceeded, max_depth_));
    if (!count()) return false;
    stack_.push_back(place(json(kind)));
    return true;
  }
  bool close() {
    // The parser only reports a close that matches an open, so the stack is not empty here.
    stack_.pop_back();
    return true;
  }

  ParsedDocument& doc_;
  RepeatedKey rule_;
  int max_depth_;
  std::vector<json*> stack_;
  json* slot_ = nullptr;
  std::size_t values_ = 0;
  std::string error_;
};

}  // namespace

std::expected<ParsedDocument, JsonError> parse_document(std::string_view text, RepeatedKey rule, int max_depth) {
  // The error text imitates the library's own so callers see one wording.
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(JsonError{"parse error at line 1, column 1: syntax error while parsing value - invalid "
                                     "literal; last read: '<U+FEFF>'"});
  ParsedDocument doc;
  StrictBuilder builder(doc, rule, max_depth);
  // Strict mode refuses anything but white space after the document; the last argument keeps
  // comments as errors. An empty builder error falls back to "invalid JSON".
  if (!json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true, false))
    return std::unexpected(JsonError{builder.error().empty() ? std::string("invalid JSON") : builder.error()});
  // The library ends its input at a NUL byte, so a document followed by one parses. A NUL
  // is no white space, and a raw one inside a text is refused already: any left is trailing.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    const auto line_start = text.rfind('\n', nul);
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + nul, '\n'));
    const std::size_t column = line_start == std::string_view::npos ? nul + 1 : nul - line_start;
    return std::unexpected(JsonError{fmt::format(
        "parse error at line {}, column {}: syntax error while parsing value - NUL byte; expected end of input", line,
        column)});
  }
  return doc;
}

namespace {

// The code unit of the four hex digits at `at`, when there are four.
std::optional<unsigned> hex_unit(std::string_view text, std::size_t at) {
  // Fewer than four bytes left or a non-hex digit gives no unit.
  if (at + 4 > text.size()) return std::nullopt;
  unsigned unit = 0;
  for (char c : text.substr(at, 4)) {
    unit <<= 4;
    if (c >= '0' && c <= '9') unit |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') unit |= static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') unit |= static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
  }
  return unit;
}

bool is_high_surrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::optional<std::string> with_lone_surrogates_replaced(std::string_view text) {
  if (text.find("\\u") == std::string_view::npos) return std::nullopt;
  std::optional<std::string> out;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Outside strings only a quote matters, since JSON has no other place a quote can appear.
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) continue;
    // An escape; anything but \u and four hex digits is left to the parser.
    const auto unit = text[i + 1] == 'u' ? hex_unit(text, i + 2) : std::nullopt;
    if (!unit) {
      // Skips the escaped byte, so `\"` does not end the string.
      ++i;
      continue;
    }
    // The substr is in range: a unit was read, so i + 6 is at most the size.
    if (is_high_surrogate(*unit) && text.substr(i + 6, 2) == "\\u") {
      if (const auto low = hex_unit(text, i + 8); low && is_low_surrogate(*low)) {
        // With the loop's increment this skips all twelve bytes of the pair.
        i += 11;  // a pair
        continue;
      }
    }
    if (is_high_surrogate(*unit) || is_low_surrogate(*unit)) {
      // Copied on the first replacement only; equal lengths keep the indices of `text` valid in
      // `out`.
      if (!out) out.emplace(text);
      out->replace(i + 2, 4, "fffd");
    }
    // With the loop's increment this skips the six-byte escape.
    i += 5;
  }
  return out;
}

std::string_view without_library_tag(std::string_view message) {
  if (!message.empty() && message.front() == '[') {
    // "[json.exception.parse_error.101] parse error" becomes "parse error"; a message with no "] "
    // is left whole.
    if (const auto end = message.find("] "); end != std::string_view::npos) message.remove_prefix(end + 2);
  }
  return message;
}

std::string describe_json(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", json_number_text(v.get<double>()));
    case json::value_t::string: return fmt::format("string {}", json_compact_text(v));
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

std::unexpected<JsonError> invalid_type(const json& v, std::string_view expected, std::string_view suffix) {
  return std::unexpected(JsonError{fmt::format("invalid type: {}, expected {}{}", describe_json(v), expected, suffix)});
}

namespace {
// The innermost live bound on this thread; each constructor links the previous one as outer and
// its destructor restores it, so bounds must end in the reverse order of their start.
thread_local SharedRecordBound* shared_bound = nullptr;
thread_local std::size_t bound_refusals = 0;

// Every failed take is counted, so comparing refusals() before and after a read tells a bound from
// a bad record.
bool refused() {
  ++bound_refusals;
  return false;
}
}  // namespace

SharedRecordBound::SharedRecordBound() : outer_(shared_bound) { shared_bound = this; }
SharedRecordBound::~SharedRecordBound() { shared_bound = outer_; }

bool SharedRecordBound::take_shared(std::size_t bytes) {
  // With no live bound the shared part always fits; the per-list limit is checked by the caller.
  if (shared_bound == nullptr) return true;
  if (bytes > shared_bound->left_) return refused();
  shared_bound->left_ -= bytes;
  return true;
}

bool SharedRecordBound::take(std::size_t count, std::size_t size) {
  // Dividing avoids overflowing count * size: with size 40, up to 1677721 records fit in the 64
  // MiB.
  if (count > kMaxListBytes / size) return refused();
  return take_shared(count * size);
}

std::size_t SharedRecordBound::refusals() { return bound_refusals; }

// The shared bound is only asked once this list has room, and the list's room only shrinks when
// both fit.
bool ListRoom::take(std::size_t size) {
  if (size > left_) return refused();
  if (!SharedRecordBound::take_shared(size)) return false;
  left_ -= size;
  return true;
}

// What was built is dropped. A refusal inside containers stays Building until depth returns to
// zero, so the caller keeps feeding the record's remaining events.
RecordBuilder::State RecordBuilder::refuse(std::string why) {
  if (refusal_.empty()) refusal_ = std::move(why);
  root_ = json();
  stack_.clear();
  slot_ = nullptr;
  return depth_ == 0 ? State::Refused : State::Building;
}

// Values include containers; bytes are those of strings, with key bytes added in key().
bool RecordBuilder::count(std::size_t bytes) {
  if (!refusal_.empty()) return false;
  if (++values_ > kMaxRecordValues) {
    refuse(fmt::format("a record holds more than {} values", kMaxRecordValues));
    return false;
  }
  bytes_ += bytes;
  if (bytes_ > kMaxRecordBytes) {
    refuse(fmt::format("a record holds more than {} bytes of text", kMaxRecordBytes));
    return false;
  }
  return true;
}

json* RecordBuilder::place(json&& v) {
  if (stack_.empty()) {
    root_ = std::move(v);
    return &root_;
  }
  json& top = *stack_.back();
  if (top.is_array()) {
    auto& elements = top.get_ref<json::array_t&>();
    elements.push_back(std::move(v));
    return &elements.back();
  }
  *slot_ = std::move(v);
  return slot_;
}

RecordBuilder::State RecordBuilder::value(json&& v) {
  const std::size_t bytes = v.is_string() ? v.get_ref<const std::string&>().size() : 0;
  if (count(bytes)) place(std::move(v));
  // At depth zero a scalar is a whole record.
  if (depth_ > 0) return State::Building;
  return refusal_.empty() ? State::Built : State::Refused;
}

RecordBuilder::State RecordBuilder::open(json::value_t kind) {
  // Depth rises even once refused, so the matching close can find the record's end.
  if (count(0)) stack_.push_back(place(json(kind)));
  ++depth_;
  return State::Building;
}

RecordBuilder::State RecordBuilder::key(json::string_t& k) {
  // A key is no value, but its text is built.
  if (refusal_.empty()) {
    bytes_ += k.size();
    if (bytes_ > kMaxRecordBytes) {
      refuse(fmt::format("a record holds more than {} bytes of text", kMaxRecordBytes));
      return State::Building;
    }
    auto& members = stack_.back()->get_ref<json::object_t&>();
    // A repeated key is reset to null and rewritten, keeping the last value with nothing recorded.
    slot_ = &members.insert_or_assign(std::move(k), json()).first->second;
  }
  return State::Building;
}

RecordBuilder::State RecordBuilder::close() {
  --depth_;
  // After a refusal the stack was cleared, so nothing is popped.
  if (refusal_.empty()) stack_.pop_back();
  if (depth_ > 0) return State::Building;
  return refusal_.empty() ? State::Built : State::Refused;
}

}  // namespace core::dxtrade
