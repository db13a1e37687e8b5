// A scripted serial line and a recording window for driving WriteSession without either.
#pragma once

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "link/frame.h"
#include "link/write_session.h"

namespace zelmarind::testing {

using Frame = std::vector<std::uint8_t>;

// Records what the tool sends. Like the half-duplex line, every byte sent comes back: it waits
// in `incoming` and arrives with the next delivery unless `echo` is off.
class FakePort : public LinkPort {
 public:
  void Send(std::span<const std::uint8_t> bytes) override {
    sent.emplace_back(bytes.begin(), bytes.end());
    if (echo)
      incoming.insert(incoming.end(), bytes.begin(), bytes.end());
  }
  Bytes TakeReceived() override {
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
class FakeView : public SessionView {
 public:
  void SetStatusText(const std::string& text) override {
    status = text;
    log.push_back("status:" + text);
  }
  void SetZapCaption(const std::string& text) override { zap = text; }
  void SetNameCaption(const std::string& text) override { name = text; }
  void SetVersionCaption(const std::string& text) override { version = text; }
  void SetGaugeMax(int maximum) override { gauge_max = maximum; }
  void SetGaugeProgress(int progress) override { gauge = progress; }
  void ApplyBusy(bool busy, std::size_t, std::size_t) override {
    busy_calls.push_back(busy);
    log.push_back(busy ? "busy" : "idle");
  }
  void ShowPacketListBuilt() override { ++lists_built; }
  void PressStartButton(int button) override { pressed = button; }
  void BringToFront() override {
    if (fail_on_front)
      throw std::runtime_error("window gone");
  }
  void ShowBox(BoxIcon icon, const std::string& caption, const std::string& text) override {
    boxes.push_back({icon, caption, text});
    log.push_back("box");
  }
  void PostClose() override {
    ++closes;
    log.push_back("close");
  }
  void Beep() override { ++beeps; }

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

// The controller's frames.
inline Frame Request(std::uint8_t destination = kToolNode) {
  Frame f = {0x00, destination, kControllerNode, 0x00, RequestFrame, 0x00};
  SealFrame(f);
  return f;
}

inline Frame Ack(std::uint8_t version, std::uint8_t b6, std::uint8_t b7, std::uint8_t b8,
                 std::uint8_t destination = kToolNode) {
  Frame f = {0x00, destination, kControllerNode, 0x00, AckFrame, version, b6, b7, b8, 0x00};
  SealFrame(f);
  return f;
}

// The acknowledgement a content controller sends for `frame`.
inline Frame AckOf(std::span<const std::uint8_t> frame) {
  return Ack(frame[5], frame[6], frame[7], frame[8]);
}

inline Bytes Join(std::initializer_list<Frame> parts) {
  Bytes out;
  for (const Frame& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace zelmarind::testing
