// The ncurses backend of Terminal. ncurses is used for what it does well:
// terminal modes, key decoding by terminfo, and diffed output.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <langinfo.h>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#define NCURSES_WIDECHAR 1
#include <ncursesw/curses.h>

#include "tui/terminal.h"

namespace tui {

namespace {

constexpr int kEscapeDelayMs = 25;

// Saved for the fatal-error restore, which may run in a signal handler.
struct EmergencyState {
  std::atomic<bool> active{false};
  termios saved{};
  char leave[256] = {};  // terminfo rmcup, cnorm and sgr0, concatenated
  std::size_t leave_len = 0;
};
EmergencyState g_emergency;

// The quit signal and the pipe whose read end wait_event watches.
volatile std::sig_atomic_t g_quit_signal = 0;
int g_quit_pipe[2] = {-1, -1};

extern "C" void note_quit_signal(int sig) {
  const int saved = errno;
  g_quit_signal = sig;
  if (g_quit_pipe[1] >= 0) {
    const char byte = 1;
    ssize_t ignored = ::write(g_quit_pipe[1], &byte, 1);
    (void)ignored;
  }
  errno = saved;
}

void append_cap(const char* cap) {
  char* s = tigetstr(const_cast<char*>(cap));
  if (s == nullptr || s == reinterpret_cast<char*>(-1)) return;
  const std::size_t n = std::strlen(s);
  if (g_emergency.leave_len + n >= sizeof g_emergency.leave) return;
  std::memcpy(g_emergency.leave + g_emergency.leave_len, s, n);
  g_emergency.leave_len += n;
}

// Wide text needs a UTF-8 locale; keep the user's when it is one.
void ensure_utf8_locale() {
  if (std::setlocale(LC_CTYPE, "") != nullptr && std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0) return;
  if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) std::setlocale(LC_CTYPE, "");
}

std::wstring to_wide(std::string_view utf8) {
  std::wstring out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    char32_t cp;
    int extra;
    if (b < 0x80) cp = b, extra = 0;
    else if ((b & 0xE0) == 0xC0) cp = b & 0x1F, extra = 1;
    else if ((b & 0xF0) == 0xE0) cp = b & 0x0F, extra = 2;
    else cp = b & 0x07, extra = 3;
    ++i;
    for (int k = 0; k < extra && i < utf8.size(); ++k, ++i) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i]) & 0x3F);
    out.push_back(static_cast<wchar_t>(cp));
  }
  return out;
}

class NcursesTerminal : public Terminal {
 public:
  NcursesTerminal(SCREEN* screen, std::FILE* out, std::FILE* in) : screen_(screen), out_(out), in_(in) {
    colors_ = has_colors() ? COLORS : 0;
  }
  ~NcursesTerminal() override { (void)restore(); }

  TerminalSize size() override {
    return TerminalSize{static_cast<std::uint16_t>(std::clamp(COLS, 0, 0xFFFF)),
                        static_cast<std::uint16_t>(std::clamp(LINES, 0, 0xFFFF))};
  }

  std::expected<void, std::string> present(CellBuffer& buffer) override {
    if (restored_) return std::unexpected(std::string("terminal already restored"));
    const bool full = resized_ || previous_.width() != buffer.width() || previous_.height() != buffer.height();
    // Cleared, the whole screen is written again at the refresh, whatever ncurses thinks it shows.
    if (full) wclear(stdscr);
    resized_ = false;
    for (std::uint16_t y = 0; y < buffer.height(); ++y) {
      const auto now = buffer.row(y);
      const auto before = previous_.row(y);
      if (!full && same_cells(now, before)) continue;
      for (std::uint16_t x = 0; x < buffer.width(); ++x) {
        if (!full && now[x] == before[x]) continue;
        put_cell(buffer, x, y, now[x]);
      }
    }
    std::swap(previous_, buffer);
    if (wnoutrefresh(stdscr) == ERR || doupdate() == ERR) return std::unexpected(std::string("terminal output failed"));
    return {};
  }

