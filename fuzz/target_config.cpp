// Configuration files: text written to a scratch file and read by load_config.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "core/config.h"
#include "core/config_toml.h"
#include "core/errors.h"
#include "output_guard.h"
#include "targets.h"

namespace fuzz {
namespace {

std::optional<std::filesystem::path>& chosen_folder() {
  static std::optional<std::filesystem::path> folder;
  return folder;
}

// A folder of this process's own, removed at exit.
const std::filesystem::path& own_folder() {
  static const std::filesystem::path folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "quinvane-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    static const std::filesystem::path made = pattern;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(made, ec);
    });
    return made;
  }();
  return folder;
}

const std::filesystem::path& scratch_folder() { return chosen_folder() ? *chosen_folder() : own_folder(); }

// True when every place the value stands in the text is the value of a `username` or
// `password` key: then no error may quote it. A mutation that moved it elsewhere (into a
// key name, another key's value) makes it ordinary text.
bool stands_as_login(std::string_view text, std::string_view value) {
  const std::regex as_value(fmt::format(R"((username|password)\s*=\s*("""|'''|"|')?[^"'\n=,{{}}\[\]]*{})",
                                        std::string(value)));
  std::size_t count = 0;
  for (std::size_t at = text.find(value); at != std::string_view::npos; at = text.find(value, at + 1)) ++count;
  if (count == 0) return false;
  std::size_t as_login = 0;
  const std::string whole(text);
  for (auto it = std::sregex_iterator(whole.begin(), whole.end(), as_value); it != std::sregex_iterator(); ++it)
    ++as_login;
  return as_login == count;
}

// The written text reads back to a configuration that writes the same text again (compared
// as text, so a NaN offset counts as kept).
void check_round_trip(const core::Config& config) {
  const auto written = core::config_to_text(config);
  if (!written) return;  // refusals of the writer are its own rules
  const auto read_back = core::parse_config_text(*written);
  if (!read_back) throw Breach(fmt::format("the written text {:?} does not read back: {}", *written, read_back.error()));
  const auto again = core::config_to_text(*read_back);
  if (!again || *again != *written)
    throw Breach(fmt::format("the written text {:?} reads back as {:?}", *written, again.value_or("<refused>")));
}

}  // namespace

void set_scratch_folder(const std::filesystem::path& folder) { chosen_folder() = folder; }

int target_config_text(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path path = scratch_folder() / "config.toml";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out.good()) throw std::runtime_error("cannot write the scratch configuration");
  }
  std::optional<std::expected<core::Config, core::CoreError>> loaded;
  std::string output;
  try {
    output = captured_output([&] { loaded = core::load_config(path); });
  } catch (const std::exception& e) {
    throw Breach(fmt::format("load_config threw: {}", e.what()));
  } catch (...) {
    throw Breach("load_config threw a non-standard exception");
  }
  if (!output.empty()) throw Breach(fmt::format("load_config wrote {:?}", output));
  if (!*loaded) {
    const std::string message = core::to_text(loaded->error());
    for (const char* login : kSeedLogins)
      if (message.find(login) != std::string::npos && stands_as_login(text, login))
        throw Breach(fmt::format("the error quotes a login value: {}", message));
    return 0;
  }
  try {
    check_round_trip(**loaded);
  } catch (const Breach&) {
    throw;
  } catch (const std::exception& e) {
    throw Breach(fmt::format("writing the configuration back threw: {}", e.what()));
  }
  return 0;
}

}  // namespace fuzz
