// The facts of the line every part of the tool shares, each stated here and nowhere else: the
// session's tick, how long the controller's first answer is awaited, and the line settings the
// controller speaks.
#pragma once

#include <chrono>
#include <cmath>

namespace zelmarind {

// The session's clock: the reply countdown and the purge of the receive buffer run on it.
inline constexpr std::chrono::milliseconds kTick{50};

// How long the controller's first answer is awaited unless told otherwise.
inline constexpr std::chrono::seconds kFirstAnswerLimit{25};
inline constexpr int kFirstAnswerTicks = static_cast<int>(kFirstAnswerLimit / kTick);
inline constexpr double kFirstAnswerSeconds = static_cast<double>(kFirstAnswerLimit.count());

// The line the controller speaks: 9600 baud, even parity, 8 data bits, 1 stop bit.
inline constexpr const char* kLineSettings = "9600,E,8,1";

// A limit of `seconds` as whole ticks, rounded up, at least one and at most what an int holds.
inline int TicksFor(double seconds) noexcept {
  const double ticks = std::ceil(seconds * (1000.0 / static_cast<double>(kTick.count())));
  return ticks < 1 ? 1 : ticks > 2e9 ? 2000000000 : static_cast<int>(ticks);
}

}  // namespace zelmarind
