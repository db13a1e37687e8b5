// How the command-line writer shows a write: a live line on a terminal, plain lines (one per
// tenth of the way) when standard error goes to a file or a pipe.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "cli/cli_format.h"
#include "texts/language.h"

namespace zelmarind::cli {

// The view of a write on one port: the session's status texts and boxes as they come, and its
// progress. Called on one thread, the one that runs the write's loop.
class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void Status(const std::string& text) = 0;
  // `done` of `total` frames have gone out, `bytes` image bytes, after `elapsed` seconds.
  virtual void Progress(std::size_t done, std::size_t total, std::size_t bytes, double elapsed) = 0;
  virtual void Box(const std::string& caption, const std::string& text) = 0;
  // A line already in the chosen language (an error, a notice about the log), said whatever
  // --quiet says; the live line is drawn again under it.
  virtual void Line(const std::string& text) = 0;
  // The write is over: what follows starts on a fresh line.
  virtual void Finish() = 0;
};

// "[########------------]  40%  108/270 frames  1.4 kB/s  0:03 elapsed  0:05 left". With
// `columns` (0: no limit) the line stays one column short of that width: the bar narrows
// first, then goes, and only then is the tail cut.
std::string FormatProgressLine(std::size_t done, std::size_t total, std::size_t bytes,
                               double elapsed, Language language = Language::kRussian,
                               std::size_t columns = 0);

class StreamReporter final : public Reporter {
 public:
  // `live`: redraw one line in place (a terminal); otherwise print a line per tenth.
  // The texts it is given are source texts; it prints them in `language`.
  StreamReporter(std::FILE* out, bool live, bool quiet, Language language = Language::kRussian)
      : out_(out), live_(live), quiet_(quiet), language_(language) {}
  void Status(const std::string& text) override;
  void Progress(std::size_t done, std::size_t total, std::size_t bytes, double elapsed) override;
  void Box(const std::string& caption, const std::string& text) override;
  void Line(const std::string& text) override;
  // Ends the live line so what follows starts on a fresh one.
  void Finish() override;

 private:
  void ClearLive();
  // The newest progress as a live line, fitted to the terminal's width now.
  std::string LiveLine() const;

  std::FILE* out_;
  bool live_;
  bool quiet_;
  Language language_;
  bool line_shown_ = false;
  TenthSteps tenths_;  // the plain lines' tenths already printed
  Throttle redraw_;    // the live line's redraws
  // The newest progress, formatted only when it is drawn: a frame's progress comes far more
  // often than the ten redraws a second.
  struct Shown {
    std::size_t done = 0;
    std::size_t total = 0;
    std::size_t bytes = 0;
    double elapsed = 0;
  };
  std::optional<Shown> pending_;
};

}  // namespace zelmarind::cli
