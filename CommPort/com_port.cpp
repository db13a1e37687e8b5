#include "CommPort/com_port.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "CommPort/hand_over.h"
#include "CommPort/line_settings.h"
#include "CommPort/port_assignments.h"
#include "CommPort/serial_device.h"
#include "CommPort/unique_fd.h"

namespace zelmarind {
namespace {

enum class Event { Data, TxEmpty, WriteError, PortLost };

// What one pass of the port thread found, handed over in this order once the device is no
// longer being touched.
struct Pass {
  bool data = false;
  bool tx_empty = false;
  bool write_error = false;
  bool lost = false;
};

bool NumberInRange(int number) {
  return number >= 1 && number <= 99;
}

}  // namespace

struct TComPort::Impl {
  explicit Impl(TComPort& owner) : self(owner) {}

  TComPort& self;

  // Main thread only.
  int port_number = 1;
  std::string settings = "57600,N,8,1";
  LineSettings line = *ParseLineSettings("57600,N,8,1");
  std::string override_path;

  // Shared between the main thread and the port thread: all under `mutex`.
  std::mutex mutex;
  std::condition_variable changed;
  SerialDevice device;
  bool active = false;
  // Counts openings and closings, so that an event seen on one opening is never delivered to
  // the next, nor to a closed port.
  std::uint64_t generation = 0;
  bool change_pending = false;  // the main thread wants to swap the device: stay out
  bool in_io = false;           // the port thread is polling or using the device
  bool stopping = false;
  bool write_pending = false;  // bytes went to the driver and have not been seen drained
  Bytes tx_queue;              // bytes the device has not taken yet, oldest first
  std::size_t tx_sent = 0;     // of tx_queue, already written
  Bytes received;
  Handler on_data, on_tx_empty, on_lost;
  std::function<void()> on_write_error;

  std::atomic<bool> active_flag{false};  // Active() without the lock
  std::atomic<std::uint64_t> passes{0};

  UniqueFd wake{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
  HandOverQueue hand_overs;
  std::thread thread;

  void Wake() const noexcept {
    const std::uint64_t one = 1;
    // A full counter (EAGAIN) still leaves the descriptor readable, which is all we need.
    [[maybe_unused]] const auto n = ::write(wake.get(), &one, sizeof one);
  }

  // Main thread: runs `change` while the port thread is kept off the device.
  template <class F>
  void WithThreadParked(F change) {
    std::unique_lock lock(mutex);
    change_pending = true;
    Wake();
    changed.wait(lock, [&] { return !in_io; });
    change();
    change_pending = false;
    lock.unlock();
    changed.notify_all();
  }

  // Under `mutex`.
  void CloseDeviceLocked() {
    device.Close();
    active = false;
    active_flag.store(false);
    ++generation;
    write_pending = false;
    tx_queue.clear();
    tx_sent = 0;
  }

  // Under `mutex`: writes what the device takes of the queue. False on a write failure.
  bool FlushQueueLocked(int& err) {
    while (tx_sent < tx_queue.size()) {
      const ssize_t n = ::write(device.fd(), tx_queue.data() + tx_sent, tx_queue.size() - tx_sent);
      if (n > 0) {
        tx_sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EAGAIN) {
        break;
      } else {
        err = n < 0 ? errno : EIO;
        tx_queue.clear();
        tx_sent = 0;
        return false;
      }
    }
    if (tx_sent == tx_queue.size()) {
      tx_queue.clear();
      tx_sent = 0;
    }
    return true;
  }

  // Port thread, under `mutex`, device open: one pass over what poll() reported.
  Pass ServiceLocked(short revents) {
    Pass pass;
    bool lost = false;
    if (revents & POLLIN) {
      std::uint8_t chunk[SerialDevice::kReadChunk];
      const ssize_t n = ::read(device.fd(), chunk, sizeof chunk);
      if (n > 0) {
        received.insert(received.end(), chunk, chunk + n);
        pass.data = true;
      } else if (n == 0 || errno == EIO) {
        // End of file on a terminal means it was hung up: the adapter was unplugged, or the
        // other side of a pseudo-terminal went away. Reading again would return at once.
        lost = true;
      }
    }
    if (!pass.data && (revents & (POLLHUP | POLLERR | POLLNVAL)))
      lost = true;
    if (!lost && !tx_queue.empty() && (revents & POLLOUT)) {
      int err = 0;
      if (!FlushQueueLocked(err)) {
        if (err == EIO) {
          lost = true;
        } else {
          pass.write_error = true;
        }
      }
    }
    if (!lost && write_pending && tx_queue.empty() && device.TransmitterEmpty()) {
      write_pending = false;
      pass.tx_empty = true;
    }
    if (lost) {
      CloseDeviceLocked();
      pass = Pass{};
      pass.lost = true;
    }
    return pass;
  }

  void Run() {
    for (;;) {
      int fd = -1;
      std::uint64_t generation_seen = 0;
      bool want_out = false;
      bool watch_drain = false;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stopping || !change_pending; });
        if (stopping)
          return;
        fd = device.valid() ? device.fd() : -1;
        generation_seen = generation;
        want_out = !tx_queue.empty();
        watch_drain = write_pending;
        in_io = true;
      }
      passes.fetch_add(1, std::memory_order_relaxed);

