// How the command-line writer shows a write: a live line on a terminal, plain lines (one per
// tenth of the way) when standard error goes to a file or a pipe.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "cli/cli_writer.h"

namespace zelmarind::cli {

// "[########------------]  40%  108/270 frames  1.4 kB/s  0:03 elapsed  0:05 left"
std::string FormatProgressLine(std::size_t done, std::size_t total, std::size_t bytes,
                               double elapsed, Language language = Language::kRussian);

class StreamReporter final : public Reporter {
 public:
  // `live`: redraw one line in place (a terminal); otherwise print a line per tenth.
  // The texts it is given are source texts; it prints them in `language`.
  StreamReporter(std::FILE* out, bool live, bool quiet, Language language = Language::kRussian)
      : out_(out), live_(live), quiet_(quiet), language_(language) {}
  void Status(const std::string& text) override;
  void Progress(std::size_t done, std::size_t total, std::size_t bytes, double elapsed) override;
  void Box(const std::string& caption, const std::string& text) override;
  // Ends the live line so what follows starts on a fresh one.
  void Finish();

 private:
  void ClearLive();

  std::FILE* out_;
  bool live_;
  bool quiet_;
  Language language_;
  bool line_shown_ = false;
  int last_tenth_ = -1;
  std::chrono::steady_clock::time_point last_draw_{};
  std::string pending_;  // the newest live line not yet drawn
};

}  // namespace zelmarind::cli
