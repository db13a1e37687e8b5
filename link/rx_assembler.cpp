#include "link/rx_assembler.h"

#include <algorithm>
#include <cstring>

#include "link/frame.h"

namespace zelmarind {

void RxAssembler::Feed(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty())
    delivered_since_tick_ = true;
  // The purges keep the buffer to a few dozen bytes; a delivery that would overflow it
  // (a flood of noise) starts the buffer afresh with the newest bytes.
  if (count_ + bytes.size() > kBufferSize) {
    count_ = 0;
    if (bytes.size() > kBufferSize)
      bytes = bytes.last(kBufferSize);
  }
  if (!bytes.empty()) {  // an empty delivery may carry no buffer at all
    std::memcpy(buffer_.data() + count_, bytes.data(), bytes.size());
    count_ += bytes.size();
  }
  std::size_t skip = 0;
  while (count_ - skip > 4 &&
         !PassesHeaderTest(std::span<const std::uint8_t>(buffer_.data() + skip, 5))) {
    ++skip;
  }
  if (skip > 0) {
    std::memmove(buffer_.data(), buffer_.data() + skip, count_ - skip);
    count_ -= skip;
  }
}

std::optional<std::span<const std::uint8_t>> RxAssembler::NextFrame() {
  if (count_ < 4)
    return std::nullopt;
  const std::size_t length = buffer_[3];
  if (length < 4 || length > count_)
    return std::nullopt;
  std::memcpy(frame_.data(), buffer_.data(), length);
  count_ -= length;
  if (count_ > 0)
    std::memmove(buffer_.data(), buffer_.data() + length, count_);
  return std::span<const std::uint8_t>(frame_.data(), length);
}

std::size_t RxAssembler::Missing() const noexcept {
  if (count_ == 0)
    return 0;
  // Until the header test has seen five bytes the length is unknown, but nothing it lets
  // through is shorter than six: waiting for that many costs no frame anything.
  if (count_ < kHeaderLength)
    return kShortestFrame - count_;
  // What follows a frame taken off is only tested at the next delivery: a front that fails
  // the test will be skipped, and a frame may begin anywhere after it. Only the next byte is
  // certain to be needed.
  if (!PassesHeaderTest(std::span<const std::uint8_t>(buffer_.data(), kHeaderLength)))
    return 1;
  const std::size_t length = buffer_[3];
  return length > count_ ? length - count_ : 0;
}

std::optional<std::uint8_t> RxAssembler::FrontCommand() const noexcept {
  if (count_ < kHeaderLength)
    return std::nullopt;
  return buffer_[4];
}

void RxAssembler::ClearEcho() noexcept {
  // The drained queue is reported after the read that brought the last of the echo, and that
  // read (one USB packet, or a late pass over a UART) often carries the head of the answer
  // too. Dropping it would cost the controller a retry. The two are told apart by their first
  // bytes: our frames go from 0A to 11 and always begin 00 0A 11, answers to us begin
  // 00 11 0A. So an echo frame at the front, whole or not, goes with the length it claims;
  // from there on the first place where an answer's head begins (or where one could begin in
  // the last byte or two) is kept with everything after it, and what lies before goes. A kept
  // piece that turns out to be no answer costs nothing: the resynchronisation or the next
  // quiet tick drops it.
  static constexpr std::uint8_t kAnswerHead[] = {0x00, 0x11, 0x0A};
  static constexpr std::uint8_t kEchoHead[] = {0x00, 0x0A, 0x11};
  std::size_t from = 0;
  if (count_ >= 4 && std::memcmp(buffer_.data(), kEchoHead, sizeof kEchoHead) == 0)
    from = std::min<std::size_t>(count_, buffer_[3]);
  while (from < count_) {
    const std::size_t n = std::min(sizeof kAnswerHead, count_ - from);
    if (std::memcmp(buffer_.data() + from, kAnswerHead, n) == 0)
      break;
    ++from;
  }
  if (from > 0 && from < count_)
    std::memmove(buffer_.data(), buffer_.data() + from, count_ - from);
  count_ -= from;
}

void RxAssembler::Tick() {
  // Bytes come off a 9600 baud line about one a millisecond, so a 50 ms tick often falls in
  // the middle of a frame; emptying the buffer then cuts a good frame and the controller has
  // to time out and ask again. Only a line that stayed quiet for a whole tick leaves a stale
  // piece behind, and that piece is still gone by the second tick after its last byte.
  if (!delivered_since_tick_)
    count_ = 0;
  delivered_since_tick_ = false;
}

}  // namespace zelmarind
