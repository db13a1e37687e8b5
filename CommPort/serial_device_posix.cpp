// The serial device on POSIX terminals (termios), with the Linux ioctls for the exclusive
// hold and the transmitter state.
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "CommPort/com_port.h"
#include "CommPort/own_terminal.h"
#include "CommPort/port_hint.h"
#include "CommPort/serial_device.h"
#include "base/raw_line.h"

namespace zelmarind {
namespace {

struct Rate {
  int baud;
  speed_t code;
};

constexpr Rate kRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

speed_t SpeedCode(int baud) {
  for (const Rate& r : kRates) {
    if (r.baud == baud)
      return r.code;
  }
  return B0;
}

tcflag_t CharSize(int data_bits) {
  switch (data_bits) {
    case 5:
      return CS5;
    case 6:
      return CS6;
    case 7:
      return CS7;
    default:
      return CS8;
  }
}

bool SameApartFromFraming(const termios& a, const termios& b) {
  const tcflag_t framing = CSIZE | PARENB | PARODD | CMSPAR;
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
         (a.c_cflag & ~framing) == (b.c_cflag & ~framing) && ::cfgetospeed(&a) == ::cfgetospeed(&b);
}

}  // namespace

void ApplyLineSettings(termios& t, const LineSettings& s) {
  // Raw turns the receiver on and sets CLOCAL, so that a missing carrier neither blocks the
  // opening nor hangs up the line; poll() reports input as soon as one byte is there.
  MakeRaw(t);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  t.c_cflag |= CharSize(s.data_bits);
  if (s.stop_bits == 2)
    t.c_cflag |= CSTOPB;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK | IGNPAR | PARMRK | ISTRIP);
  switch (s.parity) {
    case Parity::None:
      break;
    case Parity::Even:
      t.c_cflag |= PARENB;
      break;
    case Parity::Odd:
      t.c_cflag |= PARENB | PARODD;
      break;
    case Parity::Mark:
      t.c_cflag |= PARENB | CMSPAR | PARODD;
      break;
    case Parity::Space:
      t.c_cflag |= PARENB | CMSPAR;
      break;
  }
  // A byte that arrives with a parity or framing error is dropped by the line discipline
  // itself, so nothing downstream ever has to clear an error state by hand. Without parity
  // only framing errors are checked, which IGNPAR drops just the same.
  t.c_iflag |= INPCK | IGNPAR;
  const speed_t code = SpeedCode(s.baud);
  cfsetispeed(&t, code);
  cfsetospeed(&t, code);
}

bool IsSupportedBaudRate(int baud) noexcept {
  return SpeedCode(baud) != B0;
}

bool HasMarkSpaceParity() noexcept {
  return true;
}

const char* OpenErrorText(int err) noexcept {
  switch (err) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return port_texts::kDoesNotExist;
    case EWOULDBLOCK:
    case EBUSY:
      return port_texts::kAlreadyIsOpen;
    case ENOTTY:
    case EISDIR:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
    case EFAULT:
      return port_texts::kNotCorrectly;
    case EIO:
    default:
      // Permission denied (EACCES, EPERM) lands here too: it is not another program holding
      // the port but a user outside the device's group, which the hint names.
      // Includes every failure we did not foresee: an opening that failed must never look
      // like one that worked.
      return port_texts::kCannotOpen;
  }
}

PortError OpenError(int err, const std::string& path, const char* step) {
  return PortError(OpenErrorText(err),
                   path + ": " + step + ": " + std::system_category().message(err),
                   OpenFailureHint(err, path));
}

SerialDevice::SerialDevice() noexcept = default;
SerialDevice::SerialDevice(SerialDevice&&) noexcept = default;
SerialDevice& SerialDevice::operator=(SerialDevice&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::move(other.fd_);
    path_ = std::move(other.path_);
    saved_ = std::move(other.saved_);
    exclusive_ = std::exchange(other.exclusive_, false);
    has_lsr_ = std::exchange(other.has_lsr_, false);
    baud_ = std::exchange(other.baud_, 0);
  }
  return *this;
}
SerialDevice::~SerialDevice() {
  Close();
}

