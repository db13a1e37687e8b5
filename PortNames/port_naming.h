// The user's naming of the ports, given to the line I/O (CommPort/com_port.h): COM n is
// $ZELMARIND_COM<n> when set, else the user's ports.ini entry, else /dev/ttyS<n-1>
// (ResolveComDevice, port_assignments.h), and a name that identical adapters share is refused
// before it opens, since it would reach one of them at random (port_catalogue.h).
#pragma once

#include "CommPort/com_port.h"

namespace zelmarind {

TComPort::Naming UserPortNaming();

}  // namespace zelmarind
