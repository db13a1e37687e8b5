// A failure in the operator's language. Below the front ends, failures are worded in the
// source language and keep the words apart from what fills them (base/text_error.h), so the
// catalogue holds one entry per kind of failure rather than one per file name.
#pragma once

#include <exception>
#include <string>

#include "base/text_error.h"
#include "texts/language.h"
#include "texts/port_error_texts.h"

namespace zelmarind {

// A TextError (an ImageError among them) in `language`, a PortError as its fixed text; any
// other exception as it says.
inline std::string ErrorText(const std::exception& error, Language language) {
  if (const auto* text = dynamic_cast<const TextError*>(&error))
    return Fill(Tr(language, text->source().c_str()), text->args());
  if (const auto* port = dynamic_cast<const PortError*>(&error))
    return PortErrorTitle(*port);
  return error.what();
}

// A reason of the parts below the front ends in `language`.
inline std::string Worded(const SourceText& text, Language language) {
  return Fill(Tr(language, text.source.c_str()), text.args);
}

}  // namespace zelmarind
