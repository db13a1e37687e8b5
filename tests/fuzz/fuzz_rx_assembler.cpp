// Fuzz target: the receive assembler alone, fed arbitrary deliveries, ticks and clears.
// Checks that every frame it gives out is exactly as long as its own length byte claims and
// no shorter than four bytes, that its bytes are bytes that were delivered in that order,
// that the buffer never holds more than its size, that a quiet tick after another tick
// always leaves it empty, and that no frame worth reading (six bytes or more) is whole sooner
// than Missing() said it could be, when that was more than the next delivery.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "link/frame.h"
#include "link/rx_assembler.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zelmarind::RxAssembler rx;
  std::vector<std::uint8_t> history;  // every byte delivered since the last clear or purge
  std::size_t pos = 0;
  int quiet_ticks = 0;
  std::size_t promised = 0;   // Missing() after the last step
  std::size_t fed_since = 0;  // bytes delivered since then
  while (pos < size) {
    const std::uint8_t op = data[pos++];
    switch (op % 4) {
      case 0:
        rx.Tick();
        if (++quiet_ticks >= 2 && rx.held() != 0)
          std::abort();  // two ticks with no delivery between them must purge
        if (rx.held() == 0) {
          history.clear();
          promised = 0;  // the frame it spoke of is gone
        }
        break;
      case 1:
        rx.Clear();
        history.clear();
        promised = 0;
        if (rx.held() != 0)
          std::abort();
        break;
      default: {
        const std::size_t n = std::min<std::size_t>(op / 4u * 5u, size - pos);
        rx.Feed(std::span<const std::uint8_t>(data + pos, n));
        history.insert(history.end(), data + pos, data + pos + n);
        if (n > 0)
          quiet_ticks = 0;
        fed_since += n;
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
      // The port leaves the input unwatched only while more than one byte is missing; at one
      // it acts on the next delivery, which may be empty here.
      if (frame->size() >= zelmarind::kShortestFrame && promised > 1 && fed_since < promised)
        std::abort();  // a reader that trusted Missing() would have waited past it
      promised = 0;
    }
    promised = rx.Missing();
    fed_since = 0;
    // What is held is always the newest bytes delivered.
    const auto held = rx.bytes();
    if (held.size() > history.size() ||
        !std::equal(held.begin(), held.end(), history.end() - static_cast<long>(held.size()))) {
      std::abort();
    }
  }
  return 0;
}
