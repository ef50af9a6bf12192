/*
 * Turns the text of a multi-asset suggest response into a list of DxTradeSuggest records, or into
 * one JsonError message. read_suggest_response rejects a leading byte order mark and builds a DOM
 * through a SAX parse. During that parse, SuggestHooks records repeated keys per object and keeps
 * the parser's message. SuggestReader then walks the finished document through response, root,
 * hits and suggest in turn. Each level accepts either an object or a positional array, and every
 * error carries the JSON path reached so far.
 */
#include "core/dxtrade/suggest.h"

#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "core/dxtrade/stream_json.h"
#include "core/json_records.h"
#include "core/number_format.h"

namespace core::dxtrade {

using namespace detail;

namespace {

// Keys given twice, per object; an object is known by the address of its
// member map, which stays put while the document lives.
using RepeatedKeys = std::unordered_map<const json::object_t*, std::vector<std::string>>;

struct SuggestHooks {
  RepeatedKeys repeated;
  std::string parse_error;

  // Runs as each key arrives. A key already in the member map marks a duplicate for this object,
  // and returning true lets parsing continue either way.
  bool on_key(std::size_t, const json::object_t& members, const std::string& key) {
    if (members.find(key) != members.end()) repeated[&members].push_back(key);
    return true;
  }
  void on_parse_error(const std::exception& e) {
    std::string_view text = e.what();
    // Drop the library's "[json.exception...] " tag, keep its description.
    if (!text.empty() && text.front() == '[') {
      // The +2 skips the closing bracket and the space after it; a message without "] " is kept
      // whole.
      if (const auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    parse_error = std::string(text);
  }
};

using Failure = std::unexpected<JsonError>;
using Status = std::expected<void, JsonError>;

// An empty path, as at the top level, adds nothing, so those messages end without an "at" clause.
std::string where(const std::string& path) { return path.empty() ? std::string() : " at `" + path + "`"; }

// Names the JSON kind for error text, with the value for scalars. Any type not listed, objects
// included, is called a map.
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", json_number_text(v.get<double>()));
    case json::value_t::string: return fmt::format("string {}", json_compact_text(v));
    case json::value_t::array: return "sequence";
    default: return "map";
  }
}

Failure invalid_type(const json& v, std::string_view expected, const std::string& path) {
  return Failure(JsonError{fmt::format("invalid type: {}, expected {}{}", describe(v), expected, where(path))});
}

// With one field the noun stays singular. For example, three items for MultiAssetRoot at `root`
// give "invalid length 3, expected struct MultiAssetRoot with 1 element at `root`".
Failure invalid_length(std::size_t size, std::string_view record, std::size_t fields, const std::string& path) {
  return Failure(JsonError{fmt::format("invalid length {}, expected struct {} with {} element{}{}", size, record, fields,
                                       fields == 1 ? "" : "s", where(path))});
}

class SuggestReader {
 public:
  explicit SuggestReader(const RepeatedKeys& repeated) : repeated_(repeated) {}

  // Accepts an object whose "root" member is optional, or an array of at most one item that is
  // read as root. A missing root or an empty array yields an empty list rather than an error.
  std::expected<std::vector<DxTradeSuggest>, JsonError> response(const json& v) {
    static constexpr std::string_view names[] = {"root"};
    if (v.is_object()) {
      if (auto ok = no_repeated_names(v, names, "MultiAssetSuggestResponse", ""); !ok) return Failure(ok.error());
      const auto& members = v.get_ref<const json::object_t&>();
      const auto it = members.find("root");
      if (it == members.end()) return std::vector<DxTradeSuggest>{};
      return root(it->second, "root");
    }
    if (v.is_array()) {
      if (v.size() > 1) return invalid_length(v.size(), "MultiAssetSuggestResponse", 1, "");
      if (v.empty()) return std::vector<DxTradeSuggest>{};
      return root(v[0], "[0]");
    }
    return invalid_type(v, "struct MultiAssetSuggestResponse", "");
  }

 private:
  template <std::size_t N>
  Status no_repeated_names(const json& object, const std::string_view (&names)[N], std::string_view record,
                           const std::string& path) const {
    // Only keys listed in names count, so a repeated key that the record does not read is let
    // through.
    const auto it = repeated_.find(&object.get_ref<const json::object_t&>());
    if (it == repeated_.end()) return {};
    for (const std::string& key : it->second)
      for (std::string_view name : names)
        if (key == name)
          return Failure(JsonError{fmt::format("duplicate field `{}` in struct {}{}", key, record, where(path))});
    return {};
  }

