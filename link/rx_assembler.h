// RxAssembler: turns the bytes the line delivers into the controller's frames.
//
// The line has no separator and no escaping, so a frame is found by its header test and
// delimited by its length byte alone. Bytes go in as a span (Feed); complete frames come out
// one at a time (NextFrame); the tick (Tick, every kTick) purges a piece the line has stopped
// adding to.
//
// Threading: single-threaded, owned by the write session. Failures: none; a flood that would
// overflow the buffer starts it afresh with the newest bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace zelmarind {

class RxAssembler {
 public:
  static constexpr std::size_t kBufferSize = 4096;

  // Appends `bytes`, then drops leading bytes until a plausible header leads or too few bytes
  // remain to test one. Any delivery, even an empty one, marks the line as active this tick.
  void Feed(std::span<const std::uint8_t> bytes);
  // The next complete frame at the front, taken off the buffer: valid until the next call on
  // this object. A frame shorter than four bytes' claim (length < 4) stops the assembly until
  // more bytes or a purge; none when the frame at the front is still incomplete.
  std::optional<std::span<const std::uint8_t>> NextFrame();
  // One tick (kTick): empties the buffer only when no delivery came since the previous tick.
  void Tick();
  // Forgets every byte held (an idle transfer, a failed frame).
  void Clear() noexcept { count_ = 0; }
  // The transmit queue has drained: forgets our own echo, but keeps the head of an answer to
  // us (a frame that begins 00 11 0A, or the start of one at the end) that came in with it.
  void ClearEcho() noexcept;

  std::size_t held() const noexcept { return count_; }
  // How many more bytes the frame begun at the front needs before NextFrame can return it as
  // a frame worth reading: while fewer than five bytes are held, the rest of the shortest
  // frame the header test lets through (six bytes), else the rest of the length it claims (1
  // when the front, left behind by a frame taken off, fails the test); 0 when no frame is
  // begun, or it is already whole or claims too little to wait for. Never
  // more than the frame really lacks, so a reader that waits for this many never waits past
  // a frame's last byte.
  std::size_t Missing() const noexcept;
  // The command byte of the frame begun at the front, once its header is held (five bytes or
  // more); none before.
  std::optional<std::uint8_t> FrontCommand() const noexcept;
  std::span<const std::uint8_t> bytes() const noexcept { return {buffer_.data(), count_}; }

 private:
  std::array<std::uint8_t, kBufferSize> buffer_{};
  std::array<std::uint8_t, 256> frame_{};
  std::size_t count_ = 0;
  bool delivered_since_tick_ = false;
};

}  // namespace zelmarind
