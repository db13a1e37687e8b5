// Waiting on a TComPort in tests by its events and counters, never for a fixed time: a wait
// ends as soon as what it waits for holds, and fails after five seconds.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "CommPort/com_port.h"
#include "tests/CommPort/com_port_probe.h"

namespace zelmarind::testing {

// Serves hand-overs until `done` holds or five seconds pass; the result of `done`.
template <class Pred>
bool PumpUntil(TComPort& port, Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    TComPortProbe(port).WaitForHandOvers(std::chrono::milliseconds(10));
  }
  return true;
}

// Waits, without serving hand-overs, until `done` holds or five seconds pass.
template <class Pred>
bool WaitFor(Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    ::poll(nullptr, 0, 1);
  }
  return true;
}

// The port thread's pass count once it waits with no time limit, serving hand-overs meanwhile:
// whatever an opening, a hang-up or a write woke it for has been dealt with.
inline std::uint64_t IdlePasses(TComPort& port) {
  EXPECT_TRUE(PumpUntil(port, [&] { return TComPortProbe(port).PortThreadIdle(); }));
  return TComPortProbe(port).PortThreadPasses();
}

// An idle port that is woken once makes one pass and waits with no limit again: a thread that
// spun on a dead descriptor, or kept waking itself for ticks nobody wants, would make more.
inline void ExpectOnePassAWakeUp(TComPort& port) {
  const std::uint64_t before = IdlePasses(port);
  std::atomic<bool> ran{false};
  port.RunOnPortThread([&] { ran = true; });
  ASSERT_TRUE(PumpUntil(port, [&] { return ran.load(); }));
  EXPECT_EQ(IdlePasses(port), before + 1);
}

}  // namespace zelmarind::testing
