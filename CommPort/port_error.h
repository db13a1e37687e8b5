// PortError: a serial port that would not open or close, as the port and the device report it.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "CommPort/port_hint.h"
#include "base/text_error.h"
#include "texts/language.h"

namespace zelmarind {

// A failed open or close. what() is one of port_texts; detail() names the device, the step
// that failed and the system's own reason, for logs and the command line; hint(), when not
// empty, tells the user what to do about it (port_hint.h). The detail is kept as a source
// text (Russian) with its places apart from what fills them (the device, the system's reason),
// so that each front end words it in its own language through the catalogue.
class PortError : public std::runtime_error {
 public:
  PortError(const std::string& message, std::string detail_source,
            std::vector<std::string> detail_args = {}, PortHint hint = {})
      : std::runtime_error(message),
        detail_source_(std::move(detail_source)),
        detail_args_(std::move(detail_args)),
        hint_(std::move(hint)) {}
  // The detail in `language`.
  std::string detail(Language language = Language::kRussian) const {
    return Fill(Tr(language, detail_source_.c_str()), detail_args_);
  }
  // The hint in `language`; empty when there is none.
  std::string hint(Language language = Language::kRussian) const {
    return hint_ ? hint_(language) : std::string();
  }

 private:
  std::string detail_source_;
  std::vector<std::string> detail_args_;
  PortHint hint_;
};

}  // namespace zelmarind
