// What the user can do about a port that would not open, in words: for permission denied the
// group that owns the device node and the command that admits the user to it; for a port
// held by another program the program's name, where the system tells it.
//
// Reads the node's owner with stat and the lock table in /proc; never opens the device.
// Never throws; an empty text means there is nothing useful to add. Any thread.
#pragma once

#include <filesystem>
#include <string>

namespace zelmarind {

// The hint for the system error `err` met while opening `path`.
std::string OpenFailureHint(int err, const std::string& path);

// The program holding an advisory lock on `path`, as "name (pid N)"; empty when no lock is
// held or the lock table cannot be read. `locks` is the lock table to read (normally
// /proc/locks), `proc` the process directory (normally /proc).
std::string LockHolder(const std::string& path, const std::filesystem::path& locks = "/proc/locks",
                       const std::filesystem::path& proc = "/proc");

// Where the driver of `path` keeps a latency timer in sysfs (ftdi_sio) and it still reads above
// 1 ms once low latency was asked for: a note saying so, with the udev rule that sets it at
// every plug-in. Empty otherwise (no such timer, 1 ms, a pseudo-terminal). `sys` is the sysfs
// root (normally /sys).
std::string LatencyTimerNote(const std::string& path, const std::filesystem::path& sys = "/sys");

}  // namespace zelmarind
