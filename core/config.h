// The configuration file: its records, the default hotkeys, reading and writing.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"

namespace core {

// Spelled "dxtrade" and "ibkr" in the file; dxtrade when absent.
enum class BrokerType { Dxtrade, Ibkr };

struct BrokerConfig {
  BrokerType broker_type = BrokerType::Dxtrade;
  std::string base_url;  // required in the file, also for ibkr
  std::optional<std::string> gateway_address;
  std::optional<std::int32_t> client_id;
  // A plain-text login, read only so that start-up can move it into the
  // credential store. Never written back to the file.
  std::optional<std::string> username;
  std::optional<std::string> password;

  bool operator==(const BrokerConfig&) const = default;
};

struct AccountConfig {
  std::optional<std::string> id;
  bool allow_live = false;

  bool operator==(const AccountConfig&) const = default;
};

struct TuiConfig {
  std::uint64_t refresh_ms = 100;
  std::optional<std::string> debug_log;

  bool operator==(const TuiConfig&) const = default;
};

struct HotkeyBinding {
  std::string key;     // key chord such as "Shift+!"
  std::string action;  // "limit_buy", "limit_sell", "close_half", "close_position"; not checked here
  std::optional<double> quantity;
  std::optional<double> price_offset;

  bool operator==(const HotkeyBinding&) const = default;
};

// The whole file. A default-built Config has no hotkeys; the reader puts in
// default_hotkeys() when the file has no `hotkeys` array.
struct Config {
  BrokerConfig broker;
  AccountConfig account;
  TuiConfig tui;
  std::vector<HotkeyBinding> hotkeys;
  std::optional<std::string> theme;  // kept and written back, used by nothing

  bool operator==(const Config&) const = default;
};

// The six default bindings, a new list each call.
std::vector<HotkeyBinding> default_hotkeys();

// $APPDATA/quinvane/config.toml; ConfigError "Cannot determine APPDATA directory"
// when APPDATA is unset or not valid UTF-8.
std::expected<std::filesystem::path, CoreError> config_path();

// Reads and checks the whole file; the first problem in file order is reported
// as a ConfigError. Nothing of a refused file is returned.
std::expected<Config, CoreError> load_config(const std::filesystem::path& path);

// Writes `config` (without username and password) to `path`, or to
// config_path() when `path` is absent or empty. The file is replaced whole and
// atomically: on failure the previous file is left as it was.
std::expected<void, CoreError> save_config(const Config& config,
                                           std::optional<std::string_view> path = std::nullopt);

}  // namespace core
