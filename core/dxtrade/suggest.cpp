/*
 * Reads a symbol-search response strictly into a list of hits. The text is parsed with repeated
 * keys recorded, then SuggestReader descends from the response to `root`, then `suggests`, then
 * each hit, building a path such as `root.suggests[2].name` for error messages. Each level first
 * refuses any key the parser saw repeated, then walks its fields from a table: the two wrappers
 * hold one field each and a hit holds six. The first failure at any depth is passed up unchanged,
 * so one bad hit fails the whole response.
 */
#include "core/dxtrade/suggest.h"

#include <array>
#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/dxtrade/json_reading.h"
#include "core/dxtrade/json_records.h"

namespace core::dxtrade {

namespace {

using Failure = std::unexpected<JsonError>;
using Status = std::expected<void, JsonError>;

// The top level has an empty path, so its errors name no location.
std::string where(const std::string& path) { return path.empty() ? std::string() : " at `" + path + "`"; }

// Example: a three-element array where a one-field root belongs gives "invalid length 3, expected
// struct MultiAssetRoot with 1 element at `root`".
Failure invalid_length(std::size_t size, std::string_view record, std::size_t fields, const std::string& path) {
  return Failure(JsonError{fmt::format("invalid length {}, expected struct {} with {} element{}{}", size, record, fields,
                                       fields == 1 ? "" : "s", where(path))});
}

// A field of a hit: its name, the kind named when it is refused, its reading.
struct SuggestField {
  std::string_view key;
  std::string_view expected;
  // Returns false when the value is of the wrong kind, and the hit is then refused with `expected`
  // in the message.
  bool (*read)(DxTradeSuggest&, const json&);
};

// `id` never refuses any value, which is why its expected text is empty; every other field is
// refused when its value has the wrong kind.
const std::array<SuggestField, 6> kSuggestFields{{
    {"id", "", [](DxTradeSuggest& hit, const json& v) {
       // A null id leaves the optional unset; any other JSON value is kept whole.
       if (!v.is_null()) hit.id = to_json_value(v);
       return true;
     }},
    {"name", "a string", [](DxTradeSuggest& hit, const json& v) { return read_text(v, hit.name); }},
    {"description", "a string", [](DxTradeSuggest& hit, const json& v) { return read_text(v, hit.description); }},
    {"type", "a string", [](DxTradeSuggest& hit, const json& v) { return read_text(v, hit.type); }},
    {"exchange", "a string", [](DxTradeSuggest& hit, const json& v) { return read_text(v, hit.exchange); }},
    {"tickSize", "f64", [](DxTradeSuggest& hit, const json& v) { return read_number(v, hit.tickSize); }},
}};

// The two wrappers around the hits hold one field each.
struct WrapperField {
  std::string_view key;
};
// Each wrapper table has one entry, so a wrapper's valid length is 1.
constexpr std::array<WrapperField, 1> kResponseFields{{{"root"}}};
constexpr std::array<WrapperField, 1> kRootFields{{{"suggests"}}};

using Hits = std::vector<DxTradeSuggest>;

class SuggestReader {
 public:
  // Keeps only a reference to the parsed document's record of repeated keys, so the reader must
  // not outlive that document.
  explicit SuggestReader(const RepeatedKeys& repeated) : repeated_(repeated) {}

  // The starting path is empty, so the paths below begin with `root`.
  std::expected<Hits, JsonError> response(const json& v) {
    return wrapper(v, kResponseFields, "MultiAssetSuggestResponse", "",
                   [&](const json& inner, const std::string& path) { return root(inner, path); });
  }

 private:
  template <std::size_t N>
  Status no_repeated_fields(const json& v, const std::array<WrapperField, N>& fields, std::string_view record,
                            const std::string& path) const {
    if (const std::string* key = first_repeated(repeated_, v, fields))
      return Failure(JsonError{fmt::format("duplicate field `{}` in struct {}{}", *key, record, where(path))});
    return {};
  }

