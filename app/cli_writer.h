// The command-line writer's engine: one whole write without a window, driven by 50 ms ticks
// and the port's hand-overs on the calling thread.
//
// Threads: RunHeadlessWrite runs on the calling thread, which becomes the port's main thread;
// `stop` may be set from a signal handler or another thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "CommPort/com_port.h"
#include "link/frame.h"
#include "link/write_session.h"

namespace zelmarind::cli {

struct Options {
  std::string port;             // "1".."8" or a device path
  std::string file;             // .bin or .hex image
  double timeout_seconds = 25;  // for the controller's first answer
  double stall_seconds = 0;     // give up after this long without a frame in mid-write; 0 = never
  bool json = false;
  bool quiet = false;
};

struct Result {
  int exit_code = 0;
  std::string result;           // "written", "no-answer", "version-refused", ...
  std::string message;          // what went wrong, for the operator
  std::size_t frames_sent = 0;  // frames put on the line, repeats included
  std::size_t frames_total = 0;
  std::size_t frames_done = 0;  // frames of the list passed so far
  std::size_t bytes = 0;        // image bytes passed so far
  std::size_t retries = 0;      // frames sent again because the controller asked again
  double seconds = 0;
  std::uint8_t image_version = 0;
  std::uint32_t image_sum = 0;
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

// The session's view for a write without a window: texts and progress go to the reporter,
// the buttons have nothing to switch.
class HeadlessView final : public SessionView {
 public:
  using Clock = std::chrono::steady_clock;

  HeadlessView(Reporter& reporter, Clock::time_point start) : reporter_(reporter), start_(start) {}

  void SetTotals(std::size_t total, std::size_t image_size) {
    total_ = total;
    image_size_ = image_size;
  }
  std::size_t done() const { return done_; }
  std::size_t bytes() const { return BytesFor(done_); }
  Clock::time_point last_progress() const { return last_progress_; }

  void SetStatusText(const std::string& text) override {
    if (!text.empty() && text != status_)
      reporter_.Status(text);
    status_ = text;
  }
  void SetZapCaption(const std::string&) override {}
  void SetNameCaption(const std::string&) override {}
  void SetVersionCaption(const std::string&) override {}
  void SetGaugeMax(int) override {}
  void SetGaugeProgress(int progress) override {
    done_ = progress < 0 ? 0 : static_cast<std::size_t>(progress);
    last_progress_ = Clock::now();
    reporter_.Progress(done_, total_, BytesFor(done_),
                       std::chrono::duration<double>(last_progress_ - start_).count());
  }
  void ApplyBusy(bool, std::size_t, std::size_t) override {}
  void ShowPacketListBuilt() override {}
  void PressStartButton(int) override {}
  void BringToFront() override {}
  void ShowBox(BoxIcon, const std::string& caption, const std::string& text) override {
    reporter_.Box(caption, text);
  }
  void PostClose() override {}
  void Beep() override {}

 private:
  std::size_t BytesFor(std::size_t done) const {
    if (total_ > 0 && done + 1 >= total_)
      return image_size_;
    const std::size_t bytes = done * kMaxDataBytes;
    return bytes < image_size_ ? bytes : image_size_;
  }

  Reporter& reporter_;
  Clock::time_point start_;
  std::string status_;
  std::size_t total_ = 0;
  std::size_t image_size_ = 0;
  std::size_t done_ = 0;
  Clock::time_point last_progress_;
};

// Wires `port` to `session` (received bytes, drained transmitter, a write error shown through
// `reporter`, `port_lost` set when the device goes away), opens COM `number` (or `path` when
// not empty) at the link's line settings and sends the lone zero byte the adapter expects.
// Returns the reason when the port could not be opened, else an empty string. Runs on the
// thread that then runs the port's hand-overs.
std::string OpenHeadlessPort(TComPort& port, WriteSession& session, Reporter& reporter,
                             bool& port_lost, int number, const std::string& path);

inline constexpr auto kTick = std::chrono::milliseconds(50);
inline constexpr const char* kStalledMessage = "The controller fell silent in mid-write";

enum class TickResult { NotDue, Ticked, Stalled };
// Runs the session's 50 ms tick when `next_tick` has come and moves it on, without catching up
// in bursts after a hold-up. Stalled: frames have gone out but the controller has been silent
// for longer than `stall_seconds` (0: never); the caller then aborts the write.
TickResult TickIfDue(WriteSession& session, const HeadlessView& view,
                     HeadlessView::Clock::time_point now,
                     HeadlessView::Clock::time_point& next_tick, double stall_seconds);

// Maps a port argument ("1".."8" or a path containing '/') to a number or path; false when
// it is neither.
bool ParsePortArgument(const std::string& arg, int& number, std::string& path);

Result RunHeadlessWrite(const Options& options, Reporter& reporter, const std::atomic<bool>& stop);

// The result's name for an exit code ("written", "no-answer", ...), as the JSON gives it.
const char* ResultName(int exit_code);
// Appends `text` to `out` as a JSON string, quotes included.
void JsonString(std::string& out, const std::string& text);

// One JSON object describing the result, on one line.
std::string ResultJson(const Result& result);

}  // namespace zelmarind::cli
