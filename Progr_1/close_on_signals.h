// Ends the program when it is asked to stop (SIGTERM, SIGINT, SIGHUP), the same way as the
// operator's close: open boxes and dialogs are closed, the window closes, the port is closed, a
// running write counts as interrupted, and the program ends with the exit code of what became
// of the write. A caller that gives up on an unattended write therefore still learns what
// became of it, instead of seeing the process die by the signal, or stay behind with a box
// nobody will answer and the instance lock held.
//
// The signals are caught from the program's start: a signal that comes before the event loop
// runs (while the window is still being made, or its start-up box waits for OK) is acted on as
// soon as any event loop runs, a box's included.
//
// Main thread. Construct once, first thing in main; call Watch() once the application object
// exists, and SetWindow() once the window does. The signal handler only writes one byte to a
// pipe; the rest runs in the event loop.
#pragma once

#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QWidget>

namespace zelmarind {

class CloseOnSignals : public QObject {
  Q_OBJECT
 public:
  // Installs the handlers. Throws std::system_error when the pipe cannot be made.
  CloseOnSignals();
  ~CloseOnSignals() override;
  CloseOnSignals(const CloseOnSignals&) = delete;
  CloseOnSignals& operator=(const CloseOnSignals&) = delete;

  // Starts acting on signals in the event loops; needs the application object.
  void Watch();
  // The window to close; until it is set, a signal closes only boxes and dialogs.
  void SetWindow(QWidget* window);
  // True once a signal has been acted on: no new box opens, and the window is on its way out.
  bool Requested() const noexcept { return requested_; }

 private:
  void Drain();

  QPointer<QWidget> window_;
  QPointer<QSocketNotifier> notifier_;
  bool requested_ = false;
};

}  // namespace zelmarind
