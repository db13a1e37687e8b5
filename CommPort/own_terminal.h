// The terminal this program runs in is never a port: opened as one it would be put in raw
// mode under the operator's shell, Ctrl+C would stop working, and a killed program would
// leave it raw and held for exclusive use.
//
// Contract: any thread; reads only the process's own descriptors 0 to 2 and /dev/tty.
#pragma once

// Private to CommPort/ (and its tests): the rest of the tree uses the port through
// CommPort/com_port.h, CommPort/port_error.h and CommPort/line_settings.h.
#ifndef ZELMARIND_COMMPORT_INSIDE
#error "CommPort/own_terminal.h is private to CommPort/"
#endif

#include <sys/stat.h>

#include <string>

namespace zelmarind {

// True when `device` (the fstat of an opened device) is /dev/tty, the controlling terminal it
// stands for, or the terminal on standard input, output or error.
bool IsOwnTerminal(const struct stat& device) noexcept;

// Throws PortError (kCannotOpen, naming `path`) when the device open on `fd` is our own
// terminal; does nothing otherwise, nor when fstat fails (the open's later steps will).
void RefuseOwnTerminal(int fd, const std::string& path);

}  // namespace zelmarind
