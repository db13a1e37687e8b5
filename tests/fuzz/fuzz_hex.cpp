// Fuzz target: the Intel HEX conversion must never read outside its input, never crash, and
// either throw ImageError or return an image no larger than 16-bit addresses allow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "image/image_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const zelmarind::Bytes image = zelmarind::ImageFile::HexToImage(text);
    // Highest address 0xFFFF plus at most 255 data bytes.
    if (image.size() > 0xFFFF + 0xFF)
      std::abort();
  } catch (const zelmarind::ImageError& e) {
    if (e.line() <= 0)
      std::abort();  // every conversion fault names its line
  }
  return 0;
}
