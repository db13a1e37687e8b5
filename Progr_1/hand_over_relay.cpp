#include "Progr_1/hand_over_relay.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "Progr_1/form4.h"
#include "engine/line_trace.h"
#include "texts/error_texts.h"
#include "texts/user_texts.h"

namespace zelmarind {

void HandOverRelay::Wake() {
  QMetaObject::invokeMethod(
      this,
      [this] {
        if (run_)
          run_();
      },
      Qt::QueuedConnection);
}

void TForm4::ConnectEngine() {
  relay_->Attach([this] {
    in_hand_over_ = true;
    try {
      driver_.RunHandOvers();
    } catch (...) {
      in_hand_over_ = false;
      throw;
    }
    in_hand_over_ = false;
    UpdateTimer();
  });
  driver_.SetWakeup([relay = relay_.get()] { relay->Wake(); });
  // ZELMARIND_TRACE=FILE writes every event on the line to FILE, as zelmarind-cli --trace does;
  // a file that cannot be made costs the trace, not the window.
  if (const char* trace = std::getenv("ZELMARIND_TRACE"); trace != nullptr && *trace != '\0') {
    try {
      driver_.SetTrace(std::make_shared<LineTrace>(trace));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "zelmarind: ZELMARIND_TRACE: %s\n", ErrorText(e, language_).c_str());
    }
  }
  // Handled from the event loop, not inside the hand-over: the failure branch shows a modal
  // box, and the port thread should not wait in a hand-over for the operator.
  driver_.SetOnPortLost([this] {
    QMetaObject::invokeMethod(
        this, [this] { OnPortLost(); }, Qt::QueuedConnection);
  });
  driver_.SetOnWriteError([this] {
    ShowBoxOutsideHandOver(BoxIcon::Warning, port_texts::kWriteErrorCaption,
                           port_texts::kWriteError);
  });
}

}  // namespace zelmarind