  std::expected<std::optional<InputEvent>, std::string> wait_event(std::chrono::milliseconds timeout) override {
    if (restored_) return std::unexpected(std::string("terminal already restored"));
    const auto ms = std::clamp<std::int64_t>(timeout.count(), 0, 0x7FFFFFFF);
    // No key runs once a quit signal came.
    if (g_quit_signal != 0) return std::nullopt;
    // What ncurses already holds first; then the wait, which a quit signal ends.
    auto first = read_raw(0);
    if (!first && ms > 0 && g_quit_signal == 0) {
      pollfd fds[2] = {{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0},
                       {.fd = g_quit_pipe[0], .events = POLLIN, .revents = 0}};
      const int ready = ::poll(fds, g_quit_pipe[0] >= 0 ? 2 : 1, static_cast<int>(ms));
      // A terminal hung up under a shell that did not pass the SIGHUP on is a hang-up all the same.
      if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) g_quit_signal = SIGHUP;
      // Readable, a resize (the signal cut the wait short) or a quit: a read that waits no more.
      // A wait that ran out brought nothing: an idle pass costs one look less.
      if (g_quit_signal == 0 && ready != 0) first = read_raw(0);
    }
    if (!first) return std::nullopt;
    std::optional<RawInput> follow;
    if (is_escape(*first)) follow = read_raw(kEscapeDelayMs);
    return decode_input(*first, follow);
  }

  std::optional<InputEvent> take_pending_event() override {
    if (restored_) return std::nullopt;
    auto first = read_raw(0);
    if (!first) return std::nullopt;
    std::optional<RawInput> follow;
    if (is_escape(*first)) follow = read_raw(0);
    return decode_input(*first, follow);
  }

  std::expected<void, std::string> restore() override {
    if (restored_) return {};
    restored_ = true;
    g_emergency.active = false;
    curs_set(1);
    const int rc = endwin();
    delscreen(screen_);
    std::fflush(out_);
    if (out_ != stdout) std::fclose(out_);
    if (in_ != stdin) std::fclose(in_);
    if (rc == ERR) return std::unexpected(std::string("could not restore the terminal"));
    return {};
  }

 private:
  std::optional<RawInput> read_raw(int timeout_ms) {
    wtimeout(stdscr, timeout_ms);
    wint_t ch = 0;
    const int rc = wget_wch(stdscr, &ch);
    if (rc == ERR) return std::nullopt;
    if (rc == KEY_CODE_YES) {
      // Every read passes here: a resize taken by any of them is one the next frame must repaint.
      if (ch == KEY_RESIZE) resized_ = true;
      const char* name = keyname(static_cast<int>(ch));
      return RawInput::key_code(name != nullptr ? name : "");
    }
    return RawInput::character(static_cast<char32_t>(ch));
  }

  // Curses colour number and extra attributes of one of our colours.
  std::pair<short, attr_t> colour(Color c, bool foreground) const {
    if (c == Color::Reset) return {-1, A_NORMAL};
    const int index = static_cast<int>(c) - 1;  // Black 0 ... White 15
    if (colors_ >= 16) return {static_cast<short>(index), A_NORMAL};
    // Eight colours: bright ones become their base colour, made bold in front.
    if (c == Color::DarkGray) return foreground ? std::pair<short, attr_t>{COLOR_WHITE, A_DIM}
                                                : std::pair<short, attr_t>{COLOR_BLACK, A_NORMAL};
    if (index >= 8) return {static_cast<short>(index - 8), foreground ? A_BOLD : A_NORMAL};
    return {static_cast<short>(index), A_NORMAL};
  }

  short pair_for(short fg, short bg) {
    if (fg == -1 && bg == -1) return 0;
    const int key = (fg + 1) * 32 + (bg + 1);
    if (auto it = pairs_.find(key); it != pairs_.end()) return it->second;
    const int next = static_cast<int>(pairs_.size()) + 1;
    if (next >= COLOR_PAIRS || next > 0x7FFF) return 0;
    init_pair(static_cast<short>(next), fg, bg);
    pairs_.emplace(key, static_cast<short>(next));
    return static_cast<short>(next);
  }

  void put_cell(const CellBuffer& buffer, std::uint16_t x, std::uint16_t y, const Cell& c) {
    // The second half of a wide character is drawn by its first half.
    if (c.symbol.empty() && x > 0 && !buffer.cell(x - 1, y).symbol.empty()) return;
    attr_t attrs = c.bold ? A_BOLD : A_NORMAL;
    short pair = 0;
    if (colors_ > 0) {
      const auto [f, fa] = colour(c.fg, true);
      const auto [b, ba] = colour(c.bg, false);
      attrs |= fa | ba;
      pair = pair_for(f, b);
    }
    std::wstring text = c.symbol.empty() ? std::wstring(L" ") : to_wide(c.symbol);
    cchar_t cc{};
    setcchar(&cc, text.c_str(), attrs, pair, nullptr);
    mvwadd_wch(stdscr, y, x, &cc);  // the bottom-right cell reports ERR yet is written
  }

  SCREEN* screen_;
  std::FILE* out_;
  std::FILE* in_;
  int colors_ = 0;
  bool restored_ = false;
  // A resize was read since the last frame: two of them back to the same size
  // look like none to the size check, yet the terminal cut what it showed.
  bool resized_ = false;
  CellBuffer previous_;
  std::map<int, short> pairs_;
};

}  // namespace

