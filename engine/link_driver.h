// LinkDriver: one serial line and the write transfer on it, wired once for every front end.
//
// It owns the TComPort (line settings "9600,E,8,1", the lone zero byte after each opening),
// the write session and its receive assembler. Front ends render the events and the progress
// value it reports; they repeat none of its wiring. Several drivers may live in one process:
// nothing is shared between them.
//
// Threads. The session runs on one thread, "the session thread":
//   - Threading::HandOver: the owner's thread. The port thread hands every event over and
//     waits until it has run there (the window, whose protocol steps run in the GUI thread).
//     The owner calls Tick() every 50 ms while NeedsTicks() holds, and arranges for the
//     port's hand-overs to run (SetWakeup).
//   - Threading::PortThread: the port thread itself. Events are handled on the thread that
//     read them and the 50 ms tick comes from that thread's poll timeout, so an answer never
//     crosses threads. Public calls made from another thread are run on the port thread and
//     waited for.
// Open, Close, Active and the destructor belong to the owner's thread. Progress() and
// WaitUntilEnded() may be called from any thread. Everything else may be called from any
// thread in PortThread mode and from the owner's thread in HandOver mode.
//
// Learning of changes: the listener runs on the session thread for every event, with the
// progress after it; it must not wait for an operator, and may call back into the driver
// (in PortThread mode that call runs at once). A finished write shows as an event (Written,
// NoAnswer, VersionRefused, Aborted) and as an outcome other than Running in Progress();
// WaitUntilEnded blocks until then.
//
// Another write on an open port: StartWrite() again at any time begins from entry 0; the
// image may be loaded again between writes.
//
// Failures: Open throws PortError; LoadImage throws ImageError (nothing applied).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "CommPort/com_port.h"
#include "engine/line_trace.h"
#include "link/write_session.h"

namespace zelmarind {

// Which device to open: a path when one is given, otherwise COM `number`
// (ResolveComDevice, PortNames/port_assignments.h).
struct PortChoice {
  int number = 1;
  std::string path;
};

class LinkDriver final : private SessionObserver, private LinkPort {
 public:
  enum class Threading { HandOver, PortThread };
  using Listener = std::function<void(SessionEvent, const LinkProgress&)>;

  static constexpr const char* kLineSettings = "9600,E,8,1";
  static constexpr std::chrono::milliseconds kTick{50};

  LinkDriver(Threading threading, Listener listener);
  ~LinkDriver() override;
  LinkDriver(const LinkDriver&) = delete;
  LinkDriver& operator=(const LinkDriver&) = delete;

  // --- the line (owner's thread) ---
  // Closes an open port, opens `choice` and wakes the adapter with one zero byte.
  void Open(const PortChoice& choice);
  void Close();
  bool Active() const noexcept { return port_ && port_->Active(); }
  // After Open: a latency timer the adapter's driver kept above 1 ms, read by that opening
  // (its `ms` 0: nothing to say).
  SlowLatencyTimer OpenLatencyTimer() const {
    return port_ ? port_->OpenLatencyTimer() : SlowLatencyTimer{};
  }
  // The port; null once ReleasePort has run.
  TComPort* port() noexcept { return port_.get(); }
  // Closes the port and stops its thread for good, keeping the session and its image (a
  // window on its way out). Nothing of the port runs afterwards; Open is not possible.
  void ReleasePort() noexcept;
  // Session thread: the device went away (the port has closed itself); a write that was
  // running is over. Runs on the session thread.
  void SetOnPortLost(std::function<void()> handler);
  // A write to the device failed. Runs on the thread that sent; must not wait for anyone.
  void SetOnWriteError(std::function<void()> handler);
  // Owner's thread, before Open: writes every event of this line to `trace` (which several
  // drivers may share), named by the device opened; null: none.
  void SetTrace(std::shared_ptr<LineTrace> trace) { trace_ = std::move(trace); }
  // HandOver mode: how the port thread asks the owner to run its hand-overs.
  void SetWakeup(std::function<void()> wakeup) { port_->SetWakeup(std::move(wakeup)); }
  // HandOver mode: runs the hand-overs waiting, as the wake-up asked.
  void RunHandOvers() {
    if (port_)
      port_->RunHandOvers();
  }

  // --- the transfer ---
  bool LoadImage(const std::string& path);
  void StartWrite(StartKind start = StartKind::Write);
  void Abort();
  // The first answer's countdown, in 50 ms ticks (the default is 25 s).
  void SetReplyTimeout(int ticks);
  // HandOver mode: one 50 ms tick. NeedsTicks: whether the owner's timer should run.
  void Tick();
  bool NeedsTicks() const noexcept { return session_.NeedsTicks(); }

  // Any thread: the progress after the latest event.
  LinkProgress Progress() const;
  // Any thread: waits up to `timeout` for the current write to end; true once it has (or
  // when none is running).
  bool WaitUntilEnded(std::chrono::milliseconds timeout) const;

  // Session thread only: the session itself, for what the driver does not forward.
  WriteSession& session() noexcept { return session_; }
  const WriteSession& session() const noexcept { return session_; }

  // Runs `job` on the session thread and returns its result (or rethrows).
  template <class F>
  auto Invoke(F&& job) -> std::invoke_result_t<F&> {
    if (threading_ == Threading::HandOver || !port_ || port_->OnPortThread())
      return job();
    std::packaged_task<std::invoke_result_t<F&>()> task(std::forward<F>(job));
    auto result = task.get_future();
    port_->RunOnPortThread([&task] { task(); });
    return result.get();
  }

 private:
  void OnSessionEvent(SessionEvent event, const LinkProgress& progress) override;
  void Send(std::span<const std::uint8_t> bytes) override;
  // Session thread: the port's events, traced when a trace is set.
  void OnData(std::span<const std::uint8_t> bytes);
  void OnTxEmpty();
  void OnTick();
  void Trace(std::string_view direction, std::span<const std::uint8_t> bytes = {});

  Threading threading_;
  Listener listener_;
  std::function<void()> on_lost_;
  std::unique_ptr<TComPort> port_;
  WriteSession session_;
  std::shared_ptr<LineTrace> trace_;
  std::string trace_name_;    // the device opened, as the trace names it
  std::size_t echo_due_ = 0;  // session thread: bytes of our last send not yet seen back

  mutable std::mutex progress_mutex_;
  mutable std::condition_variable ended_;
  LinkProgress progress_;
};

}  // namespace zelmarind
