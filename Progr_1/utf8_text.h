// The window's texts are UTF-8 literals (texts/, window_texts.h); Qt takes them through Q().
#pragma once

#include <QString>

namespace zelmarind {

inline QString Q(const char* text) {
  return QString::fromUtf8(text);
}

}  // namespace zelmarind
