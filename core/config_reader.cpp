// Reading the configuration: toml++ parses, this walk turns its tree into the
// records. toml++ keeps table entries sorted by name, so every table is walked
// by the entries' places in the file, which makes the first problem reported
// the first one in the file.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <toml++/toml.h>
#include <vector>

#include "core/config_toml.h"
#include "core/number_format.h"

namespace core {
namespace {

struct Problem {
  std::string what;
  std::string key;  // dotted path of the value, empty for the document
  toml::source_position at{};
};

template <class T>
using Read = std::expected<T, Problem>;

std::string describe(const Problem& p) {
  std::string out = p.what;
  if (!p.key.empty()) out += fmt::format(" for key `{}`", p.key);
  if (p.at.line != 0) out += fmt::format(" at line {}, column {}", p.at.line, p.at.column);
  return out;
}

std::string join_key(const std::string& parent, std::string_view name) {
  return parent.empty() ? std::string(name) : fmt::format("{}.{}", parent, name);
}

// What the file holds in place of the expected value. For the login keys only
// the kind is named, so that a misplaced secret never reaches an error text.
std::string unexpected(const toml::node& node, bool secret) {
  switch (node.type()) {
    case toml::node_type::string:
      return secret ? "string" : "string " + toml_basic_string(node.as_string()->get());
    case toml::node_type::integer:
      return secret ? "integer" : fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
      return secret ? "float" : fmt::format("float `{}`", toml_float(node.as_floating_point()->get()));
    case toml::node_type::boolean:
      return secret ? "boolean" : fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
    case toml::node_type::array: return "array";
    case toml::node_type::table: return "table";
    case toml::node_type::none: break;
  }
  return "value";
}

Problem invalid_type(const toml::node& node, const std::string& key, std::string_view expected,
                     bool secret = false) {
  return {fmt::format("invalid type: {}, expected {}", unexpected(node, secret), expected), key,
          node.source().begin};
}

Read<std::string> read_string(const toml::node& node, const std::string& key, bool secret) {
  if (auto s = node.as_string()) return s->get();
  return std::unexpected(invalid_type(node, key, "a string", secret));
}

Read<bool> read_bool(const toml::node& node, const std::string& key) {
  if (auto b = node.as_boolean()) return b->get();
  return std::unexpected(invalid_type(node, key, "a boolean"));
}

Read<std::int64_t> read_integer_in(const toml::node& node, const std::string& key, std::int64_t low,
                                   std::int64_t high, std::string_view expected) {
  auto i = node.as_integer();
  if (!i) return std::unexpected(invalid_type(node, key, expected));
  const std::int64_t value = i->get();
  if (value < low || value > high) {
    return std::unexpected(
        Problem{fmt::format("invalid value: integer `{}`, expected {}", value, expected), key, node.source().begin});
  }
  return value;
}

Read<double> read_float(const toml::node& node, const std::string& key) {
  if (auto f = node.as_floating_point()) return f->get();
  if (auto i = node.as_integer()) return static_cast<double>(i->get());
  return std::unexpected(invalid_type(node, key, "a float"));
}

constexpr std::string_view kVariants = "`dxtrade` or `ibkr`";

Read<BrokerType> variant_named(std::string_view name, const toml::node& at, const std::string& key) {
  if (name == "dxtrade") return BrokerType::Dxtrade;
  if (name == "ibkr") return BrokerType::Ibkr;
  return std::unexpected(
      Problem{fmt::format("unknown variant `{}`, expected {}", name, kVariants), key, at.source().begin});
}

// A plain string, or a table with the variant as its only key and an empty
// table or array as its value.
Read<BrokerType> read_broker_type(const toml::node& node, const std::string& key) {
  if (auto s = node.as_string()) return variant_named(s->get(), node, key);
  auto table = node.as_table();
  if (!table) return std::unexpected(Problem{"wanted string or table", key, node.source().begin});
  if (table->empty()) {
    return std::unexpected(Problem{"wanted exactly 1 element, found 0 elements", key, node.source().begin});
  }
  if (table->size() > 1) {
    return std::unexpected(Problem{"wanted exactly 1 element, more than 1 element", key, node.source().begin});
  }
  // toml++'s iterator owns the pair it hands out: keep it alive.
  const auto entry = table->begin();
  const auto& [name, value] = *entry;
  auto type = variant_named(name.str(), node, key);
  if (!type) return type;
  const bool empty_table = value.is_table() && value.as_table()->empty();
  const bool empty_array = value.is_array() && value.as_array()->empty();
  if (!empty_table && !empty_array) {
    return std::unexpected(invalid_type(value, join_key(key, name.str()), "an empty table or array"));
  }
  return type;
}

// One declared key of a record: its name, whether the file must give it, and
// how its value is read into the record.
template <class Record>
struct Field {
  std::string_view name;
  bool required = false;
  std::function<std::optional<Problem>(Record&, const toml::node&, const std::string&)> read;
};

// Adapts a value reader to a Field reader that stores into `member`.
template <class Record, class Member, class Reader>
auto into(Member Record::*member, Reader reader) {
  return [member, reader](Record& record, const toml::node& node, const std::string& key) -> std::optional<Problem> {
    auto value = reader(node, key);
    if (!value) return std::move(value.error());
    record.*member = std::move(*value);
    return std::nullopt;
  };
}

// Entries of a table in the order they stand in the file.
std::vector<std::pair<const toml::key*, const toml::node*>> in_file_order(const toml::table& table) {
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (const auto& [k, v] : table) entries.emplace_back(&k, &v);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  return entries;
}

template <class Record>
std::optional<Problem> read_table_into(Record& record, const toml::table& table, const std::string& key,
                                       std::span<const Field<Record>> fields) {
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [name, value] : in_file_order(table)) {
    auto field = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.name == name->str(); });
    if (field == fields.end()) continue;  // undeclared keys are ignored
    seen[static_cast<std::size_t>(field - fields.begin())] = true;
    if (auto problem = field->read(record, *value, join_key(key, field->name))) return problem;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i] && fields[i].required) {
      // The document itself has no useful place to point at.
      auto at = key.empty() ? toml::source_position{} : table.source().begin;
      return Problem{fmt::format("missing field `{}`", fields[i].name), key, at};
    }
  }
  return std::nullopt;
}

