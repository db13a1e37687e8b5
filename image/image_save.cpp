/*
 * Passes the whole save on to ReplaceFileContents, adding nothing itself.
 */
#include "image/image_save.h"

namespace zelmarind {

void SaveImageFile(const std::string& path, std::span<const std::uint8_t> image) {
  ReplaceFileContents(path, image);
}

}  // namespace zelmarind
