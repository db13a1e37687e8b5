#include "CommPort/port_choice.h"

#include <sys/stat.h>

namespace zelmarind {
namespace {

std::string BaseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool StartsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

}  // namespace

bool FindPortByName(const std::string& name, const std::vector<PortInfo>& ports,
                    std::string& device, std::string& error) {
  std::vector<const PortInfo*> matches;
  for (const PortInfo& p : ports) {
    if ((!p.by_id.empty() && BaseName(p.by_id) == name) || (!p.serial.empty() && p.serial == name))
      matches.push_back(&p);
  }
  if (matches.size() == 1) {
    device = AssignableName(*matches[0], ports);
    return true;
  }
  if (matches.empty()) {
    error = "no port has the name or serial number '" + name + "' (see --list-ports)";
  } else {
    error = "'" + name + "' matches several ports; name one by its path:";
    for (const PortInfo* p : matches)
      error += "\n  " + AssignableName(*p, ports) + "  " + p->description;
  }
  return false;
}

bool PathPresentNow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

AssignChoice ChooseAssignment(const std::string& device, const std::vector<PortInfo>& ports,
                              bool force, PathPresent present) {
  AssignChoice choice;
  if (device == "none") {
    choice.ok = true;
    return choice;
  }
  const PortInfo* port = nullptr;
  if (device.find('/') == std::string::npos) {
    std::string found;
    if (!FindPortByName(device, ports, found, choice.error))
      return choice;
    port = FindPort(ports, found);
  } else {
    const std::vector<const PortInfo*> named = PortsNamedBy(ports, device);
    if (named.size() > 1) {
      choice.error = SharedNameProblem(device, ports);
      return choice;
    }
    port = named.empty() ? nullptr : named.front();
  }
  if (port != nullptr) {
    choice.ok = true;
    if (!device.empty() && device == port->by_path) {
      choice.stored = device;  // the socket was chosen on purpose
      return choice;
    }
    choice.stored = AssignableName(*port, ports);
    if (SharesById(*port, ports)) {
      choice.note = "identical adapters share the name " + port->by_id +
                    (port->by_path.empty()
                         ? ", so the assignment keeps the node, which may change on re-plugging"
                         : ", so the assignment follows the USB socket: plug this adapter into "
                           "the same socket again");
    }
    return choice;
  }
  const bool udev_link =
      StartsWith(device, "/dev/serial/by-id/") || StartsWith(device, "/dev/serial/by-path/");
  if (udev_link || force || present(device)) {
    choice.ok = true;
    choice.stored = device;
    if (udev_link && !present(device))
      choice.note = "not plugged in now";
    else if (!present(device))
      choice.note = "does not exist now; stored as given";
    return choice;
  }
  choice.missing = true;
  choice.error = device + ": no such device";
  return choice;
}

}  // namespace zelmarind