// A record as a table, or as an array of its values in declared order.
template <class Record>
Read<Record> read_record(const toml::node& node, const std::string& key, std::span<const Field<Record>> fields,
                         std::string_view struct_name, Record record = {}) {
  if (auto table = node.as_table()) {
    if (auto problem = read_table_into(record, *table, key, fields)) return std::unexpected(std::move(*problem));
    return record;
  }
  if (auto array = node.as_array()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < array->size()) {
        if (auto problem = fields[i].read(record, (*array)[i], join_key(key, fields[i].name))) {
          return std::unexpected(std::move(*problem));
        }
      } else if (fields[i].required) {
        return std::unexpected(Problem{
            fmt::format("invalid length {}, expected struct {} with {} elements", i, struct_name, fields.size()), key,
            node.source().begin});
      }
    }
    return record;
  }
  return std::unexpected(invalid_type(node, key, fmt::format("struct {}", struct_name)));
}

auto string_reader(bool secret = false) {
  return [secret](const toml::node& n, const std::string& k) { return read_string(n, k, secret); };
}
auto optional_string_reader(bool secret = false) {
  return [secret](const toml::node& n, const std::string& k) -> Read<std::optional<std::string>> {
    return read_string(n, k, secret);
  };
}
auto optional_float_reader() {
  return [](const toml::node& n, const std::string& k) -> Read<std::optional<double>> { return read_float(n, k); };
}

const std::vector<Field<BrokerConfig>>& broker_fields() {
  static const std::vector<Field<BrokerConfig>> fields{
      {"broker_type", false, into(&BrokerConfig::broker_type, read_broker_type)},
      {"base_url", true, into(&BrokerConfig::base_url, string_reader())},
      {"gateway_address", false, into(&BrokerConfig::gateway_address, optional_string_reader())},
      {"client_id", false,
       into(&BrokerConfig::client_id,
            [](const toml::node& n, const std::string& k) -> Read<std::optional<std::int32_t>> {
              auto v = read_integer_in(n, k, std::numeric_limits<std::int32_t>::min(),
                                       std::numeric_limits<std::int32_t>::max(), "a signed 32-bit integer");
              if (!v) return std::unexpected(std::move(v.error()));
              return static_cast<std::int32_t>(*v);
            })},
      {"username", false, into(&BrokerConfig::username, optional_string_reader(true))},
      {"password", false, into(&BrokerConfig::password, optional_string_reader(true))},
  };
  return fields;
}

