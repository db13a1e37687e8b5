#include "link/write_session.h"

#include <algorithm>

#include "link/frame.h"

namespace zelmarind {

void WriteSession::Clear() {
  image_.SetImageFileName({});
  image_.ClearImage();
  PacketList_.clear();
  SetBusy(false);
  Emit(SessionEvent::Cleared);
}

bool WriteSession::LoadImage(const std::string& path) {
  image_.SetImageFileName(path);
  return LoadImageFile();
}

bool WriteSession::LoadImageFile() {
  if (!image_.LoadImageFile())
    return false;
  BuildPacketList();
  return true;
}

void WriteSession::BuildPacketList() {
  info_ = zelmarind::BuildPacketList(image_.Image(), PacketList_);
  SetBusy(false);
  list_fresh_ = true;
  Emit(SessionEvent::ListBuilt);
}

LinkProgress WriteSession::Progress() const noexcept {
  LinkProgress p;
  p.busy = Busy_;
  p.outcome = Outcome_;
  p.start = start_;
  p.frames_total = PacketList_.size();
  p.frames_done =
      Outcome_ == WriteOutcome::Written ? p.frames_total : static_cast<std::size_t>(PacketIndex_);
  p.frames_sent = frames_sent_;
  p.resends = resends_;
  const std::size_t image_size = image_.Image().size();
  if (p.frames_total > 0 && p.frames_done + 1 >= p.frames_total)
    p.bytes = image_size;
  else
    p.bytes = std::min(p.frames_done * kMaxDataBytes, image_size);
  p.reply_ticks = ReplyTimeout_;
  return p;
}

ControlStates WriteSession::Controls() const noexcept {
  ControlStates c;
  const bool savable = !image_.Image().empty() && !Busy_;
  c.write = PacketList_.size() > 1 || list_fresh_;
  c.open = !Busy_;
  c.abort = Busy_;
  c.chip = !Busy_;
  c.save = savable;
  c.compare = savable;
  c.view = savable;
  c.read = !Busy_;
  c.write_pressed = Busy_ && start_ == StartKind::Write;
  return c;
}

void WriteSession::SetBusy(bool value) {
  Busy_ = value;
  list_fresh_ = false;
  ReplyTimeout_ = 0;
  if (!value && Outcome_ == WriteOutcome::Running)
    Outcome_ = WriteOutcome::Interrupted;
  Emit(SessionEvent::ControlsChanged);
}

void WriteSession::Start(StartKind start) {
  PacketIndex_ = 0;
  start_ = start;
  frames_sent_ = 0;
  resends_ = 0;
  SetBusy(true);
  ReplyTimeout_ = kReplyTicks;
  Outcome_ = WriteOutcome::Running;
  // An acknowledgement can only confirm a frame of this write: without this, the echo of the
  // previous write's last frame could skip entry 0 of the new one.
  TxLength_ = 0;
  Emit(SessionEvent::Started);
}

void WriteSession::Abort() {
  // The outcome is set before the controls switch, so that no one reading the progress in
  // between sees the write as interrupted.
  if (Outcome_ == WriteOutcome::Running)
    Outcome_ = WriteOutcome::Aborted;
  SetBusy(false);
  Emit(SessionEvent::Aborted);
}

void WriteSession::Tick() {
  ReplyCountdown();
  rx_.Tick();
}

void WriteSession::ReplyCountdown() {
  if (ReplyTimeout_ <= 0)
    return;
  if (--ReplyTimeout_ != 0)
    return;
  // A countdown armed without a write (an unattended start stopped by a field that is not a
  // number) still shows its box, but no write ran, so it decides no outcome.
  if (Outcome_ == WriteOutcome::Running)
    Outcome_ = WriteOutcome::NoAnswer;
  SetBusy(false);
  Emit(SessionEvent::NoAnswer);
}

std::size_t WriteSession::BytesBeforeAction() const noexcept {
  if (!Busy_)
    return 0;
  const std::size_t missing = rx_.Missing();
  const auto command = rx_.FrontCommand();
  // HandleFrame acts on requests and acknowledgements alone; any other frame is passed over.
  if (missing > 0 && command && *command != RequestFrame && *command != AckFrame)
    return missing + kShortestFrame;
  return missing;
}

void WriteSession::OnPortTxEmpty() {
  rx_.ClearEcho();
}

void WriteSession::OnPortData(std::span<const std::uint8_t> received) {
  rx_.Feed(received);
  if (PacketList_.size() < 2 || !Busy_) {
    rx_.Clear();
    return;
  }
  try {
    ProcessFrames();
  } catch (...) {
    // The frame being handled is already off the buffer and the rest cannot be trusted, so
    // it goes.
    rx_.Clear();
    Emit(SessionEvent::Fault);
  }
}

void WriteSession::ProcessFrames() {
  while (const auto frame = rx_.NextFrame()) {
    bool finished = false;
    HandleFrame(*frame, finished);
    if (finished)
      return;
  }
}

// Fields beyond the frame's own length are treated as not matching anything: a short piece
// never advances, refuses or resends.
void WriteSession::HandleFrame(std::span<const std::uint8_t> frame, bool& finished) {
  if (frame.size() < 5)
    return;  // no command byte
  const std::uint8_t command = frame[4];
  const bool whole_ack = command == AckFrame && frame.size() >= 10;

  // The controller's version verdict counts whoever the acknowledgement is addressed to. Byte 5
  // lies inside every frame of 6 bytes or more, so a short acknowledgement is judged too.
  if (command == AckFrame && frame.size() >= 6 && frame[5] != info_.ImageVersion) {
    Outcome_ = WriteOutcome::VersionRefused;
    SetBusy(false);
    Emit(SessionEvent::VersionRefused);
    finished = true;
    return;
  }
  if ((command != RequestFrame && command != AckFrame) || frame[1] != kToolNode)
    return;

  if (whole_ack && TxLength_ >= 9 &&
      std::equal(frame.begin() + 6, frame.begin() + 9, TxPacket_.begin() + 6)) {
    ++PacketIndex_;
  }
  const std::size_t count = PacketList_.size();
  if (static_cast<std::size_t>(PacketIndex_) >= count)
    return;  // list replaced under us

  const auto entry = PacketList_[static_cast<std::size_t>(PacketIndex_)];
  if (TxLength_ == entry.size() && std::equal(entry.begin(), entry.end(), TxPacket_.begin())) {
    ++resends_;
  }
  std::copy(entry.begin(), entry.end(), TxPacket_.begin());
  TxLength_ = entry.size();
  SendPacket();
  Emit(SessionEvent::FrameSent);
  ReplyTimeout_ = 0;
  if (static_cast<std::size_t>(PacketIndex_) == count - 1) {
    FinishWrite();
    finished = true;
  }
}

void WriteSession::SendPacket() {
  port_.Send(std::span<const std::uint8_t>(TxPacket_.data(), TxLength_));
  ++frames_sent_;
}

void WriteSession::FinishWrite() {
  Outcome_ = WriteOutcome::Written;
  SetBusy(false);
  Emit(SessionEvent::Written);
}

}  // namespace zelmarind
