#include "CommPort/com_port.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>

#include "CommPort/hand_over.h"
#include "CommPort/line_settings.h"
#include "CommPort/port_assignments.h"
#include "CommPort/port_catalogue.h"
#include "CommPort/rate_watch.h"
#include "CommPort/serial_device.h"
#include "base/unique_fd.h"

namespace zelmarind {
namespace {

enum class Event { Data, TxEmpty, WriteError, PortLost };

// What one pass of the port thread found, handed over in this order once the device is no
// longer being touched.
struct Pass {
  bool data = false;
  std::span<const std::uint8_t> bytes;  // what the read took off the line (in read_buffer)
  bool tx_empty = false;
  bool write_error = false;
  bool lost = false;
};

// A tick may run up to this share of its period late (see Run).
constexpr int kTickSlackShare = 2;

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
  std::string open_note;  // of the last opening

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
  bool drain_unasked = false;  // since the last write, the driver has not been asked
  Bytes tx_queue;              // bytes the device has not taken yet, oldest first
  std::size_t tx_sent = 0;     // of tx_queue, already written
  std::vector<std::size_t> tx_frame_ends;  // where each send ends in tx_queue
  // When the device last took bytes of the queue (or the queue was begun).
  std::chrono::steady_clock::time_point tx_progress_at{};
  DataHandler on_data;
  Handler on_tx_empty, on_lost;
  std::function<void()> on_write_error;

  std::atomic<bool> active_flag{false};  // Active() without the lock
  std::atomic<std::uint64_t> passes{0};

  // Set before the first opening, then read by the port thread only.
  bool direct = false;
  std::chrono::milliseconds tick_period{50};
  std::function<void()> tick;
  std::function<bool()> tick_wanted;
  std::function<std::size_t()> read_wanted;
  std::size_t shortest_reply = 0;
  bool ticker_changed = false;
  std::chrono::microseconds char_time{0};  // under `mutex`: of the line now open
  // Under `mutex`: the port thread's sends since its last pass, and when the last one went.
  std::size_t sent_since_pass = 0;
  std::chrono::steady_clock::time_point last_send{};
  // Under `mutex`: how long to wait before asking the driver again whether the bytes sent have
  // left the wire.
  std::chrono::microseconds drain_wait{1000};
  // Port thread only: where a pass reads into. The bytes stay there until the pass's handlers
  // have run (the port thread waits for a hand-over), so no delivery copies them.
  std::array<std::uint8_t, SerialDevice::kReadChunk> read_buffer{};
  std::vector<std::function<void()>> jobs;  // under `mutex`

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

  // Under `mutex`: a new line, opened or closed. Nothing of the last opening carries over:
  // the generation parts its events from the next one, and its unsent bytes are dropped.
  void ResetLineLocked(bool now_active) {
    active = now_active;
    active_flag.store(now_active);
    ++generation;
    write_pending = false;
    drain_unasked = false;
    sent_since_pass = 0;
    tx_queue.clear();
    tx_frame_ends.clear();
    tx_sent = 0;
  }

  // Under `mutex`: how long the queue may wait for the device to take its bytes: the time
  // they need at the line's rate, at least a millisecond.
  std::chrono::microseconds QueueTimeLocked() const {
    return std::max(std::chrono::microseconds(1000),
                    char_time * static_cast<long>(std::min<std::size_t>(tx_queue.size(), 4096)));
  }

  // Under `mutex`: queues `bytes` behind what is going out. Every send is an answer, and only
  // the newest answer counts: sends the device has not begun to take are replaced, so a far
  // end that never reads costs a frame or two, not a queue that grows with every request.
  void QueueLocked(std::span<const std::uint8_t> bytes) {
    if (tx_queue.empty())
      tx_progress_at = std::chrono::steady_clock::now();
    // The send that has begun to go out (if any) stays whole; those after it go.
    std::size_t keep = 0;
    for (const std::size_t end : tx_frame_ends) {
      if (tx_sent == 0)
        break;
      keep = end;
      if (end >= tx_sent)
        break;
    }
    tx_queue.resize(keep);
    std::erase_if(tx_frame_ends, [keep](std::size_t end) { return end > keep; });
    tx_queue.insert(tx_queue.end(), bytes.begin(), bytes.end());
    tx_frame_ends.push_back(tx_queue.size());
  }

  // Under `mutex`.
  void CloseDeviceLocked() {
    device.Close();
    ResetLineLocked(false);
  }

