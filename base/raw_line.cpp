/*
 * Edits a terminal's current settings into raw mode, so its speed carries over.
 */
#include "base/raw_line.h"

namespace zelmarind {

void MakeRaw(termios& t) noexcept {
  ::cfmakeraw(&t);
  t.c_cflag |= CREAD | CLOCAL;
  t.c_cc[VMIN] = 1;
  // No timer, so a blocking read waits indefinitely for its first byte.
  t.c_cc[VTIME] = 0;
}

bool MakeLineRaw(int fd) noexcept {
  termios t{};
  if (::tcgetattr(fd, &t) != 0)
    return false;
  MakeRaw(t);
  return ::tcsetattr(fd, TCSANOW, &t) == 0;
}

}  // namespace zelmarind
