// RateWatch: whether a serial line carries characters no faster than its rate, judged from what
// comes in after each of our sends.
//
// A half-duplex line brings our own characters back as they go out, so the echo of a send takes
// the time of the send itself, and nothing the far end answers can come sooner. A
// pseudo-terminal, or a device that ignores the rate, brings whatever its far end wrote at once.
// Only a line that has shown the first three times, and never the second, is trusted: a port
// may then leave its input unwatched for as long as the line needs to bring a reply.
//
// Pure bookkeeping on the times it is given; one per opening, owned by one thread.
#pragma once

// Private to CommPort/ (and its tests): the rest of the tree uses the port through
// CommPort/com_port.h, CommPort/port_error.h and CommPort/line_settings.h.
#ifndef ZELMARIND_COMMPORT_INSIDE
#error "CommPort/rate_watch.h is private to CommPort/"
#endif

#include <chrono>
#include <cstddef>

namespace zelmarind {

class RateWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // `size` characters were sent at `at`. A send shorter than `shortest` (a lone wake-up byte)
  // proves nothing either way and is not judged.
  void Sent(Clock::time_point at, std::size_t size, std::size_t shortest) noexcept {
    sent_at_ = at;
    sent_size_ = size;
    received_ = 0;
    judging_ = size > 0 && size >= shortest;
  }

  // `count` characters were read at `at` from a line whose characters take `char_time`. A read
  // that comes late proves nothing against the line; one that brings more than the line can
  // have carried since the send breaks the trust for good.
  void Received(Clock::time_point at, std::size_t count,
                std::chrono::microseconds char_time) noexcept {
    if (!judging_ || broken_ || char_time.count() <= 0)
      return;
    received_ += count;
    // What the line can have carried since the send, one character more that may have been on
    // its way, and one of slack.
    const auto carried = at > sent_at_ ? static_cast<std::size_t>((at - sent_at_) / char_time) : 0;
    if (received_ > carried + 2) {
      broken_ = true;
    } else if (received_ >= sent_size_) {
      ++kept_;
      judging_ = false;
    }
  }

  bool Kept() const noexcept { return !broken_ && kept_ >= 3; }

 private:
  Clock::time_point sent_at_{};
  std::size_t sent_size_ = 0;
  std::size_t received_ = 0;
  bool judging_ = false;
  bool broken_ = false;
  int kept_ = 0;
};

}  // namespace zelmarind
