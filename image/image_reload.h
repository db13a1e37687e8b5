// The test behind the reload on activation: has the image file changed on disk since it was
// loaded? Only the modification time, to the nanosecond, tells; the content is not compared.
//
// Contract: callable from any thread; never throws.
#pragma once

#include <string>

#include "image/image_file.h"

namespace zelmarind {

// True when `path` names a file that can be opened for reading (not a directory) and whose
// modification time differs from `recorded` in any part. An empty name, a file that is gone
// or one that cannot be opened is no change: the image loaded stays.
bool ImageFileChanged(const std::string& path, const FileTime& recorded) noexcept;

}  // namespace zelmarind
