// Prints the median time to build the packet list of a 16 MiB image, and to load such an
// image from a .bin file. A load ends with the build, so both figures bound how long the
// window stays unresponsive after the operator opens a large file.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "image/image_file.h"
#include "link/packet_list.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kImageSize = std::size_t{16} << 20;
constexpr int kRuns = 15;

double Median(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

template <typename F>
double MedianMs(F&& step) {
  std::vector<double> ms;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = Clock::now();
    step();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return Median(std::move(ms));
}

}  // namespace

int main() {
  using zelmarind::Bytes;
  Bytes image(kImageSize);
  std::uint32_t seed = 12345;
  for (auto& b : image) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(seed >> 16);
  }

  std::size_t frames = 0;
  const double build_ms = MedianMs([&] {
    zelmarind::PacketList list;  // fresh each time: the first load pays for the allocation
    zelmarind::BuildPacketList(image, list);
    frames = list.size();
  });
  std::printf("packet list, 16 MiB image: %.1f ms median of %d (%zu frames)\n", build_ms, kRuns,
              frames);

  std::string path = (std::filesystem::temp_directory_path() / "zelmarind-bench-XXXXXX").string();
  const int fd = ::mkstemp(path.data());
  if (fd < 0) {
    std::perror("mkstemp");
    return 1;
  }
  ::close(fd);
  const std::string bin = path + ".bin";
  {
    std::ofstream out(bin, std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()),
              static_cast<std::streamsize>(image.size()));
  }
  zelmarind::ImageFile file;
  file.SetImageFileName(bin);
  const double load_ms = MedianMs([&] { file.LoadImageFile(); });
  std::printf("load .bin, 16 MiB: %.1f ms median of %d\n", load_ms, kRuns);
  std::filesystem::remove(bin);
  std::filesystem::remove(path);
  return file.Image() == image ? 0 : 1;
}
