/*
 * Carries out one image write from start to finish and turns its outcome into an exit code, a
 * message and a line of JSON. RunHeadlessWrite loads the image, opens the port through
 * OpenHeadlessPort, starts the session and then loops, alternating TickIfDue with waits for the
 * port's hand-overs. Session, port and view share that one thread; only the stop flag may be set
 * from elsewhere. The image is loaded before the port is opened, so a bad file leaves the line
 * untouched.
 */
#include "app/cli_writer.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "CommPort/com_port.h"
#include "link/exit_codes.h"
#include "link/frame.h"

namespace zelmarind::cli {
namespace {

using Clock = std::chrono::steady_clock;
// 9600 baud, even parity, 8 data bits and 1 stop bit, as the command's usage text promises.
constexpr const char* kLineSettings = "9600,E,8,1";

}  // namespace

// These words end up in the JSON, so changing one breaks scripts that compare it. A code without a
// case of its own becomes "failed".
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
    // Where char is signed, a UTF-8 byte such as 0xD0 is negative and would pass for a control
    // character. As unsigned it is 208 and is copied unchanged.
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

// The handlers are installed before the port is activated, so none is missing when the first event
// comes. They hold references to `session`, `reporter` and `port_lost`, which must stay alive as
// long as the port can call them.
std::string OpenHeadlessPort(TComPort& port, WriteSession& session, Reporter& reporter,
                             bool& port_lost, int number, const std::string& path) {
  port.SetOnData([&session](TComPort&) { session.OnPortData(); });
  port.SetOnTxEmpty([&session](TComPort&) { session.OnPortTxEmpty(); });
  port.SetOnPortLost([&port_lost](TComPort&) { port_lost = true; });
  port.SetOnWriteError(
      [&reporter] { reporter.Box(port_texts::kWriteErrorCaption, port_texts::kWriteError); });
  port.SetSettings(kLineSettings);
  port.SetPortNumber(number);
  if (!path.empty())
    port.SetDeviceOverride(path);
  try {
    port.SetActive(true);
  } catch (const PortError& e) {
    return std::string(e.what()) + " (" + e.detail() + ")";
  }
  // The adapter expects one lone zero byte after every opening.
  const std::uint8_t zero = 0;
  port.Send(std::span<const std::uint8_t>(&zero, 1));
  return {};
}

TickResult TickIfDue(WriteSession& session, const HeadlessView& view,
                     HeadlessView::Clock::time_point now,
                     HeadlessView::Clock::time_point& next_tick, double stall_seconds) {
  if (now < next_tick)
    return TickResult::NotDue;
  session.Timer1Timer();
  // Counts from the planned time, so small delays don't add up: a tick due at 100 ms and run at
  // 103 leaves the next at 150. Run at 170, the 150 is already past and the next becomes 220.
  next_tick += kTick;
  if (next_tick < now)
    next_tick = now + kTick;  // we were held up: don't catch up in bursts
  // Before the first frame, silence is the business of the session's reply timeout, not of this
  // check.
  if (stall_seconds > 0 && session.FramesSent() > 0 &&
      now - view.last_progress() > std::chrono::duration<double>(stall_seconds)) {
    return TickResult::Stalled;
  }
  return TickResult::Ticked;
}

bool ParsePortArgument(const std::string& arg, int& number, std::string& path) {
  // A slash decides for a path before anything else. The number 1 is then a mere filler, as
  // OpenHeadlessPort overrides the device with the path. "9", "10" and "COM1" are refused with
  // both outputs untouched.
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
  // Every return goes through here, so code, name, message and duration agree. Counters not yet
  // filled in stay 0.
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
    return finish(kExitUnusable,
                  "PORT must be 1 to 8 or a device path, not '" + options.port + "'");
  }

  TComPort port;
  HeadlessView view(reporter, start);
  WriteSession session(port, view);

  session.image().SetImageFileName(options.file);
  try {
    if (!session.LoadImageFile())
      return finish(kExitUnusable, "No such file: " + options.file);
  } catch (const ImageError& e) {
    return finish(kExitUnusable, e.what());
  }
  // The totals exist only once the image is loaded, and the view needs them before the first
  // progress call to turn frames into bytes.
  result.frames_total = session.packet_list().size();
  result.image_version = session.ImageVersion();
  result.image_sum = session.ImageSum();
  view.SetTotals(result.frames_total, session.image().Image().size());

  // A plain bool is enough, since the port's handlers run on this thread during the hand-overs.
  bool port_lost = false;
  if (std::string error = OpenHeadlessPort(port, session, reporter, port_lost, number, path);
      !error.empty()) {
    return finish(kExitPortNotOpened, std::move(error));
  }

  session.TBZapClick(kButtonZap);
  // The session counts in 50 ms ticks, 20 to a second: 25 s gives 500, and 0.01 s gives 0.2,
  // rounded up to 1.
  const double ticks = std::ceil(options.timeout_seconds * 20.0);
  // Limited before the cast, because converting a double beyond int's range is undefined.
  session.SetReplyTimeout(ticks < 1 ? 1 : ticks > 2e9 ? 2000000000 : static_cast<int>(ticks));

  auto next_tick = Clock::now() + kTick;
  int code = -1;
  std::string message;
  while (session.LastOutcome() == WriteOutcome::Running) {
    if (stop.load()) {
      session.aAbortExecute();
      code = kExitAborted;
      message = "Interrupted";
      break;
    }
    if (port_lost) {
      session.SetBusy(false);
      code = kExitAborted;
      message = "The port went away during the write";
      break;
    }
    const auto now = Clock::now();
    const TickResult tick = TickIfDue(session, view, now, next_tick, options.stall_seconds);
    if (tick == TickResult::Stalled) {
      session.aAbortExecute();
      code = kExitStalled;
      message = kStalledMessage;
      break;
    }
    if (tick == TickResult::Ticked)
      continue;
    // The cast drops the fraction of a millisecond, so one is added to keep the wait from ending
    // just before the tick and spinning: 12.7 ms left waits 13.
    port.WaitForHandOvers(std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - now) +
                          std::chrono::milliseconds(1));
  }
  // Still -1 when the session ended by itself; a code set by one of the breaks above takes
  // precedence over the session's outcome.
  if (code < 0)
    code = ExitCodeFor(session.LastOutcome());
  // Read after interrupted writes too, so the result tells how far they got.
  result.frames_sent = session.FramesSent();
  result.retries = session.Resends();
  result.frames_done = view.done();
  result.bytes = view.bytes();
  return finish(code, std::move(message));
}

std::string ResultJson(const Result& r) {
  std::string out = "{\"result\":";
  JsonString(out, r.result);
  out += ",\"exit_code\":" + std::to_string(r.exit_code);
  if (!r.message.empty()) {
    out += ",\"message\":";
    JsonString(out, r.message);
  }
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f", r.seconds);
  // to_string promotes the one-byte image version to int, so it is written as a number and not as
  // a character.
  out += ",\"frames\":" + std::to_string(r.frames_sent) +
         ",\"frames_total\":" + std::to_string(r.frames_total) +
         ",\"bytes\":" + std::to_string(r.bytes) + ",\"seconds\":" + seconds +
         ",\"retries\":" + std::to_string(r.retries) +
         ",\"image_version\":" + std::to_string(r.image_version) +
         ",\"image_sum\":" + std::to_string(r.image_sum) + "}";
  return out;
}

}  // namespace zelmarind::cli