  // Under `mutex`: writes what the device takes of the queue. False on a write failure.
  bool FlushQueueLocked(int& err) {
    while (tx_sent < tx_queue.size()) {
      const long n = device.Write(std::span<const std::uint8_t>(tx_queue).subspan(tx_sent));
      if (n > 0) {
        tx_sent += static_cast<std::size_t>(n);
        tx_progress_at = std::chrono::steady_clock::now();
      } else if (n < 0 && errno == EAGAIN) {
        break;
      } else {
        err = n < 0 ? errno : EIO;
        tx_queue.clear();
        tx_frame_ends.clear();
        tx_sent = 0;
        return false;
      }
    }
    if (tx_sent == tx_queue.size()) {
      tx_queue.clear();
      tx_frame_ends.clear();
      tx_sent = 0;
    }
    return true;
  }

  // Port thread, under `mutex`, device open: one pass over what poll() reported. `paced`: the
  // wait did not watch for input (the rest of a frame was given the time the line needs), so
  // whatever came meanwhile is read now.
  Pass ServiceLocked(short revents, bool paced) {
    Pass pass;
    bool lost = false;
    const auto take = [&] {
      const long n = device.Read(read_buffer);
      if (n > 0) {
        pass.bytes = std::span<const std::uint8_t>(read_buffer.data(), static_cast<std::size_t>(n));
        pass.data = true;
      } else if (n == 0) {
        lost = true;  // hung up
      }
    };
    if ((revents & POLLIN) || paced)
      take();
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
    const auto drained = [&] {
      // By the rule of TransmitDone: not before the bytes can have left the wire, and on an
      // adapter not before it says its transmitter is empty, where it can say so.
      const SerialDevice::Transmission t = device.Transmitted();
      if (!t.done)
        drain_wait = std::max(t.ask_after, std::chrono::microseconds(100));
      return t.done;
    };
    // A far end that stopped reading leaves the driver full: what it has not taken for longer
    // than the queued bytes need at the line's rate will not go, and the writer must know.
    if (!lost && !tx_queue.empty() &&
        std::chrono::steady_clock::now() >= tx_progress_at + QueueTimeLocked()) {
      tx_queue.clear();
      tx_frame_ends.clear();
      tx_sent = 0;
      pass.write_error = true;
    }
    if (!lost && write_pending && tx_queue.empty() && drained()) {
      write_pending = false;
      pass.tx_empty = true;
      // What arrived before the queue drained reaches the reader before the drain does, as it
      // would have had the wait watched for input.
      if (paced && !pass.data)
        take();
    }
    if (lost) {
      CloseDeviceLocked();
      pass = Pass{};
      pass.lost = true;
    }
    return pass;
  }

  void Run() {
    using Clock = std::chrono::steady_clock;
    bool ticking = false;  // a tick is due at next_tick
    Clock::time_point next_tick{};
    // The port thread's own copies of what the owner set under the lock.
    bool direct_here = false;
    std::chrono::milliseconds period{50};
    std::function<void()> tick_here;
    std::function<bool()> wanted_here;
    std::function<std::size_t()> read_wanted_here;
    std::size_t shortest_here = 0;
    // Judged afresh for every opening (generation).
    RateWatch rate;
    std::uint64_t rate_generation = 0;
    // After a send on a line that keeps its rate, no reply can be whole before this: the input
    // is left unwatched until then.
    Clock::time_point quiet_until{};
    // A frame has begun and lacks this many characters: the next wait leaves the input alone
    // for the time they take, then reads them all at once.
    std::size_t missing = 0;
    std::chrono::microseconds char_time_here{0};
    for (;;) {
      bool device_open = false;
      std::uint64_t generation_seen = 0;
      bool want_out = false;
      Clock::time_point stuck_at{};  // with bytes queued: when they count as stuck
      bool watch_drain = false;
      bool drain_now = false;
      std::chrono::microseconds drain_wait_here{1000};
      std::size_t sent_here = 0;
      Clock::time_point sent_at{};
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stopping || !change_pending; });
        if (stopping)
          return;
        device_open = device.valid();
        generation_seen = generation;
        want_out = !tx_queue.empty();
        if (want_out)
          stuck_at = tx_progress_at + QueueTimeLocked();
        watch_drain = write_pending;
        drain_now = std::exchange(drain_unasked, false);
        drain_wait_here = drain_wait;
        sent_here = std::exchange(sent_since_pass, 0);
        sent_at = last_send;
        char_time_here = char_time;
        in_io = true;
        direct_here = direct;
        if (ticker_changed) {
          ticker_changed = false;
          period = tick_period;
          tick_here = tick;
          wanted_here = tick_wanted;
          read_wanted_here = read_wanted;
          shortest_here = shortest_reply;
        }
      }
      passes.fetch_add(1, std::memory_order_relaxed);
      if (generation_seen != rate_generation) {
        rate_generation = generation_seen;
        rate = RateWatch{};
        quiet_until = {};
      }
      // A reply needs the send to have gone out and a shortest reply to have come after it;
      // on a line that has shown it keeps its rate, none can be whole sooner. The tool's own
      // echo comes in meanwhile, so it is read in one piece.
      if (sent_here > 0 && direct_here && shortest_here > 0) {
        if (rate.Kept()) {
          quiet_until = sent_at + char_time_here * static_cast<long>(std::min<std::size_t>(
                                                       sent_here + shortest_here - 1, 4096));
        }
        rate.Sent(sent_at, sent_here, shortest_here);
      }

