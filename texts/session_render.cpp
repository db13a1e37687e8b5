/*
 * Maps each write-session event to operator texts and window behaviour, with no state kept between
 * calls. Status and box texts leave as Russian source strings for the front end to translate,
 * while captions are translated here because their numbers go in after translation. An empty
 * optional means the status or caption stays as it is, or that there is no box.
 */
#include "texts/session_render.h"

#include "texts/user_texts.h"

namespace zelmarind {
namespace {

struct StartTexts {
  const char* status;   // while waiting for the controller's first request
  const char* caption;  // over the gauge
};

// The three start buttons share one transfer; only their words differ.
StartTexts TextsForStart(StartKind start) {
  switch (start) {
    case StartKind::Read:
      return {texts::kReadInit, texts::kRead};
    case StartKind::Compare:
      return {texts::kEquInit, texts::kCompared};
    case StartKind::Write:
      break;
  }
  // Write breaks out to here, so the function returns on every path.
  return {texts::kWriteInit, texts::kWritten};
}

}  // namespace

std::optional<const char*> StatusTextFor(SessionEvent event, const LinkProgress& progress) {
  switch (event) {
    case SessionEvent::Cleared:
      return texts::kChooseFile;
    case SessionEvent::ListBuilt:
      return "";
    case SessionEvent::Started:
      return TextsForStart(progress.start).status;
    // With frames_total 10, kContinues is returned up to frames_done 8; at 9 the sum reaches 10
    // and the status is left alone.
    case SessionEvent::FrameSent:
      // The final frame's text is the one Written sets right after it.
      if (progress.frames_done + 1 >= progress.frames_total)
        return std::nullopt;
      return texts::kContinues;
    case SessionEvent::Written:
      return texts::kFinished;
    case SessionEvent::NoAnswer:
      return texts::kNoAnswerStatus;
    case SessionEvent::VersionRefused:
      return texts::kVersionRefused;
    case SessionEvent::Aborted:
      return texts::kAborted;
    case SessionEvent::ControlsChanged:
    case SessionEvent::Fault:
      break;
  }
  return std::nullopt;
}

std::optional<std::string> CaptionFor(SessionEvent event, const LinkProgress& progress,
                                      Language language) {
  switch (event) {
    case SessionEvent::Started:
      return Tr(language, TextsForStart(progress.start).caption);
    case SessionEvent::FrameSent:
      // Tr must run before Fill, since the catalogue is keyed by the text with {0} and {1} still
      // in it.
      return Fill(Tr(language, texts::kFramesSent),
                  {std::to_string(progress.frames_done), std::to_string(progress.frames_total)});
    case SessionEvent::Written:
      return Tr(language, texts::kAllSent);
    default:
      return std::nullopt;
  }
}

std::string NameCaption(const std::string& file_name) {
  return "\"" + file_name + "\"  ";
}

// A missing answer gets its box in either mode, a finished write only when unattended.
std::optional<BoxText> BoxFor(SessionEvent event, bool unattended) {
  if (event == SessionEvent::NoAnswer)
    return BoxText{BoxIcon::Error, texts::kErrorCaption, texts::kNoAnswerBox};
  if (event == SessionEvent::Written && unattended)
    return BoxText{BoxIcon::Information, texts::kMessageCaption, texts::kFinishedBox};
  return std::nullopt;
}

// Both events also yield a box when unattended. A refused version or an abort leaves even an
// unattended window open.
bool ClosesAfter(SessionEvent event, bool unattended) {
  return unattended && (event == SessionEvent::NoAnswer || event == SessionEvent::Written);
}

}  // namespace zelmarind
