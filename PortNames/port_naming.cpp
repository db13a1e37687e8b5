#include "PortNames/port_naming.h"

#include "PortNames/port_assignments.h"
#include "PortNames/port_catalogue.h"

namespace zelmarind {

TComPort::Naming UserPortNaming() {
  TComPort::Naming naming;
  naming.device_for = [](int number) { return ResolveComDevice(number); };
  naming.check = [](const std::string& path) {
    // The devices are found again when the hint is worded (PortErrorHint), in the front end's
    // language.
    if (!PortsSharingName(path).empty())
      throw PortError(PortErrorKind::kCannotOpen, PortStep::kSharedName, path);
  };
  return naming;
}

}  // namespace zelmarind
