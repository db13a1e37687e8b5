// PortError: a serial port that would not open or close, as the port and the device report it.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include "CommPort/port_hint.h"

namespace zelmarind {

// A failed open or close. what() is one of port_texts; detail() names the device and the
// system's own reason, for logs and the command line; hint(), when not empty, tells the user
// what to do about it (port_hint.h).
class PortError : public std::runtime_error {
 public:
  PortError(const std::string& message, std::string detail, PortHint hint = {})
      : std::runtime_error(message), detail_(std::move(detail)), hint_(std::move(hint)) {}
  const std::string& detail() const noexcept { return detail_; }
  // The hint in `language`; empty when there is none.
  std::string hint(Language language = Language::kRussian) const {
    return hint_ ? hint_(language) : std::string();
  }

 private:
  std::string detail_;
  PortHint hint_;
};

}  // namespace zelmarind
