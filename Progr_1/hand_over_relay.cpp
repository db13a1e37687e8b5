#include "Progr_1/hand_over_relay.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "Progr_1/form4.h"
#include "Progr_1/window_texts.h"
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
  // ZELMARIND_TRACE=FILE writes every event on the line to FILE, as zelmarind-cli --trace does,
  // up to ZELMARIND_TRACE_LIMIT (as --trace-limit); a file that cannot be made, or a limit that
  // is no size, costs the trace, not the window.
  if (const char* trace = std::getenv("ZELMARIND_TRACE"); trace != nullptr && *trace != '\0') {
    LineTrace::Options options;
    options.language = language_;
    options.teller = "zelmarind: ZELMARIND_TRACE";
    const char* limit = std::getenv("ZELMARIND_TRACE_LIMIT");
    const auto size = limit != nullptr && *limit != '\0' ? LineTrace::ParseSize(limit)
                                                         : std::optional(options.limit);
    if (!size) {
      std::fprintf(stderr, "zelmarind: ZELMARIND_TRACE_LIMIT: %s\n",
                   Tr(language_, window_texts::kBadTraceLimit));
    } else {
      options.limit = *size;
      try {
        driver_.SetTrace(std::make_shared<LineTrace>(trace, std::move(options)));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "zelmarind: ZELMARIND_TRACE: %s\n", ErrorText(e, language_).c_str());
      }
    }
  }
  // Handled from the event loop, not inside the hand-over: the failure branch shows a modal
  // box, and the port thread should not wait in a hand-over for the operator.
  driver_.SetOnPortLost([this](const PortLoss& loss) {
    QMetaObject::invokeMethod(
        this, [this, loss] { OnPortLost(loss); }, Qt::QueuedConnection);
  });
  driver_.SetOnWriteError([this] {
    ShowBoxOutsideHandOver(BoxIcon::Warning, port_texts::kWriteErrorCaption,
                           port_texts::kWriteError);
  });
}

}  // namespace zelmarind
