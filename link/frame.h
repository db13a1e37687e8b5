// The link frame: the one unit the tool and the controller exchange over the serial line.
//
//   byte 0      lead byte, always 0x00
//   byte 1      destination node
//   byte 2      source node
//   byte 3      length L of the whole frame, lead byte and checksum included
//   byte 4      command
//   5 .. L-2    payload (multi-byte values least significant byte first)
//   L-1         checksum: sum of bytes 0 .. L-2, modulo 256
//
// There is no escaping and no separator: a frame is found by its header and delimited by its
// length byte alone. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <span>

namespace zelmarind {

inline constexpr std::uint8_t kToolNode = 0x11;        // this program
inline constexpr std::uint8_t kControllerNode = 0x0A;  // the controller at the far end

enum Command : std::uint8_t {
  RequestFrame = 0x64,  // controller asks for the frame the tool currently offers
  DataFrame = 0x82,     // up to 16 image bytes with their offset
  AckFrame = 0x83,      // controller confirms a frame, echoing its bytes 5 to 8
  FinalFrame = 0x84,    // last frame of a write, carrying the image sum
};

inline constexpr std::size_t kMaxDataBytes = 16;
inline constexpr std::size_t kDataFrameOverhead = 10;  // a data frame is n + 10 bytes
inline constexpr std::size_t kFinalFrameLength = 10;
inline constexpr std::size_t kHeaderLength = 5;

// Completes an outgoing frame in place: byte 3 becomes the frame's length and the last byte
// gets the sum of all bytes before it added to what it holds. Frames shorter than five bytes
// are left alone.
void SealFrame(std::span<std::uint8_t> frame) noexcept;

// The receiving side's test for a plausible frame start, on the first five bytes of a
// candidate: lead 0x00, both nodes in 10..20, length 6..32, command 100 or more.
// `head` must hold at least five bytes.
bool PassesHeaderTest(std::span<const std::uint8_t> head) noexcept;

}  // namespace zelmarind
