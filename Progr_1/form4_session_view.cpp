#include "Progr_1/form4.h"

#include <QApplication>

#include "Progr_1/readable_widgets.h"
#include "Progr_1/utf8_text.h"
#include "Progr_1/window_stacking.h"
#include "texts/user_texts.h"

// What the window shows: the engine's events drawn into the gauge, the captions and the
// status bar, the window's boxes, and the controls' states.

namespace zelmarind {

namespace {

QMessageBox::Icon ToQtIcon(BoxIcon icon) {
  switch (icon) {
    case BoxIcon::Information:
      return QMessageBox::Information;
    case BoxIcon::Warning:
      return QMessageBox::Warning;
    case BoxIcon::Error:
      break;
  }
  return QMessageBox::Critical;
}

}  // namespace

void TForm4::ShowWindowBox(QMessageBox::Icon icon, const QString& caption, const QString& text) {
  // Copied: a box may replace the presenter while it is open.
  const BoxPresenter presenter = presenter_;
  presenter(icon, caption, text);
}

void TForm4::SetStatusText(const std::string& text) {
  DrawPendingFrame();  // the waiting frame said its text first
  StatusBar1_->showMessage(QString::fromStdString(text));
}

QString TForm4::T(const char* text) const {
  return Q(Tr(language_, text));
}

void TForm4::SetZapCaption(const std::string& text) {
  capZap_->setText(QString::fromStdString(text));
  capZap_->adjustSize();
}

void TForm4::SetNameCaption(const std::string& text) {
  // A long path is shown cut in the middle, so its file name stays in view; the tooltip
  // holds it whole.
  capName_->setText(QString::fromStdString(text));
  capName_->setToolTip(capName_->ShownText() == capName_->text() ? QString() : capName_->text());
}

void TForm4::SetVersionCaption(const std::string& text) {
  capVer_->setText(QString::fromStdString(text));
}

void TForm4::OnSessionEvent(SessionEvent event, const LinkProgress& progress) {
  // A frame still waiting for its tick is drawn before what comes after it: an end or a
  // restart then says its own texts over it, and no later tick draws an old frame over them.
  if (event != SessionEvent::FrameSent)
    DrawPendingFrame();
  switch (event) {
    case SessionEvent::ControlsChanged:
      ApplyControls(driver_.Controls());
      break;
    case SessionEvent::Cleared:
      SetNameCaption(Tr(language_, texts::kNotSelected));
      break;
    case SessionEvent::ListBuilt:
      Gauge1_->setMaximum(static_cast<int>(progress.frames_total));
      ApplyControls(driver_.Controls());
      SetNameCaption(NameCaption(driver_.image().ImageFileName()));
      SetVersionCaption(driver_.VersionLabel());
      break;
    case SessionEvent::Started:
      frame_drawn_this_tick_ = false;  // the first frame of a write is drawn at once
      Gauge1_->setValue(0);
      break;
    case SessionEvent::FrameSent:
      // Frames can come every few dozen microseconds; the operator cannot read faster than
      // the timer ticks, so the gauge, the caption and the status are drawn at most once per
      // tick, and a frame in between leaves its progress for the next tick.
      if (frame_drawn_this_tick_) {
        pending_frame_ = progress;
        UpdateTimer();
        return;
      }
      DrawFrame(progress);
      return;
    case SessionEvent::Written:
      Gauge1_->setValue(static_cast<int>(progress.frames_done));
      break;
    case SessionEvent::Fault:
      QApplication::beep();
      break;
    case SessionEvent::NoAnswer:
    case SessionEvent::VersionRefused:
    case SessionEvent::Aborted:
      break;
  }
  if (const auto caption = CaptionFor(event, progress, language_))
    SetZapCaption(*caption);
  if (const auto status = StatusTextFor(event, progress))
    SetStatusText(Tr(language_, *status));
  const bool unattended = RunMode_ < kInteractiveMode;
  const bool close = ClosesAfter(event, unattended);
  if (const auto box = BoxFor(event, unattended)) {
    ShowBoxOutsideHandOver(box->icon, box->caption, box->text, [this, close] {
      if (close)
        PostClose();
    });
  } else if (close) {
    PostClose();
  }
  UpdateTimer();
}

void TForm4::ApplyControls(const ControlStates& c) {
  ApplyControlStates(c);
  if (port_assist_ != nullptr)
    port_assist_->SetWriting(c.abort);  // abort is offered exactly while a write runs
}

void TForm4::DrawPendingFrame() {
  if (pending_frame_)
    DrawFrame(*pending_frame_);
}

void TForm4::DrawFrame(const LinkProgress& progress) {
  pending_frame_.reset();
  frame_drawn_this_tick_ = true;
  BringToFront();
  Gauge1_->setValue(static_cast<int>(progress.frames_done));
  if (const auto caption = CaptionFor(SessionEvent::FrameSent, progress, language_))
    SetZapCaption(*caption);
  if (const auto status = StatusTextFor(SessionEvent::FrameSent, progress))
    SetStatusText(Tr(language_, *status));
  UpdateTimer();
}

void TForm4::BringToFront() {
  RaiseWithoutFocus(*this);
}

void TForm4::ShowBoxOutsideHandOver(BoxIcon icon, const char* caption, const char* text,
                                    std::function<void()> then) {
  auto show = [this, icon, caption, text, then = std::move(then)] {
    ShowWindowBox(ToQtIcon(icon), T(caption), T(text));
    if (then)
      then();
  };
  if (!in_hand_over_) {
    show();
    return;
  }
  // The port thread is waiting for this hand-over to finish; the operator may take minutes.
  QMetaObject::invokeMethod(this, std::move(show), Qt::QueuedConnection);
}

}  // namespace zelmarind
