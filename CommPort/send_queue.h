// SendQueue: the bytes sent on a port that its device has not taken yet.
//
// Every send is an answer, and only the newest answer counts: sends the device has not begun
// to take are replaced by a new one, so a far end that never reads costs a frame or two, not a
// queue that grows with every request. The send that has begun to go out stays whole.
//
// Not locked: the port keeps it under its own lock.
#pragma once

// Private to CommPort/ (and its tests): the rest of the tree uses the port through
// CommPort/com_port.h, CommPort/port_error.h and CommPort/line_settings.h.
#ifndef ZELMARIND_COMMPORT_INSIDE
#error "CommPort/send_queue.h is private to CommPort/"
#endif

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zelmarind {

class SerialDevice;

class SendQueue {
 public:
  using Clock = std::chrono::steady_clock;

  bool empty() const noexcept { return bytes_.empty(); }
  // Bytes not yet taken by the device.
  std::size_t Unsent() const noexcept { return bytes_.size() - sent_; }

  // Queues `bytes` at `now` behind the send going out, replacing those not begun.
  void Add(std::span<const std::uint8_t> bytes, Clock::time_point now);
  // Writes what `device` takes of the queue at `now`, adding the count to `taken`. False on a
  // write failure, with `err` set (EIO when the device has gone); the queue is then dropped.
  bool Flush(SerialDevice& device, Clock::time_point now, int& err, std::size_t& taken);
  void Clear() noexcept;

  // When the bytes queued count as stuck: the device has taken nothing for the time they need
  // at the line's rate (`char_time` a character), at least a millisecond.
  Clock::time_point StuckAt(std::chrono::microseconds char_time) const noexcept;

 private:
  std::vector<std::uint8_t> bytes_;      // oldest first
  std::size_t sent_ = 0;                 // of bytes_, already written
  std::vector<std::size_t> frame_ends_;  // where each send ends in bytes_
  Clock::time_point progress_at_{};      // when the device last took bytes (or the queue began)
};

}  // namespace zelmarind
