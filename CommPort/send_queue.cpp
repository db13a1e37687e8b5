#include "CommPort/send_queue.h"

#include <algorithm>
#include <cerrno>

#include "CommPort/serial_device.h"

namespace zelmarind {

void SendQueue::Add(std::span<const std::uint8_t> bytes, Clock::time_point now) {
  if (bytes_.empty())
    progress_at_ = now;
  std::size_t keep = 0;
  for (const std::size_t end : frame_ends_) {
    if (sent_ == 0)
      break;
    keep = end;
    if (end >= sent_)
      break;
  }
  bytes_.resize(keep);
  std::erase_if(frame_ends_, [keep](std::size_t end) { return end > keep; });
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  frame_ends_.push_back(bytes_.size());
}

bool SendQueue::Flush(SerialDevice& device, Clock::time_point now, int& err, std::size_t& taken) {
  while (sent_ < bytes_.size()) {
    const long n = device.Write(std::span<const std::uint8_t>(bytes_).subspan(sent_));
    if (n > 0) {
      sent_ += static_cast<std::size_t>(n);
      taken += static_cast<std::size_t>(n);
      progress_at_ = now;
    } else if (n < 0 && errno == EAGAIN) {
      break;
    } else {
      err = n < 0 ? errno : EIO;
      Clear();
      return false;
    }
  }
  if (sent_ == bytes_.size())
    Clear();
  return true;
}

void SendQueue::Clear() noexcept {
  bytes_.clear();
  frame_ends_.clear();
  sent_ = 0;
}

SendQueue::Clock::time_point SendQueue::StuckAt(
    std::chrono::microseconds char_time) const noexcept {
  return progress_at_ +
         std::max(std::chrono::microseconds(1000),
                  char_time * static_cast<long>(std::min<std::size_t>(bytes_.size(), 4096)));
}

}  // namespace zelmarind
