#include "link/frame.h"

namespace zelmarind {

void SealFrame(std::span<std::uint8_t> frame) noexcept {
  if (frame.size() < kHeaderLength) return;
  frame[3] = static_cast<std::uint8_t>(frame.size());
  unsigned sum = frame.back();
  for (std::size_t i = 0; i + 1 < frame.size(); ++i) sum += frame[i];
  frame.back() = static_cast<std::uint8_t>(sum);
}

bool PassesHeaderTest(std::span<const std::uint8_t> head) noexcept {
  return head[0] == 0x00 && head[1] >= 10 && head[1] <= 20 && head[2] >= 10 && head[2] <= 20 &&
         head[3] >= 6 && head[3] <= 32 && head[4] >= 100;
}

}  // namespace zelmarind
