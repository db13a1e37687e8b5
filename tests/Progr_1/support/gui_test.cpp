#include "support/gui_test.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "base/raw_line.h"
#include "tests/CommPort/com_port_probe.h"
#include "tests/support/controller_play.h"

namespace zelmarind::testing {

bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeout.count())
      return done();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    ::usleep(1000);  // lets the port thread run; the deadline above is what bounds the wait
  }
  return true;
}

void DeliverPostedEvents() {
  // Three rounds: a queued call may post another, as a close posts the window's deletion.
  for (int round = 0; round < 3; ++round) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
}

bool PortSettled(TComPort& port, std::uint64_t bytes_read) {
  return PumpUntil([&] {
    const TComPortProbe probe(port);
    return probe.BytesRead() >= bytes_read && probe.QueuedBytes() == 0 && probe.PortThreadIdle();
  });
}

PtyController::PtyController() {
  int master = -1;
  int slave = -1;
  char name[256] = {};
  if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
    throw std::system_error(errno, std::generic_category(), "openpty");
  }
  master_.reset(master);
  const UniqueFd terminal_end(slave);  // only the master stays open, see the class comment
  MakeLineRaw(terminal_end.get());
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  device_ = name;
}

std::vector<Bytes> PtyController::AnswerWholeWrite() {
  return PlayWholeWrite([this](const Bytes& bytes) { Write(bytes); },
                        [this] { return ReceiveFrame(); });
}

bool PtyController::HungUp() const {
  pollfd p{master_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP) != 0;
}

void PtyController::Vanish() {
  master_.reset();
}

void PtyController::Write(const Bytes& bytes) {
  const ssize_t n = ::write(master_.get(), bytes.data(), bytes.size());
  if (n != static_cast<ssize_t>(bytes.size()))
    throw std::runtime_error("short write to pty");
}

Bytes PtyController::Drain() {
  std::uint8_t chunk[512];
  for (;;) {
    const ssize_t n = ::read(master_.get(), chunk, sizeof chunk);
    if (n <= 0)
      break;
    pending_.insert(pending_.end(), chunk, chunk + n);
  }
  Bytes out;
  out.swap(pending_);
  return out;
}

Bytes PtyController::Receive(std::size_t count, std::chrono::milliseconds timeout) {
  Bytes got;
  PumpUntil(
      [&] {
        const Bytes more = Drain();
        got.insert(got.end(), more.begin(), more.end());
        return got.size() >= count;
      },
      timeout);
  if (got.size() > count) {
    pending_.assign(got.begin() + static_cast<std::ptrdiff_t>(count), got.end());
    got.resize(count);
  }
  return got;
}

Bytes PtyController::ReceiveFrame(std::chrono::milliseconds timeout) {
  Bytes got;
  PumpUntil(
      [&] {
        const Bytes more = Drain();
        got.insert(got.end(), more.begin(), more.end());
        return got.size() >= 4 && got.size() >= got[3];
      },
      timeout);
  if (got.size() >= 4 && got.size() > got[3]) {
    pending_.assign(got.begin() + got[3], got.end());
    got.resize(got[3]);
  }
  return got;
}

BoxPresenter BoxRecorder::Presenter() {
  return [this](QMessageBox::Icon icon, const QString& caption, const QString& text) {
    boxes.push_back({icon, caption, text});
    if (on_box)
      on_box();
  };
}

void MapPort(int number, const std::string& path) {
  ::setenv(("ZELMARIND_COM" + std::to_string(number)).c_str(), path.c_str(), 1);
}

}  // namespace zelmarind::testing
