// LinkPort: the serial line as the protocol sees it, bytes out. The write transfer reaches the
// line only through it, and a port reaches the protocol only by implementing it, so neither
// pulls in the other's headers.
#pragma once

#include <cstdint>
#include <span>

namespace zelmarind {

// Received bytes come in through WriteSession::OnPortData, carried by the event itself.
class LinkPort {
 public:
  virtual ~LinkPort() = default;
  // Sends the bytes in order; does nothing while the port is closed. Never throws.
  virtual void Send(std::span<const std::uint8_t> bytes) = 0;
};

}  // namespace zelmarind
