// Fuzz target: the receive assembler and the write transfer behind it, fed arbitrary
// deliveries, ticks, transmit-empty reports, starts and aborts against a loaded packet list.
// Checks that every frame sent is an entry of the list, and that the transfer never moves to
// the next entry unless an acknowledgement echoing the frame last sent was received.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "link/frame.h"
#include "link/write_session.h"
#include "tests/support/quiet_view.h"

namespace {

using zelmarind::Bytes;

struct Port final : zelmarind::LinkPort {
  std::vector<Bytes> sent;
  void Send(std::span<const std::uint8_t> bytes) override {
    sent.emplace_back(bytes.begin(), bytes.end());
  }
};

bool Contains(const Bytes& haystack, const std::uint8_t (&needle)[5]) {
  return std::search(haystack.begin(), haystack.end(), std::begin(needle), std::end(needle)) !=
         haystack.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2)
    return 0;
  // The first byte picks the image size (0 to 255 bytes), the second its version byte.
  Bytes image(data[0]);
  for (std::size_t i = 0; i < image.size(); ++i)
    image[i] = static_cast<std::uint8_t>(i * 7 + 3);
  if (image.size() > 2)
    image[2] = data[1];
  data += 2;
  size -= 2;

  Port port;
  zelmarind::testing::QuietView view;
  zelmarind::WriteSession session(port, view);
  session.image().SetImage(image);
  session.BuildPacketList();
  const zelmarind::PacketList& list = session.packet_list();

  // Every byte delivered so far. Not cleared at a restart: the receive buffer is not either,
  // so an acknowledgement may begin before a restart and end after it.
  Bytes history;
  std::size_t pos = 0;
  while (pos < size) {
    const std::uint8_t op = data[pos++];
    switch (op % 8) {
      case 0:
        session.Start(zelmarind::StartKind::Write);
        port.sent.clear();
        break;
      case 1:
        session.Tick();
        break;
      case 2:
        session.OnPortTxEmpty();
        break;
      case 3:
        session.Abort();
        break;
      default: {
        const std::size_t n = std::min<std::size_t>(op / 8u, size - pos);
        history.insert(history.end(), data + pos, data + pos + n);
        pos += n;
        const int before = session.PacketIndex();
        const std::size_t sent_before = port.sent.size();
        session.OnPortData(std::span<const std::uint8_t>(data + pos - n, n));
        const int after = session.PacketIndex();
        if (after < before && after != 0)
          std::abort();
        if (after > before && port.sent.empty())
          std::abort();  // moved on without sending
        for (std::size_t k = sent_before; k < port.sent.size(); ++k) {
          const Bytes& frame = port.sent[k];
          bool in_list = false;
          for (std::size_t e = 0; e < list.size() && !in_list; ++e) {
            in_list = std::equal(frame.begin(), frame.end(), list[e].begin(), list[e].end());
          }
          if (!in_list)
            std::abort();
          if (k == 0 && !std::equal(frame.begin(), frame.end(), list[0].begin(), list[0].end())) {
            std::abort();  // a write always begins with the first entry
          }
          if (k > 0 && frame != port.sent[k - 1]) {
            // A new frame: the one before it must have been acknowledged on the line.
            const Bytes& prev = port.sent[k - 1];
            const std::uint8_t ack[5] = {zelmarind::AckFrame, session.ImageVersion(), prev[6],
                                         prev[7], prev[8]};
            if (!Contains(history, ack))
              std::abort();
          }
        }
        break;
      }
    }
    if (session.PacketIndex() < 0)
      std::abort();
  }
  return 0;
}
