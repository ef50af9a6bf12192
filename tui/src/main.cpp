// Entry point of the terminal; the front end replaces this placeholder.
#include <cstdio>

int main() {
  std::puts("quinvane-tui 0.9.312 (3bc1be8c)");
  return 0;
}
