// What happens before the window exists: the informational options, the single-instance lock
// and the command-line tail.
//
// Main thread, before the application object is created; nothing here needs Qt.
#pragma once

#include <optional>
#include <string>

#include "base/text_error.h"
#include "base/unique_fd.h"
#include "texts/language.h"

namespace zelmarind {

// The tail CmdParams: the program's arguments joined by single blanks, byte for byte. Letter
// case is kept, since paths on this system are case-sensitive. Empty means an interactive
// start.
std::string JoinArguments(int argc, const char* const* argv);

enum class InfoOption { None, Help, Version };
// --help or --version anywhere among the arguments; --help wins when both are given.
InfoOption FindInfoOption(int argc, const char* const* argv);
// The --help text in `language` (the catalogue must be bound for English).
std::string UsageText(Language language);
std::string VersionText();

// Where the instance lock lives: in a folder only the user owns, so no other user can hold or
// plant it. $XDG_RUNTIME_DIR/zelmarind.lock; without that variable (as under sudo),
// zelmarind.lock in $XDG_STATE_HOME/zelmarind/, else in ~/.cache/zelmarind/. Empty when none
// of these variables is set.
std::string InstanceLockPath();

// An exclusive flock() on the lock file, held as long as the object lives; the process's end
// releases it whatever way the process ends. Move-only; the destructor never throws.
//
// The lock's folder is created 0700 when missing, and must then be a folder (not a link) that
// the user owns and no one else may write. The lock file must be a regular file the user
// owns; it is kept at 0600.
class InstanceLock {
 public:
  enum class Result { Acquired, HeldElsewhere, Failed };

  // Acquired: `lock` holds the lock. HeldElsewhere: another process (or another open of the
  // same file) holds it. Failed: the file could not be opened or locked; `reason` says why.
  static Result Acquire(const std::string& path, std::optional<InstanceLock>& lock,
                        SourceText& reason);

  InstanceLock(InstanceLock&& other) noexcept = default;
  InstanceLock& operator=(InstanceLock&& other) noexcept = default;

 private:
  explicit InstanceLock(int fd) noexcept : fd_(fd) {}
  UniqueFd fd_;  // closing the last descriptor releases the flock
};

}  // namespace zelmarind
