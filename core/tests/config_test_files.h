// Scratch folders and an APPDATA that only this test process sees, so no test
// reaches the user's own configuration.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace core::config_test {

class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quinvane-config-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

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
