#include "CommPort/com_port.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include "CommPort/hand_over.h"
#include "CommPort/line_settings.h"
#include "CommPort/port_assignments.h"
#include "CommPort/port_catalogue.h"
#include "CommPort/port_schedule.h"
#include "CommPort/serial_device.h"
#include "base/unique_fd.h"

namespace zelmarind {
namespace {

using Clock = std::chrono::steady_clock;

enum class Event { Data, TxEmpty, WriteError, PortLost };

// What one pass of the port thread found, handed over in this order once the device is no
// longer being touched.
struct Pass {
  std::uint64_t generation = 0;  // of the opening it was found on
  bool data = false;
  std::span<const std::uint8_t> bytes;  // what the read took off the line (in read_buffer)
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
  std::vector<std::uint8_t> tx_queue;      // bytes the device has not taken yet, oldest first
  std::size_t tx_sent = 0;                 // of tx_queue, already written
  std::vector<std::size_t> tx_frame_ends;  // where each send ends in tx_queue
  Clock::time_point tx_progress_at{};      // when the device last took bytes (or the queue began)
  PortSchedule::Sends sends;               // since the port thread last looked
  std::chrono::microseconds char_time{0};  // of the line now open
  DataHandler on_data;
  Handler on_tx_empty, on_lost;
  std::function<void()> on_write_error;
  std::vector<std::function<void()>> jobs;
  // Set before the first opening, then copied by the port thread.
  bool direct = false;
  std::chrono::milliseconds tick_period{50};
  std::function<void()> tick;
  std::function<bool()> tick_wanted;
  std::function<std::size_t()> read_wanted;
  std::size_t shortest_reply = 0;
  bool ticker_changed = false;

  std::atomic<bool> active_flag{false};  // Active() without the lock
  std::atomic<std::uint64_t> passes{0};
  std::atomic<bool> idle{false};
  std::atomic<std::uint64_t> written{0};

  // Port thread only: the timing, and its copies of what the owner set under the lock.
  PortSchedule schedule;
  std::uint64_t schedule_generation = 0;  // the opening the schedule judges
  PortSchedule::Options options;
  std::function<void()> tick_here;
  std::function<bool()> wanted_here;
  std::function<std::size_t()> read_wanted_here;
  // Where a pass reads into. The bytes stay there until the pass's handlers have run (the port
  // thread waits for a hand-over), so no delivery copies them.
  std::array<std::uint8_t, SerialDevice::kReadChunk> read_buffer{};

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
    sends = {};
    DropQueueLocked();
  }

