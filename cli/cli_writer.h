// The command-line writer's engine: one whole write without a window, driven by 50 ms ticks
// and the port's hand-overs on the calling thread.
//
// Threads: RunHeadlessWrite runs on the calling thread, which becomes the port's main thread;
// `stop` may be set from a signal handler or another thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "link/write_session.h"
#include "texts/language.h"

namespace zelmarind {
class LineTrace;
}

namespace zelmarind::cli {

struct Options {
  std::string port;             // "1".."8" or a device path
  std::string file;             // .bin or .hex image
  double timeout_seconds = 25;  // for the controller's first answer
  double stall_seconds = 0;     // give up after this long without a frame in mid-write; 0 = never
  bool json = false;
  bool quiet = false;
  std::shared_ptr<LineTrace> trace;        // every event on the line (--trace); null: none
  Language language = Language::kRussian;  // of the messages; the JSON's names stay as they are
};

struct Result {
  int exit_code = 0;
  std::string result;           // "written", "no-answer", "version-refused", ...
  std::string message;          // what went wrong, for the operator, in the chosen language
  std::size_t frames_sent = 0;  // frames put on the line, repeats included
  std::size_t frames_total = 0;
  std::size_t frames_done = 0;  // frames of the list passed so far
  std::size_t bytes = 0;        // image bytes passed so far
  std::size_t retries = 0;      // frames sent again because the controller asked again
  double seconds = 0;
  std::uint8_t image_version = 0;
  std::uint32_t image_sum = 0;
  std::string port;  // the device path, or "COM n (device)"; empty before it is known
  std::string file;
};

// Where the engine reports; the front end prints.
class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void Status(const std::string& text) = 0;
  // `done` of `total` frames have gone out, `bytes` image bytes, after `elapsed` seconds.
  virtual void Progress(std::size_t done, std::size_t total, std::size_t bytes, double elapsed) = 0;
  virtual void Box(const std::string& caption, const std::string& text) = 0;
};

// Maps a port argument ("1".."8" or a path containing '/') to a number or path; false when
// it is neither.
bool ParsePortArgument(const std::string& arg, int& number, std::string& path);

Result RunHeadlessWrite(const Options& options, Reporter& reporter, const std::atomic<bool>& stop);

// The result's name for an exit code ("written", "no-answer", ...), as the JSON gives it.
const char* ResultName(int exit_code);
// A source text: shown through Tr.
inline constexpr const char* kStalledMessage = "Контроллер замолчал посреди записи";

// Appends `text` to `out` as a JSON string, quotes included.
void JsonString(std::string& out, const std::string& text);

// One JSON object describing the result, on one line.
std::string ResultJson(const Result& result);

}  // namespace zelmarind::cli