SerialDevice SerialDevice::Open(const std::string& path, const LineSettings& settings) {
  if (path.empty())
    throw PortError(port_texts::kNotCorrectly, "no device name");
  SerialDevice dev;
  dev.path_ = path;
  dev.baud_ = settings.baud;
  dev.fd_.reset(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!dev.fd_)
    throw OpenError(errno, path, "open");
  const int fd = dev.fd_.get();
  RefuseOwnTerminal(fd, path);

  auto saved = std::make_unique<termios>();
  if (::tcgetattr(fd, saved.get()) != 0) {
    throw OpenError(errno, path, "not a terminal");
  }

  // Two locks, because each covers programs the other misses. flock() is honoured by the
  // other serial tools and holds even against root, but only among programs that ask for it;
  // TIOCEXCL makes the kernel refuse any further open() of the device by programs that never
  // heard of flock (except for root). The flock goes with our descriptor; TIOCEXCL stays on
  // the terminal until cleared, so Close() clears it.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    throw OpenError(errno, path, "lock");
  if (::ioctl(fd, TIOCEXCL) != 0)
    throw OpenError(errno, path, "exclusive use");
  dev.exclusive_ = true;

  termios t = *saved;
  dev.saved_ = std::move(saved);
  ApplyLineSettings(t, settings);
  if (::tcsetattr(fd, TCSANOW, &t) != 0) {
    const int err = errno;
    // The C library reads the settings back after the kernel took them and calls it EINVAL
    // when parity or character size did not stick. A pseudo-terminal never keeps either, and
    // a real driver that refuses a value fails the call itself; so an EINVAL whose readback
    // shows everything else applied is no reason to refuse the port.
    termios now{};
    if (err != EINVAL || ::tcgetattr(fd, &now) != 0 || !SameApartFromFraming(now, t)) {
      throw OpenError(err, path, "line settings");
    }
  }

  // DTR and RTS power many programming adapters. Terminals without modem lines (a
  // pseudo-terminal, some USB bridges) refuse the request; only a dead device is fatal.
  const int lines = TIOCM_DTR | TIOCM_RTS;
  if (::ioctl(fd, TIOCMBIS, &lines) != 0 && errno == EIO) {
    throw OpenError(errno, path, "modem lines");
  }
  if (::tcflush(fd, TCIOFLUSH) != 0)
    throw OpenError(errno, path, "flush");

  int lsr = 0;
  dev.has_lsr_ = ::ioctl(fd, TIOCSERGETLSR, &lsr) == 0;
  return dev;
}

long SerialDevice::Read(std::span<std::uint8_t> into) noexcept {
  for (;;) {
    const ssize_t n = ::read(fd_.get(), into.data(), into.size());
    if (n < 0 && errno == EINTR)
      continue;
    // End of file on a terminal means it was hung up: the adapter was unplugged, or the other
    // side of a pseudo-terminal went away. Reading again would return at once.
    if (n < 0 && errno == EIO)
      return 0;
    return static_cast<long>(n);
  }
}

long SerialDevice::Write(std::span<const std::uint8_t> bytes) noexcept {
  for (;;) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR)
      continue;
    return static_cast<long>(n);
  }
}

int SerialDevice::Wait(int wake_fd, bool want_in, bool want_out, std::chrono::microseconds timeout,
                       short& revents, bool& woken) const noexcept {
  pollfd fds[2] = {{wake_fd, POLLIN, 0}, {fd_.get(), 0, 0}};
  if (want_in)
    fds[1].events |= POLLIN;
  if (want_out)
    fds[1].events |= POLLOUT;
  timespec limit{};
  if (timeout.count() >= 0) {
    limit.tv_sec = static_cast<time_t>(timeout.count() / 1000000);
    limit.tv_nsec = static_cast<long>(timeout.count() % 1000000) * 1000;
  }
  const int ready = ::ppoll(fds, fd_ ? 2 : 1, timeout.count() >= 0 ? &limit : nullptr, nullptr);
  revents = ready > 0 && fd_ ? fds[1].revents : 0;
  woken = ready > 0 && (fds[0].revents & POLLIN) != 0;
  if (woken) {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto n = ::read(wake_fd, &count, sizeof count);
  }
  return ready;
}

SerialDevice::Output SerialDevice::OutputState() const noexcept {
  if (!fd_)
    return {};
  int queued = 0;
  if (::ioctl(fd_.get(), TIOCOUTQ, &queued) == 0 && queued > 0)
    return {static_cast<std::size_t>(queued), false};
  // The driver's queue says nothing of the byte still in the UART's FIFO or shift register;
  // the line status register does, where the driver lets us read it.
  int lsr = 0;
  if (has_lsr_ && ::ioctl(fd_.get(), TIOCSERGETLSR, &lsr) == 0) {
    return {0, (lsr & TIOCSER_TEMT) != 0};
  }
  return {};
}

void SerialDevice::Close() noexcept {
  if (!fd_)
    return;
  const int fd = fd_.get();
  if (saved_) {
    // Restoring the old settings at once would change the rate under bytes still on their way
    // (the last frame of a write, typically). Give them the time they need at our rate, with a
    // margin, and no more: a stuck device must not hold the caller.
    int queued = 0;
    if (::ioctl(fd, TIOCOUTQ, &queued) != 0)
      queued = 0;
    const auto need = std::chrono::milliseconds(20 + static_cast<long long>(queued + 16) * 11 *
                                                         1000 / std::max(baud_, 10));
    const auto deadline = std::chrono::steady_clock::now() +
                          std::min<std::chrono::milliseconds>(need, std::chrono::seconds(2));
    while (!TransmitterEmpty() && std::chrono::steady_clock::now() < deadline) {
      ::poll(nullptr, 0, 1);
    }
    ::tcsetattr(fd, TCSANOW, saved_.get());
  }
  if (exclusive_)
    ::ioctl(fd, TIOCNXCL);
  fd_.reset();
  saved_.reset();
  exclusive_ = false;
  has_lsr_ = false;
}

}  // namespace zelmarind
