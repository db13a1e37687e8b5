// The write transfer: everything the tool decides while it copies an image into the
// controller, with no window, no serial port, no clock and no words of its own.
//
// Threading: single-threaded. Every entry point (the start, the abort, the tick (kTick), the
// two port events, the loads) must be called from one thread, the one that owns the
// WriteSession: in the window the GUI thread, where the port's hand-overs run; in the
// command-line writer the port thread itself. Nothing is locked.
//
// Seams: the session reaches the serial line only through LinkPort and reports only through
// SessionObserver, as events with the progress value; the front ends choose the words, the
// boxes and the enabled states from them. Both are owned by the caller and must outlive the
// session.
//
// Failures: loads throw ImageError (nothing applied); the transfer's entry points do not
// throw, except that an exception thrown by the observer outside frame handling propagates
// out. An exception met while received frames are handled empties the receive buffer and
// reports Fault; the write's state stays as it was at that moment.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "image/image_file.h"
#include "link/line_facts.h"
#include "link/link_port.h"
#include "link/packet_list.h"
#include "link/rx_assembler.h"

namespace zelmarind {

// How the last write ended. Front ends turn it into exit codes and texts.
enum class WriteOutcome {
  None,            // no write was started
  Running,         // started and not ended yet
  Written,         // the final frame went out
  NoAnswer,        // the controller never answered
  VersionRefused,  // the controller refused the image version
  Aborted,         // the operator aborted
  Interrupted,     // ended from outside: another port chosen, the image reloaded
};

// Which of the three start buttons began the transfer; the texts follow it.
enum class StartKind { Write, Read, Compare };

// What happened, for a front end to render. Each event comes with the progress after it.
enum class SessionEvent {
  ControlsChanged,  // busy was switched (or set again): the enabled states may have changed
  Cleared,          // the image and the list were emptied before a file is chosen
  ListBuilt,        // a load built a new packet list: file name, version, frame count
  Started,          // a transfer started; nothing is sent until the controller asks
  FrameSent,        // a frame went out (the final one is followed by Written)
  Written,          // the final frame went out: the write is over
  NoAnswer,         // the first answer did not come in time
  VersionRefused,   // the controller refused the image version
  Aborted,          // the operator aborted (also while idle)
  Fault,            // handling received frames failed; the receive buffer was emptied
};

// The events that end a write: after one of them no more come for it.
constexpr bool EndsWrite(SessionEvent event) noexcept {
  return event == SessionEvent::Written || event == SessionEvent::NoAnswer ||
         event == SessionEvent::VersionRefused || event == SessionEvent::Aborted;
}

// The transfer's state as one value.
struct LinkProgress {
  bool busy = false;
  WriteOutcome outcome = WriteOutcome::None;
  StartKind start = StartKind::Write;
  std::size_t frames_done = 0;   // entries passed: the gauge; all of them once written
  std::size_t frames_total = 0;  // entries in the packet list
  std::size_t frames_sent = 0;   // frames put on the line, repeats included
  std::size_t resends = 0;       // frames sent again because the controller asked again
  std::size_t bytes = 0;         // image bytes carried by the entries passed
  int reply_ticks = 0;           // ticks left for the first answer; 0 when none is awaited
};

// Which controls the operator may use, computed from the session's state in one place.
struct ControlStates {
  bool open = true;
  bool save = false;   // and the save action
  bool write = false;  // the write button
  bool chip = true;
  bool read = true;
  bool compare = false;
  bool view = false;
  bool abort = false;          // the abort action and the stop button
  bool write_pressed = false;  // the write button shows pressed (a transfer runs)
};

// The front end's side of the session. Called on the session's thread, from inside the
// entry point that caused it; must not call back into the session. An exception thrown from
// FrameSent is treated as a failure to handle the frame (Fault follows).
class SessionObserver {
 public:
  virtual ~SessionObserver() = default;
  virtual void OnSessionEvent(SessionEvent event, const LinkProgress& progress) = 0;
};

class WriteSession {
 public:
  static constexpr int kReplyTicks = kFirstAnswerTicks;
  static constexpr std::size_t kRxBufferSize = RxAssembler::kBufferSize;
  static constexpr std::size_t kTxPacketSize = 255;

  WriteSession(LinkPort& port, SessionObserver& observer) : port_(port), observer_(observer) {}
  WriteSession(const WriteSession&) = delete;
  WriteSession& operator=(const WriteSession&) = delete;

