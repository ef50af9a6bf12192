// The JSON reading toolkit of the DXtrade code (internal; pulls in nlohmann):
// one strict document builder, the value kinds the readers share, and the
// reading of a record's fields by their names.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/errors.h"

namespace core::dxtrade {

using json = nlohmann::json;

// ---- documents ---------------------------------------------------------------------

// Keys given more than once, per object of a parsed document. An object is
// known by the address of its member map, which stays put while the document lives.
using RepeatedKeys = std::unordered_map<const json::object_t*, std::vector<std::string>>;

struct ParsedDocument {
  json root;
  RepeatedKeys repeated;  // empty unless parsed with RepeatedKey::Record
  // The values repeated keys replaced, kept while the document is read so no
  // object can take over the address of one inside them.
  std::vector<json> replaced;
};

enum class RepeatedKey {
  Refuse,  // the parse fails with "duplicate key `{}`"
  Record,  // the last value is kept and the key noted in `repeated`
};

// How many values one document may hold. What a value costs once built does
// not follow from its text (`[]` is two bytes, and some sixty once built), so
// the count bounds the memory a document takes, at about a hundred MB. Far
// above what any message of the platform holds.
inline constexpr std::size_t kMaxJsonValues = 1'000'000;

// Parses one JSON document: nesting at most `max_depth` deep, at most
// kMaxJsonValues values, white space around it but nothing else (a NUL byte
// after it is refused too). A leading byte-order mark is refused (the library
// would skip it). The error is the library's own text, "recursion limit
// exceeded: arrays and objects nested deeper than {max_depth}" or "too many
// values: more than {kMaxJsonValues} in one document".
std::expected<ParsedDocument, JsonError> parse_document(std::string_view text, RepeatedKey rule, int max_depth = 127);
// How the error for nesting too deep begins.
inline constexpr std::string_view kRecursionLimitExceeded = "recursion limit exceeded";

// The JSON text with each lone surrogate escape in its strings (a `\ud800`
// with no low half after it, or a low half with no high one before it)
// written as `\ufffd`, the replacement character; none when there is none.
// Each escape keeps its six bytes, so byte positions stay as they were.
std::optional<std::string> with_lone_surrogates_replaced(std::string_view text);

// How many bytes the records read from one list may take: a list of records
// each read from a value of a few bytes (an order from `[]`) would otherwise
// take hundreds of times its text.
inline constexpr std::size_t kMaxListBytes = std::size_t{64} << 20;

// While one lives, the records read on its thread share one bound of
// kMaxListBytes: the messages of one stream frame are read one after the
// other, each list under the bound by itself, and what they hand on together
// waits for the front end at once.
class SharedRecordBound {
 public:
  SharedRecordBound();
  ~SharedRecordBound();
  SharedRecordBound(const SharedRecordBound&) = delete;
  SharedRecordBound& operator=(const SharedRecordBound&) = delete;

  // Takes room for `count` records of `size` bytes from the list's own bound
  // and from the thread's shared one, if any; false when they do not fit.
  static bool take(std::size_t count, std::size_t size);
  // How many takes on this thread found no room, so far: a reader that failed
  // tells a bound from an unreadable record by it.
  static std::size_t refusals();

 private:
  friend class ListRoom;
  static bool take_shared(std::size_t bytes);

  std::size_t left_ = kMaxListBytes;
  SharedRecordBound* outer_;
};

// The room of one list whose records are read one at a time: kMaxListBytes
// for the list, taken from the thread's shared bound as well.
class ListRoom {
 public:
  bool take(std::size_t size);

 private:
  std::size_t left_ = kMaxListBytes;
};

// What reading may build of one record of a stream message (an element of a
// message's list, or a body read whole): its values, and the bytes of its
// texts and keys. A message is read one record at a time, so its own size is
// bounded only by its frame's; a record of a million values takes some
// hundred MB once built.
inline constexpr std::size_t kMaxRecordValues = 1'000'000;
inline constexpr std::size_t kMaxRecordBytes = std::size_t{16} << 20;

// Builds one record from the parser's events, within the record bounds; a
// repeated key keeps its last value. Past a bound the record is refused:
// what it built is let go and the rest of its events only followed.
class RecordBuilder {
 public:
  enum class State { Building, Built, Refused };

  State value(json&& v);
  State open(json::value_t kind);
  State key(json::string_t& k);
  State close();

  // The record, once Built.
  json take() { return std::move(root_); }
  // Why it was refused.
  const std::string& refusal() const { return refusal_; }

 private:
  State refuse(std::string why);
  json* place(json&& v);
  bool count(std::size_t bytes);

