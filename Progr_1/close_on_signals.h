// Closes the window when the process is asked to stop (SIGTERM, SIGINT, SIGHUP), the same way
// as the operator's close: the port is closed, a running write counts as interrupted, and the
// program ends with the exit code of the write. A caller that gives up on an unattended write
// therefore still learns what became of it, instead of seeing the process die by the signal.
//
// Main thread: construct once, after the application object and before its event loop. The
// signal handler only writes one byte to a pipe; the close runs in the event loop.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

class QSocketNotifier;

namespace zelmarind {

class CloseOnSignals : public QObject {
  Q_OBJECT
 public:
  // Installs the handlers. Throws std::system_error when the pipe cannot be made.
  explicit CloseOnSignals(QWidget* window, QObject* parent = nullptr);
  ~CloseOnSignals() override;
  CloseOnSignals(const CloseOnSignals&) = delete;
  CloseOnSignals& operator=(const CloseOnSignals&) = delete;

 private:
  void Drain();

  QPointer<QWidget> window_;
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace zelmarind
