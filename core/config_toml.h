// The text side of the configuration file, without any file access: the reader
// over the parsed TOML tree and the fixed-layout writer. Used by config.cpp and
// by the tests.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/text.h"

namespace core {

// The deepest nesting of keys, tables and inline values that a configuration
// may have; deeper text is refused before it is parsed.
inline constexpr std::size_t kMaxConfigNesting = 64;

// Parses TOML text into a Config. The error is the reader's description of the
// first problem in file order, with its place in the file ("... at line 3,
// column 14"). It never quotes the file's text nor the values of `username`
// and `password`.
std::expected<Config, std::string> parse_config_text(std::string_view text);

// The file's text for `config`, always without `username` and `password`.
// Refuses a `refresh_ms` above the largest TOML integer and a text that is not
// valid UTF-8.
std::expected<std::string, std::string> config_to_text(const Config& config);

// A TOML basic string: double quotes, with `"`, `\` and control characters escaped.
std::string toml_basic_string(std::string_view text);


}  // namespace core