      // No timeout at all unless a write is draining or a tick is due: an idle port costs no
      // wake-ups. The driver says nothing when its queue runs empty, so that one has to be
      // asked: soon after a write (see Send), then after the time the bytes it still held
      // need at the line's rate. Queued bytes not yet taken wait for POLLOUT instead.
      using std::chrono::microseconds;
      microseconds timeout{-1};
      if (device_open && watch_drain && !want_out)
        timeout = drain_now ? microseconds(0) : drain_wait_here;
      const auto limit = [&timeout](microseconds t) {
        t = std::max(t, microseconds(0));
        timeout = timeout.count() < 0 ? t : std::min(timeout, t);
      };
      // A tick may come a little late, so that it rides on a wake-up the line brings anyway
      // instead of costing one of its own. The ticks keep their schedule: one late tick does
      // not move the next.
      if (ticking)
        limit(std::chrono::ceil<microseconds>(next_tick + period / kTickSlackShare - Clock::now()));
      if (device_open && want_out)
        limit(std::chrono::ceil<microseconds>(stuck_at - Clock::now()));
      // The kernel wakes a reader for every character it receives, whatever the read minimum,
      // so at 9600 baud watching the input costs a wake-up a millisecond. While a frame is
      // coming in, its rest cannot arrive sooner than the line carries it: all but its last
      // character are given that time unwatched and read at once. The last one is watched
      // for, so a frame is never taken later than it arrives, however slow the sender. The
      // ticks stay as they are.
      bool paced = ticking && device_open && missing > 1 && char_time_here.count() > 0;
      if (paced)
        limit(char_time_here * static_cast<long>(std::min<std::size_t>(missing - 1, 255)));
      if (device_open && ticking) {
        const auto now = Clock::now();
        if (now < quiet_until) {
          paced = true;
          limit(std::chrono::ceil<microseconds>(quiet_until - now));
        }
      }
      // The device is ours to touch while in_io holds: the main thread waits for it to drop
      // before it swaps or closes the device.
      short revents = 0;
      bool woken = false;
      const int ready = device.Wait(wake.get(), !paced, want_out, timeout, revents, woken);

      Pass pass;
      std::uint64_t generation_now = 0;
      std::vector<std::function<void()>> due_jobs;
      {
        std::lock_guard lock(mutex);
        if (device_open && ready >= 0 && generation == generation_seen && device.valid()) {
          pass = ServiceLocked(revents, paced);
        }
        generation_now = generation;
        in_io = false;
        due_jobs.swap(jobs);
      }
      changed.notify_all();
      if (pass.data && generation_now == rate_generation)
        rate.Received(Clock::now(), pass.bytes.size(), char_time_here);

      Deliver(pass, generation_now, direct_here);
      for (auto& job : due_jobs)
        job();

      if (!direct_here || !tick_here)
        continue;
      const auto now = Clock::now();
      if (ticking && now >= next_tick) {
        tick_here();
        next_tick += period;
        if (next_tick <= now)
          next_tick = now + period;  // held up: no catching up in bursts
      }
      if (!wanted_here || wanted_here()) {
        if (!ticking)
          next_tick = now + period;
        ticking = true;
      } else {
        ticking = false;
      }
      // Only right after a delivery: a paced wait that brought nothing means the line is slower
      // than its rate (a pause, an adapter that buffers), so the next wait watches the input.
      missing = ticking && pass.data && read_wanted_here ? read_wanted_here() : 0;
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

  // Port thread: runs the pass's handlers here, or hands them to the main thread in one
  // hand-over and waits there until they have run. One hand-over a pass, not one an event:
  // each costs a wake-up of the main thread, and the drained queue usually comes with data.
  void Deliver(const Pass& pass, std::uint64_t generation_seen, bool direct_here) {
    if (!pass.data && !pass.tx_empty && !pass.write_error && !pass.lost)
      return;
    const auto run = [this, &pass, generation_seen] {
      if (pass.data)
        RunHandler(Event::Data, generation_seen, pass.bytes);
      if (pass.tx_empty)
        RunHandler(Event::TxEmpty, generation_seen, {});
      if (pass.write_error)
        RunHandler(Event::WriteError, generation_seen, {});
      if (pass.lost)
        RunHandler(Event::PortLost, generation_seen, {});
    };
    if (direct_here) {
      run();
      return;
    }
    {
      std::lock_guard lock(mutex);
      const bool any = (pass.data && CurrentLocked(Event::Data, generation_seen)) ||
                       (pass.tx_empty && CurrentLocked(Event::TxEmpty, generation_seen)) ||
                       (pass.write_error && CurrentLocked(Event::WriteError, generation_seen)) ||
                       (pass.lost && CurrentLocked(Event::PortLost, generation_seen));
      if (!any)
        return;
    }
    hand_overs.Post(run);
  }

