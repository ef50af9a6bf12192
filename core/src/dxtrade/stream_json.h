// JSON plumbing shared by the stream decoders (internal; pulls in nlohmann).
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace core::dxtrade::detail {

using json = nlohmann::json;

// Builds a plain json document from SAX events (last repeated key wins, members
// in byte order, integers apart from floats by their written form) while
// bounding the nesting depth. `Hooks` sees every key with the depth of the
// object it belongs to (1 for the outermost) and the object's members, and may
// refuse it.
template <class Hooks>
class DomBuilder {
 public:
  DomBuilder(Hooks& hooks, std::size_t max_depth) : hooks_(hooks), max_depth_(max_depth) {}

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(json::number_integer_t v) { return put(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return put(json(v)); }
  bool string(json::string_t& v) { return put(json(std::move(v))); }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool key(json::string_t& k) {
    auto& members = stack_.back()->template get_ref<json::object_t&>();
    if (!hooks_.on_key(stack_.size(), members, k)) return false;
    const auto [slot, added] = members.try_emplace(std::move(k));
    // The value a repeated key replaces is kept until the builder goes, so no
    // object of the document can take over the address of one inside it (the
    // hooks may know objects by address).
    if (!added) replaced_.push_back(std::move(slot->second));
    slot_ = &slot->second;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const std::exception& e) {
    hooks_.on_parse_error(e);
    return false;
  }

  json& root() { return root_; }

 private:
  json* place(json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      auto& elements = top.template get_ref<json::array_t&>();
      elements.push_back(std::move(v));
      return &elements.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }
  bool put(json&& v) {
    place(std::move(v));
    return true;
  }
  bool open(json::value_t kind) {
    if (stack_.size() >= max_depth_) return false;
    stack_.push_back(place(json(kind)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  Hooks& hooks_;
  std::size_t max_depth_;
  json root_;
  std::vector<json*> stack_;
  json* slot_ = nullptr;
  std::vector<json> replaced_;
};

// A UTF-8 byte-order mark, which the JSON library skips at the start of a text
// although JSON allows only whitespace around the value.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
inline constexpr std::string_view kByteOrderMarkError =
    "parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: '<U+FEFF>'";

// ---- value kinds shared by the message readers ------------------------------------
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

// Reads a record given as an object (key by key, unknown keys skipped) or as an
// array (by position, at most `N` elements). `field(index, value)` reads one
// field and returns false to refuse it.
template <std::size_t N, class Field>
bool read_record(const json& v, const std::string_view (&keys)[N], Field&& field) {
  if (v.is_object()) {
    for (const auto& [key, value] : v.get_ref<const json::object_t&>()) {
      for (std::size_t i = 0; i < N; ++i) {
        if (keys[i] == key) {
          if (!field(i, value)) return false;
          break;
        }
      }
    }
    return true;
  }
  if (v.is_array()) {
    const auto& elements = v.get_ref<const json::array_t&>();
    if (elements.size() > N) return false;
    for (std::size_t i = 0; i < elements.size(); ++i)
      if (!field(i, elements[i])) return false;
    return true;
  }
  return false;
}

// Reads every element of an array with `read(element, out)`; false for a
// non-array or at the first element refused.
template <class T, class Read>
bool read_list(const json& v, std::vector<T>& out, Read&& read) {
  if (!v.is_array()) return false;
  const auto& elements = v.get_ref<const json::array_t&>();
  out.clear();
  out.reserve(elements.size());
  for (const auto& element : elements) {
    T item{};
    if (!read(element, item)) return false;
    out.push_back(std::move(item));
  }
  return true;
}

}  // namespace core::dxtrade::detail
