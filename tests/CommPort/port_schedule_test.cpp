// The port thread's timing on a fake clock: how long each wait lasts and what it watches, for
// the drain, the bytes the device has not taken, the ticker, the rest of a frame and the quiet
// after a send, and that an idle port waits with no limit at all.
#include "CommPort/port_schedule.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace zelmarind::testing {
namespace {

using namespace std::chrono_literals;
using Clock = PortSchedule::Clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);
// At 9600 baud with parity a character takes 1,145 us; at 2400, 4,583 us.
constexpr microseconds k9600{1145};
constexpr microseconds k2400{4583};
constexpr microseconds kNoLimit{-1};

const PortSchedule::Line kOpen{true, false, {}};
const PortSchedule::Line kClosed{false, false, {}};

PortSchedule::Sends MainThreadSend() {
  return {1, false, 0, {}};
}
PortSchedule::Sends PortThreadSend(Clock::time_point at, std::size_t bytes) {
  return {1, true, bytes, at};
}

// A port-thread send of `size` characters at `at` whose echo comes back at the line's rate.
void EchoAtRate(PortSchedule& s, Clock::time_point at, std::size_t size, microseconds char_time) {
  s.Sent(PortThreadSend(at, size));
  s.Received(at + char_time * static_cast<long>(size), size);
}

// What the command-line writer sets: everything on the port thread, a 50 ms ticker wanted from
// t0, and a far end whose shortest reply is six characters.
PortSchedule Ticking(microseconds char_time, milliseconds period = 50ms) {
  PortSchedule s;
  s.Configure({true, period, 6});
  s.NewLine(char_time);
  s.TicksWanted(t0, true);
  return s;
}

struct Case {
  const char* name;
  // Sets the schedule up and plans the wait; the plan is what is checked.
  std::function<PortSchedule::Wait()> plan;
  bool watch_input;
  bool watch_output;
  microseconds timeout;
};

void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PortSchedule::Wait wait = c.plan();
    EXPECT_EQ(wait.watch_input, c.watch_input);
    EXPECT_EQ(wait.watch_output, c.watch_output);
    EXPECT_EQ(wait.timeout.count(), c.timeout.count());
  }
}

// An idle port costs no wake-ups, open or closed, ticker or not, and a line that went away
// leaves nothing behind to wake for.
TEST(PortSchedule, AnIdlePortWaitsWithNoLimit) {
  Check({
      {"closed, nothing sent", [] { return PortSchedule{}.Plan(t0, kClosed); }, true, false,
       kNoLimit},
      {"open, nothing sent", [] { return PortSchedule{}.Plan(t0, kOpen); }, true, false, kNoLimit},
      {"open, the send seen drained",
       [] {
         PortSchedule s;
         s.Sent(MainThreadSend());
         EXPECT_TRUE(s.Drained(true, {}));
         return s.Plan(t0, kOpen);
       },
       true, false, kNoLimit},
      {"the line went away with a send draining",
       [] {
         PortSchedule s;
         s.Sent(PortThreadSend(t0, 5));
         s.NewLine(k9600);
         EXPECT_FALSE(s.DrainWatched());
         return s.Plan(t0, kClosed);
       },
       true, false, kNoLimit},
      {"a ticker that is not wanted",
       [] {
         PortSchedule s = Ticking(k9600);
         s.TicksWanted(t0 + 10ms, false);
         EXPECT_FALSE(s.TickDue(t0 + 1s)) << "no tick while none is wanted";
         return s.Plan(t0 + 10ms, kOpen);
       },
       true, false, kNoLimit},
  });
}

// The driver says nothing when its queue runs empty, so it is asked: at once after the port
// thread's own send, a millisecond after another thread's, then when the transmit-done rule
// says, never sooner than 100 us; bytes not yet taken wait for room until they count as stuck.
TEST(PortSchedule, TheDrainIsAskedAgainWhenItCanHaveChanged) {
  Check({
      {"after a send of the port thread",
       [] {
         PortSchedule s;
         s.Sent(PortThreadSend(t0, 5));
         return s.Plan(t0, kOpen);
       },
       true, false, 0us},
      {"after a send of another thread",
       [] {
         PortSchedule s;
         s.Sent(MainThreadSend());
         return s.Plan(t0, kOpen);
       },
       true, false, 1000us},
      {"the newest send decides: the port thread's, then another's",
       [] {
         PortSchedule s;
         s.Sent({2, false, 5, t0});
         return s.Plan(t0, kOpen);
       },
       true, false, 1000us},
      {"asked at once only on the pass right after the send",
       [] {
         PortSchedule s;
         s.Sent(PortThreadSend(t0, 5));
         s.Plan(t0, kOpen);
         EXPECT_FALSE(s.Drained(false, 3000us));
         return s.Plan(t0, kOpen);
       },
       true, false, 3000us},
      {"an answer due sooner than the floor",
       [] {
         PortSchedule s;
         s.Sent(MainThreadSend());
         EXPECT_FALSE(s.Drained(false, 20us));
         return s.Plan(t0, kOpen);
       },
       true, false, 100us},
      {"a new send asks a millisecond later again",
       [] {
         PortSchedule s;
         s.Sent(MainThreadSend());
         EXPECT_FALSE(s.Drained(false, 8000us));
         s.Sent(MainThreadSend());
         return s.Plan(t0, kOpen);
       },
       true, false, 1000us},
      {"bytes not taken: room is watched until they count as stuck",
       [] {
         PortSchedule s;
         s.Sent(PortThreadSend(t0, 5));
         return s.Plan(t0, {true, true, t0 + 7ms});
       },
       true, true, 7000us},
      {"bytes stuck already",
       [] {
         PortSchedule s;
         s.Sent(MainThreadSend());
         return s.Plan(t0 + 9ms, {true, true, t0 + 7ms});
       },
       true, true, 0us},
      {"a closed line is not asked",
       [] {
         PortSchedule s;
         s.Sent(MainThreadSend());
         return s.Plan(t0, kClosed);
       },
       true, false, kNoLimit},
  });
}

