// The exit codes the programs return, shared by the window's unattended start and the
// command-line writer, so scripts see the same numbers from both; and the code for how the
// link's write ended. A process's words, not the link's: the link knows outcomes, not exits.
#pragma once

#include "link/write_session.h"

namespace zelmarind {

enum ExitCode : int {
  kExitWritten = 0,         // the final frame went out (or an interactive start ended)
  kExitNoAnswer = 1,        // the controller never answered
  kExitVersionRefused = 2,  // the controller refused the image version
  kExitAborted = 3,         // aborted or interrupted (operator, window closed, reload, signal)
  kExitUnusable = 4,        // arguments or image not usable
  kExitPortNotOpened = 5,   // the port could not be opened
  kExitOtherInstance = 6,   // another instance is running
  kExitStalled = 7,         // the controller fell silent in mid-write (command line, --stall)
  kExitSomeFailed = 8,      // several ports or units: some were not written (command line)
};

// The exit code for how a write ended; a write that never started or is still running counts
// as interrupted.
constexpr int ExitCodeFor(WriteOutcome outcome) noexcept {
  switch (outcome) {
    case WriteOutcome::Written:
      return kExitWritten;
    case WriteOutcome::NoAnswer:
      return kExitNoAnswer;
    case WriteOutcome::VersionRefused:
      return kExitVersionRefused;
    case WriteOutcome::None:
    case WriteOutcome::Running:
    case WriteOutcome::Aborted:
    case WriteOutcome::Interrupted:
      break;
  }
  return kExitAborted;
}

}  // namespace zelmarind
