// A scripted serial line and a recording window for driving WriteSession without either. The
// window renders the session's events through the same functions the front ends use.
#pragma once

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "link/frame.h"
#include "link/write_session.h"
#include "texts/session_render.h"
#include "texts/user_texts.h"

namespace zelmarind::testing {

using Frame = std::vector<std::uint8_t>;

// Records what the tool sends. Like the half-duplex line, every byte sent comes back: it waits
// in `incoming` and arrives with the next delivery (TakeIncoming) unless `echo` is off.
class FakePort : public LinkPort {
 public:
  void Send(std::span<const std::uint8_t> bytes) override {
    sent.emplace_back(bytes.begin(), bytes.end());
    if (echo)
      incoming.insert(incoming.end(), bytes.begin(), bytes.end());
  }
  Bytes TakeIncoming() {
    Bytes out;
    out.swap(incoming);
    return out;
  }

  std::vector<Frame> sent;
  Bytes incoming;
  bool echo = true;
};

struct Box {
  BoxIcon icon;
  std::string caption;
  std::string text;
};

// Records what the operator would see. `log` keeps the order of the calls that matter for
// ordering (busy switches, boxes, closes, status texts).
class FakeView : public SessionObserver {
 public:
  void OnSessionEvent(SessionEvent event, const LinkProgress& p) override {
    progress = p;
    switch (event) {
      case SessionEvent::ControlsChanged:
        busy_calls.push_back(p.busy);
        log.push_back(p.busy ? "busy" : "idle");
        break;
      case SessionEvent::Cleared:
        name = texts::kNotSelected;
        break;
      case SessionEvent::ListBuilt:
        if (session != nullptr) {
          name = NameCaption(session->image().ImageFileName());
          version = session->VersionLabel();
        }
        gauge_max = static_cast<int>(p.frames_total);
        ++lists_built;
        break;
      case SessionEvent::Started:
        gauge = 0;
        pressed = static_cast<int>(p.start);
        break;
      case SessionEvent::FrameSent:
        if (fail_on_front)
          throw std::runtime_error("window gone");
        gauge = static_cast<int>(p.frames_done);
        break;
      case SessionEvent::Written:
        gauge = static_cast<int>(p.frames_done);
        break;
      case SessionEvent::Fault:
        ++beeps;
        break;
      default:
        break;
    }
    if (const auto caption = CaptionFor(event, p))
      zap = *caption;
    if (const auto text = StatusTextFor(event, p)) {
      status = *text;
      log.push_back("status:" + status);
    }
    if (const auto box = BoxFor(event, unattended)) {
      boxes.push_back({box->icon, box->caption, box->text});
      log.push_back("box");
    }
    if (ClosesAfter(event, unattended)) {
      ++closes;
      log.push_back("close");
    }
  }

  bool unattended = false;  // a start with a command-line tail: boxes and closes follow
  const WriteSession* session = nullptr;  // for the captions of a load
  LinkProgress progress;
  std::string status, zap, name, version;
  int gauge_max = -1;
  int gauge = -1;
  int pressed = -1;
  int lists_built = 0;
  int closes = 0;
  int beeps = 0;
  bool fail_on_front = false;
  std::vector<bool> busy_calls;
  std::vector<Box> boxes;
  std::vector<std::string> log;
};

inline Bytes Join(std::initializer_list<Frame> parts) {
  Bytes out;
  for (const Frame& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace zelmarind::testing
