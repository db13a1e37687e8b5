// Test support: a view that shows nothing and keeps only the last status text and box text,
// for tests and fuzz targets that drive a whole write and judge it by its outcome.
#pragma once

#include <string>

#include "link/write_session.h"
#include "texts/session_render.h"

namespace zelmarind::testing {

class QuietView final : public SessionObserver {
 public:
  void OnSessionEvent(SessionEvent event, const LinkProgress& progress) override {
    if (const auto text = StatusTextFor(event, progress))
      status = *text;
    if (const auto shown = BoxFor(event, false))
      box = shown->text;
  }

  std::string status;
  std::string box;
};

}  // namespace zelmarind::testing
