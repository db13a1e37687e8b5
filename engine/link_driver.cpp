#include "engine/link_driver.h"

#include <algorithm>

#include "PortNames/port_naming.h"
#include "link/frame.h"

namespace zelmarind {

LinkDriver::LinkDriver(Threading threading, Listener listener)
    : threading_(threading),
      listener_(std::move(listener)),
      port_(std::make_unique<TComPort>()),
      session_(*this, *this) {
  port_->SetNaming(UserPortNaming());
  port_->SetSettings(kLineSettings);
  port_->SetOnData([this](TComPort&, std::span<const std::uint8_t> bytes) { OnData(bytes); });
  port_->SetOnTxEmpty([this](TComPort&) { OnTxEmpty(); });
  port_->SetOnPortLost([this](TComPort&) {
    if (on_lost_)
      on_lost_();
  });
  if (threading_ == Threading::PortThread) {
    port_->SetDeliverOnPortThread(true);
    port_->SetTicker(
        kTick, [this] { OnTick(); }, [this] { return session_.NeedsTicks(); });
    // At 9600 baud a byte arrives about once a millisecond, and a frame is answered only when
    // whole: waking once a frame instead of once a byte is most of a station's CPU.
    port_->SetFrameRest([this] { return session_.BytesBeforeAction(); });
    port_->SetShortestReply(kShortestFrame);
  }
}

LinkDriver::~LinkDriver() {
  ReleasePort();
}

void LinkDriver::ReleasePort() noexcept {
  // The port thread stops first, while port_ still names the port: a handler running on it
  // may still send through port_.
  if (port_)
    port_->Stop();
  port_.reset();
}

void LinkDriver::Send(std::span<const std::uint8_t> bytes) {
  if (trace_) {
    Trace("tx", bytes);
    echo_due_ = bytes.size();
  }
  if (port_)
    port_->Send(bytes);
}

void LinkDriver::Trace(std::string_view direction, std::span<const std::uint8_t> bytes) {
  trace_->Record(std::chrono::steady_clock::now(), trace_name_, direction, bytes);
}

void LinkDriver::OnData(std::span<const std::uint8_t> bytes) {
  if (trace_) {
    // The shared line brings our own bytes back first; the far end's come after them. A read
    // that begins like an answer to us means the echo is over (or never came).
    static constexpr std::uint8_t kAnswerHead[] = {0x00, kToolNode, kControllerNode};
    if (bytes.size() >= 3 && std::equal(bytes.begin(), bytes.begin() + 3, kAnswerHead))
      echo_due_ = 0;
    const std::size_t echo = std::min(echo_due_, bytes.size());
    echo_due_ -= echo;
    if (echo > 0)
      Trace("echo", bytes.first(echo));
    if (echo < bytes.size())
      Trace("rx", bytes.subspan(echo));
  }
  session_.OnPortData(bytes);
}

void LinkDriver::OnTxEmpty() {
  if (!trace_) {
    session_.OnPortTxEmpty();
    return;
  }
  Trace("drained");
  // The drained queue keeps the head of an answer at the end of what is held and drops the
  // rest before it.
  const std::span<const std::uint8_t> before = session_.RxHeld();
  const Bytes held(before.begin(), before.end());
  session_.OnPortTxEmpty();
  const std::size_t dropped = held.size() - session_.RxHeld().size();
  if (dropped > 0)
    Trace("purge", std::span<const std::uint8_t>(held).first(dropped));
}

void LinkDriver::OnTick() {
  if (trace_)
    Trace("tick");
  session_.Timer1Timer();
}

void LinkDriver::Open(const PortChoice& choice) {
  if (port_->Active())
    port_->SetActive(false);
  port_->SetPortNumber(choice.number);
  port_->SetDeviceOverride(choice.path);
  trace_name_ = port_->DevicePath();
  port_->SetActive(true);
  // The adapter expects one lone zero byte after every opening.
  const std::uint8_t wake = 0;
  Send(std::span<const std::uint8_t>(&wake, 1));
}

void LinkDriver::Close() {
  if (port_)
    port_->SetActive(false);
}

void LinkDriver::SetOnPortLost(std::function<void()> handler) {
  on_lost_ = std::move(handler);
}

void LinkDriver::SetOnWriteError(std::function<void()> handler) {
  port_->SetOnWriteError(std::move(handler));
}

bool LinkDriver::LoadImage(const std::string& path) {
  return Invoke([&] { return session_.LoadImage(path); });
}

void LinkDriver::StartWrite(StartKind start) {
  Invoke([&] { session_.TBZapClick(start); });
}

void LinkDriver::Abort() {
  Invoke([&] { session_.aAbortExecute(); });
}

void LinkDriver::SetReplyTimeout(int ticks) {
  Invoke([&] { session_.SetReplyTimeout(ticks); });
}

void LinkDriver::Tick() {
  OnTick();
}

LinkProgress LinkDriver::Progress() const {
  std::lock_guard lock(progress_mutex_);
  return progress_;
}

bool LinkDriver::WaitUntilEnded(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(progress_mutex_);
  return ended_.wait_for(lock, timeout, [&] { return progress_.outcome != WriteOutcome::Running; });
}

void LinkDriver::OnSessionEvent(SessionEvent event, const LinkProgress& progress) {
  // The listener runs first, so whoever waits for the end (or polls the snapshot) finds what
  // the listener did for the event that ended the write.
  if (listener_)
    listener_(event, progress);
  LinkProgress published = progress;
  bool ended = false;
  {
    std::lock_guard lock(progress_mutex_);
    // The controls switch to idle just before the event that names the end; until that event
    // arrives the write still counts as running. Only an interruption has no event of its own.
    const bool names_end = event == SessionEvent::Written || event == SessionEvent::NoAnswer ||
                           event == SessionEvent::VersionRefused ||
                           event == SessionEvent::Aborted ||
                           progress.outcome == WriteOutcome::Interrupted;
    if (progress_.outcome == WriteOutcome::Running && !names_end)
      published.outcome = WriteOutcome::Running;
    ended =
        progress_.outcome == WriteOutcome::Running && published.outcome != WriteOutcome::Running;
    progress_ = published;
  }
  if (ended)
    ended_.notify_all();
}

}  // namespace zelmarind
