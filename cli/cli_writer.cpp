/*
 * Carries out one write of an image to the controller and turns the outcome into a Result and its
 * JSON. RunHeadlessWrite settles the port, loads the image, opens the port and starts the session
 * in that order, so a bad argument or image is reported with the port still closed. Driver
 * callbacks then put texts in a locked queue, while the calling thread loops: it prints them,
 * reads a progress snapshot and decides whether to go on. The loop ends by the session's own
 * outcome, the stop flag, a lost port or a stall.
 */
#include "cli/cli_writer.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "CommPort/com_port.h"
#include "CommPort/port_hint.h"
#include "cli/cli_messages.h"
#include "cli/cli_ports.h"
#include "engine/link_driver.h"
#include "link/exit_codes.h"
#include "texts/session_render.h"
#include "texts/user_texts.h"

namespace zelmarind::cli {
namespace {

using Clock = std::chrono::steady_clock;
// The longest wait for messages in one pass of the main loop, and so roughly the delay before
// `stop` or a stall is noticed.
constexpr auto kRender = std::chrono::milliseconds(50);

// What the port thread leaves for the main thread to print: status changes and boxes. Frames
// themselves leave nothing here; their progress is read from the driver's snapshot.
class Messages {
 public:
  // `caption` matters for boxes; a status leaves it empty.
  struct Message {
    bool box = false;
    std::string caption;
    std::string text;
  };

