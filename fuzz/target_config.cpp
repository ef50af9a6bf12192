// Configuration files: text written to a scratch file and read by load_config.
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/config.h"
#include "core/config_toml.h"
#include "core/errors.h"
#include "output_guard.h"
#include "targets.h"
#include "testing/support/scratch_folder.h"

namespace fuzz {
namespace {

// The folder the configuration file is written into: one for the process, removed at exit.
const std::filesystem::path& scratch_folder() {
  static const fakes::ScratchFolder folder("quinvane-fuzz");
  return folder.path();
}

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

int target_config_text(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path path = scratch_folder() / "config.toml";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out.good()) throw std::runtime_error("cannot write the scratch configuration");
  }
  std::optional<std::expected<core::Config, core::CoreError>> loaded;
  const char* step = "load_config";
  const std::string output = guarded_output(step, "", [&] { loaded = core::load_config(path); });
  if (!output.empty()) throw Breach(fmt::format("load_config wrote {:?}", output));
  if (!*loaded) {
    const std::string message = core::to_text(loaded->error());
    for (const char* login : kSeedLogins)
      if (message.find(login) != std::string::npos && stands_as_login(text, login))
        throw Breach(fmt::format("the error quotes a login value: {}", message));
    return 0;
  }
  step = "writing the configuration back";
  (void)guarded_output(step, "", [&] { check_round_trip(**loaded); });
  return 0;
}

}  // namespace fuzz
