// Entry point of quinvane-tui; everything lives in the tui library.
#include "tui/cli.h"

int main(int argc, char** argv) { return tui::run_main(argc, argv); }
