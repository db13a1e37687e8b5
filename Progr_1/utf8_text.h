// The window's texts are UTF-8 literals (texts/, window_texts.h); Qt takes them through Q().
#pragma once

// Private to Progr_1/ (and its tests): the rest of the tree uses the window through
// Progr_1/form4.h and the headers it names, close_on_signals.h and zelmarind_application.h.
#ifndef ZELMARIND_WINDOW_INSIDE
#error "Progr_1/utf8_text.h is private to Progr_1/"
#endif

#include <QString>

namespace zelmarind {

inline QString Q(const char* text) {
  return QString::fromUtf8(text);
}

}  // namespace zelmarind
