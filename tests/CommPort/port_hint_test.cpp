// What a user is told about a port that would not open: permission denied as a user outside
// the device's group (a child that gives up root), and a port held by another program.
#include "CommPort/port_hint.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "CommPort/com_port.h"
#include "CommPort/serial_device.h"
#include "base/unique_fd.h"
#include "tests/CommPort/pty_pair.h"
#include "tests/support/temp_dir.h"

namespace zelmarind::testing {
namespace {

struct Outcome {
  std::string text;
  std::string hint;
};

// Opens `path` in a child that has dropped root for `uid`/`gid` with no other groups, and
// returns the error it met ("opened" when it met none).
Outcome OpenAsUser(const std::string& path, uid_t uid, gid_t gid) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0)
    return {"pipe failed", {}};
  const UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::string answer = "cannot drop root";
    if (::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0) {
      try {
        SerialDevice::Open(path, *ParseLineSettings("9600,E,8,1"));
        answer = "opened";
      } catch (const PortError& e) {
        answer = std::string(e.what()) + '\0' + e.hint();
      }
    }
    [[maybe_unused]] const auto n = ::write(write_end.get(), answer.data(), answer.size());
    ::_exit(0);
  }
  write_end.reset();  // the child's copy is the only writer left: its exit ends the reads
  std::string all;
  char buffer[512];
  for (ssize_t n; (n = ::read(read_end.get(), buffer, sizeof buffer)) > 0;)
    all.append(buffer, static_cast<std::size_t>(n));
  int status = 0;
  ::waitpid(pid, &status, 0);
  const auto zero = all.find('\0');
  if (zero == std::string::npos)
    return {all, {}};
  return {all.substr(0, zero), all.substr(zero + 1)};
}

TEST(PortHint, PermissionDeniedNamesTheGroupAndTheFixNotAnotherProgram) {
  ASSERT_EQ(::geteuid(), 0u) << "the tests run as root so that a child can become another user";
  PtyPair pty;
  // The node belongs to a group the child is not in, as a serial adapter belongs to dialout.
  const group* owner = ::getgrnam("dialout");
  const gid_t node_group = owner != nullptr ? owner->gr_gid : 20;
  const std::string group_name = owner != nullptr ? owner->gr_name : std::to_string(node_group);
  ASSERT_EQ(::chown(pty.path().c_str(), 0, node_group), 0);
  ASSERT_EQ(::chmod(pty.path().c_str(), 0660), 0);

  const Outcome outcome = OpenAsUser(pty.path(), 65534, 65534);
  EXPECT_EQ(outcome.text, port_texts::kCannotOpen);
  EXPECT_NE(outcome.hint.find("'" + group_name + "'"), std::string::npos) << outcome.hint;
  EXPECT_NE(outcome.hint.find("sudo usermod -aG " + group_name + " $USER"), std::string::npos)
      << outcome.hint;
  EXPECT_NE(outcome.hint.find("log in again"), std::string::npos) << outcome.hint;

  // Once in the group, the same user opens the port.
  EXPECT_EQ(OpenAsUser(pty.path(), 65534, node_group).text, "opened");
}

TEST(PortHint, APortHeldByAnotherProgramNamesTheHolder) {
  PtyPair pty;
  TComPort holder;
  holder.SetDeviceOverride(pty.path());
  holder.SetActive(true);
  ASSERT_TRUE(holder.Active());
  try {
    // Root passes the kernel's exclusive-use check, so only the lock stands in the way: the
    // lock table tells who holds it.
    SerialDevice::Open(pty.path(), *ParseLineSettings("9600,E,8,1"));
    FAIL() << "a held port opened";
  } catch (const PortError& e) {
    EXPECT_STREQ(e.what(), port_texts::kAlreadyIsOpen);
    EXPECT_NE(e.hint().find("(pid " + std::to_string(::getpid()) + ")"), std::string::npos)
        << e.hint();
  }
  holder.SetActive(false);
  EXPECT_EQ(LockHolder(pty.path()), "");
}

TEST(PortHint, TheLockTableIsReadByDeviceAndInode) {
  TempDir dir;
  const std::string node = dir.Write("node", "");
  struct stat st {};
  ASSERT_EQ(::stat(node.c_str(), &st), 0);
  char where[64];
  std::snprintf(where, sizeof where, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  dir.Write("proc/4242/comm", "flasher\n");
  const std::string table =
      dir.Write("locks", std::string("1: POSIX  ADVISORY  WRITE 77 00:01:1 0 EOF\n") +
                             "2: FLOCK  ADVISORY  WRITE 4242 " + where + " 0 EOF\n" +
                             "2: -> FLOCK  ADVISORY  WRITE 5151 " + where + " 0 EOF\n");
  EXPECT_EQ(LockHolder(node, table, dir.Path("proc")), "flasher (pid 4242)");
  const std::string other = dir.Write("other", "");
  EXPECT_EQ(LockHolder(other, table, dir.Path("proc")), "");
  EXPECT_EQ(LockHolder(node, dir.Path("no-table"), dir.Path("proc")), "");
}

// The note about a latency timer the driver kept above 1 ms: only where sysfs has one and it
// reads more than 1, found through the link the port was named by.
TEST(PortHint, ALatencyTimerAboveOneMillisecondIsNotedWithTheRule) {
  TempDir dir;
  const std::string node = dir.Write("dev/ttyUSB3", "");
  const std::string link = dir.Path("dev/serial-by-id-adapter");
  std::filesystem::create_symlink(node, link);
  const std::string timer = "sys/class/tty/ttyUSB3/device/latency_timer";
  struct Case {
    const char* timer;  // nullptr: the driver has none
    bool noted;
  };
  const Case cases[] = {{"16\n", true}, {"1\n", false}, {"0\n", false}, {nullptr, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timer ? c.timer : "none");
    std::filesystem::remove_all(dir.Path("sys"));
    if (c.timer)
      dir.Write(timer, c.timer);
    const std::string note = LatencyTimerNote(link, dir.Path("sys"));
    EXPECT_EQ(!note.empty(), c.noted) << note;
    if (c.noted) {
      EXPECT_NE(note.find("every 16 ms"), std::string::npos) << note;
      EXPECT_NE(note.find("ATTR{latency_timer}=\"1\""), std::string::npos) << note;
      EXPECT_NE(note.find("/sys/class/tty/ttyUSB3/device/latency_timer"), std::string::npos)
          << note;
    }
  }
  EXPECT_EQ(LatencyTimerNote(dir.Path("dev/missing"), dir.Path("sys")), "");
}

}  // namespace
}  // namespace zelmarind::testing
