// What only tests ask of a TComPort: how busy its thread has been, what went through it, and
// a wait for hand-overs on the test's own thread. The port keeps these private; the probe is
// its friend, so the product's public surface has none of them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "CommPort/com_port.h"

namespace zelmarind {

class TComPortProbe {
 public:
  explicit TComPortProbe(TComPort& port) noexcept : port_(port) {}

  // Passes the port thread has made (any thread); an idle port makes none.
  std::uint64_t PortThreadPasses() const noexcept { return port_.PortThreadPasses(); }
  // The port thread waits with no time limit (any thread).
  bool PortThreadIdle() const noexcept { return port_.PortThreadIdle(); }
  // Bytes the devices took and bytes read off them, over the port's life (any thread).
  std::uint64_t BytesWritten() const noexcept { return port_.BytesWritten(); }
  std::uint64_t BytesRead() const noexcept { return port_.BytesRead(); }
  // Bytes sent and not yet taken by the device (any thread).
  std::size_t QueuedBytes() const { return port_.QueuedBytes(); }
  // Main thread: waits up to `timeout` for a hand-over, runs those waiting; true if any ran.
  bool WaitForHandOvers(std::chrono::milliseconds timeout) {
    return port_.WaitForHandOvers(timeout);
  }

 private:
  TComPort& port_;
};

}  // namespace zelmarind