// A tick may come up to half its period late so that it rides on a wake-up the line brings
// anyway; the ticks keep their schedule, and one held up long does not bring a burst.
TEST(PortSchedule, TicksKeepTheirScheduleWithHalfAPeriodOfSlack) {
  Check({
      {"first tick a period after it is wanted, half a period of slack",
       [] { return Ticking(k9600).Plan(t0, kOpen); }, true, false, 75ms},
      {"the drain's shorter limit wins",
       [] {
         PortSchedule s = Ticking(k9600);
         s.Sent(MainThreadSend());
         return s.Plan(t0, kOpen);
       },
       true, false, 1ms},
      {"a late tick does not move the next",
       [] {
         PortSchedule s = Ticking(k9600);
         EXPECT_FALSE(s.TickDue(t0 + 49ms));
         EXPECT_TRUE(s.TickDue(t0 + 60ms));
         EXPECT_FALSE(s.TickDue(t0 + 99ms));
         return s.Plan(t0 + 60ms, kOpen);
       },
       true, false, 65ms},
      {"held up past the next: one tick, then a period from now",
       [] {
         PortSchedule s = Ticking(k9600);
         EXPECT_TRUE(s.TickDue(t0 + 170ms));
         EXPECT_FALSE(s.TickDue(t0 + 171ms)) << "no catching up in bursts";
         EXPECT_TRUE(s.TickDue(t0 + 220ms));
         return s.Plan(t0 + 220ms, kOpen);
       },
       true, false, 75ms},
      {"wanted again after a pause: a period from then",
       [] {
         PortSchedule s = Ticking(k9600);
         s.TicksWanted(t0 + 10ms, false);
         s.TicksWanted(t0 + 500ms, true);
         EXPECT_FALSE(s.TickDue(t0 + 549ms));
         return s.Plan(t0 + 500ms, kOpen);
       },
       true, false, 75ms},
      {"staying wanted does not restart the period",
       [] {
         PortSchedule s = Ticking(k9600);
         s.TicksWanted(t0 + 40ms, true);
         return s.Plan(t0 + 40ms, kOpen);
       },
       true, false, 35ms},
      {"ticks run on a closed port too", [] { return Ticking(k9600).Plan(t0, kClosed); }, true,
       false, 75ms},
  });
}

// Once a frame has begun, its rest cannot come sooner than the line carries it: all but its
// last character are given that time with the input unwatched; the last is watched for.
TEST(PortSchedule, TheRestOfAFrameIsGivenTheTimeTheLineNeeds) {
  const auto after_delivery = [](std::size_t missing) {
    PortSchedule s = Ticking(k9600);
    EXPECT_TRUE(s.AsksFrameRest(true));
    s.FrameRest(missing);
    return s;
  };
  Check({
      {"29 characters missing", [&] { return after_delivery(29).Plan(t0, kOpen); }, false, false,
       28 * k9600},
      {"the last one is watched for", [&] { return after_delivery(1).Plan(t0, kOpen); }, true,
       false, 75ms},
      {"never longer than 255 characters' time, nor past the tick",
       [&] { return after_delivery(1000).Plan(t0, kOpen); }, false, false, 75ms},
      {"255 characters' time at a fast line",
       [&] {
         PortSchedule s = Ticking(microseconds(100));
         s.FrameRest(1000);
         return s.Plan(t0, kOpen);
       },
       false, false, 255 * microseconds(100)},
      {"a paced wait that brought nothing watches the input again",
       [&] {
         PortSchedule s = after_delivery(29);
         s.Plan(t0, kOpen);
         EXPECT_FALSE(s.AsksFrameRest(false));
         s.FrameRest(0);
         return s.Plan(t0 + 28 * k9600, kOpen);
       },
       true, false, std::chrono::ceil<microseconds>(t0 + 75ms - (t0 + 28 * k9600))},
      {"a closed line is not paced", [&] { return after_delivery(29).Plan(t0, kClosed); }, true,
       false, 75ms},
      {"without a ticker the reader is not asked",
       [] {
         PortSchedule s;
         s.Configure({true, 50ms, 6});
         EXPECT_FALSE(s.AsksFrameRest(true));
         s.FrameRest(29);
         return s.Plan(t0, kOpen);
       },
       true, false, kNoLimit},
  });
}