  void DropQueueLocked() {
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
      tx_progress_at = Clock::now();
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
        written.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
        tx_progress_at = Clock::now();
      } else if (n < 0 && errno == EAGAIN) {
        break;
      } else {
        err = n < 0 ? errno : EIO;
        DropQueueLocked();
        return false;
      }
    }
    if (tx_sent == tx_queue.size())
      DropQueueLocked();
    return true;
  }

  // Port thread, under `mutex`: reads what the line brought into the pass. True when the line
  // was hung up.
  bool ReadLocked(Pass& pass) {
    const long n = device.Read(read_buffer);
    if (n > 0) {
      pass.bytes = std::span<const std::uint8_t>(read_buffer.data(), static_cast<std::size_t>(n));
      pass.data = true;
    }
    return n == 0;
  }

  // Port thread, under `mutex`: writes what the device has room for, and gives up on bytes it
  // has not taken for too long. True when the device has gone.
  bool FlushLocked(short revents, Pass& pass) {
    if (!tx_queue.empty() && (revents & POLLOUT)) {
      int err = 0;
      if (!FlushQueueLocked(err)) {
        if (err == EIO)
          return true;
        pass.write_error = true;
      }
    }
    // A far end that stopped reading leaves the driver full: what it has not taken for longer
    // than the queued bytes need at the line's rate will not go, and the writer must know.
    if (!tx_queue.empty() && Clock::now() >= tx_progress_at + QueueTimeLocked()) {
      DropQueueLocked();
      pass.write_error = true;
    }
    return false;
  }

  // Port thread, under `mutex`: whether what was sent has left the wire, by the rule of
  // TransmitDone (not before the bytes can have left, and on an adapter not before it says its
  // transmitter is empty, where it can say so). True when the line was hung up.
  bool DrainLocked(bool paced, Pass& pass) {
    // Another thread may have sent while the port thread waited.
    schedule.Sent(std::exchange(sends, {}));
    if (!schedule.DrainWatched() || !tx_queue.empty())
      return false;
    const SerialDevice::Transmission t = device.Transmitted();
    if (!schedule.Drained(t.done, t.ask_after))
      return false;
    pass.tx_empty = true;
    // What arrived before the queue drained reaches the reader before the drain does, as it
    // would have had the wait watched for input.
    return paced && !pass.data && ReadLocked(pass);
  }

  // Port thread, under `mutex`, device open: one pass over what poll() reported. `paced`: the
  // wait did not watch for input, so whatever came meanwhile is read now.
  Pass ServiceLocked(short revents, bool paced) {
    Pass pass;
    bool lost = ((revents & POLLIN) || paced) && ReadLocked(pass);
    if (!pass.data && (revents & (POLLHUP | POLLERR | POLLNVAL)))
      lost = true;
    lost = lost || FlushLocked(revents, pass) || DrainLocked(paced, pass);
    if (lost) {
      CloseDeviceLocked();
      pass = Pass{};
      pass.lost = true;
    }
    return pass;
  }

  // Port thread: what the pass starts from, under the lock. False once stopping.
  bool BeginPass(std::uint64_t& generation_seen, PortSchedule::Line& found) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return stopping || !change_pending; });
    if (stopping)
      return false;
    generation_seen = generation;
    found.open = device.valid();
    found.queued = !tx_queue.empty();
    if (found.queued)
      found.stuck_at = tx_progress_at + QueueTimeLocked();
    in_io = true;
    options.direct = direct;
    if (std::exchange(ticker_changed, false)) {
      options.tick_period = tick_period;
      options.shortest_reply = shortest_reply;
      tick_here = tick;
      wanted_here = tick_wanted;
      read_wanted_here = read_wanted;
    }
    schedule.Configure(options);
    if (generation != schedule_generation) {
      schedule_generation = generation;
      schedule.NewLine(char_time);
    }
    schedule.Sent(std::exchange(sends, {}));
    return true;
  }

  // Port thread: services the device after the wait and takes the jobs due.
  Pass EndPass(std::uint64_t generation_seen, bool open, int ready, short revents, bool paced,
               std::vector<std::function<void()>>& due_jobs) {
    Pass pass;
    {
      std::lock_guard lock(mutex);
      if (open && ready >= 0 && generation == generation_seen && device.valid())
        pass = ServiceLocked(revents, paced);
      pass.generation = generation;
      in_io = false;
      due_jobs.swap(jobs);
    }
    changed.notify_all();
    return pass;
  }

  // Port thread, after a pass's events and jobs: the tick if it is due, and what the next
  // wait needs to know of the ticker and the reader.
  void AfterPass(const Pass& pass) {
    if (!options.direct || !tick_here)
      return;
    const auto now = Clock::now();
    if (schedule.TickDue(now))
      tick_here();
    schedule.TicksWanted(now, !wanted_here || wanted_here());
    schedule.FrameRest(read_wanted_here && schedule.AsksFrameRest(pass.data) ? read_wanted_here()
                                                                             : 0);
  }

  void Run() {
    std::uint64_t generation_seen = 0;
    PortSchedule::Line found;
    while (BeginPass(generation_seen, found)) {
      passes.fetch_add(1, std::memory_order_relaxed);
      const PortSchedule::Wait wait = schedule.Plan(Clock::now(), found);
      // The device is ours to touch while in_io holds: the main thread waits for it to drop
      // before it swaps or closes the device.
      short revents = 0;
      bool woken = false;
      idle.store(wait.timeout.count() < 0);
      const int ready = device.Wait(wake.get(), wait.watch_input, wait.watch_output, wait.timeout,
                                    revents, woken);
      idle.store(false);
      std::vector<std::function<void()>> due_jobs;
      const Pass pass =
          EndPass(generation_seen, found.open, ready, revents, !wait.watch_input, due_jobs);
      if (pass.data && pass.generation == schedule_generation)
        schedule.Received(Clock::now(), pass.bytes.size());
      Deliver(pass);
      for (auto& job : due_jobs)
        job();
      AfterPass(pass);
      found = {};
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
  void Deliver(const Pass& pass) {
    if (!pass.data && !pass.tx_empty && !pass.write_error && !pass.lost)
      return;
    const std::uint64_t generation_seen = pass.generation;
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
    if (options.direct) {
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

bool TComPort::PortThreadIdle() const noexcept {
  return impl_->idle.load();
}

std::uint64_t TComPort::BytesWritten() const noexcept {
  return impl_->written.load(std::memory_order_relaxed);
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
    // The port thread itself asks the driver whether they have left (PortSchedule).
    ++d.sends.count;
    d.sends.last_on_port_thread = on_port_thread;
    if (on_port_thread) {
      d.sends.port_thread_bytes += bytes.size();
      d.sends.port_thread_at = Clock::now();
    }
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
