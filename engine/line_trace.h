// LineTrace: what went over one or more serial lines, one text line per event, for engineers
// who debug a controller or an adapter.
//
//   <µs> <port> <direction> <bytes in hex>[ | <frame>]
//
// The time is the monotonic clock in microseconds. The direction is one of tx (we wrote),
// echo (our own bytes coming back), rx (the far end's bytes), purge (held bytes dropped when
// the transmit queue drained), drained (the transmit queue has drained) and tick (the 50 ms
// tick). The frame is decoded (command, image offset, length) when the bytes are exactly one.
//
// Threads: Record may be called from any thread; each line is written whole. Failures: the
// constructor throws TextError naming the file when it cannot be opened; a failed
// write later is not reported (the trace must never stop a write).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace zelmarind {

class LineTrace {
 public:
  explicit LineTrace(const std::string& path);
  ~LineTrace();
  LineTrace(const LineTrace&) = delete;
  LineTrace& operator=(const LineTrace&) = delete;

  void Record(std::chrono::steady_clock::time_point at, std::string_view port,
              std::string_view direction, std::span<const std::uint8_t> bytes = {});

  // The decoded form of `bytes` when they are exactly one frame, else empty.
  static std::string DecodeFrame(std::span<const std::uint8_t> bytes);

 private:
  std::mutex mutex_;
  std::FILE* file_ = nullptr;
};

}  // namespace zelmarind
