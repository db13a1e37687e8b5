// The platform layer of the serial port: one open, configured serial device.
//
// SerialDevice owns the descriptor and the terminal settings found at opening; closing (or
// destroying) it restores those settings, so the next program meets the line as it was.
// Move-only. Not locked: the owner (TComPort) decides which thread may touch it when.
//
// Failures: Open throws PortError whose what() is one of port_texts and whose detail()
// names the device, the step that failed and the system's reason. Nothing else throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "CommPort/line_settings.h"
#include "base/unique_fd.h"

struct termios;

namespace zelmarind {

class PortError;

// True for the baud rates this system can put on a line.
bool IsSupportedBaudRate(int baud) noexcept;
// True where the system has mark and space parity.
bool HasMarkSpaceParity() noexcept;
// Makes `t` a raw line with the speed, parity, data and stop bits of `settings`, reading
// bytes with parity or framing errors as dropped.
void ApplyLineSettings(termios& t, const LineSettings& settings);

// The one place where a system error of an opening becomes one of our texts:
//   ENOENT, ENODEV, ENXIO                       no such device        -> kDoesNotExist
//   EWOULDBLOCK (flock), EBUSY                  held by another program -> kAlreadyIsOpen
//   EACCES, EPERM                               refused to this user  -> kCannotOpen
//   EIO                                         device does not work  -> kCannotOpen
//   ENOTTY, EISDIR, ENOTDIR, ENAMETOOLONG, ELOOP, EFAULT
//                                               not a terminal, no usable name
//                                                                     -> kNotCorrectly
//   anything else                                                     -> kCannotOpen
const char* OpenErrorText(int err) noexcept;
// A PortError for `err` met at `step` while opening `path`, with the system's reason kept and
// the hint of port_hint.h attached.
PortError OpenError(int err, const std::string& path, const char* step);

class SerialDevice {
 public:
  // Reads at most this many bytes at once; the rest stays queued for the next read.
  static constexpr std::size_t kReadChunk = 2049;

  SerialDevice() noexcept;
  SerialDevice(SerialDevice&&) noexcept;
  SerialDevice& operator=(SerialDevice&&) noexcept;
  ~SerialDevice();

  // Opens `path` for this program alone and configures it: raw mode, `settings`, receiver on,
  // modem status lines ignored, no flow control, DTR and RTS on, both queues flushed.
  // Throws PortError; on failure nothing of the attempt stays open or locked.
  static SerialDevice Open(const std::string& path, const LineSettings& settings);

  bool valid() const noexcept { return fd_.valid(); }
  int fd() const noexcept { return fd_.get(); }
  const std::string& path() const noexcept { return path_; }

  // Reads what the driver holds, up to `into.size()` bytes: the count read (> 0), 0 when the
  // line was hung up (end of file, or EIO: the adapter went away), -1 with errno otherwise
  // (EAGAIN: nothing to read). Never blocks.
  long Read(std::span<std::uint8_t> into) noexcept;
  // Writes what the driver takes of `bytes`: the count written (EINTR retried), -1 with errno
  // (EAGAIN: the driver's queue is full). Never blocks.
  long Write(std::span<const std::uint8_t> bytes) noexcept;
  // What the port thread waits for: the device (readable when `want_in`, writable when
  // `want_out`; a hang-up either way) and a wake-up descriptor, for up to `timeout` (negative:
  // no limit). An invalid device waits on the wake-up alone. Returns poll()'s result;
  // `revents` gets the device's events and `woken` whether the wake-up fired (its count is
  // consumed).
  int Wait(int wake_fd, bool want_in, bool want_out, std::chrono::microseconds timeout,
           short& revents, bool& woken) const noexcept;

  // What is left of the output: `queued`, the bytes the driver still holds for the line (0
  // when it cannot tell); `empty`, true when it holds none and, where the UART answers, its
  // transmitter has shifted out the last bit. A device that cannot tell counts as empty.
  struct Output {
    std::size_t queued = 0;
    bool empty = true;
  };
  Output OutputState() const noexcept;
  bool TransmitterEmpty() const noexcept { return OutputState().empty; }

  // Lets queued output reach the line for as long as it takes at the line rate (bounded),
  // restores the saved settings, gives up the exclusive hold and closes. Never throws.
  void Close() noexcept;

 private:
  UniqueFd fd_;
  std::string path_;
  std::unique_ptr<termios> saved_;  // the settings found at opening, restored on close
  bool exclusive_ = false;          // TIOCEXCL set by us, to be cleared on close
  bool has_lsr_ = false;            // the driver answers TIOCSERGETLSR
  int baud_ = 0;
};

}  // namespace zelmarind