  // A record of one field, read by `inner` at its path; none when it is absent.
  template <class Inner>
  std::expected<Hits, JsonError> wrapper(const json& v, const std::array<WrapperField, 1>& fields,
                                         std::string_view record, const std::string& path, Inner&& inner) {
    // Duplicate keys are refused before any field is read.
    if (auto ok = no_repeated_fields(v, fields, record, path); !ok) return Failure(ok.error());
    // The result starts as no hits, so an absent field gives an empty result instead of an error.
    std::expected<Hits, JsonError> out = Hits{};
    const auto walk = walk_record(v, std::span<const WrapperField>(fields), [&](const WrapperField& field,
                                                                                 const json& value) {
      // Paths grow as `root`, then `root.suggests`; a record that came as an array names its
      // element `[0]` instead. The inner result, error included, becomes this wrapper's result,
      // and returning true lets the walk go on.
      out = inner(value, v.is_array() ? path + "[0]" : (path.empty() ? "" : path + ".") + std::string(field.key));
      return true;
    });
    switch (walk) {
      case RecordWalk::TooLong: return invalid_length(v.size(), record, fields.size(), path);
      case RecordWalk::NotARecord: return invalid_type(v, fmt::format("struct {}", record), where(path));
      // The callback always returns true, so an error from deeper down leaves only through `out`.
      default: return out;
    }
  }

  std::expected<Hits, JsonError> root(const json& v, const std::string& path) {
    return wrapper(v, kRootFields, "MultiAssetRoot", path,
                   [&](const json& inner, const std::string& inner_path) { return hits(inner, inner_path); });
  }

  std::expected<Hits, JsonError> hits(const json& v, const std::string& path) {
    // Only an array holds hits; null, an object or a scalar is refused here.
    if (!v.is_array()) return invalid_type(v, "a sequence", where(path));
    Hits out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      // Each hit gets its own indexed path, such as `root.suggests[2]`, and the first bad hit ends
      // the loop with its error.
      auto hit = suggest(v[i], fmt::format("{}[{}]", path, i));
      if (!hit) return Failure(hit.error());
      out.push_back(std::move(*hit));
    }
    return out;
  }

  std::expected<DxTradeSuggest, JsonError> suggest(const json& v, const std::string& path) {
    if (const std::string* key = first_repeated(repeated_, v, kSuggestFields))
      return Failure(JsonError{fmt::format("duplicate field `{}` in struct DxTradeSuggest{}", *key, where(path))});
    DxTradeSuggest hit;
    std::optional<JsonError> refused;
    const auto walk = walk_record(v, std::span<const SuggestField>(kSuggestFields), [&](const SuggestField& field,
                                                                                         const json& value) {
      if (field.read(hit, value)) return true;
      // Records the refusal under the field's path, such as `root.suggests[0].tickSize`; returning
      // false stops the walk at this field.
      refused = invalid_type(value, field.expected, where(path + "." + std::string(field.key))).error();
      return false;
    });
    switch (walk) {
      case RecordWalk::Read: return hit;
      case RecordWalk::Refused: return Failure(std::move(*refused));
      case RecordWalk::TooLong: return invalid_length(v.size(), "DxTradeSuggest", kSuggestFields.size(), path);
      // Falls through to the type error below, which names what was met instead of a record.
      case RecordWalk::NotARecord: break;
    }
    return invalid_type(v, "struct DxTradeSuggest", where(path));
  }

  const RepeatedKeys& repeated_;
};

}  // namespace

std::expected<std::vector<DxTradeSuggest>, JsonError> read_suggest_response(std::string_view response_text) {
  // Repeated keys are recorded instead of resolved, so each record can refuse them itself.
  auto doc = parse_document(response_text, RepeatedKey::Record);
  if (!doc) return Failure(JsonError{std::string(without_library_tag(doc.error().message))});
  return SuggestReader(doc->repeated).response(doc->root);
}

}  // namespace core::dxtrade
