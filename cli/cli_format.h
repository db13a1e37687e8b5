// How the command line writes times, rates, bars and tenths: one form for the one-port line,
// the station's table, its tagged lines and its summary, so the same write reads the same in
// each. Pure functions of what they are given; the clock is passed in, never read, except by
// LocalTimeIso8601, which tells the time of day.
#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <string>

namespace zelmarind::cli {

// "0:03", "12:34", "1:02:03" past an hour; "-:--" for a time not known (negative, infinite).
std::string Elapsed(double seconds);

// `bytes` over `seconds`: "512 B/s", "1.4 kB/s", "2.0 MB/s" (1024 to the kilobyte).
std::string Rate(std::size_t bytes, double seconds);

// "[####------]": `width` marks between the brackets, filled for `done` of `total`.
std::string Bar(std::size_t done, std::size_t total, std::size_t width);

// Seconds with one decimal, "12.3", as the tagged lines and the summary give them.
std::string Tenths(double seconds);

// Which tenth of the way `done` of `total` is (0 to 10; 0 when total is 0).
int TenthOf(std::size_t done, std::size_t total);

// The tenths a plain view has not shown yet: Next gives the tenth `done` of `total` reached
// when it is new, else -1. A new write starts again from nothing (Reset).
class TenthSteps {
 public:
  int Next(std::size_t done, std::size_t total);
  void Reset() { shown_ = -1; }

 private:
  int shown_ = -1;
};

// At most one drawing per period (ten a second by default), the caller's clock passed in.
class Throttle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Throttle(Clock::duration period = std::chrono::milliseconds(100)) : period_(period) {}
  // True when a drawing at `now` is due; `always` draws whatever the time (the last frame, the
  // end of a run). A drawing that is due counts as done.
  bool Due(Clock::time_point now, bool always = false);

 private:
  Clock::duration period_;
  bool drawn_ = false;
  Clock::time_point last_{};
};

// `when`, local time in ISO 8601 with the offset: "2026-12-16T03:04:05+01:00", with
// `milliseconds` "2026-12-16T03:04:05.123+01:00".
std::string LocalTimeIso8601(const std::timespec& when, bool milliseconds);
// Now, to the second.
std::string LocalTimeIso8601();

}  // namespace zelmarind::cli
