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
#include <vector>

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
// The shortest frame the receiving side's header test lets through.
inline constexpr std::size_t kShortestFrame = 6;

// Completes an outgoing frame in place: byte 3 becomes the frame's length and the last byte
// gets the sum of all bytes before it added to what it holds. Frames shorter than five bytes
// are left alone.
void SealFrame(std::span<std::uint8_t> frame) noexcept;

// The receiving side's test for a plausible frame start, on the first five bytes of a
// candidate: lead 0x00, both nodes in 10..20, length 6..32, command 100 or more.
// `head` must hold at least five bytes.
bool PassesHeaderTest(std::span<const std::uint8_t> head) noexcept;

// True when the last byte of `frame` is the sum of the bytes before it, modulo 256. The tool
// does not check what it receives; whatever plays the controller checks what the tool sends.
bool SumMatches(std::span<const std::uint8_t> frame) noexcept;

// The controller's frames, sealed. The tool never sends these; they live beside the tool's
// own so that everything that plays the controller (the simulator, the tests, the C++
// benchmarks) builds them one way.
std::vector<std::uint8_t> MakeRequest(std::uint8_t destination = kToolNode);
// An acknowledgement echoing a data frame's bytes 5 to 8: image version, offset, count.
std::vector<std::uint8_t> MakeAck(std::uint8_t version, std::uint8_t b6, std::uint8_t b7,
                                  std::uint8_t b8, std::uint8_t destination = kToolNode);
// The acknowledgement a content controller sends for `frame`. Throws std::invalid_argument
// when `frame` is too short to have bytes 5 to 8.
std::vector<std::uint8_t> MakeAckOf(std::span<const std::uint8_t> frame);

}  // namespace zelmarind
