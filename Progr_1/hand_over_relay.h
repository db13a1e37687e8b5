// HandOverRelay: runs the port's hand-overs on the GUI thread. The port thread's wake-up posts
// a queued call to this object; it lives longer than the port, and forgets the port before the
// port is freed, so a wake-up that races the close never reaches a dead port. Calls still
// queued when the relay itself goes are dropped by Qt with it.
//
// Threads: Wake from any thread; Attach on the GUI thread while no wake-up can run the old
// callback (before the port starts, or after the port has stopped handing over).
#pragma once

// Private to Progr_1/ (and its tests): the rest of the tree uses the window through
// Progr_1/form4.h and the headers it names, close_on_signals.h and zelmarind_application.h.
#ifndef ZELMARIND_WINDOW_INSIDE
#error "Progr_1/hand_over_relay.h is private to Progr_1/"
#endif

#include <QObject>
#include <functional>

namespace zelmarind {

class HandOverRelay : public QObject {
 public:
  void Attach(std::function<void()> run) noexcept { run_ = std::move(run); }
  void Wake();

 private:
  std::function<void()> run_;
};

}  // namespace zelmarind
