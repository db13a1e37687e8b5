// The latency timer of a USB adapter's driver, a fact of the line an opening reads: an adapter
// that hands received bytes on only every few milliseconds delays every answer by as much.
// Whoever shows it words it (PortNames/port_hint.h).
#pragma once

#include <filesystem>
#include <string>

namespace zelmarind {

// A latency timer that the adapter's driver keeps above 1 ms (ftdi_sio's, in sysfs), as an
// opening found it after asking for low latency. `ms` 0: nothing to say (no such timer, 1 ms,
// a pseudo-terminal).
struct SlowLatencyTimer {
  std::string device;  // the path opened
  std::string node;    // the device node's name, as sysfs knows it (ttyUSB0)
  int ms = 0;
};

// Reads the timer of `path` once; `sys` is the sysfs root (normally /sys). Never throws.
SlowLatencyTimer ReadSlowLatencyTimer(const std::string& path,
                                      const std::filesystem::path& sys = "/sys");

}  // namespace zelmarind
