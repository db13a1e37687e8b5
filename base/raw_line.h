// Raw byte mode for a terminal line: what the serial port, the simulated controller and the
// tests' pseudo-terminals all need, set up one way.
//
// Raw means no echo, no line editing, no signal characters, no translation of carriage
// returns or newlines, eight data bits and no parity; the receiver is on and the modem status
// lines are ignored (the adapters do not drive them); a read returns as soon as one byte is
// there. Callers that need more (a rate, a parity) change the termios afterwards.
#pragma once

#include <termios.h>

namespace zelmarind {

// Makes `t` raw in place. Pure: touches no descriptor.
void MakeRaw(termios& t) noexcept;

// Reads the settings of terminal `fd`, makes them raw and writes them back at once.
// False, with errno from the failing call, when `fd` is no terminal or refuses them.
bool MakeLineRaw(int fd) noexcept;

}  // namespace zelmarind