  // Uses the same shape rules as response, one level down. "suggests" is optional, and the array
  // form passes its single item with "[0]" appended, giving "[0][0]" when both levels are arrays.
  std::expected<std::vector<DxTradeSuggest>, JsonError> root(const json& v, const std::string& path) {
    static constexpr std::string_view names[] = {"suggests"};
    if (v.is_object()) {
      if (auto ok = no_repeated_names(v, names, "MultiAssetRoot", path); !ok) return Failure(ok.error());
      const auto& members = v.get_ref<const json::object_t&>();
      const auto it = members.find("suggests");
      if (it == members.end()) return std::vector<DxTradeSuggest>{};
      return hits(it->second, path + ".suggests");
    }
    if (v.is_array()) {
      if (v.size() > 1) return invalid_length(v.size(), "MultiAssetRoot", 1, path);
      if (v.empty()) return std::vector<DxTradeSuggest>{};
      return hits(v[0], path + "[0]");
    }
    return invalid_type(v, "struct MultiAssetRoot", path);
  }

  // Unlike the levels above, the hit list must be an array. The first bad element stops the loop
  // and only its error is returned, so no partial list escapes.
  std::expected<std::vector<DxTradeSuggest>, JsonError> hits(const json& v, const std::string& path) {
    if (!v.is_array()) return invalid_type(v, "a sequence", path);
    std::vector<DxTradeSuggest> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      auto hit = suggest(v[i], fmt::format("{}[{}]", path, i));
      if (!hit) return Failure(hit.error());
      out.push_back(std::move(*hit));
    }
    return out;
  }

  std::expected<DxTradeSuggest, JsonError> suggest(const json& v, const std::string& path) {
    static constexpr std::string_view names[] = {"id", "name", "description", "type", "exchange", "tickSize"};
    DxTradeSuggest hit;
    // index is a position in names, so object keys and array positions share one decoder. A field
    // error path looks like "root.suggests[2].name".
    const auto field = [&](std::size_t index, const json& value) -> Status {
      const std::string field_path = path + "." + std::string(names[index]);
      switch (index) {
        case 0:
          // A null id leaves id at its default instead of storing a JSON null.
          if (!value.is_null()) hit.id = to_json_value(value);
          return {};
        case 1: return text(value, hit.name, field_path);
        case 2: return text(value, hit.description, field_path);
        case 3: return text(value, hit.type, field_path);
        case 4: return text(value, hit.exchange, field_path);
        default:
          if (!read_number(value, hit.tickSize)) return invalid_type(value, "f64", field_path);
          return {};
      }
    };
    if (v.is_object()) {
      if (auto ok = no_repeated_names(v, names, "DxTradeSuggest", path); !ok) return Failure(ok.error());
      // Members are read in the map's own order, and keys outside names are skipped. Fields absent
      // from the input keep their defaults in hit.
      for (const auto& [key, value] : v.get_ref<const json::object_t&>()) {
        for (std::size_t i = 0; i < std::size(names); ++i) {
          if (key != names[i]) continue;
          if (auto ok = field(i, value); !ok) return Failure(ok.error());
          break;
        }
      }
      return hit;
    }
    if (v.is_array()) {
      // Items are read by position, so a shorter array fills only the leading fields. More than
      // six items is an error.
      if (v.size() > std::size(names)) return invalid_length(v.size(), "DxTradeSuggest", std::size(names), path);
      for (std::size_t i = 0; i < v.size(); ++i)
        if (auto ok = field(i, v[i]); !ok) return Failure(ok.error());
      return hit;
    }
    return invalid_type(v, "struct DxTradeSuggest", path);
  }

  static Status text(const json& value, std::optional<std::string>& out, const std::string& path) {
    if (!read_text(value, out)) return invalid_type(value, "a string", path);
    return {};
  }

  // Borrowed from SuggestHooks' map, whose keys are addresses inside the parsed document.
  const RepeatedKeys& repeated_;
};

}  // namespace

std::expected<std::vector<DxTradeSuggest>, JsonError> read_suggest_response(std::string_view response_text) {
  if (response_text.starts_with(kByteOrderMark))
    return Failure(JsonError{std::string(kByteOrderMarkError)});
  SuggestHooks hooks;
  DomBuilder<SuggestHooks> builder(hooks, 127);
  if (!json::sax_parse(response_text.begin(), response_text.end(), &builder)) {
    // A failed parse that left no message from the hooks is reported as the recursion limit being
    // exceeded.
    return Failure(JsonError{hooks.parse_error.empty() ? std::string("recursion limit exceeded") : hooks.parse_error});
  }
  // builder still holds the document here, so the object addresses recorded in hooks.repeated stay
  // valid for the reader's lookups.
  return SuggestReader(hooks.repeated).response(builder.root());
}

}  // namespace core::dxtrade
