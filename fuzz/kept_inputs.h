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
  };
  return inputs;
}

}  // namespace fuzz
