// The fixed text layouts of a double used across the terminal.
//
// All three start from the shortest decimal digits that read back to the same
// double and differ only in when they switch to an exponent.
#pragma once

#include <optional>
#include <string>

namespace core {

// JSON number text: always a fraction or an exponent; exponent from 1e16 up and
// below 1e-5 ("12.0", "1000000000000000.0", "1e16", "0.00001", "1.5e-7", "-0.0").
// A value that is not finite gives "null".
std::string json_number_text(double value);

// Debug form of the "[state]" lines: as the JSON form, but the exponent is used
// from 1e16 up and below 1e-4 ("100.0", "1e-5"); "NaN", "inf", "-inf".
std::string debug_number(double value);
// "Some(100.0)" or "None".
std::string debug_number(const std::optional<double>& value);

// TOML float of the configuration writer: positional digits, never an exponent,
// a whole value gets ".0" ("1.0", "0.05"); "nan", "inf", "-inf".
std::string toml_float(double value);

}  // namespace core