  json root_;
  std::vector<json*> stack_;
  json* slot_ = nullptr;
  std::size_t depth_ = 0;  // open containers, also once refused
  std::size_t values_ = 0;
  std::size_t bytes_ = 0;
  std::string refusal_;
};

// The library's error text without its "[json.exception...] " tag.
std::string_view without_library_tag(std::string_view message);

// The first of `keys` given more than once in `object`, when any.
template <class Keys>
const std::string* first_repeated(const RepeatedKeys& repeated, const json& object, const Keys& keys) {
  if (repeated.empty() || !object.is_object()) return nullptr;
  const auto it = repeated.find(&object.get_ref<const json::object_t&>());
  if (it == repeated.end()) return nullptr;
  for (const std::string& key : it->second)
    for (const auto& known : keys)
      if (key == known.key) return &key;
  return nullptr;
}

// ---- describing values in errors -----------------------------------------------------

// "null", "boolean `true`", "integer `3`", "floating point `1.5`", "string \"x\"",
// "sequence" or "map".
std::string describe_json(const json& value);
// "invalid type: {describe_json(value)}, expected {expected}{suffix}".
std::unexpected<JsonError> invalid_type(const json& value, std::string_view expected, std::string_view suffix = {});

// ---- value kinds -------------------------------------------------------------------
// Each returns false when the value's kind is refused; null leaves `out` as it is.

inline bool read_text(const json& v, std::optional<std::string>& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get_ref<const std::string&>();
  return true;
}

inline bool read_number(const json& v, std::optional<double>& out) {
  if (v.is_null()) return true;
  if (!v.is_number()) return false;
  out = v.get<double>();
  return true;
}

// Integers are told from floats by how they were written: 5.0 and 5e0 are not.
template <class Int = std::int64_t>
bool read_integer(const json& v, std::optional<Int>& out) {
  if (v.is_null()) return true;
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return false;
    out = static_cast<Int>(u);
    return true;
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max()) return false;
    out = static_cast<Int>(i);
    return true;
  }
  return false;
}

inline bool read_boolean(const json& v, std::optional<bool>& out) {
  if (v.is_null()) return true;
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

// Required kinds: null is refused like any other wrong kind.
inline bool read_required_text(const json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get_ref<const std::string&>();
  return true;
}
inline bool read_required_number(const json& v, double& out) {
  if (!v.is_number()) return false;
  out = v.get<double>();
  return true;
}
inline bool read_required_integer(const json& v, std::int64_t& out) {
  std::optional<std::int64_t> value;
  if (v.is_null() || !read_integer(v, value)) return false;
  out = *value;
  return true;
}

// Reads every element of an array with `read(element, out)`; false for a
// non-array, one whose records would take more than kMaxListBytes (or more
// than a shared bound has left), or at the first element refused.
template <class T, class Read>
bool read_list(const json& v, std::vector<T>& out, Read&& read) {
  if (!v.is_array()) return false;
  const auto& elements = v.get_ref<const json::array_t&>();
  if (!SharedRecordBound::take(elements.size(), sizeof(T))) return false;
  out.clear();
  out.reserve(elements.size());
  for (const auto& element : elements) {
    T item{};
    if (!read(element, item)) return false;
    out.push_back(std::move(item));
  }
  return true;
}

// ---- records by named fields -------------------------------------------------------

// A record is an object, whose members are its fields by name (unknown keys
// skipped), or an array, whose elements are its fields in the table's order
// (at most one per field).
enum class RecordWalk { Read, Refused, NotARecord, TooLong };

// Hands each field found in `v` to `on_field(field, value)`, which returns
// false to stop the walk (Refused). `Field` is any table entry with a `key`.
template <class Field, class OnField>
RecordWalk walk_record(const json& v, std::span<const Field> fields, OnField&& on_field) {
  if (v.is_object()) {
    for (const auto& [key, value] : v.get_ref<const json::object_t&>()) {
      for (const Field& field : fields) {
        if (field.key != key) continue;
        if (!on_field(field, value)) return RecordWalk::Refused;
        break;
      }
    }
    return RecordWalk::Read;
  }
  if (v.is_array()) {
    const auto& elements = v.get_ref<const json::array_t&>();
    if (elements.size() > fields.size()) return RecordWalk::TooLong;
    for (std::size_t i = 0; i < elements.size(); ++i)
      if (!on_field(fields[i], elements[i])) return RecordWalk::Refused;
    return RecordWalk::Read;
  }
  return RecordWalk::NotARecord;
}

// A field of a record read into `Target`: its name and the reading of its value.
template <class Target>
struct Field {
  std::string_view key;
  bool (*read)(Target&, const json&);
};

// Reads the fields of `v` into `out`; false when `v` is no record or a field is refused.
template <class Target, std::size_t N>
bool read_fields(const json& v, const std::array<Field<Target>, N>& fields, Target& out) {
  return walk_record(v, std::span<const Field<Target>>(fields),
                     [&](const Field<Target>& field, const json& value) { return field.read(out, value); }) ==
         RecordWalk::Read;
}

}  // namespace core::dxtrade