  // --- the image and its frames ---
  ImageFile& image() noexcept { return image_; }
  const ImageFile& image() const noexcept { return image_; }
  const PacketList& packet_list() const noexcept { return PacketList_; }
  std::uint8_t ImageVersion() const noexcept { return info_.ImageVersion; }
  std::uint32_t ImageSum() const noexcept { return info_.ImageSum; }
  const std::string& VersionLabel() const noexcept { return info_.VersionLabel; }

  // Empties the file name, the image and the packet list and shows the idle state: what
  // happens before the open dialog is shown.
  void Clear();
  // Names the file and loads it, rebuilding the packet list. Returns false, changing nothing
  // but the name, when the file does not exist. Throws ImageError with nothing else applied.
  bool LoadImage(const std::string& path);
  // Loads image().ImageFileName() again (the change check).
  bool LoadImageFile();
  // Cuts the image into frames and refreshes the view; the last step of every load.
  void BuildPacketList();

  // --- state ---
  bool Busy() const noexcept { return Busy_; }
  // Switches the controls, sets Busy and stops the reply countdown.
  void SetBusy(bool value);
  int ReplyTimeout() const noexcept { return ReplyTimeout_; }
  void SetReplyTimeout(int ticks) noexcept { ReplyTimeout_ = ticks; }
  int PacketIndex() const noexcept { return PacketIndex_; }
  int RxCount() const noexcept { return static_cast<int>(rx_.held()); }
  // The bytes the receive assembler holds, oldest first (for a trace of the line).
  std::span<const std::uint8_t> RxHeld() const noexcept { return rx_.bytes(); }
  WriteOutcome LastOutcome() const noexcept { return Outcome_; }
  std::size_t FramesSent() const noexcept { return frames_sent_; }
  std::size_t Resends() const noexcept { return resends_; }
  LinkProgress Progress() const noexcept;
  ControlStates Controls() const noexcept;
  // Whether the tick (kTick) has anything to do: a transfer, a running countdown or bytes held.
  // A front end may stop its timer while this is false and start it again after any entry
  // point; nothing visible changes.
  bool NeedsTicks() const noexcept { return Busy_ || ReplyTimeout_ > 0 || rx_.held() > 0; }
  // While writing, how many more bytes must come before a frame can be acted on; 0 when none
  // is begun, and when not writing (every byte is then dropped as it comes). A frame that is
  // only skipped (the echo of our own, on a shared line) adds the shortest frame after it:
  // its own last byte changes nothing.
  std::size_t BytesBeforeAction() const noexcept;

  // --- the transfer ---
  // Starts a transfer. Nothing is sent: the tool waits for the controller's first request.
  // May be called again at any time: the write begins afresh from entry 0.
  void Start(StartKind start = StartKind::Write);
  void Abort();
  // One tick (kTick): the reply countdown, then the purge of the receive buffer, which empties
  // it only when no byte was delivered since the previous tick (a frame still arriving is
  // kept; a stale partial frame is dropped within two ticks of its last byte).
  void Tick();
  // The port's events: bytes were received; the transmit queue has drained.
  void OnPortData(std::span<const std::uint8_t> received);
  void OnPortTxEmpty();

 private:
  void ProcessFrames();
  void HandleFrame(std::span<const std::uint8_t> frame, bool& finished);
  void SendPacket();
  void FinishWrite();
  void ReplyCountdown();
  void Emit(SessionEvent event) { observer_.OnSessionEvent(event, Progress()); }

  LinkPort& port_;
  SessionObserver& observer_;

  ImageFile image_;
  PacketList PacketList_;
  PacketListInfo info_;

  bool Busy_ = false;
  // Set by a new packet list, cleared by the next SetBusy: a fresh list offers the write
  // button even when it holds too few frames for a write.
  bool list_fresh_ = false;
  StartKind start_ = StartKind::Write;
  int ReplyTimeout_ = 0;
  int PacketIndex_ = 0;
  WriteOutcome Outcome_ = WriteOutcome::None;
  std::size_t frames_sent_ = 0;
  std::size_t resends_ = 0;

  RxAssembler rx_;
  std::array<std::uint8_t, kTxPacketSize> TxPacket_{};
  std::size_t TxLength_ = 0;
};

}  // namespace zelmarind