      pollfd fds[2] = {{wake.get(), POLLIN, 0}, {fd, POLLIN, 0}};
      if (want_out)
        fds[1].events |= POLLOUT;
      // No timeout at all unless a write is draining: an idle port costs no wake-ups. The
      // driver says nothing when its queue runs empty, so that one has to be asked about
      // once a millisecond; queued bytes not yet taken wait for POLLOUT instead.
      const int timeout = (fd >= 0 && watch_drain && !want_out) ? 1 : -1;
      const int ready = ::poll(fds, fd >= 0 ? 2 : 1, timeout);
      if (ready > 0 && (fds[0].revents & POLLIN)) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto n = ::read(wake.get(), &count, sizeof count);
      }

      Pass pass;
      std::uint64_t generation_now = 0;
      {
        std::lock_guard lock(mutex);
        if (fd >= 0 && ready >= 0 && generation == generation_seen && device.valid()) {
          pass = ServiceLocked(ready > 0 ? fds[1].revents : 0);
        }
        generation_now = generation;
        in_io = false;
      }
      changed.notify_all();

      if (pass.data)
        Deliver(Event::Data, generation_now);
      if (pass.tx_empty)
        Deliver(Event::TxEmpty, generation_now);
      if (pass.write_error)
        Deliver(Event::WriteError, generation_now);
      if (pass.lost)
        Deliver(Event::PortLost, generation_now);
    }
  }

  // Under `mutex`: may an event of `generation_seen` still reach its handler?
  bool CurrentLocked(Event event, std::uint64_t generation_seen) const {
    if (stopping || generation != generation_seen)
      return false;
    switch (event) {
      case Event::Data:
        return active && static_cast<bool>(on_data);
      case Event::TxEmpty:
        return active && static_cast<bool>(on_tx_empty);
      case Event::WriteError:
        return active && static_cast<bool>(on_write_error);
      case Event::PortLost:
        return !active && static_cast<bool>(on_lost);
    }
    return false;
  }

  // Port thread: hands the event to the main thread and waits there until it has run.
  void Deliver(Event event, std::uint64_t generation_seen) {
    {
      std::lock_guard lock(mutex);
      if (!CurrentLocked(event, generation_seen))
        return;
    }
    hand_overs.Post([this, event, generation_seen] { RunHandler(event, generation_seen); });
  }

  // Main thread, inside a hand-over. Checked again: the port may have been closed or the
  // handler detached between the event and now.
  void RunHandler(Event event, std::uint64_t generation_seen) {
    Handler handler;
    std::function<void()> write_error;
    {
      std::lock_guard lock(mutex);
      if (!CurrentLocked(event, generation_seen))
        return;
      switch (event) {
        case Event::Data:
          handler = on_data;
          break;
        case Event::TxEmpty:
          handler = on_tx_empty;
          break;
        case Event::PortLost:
          handler = on_lost;
          break;
        case Event::WriteError:
          write_error = on_write_error;
          break;
      }
    }
    if (handler)
      handler(self);
    if (write_error)
      write_error();
  }

  std::string PathToOpen() const {
    return override_path.empty() ? DevicePathFor(port_number) : override_path;
  }
  // The range check of the number applies only when the number names the device.
  void CheckNumber() const {
    if (override_path.empty() && !NumberInRange(port_number)) {
      throw PortError(port_texts::kNotCorrectly,
                      "COM" + std::to_string(port_number) + ": the number must be 1 to 99");
    }
  }

  void Open() {
    if (active_flag.load())
      throw PortError(port_texts::kAlreadyOpen, PathToOpen());
    CheckNumber();
    SerialDevice opened = SerialDevice::Open(PathToOpen(), line);
    WithThreadParked([&] {
      device = std::move(opened);
      active = true;
      active_flag.store(true);
      ++generation;
      write_pending = false;
      tx_queue.clear();
      tx_sent = 0;
    });
  }

  void Close() {
    CheckNumber();
    if (!active_flag.load())
      return;
    WithThreadParked([&] {
      if (active)
        CloseDeviceLocked();
    });
  }
};

