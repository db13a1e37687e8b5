/*
 * Seals and checks link frames and builds those the controller sends. MakeRequest and MakeAck lay
 * out a frame with zeros in the length and checksum places, then SealFrame fills both. MakeAckOf
 * picks the echoed bytes out of a received frame and leaves the rest to MakeAck.
 */
#include "link/frame.h"

#include <stdexcept>
#include <string>

namespace zelmarind {

void SealFrame(std::span<std::uint8_t> frame) noexcept {
  if (frame.size() < kHeaderLength)
    return;
  frame[3] = static_cast<std::uint8_t>(frame.size());
  // The length is stored first because it is part of the sum. The last byte's old content counts
  // too, so callers put zero there: 00 11 0A 06 64 sums to 0x85.
  unsigned sum = frame.back();
  for (std::size_t i = 0; i + 1 < frame.size(); ++i)
    sum += frame[i];
  frame.back() = static_cast<std::uint8_t>(sum);
}

bool PassesHeaderTest(std::span<const std::uint8_t> head) noexcept {
  return head[0] == 0x00 && head[1] >= 10 && head[1] <= 20 && head[2] >= 10 && head[2] <= 20 &&
         head[3] >= kShortestFrame && head[3] <= 32 && head[4] >= 100;
}

bool SumMatches(std::span<const std::uint8_t> frame) noexcept {
  if (frame.empty())
    return false;
  unsigned sum = 0;
  for (std::size_t i = 0; i + 1 < frame.size(); ++i)
    sum += frame[i];
  // Only the low 8 bits of the sum are compared.
  return static_cast<std::uint8_t>(sum) == frame.back();
}

std::vector<std::uint8_t> MakeRequest(std::uint8_t destination) {
  std::vector<std::uint8_t> frame{0x00, destination, kControllerNode, 0x00, RequestFrame, 0x00};
  SealFrame(frame);
  return frame;
}

std::vector<std::uint8_t> MakeAck(std::uint8_t version, std::uint8_t b6, std::uint8_t b7,
                                  std::uint8_t b8, std::uint8_t destination) {
  std::vector<std::uint8_t> frame{
      0x00, destination, kControllerNode, 0x00, AckFrame, version, b6, b7, b8, 0x00};
  SealFrame(frame);
  return frame;
}

std::vector<std::uint8_t> MakeAckOf(std::span<const std::uint8_t> frame) {
  if (frame.size() < 9)
    throw std::invalid_argument("a frame of " + std::to_string(frame.size()) +
                                " bytes has no bytes 5 to 8 to acknowledge");
  return MakeAck(frame[5], frame[6], frame[7], frame[8]);
}

}  // namespace zelmarind
