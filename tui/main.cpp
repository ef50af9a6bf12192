// Entry point of quinvane-tui; everything lives in the tui library.
#include "core/order_log.h"
#include "tui/cli.h"

int main(int argc, char** argv) {
  // Past a file size limit the order log's writes must fail and be reported,
  // not kill the terminal.
  core::ignore_file_size_signal();
  return tui::run_main(argc, argv);
}
