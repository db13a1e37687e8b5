// The inside of TComPort, shared by its owner's side (com_port.cpp) and its port thread
// (com_port_thread.cpp). Nothing outside the two includes it.
//
// The owner's thread configures, opens and closes; the port thread waits on the device, reads,
// writes what the device had no room for, asks whether the bytes sent have left the wire and
// delivers the events. What they share sits under `mutex`; the port thread keeps the timing in
// a PortSchedule of its own, with no lock.
#pragma once

// Private to CommPort/ (and its tests): the rest of the tree uses the port through
// CommPort/com_port.h, CommPort/port_error.h and CommPort/line_settings.h.
#ifndef ZELMARIND_COMMPORT_INSIDE
#error "CommPort/com_port_impl.h is private to CommPort/"
#endif

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "CommPort/com_port.h"
#include "CommPort/hand_over.h"
#include "CommPort/line_settings.h"
#include "CommPort/port_schedule.h"
#include "CommPort/send_queue.h"
#include "CommPort/serial_device.h"
#include "base/unique_fd.h"

namespace zelmarind {

enum class PortEvent { Data, TxEmpty, WriteError, PortLost };

// What one pass of the port thread found, handed over in this order once the device is no
// longer being touched.
struct PortPass {
  std::uint64_t generation = 0;  // of the opening it was found on
  bool data = false;
  std::span<const std::uint8_t> bytes;  // what the read took off the line (in read_buffer)
  bool tx_empty = false;
  bool write_error = false;
  bool lost = false;
};

struct TComPort::Impl {
  using Clock = std::chrono::steady_clock;
  using Jobs = std::vector<std::function<void()>>;

  explicit Impl(TComPort& owner);

  TComPort& self;

  // Main thread only.
  int port_number = 1;
  std::string settings = "57600,N,8,1";
  LineSettings line;
  std::string override_path;
  std::string opened_path;        // the path the last opening opened
  Naming naming;                  // which device COM n is (TComPort::SetNaming)
  SlowLatencyTimer open_latency;  // of the last opening
  std::filesystem::path sysfs = "/sys";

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
  // The port thread has handed a pass over and not yet begun the next: it looks at the queue
  // and the sends when it does, so a send made meanwhile need not wake it.
  bool handing_over = false;
  SendQueue queue;
  PortSchedule::Sends sends;               // since the port thread last looked
  std::chrono::microseconds char_time{0};  // of the line now open
  DataHandler on_data;
  Handler on_tx_empty, on_lost;
  std::atomic<int> loss_errno{0};  // errno of the last loss of the device
  std::function<void()> on_write_error;
  Jobs jobs;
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
  std::atomic<bool> idle{false};  // the port thread waits with no time limit
  std::atomic<std::uint64_t> bytes_written{0};
  std::atomic<std::uint64_t> bytes_read{0};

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

  UniqueFd wake;
  HandOverQueue hand_overs;
  std::thread thread;

  // Owner's side (com_port.cpp).
  void Wake() const noexcept;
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
  void ResetLineLocked(bool now_active);
  void CloseDeviceLocked();
  bool FlushQueueLocked(int& err);
  std::string PathToOpen() const;
  void CheckNumber() const;
  void Open();
  void Close();

  // The port thread (com_port_thread.cpp).
  void Run();
  bool BeginPass(std::uint64_t& generation_seen, PortSchedule::Line& found);
  PortPass EndPass(std::uint64_t generation_seen, bool open, int ready, short revents, bool paced,
                   Jobs& due_jobs);
  PortPass ServiceLocked(short revents, bool paced);
  bool ReadLocked(PortPass& pass);
  bool FlushLocked(short revents, PortPass& pass);
  bool DrainLocked(bool paced, PortPass& pass);
  void AfterPass(const PortPass& pass);
  bool CurrentLocked(PortEvent event, std::uint64_t generation_seen) const;
  void Deliver(const PortPass& pass);
  void RunHandler(PortEvent event, std::uint64_t generation_seen,
                  std::span<const std::uint8_t> bytes);
};

}  // namespace zelmarind
