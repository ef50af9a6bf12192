#include "core/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <system_error>

#include "core/config_toml.h"

namespace core {
namespace fs = std::filesystem;

namespace {

std::string system_message(int error_number) { return std::system_category().message(error_number); }

// A configuration is a few kilobytes; anything near this is not one (and
// /dev/zero would never end).
constexpr std::size_t kMaxConfigBytes = 1024 * 1024;

// The whole file, or the system's description of why it could not be read.
std::expected<std::string, std::string> read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_message(errno));
  std::string content;
  char buffer[16384];
  for (;;) {
    if (content.size() > kMaxConfigBytes) {
      ::close(fd);
      return std::unexpected(std::string("the file is larger than 1 MiB"));
    }
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error_number = errno;
      ::close(fd);
      return std::unexpected(system_message(error_number));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A symlinked configuration (a dotfiles folder, say) keeps its link: the file
// it points to is the one replaced.
fs::path replaced_file(const fs::path& target) {
  std::error_code ec;
  if (!fs::is_symlink(target, ec)) return target;
  auto resolved = fs::canonical(target, ec);
  return ec ? target : resolved;
}

// Replaces `target` by a file holding `text`: a new file in the same folder is
// written, flushed to disk and renamed over the target, so a failure at any
// point leaves the previous file whole. The target's permission bits are kept;
// a new file gets the usual ones (0666 less the umask).
std::expected<void, std::string> replace_file(const fs::path& target, std::string_view text) {
  const fs::path destination = replaced_file(target);
  const fs::path folder = destination.parent_path();

  struct stat existing {};
  const bool exists = ::stat(destination.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);

  std::random_device random;
  fs::path temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    temporary = folder / fmt::format(".{}.{:08x}.tmp", destination.filename().string(), random());
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return std::unexpected(system_message(errno));

  auto fail = [&](int error_number) -> std::expected<void, std::string> {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    return std::unexpected(system_message(error_number));
  };

  if (exists && ::fchmod(fd, existing.st_mode & 07777) != 0) return fail(errno);
  if (!write_all(fd, text)) return fail(errno);
  if (::fsync(fd) != 0) return fail(errno);
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(errno);
  if (::rename(temporary.c_str(), destination.c_str()) != 0) return fail(errno);

  // Makes the rename itself durable; the file is in place either way.
  const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace

std::vector<HotkeyBinding> default_hotkeys() {
  return {
      {.key = "Shift+!", .action = "limit_buy", .quantity = 1.0},
      {.key = "Shift+@", .action = "limit_buy", .quantity = 2.0},
      {.key = "Alt+1", .action = "limit_sell", .quantity = 1.0, .price_offset = 0.05},
      {.key = "Alt+2", .action = "limit_sell", .quantity = 2.0, .price_offset = 0.05},
      {.key = "Shift+C", .action = "close_half"},
      {.key = "Shift+X", .action = "close_position"},
  };
}

std::expected<fs::path, CoreError> config_path() {
  const char* appdata = std::getenv("APPDATA");
  if (appdata == nullptr || !is_valid_utf8(appdata)) {
    return std::unexpected(config_error("Cannot determine APPDATA directory"));
  }
  return fs::path(appdata) / "quinvane" / "config.toml";
}

std::expected<Config, CoreError> load_config(const fs::path& path) {
  const std::string shown = path.string();
  if (shown.empty()) return std::unexpected(config_error("Failed to read \"\": the path is empty"));
  // "Not found" only for a path that does not exist: a folder that cannot be
  // searched or a symlink loop needs its own reason.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int error_number = errno;
    if (error_number == ENOENT || error_number == ENOTDIR) {
      return std::unexpected(
          config_error(fmt::format("Config file not found: {}. Copy config.example.toml to {}", shown, shown)));
    }
    return std::unexpected(config_error(fmt::format("Failed to read {}: {}", shown, system_message(error_number))));
  }
  auto text = read_file(path);
  if (!text) return std::unexpected(config_error(fmt::format("Failed to read {}: {}", shown, text.error())));
  if (!is_valid_utf8(*text)) {
    return std::unexpected(
        config_error(fmt::format("Failed to read {}: stream did not contain valid UTF-8", shown)));
  }
  auto config = parse_config_text(*text);
  if (!config) return std::unexpected(config_error(fmt::format("Failed to parse {}: {}", shown, config.error())));
  return std::move(*config);
}

std::expected<void, CoreError> save_config(const Config& config, std::optional<std::string_view> path) {
  fs::path target;
  if (path && !path->empty()) {
    target = fs::path(std::string(*path));
  } else {
    auto default_path = config_path();
    if (!default_path) return std::unexpected(default_path.error());
    target = std::move(*default_path);
  }

  // A bare file name has no folder to create.
  const fs::path folder = target.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
      return std::unexpected(
          config_error(fmt::format("Failed to create config directory {}: {}", folder.string(), ec.message())));
    }
  }

  auto text = config_to_text(config);
  if (!text) return std::unexpected(config_error(fmt::format("Failed to serialize config: {}", text.error())));

  if (auto written = replace_file(target, *text); !written) {
    return std::unexpected(config_error(fmt::format("Failed to write {}: {}", target.string(), written.error())));
  }
  return {};
}

}  // namespace core