TComPort::TComPort() : impl_(std::make_unique<Impl>(*this)) {
  if (!impl_->wake) {
    throw std::system_error(errno, std::system_category(), "port thread wake-up");
  }
  impl_->thread = std::thread([this] { impl_->Run(); });
}

TComPort::~TComPort() {
  Impl& d = *impl_;
  // Close without the number's range check: destruction must not fail.
  if (d.active_flag.load()) {
    d.WithThreadParked([&] {
      if (d.active)
        d.CloseDeviceLocked();
    });
  }
  {
    std::lock_guard lock(d.mutex);
    d.stopping = true;
    d.on_data = nullptr;
    d.on_tx_empty = nullptr;
    d.on_lost = nullptr;
    d.on_write_error = nullptr;
  }
  // The port thread may be waiting in a hand-over that nobody will serve any more: release
  // it without running the handler, then wait for it to see `stopping`.
  d.hand_overs.Cancel();
  d.Wake();
  d.changed.notify_all();
  d.thread.join();
}

bool TComPort::Active() const noexcept {
  return impl_->active_flag.load();
}
int TComPort::PortNumber() const noexcept {
  return impl_->port_number;
}
std::string TComPort::Settings() const {
  return impl_->settings;
}
std::string TComPort::DevicePath() const {
  return impl_->PathToOpen();
}

std::string TComPort::DevicePathFor(int number) {
  return ResolveComDevice(number);
}

void TComPort::SetSettings(const std::string& text) {
  const auto parsed = ParseLineSettings(text);
  if (!parsed)
    return;
  impl_->settings = text;
  impl_->line = *parsed;
  if (Active())
    SetActive(false);
}

void TComPort::SetPortNumber(int number) {
  impl_->port_number = number;
  if (Active())
    SetActive(false);
}

void TComPort::SetDeviceOverride(std::string path) {
  impl_->override_path = std::move(path);
  if (Active())
    SetActive(false);
}

void TComPort::SetActive(bool value) {
  if (value) {
    impl_->Open();
  } else {
    impl_->Close();
  }
}

int TComPort::ReadIntervalTimeout() const {
  return ReadIntervalFor(impl_->line);
}

void TComPort::SetOnData(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->on_data = std::move(handler);
}
void TComPort::SetOnTxEmpty(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->on_tx_empty = std::move(handler);
}
void TComPort::SetOnPortLost(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->on_lost = std::move(handler);
}
void TComPort::SetOnWriteError(std::function<void()> handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->on_write_error = std::move(handler);
}
void TComPort::SetWakeup(std::function<void()> wakeup) {
  impl_->hand_overs.SetWakeup(std::move(wakeup));
}

void TComPort::RunHandOvers() {
  impl_->hand_overs.RunWaiting();
}

bool TComPort::WaitForHandOvers(std::chrono::milliseconds timeout) {
  return impl_->hand_overs.WaitAndRun(timeout);
}

std::uint64_t TComPort::PortThreadPasses() const noexcept {
  return impl_->passes.load(std::memory_order_relaxed);
}

void TComPort::Send(std::span<const std::uint8_t> bytes) {
  Impl& d = *impl_;
  if (bytes.empty())
    return;
  bool failed = false;
  std::function<void()> report;
  {
    std::lock_guard lock(d.mutex);
    if (!d.active)
      return;
    // Bytes still queued go first: appending keeps the order whoever writes next.
    d.tx_queue.insert(d.tx_queue.end(), bytes.begin(), bytes.end());
    int err = 0;
    failed = !d.FlushQueueLocked(err);
    // Set even after a failure: whatever did reach the driver still drains, and the window
    // relies on the drained event to drop its own echo.
    d.write_pending = true;
    if (failed)
      report = d.on_write_error;
  }
  d.Wake();
  if (failed && report)
    report();
}

Bytes TComPort::TakeReceived() {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->active)
    return {};
  Bytes taken;
  taken.swap(impl_->received);
  return taken;
}

}  // namespace zelmarind
