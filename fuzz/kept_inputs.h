// Inputs that once broke a target, kept as ordinary cases: the driver runs them before it
// mutates anything. Hex of the exact bytes, as the driver printed them.
#pragma once

#include <string_view>
#include <vector>

namespace fuzz {

struct KeptInput {
  std::string_view target;  // the driver's name of the target
  std::string_view what;    // what broke
  std::string_view hex;
};

inline const std::vector<KeptInput>& kept_inputs() {
  static const std::vector<KeptInput> inputs = {
      // The strict JSON parser took a NUL byte for the end of its input and accepted what followed.
      {"rest_answer", "a number followed by a NUL and more digits was accepted", "31003030"},
      {"rest_answer", "a NUL between two numbers was accepted", "320000313437343833363438"},
      {"rest_answer", "an answer object followed by a NUL and another object was accepted",
       "7b22726f6f74223a7b227375676765737473223a5b5d7d7d007b7d"},
  };
  return inputs;
}

}  // namespace fuzz
