// The ports the operator picks from: COM 1 to COM 8, the window's port box, the window's
// command-line tail, the command-line writer's port numbers and the assignments file all
// offer this one range. The port object itself accepts a wider range of numbers (com_port.h):
// that is what it can name, not what the operator is offered.
#pragma once

namespace zelmarind {

inline constexpr int kFirstOperatorCom = 1;
inline constexpr int kLastOperatorCom = 8;

}  // namespace zelmarind
