// A port that would not open or close (CommPort/port_error.h), in the operator's words: its
// fixed text, which reads the same in both languages, and the detail that names the device,
// the step that failed and the system's reason, in the language asked for. What to do about
// it is PortNames/port_hint.h's.
#pragma once

#include <string>

#include "CommPort/port_error.h"
#include "texts/language.h"

namespace zelmarind {

// One of port_texts (texts/user_texts.h).
const char* PortErrorTitle(const PortError& error) noexcept;
// E.g. "/dev/ttyUSB0: открытие: No such file or directory".
std::string PortErrorDetail(const PortError& error, Language language = Language::kRussian);

}  // namespace zelmarind
