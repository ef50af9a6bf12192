// The floor for the terminal's idle cost: an ncurses program that does nothing
// but wait up to 100 ms for a key, as the run loop does. "q" ends it.
#define NCURSES_WIDECHAR 1
#include <ncursesw/curses.h>

int main() {
  initscr();
  raw();
  noecho();
  keypad(stdscr, TRUE);
  mvaddstr(0, 0, "idle loop: q to quit");
  refresh();
  for (;;) {
    timeout(100);
    if (getch() == 'q') break;
  }
  endwin();
  return 0;
}
