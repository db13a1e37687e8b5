// A pseudo-terminal pair as a stand-in for a serial line: the port under test opens the slave
// by its path, the test plays the far end on the master.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/raw_line.h"
#include "base/unique_fd.h"

namespace zelmarind::testing {

using Bytes = std::vector<std::uint8_t>;

class PtyPair {
 public:
  PtyPair() {
    int master = -1;
    int slave = -1;
    char name[128] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
      throw std::runtime_error("openpty failed");
    }
    master_.reset(master);
    // Our own copy of the slave stays open for the pair's whole life: without it the master
    // reports a hang-up whenever the port under test has the slave closed.
    slave_.reset(slave);
    path_ = name;
    for (int fd : {master, slave})
      MakeLineRaw(fd);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  }

  const std::string& path() const { return path_; }
  int master() const { return master_.get(); }
  int slave() const { return slave_.get(); }

  // The far end goes away: both of the test's descriptors close, the port is hung up.
  void Hangup() {
    master_.reset();
    slave_.reset();
  }

  void Write(const std::vector<std::uint8_t>& bytes) const {
    std::size_t done = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (done < bytes.size() && std::chrono::steady_clock::now() < deadline) {
      const ssize_t n = ::write(master(), bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else {
        pollfd p{master(), POLLOUT, 0};
        ::poll(&p, 1, 10);
      }
    }
    if (done != bytes.size())
      throw std::runtime_error("master write did not finish");
  }

  // Reads from the master until `count` bytes have come or the deadline passes.
  std::vector<std::uint8_t> Read(std::size_t count,
                                 std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    std::vector<std::uint8_t> out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::uint8_t buf[4096];
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
      pollfd p{master(), POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0)
        continue;
      const ssize_t n = ::read(master(), buf, std::min(sizeof buf, count - out.size()));
      if (n > 0)
        out.insert(out.end(), buf, buf + n);
    }
    return out;
  }

  // Waits until the slave side holds at least `count` unread input bytes: the kernel moves
  // bytes from master to slave on a work queue, so they are not there the instant the
  // master's write returns.
  bool WaitSlaveInput(int count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      int queued = 0;
      if (::ioctl(slave(), FIONREAD, &queued) == 0 && queued >= count)
        return true;
      ::poll(nullptr, 0, 1);
    }
    return false;
  }

 private:
  UniqueFd master_;
  UniqueFd slave_;
  std::string path_;
};

}  // namespace zelmarind::testing
