// The terminal the program runs in is refused as a port, by any name: /dev/tty, the
// controlling terminal's own name, the terminal on standard input, output or error. Run in a
// child process with a session of its own whose controlling terminal is a pseudo-terminal, as
// an operator's shell has; a pseudo-terminal that is not ours still opens.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "CommPort/com_port.h"
#include "CommPort/serial_device.h"
#include "base/unique_fd.h"

namespace zelmarind::testing {
namespace {

struct Pty {
  Pty() {
    int m = -1;
    int s = -1;
    char name[256] = {};
    if (::openpty(&m, &s, name, nullptr, nullptr) == 0) {
      master.reset(m);
      slave.reset(s);
      path = name;
    }
  }
  UniqueFd master;
  UniqueFd slave;
  std::string path;
};

// What happens to each name, in the child: "opened" or "refused", one line each, and
// "cooked" when the controlling terminal is still in canonical mode afterwards.
std::string RunInOwnSession() {
  int out[2];
  if (::pipe(out) != 0)
    return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    std::string report;
    Pty controlling;
    Pty on_stdio;
    Pty other;
    if (::setsid() < 0 || ::ioctl(controlling.slave.get(), TIOCSCTTY, 0) != 0)
      ::_exit(2);
    // Standard error stays the test's pipe; standard input and output are another terminal.
    ::dup2(on_stdio.slave.get(), STDIN_FILENO);
    ::dup2(on_stdio.slave.get(), STDOUT_FILENO);
    for (const std::string& path :
         {std::string("/dev/tty"), controlling.path, on_stdio.path, other.path}) {
      try {
        SerialDevice::Open(path, *ParseLineSettings("9600,E,8,1"));
        report += path + " opened\n";
      } catch (const PortError&) {
        report += path + " refused\n";
      }
    }
    termios t{};
    if (::tcgetattr(controlling.slave.get(), &t) == 0 && (t.c_lflag & ICANON) != 0)
      report += "cooked\n";
    [[maybe_unused]] const ssize_t n = ::write(out[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string report;
  char chunk[512];
  for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;)
    report.append(chunk, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return report;
}

TEST(OwnTerminal, NeverOpenedAsAPortByAnyOfItsNames) {
  const std::string report = RunInOwnSession();
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = report.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(report.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 5u) << report;
  EXPECT_EQ(lines[0], "/dev/tty refused");
  EXPECT_NE(lines[1].find(" refused"), std::string::npos) << "the controlling terminal by name";
  EXPECT_NE(lines[2].find(" refused"), std::string::npos) << "the terminal on standard input";
  EXPECT_NE(lines[3].find(" opened"), std::string::npos) << "a terminal that is not ours";
  EXPECT_EQ(lines[4], "cooked") << "the operator's terminal was put in raw mode";
}

}  // namespace
}  // namespace zelmarind::testing
