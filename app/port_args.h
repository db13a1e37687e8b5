// The PORT arguments of the command-line writer: what each names, and the check that no device
// is named twice, done before any port is opened.
#pragma once

#include <string>
#include <vector>

namespace zelmarind::station {

struct PortArg {
  std::string text;    // as given: "3" or "/dev/ttyUSB0"
  int number = 1;      // COM number, when `device` was not given as a path
  std::string device;  // the device it opens: the path given, or the number's device
  std::string by_id;   // its name under /dev/serial/by-id, when there is one
};

// Parses every argument. Returns an empty string on success, else the message for the
// operator: an argument that is neither 1..8 nor a path, or two arguments naming one device
// (by the same text, two numbers mapped to one path, a number and its path, or two links to
// the same file).
std::string ParsePortArgs(const std::vector<std::string>& args, std::vector<PortArg>& out);

}  // namespace zelmarind::station
