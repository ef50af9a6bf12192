// A demo DXtrade platform on a loopback port: any login is accepted, and the
// stream serves one paper account with positions, working orders and moving
// quotes, which trades on the orders, cancels and closes it is sent. Point
// the terminal's base_url at the printed URL to try it.
// `--orders N` adds N working orders (for load runs); `--quiet` sends no
// quotes after the opening messages, as a platform outside market hours.
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "testing/dxtrade_fake/demo_platform.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;

extern "C" void on_signal(int) { stop_requested = 1; }

}  // namespace

int main(int argc, char** argv) {
  int extra_orders = 0;
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--orders" && i + 1 < argc) {
      extra_orders = std::atoi(argv[++i]);
    } else if (std::string_view(argv[i]) == "--quiet") {
      quiet = true;
    } else {
      std::fprintf(stderr, "usage: demo-platform [--orders N] [--quiet]\n");
      return 2;
    }
  }

  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);

  fakes::DxTradeFake platform;
  fakes::DemoAccount demo(platform, extra_orders < 0 ? 0 : extra_orders);
  std::printf("%s\n", platform.base_url().c_str());
  std::fflush(stdout);

  while (stop_requested == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    demo.tick(/*with_quotes=*/!quiet);
  }
  return 0;
}