  // Port thread.
  void Push(Message message) {
    {
      // The lock ends before the notification, so the woken thread does not at once block on a
      // mutex still held here.
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(message));
    }
    changed_.notify_one();
  }
  void PortLost() {
    {
      std::lock_guard lock(mutex_);
      // Never reset: after a loss, later calls to Take return without waiting and report it again.
      lost_ = true;
    }
    changed_.notify_one();
  }
  // Main thread: waits up to `timeout` for something to print, then takes all of it.
  std::vector<Message> Take(Clock::duration timeout, bool& lost) {
    std::unique_lock lock(mutex_);
    // The condition is checked under the lock, so a message pushed before the wait began is not
    // missed and a spurious wake-up does not end the wait.
    changed_.wait_for(lock, timeout, [&] { return !queue_.empty() || lost_; });
    lost = lost_;
    // Hands over the whole batch in order and leaves an empty queue behind, so printing happens
    // without holding the lock.
    return std::exchange(queue_, {});
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Message> queue_;
  bool lost_ = false;
};

}  // namespace

const char* ResultName(int exit_code) {
  switch (exit_code) {
    case kExitWritten:
      return "written";
    case kExitNoAnswer:
      return "no-answer";
    case kExitVersionRefused:
      return "version-refused";
    case kExitAborted:
      return "aborted";
    case kExitUnusable:
      return "unusable";
    case kExitPortNotOpened:
      return "port-not-opened";
    case kExitStalled:
      return "stalled";
    default:
      return "failed";
  }
}

void JsonString(std::string& out, const std::string& text) {
  out += '"';
  for (const char c : text) {
    // Where char is signed, the bytes of Cyrillic UTF-8 are negative and would pass the "< 0x20"
    // test below; as unsigned values they are copied unchanged.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  out += '"';
}

bool ParsePortArgument(const std::string& arg, int& number, std::string& path) {
  // A slash decides for a path, and the number 1 then merely fills the field, as the path is what
  // gets used. When the function returns false, neither output has been touched.
  if (arg.find('/') != std::string::npos) {
    number = 1;
    path = arg;
    return true;
  }
  if (arg.size() == 1 && arg[0] >= '1' && arg[0] <= '8') {
    number = arg[0] - '0';
    path.clear();
    return true;
  }
  return false;
}

Result RunHeadlessWrite(const Options& options, Reporter& reporter, const std::atomic<bool>& stop) {
  const auto start = Clock::now();
  Result result;
  // Absolute, so that the JSON still names the file where it is read later.
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(options.file, ec);
  // Falls back to the name as given if it is empty or cannot be made absolute. Normalizing works
  // on the text alone: "/a/b/../x.bin" becomes "/a/x.bin".
  result.file = ec || options.file.empty() ? options.file : absolute.lexically_normal().string();
  // Fills the shared `result` and returns a copy, so fields set before an early return, such as
  // the file and image data, are kept in it.
  auto finish = [&](int code, std::string message) {
    result.exit_code = code;
    result.result = ResultName(code);
    result.message = std::move(message);
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return result;
  };

  int number = 0;
  std::string path;
  if (!ParsePortArgument(options.port, number, path)) {
    std::string why;
    // Reached for a by-id name or serial number: success leaves the device in `path`, failure the
    // reason in `why`.
    if (!FindPortByName(options.port, ListPorts(), path, why, options.language)) {
      return finish(kExitUnusable, Fill(Tr(options.language, kBadPortMessage), {why}));
    }
    number = 1;
  }

  // The whole protocol runs on the port thread: an acknowledgement is answered by the thread
  // that read it. This thread prints and watches the signals.
  Messages messages;
  const char* last_status = nullptr;  // port thread only
  // Declared after `messages` and `last_status`, which the callbacks hold by reference: locals are
  // destroyed in reverse order, so the driver goes first.
  LinkDriver driver(LinkDriver::Threading::PortThread,
                    [&](SessionEvent event, const LinkProgress& progress) {
                      const auto status = StatusTextFor(event, progress);
                      // Compares pointers, not characters: the same text constant in a row is
                      // queued once. An empty status is not printed but is still remembered, so a
                      // text that returns after it is shown again.
                      if (status && **status != '\0' && *status != last_status)
                        messages.Push({false, {}, *status});
                      if (status)
                        last_status = *status;
                      if (const auto box = BoxFor(event, false))
                        messages.Push({true, box->caption, box->text});
                    });
  driver.SetTrace(options.trace);
  driver.SetOnPortLost([&messages] { messages.PortLost(); });
  driver.SetOnWriteError([&messages] {
    messages.Push({true, port_texts::kWriteErrorCaption, port_texts::kWriteError});
  });

  try {
    if (!driver.LoadImage(options.file))
      return finish(kExitUnusable, MissingImageMessage(options.file, options.language));
  } catch (const ImageError& e) {
    return finish(kExitUnusable, ImageErrorMessage(options.file, e, options.language));
  }
  bool empty = false;
  // The session is reached through Invoke here and below, never directly from this thread. The
  // image's figures are taken now, so they are in the result even if opening the port fails.
  driver.Invoke([&] {
    const WriteSession& session = driver.session();
    empty = session.image().Image().empty();
    result.frames_total = session.packet_list().size();
    result.image_version = session.ImageVersion();
    result.image_sum = session.ImageSum();
  });
  if (empty)
    return finish(kExitUnusable,
                  Tr(options.language, kEmptyImage));  // nothing to write: the port stays closed
  // Set before the attempt to open, because the error message below begins with it.
  result.port = PortName(path, number, path.empty() ? TComPort::DevicePathFor(number) : path);

  try {
    driver.Open(PortChoice{number, path});
  } catch (const PortError& e) {
    return finish(kExitPortNotOpened,
                  result.port + ": " + e.what() + " (" + e.detail(options.language) + ")" +
                      (e.hint(options.language).empty() ? "" : "\n" + e.hint(options.language)));
  }
  if (const std::string note = LatencyTimerNote(options.language, driver.OpenLatencyTimer());
      !note.empty())
    reporter.Status(note);

  // The timeout is counted in ticks of 50 ms, twenty a second: 25 s makes 500. Rounding up and the
  // lower bound give a tiny timeout at least one tick; the upper bound keeps the conversion to int
  // in range.
  const double ticks = std::ceil(options.timeout_seconds * 20.0);
  const int reply_ticks = ticks < 1 ? 1 : ticks > 2e9 ? 2000000000 : static_cast<int>(ticks);
  driver.Invoke([&] {
    driver.session().TBZapClick(StartKind::Write);
    driver.session().SetReplyTimeout(reply_ticks);
  });

  // -1 means the loop has not chosen an exit code, and the session's outcome will supply it.
  int code = -1;
  bool port_lost = false;
  std::string message;
  // No real count has this value, so the first report is made even with 0 frames done.
  std::size_t shown_done = static_cast<std::size_t>(-1);
  std::size_t seen_sent = 0;
  auto last_progress = Clock::now();
  LinkProgress progress;
  for (;;) {
    bool lost = false;
    for (const auto& m : messages.Take(kRender, lost)) {
      if (m.box)
        reporter.Box(m.caption, m.text);
      else
        reporter.Status(m.text);
    }
    progress = driver.Progress();
    const auto now = Clock::now();
    // Counts frames sent rather than frames passed, so repeats also restart the stall clock: a
    // controller that keeps asking again is not silent.
    if (progress.frames_sent != seen_sent) {
      seen_sent = progress.frames_sent;
      last_progress = now;
    }
    if (progress.frames_done != shown_done && progress.outcome != WriteOutcome::None) {
      shown_done = progress.frames_done;
      reporter.Progress(progress.frames_done, progress.frames_total, progress.bytes,
                        std::chrono::duration<double>(now - start).count());
    }
    // Tested before the stop flag, the loss and the stall, so a write that ended in this same pass
    // keeps its own result.
    if (progress.outcome != WriteOutcome::Running)
      break;
    if (stop.load()) {
      driver.Abort();
      code = kExitAborted;
      message = Tr(options.language, "Прервано");
      break;
    }
    if (lost) {
      driver.Invoke([&] { driver.session().SetBusy(false); });
      code = kExitAborted;
      message = Tr(options.language, "Порт пропал во время записи");
      port_lost = true;
      break;
    }
    // The clock applies once a frame has gone out; the wait for the controller's first answer is
    // left to the reply timeout. A limit of 0 turns the check off.
    if (options.stall_seconds > 0 && progress.frames_sent > 0 &&
        now - last_progress > std::chrono::duration<double>(options.stall_seconds)) {
      driver.Abort();
      code = kExitStalled;
      message = Tr(options.language, kStalledMessage);
      break;
    }
  }
  // What the last steps left to print (the no-answer box, the final status). A stall is
  // ended through the abort, whose "aborted by the operator" would be false: the stall's own
  // message says what happened.
  bool lost = false;
  // A zero timeout collects what is queued without waiting; the loss flag is not looked at again,
  // as the loop has already decided.
  for (const auto& m : messages.Take(Clock::duration::zero(), lost)) {
    if (code == kExitStalled)
      continue;
    if (m.box)
      reporter.Box(m.caption, m.text);
    else
      reporter.Status(m.text);
  }
  // Read again because an abort or the last events may have changed the figures since the loop's
  // snapshot.
  progress = driver.Progress();
  if (code < 0)
    code = ExitCodeFor(progress.outcome);
  result.frames_sent = progress.frames_sent;
  result.retries = progress.resends;
  result.frames_done = progress.frames_done;
  result.bytes = progress.bytes;
  finish(code, std::move(message));
  // Must follow finish, which sets the name from the code. The exit code stays kExitAborted;
  // "lost" is how the JSON tells the two cases apart.
  if (port_lost)
    result.result = "lost";  // interrupted as by Ctrl+C, but a cable to check, not a choice
  return result;
}

std::string ResultJson(const Result& r) {
  std::string out = "{\"result\":";
  JsonString(out, r.result);
  out += ",\"exit_code\":" + std::to_string(r.exit_code);
  // Message and port are left out when empty, so a reader must treat both keys as optional.
  if (!r.message.empty()) {
    out += ",\"message\":";
    JsonString(out, r.message);
  }
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f", r.seconds);
  out += ",\"frames\":" + std::to_string(r.frames_sent) +
         ",\"frames_total\":" + std::to_string(r.frames_total) +
         ",\"bytes\":" + std::to_string(r.bytes) + ",\"seconds\":" + seconds +
         ",\"retries\":" + std::to_string(r.retries) +
         ",\"image_version\":" + std::to_string(r.image_version) + ",\"image_sum\":";
  // Written as a string of hexadecimal digits, which keeps leading zeros that a JSON number could
  // not hold.
  JsonString(out, SumText(r.image_sum));
  if (!r.port.empty()) {
    out += ",\"port\":";
    JsonString(out, r.port);
  }
  out += ",\"file\":";
  JsonString(out, r.file);
  out += "}";
  return out;
}

}  // namespace zelmarind::cli
