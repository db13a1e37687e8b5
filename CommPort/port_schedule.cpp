#include "CommPort/port_schedule.h"

#include <algorithm>
#include <utility>

namespace zelmarind {
namespace {

using Micros = PortSchedule::Micros;

// How long `count` characters take, counting no more than `most` of them.
Micros CharsTime(Micros char_time, std::size_t count, std::size_t most) {
  return char_time * static_cast<long>(std::min(count, most));
}

}  // namespace

void PortSchedule::NewLine(Micros char_time) noexcept {
  char_time_ = char_time;
  rate_ = RateWatch{};
  quiet_until_ = {};
  drain_watched_ = false;
  drain_now_ = false;
}

void PortSchedule::Sent(const Sends& sends) noexcept {
  if (sends.count == 0)
    return;
  // Set even after a failed write: whatever did reach the driver still drains, and the window
  // relies on the drained event to drop its own echo.
  drain_watched_ = true;
  drain_now_ = sends.last_on_port_thread;
  drain_wait_ = kFirstAsk;
  if (sends.port_thread_bytes == 0 || !options_.direct || options_.shortest_reply == 0)
    return;
  // A reply needs the send to have gone out and a shortest reply to have come after it; on a
  // line that has shown it keeps its rate, none can be whole sooner. The own echo comes in
  // meanwhile, so it is read in one piece.
  if (rate_.Kept()) {
    quiet_until_ =
        sends.port_thread_at +
        CharsTime(char_time_, sends.port_thread_bytes + options_.shortest_reply - 1, 4096);
  }
  rate_.Sent(sends.port_thread_at, sends.port_thread_bytes, options_.shortest_reply);
}

PortSchedule::Wait PortSchedule::Plan(Clock::time_point now, const Line& line) noexcept {
  Wait wait;
  wait.watch_output = line.open && line.queued;
  const bool drain_now = std::exchange(drain_now_, false);
  // Queued bytes not yet taken wait for room instead of asking the driver.
  if (line.open && drain_watched_ && !line.queued)
    wait.timeout = drain_now ? Micros(0) : drain_wait_;
  const auto limit = [&wait](Micros t) {
    t = std::max(t, Micros(0));
    wait.timeout = wait.timeout.count() < 0 ? t : std::min(wait.timeout, t);
  };
  // One late tick does not move the next: the limit is from the tick's own time.
  if (ticking_)
    limit(std::chrono::ceil<Micros>(next_tick_ + options_.tick_period / kTickSlackShare - now));
  if (line.open && line.queued)
    limit(std::chrono::ceil<Micros>(line.stuck_at - now));
  bool paced = ticking_ && line.open && missing_ > 1 && char_time_.count() > 0;
  if (paced)
    limit(CharsTime(char_time_, missing_ - 1, 255));
  if (line.open && ticking_ && now < quiet_until_) {
    paced = true;
    limit(std::chrono::ceil<Micros>(quiet_until_ - now));
  }
  wait.watch_input = !paced;
  return wait;
}

bool PortSchedule::Drained(bool done, Micros ask_after) noexcept {
  if (!done) {
    drain_wait_ = std::max(ask_after, kAskFloor);
    return false;
  }
  drain_watched_ = false;
  return true;
}

void PortSchedule::Received(Clock::time_point at, std::size_t count) noexcept {
  rate_.Received(at, count, char_time_);
}

bool PortSchedule::TickDue(Clock::time_point now) noexcept {
  if (!ticking_ || now < next_tick_)
    return false;
  next_tick_ += options_.tick_period;
  if (next_tick_ <= now)
    next_tick_ = now + options_.tick_period;  // held up: no catching up in bursts
  return true;
}

void PortSchedule::TicksWanted(Clock::time_point now, bool wanted) noexcept {
  if (wanted && !ticking_)
    next_tick_ = now + options_.tick_period;
  ticking_ = wanted;
}

}  // namespace zelmarind
