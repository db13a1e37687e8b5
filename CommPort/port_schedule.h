// PortSchedule: when the port thread wakes next, and what it watches until then.
//
// The port thread waits in one poll() on the device and its wake-up descriptor. What decides
// the wait:
//   - the drain: the driver says nothing when its queue runs empty, so after a send it has to
//     be asked. After a send of the port thread itself it is asked at once (a pseudo-terminal
//     or a fast line has drained by then); after a send of another thread, a millisecond later,
//     so that the drained queue usually rides in the same hand-over as the answer; after that,
//     when the transmit-done rule (transmit_done.h, applied by the device) says it is worth
//     asking again;
//   - bytes the device has not taken: the wait watches for room (POLLOUT) instead of asking
//     the driver, and ends when the bytes count as stuck;
//   - the ticker: a tick may run up to half its period late, so that it rides on a wake-up the
//     line brings anyway; the ticks keep their schedule and never catch up in bursts;
//   - the rest of a frame: once a frame has begun, its rest cannot come sooner than the line
//     carries it, so all but its last character are given that time with the input unwatched
//     and read at once (the kernel wakes a reader for every character, a wake-up a
//     millisecond at 9600 baud); the last one is watched for, so a frame is never taken later
//     than it arrives;
//   - quiet after a send: on a line that has shown it brings characters no faster than its
//     rate (RateWatch), no reply can be whole before the send and a shortest reply have gone
//     by, so the input is left unwatched until then and the echo is read in one piece.
// With none of these, the wait has no time limit: an idle port costs no wake-ups.
//
// Pure bookkeeping: no I/O, no locks, no clock. The port thread owns one, passes in the time
// and what it found, and carries out the wait it is given.
#pragma once

// Private to CommPort/ (and its tests): the rest of the tree uses the port through
// CommPort/com_port.h, CommPort/port_error.h and CommPort/line_settings.h.
#ifndef ZELMARIND_COMMPORT_INSIDE
#error "CommPort/port_schedule.h is private to CommPort/"
#endif

#include <chrono>
#include <cstddef>

#include "CommPort/rate_watch.h"

namespace zelmarind {

class PortSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  using Micros = std::chrono::microseconds;

  // A tick may run up to this share of its period late.
  static constexpr int kTickSlackShare = 2;
  // After a send of another thread, the driver is first asked this much later.
  static constexpr Micros kFirstAsk{1000};
  // The driver is never asked again sooner than this.
  static constexpr Micros kAskFloor{100};

  // What the owner set for the port thread.
  struct Options {
    bool direct = false;  // handlers, ticks and jobs run on the port thread
    std::chrono::milliseconds tick_period{50};
    std::size_t shortest_reply = 0;  // the far end's shortest reply, in characters; 0: none
  };

  // Sends made since the schedule last heard of them, from any thread.
  struct Sends {
    std::size_t count = 0;
    bool last_on_port_thread = false;    // the newest of them was the port thread's own
    std::size_t port_thread_bytes = 0;   // what the port thread itself sent
    Clock::time_point port_thread_at{};  // when its last send went
  };

  // What the port thread found at the start of a pass.
  struct Line {
    bool open = false;
    bool queued = false;           // sent bytes the device has not taken yet
    Clock::time_point stuck_at{};  // with bytes queued: when they count as stuck
  };

  // The wait of one pass.
  struct Wait {
    bool watch_input = true;  // false: paced, whatever came meanwhile is read after the wait
    bool watch_output = false;
    Micros timeout{-1};  // negative: no limit
  };

  void Configure(const Options& options) noexcept { options_ = options; }
  // A new opening, or a close: nothing judged of the last line carries over. `char_time` is
  // the shortest time a character takes on the new line.
  void NewLine(Micros char_time) noexcept;
  void Sent(const Sends& sends) noexcept;

  // The wait for a pass starting at `now`.
  Wait Plan(Clock::time_point now, const Line& line) noexcept;

  // After the wait: whether the driver is to be asked if the bytes sent have left the wire.
  bool DrainWatched() const noexcept { return drain_watched_; }
  // What the device answered under the transmit-done rule. True: everything sent has left
  // and the drained queue is to be reported; otherwise it is asked again after `ask_after`.
  bool Drained(bool done, Micros ask_after) noexcept;
  // `count` bytes were read at `at`.
  void Received(Clock::time_point at, std::size_t count) noexcept;

  // The ticker, after each pass's events (port-thread delivery with a ticker only). True when
  // a tick is due at `now`: the caller runs it, the schedule has moved on to the next.
  bool TickDue(Clock::time_point now) noexcept;
  // Whether ticks are wanted, asked after the tick.
  void TicksWanted(Clock::time_point now, bool wanted) noexcept;
  bool Ticking() const noexcept { return ticking_; }
  // Whether the reader is to be asked how much its frame still lacks: only right after a
  // delivery while ticking. A paced wait that brought nothing means the line is slower than
  // its rate (a pause, an adapter that buffers), so the next wait watches the input again.
  bool AsksFrameRest(bool delivered) const noexcept { return ticking_ && delivered; }
  void FrameRest(std::size_t missing) noexcept { missing_ = missing; }

 private:
  Options options_;
  Micros char_time_{0};
  RateWatch rate_;
  Clock::time_point quiet_until_{};  // no reply can be whole before this
  std::size_t missing_ = 0;          // characters the frame begun still lacks
  bool drain_watched_ = false;       // bytes sent have not been seen drained
  bool drain_now_ = false;           // the port thread sent them itself: ask at once
  Micros drain_wait_{kFirstAsk};
  bool ticking_ = false;  // a tick is due at next_tick_
  Clock::time_point next_tick_{};
};

}  // namespace zelmarind
