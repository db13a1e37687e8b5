// The controller's side of a whole write, for any test line: the window's terminal, the
// engine's pseudo-terminal pair.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "link/frame.h"

namespace zelmarind::testing {

// Plays the controller through a whole write: it asks, then acknowledges every frame until the
// final one, which it leaves unanswered as the controller does. `write(bytes)` puts bytes on
// the line; `read_frame()` gives the tool's next whole frame, or fewer bytes when none came in
// time, which ends the play. Gives the frames received, in order.
template <class Write, class ReadFrame>
std::vector<std::vector<std::uint8_t>> PlayWholeWrite(Write&& write, ReadFrame&& read_frame) {
  std::vector<std::vector<std::uint8_t>> received;
  write(MakeRequest());
  for (;;) {
    std::vector<std::uint8_t> frame = read_frame();
    if (frame.size() < kFinalFrameLength)
      break;
    const bool final = frame[4] == FinalFrame;
    if (!final)
      write(MakeAckOf(frame));
    received.push_back(std::move(frame));
    if (final)
      break;
  }
  return received;
}

}  // namespace zelmarind::testing
