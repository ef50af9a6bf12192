/*
 * Writes frames to files when recording is on. `in_folder` names a folder after the current UTC
 * minute and a process-wide sequence number, creates it owner-only, and enables the recorder only
 * if that succeeds. `record` then writes each frame to its own file, numbered by a second
 * process-wide counter, with NULs shown as '|'. A failure at any step leaves the recorder disabled
 * or the file short, and never raises an error.
 */
#include "twslink/transport/recorder.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "twslink/messages.h"

namespace twslink {

namespace {

// Shared by every recorder of the process; never reset.
std::atomic<std::uint64_t> g_folder_sequence{0};
// Frame numbers come from one counter for all recorders, so files in different folders share one
// sequence; "{:04}" is only a minimum width, so frame 12345 is written as "12345".
std::atomic<std::uint64_t> g_frame_number{0};

std::string utc_minute_text() {
  using namespace std::chrono;
  const auto now = floor<minutes>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day ymd{day};
  // `now - day` is the time since midnight, so 13:05 UTC gives hours 13 and minutes 5.
  const hh_mm_ss<minutes> hm{now - day};
  return fmt::format("{:04}-{:02}-{:02}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), hm.hours().count(), hm.minutes().count());
}

}  // namespace

std::string recorder_text(std::string_view encoded) {
  std::string text(encoded);
  for (char& c : text)
    if (c == '\0') c = '|';
  return text;
}

bool create_private_directories(const std::string& path) {
  if (path.empty()) return false;
  std::size_t position = 0;
  // Each '/' after the first character ends one prefix: for "/a/b" the prefixes are "/a" and then
  // "/a/b" once find returns npos. The search starts past the leading slash, so "/" itself is
  // never created.
  while (position != std::string::npos) {
    position = path.find('/', position + 1);
    const std::string prefix = path.substr(0, position);
    if (prefix.empty()) continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      ::chmod(prefix.c_str(), 0700);  // whatever the umask left
      continue;
    }
    if (errno != EEXIST) return false;
    struct stat st {};
    // An existing entry is accepted only if it is a directory. Its mode is left as it is, and stat
    // follows symlinks, so a link to a directory also passes.
    if (::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

MessageRecorder MessageRecorder::from_environment() {
  const char* base = std::getenv("TWSLINK_RECORDING_DIR");
  if (base == nullptr || *base == '\0') return {};
  return in_folder(base);
}

MessageRecorder MessageRecorder::in_folder(std::string_view base) {
  if (base.empty()) return {};
  // The number is taken before the folder is created, so a failed creation still uses it up.
  const std::uint64_t sequence = g_folder_sequence.fetch_add(1);
  std::string folder = fmt::format("{}/{}-{}", base, utc_minute_text(), sequence);
  MessageRecorder recorder;
  if (!create_private_directories(folder)) return recorder;
  recorder.enabled_ = true;
  recorder.folder_ = std::move(folder);
  return recorder;
}

void MessageRecorder::record(const std::vector<std::string>& fields, std::string_view kind) const {
  if (!enabled_) return;
  // The number is used up even when the file cannot be opened.
  const std::uint64_t number = g_frame_number.fetch_add(1);
  const std::string path = fmt::format("{}/{:04}-{}.msg", folder_, number, kind);
  const std::string text = recorder_text(encode_fields(fields));
  // O_NOFOLLOW refuses a final symlink, and O_TRUNC overwrites a leftover file with the same name.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < text.size()) {
    const auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write or any other error ends the loop and leaves a partial file.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace twslink
