#include "PortNames/port_choice.h"

#include <sys/stat.h>

#include "texts/port_name_texts.h"

namespace zelmarind {
namespace {

std::string BaseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool FindPortByName(const std::string& name, const std::vector<PortInfo>& ports,
                    std::string& device, std::string& error, Language language) {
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
    error = Fill(Tr(language, port_name_texts::kNoSuchName), {name});
  } else {
    error = Fill(Tr(language, port_name_texts::kNameMatchesSeveral), {name});
    for (const PortInfo* p : matches)
      error += "\n  " + AssignableName(*p, ports) + "  " + p->Description(language);
  }
  return false;
}

bool PathPresentNow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

AssignChoice ChooseAssignment(const std::string& device, const std::vector<PortInfo>& ports,
                              bool force, PathPresent present, Language language) {
  AssignChoice choice;
  if (device == "none") {
    choice.ok = true;
    return choice;
  }
  const PortInfo* port = nullptr;
  if (device.find('/') == std::string::npos) {
    std::string found;
    if (!FindPortByName(device, ports, found, choice.error, language))
      return choice;
    port = FindPort(ports, found);
  } else {
    const std::vector<const PortInfo*> named = PortsNamedBy(ports, device);
    if (named.size() > 1) {
      choice.error = SharedNameProblem(device, ports, language);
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
      choice.note =
          Fill(Tr(language, port->by_path.empty() ? port_name_texts::kSharedNameKeepsNode
                                                  : port_name_texts::kSharedNameFollowsSocket),
               {port->by_id});
    }
    return choice;
  }
  const bool udev_link =
      device.starts_with("/dev/serial/by-id/") || device.starts_with("/dev/serial/by-path/");
  if (udev_link || force || present(device)) {
    choice.ok = true;
    choice.stored = device;
    if (udev_link && !present(device))
      choice.note = Tr(language, port_name_texts::kNotConnected);
    else if (!present(device))
      choice.note = Tr(language, port_name_texts::kDoesNotExistKept);
    return choice;
  }
  choice.missing = true;
  choice.error = Fill(Tr(language, port_name_texts::kNoSuchDevice), {device});
  return choice;
}

}  // namespace zelmarind
