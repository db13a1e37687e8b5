// The simulated controller started with --ports N, for the tests that run the command-line
// writer against several boards. Needs ZELMARIND_SIM, the simulator's path, defined by the test
// target.
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace zelmarind::testing {

// One path a line, read before anything else happens.
class Sims {
 public:
  Sims(int ports, std::vector<std::string> args) {
    args.insert(args.begin(), {"--ports", std::to_string(ports)});
    process_ = std::make_unique<ChildProcess>(ZELMARIND_SIM, args);
    for (int i = 0; i < ports; ++i) {
      const auto line = process_->ReadLine(false, std::chrono::seconds(5));
      if (!line)
        throw std::runtime_error("the simulator printed no path");
      paths_.push_back(*line);
    }
  }
  const std::vector<std::string>& paths() const { return paths_; }
  ChildProcess& process() { return *process_; }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::vector<std::string> paths_;
};

// `a` followed by `b`: the ports, then the options and the file of one command line.
inline std::vector<std::string> Concat(std::vector<std::string> a,
                                       const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace zelmarind::testing
