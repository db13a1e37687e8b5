// PortWriter over a TComPort and a WriteSession of its own, on a thread of its own.
//
// The writer's thread is the port's main thread: it constructs the port and the session, runs
// the port's hand-overs and the 50 ms tick, and is the only one to touch either. The station's
// thread talks to it through `commands_` and reads `snapshot_`, both under `mutex_`; nothing
// else is shared, so ports never wait for each other.
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "CommPort/com_port.h"
#include "app/cli_writer.h"
#include "app/port_writer.h"
#include "link/exit_codes.h"

namespace zelmarind::station {
namespace {

using Clock = std::chrono::steady_clock;
using cli::kTick;

// Takes what the session tells the operator: the first line of the last box (or else the
// last status text) becomes the reason a write failed. Progress is read from the view.
class SnapshotReporter final : public cli::Reporter {
 public:
  void Status(const std::string& text) override { last_status = text; }
  void Progress(std::size_t, std::size_t, std::size_t, double) override {}
  void Box(const std::string&, const std::string& text) override {
    last_box = text.substr(0, text.find_first_of("\r\n"));
  }
  std::string Reason() const { return last_box.empty() ? last_status : last_box; }
  void Clear() {
    last_box.clear();
    last_status.clear();
  }

  std::string last_box;
  std::string last_status;
};

class SessionPortWriter final : public PortWriter {
 public:
  SessionPortWriter(WriterSettings settings, std::function<void()> changed)
      : settings_(std::move(settings)), changed_(std::move(changed)) {}
  ~SessionPortWriter() override { Close(); }

  bool Open(std::string& error) override {
    thread_ = std::thread([this] { Run(); });
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return open_result_.has_value(); });
    error = open_error_;
    return *open_result_;
  }

  void Start(std::shared_ptr<const StationImage> image) override {
    const std::lock_guard lock(mutex_);
    start_ = std::move(image);
  }

  void Abort() override {
    const std::lock_guard lock(mutex_);
    abort_ = true;
  }

  WriterSnapshot Snapshot() const override {
    const std::lock_guard lock(mutex_);
    return snapshot_;
  }

  void Close() override {
    {
      const std::lock_guard lock(mutex_);
      close_ = true;
    }
    if (thread_.joinable())
      thread_.join();
  }

 private:
  void Publish(const WriterSnapshot& snapshot, bool ended) {
    {
      const std::lock_guard lock(mutex_);
      snapshot_ = snapshot;
    }
    if (ended && changed_)
      changed_();
  }

  // The writer's thread: everything of the port and the session happens here.
  void Run() {
    TComPort port;
    SnapshotReporter reporter;
    cli::HeadlessView view(reporter, Clock::now());
    WriteSession session(port, view);
    bool port_lost = false;
    if (std::string error = cli::OpenHeadlessPort(port, session, reporter, port_lost,
                                                  settings_.number, settings_.device);
        !error.empty()) {
      const std::lock_guard lock(mutex_);
      open_error_ = std::move(error);
      open_result_ = false;
      snapshot_.state = WriterState::Closed;
      cv_.notify_all();
      return;
    }
    {
      const std::lock_guard lock(mutex_);
      open_result_ = true;
      cv_.notify_all();
    }

    WriterSnapshot snap;
    bool running = false;
    Clock::time_point started{};
    std::optional<Clock::time_point> first_frame;
    auto next_tick = Clock::now() + kTick;
    // A station times a unit from its first frame: the wait for the board is not the write's.
    auto update_elapsed = [&](Clock::time_point now) {
      if (!settings_.wait_for_unit) {
        snap.elapsed = std::chrono::duration<double>(now - started).count();
      } else if (first_frame) {
        snap.elapsed = std::chrono::duration<double>(now - *first_frame).count();
      }
    };
    auto end_write = [&](int code, std::string message) {
      update_elapsed(Clock::now());
      running = false;
      snap.exit_code = code;
      snap.message = code == kExitWritten ? std::string() : std::move(message);
      snap.frames_sent = session.FramesSent();
      snap.resends = session.Resends();
      snap.frames_done = view.done();
      snap.bytes = view.bytes();
      ++snap.writes_ended;
      snap.state = WriterState::Idle;
    };

    for (;;) {
      std::shared_ptr<const StationImage> start;
      bool abort = false;
      bool close = false;
      {
        const std::lock_guard lock(mutex_);
        start.swap(start_);
        abort = std::exchange(abort_, false);
        close = close_;
      }
      if (abort)
        start.reset();  // an abort also cancels a start not taken up yet
      bool ended = false;
      if (running && (close || abort)) {
        session.aAbortExecute();
        end_write(kExitAborted, "Interrupted");
        ended = true;
      }
      if (close)
        break;
      if (port_lost && snap.state != WriterState::Lost) {
        if (running) {
          session.SetBusy(false);
          end_write(kExitAborted, "The port went away during the write");
        }
        snap.state = WriterState::Lost;
        Publish(snap, true);
      }
      if (start && !running && !port_lost) {
        session.image().SetImageFileName(start->path);
        session.image().SetImage(start->bytes);
        session.BuildPacketList();
        view.SetTotals(session.packet_list().size(), start->bytes.size());
        reporter.Clear();
        session.TBZapClick(kButtonZap);
        if (settings_.wait_for_unit) {
          session.SetReplyTimeout(0);  // a station waits for the next board as long as it takes
        } else {
          const double ticks = std::ceil(settings_.timeout_seconds * 20.0);
          session.SetReplyTimeout(ticks < 1     ? 1
                                  : ticks > 2e9 ? 2000000000
                                                : static_cast<int>(ticks));
        }
        running = true;
        started = Clock::now();
        first_frame.reset();
        snap.state = WriterState::Waiting;
        snap.frames_total = session.packet_list().size();
        snap.frames_done = snap.frames_sent = snap.resends = snap.bytes = 0;
        snap.elapsed = 0;
      }

      const auto now = Clock::now();
      if (running) {
        if (cli::TickIfDue(session, view, now, next_tick, settings_.stall_seconds) ==
            cli::TickResult::Stalled) {
          session.aAbortExecute();
          end_write(kExitStalled, cli::kStalledMessage);
          ended = true;
        }
        if (running && session.FramesSent() > 0 && !first_frame) {
          first_frame = now;
          snap.state = WriterState::Writing;
        }
        if (running && session.LastOutcome() != WriteOutcome::Running) {
          const int code = ExitCodeFor(session.LastOutcome());
          end_write(code, reporter.Reason());
          ended = true;
        }
        if (running) {
          update_elapsed(now);
          snap.frames_done = view.done();
          snap.frames_sent = session.FramesSent();
          snap.resends = session.Resends();
          snap.bytes = view.bytes();
        }
      } else {
        next_tick = now + kTick;
      }
      Publish(snap, ended);
      port.WaitForHandOvers(
          std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - Clock::now()) +
          std::chrono::milliseconds(1));
    }
    snap.state = WriterState::Closed;
    Publish(snap, false);
    try {
      port.SetActive(false);
    } catch (const PortError&) {
      // The destructor closes it in any case.
    }
  }

  const WriterSettings settings_;
  const std::function<void()> changed_;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<bool> open_result_;
  std::string open_error_;
  std::shared_ptr<const StationImage> start_;
  bool abort_ = false;
  bool close_ = false;
  WriterSnapshot snapshot_;
};

}  // namespace

std::unique_ptr<PortWriter> MakePortWriter(WriterSettings settings, std::function<void()> changed) {
  return std::make_unique<SessionPortWriter>(std::move(settings), std::move(changed));
}

}  // namespace zelmarind::station
