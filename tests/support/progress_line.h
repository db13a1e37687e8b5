// Reading the command line's progress lines in tests.
#pragma once

#include <cstdlib>
#include <string>

namespace zelmarind::testing {

// Whether `line` is a progress line, after `prefix`, of at least `percent`. A front end prints
// a line when it sees a new tenth, so on a loaded machine it may see two at once and skip
// one: a test that waits for a write to be under way asks for "at least", never for one tenth.
inline bool ProgressAtLeast(const std::string& line, int percent, const std::string& prefix = "") {
  const std::string head = prefix + "progress: ";
  return line.rfind(head, 0) == 0 && std::atoi(line.c_str() + head.size()) >= percent;
}

}  // namespace zelmarind::testing
