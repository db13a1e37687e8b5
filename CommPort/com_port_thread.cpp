// TComPort's port thread: one pass after another, each a wait planned by PortSchedule, then the
// device serviced under the lock (read, flush, drain), then the events delivered, the jobs run
// and the ticker asked.
#include <poll.h>

#include <utility>

#include "CommPort/com_port_impl.h"

namespace zelmarind {

// Port thread, under `mutex`: reads what the line brought into the pass. True when the line
// was hung up.
bool TComPort::Impl::ReadLocked(PortPass& pass) {
  const long n = device.Read(read_buffer);
  if (n > 0) {
    pass.bytes = std::span<const std::uint8_t>(read_buffer.data(), static_cast<std::size_t>(n));
    pass.data = true;
    bytes_read += static_cast<std::uint64_t>(n);
  }
  return n == 0;
}

// Port thread, under `mutex`: writes what the device has room for, and gives up on bytes it
// has not taken for too long. True when the device has gone.
bool TComPort::Impl::FlushLocked(short revents, PortPass& pass) {
  if (!queue.empty() && (revents & POLLOUT)) {
    int err = 0;
    if (!FlushQueueLocked(err)) {
      if (err == EIO)
        return true;
      pass.write_error = true;
    }
  }
  // A far end that stopped reading leaves the driver full: what it has not taken for longer
  // than the queued bytes need at the line's rate will not go, and the writer must know.
  if (!queue.empty() && Clock::now() >= queue.StuckAt(char_time)) {
    queue.Clear();
    pass.write_error = true;
  }
  return false;
}

// Port thread, under `mutex`: whether what was sent has left the wire, by the rule of
// TransmitDone (not before the bytes can have left, and on an adapter not before it says its
// transmitter is empty, where it can say so). True when the line was hung up.
bool TComPort::Impl::DrainLocked(bool paced, PortPass& pass) {
  // Another thread may have sent while the port thread waited.
  schedule.Sent(std::exchange(sends, {}));
  if (!schedule.DrainWatched() || !queue.empty())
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
PortPass TComPort::Impl::ServiceLocked(short revents, bool paced) {
  PortPass pass;
  bool lost = ((revents & POLLIN) || paced) && ReadLocked(pass);
  // What the system said of the line: a hung-up terminal reads and writes as an I/O error;
  // a descriptor the system no longer knows is a bad one.
  int cause = EIO;
  if (!pass.data && (revents & (POLLHUP | POLLERR | POLLNVAL))) {
    if (!lost && (revents & POLLNVAL))
      cause = EBADF;
    lost = true;
  }
  lost = lost || FlushLocked(revents, pass) || DrainLocked(paced, pass);
  if (lost) {
    loss_errno = cause;
    CloseDeviceLocked();
    pass = PortPass{};
    pass.lost = true;
  }
  return pass;
}

// Port thread: what the pass starts from, under the lock. False once stopping.
bool TComPort::Impl::BeginPass(std::uint64_t& generation_seen, PortSchedule::Line& found) {
  std::unique_lock lock(mutex);
  changed.wait(lock, [&] { return stopping || !change_pending; });
  if (stopping)
    return false;
  generation_seen = generation;
  // A send made during the last hand-over did not wake this thread: it is in the queue and the
  // sends read below.
  handing_over = false;
  found.open = device.valid();
  found.queued = !queue.empty();
  if (found.queued)
    found.stuck_at = queue.StuckAt(char_time);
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
PortPass TComPort::Impl::EndPass(std::uint64_t generation_seen, bool open, int ready, short revents,
                                 bool paced, Jobs& due_jobs) {
  PortPass pass;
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
void TComPort::Impl::AfterPass(const PortPass& pass) {
  if (!options.direct || !tick_here)
    return;
  const auto now = Clock::now();
  if (schedule.TickDue(now))
    tick_here();
  schedule.TicksWanted(now, !wanted_here || wanted_here());
  schedule.FrameRest(read_wanted_here && schedule.AsksFrameRest(pass.data) ? read_wanted_here()
                                                                           : 0);
}

void TComPort::Impl::Run() {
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
    const int ready =
        device.Wait(wake.get(), wait.watch_input, wait.watch_output, wait.timeout, revents, woken);
    idle.store(false);
    Jobs due_jobs;
    const PortPass pass =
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
bool TComPort::Impl::CurrentLocked(PortEvent event, std::uint64_t generation_seen) const {
  if (stopping || generation != generation_seen)
    return false;
  switch (event) {
    case PortEvent::Data:
      return active && static_cast<bool>(on_data);
    case PortEvent::TxEmpty:
      return active && static_cast<bool>(on_tx_empty);
    case PortEvent::WriteError:
      return active && static_cast<bool>(on_write_error);
    case PortEvent::PortLost:
      return !active && static_cast<bool>(on_lost);
  }
  return false;
}

// Port thread: runs the pass's handlers here, or hands them to the main thread in one
// hand-over and waits there until they have run. One hand-over a pass, not one an event:
// each costs a wake-up of the main thread, and the drained queue usually comes with data.
void TComPort::Impl::Deliver(const PortPass& pass) {
  if (!pass.data && !pass.tx_empty && !pass.write_error && !pass.lost)
    return;
  const std::uint64_t generation_seen = pass.generation;
  const auto run = [this, &pass, generation_seen] {
    if (pass.data)
      RunHandler(PortEvent::Data, generation_seen, pass.bytes);
    if (pass.tx_empty)
      RunHandler(PortEvent::TxEmpty, generation_seen, {});
    if (pass.write_error)
      RunHandler(PortEvent::WriteError, generation_seen, {});
    if (pass.lost)
      RunHandler(PortEvent::PortLost, generation_seen, {});
  };
  if (options.direct) {
    run();
    return;
  }
  {
    std::lock_guard lock(mutex);
    const bool any = (pass.data && CurrentLocked(PortEvent::Data, generation_seen)) ||
                     (pass.tx_empty && CurrentLocked(PortEvent::TxEmpty, generation_seen)) ||
                     (pass.write_error && CurrentLocked(PortEvent::WriteError, generation_seen)) ||
                     (pass.lost && CurrentLocked(PortEvent::PortLost, generation_seen));
    if (!any)
      return;
    handing_over = true;  // until the next pass begins (BeginPass)
  }
  hand_overs.Post(run);
}

// Main thread, inside a hand-over. Checked again: the port may have been closed or the
// handler detached between the event and now.
void TComPort::Impl::RunHandler(PortEvent event, std::uint64_t generation_seen,
                                std::span<const std::uint8_t> bytes) {
  DataHandler data_handler;
  Handler handler;
  std::function<void()> write_error;
  {
    std::lock_guard lock(mutex);
    if (!CurrentLocked(event, generation_seen))
      return;
    switch (event) {
      case PortEvent::Data:
        data_handler = on_data;
        break;
      case PortEvent::TxEmpty:
        handler = on_tx_empty;
        break;
      case PortEvent::PortLost:
        handler = on_lost;
        break;
      case PortEvent::WriteError:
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

}  // namespace zelmarind
