// The frames of one complete write, built once per loaded image.
//
// PacketList keeps every frame in one contiguous byte area with an offset table, so a 16 MiB
// image costs two allocations, not a million. Single-threaded, like the rest of the link core.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "image/image_file.h"

namespace zelmarind {

class PacketList {
 public:
  std::size_t size() const noexcept { return offsets_.empty() ? 0 : offsets_.size() - 1; }
  bool empty() const noexcept { return size() == 0; }
  // The exact bytes of entry i, valid until the list changes. i < size().
  std::span<const std::uint8_t> operator[](std::size_t i) const noexcept {
    return {bytes_.data() + offsets_[i], offsets_[i + 1] - offsets_[i]};
  }
  void clear() noexcept {
    bytes_.clear();
    offsets_.clear();
  }
  void reserve(std::size_t frames, std::size_t bytes) {
    bytes_.reserve(bytes);
    offsets_.reserve(frames + 1);
  }
  // Appends `frame` and seals the copy in the list.
  void AppendSealed(std::span<const std::uint8_t> frame);

 private:
  Bytes bytes_;
  std::vector<std::size_t> offsets_;  // entry i is bytes_[offsets_[i], offsets_[i + 1])
};

// What a build derives from an image besides the frames.
struct PacketListInfo {
  std::uint8_t ImageVersion = 0;  // image byte 2 when 5 or more, else 0
  std::uint32_t ImageSum = 0;     // sum of all image bytes, wrapping at 2^32
  std::string VersionLabel;       // the caption shown beside the file name
};

// The labels by image byte 2; 6 and above (and images shorter than 3 bytes) show "! ? !".
std::string VersionName(const Bytes& image);

// Cuts `image` into sealed data frames of at most 16 bytes, in image order, followed by the
// final frame carrying the sum. Replaces the contents of `list`.
PacketListInfo BuildPacketList(const Bytes& image, PacketList& list);

}  // namespace zelmarind
