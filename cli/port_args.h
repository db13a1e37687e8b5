// The PORT arguments of the command-line writer: what each names, and the check that no device
// is named twice, done before any port is opened.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "PortNames/port_catalogue.h"
#include "texts/language.h"

namespace zelmarind::station {

struct PortArg {
  std::string text;    // as given: "3", "/dev/ttyUSB0", a by-id name or a USB serial number
  bool com = false;    // given as a COM number (1..8), not as a path or a name
  int number = 1;      // the COM number, when `com`
  std::string device;  // the device it opens: the path given or found, or the number's device
  std::string by_id;   // its name under /dev/serial/by-id, when there is one
};

// Parses every argument. One that is neither 1..8 nor a path is looked up in `catalogue` (asked
// at most once, and only then) as a by-id name without its folder or a USB serial number that
// exactly one port has. Returns an empty string on success, else the message for the operator:
// an argument that names no port or several (those are listed), or two arguments naming one
// device, however each was given (the same text, two numbers mapped to one path, a number and
// its path, a path and a by-id name, two links to the same file).
std::string ParsePortArgs(const std::vector<std::string>& args,
                          const std::function<std::vector<PortInfo>()>& catalogue,
                          std::vector<PortArg>& out, Language language = Language::kRussian);
// The same on this machine's ports.
std::string ParsePortArgs(const std::vector<std::string>& args, std::vector<PortArg>& out,
                          Language language = Language::kRussian);

// The port as messages name it: "COM n (DEVICE)" for a number, else the device it opens.
std::string PortLabel(const PortArg& arg);

}  // namespace zelmarind::station
