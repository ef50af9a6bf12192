// Scratch folders and an APPDATA that only this test process sees, so no test
// reaches the user's own configuration.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "testing/support/scratch_folder.h"

namespace core::config_test {

using fakes::ScratchFolder;

// Sets or unsets APPDATA for the life of the object, then puts back what was there.
class AppdataOverride {
 public:
  explicit AppdataOverride(const std::optional<std::string>& value) {
    if (const char* old = std::getenv("APPDATA")) saved_ = old;
    if (value) {
      ::setenv("APPDATA", value->c_str(), 1);
    } else {
      ::unsetenv("APPDATA");
    }
  }
  ~AppdataOverride() {
    if (saved_) {
      ::setenv("APPDATA", saved_->c_str(), 1);
    } else {
      ::unsetenv("APPDATA");
    }
  }
  AppdataOverride(const AppdataOverride&) = delete;
  AppdataOverride& operator=(const AppdataOverride&) = delete;

 private:
  std::optional<std::string> saved_;
};

inline void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  ASSERT_TRUE(out.good()) << path;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace core::config_test