  // Main thread, inside a hand-over. Checked again: the port may have been closed or the
  // handler detached between the event and now.
  void RunHandler(Event event, std::uint64_t generation_seen, std::span<const std::uint8_t> bytes) {
    DataHandler data_handler;
    Handler handler;
    std::function<void()> write_error;
    {
      std::lock_guard lock(mutex);
      if (!CurrentLocked(event, generation_seen))
        return;
      switch (event) {
        case Event::Data:
          data_handler = on_data;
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
    if (data_handler)
      data_handler(self, bytes);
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
    const std::string path = PathToOpen();
    // Opening a by-id name that identical adapters share would reach one of them at random.
    if (const std::string shared = SharedNameProblem(path); !shared.empty())
      throw PortError(port_texts::kCannotOpen, path + ": names several devices",
                      [shared](Language) { return shared; });
    SerialDevice opened = SerialDevice::Open(path, line);
    open_note = opened.Note();
    WithThreadParked([&] {
      device = std::move(opened);
      // The shortest time a character can take on this line: start bit, data, parity, stop.
      const int bits = 1 + line.data_bits + (line.parity == Parity::None ? 0 : 1) + line.stop_bits;
      char_time = std::chrono::microseconds(bits * 1000000LL / line.baud);
      ResetLineLocked(true);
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
  Stop();
}

void TComPort::Stop() noexcept {
  Impl& d = *impl_;
  if (!d.thread.joinable())
    return;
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
    d.jobs.clear();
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

std::string TComPort::OpenNote() const {
  return impl_->open_note;
}

int TComPort::ReadIntervalTimeout() const {
  return ReadIntervalFor(impl_->line);
}

void TComPort::SetOnData(DataHandler handler) {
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

void TComPort::SetDeliverOnPortThread(bool value) {
  std::lock_guard lock(impl_->mutex);
  impl_->direct = value;
}

void TComPort::SetTicker(std::chrono::milliseconds period, std::function<void()> tick,
                         std::function<bool()> wanted) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->tick_period = period;
    impl_->tick = std::move(tick);
    impl_->tick_wanted = std::move(wanted);
    impl_->ticker_changed = true;
  }
  impl_->Wake();
}

void TComPort::SetFrameRest(std::function<std::size_t()> wanted) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->read_wanted = std::move(wanted);
    impl_->ticker_changed = true;
  }
  impl_->Wake();
}

void TComPort::SetShortestReply(std::size_t characters) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->shortest_reply = characters;
    impl_->ticker_changed = true;
  }
  impl_->Wake();
}

void TComPort::RunOnPortThread(std::function<void()> job) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->jobs.push_back(std::move(job));
  }
  impl_->Wake();
}

bool TComPort::OnPortThread() const noexcept {
  return std::this_thread::get_id() == impl_->thread.get_id();
}

void TComPort::RunHandOvers() {
  impl_->hand_overs.RunWaiting();
}

bool TComPort::WaitForHandOvers(std::chrono::milliseconds timeout) {
  return impl_->hand_overs.WaitAndRun(timeout);
}

std::size_t TComPort::QueuedBytes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->tx_queue.size() - impl_->tx_sent;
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
  const bool on_port_thread = OnPortThread();
  {
    std::lock_guard lock(d.mutex);
    if (!d.active)
      return;
    // Bytes already going out go first: appending keeps the order whoever writes next.
    d.QueueLocked(bytes);
    int err = 0;
    failed = !d.FlushQueueLocked(err);
    // Set even after a failure: whatever did reach the driver still drains, and the window
    // relies on the drained event to drop its own echo.
    d.write_pending = true;
    if (on_port_thread) {
      d.sent_since_pass += bytes.size();
      d.last_send = std::chrono::steady_clock::now();
    }
    // After its own send the port thread asks the driver at once: a pseudo-terminal or a fast
    // line has drained by then, and reporting it costs nothing there. After a send from the
    // main thread it asks a millisecond later, so that the drained queue usually comes in the
    // same hand-over as the answer instead of costing the main thread a wake-up of its own.
    d.drain_unasked = on_port_thread;
    d.drain_wait = std::chrono::milliseconds(1);
    if (failed)
      report = d.on_write_error;
  }
  // The port thread itself looks at the queue again when this pass is over; any other thread
  // must wake it to.
  if (!on_port_thread)
    d.Wake();
  if (failed && report)
    report();
}

}  // namespace zelmarind
