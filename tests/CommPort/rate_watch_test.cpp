#include "CommPort/rate_watch.h"

#include <gtest/gtest.h>

#include <vector>

namespace zelmarind::testing {
namespace {

using namespace std::chrono_literals;
using Clock = RateWatch::Clock;

// At 9600 baud with parity a character takes 1,145 us.
constexpr std::chrono::microseconds kChar{1145};

struct Read {
  std::chrono::microseconds after_send;
  std::size_t count;
};

// One send of `size` characters, then the reads that follow it.
struct Exchange {
  std::size_t size;
  std::vector<Read> reads;
};

// The echo of a 26-character frame as a line at its rate brings it: the first character after
// one character time, the rest in three pieces, the last after 26.
const Exchange kEchoAtRate{26, {{1200us, 1}, {6000us, 4}, {23000us, 15}, {30000us, 6}}};

TEST(RateWatch, TrustsOnlyALineThatHasShownItsRate) {
  struct Case {
    const char* name;
    std::vector<Exchange> exchanges;
    bool kept;
  } const cases[] = {
      {"three echoes at the rate", {kEchoAtRate, kEchoAtRate, kEchoAtRate}, true},
      {"two are not enough", {kEchoAtRate, kEchoAtRate}, false},
      // A pseudo-terminal: the echo and the reply at once.
      {"an echo at once", {{26, {{80us, 36}}}, kEchoAtRate, kEchoAtRate, kEchoAtRate}, false},
      {"one fast echo among good ones breaks it for good",
       {kEchoAtRate, kEchoAtRate, kEchoAtRate, {26, {{500us, 26}}}, kEchoAtRate},
       false},
      // After a quiet wait the echo and a whole reply come in one read: more than the line
      // can have carried in that time.
      {"a reply too soon after a quiet wait",
       {kEchoAtRate, kEchoAtRate, kEchoAtRate, {26, {{35500us, 26 + 10}}}},
       false},
      // A thread held up reads late: that proves nothing against the line.
      {"late reads", {{26, {{90000us, 26}}}, {26, {{60000us, 27}}}, {26, {{40000us, 26}}}}, true},
      // A line that brings no echo (a full-duplex adapter) never gets as far as the send's size.
      {"no echo", {{26, {{9000us, 10}}}, {26, {{9000us, 10}}}, {26, {{9000us, 10}}}}, false},
      // The lone byte after an opening proves nothing, even if it comes back at once.
      {"short sends are not judged",
       {{1, {{10us, 1}}}, kEchoAtRate, kEchoAtRate, kEchoAtRate},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RateWatch watch;
    const Clock::time_point start{};
    Clock::time_point at = start;
    for (const Exchange& e : c.exchanges) {
      at += 100ms;
      watch.Sent(at, e.size, 6);
      for (const Read& r : e.reads)
        watch.Received(at + r.after_send, r.count, kChar);
    }
    EXPECT_EQ(watch.Kept(), c.kept);
  }
}

}  // namespace
}  // namespace zelmarind::testing
