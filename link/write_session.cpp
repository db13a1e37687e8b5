#include "link/write_session.h"

#include <algorithm>
#include <cstring>

#include "link/frame.h"

namespace zelmarind {

void WriteSession::aFileOpenBeforeExecute() {
  image_.SetImageFileName({});
  image_.ClearImage();
  PacketList_.clear();
  SetBusy(false);
  view_.SetNameCaption(texts::kNotSelected);
  view_.SetStatusText(texts::kChooseFile);
}

bool WriteSession::LoadImageFile() {
  if (!image_.LoadImageFile())
    return false;
  BuildPacketList();
  return true;
}

void WriteSession::BuildPacketList() {
  info_ = zelmarind::BuildPacketList(image_.Image(), PacketList_);
  view_.SetGaugeMax(static_cast<int>(PacketList_.size()));
  SetBusy(false);
  view_.ShowPacketListBuilt();
  view_.SetNameCaption("\"" + image_.ImageFileName() + "\"  ");
  view_.SetVersionCaption(info_.VersionLabel);
  view_.SetStatusText({});
}

void WriteSession::SetBusy(bool value) {
  view_.ApplyBusy(value, PacketList_.size(), image_.Image().size());
  Busy_ = value;
  ReplyTimeout_ = 0;
  if (!value && Outcome_ == WriteOutcome::Running)
    Outcome_ = WriteOutcome::Interrupted;
}

void WriteSession::TBZapClick(int button) {
  view_.SetGaugeProgress(0);
  SetBusy(true);
  PacketIndex_ = 0;
  switch (button) {
    case kButtonZap:
      view_.SetStatusText(texts::kWriteInit);
      view_.SetZapCaption(texts::kWritten);
      break;
    case kButtonRead:
      view_.SetStatusText(texts::kReadInit);
      view_.SetZapCaption(texts::kRead);
      break;
    case kButtonEqu:
      view_.SetStatusText(texts::kEquInit);
      view_.SetZapCaption(texts::kCompared);
      break;
    default:
      break;
  }
  view_.PressStartButton(button);
  ReplyTimeout_ = kReplyTicks;
  Outcome_ = WriteOutcome::Running;
  frames_sent_ = 0;
  resends_ = 0;
  // An acknowledgement can only confirm a frame of this write: without this, the echo of the
  // previous write's last frame could skip entry 0 of the new one.
  TxLength_ = 0;
}

void WriteSession::aAbortExecute() {
  const bool running = Outcome_ == WriteOutcome::Running;
  SetBusy(false);
  view_.SetStatusText(texts::kAborted);
  if (running)
    Outcome_ = WriteOutcome::Aborted;
}

void WriteSession::Timer1Timer() {
  ReplyCountdown();
  // Bytes come off a 9600 baud line about one a millisecond, so a 50 ms tick often falls in
  // the middle of a frame; emptying the buffer then cuts a good frame and the controller has
  // to time out and ask again. Only a line that stayed quiet for a whole tick leaves a stale
  // piece behind, and that piece is still gone by the second tick after its last byte.
  if (!delivered_since_tick_)
    RxCount_ = 0;
  delivered_since_tick_ = false;
}

void WriteSession::ReplyCountdown() {
  if (ReplyTimeout_ <= 0)
    return;
  if (--ReplyTimeout_ != 0)
    return;
  // A countdown armed without a write (an unattended start stopped by a field that is not a
  // number) still shows its box, but no write ran, so it decides no outcome.
  const bool write_ran = Outcome_ == WriteOutcome::Running;
  view_.SetStatusText(texts::kNoAnswerStatus);
  SetBusy(false);
  if (write_ran)
    Outcome_ = WriteOutcome::NoAnswer;
  view_.ShowBox(BoxIcon::Error, texts::kErrorCaption, texts::kNoAnswerBox);
  if (RunMode_ < kInteractive)
    view_.PostClose();
}

void WriteSession::OnPortTxEmpty() {
  RxCount_ = 0;
}

void WriteSession::OnPortData() {
  const Bytes received = port_.TakeReceived();
  if (!received.empty())
    delivered_since_tick_ = true;
  if (PacketList_.size() < 2 || !Busy_) {
    RxCount_ = 0;
    return;
  }
  std::span<const std::uint8_t> fresh(received);
  // The purges keep the buffer to a few dozen bytes; a delivery that would overflow it
  // (a flood of noise) starts the buffer afresh with the newest bytes.
  if (static_cast<std::size_t>(RxCount_) + fresh.size() > kRxBufferSize) {
    RxCount_ = 0;
    if (fresh.size() > kRxBufferSize)
      fresh = fresh.last(kRxBufferSize);
  }
  if (!fresh.empty()) {  // an empty delivery may carry no buffer at all
    std::memcpy(RxBuffer_.data() + RxCount_, fresh.data(), fresh.size());
    RxCount_ += static_cast<int>(fresh.size());
  }

  // Drop leading bytes until a plausible header leads or too few bytes remain to test one.
  std::size_t skip = 0;
  const auto held = static_cast<std::size_t>(RxCount_);
  while (held - skip > 4 &&
         !PassesHeaderTest(std::span<const std::uint8_t>(RxBuffer_.data() + skip, 5))) {
    ++skip;
  }
  if (skip > 0) {
    std::memmove(RxBuffer_.data(), RxBuffer_.data() + skip, held - skip);
    RxCount_ -= static_cast<int>(skip);
  }

  if (RxBuffer_[3] <= RxCount_) {
    try {
      ProcessFrames();
    } catch (...) {
      // The frame being handled is already off the count and the rest not yet moved; the
      // buffer cannot be trusted, so it goes.
      RxCount_ = 0;
      view_.Beep();
    }
  }
}

void WriteSession::ProcessFrames() {
  for (;;) {
    const std::size_t length = RxBuffer_[3];
    if (length < 4 || length > static_cast<std::size_t>(RxCount_))
      return;
    std::memcpy(RxFrame_.data(), RxBuffer_.data(), length);
    RxCount_ -= static_cast<int>(length);
    bool finished = false;
    HandleFrame(length, finished);
    if (finished)
      return;
    if (RxCount_ > 0) {
      std::memmove(RxBuffer_.data(), RxBuffer_.data() + length, static_cast<std::size_t>(RxCount_));
    }
  }
}

// Handles the frame of `length` bytes in RxFrame_. Fields beyond the frame's own length are
// treated as not matching anything: a short piece never advances, refuses or resends.
void WriteSession::HandleFrame(std::size_t length, bool& finished) {
  if (length < 5)
    return;  // no command byte
  const std::uint8_t command = RxFrame_[4];
  const bool whole_ack = command == AckFrame && length >= 10;

  // The controller's version verdict counts whoever the acknowledgement is addressed to. Byte 5
  // lies inside every frame of 6 bytes or more, so a short acknowledgement is judged too.
  if (command == AckFrame && length >= 6 && RxFrame_[5] != info_.ImageVersion) {
    SetBusy(false);
    view_.SetStatusText(texts::kVersionRefused);
    Outcome_ = WriteOutcome::VersionRefused;
    finished = true;
    return;
  }
  if ((command != RequestFrame && command != AckFrame) || RxFrame_[1] != kToolNode)
    return;

  if (whole_ack && TxLength_ >= 9 &&
      std::equal(RxFrame_.begin() + 6, RxFrame_.begin() + 9, TxPacket_.begin() + 6)) {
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
  view_.BringToFront();
  view_.SetGaugeProgress(PacketIndex_);
  ReplyTimeout_ = 0;
  view_.SetZapCaption("Передано пакетов " + std::to_string(PacketIndex_) + " из " +
                      std::to_string(count));
  if (static_cast<std::size_t>(PacketIndex_) == count - 1) {
    FinishWrite();
    finished = true;
    return;
  }
  view_.SetStatusText(texts::kContinues);
}

void WriteSession::SendPacket() {
  port_.Send(std::span<const std::uint8_t>(TxPacket_.data(), TxLength_));
  ++frames_sent_;
}

void WriteSession::FinishWrite() {
  SetBusy(false);
  view_.SetGaugeProgress(static_cast<int>(PacketList_.size()));
  view_.SetZapCaption(texts::kAllSent);
  view_.SetStatusText(texts::kFinished);
  Outcome_ = WriteOutcome::Written;
  if (RunMode_ < kInteractive) {
    view_.ShowBox(BoxIcon::Information, texts::kMessageCaption, texts::kFinishedBox);
    view_.PostClose();
  }
}

}  // namespace zelmarind
