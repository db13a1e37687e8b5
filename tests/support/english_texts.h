// Test support: the English catalogue of the build tree, bound for this process, for tests
// that read a function's English texts. The programs' own choice from the environment has
// its own tests; here the language is simply asked for.
#pragma once

#include "texts/language.h"

namespace zelmarind::testing {

// Binds the catalogue (again, harmlessly) and returns English.
inline Language EnglishTexts() {
  BindCatalogue(Language::kEnglish);
  return Language::kEnglish;
}

}  // namespace zelmarind::testing
