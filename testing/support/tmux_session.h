// A private tmux server for tests that drive the terminal binary, killed
// whatever happens, and a bounded wait for what it shows.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

namespace fakes {

class TmuxSession {
 public:
  explicit TmuxSession(std::string socket) : socket_(std::move(socket)) {}
  ~TmuxSession() { (void)cmd("kill-server"); }
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  int cmd(const std::string& args) const {
    return std::system(("tmux -L " + socket_ + " " + args + " >/dev/null 2>&1").c_str());
  }
  void keys(const std::string& keys) const { ASSERT_EQ(cmd("send-keys " + keys), 0) << keys; }
  std::string capture() const { return output_of("capture-pane -p", ".capture"); }
  std::string display(const std::string& format) const { return output_of("display -p '" + format + "'", ".display"); }

 private:
  std::string output_of(const std::string& args, const std::string& suffix) const {
    const std::filesystem::path file = "/tmp/" + socket_ + suffix;
    (void)std::system(("tmux -L " + socket_ + " " + args + " > " + file.string() + " 2>/dev/null").c_str());
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    in.close();
    std::filesystem::remove(file);
    return text.str();
  }

  std::string socket_;
};

// Polls `condition` until it holds or `limit` has passed; gives its last answer.
template <class F>
bool wait_until(F&& condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

}  // namespace fakes
