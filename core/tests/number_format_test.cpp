/*
 * Checks three text layouts of a double: JSON, debug and TOML. Each table case gives the expected
 * text for every layout. Further tests cover exponent-free TOML, values that are not finite, debug
 * text of an optional, and whether the shortest text parses back to the same double with
 * std::stod.
 */
#include "core/number_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace core {
namespace {

struct Case {
  double value;
  const char* json;
  const char* debug;
  // Null means the TOML layout is not checked for this case in the loop.
  const char* toml;
};

TEST(NumberFormat, ThreeLayoutsOfOneValue) {
  // The cases mark where the layouts part. At 1e16, JSON and debug switch to an exponent while
  // TOML pads with zeros. At 0.00001, JSON stays decimal but debug writes 1e-5.
  const Case cases[] = {
      {12.0, "12.0", "12.0", "12.0"},
      {100.0, "100.0", "100.0", "100.0"},
      {1e15, "1000000000000000.0", "1000000000000000.0", "1000000000000000.0"},
      {1e16, "1e16", "1e16", "10000000000000000.0"},
      {1.5e17, "1.5e17", "1.5e17", "150000000000000000.0"},
      {0.00001, "0.00001", "1e-5", "0.00001"},
      {0.0001, "0.0001", "0.0001", "0.0001"},
      {1.5e-7, "1.5e-7", "1.5e-7", "0.00000015"},
      {-0.0, "-0.0", "-0.0", "-0.0"},
      {0.0, "0.0", "0.0", "0.0"},
      {0.05, "0.05", "0.05", "0.05"},
      {1.0, "1.0", "1.0", "1.0"},
      {-7.25, "-7.25", "-7.25", "-7.25"},
      {189.12, "189.12", "189.12", "189.12"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004", "0.30000000000000004"},
      {123456.789, "123456.789", "123456.789", "123456.789"},
      {-1e300, "-1e300", "-1e300", nullptr},
      {5e-324, "5e-324", "5e-324", nullptr},
  };
  for (const auto& c : cases) {
    // Each message streams the JSON text, so a failure names its case.
    EXPECT_EQ(json_number_text(c.value), c.json) << c.json;
    EXPECT_EQ(debug_number(c.value), c.debug) << c.json;
    if (c.toml) {
      EXPECT_EQ(toml_float(c.value), c.toml) << c.json;
    }
  }
}

TEST(NumberFormat, TomlNeverUsesAnExponent) {
  // Shortest digits, then zeros up to the point.
  EXPECT_EQ(toml_float(-1e300), "-1" + std::string(300, '0') + ".0");
  // The shortest digits, 125, are shifted right behind zeros instead of being written as e-10.
  EXPECT_EQ(toml_float(1.25e-10), "0.000000000125");
}

TEST(NumberFormat, NonFiniteValues) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(json_number_text(nan), "null");
  EXPECT_EQ(json_number_text(-inf), "null");
  EXPECT_EQ(debug_number(nan), "NaN");
  EXPECT_EQ(debug_number(-inf), "-inf");
  EXPECT_EQ(toml_float(inf), "inf");
  EXPECT_EQ(toml_float(nan), "nan");
}

TEST(NumberFormat, DebugOptional) {
  EXPECT_EQ(debug_number(std::optional<double>{}), "None");
  EXPECT_EQ(debug_number(std::optional<double>{100.0}), "Some(100.0)");
  // The optional keeps the inner debug text, exponent included.
  EXPECT_EQ(debug_number(std::optional<double>{1e-5}), "Some(1e-5)");
}

TEST(NumberFormat, ShortestTextReadsBack) {
  // 9007199254740993.0 is 2^53+1, which rounds to 2^53 when parsed.
  for (double v : {0.1, 2.0 / 3.0, 1e-300, 9007199254740993.0, 1.7976931348623157e308, 4.35}) {
    EXPECT_EQ(std::stod(json_number_text(v)), v) << json_number_text(v);
    EXPECT_EQ(std::stod(toml_float(v)), v) << toml_float(v);
  }
}

}  // namespace
}  // namespace core
