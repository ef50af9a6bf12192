/*
 * Formats doubles from one decomposition: decompose takes the shortest round-trip digits and
 * decimal exponent, and layout picks positional or exponential text by that exponent.
 */
#include "core/number_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace core {
namespace {

struct Decimal {
  bool negative = false;
  std::string digits;  // significant digits, no leading or trailing zeros (at least one digit)
  int exponent = 0;    // value = d.ddd x 10^exponent
};

// Shortest round-trip digits of a finite value.
Decimal decompose(double value) {
  char buf[64];
  // Scientific to_chars without a precision gives the shortest digits that read back, e.g. 1234.5
  // gives "1.2345e+03", so digits 12345 and exponent 3.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  Decimal d;
  if (!text.empty() && text.front() == '-') {
    d.negative = true;
    text.remove_prefix(1);
  }
  auto e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  std::string_view exp = text.substr(e + 1);
  for (char c : mantissa)
    if (c != '.') d.digits.push_back(c);
  // from_chars rejects a leading '+', so it is cut off first.
  if (!exp.empty() && exp.front() == '+') exp.remove_prefix(1);
  std::from_chars(exp.data(), exp.data() + exp.size(), d.exponent);
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

std::string positional(const Decimal& d) {
  std::string out = d.negative ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  // Digits 15 with exponent -3 give "0.0015".
  if (d.exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out += d.digits;
  } else if (d.exponent + 1 >= n) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.exponent + 1 - n), '0');
    out += ".0";
  } else {
    out.append(d.digits, 0, static_cast<std::size_t>(d.exponent + 1));
    out += '.';
    out.append(d.digits, static_cast<std::size_t>(d.exponent + 1));
  }
  return out;
}

std::string exponential(const Decimal& d) {
  std::string out = d.negative ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  out += 'e';
  out += std::to_string(d.exponent);
  return out;
}

// Positional between 10^low_exponent (inclusive) and 1e16 (exclusive), else exponential.
std::string layout(double value, int low_exponent) {
  // Zero gets its own text so that -0.0 keeps its sign.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  Decimal d = decompose(value);
  // E.g. 0.00001 has exponent -5: positional in JSON (low -5), "1e-5" in debug_number (low -4).
  if (d.exponent >= 16 || d.exponent < low_exponent) return exponential(d);
  return positional(d);
}

}  // namespace

std::string json_number_text(double value) {
  if (!std::isfinite(value)) return "null";
  return layout(value, -5);
}

std::string debug_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return layout(value, -4);
}

std::string debug_number(const std::optional<double>& value) {
  if (!value) return "None";
  return "Some(" + debug_number(*value) + ")";
}

std::string toml_float(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // Finite nonzero values stay positional at any exponent.
  return positional(decompose(value));
}

}  // namespace core
