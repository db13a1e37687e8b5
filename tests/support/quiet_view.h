// Test support: a view that shows nothing and keeps only the last status text and box text,
// for tests and fuzz targets that drive a whole write and judge it by its outcome.
#pragma once

#include <string>

#include "link/write_session.h"

namespace zelmarind::test {

class QuietView final : public SessionView {
 public:
  void SetStatusText(const std::string& text) override { status = text; }
  void SetZapCaption(const std::string&) override {}
  void SetNameCaption(const std::string&) override {}
  void SetVersionCaption(const std::string&) override {}
  void SetGaugeMax(int) override {}
  void SetGaugeProgress(int) override {}
  void ApplyBusy(bool, std::size_t, std::size_t) override {}
  void ShowPacketListBuilt() override {}
  void PressStartButton(int) override {}
  void BringToFront() override {}
  void ShowBox(BoxIcon, const std::string&, const std::string& text) override { box = text; }
  void PostClose() override {}
  void Beep() override {}

  std::string status;
  std::string box;
};

}  // namespace zelmarind::test
