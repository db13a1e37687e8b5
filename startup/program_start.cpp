#include "startup/program_start.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/file_replace.h"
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
  // Appended piece by piece: GCC 12 at -O2 can take the chained operator+ on a literal for an
  // out-of-bounds copy (-Warray-bounds), depending on what was included before.
  std::string text = "zelmarind ";
  text += ZELMARIND_VERSION;
  text += '\n';
  return text;
}

namespace {

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value == '/' ? std::string(value) : std::string();
}

// Empty when the folder may hold our lock, else why not. A folder another user owns or may
// write lets that user take the name first, and the lock with it.
SourceText CheckLockFolder(const std::string& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0)
    return {"{0}: {1}", {folder, std::strerror(errno)}};
  if (!S_ISDIR(st.st_mode))
    return {"{0}: не папка", {folder}};
  if (st.st_uid != ::geteuid())
    return {"{0}: принадлежит другому пользователю", {folder}};
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return {"{0}: писать в неё могут другие", {folder}};
  return {};
}

}  // namespace

std::string InstanceLockPath() {
  // Not the shared temporary folder: there anyone can create our name first and hold it.
  if (const std::string runtime = Variable("XDG_RUNTIME_DIR"); !runtime.empty())
    return runtime + "/zelmarind.lock";
  if (const std::string state = Variable("XDG_STATE_HOME"); !state.empty())
    return state + "/zelmarind/zelmarind.lock";
  if (const std::string home = Variable("HOME"); !home.empty())
    return home + "/.cache/zelmarind/zelmarind.lock";
  return {};
}

InstanceLock::Result InstanceLock::Acquire(const std::string& path,
                                           std::optional<InstanceLock>& lock, SourceText& reason) {
  lock.reset();
  if (path.empty()) {
    reason = {"для неё нет папки: не заданы ни XDG_RUNTIME_DIR, ни XDG_STATE_HOME, ни HOME"};
    return Result::Failed;
  }
  const std::string folder = path.substr(0, path.rfind('/'));
  if (reason = MakePrivateFolders(folder); !reason.empty())
    return Result::Failed;
  if (reason = CheckLockFolder(folder); !reason.empty())
    return Result::Failed;
  // O_NOFOLLOW and O_NONBLOCK: neither a link nor a FIFO at our name is followed or waited
  // on. The file's content is never used.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    reason = errno == ELOOP ? SourceText{"{0}: символьная ссылка", {path}}
                            : SourceText{"{0}: {1}", {path, std::strerror(errno)}};
    return Result::Failed;
  }
  InstanceLock held(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    reason = {"{0}: {1}", {path, std::strerror(errno)}};
    return Result::Failed;
  }
  // A lock another user made could be held by them at will, and one that is not a regular
  // file is no lock of ours.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    reason = {S_ISREG(st.st_mode) ? "{0}: принадлежит другому пользователю" : "{0}: не обычный файл",
              {path}};
    return Result::Failed;
  }
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
    reason = {"{0}: {1}", {path, std::strerror(errno)}};
    return Result::Failed;
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR)
      continue;
    if (errno == EWOULDBLOCK)
      return Result::HeldElsewhere;
    reason = {"{0}: {1}", {path, std::strerror(errno)}};
    return Result::Failed;
  }
  lock.emplace(std::move(held));
  return Result::Acquired;
}

}  // namespace zelmarind