std::expected<std::unique_ptr<Terminal>, std::string> open_terminal() {
  if (!isatty(STDIN_FILENO)) return std::unexpected(std::string("standard input is not a terminal"));
  if (!isatty(STDOUT_FILENO)) return std::unexpected(std::string("standard output is not a terminal"));
  ensure_utf8_locale();
  termios saved{};
  if (tcgetattr(STDIN_FILENO, &saved) != 0) return std::unexpected(std::string("cannot read the terminal modes"));

  std::fflush(stdout);
  SCREEN* screen = newterm(nullptr, stdout, stdin);
  if (screen == nullptr) {
    const char* term = std::getenv("TERM");
    return std::unexpected(std::string("cannot initialise the terminal (TERM=") + (term ? term : "") + ")");
  }
  set_term(screen);
  g_emergency.saved = saved;
  g_emergency.leave_len = 0;
  append_cap("rmcup");
  append_cap("cnorm");
  append_cap("sgr0");
  g_emergency.active = true;

  raw();
  noecho();
  nonl();
  keypad(stdscr, TRUE);
  meta(stdscr, TRUE);
  set_escdelay(kEscapeDelayMs);
  curs_set(0);
  leaveok(stdscr, TRUE);
  if (has_colors()) {
    start_color();
    use_default_colors();
  }
  return std::make_unique<NcursesTerminal>(screen, stdout, stdin);
}

void watch_quit_signals() {
  if (g_quit_pipe[0] < 0 && ::pipe2(g_quit_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_quit_pipe[0] = g_quit_pipe[1] = -1;
  struct sigaction quit = {};
  quit.sa_handler = note_quit_signal;
  quit.sa_flags = SA_RESTART;
  sigemptyset(&quit.sa_mask);
  for (int sig : {SIGHUP, SIGTERM, SIGINT}) sigaction(sig, &quit, nullptr);
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int sig : {SIGPIPE, SIGTTOU}) sigaction(sig, &ignore, nullptr);
}

int quit_signal() noexcept { return g_quit_signal; }

void restore_terminal_now() noexcept {
  if (!g_emergency.active.exchange(false)) return;
  tcsetattr(STDIN_FILENO, TCSANOW, &g_emergency.saved);
  if (g_emergency.leave_len > 0) {
    ssize_t ignored = ::write(STDOUT_FILENO, g_emergency.leave, g_emergency.leave_len);
    (void)ignored;
  }
}

}  // namespace tui