const std::vector<Field<AccountConfig>>& account_fields() {
  static const std::vector<Field<AccountConfig>> fields{
      {"id", false, into(&AccountConfig::id, optional_string_reader())},
      {"allow_live", false, into(&AccountConfig::allow_live, read_bool)},
  };
  return fields;
}

const std::vector<Field<TuiConfig>>& tui_fields() {
  static const std::vector<Field<TuiConfig>> fields{
      {"refresh_ms", false,
       into(&TuiConfig::refresh_ms,
            [](const toml::node& n, const std::string& k) -> Read<std::uint64_t> {
              // toml++ holds integers as signed 64-bit, which is also the writer's limit.
              auto v = read_integer_in(n, k, 0, std::numeric_limits<std::int64_t>::max(),
                                       "an unsigned 64-bit integer");
              if (!v) return std::unexpected(std::move(v.error()));
              return static_cast<std::uint64_t>(*v);
            })},
      {"debug_log", false, into(&TuiConfig::debug_log, optional_string_reader())},
  };
  return fields;
}

const std::vector<Field<HotkeyBinding>>& hotkey_fields() {
  static const std::vector<Field<HotkeyBinding>> fields{
      {"key", true, into(&HotkeyBinding::key, string_reader())},
      {"action", true, into(&HotkeyBinding::action, string_reader())},
      {"quantity", false, into(&HotkeyBinding::quantity, optional_float_reader())},
      {"price_offset", false, into(&HotkeyBinding::price_offset, optional_float_reader())},
  };
  return fields;
}

Read<std::vector<HotkeyBinding>> read_hotkeys(const toml::node& node, const std::string& key) {
  auto array = node.as_array();
  if (!array) return std::unexpected(invalid_type(node, key, "an array"));
  std::vector<HotkeyBinding> out;
  out.reserve(array->size());
  for (std::size_t i = 0; i < array->size(); ++i) {
    auto binding = read_record<HotkeyBinding>((*array)[i], fmt::format("{}[{}]", key, i), hotkey_fields(),
                                              "HotkeyBinding");
    if (!binding) return std::unexpected(std::move(binding.error()));
    out.push_back(std::move(*binding));
  }
  return out;
}

const std::vector<Field<Config>>& config_fields() {
  static const std::vector<Field<Config>> fields{
      {"broker", true,
       into(&Config::broker,
            [](const toml::node& n, const std::string& k) {
              return read_record<BrokerConfig>(n, k, broker_fields(), "BrokerConfig");
            })},
      {"account", false,
       into(&Config::account,
            [](const toml::node& n, const std::string& k) {
              return read_record<AccountConfig>(n, k, account_fields(), "AccountConfig");
            })},
      {"tui", false,
       into(&Config::tui,
            [](const toml::node& n, const std::string& k) {
              return read_record<TuiConfig>(n, k, tui_fields(), "TuiConfig");
            })},
      {"hotkeys", false, into(&Config::hotkeys, read_hotkeys)},
      {"theme", false, into(&Config::theme, optional_string_reader())},
  };
  return fields;
}

// toml++ sometimes quotes the text it stumbled on ("'123...' is not
// representable", "saw 'x'"); that text may be a secret, so quoted parts are
// left out, except the ones that name what the grammar expected.
std::string without_quoted_text(std::string_view description) {
  std::string out;
  for (std::size_t i = 0; i < description.size(); ++i) {
    if (description[i] != '\'') {
      out += description[i];
      continue;
    }
    const auto close = description.find('\'', i + 1);
    if (close == std::string_view::npos) {
      out += "'...'";
      break;
    }
    if (out.ends_with("expected ")) {
      out += description.substr(i, close + 1 - i);
    } else {
      out += "'...'";
    }
    i = close;
  }
  return out;
}

// toml++ recurses once per level of a dotted key, a table header or an
// inline value, so a hostile file could exhaust the stack. This scan finds
// the deepest nesting without building anything: the parts of the section
// header, plus for every open inline table or array the parts of the key
// that opened it and one for the container, plus the parts of the key being
// read. It only has to be exact enough for sane files, which stay far below
// the limit.
struct NestingScan {
  std::string_view text;
  std::size_t i = 0;
  std::size_t line = 1;
  std::size_t section_parts = 0;
  std::vector<std::size_t> opened;  // per open container: its depth contribution
  std::vector<bool> is_table;       // per open container: inline table (keys) or array (values)
  std::size_t open_depth = 0;       // sum of `opened`
  std::size_t deepest_line = 0;

