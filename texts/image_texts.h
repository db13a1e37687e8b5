// An image loader's failure in the operator's language. The loader (image/) words its errors
// in the source language and keeps the words apart from what fills them, so the catalogue can
// hold one entry per kind of failure rather than one per file name.
#pragma once

#include <string>

#include "image/image_file.h"
#include "texts/language.h"

namespace zelmarind {

inline std::string ImageErrorText(const ImageError& error, Language language) {
  return Fill(Tr(language, error.source().c_str()), error.args());
}

}  // namespace zelmarind
