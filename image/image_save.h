// Saving the image as a raw binary file, written whole or not at all (see file_replace.h for
// how the file is replaced and whose it stays).
//
// Contract: callable from any thread. Failures throw std::runtime_error whose message names
// the target and carries the system's reason.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/file_replace.h"

namespace zelmarind {

// Saves the image as a raw binary file: afterwards the file holds exactly the image's bytes,
// or, on failure, still holds what it held before.
void SaveImageFile(const std::string& path, std::span<const std::uint8_t> image);

}  // namespace zelmarind