  bool at(std::string_view s) const { return text.substr(i, s.size()) == s; }

  // Steps over a string of any of the four kinds starting at i.
  void skip_string() {
    const char quote = text[i];
    const std::string_view triple = quote == '"' ? "\"\"\"" : "'''";
    if (at(triple)) {
      i += 3;
      while (i < text.size() && !at(triple)) {
        if (text[i] == '\n') ++line;
        if (quote == '"' && text[i] == '\\') ++i;
        ++i;
      }
      i += 3;
      while (i < text.size() && text[i] == quote) ++i;  // up to two quotes may close the content
      return;
    }
    ++i;
    while (i < text.size() && text[i] != quote && text[i] != '\n') {
      if (quote == '"' && text[i] == '\\') ++i;
      ++i;
    }
    if (i < text.size() && text[i] == quote) ++i;
  }

  void skip_comment() {
    while (i < text.size() && text[i] != '\n') ++i;
  }

  // Reads a key up to `=` (or a header up to `]`) and gives its number of parts.
  std::size_t key_parts(char end) {
    std::size_t parts = 1;
    while (i < text.size() && text[i] != end && text[i] != '\n') {
      if (text[i] == '"' || text[i] == '\'') {
        skip_string();
        continue;
      }
      if (text[i] == '#') break;
      if (text[i] == '.') ++parts;
      ++i;
    }
    return parts;
  }

  bool too_deep(std::size_t depth, std::size_t limit) {
    if (depth <= limit) return false;
    deepest_line = line;
    return true;
  }

  // True when the nesting goes beyond `limit`; `deepest_line` says where.
  bool exceeds(std::size_t limit) {
    bool in_value = false;
    while (i < text.size()) {
      const char c = text[i];
      if (c == '\n') {
        ++line;
        ++i;
        if (opened.empty()) in_value = false;
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i;
        continue;
      }
      if (c == '#') {
        skip_comment();
        continue;
      }
      if (!in_value) {
        if (opened.empty() && c == '[') {
          i += at("[[") ? 2 : 1;
          section_parts = key_parts(']');
          if (too_deep(section_parts, limit)) return true;
          while (i < text.size() && text[i] == ']') ++i;
          continue;
        }
        if (!opened.empty() && c == '}') {  // an empty inline table, or a trailing comma
          close();
          in_value = true;
          continue;
        }
        const std::size_t parts = key_parts('=');
        if (too_deep(section_parts + open_depth + parts, limit)) return true;
        if (i < text.size() && text[i] == '=') ++i;
        pending_parts = parts;
        in_value = true;
        continue;
      }
      // A value.
      if (c == '"' || c == '\'') {
        skip_string();
        continue;
      }
      if (c == '[' || c == '{') {
        opened.push_back(pending_parts + 1);
        is_table.push_back(c == '{');
        open_depth += pending_parts + 1;
        pending_parts = 0;
        if (too_deep(section_parts + open_depth, limit)) return true;
        ++i;
        in_value = c == '[';
        continue;
      }
      if ((c == ']' || c == '}') && !opened.empty()) {
        close();
        continue;
      }
      if (c == ',' && !opened.empty()) {
        ++i;
        in_value = !is_table.back();
        continue;
      }
      ++i;
    }
    return false;
  }

  void close() {
    open_depth -= opened.back();
    opened.pop_back();
    is_table.pop_back();
    ++i;
  }

  std::size_t pending_parts = 0;
};

}  // namespace

std::expected<Config, std::string> parse_config_text(std::string_view text) {
  NestingScan scan{.text = text};
  if (scan.exceeds(kMaxConfigNesting)) {
    return std::unexpected(fmt::format("keys, tables or values nested deeper than {} levels at line {}",
                                       kMaxConfigNesting, scan.deepest_line));
  }
  toml::table document;
  try {
    document = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return std::unexpected(
        fmt::format("{} at line {}, column {}", without_quoted_text(e.description()), at.line, at.column));
  }
  Config config;
  config.hotkeys = default_hotkeys();
  if (auto problem = read_table_into(config, document, "", std::span<const Field<Config>>(config_fields()))) {
    return std::unexpected(describe(*problem));
  }
  return config;
}

}  // namespace core
