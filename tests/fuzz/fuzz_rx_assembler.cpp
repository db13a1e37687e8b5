// Fuzz target: the receive assembler alone, fed arbitrary deliveries, ticks and clears.
// Checks that every frame it gives out is exactly as long as its own length byte claims and
// no shorter than four bytes, that its bytes are bytes that were delivered in that order,
// that the buffer never holds more than its size, and that a quiet tick after another tick
// always leaves it empty.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "link/rx_assembler.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zelmarind::RxAssembler rx;
  std::vector<std::uint8_t> history;  // every byte delivered since the last clear or purge
  std::size_t pos = 0;
  int quiet_ticks = 0;
  while (pos < size) {
    const std::uint8_t op = data[pos++];
    switch (op % 4) {
      case 0:
        rx.Tick();
        if (++quiet_ticks >= 2 && rx.held() != 0)
          std::abort();  // two ticks with no delivery between them must purge
        if (rx.held() == 0)
          history.clear();
        break;
      case 1:
        rx.Clear();
        history.clear();
        if (rx.held() != 0)
          std::abort();
        break;
      default: {
        const std::size_t n = std::min<std::size_t>(op / 4u * 5u, size - pos);
        rx.Feed(std::span<const std::uint8_t>(data + pos, n));
        history.insert(history.end(), data + pos, data + pos + n);
        if (n > 0)
          quiet_ticks = 0;
        pos += n;
        break;
      }
    }
    if (rx.held() > zelmarind::RxAssembler::kBufferSize)
      std::abort();
    while (const auto frame = rx.NextFrame()) {
      if (frame->size() < 4 || frame->size() != (*frame)[3])
        std::abort();
      if (std::search(history.begin(), history.end(), frame->begin(), frame->end()) ==
          history.end()) {
        std::abort();  // a frame made of bytes that never came in that order
      }
    }
    // What is held is always the newest bytes delivered.
    const auto held = rx.bytes();
    if (held.size() > history.size() ||
        !std::equal(held.begin(), held.end(), history.end() - static_cast<long>(held.size()))) {
      std::abort();
    }
  }
  return 0;
}
