// Test support: the English catalogue of the build tree, bound for this process, for tests
// that read a function's English texts. The programs' own choice from the environment has
// its own tests; here the language is simply asked for.
#pragma once

#include <algorithm>
#include <string>

#include "texts/language.h"

namespace zelmarind::testing {

// Binds the catalogue (again, harmlessly) and returns English.
inline Language EnglishTexts() {
  BindCatalogue(Language::kEnglish);
  return Language::kEnglish;
}

// True when `text` holds a Cyrillic letter (U+0400..U+04FF: lead bytes 0xD0..0xD3 in UTF-8):
// an English text must hold none.
inline bool HasCyrillic(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0xD0 && u <= 0xD3;
  });
}

}  // namespace zelmarind::testing
