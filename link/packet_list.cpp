/*
 * Turns an image into the full sequence of frames for one write. BuildPacketList fills a scratch
 * frame for each piece of up to 16 bytes and hands it to AppendSealed, which copies it to the end
 * of the shared byte area and completes the copy there. The image sum gathered on the way goes
 * into the final frame, so that one has to be built last.
 */
#include "link/packet_list.h"

#include <algorithm>
#include <array>

#include "link/frame.h"

namespace zelmarind {
namespace {

constexpr std::array<const char*, 6> VersionNames = {"v4.1.0", "v4.1.1", "v4.1.2",
                                                     "v4.1.3", "v4.2.0", "v4.2.1"};
constexpr const char* kUnknownVersion = "! ? !";

}  // namespace

void PacketList::AppendSealed(std::span<const std::uint8_t> frame) {
  // The leading 0 comes with the first frame, so n frames have n + 1 offsets.
  if (offsets_.empty())
    offsets_.push_back(0);
  bytes_.insert(bytes_.end(), frame.begin(), frame.end());
  // Until the new end is pushed below, offsets_.back() is still where this frame starts.
  SealFrame(std::span<std::uint8_t>(bytes_.data() + offsets_.back(), frame.size()));
  offsets_.push_back(bytes_.size());
}

std::string VersionName(const Bytes& image) {
  // The label follows the raw byte, not the version carried in the frames.
  if (image.size() < 3 || image[2] >= VersionNames.size())
    return kUnknownVersion;
  return VersionNames[image[2]];
}

PacketListInfo BuildPacketList(const Bytes& image, PacketList& list) {
  PacketListInfo info;
  // An image too short to have a version byte is sent as version 0.
  info.ImageVersion = image.size() >= 3 && image[2] >= 5 ? image[2] : 0;
  info.VersionLabel = VersionName(image);

  // Rounds up: 33 bytes give (33 + 15) / 16 = 3 data frames. An empty image gives none, and the
  // list then holds the final frame alone.
  const std::size_t frames = (image.size() + kMaxDataBytes - 1) / kMaxDataBytes;
  list.clear();
  list.reserve(frames + 1, frames * (kMaxDataBytes + kDataFrameOverhead) + kFinalFrameLength);

  std::array<std::uint8_t, kMaxDataBytes + kDataFrameOverhead> frame{};
  std::uint32_t sum = 0;
  for (std::size_t s = 0; s < image.size(); s += kMaxDataBytes) {
    const std::size_t n = std::min(kMaxDataBytes, image.size() - s);
    frame = {0x00,
             kControllerNode,
             kToolNode,
             0x00,
             DataFrame,
             info.ImageVersion,
             static_cast<std::uint8_t>(s),
             static_cast<std::uint8_t>(s >> 8),
             static_cast<std::uint8_t>(n)};
    for (std::size_t k = 0; k < n; ++k) {
      frame[9 + k] = image[s + k];
      sum += image[s + k];
    }
    // The checksum place follows the last data byte, so it moves with n, and it must be zero
    // because SealFrame adds to it.
    frame[9 + n] = 0x00;
    list.AppendSealed(std::span<const std::uint8_t>(frame.data(), n + kDataFrameOverhead));
  }
  info.ImageSum = sum;

  const std::array<std::uint8_t, kFinalFrameLength> final_frame = {
      0x00,
      kControllerNode,
      kToolNode,
      0x00,
      FinalFrame,
      info.ImageVersion,
      static_cast<std::uint8_t>(sum),
      static_cast<std::uint8_t>(sum >> 8),
      static_cast<std::uint8_t>(sum >> 16),
      0x00};
  list.AppendSealed(final_frame);
  return info;
}

}  // namespace zelmarind
