// Writing the configuration in its fixed layout. toml++'s formatter reorders
// keys and prints floats with excess digits, so the few value kinds of the
// file are written here by hand.

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "core/config_toml.h"
#include "core/number_format.h"
#include "core/text.h"

namespace core {
namespace {

// toml++ refuses a number longer than this, so a huge or tiny value written
// with all its positional digits would make the next start fail.
constexpr std::size_t kLongestTomlNumber = 126;

std::string float_text(double value) {
  std::string text = toml_float(value);
  if (text.size() <= kLongestTomlNumber) return text;
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  return std::string(buffer, end);
}

// Collects the lines of the document; the first failure stops further checks.
class Emitter {
 public:
  void table(std::string_view header) {
    if (!out_.empty()) out_ += '\n';
    out_ += header;
    out_ += '\n';
  }

  void text(std::string_view key, std::string_view path, std::string_view value) {
    if (!is_valid_utf8(value)) {
      fail(fmt::format("the text of `{}` is not valid UTF-8", path));
      return;
    }
    line(key, toml_basic_string(value));
  }
  void optional_text(std::string_view key, std::string_view path, const std::optional<std::string>& value) {
    if (value) text(key, path, *value);
  }
  void number(std::string_view key, const std::optional<double>& value) {
    if (value) line(key, float_text(*value));
  }
  void line(std::string_view key, std::string_view value) { out_ += fmt::format("{} = {}\n", key, value); }
  void fail(std::string message) {
    if (!error_) error_ = std::move(message);
  }

  std::expected<std::string, std::string> finish() && {
    if (error_) return std::unexpected(std::move(*error_));
    return std::move(out_);
  }

 private:
  std::string out_;
  std::optional<std::string> error_;
};

constexpr std::uint64_t kLargestTomlInteger = std::numeric_limits<std::int64_t>::max();

}  // namespace


std::string toml_basic_string(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::expected<std::string, std::string> config_to_text(const Config& config) {
  Emitter e;
  // An empty list has no array-of-tables form, so it goes inline at the top.
  if (config.hotkeys.empty()) e.line("hotkeys", "[]");
  e.optional_text("theme", "theme", config.theme);

  const BrokerConfig& broker = config.broker;
  e.table("[broker]");
  e.line("broker_type", broker.broker_type == BrokerType::Ibkr ? "\"ibkr\"" : "\"dxtrade\"");
  e.text("base_url", "broker.base_url", broker.base_url);
  e.optional_text("gateway_address", "broker.gateway_address", broker.gateway_address);
  if (broker.client_id) e.line("client_id", fmt::format("{}", *broker.client_id));
  // username and password are never written: the login lives in the credential store.

  e.table("[account]");
  e.optional_text("id", "account.id", config.account.id);
  e.line("allow_live", config.account.allow_live ? "true" : "false");

  e.table("[tui]");
  if (config.tui.refresh_ms > kLargestTomlInteger) {
    e.fail(fmt::format("`tui.refresh_ms` {} is above the largest TOML integer {}", config.tui.refresh_ms,
                       kLargestTomlInteger));
  }
  e.line("refresh_ms", fmt::format("{}", config.tui.refresh_ms));
  e.optional_text("debug_log", "tui.debug_log", config.tui.debug_log);

  for (std::size_t i = 0; i < config.hotkeys.size(); ++i) {
    const HotkeyBinding& binding = config.hotkeys[i];
    const std::string at = fmt::format("hotkeys[{}]", i);
    e.table("[[hotkeys]]");
    e.text("key", at + ".key", binding.key);
    e.text("action", at + ".action", binding.action);
    e.number("quantity", binding.quantity);
    e.number("price_offset", binding.price_offset);
  }
  return std::move(e).finish();
}

}  // namespace core