// A half-duplex line brings the port's own frame back as it goes out. Once it has done so at
// no more than its rate three times, the input is left unwatched after each send for the time
// the send and a shortest reply take, so the echo is read in one piece.
TEST(PortSchedule, AnEchoIsAwaitedUnwatchedOnceTheLineHasShownItsRate) {
  constexpr std::size_t kFrame = 26;
  // 26 characters sent and a shortest reply of 6: 31 characters' time after the send.
  const microseconds quiet = 31 * k2400;
  const Clock::time_point fourth = t0 + 600ms;
  // The port thread sends at `at`; the drain is asked at once and found done.
  const auto send = [](PortSchedule& s, Clock::time_point at) {
    s.Sent(PortThreadSend(at, kFrame));
    EXPECT_EQ(s.Plan(at, kOpen).timeout.count(), 0);
    EXPECT_TRUE(s.Drained(true, {}));
  };
  // Three echoes at the rate, then a fourth send.
  const auto shown = [&](PortSchedule s) {
    for (int i = 0; i < 3; ++i)
      EchoAtRate(s, t0 + i * 200ms, kFrame, k2400);
    send(s, fourth);
    return s;
  };
  // The ticker's limit, 1 s ticks wanted from t0 with half a period of slack.
  const auto tick_limit = [](Clock::time_point now) {
    return std::chrono::ceil<microseconds>(t0 + 1500ms - now);
  };
  Check({
      {"after three echoes at the rate: the send and a shortest reply",
       [&] { return shown(Ticking(k2400, 1000ms)).Plan(fourth, kOpen); }, false, false, quiet},
      {"planned later in the quiet: what is left of it",
       [&] { return shown(Ticking(k2400, 1000ms)).Plan(fourth + 40ms, kOpen); }, false, false,
       quiet - 40ms},
      {"after the quiet: watched again",
       [&] { return shown(Ticking(k2400, 1000ms)).Plan(fourth + 200ms, kOpen); }, true, false,
       tick_limit(fourth + 200ms)},
      {"two echoes are not enough",
       [&] {
         PortSchedule s = Ticking(k2400, 1000ms);
         EchoAtRate(s, t0, kFrame, k2400);
         EchoAtRate(s, t0 + 200ms, kFrame, k2400);
         send(s, fourth);
         return s.Plan(fourth, kOpen);
       },
       true, false, tick_limit(fourth)},
      {"a line faster than its rate never shows it",
       [&] {
         PortSchedule s = Ticking(k2400, 1000ms);
         s.Sent(PortThreadSend(t0 - 1s, kFrame));
         s.Received(t0 - 1s + 100us, kFrame + 6);  // a pseudo-terminal: echo and reply at once
         return shown(s).Plan(fourth, kOpen);
       },
       true, false, tick_limit(fourth)},
      {"a new opening judges the line afresh",
       [&] {
         PortSchedule s = Ticking(k2400, 1000ms);
         for (int i = 0; i < 3; ++i)
           EchoAtRate(s, t0 + i * 200ms, kFrame, k2400);
         s.NewLine(k2400);
         send(s, fourth);
         return s.Plan(fourth, kOpen);
       },
       true, false, tick_limit(fourth)},
      {"sends of another thread are not judged",
       [&] {
         PortSchedule s = Ticking(k2400, 1000ms);
         for (int i = 0; i < 3; ++i) {
           s.Sent(MainThreadSend());
           s.Received(t0 + i * 200ms + kFrame * k2400, kFrame);
         }
         send(s, fourth);
         return s.Plan(fourth, kOpen);
       },
       true, false, tick_limit(fourth)},
      {"no shortest reply set: never quiet",
       [&] {
         PortSchedule s;
         s.Configure({true, 1000ms, 0});
         s.NewLine(k2400);
         s.TicksWanted(t0, true);
         return shown(s).Plan(fourth, kOpen);
       },
       true, false, tick_limit(fourth)},
      {"handlers handed over: never quiet",
       [&] {
         PortSchedule s;
         s.Configure({false, 1000ms, 6});
         s.NewLine(k2400);
         s.TicksWanted(t0, true);
         return shown(s).Plan(fourth, kOpen);
       },
       true, false, tick_limit(fourth)},
      {"not while the ticker is off",
       [&] {
         PortSchedule s = Ticking(k2400, 1000ms);
         s.TicksWanted(t0, false);
         return shown(s).Plan(fourth, kOpen);
       },
       true, false, kNoLimit},
  });
}

}  // namespace
}  // namespace zelmarind::testing
