#include "CommPort/own_terminal.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "CommPort/port_error.h"
#include "base/unique_fd.h"

namespace zelmarind {

bool IsOwnTerminal(const struct stat& device) noexcept {
  if (!S_ISCHR(device.st_mode))
    return false;
  struct stat st {};
  if (::stat("/dev/tty", &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device.st_rdev)
    return true;
  // /dev/tty is only a name for the controlling terminal; that terminal itself may be given
  // by its own name (/dev/pts/3). The kernel tells which it is.
  if (const UniqueFd tty(::open("/dev/tty", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
      tty.valid()) {
    unsigned int number = 0;
    if (::ioctl(tty.get(), TIOCGDEV, &number) == 0 && static_cast<dev_t>(number) == device.st_rdev)
      return true;
  }
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::isatty(fd) && ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) &&
        st.st_rdev == device.st_rdev)
      return true;
  }
  return false;
}

void RefuseOwnTerminal(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && IsOwnTerminal(st))
    throw PortError(PortErrorKind::kCannotOpen, PortStep::kOwnTerminal, path);
}

}  // namespace zelmarind
