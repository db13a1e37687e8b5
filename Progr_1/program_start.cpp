#include "Progr_1/program_start.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "link/exit_codes.h"

#ifndef ZELMARIND_VERSION
#define ZELMARIND_VERSION "unknown"
#endif

namespace zelmarind {

std::string JoinArguments(int argc, const char* const* argv) {
  std::string tail;
  for (int i = 1; i < argc; ++i) {
    if (i > 1)
      tail += ' ';
    tail += argv[i];
  }
  return tail;
}

InfoOption FindInfoOption(int argc, const char* const* argv) {
  InfoOption found = InfoOption::None;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "--help")
      return InfoOption::Help;
    if (arg == "--version")
      found = InfoOption::Version;
  }
  return found;
}

std::string UsageText() {
  return "Usage: zelmarind [MODE,PORT,[EXTRA,]FILE]\n"
         "\n"
         "Writes a data image (.bin taken byte for byte, .hex read as Intel HEX) into the\n"
         "controller on a serial port. Without arguments the window opens for interactive use.\n"
         "\n"
         "  MODE   0 to 4: 0 shows only the gauge, 1 hides the toolbar, 2 and 3 show the whole\n"
         "         window; 0 to 3 close the window when the write has ended or the controller\n"
         "         stayed silent, 4 keeps it open\n"
         "  PORT   1 to 8, the port COM n: the device $ZELMARIND_COM<n> when set, else the\n"
         "         device assigned to COM n in ports.ini, else /dev/ttyS<n-1>\n"
         "  FILE   the image file; a name with a comma needs the EXTRA field before it\n"
         "\n"
         "Assigning a device to COM n: in the window, Ctrl+P (or the port box's context menu)\n"
         "opens a list of the serial adapters; the choice is kept in\n"
         "$XDG_CONFIG_HOME/zelmarind/ports.ini (~/.config/zelmarind/ports.ini), which\n"
         "zelmarind-cli --assign N DEVICE writes too. On the very first start, with no ports.ini,\n"
         "no UART at /dev/ttyS0 and exactly one USB adapter plugged in, COM 1 is assigned to it.\n"
         "\n"
         "Exit codes of a start with arguments (an interactive start always ends with " +
         std::to_string(kExitWritten) +
         "):\n"
         "  " +
         std::to_string(kExitWritten) +
         "  the image was written: its final frame went out\n"
         "  " +
         std::to_string(kExitNoAnswer) +
         "  the controller never answered\n"
         "  " +
         std::to_string(kExitVersionRefused) +
         "  the controller refused the image version\n"
         "  " +
         std::to_string(kExitAborted) +
         "  the write was aborted or interrupted: Ctrl+A, the window closed during the\n"
         "     write (also by SIGTERM, SIGINT or SIGHUP), the image file reloaded under it\n"
         "  " +
         std::to_string(kExitUnusable) +
         "  the arguments were not usable: the file is missing, the mode or port is out\n"
         "     of range, a field is not a number, or the file failed to load\n"
         "  " +
         std::to_string(kExitPortNotOpened) +
         "  the port could not be opened\n"
         "  " +
         std::to_string(kExitOtherInstance) +
         "  another instance is running\n"
         "When the window stays open after an unusable start and the operator then starts a\n"
         "write, that write's outcome decides.\n"
         "\n"
         "  --help     show this text and exit\n"
         "  --version  show the version and exit\n"
         "\n"
         "Files: ports.ini as above; tmp.tmp, the image's hex dump (Ctrl+V), in the current\n"
         "directory, removed when the window closes; the instance lock\n"
         "$XDG_RUNTIME_DIR/zelmarind.lock (else zelmarind-<uid>.lock in the temporary\n"
         "directory).\n";
}

std::string VersionText() {
  return std::string("zelmarind ") + ZELMARIND_VERSION + "\n";
}

std::string InstanceLockPath() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime) {
    return std::string(runtime) + "/zelmarind.lock";
  }
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = (tmp != nullptr && *tmp) ? tmp : "/tmp";
  return dir + "/zelmarind-" + std::to_string(::getuid()) + ".lock";
}

InstanceLock::Result InstanceLock::Acquire(const std::string& path,
                                           std::optional<InstanceLock>& lock, std::string& reason) {
  lock.reset();
  // O_NOFOLLOW: the temporary directory is shared, and a link planted at our name must not
  // make us create or truncate a file elsewhere. The file's content is never used.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    reason = path + ": " + std::strerror(errno);
    return Result::Failed;
  }
  InstanceLock held(fd);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR)
      continue;
    if (errno == EWOULDBLOCK)
      return Result::HeldElsewhere;
    reason = path + ": " + std::strerror(errno);
    return Result::Failed;
  }
  lock.emplace(std::move(held));
  return Result::Acquired;
}

}  // namespace zelmarind
