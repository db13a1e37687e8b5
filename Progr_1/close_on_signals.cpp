#include "Progr_1/close_on_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QSocketNotifier>
#include <array>
#include <cerrno>
#include <system_error>

#include "Progr_1/message_boxes.h"

namespace zelmarind {
namespace {

constexpr std::array kSignals{SIGTERM, SIGINT, SIGHUP};

// The self-pipe: the handler may only make async-signal-safe calls, so it writes one byte and
// the event loop does the rest. One pair per process, as signal dispositions are.
int g_pipe[2] = {-1, -1};

void OnSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

CloseOnSignals::CloseOnSignals() {
  if (g_pipe[0] < 0 && ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe2");
  struct sigaction action {};
  action.sa_handler = OnSignal;
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int number : kSignals)
    ::sigaction(number, &action, nullptr);
}

CloseOnSignals::~CloseOnSignals() {
  // Back to the default: a signal after the window has gone ends the process as usual.
  for (const int number : kSignals)
    ::signal(number, SIG_DFL);
}

void CloseOnSignals::Watch() {
  if (notifier_ != nullptr)
    return;
  // A byte written before now is still in the pipe, so an early signal is seen at the first
  // turn of any event loop. The notifier belongs to the application, so it goes before the
  // event dispatcher it is registered with.
  notifier_ = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, QCoreApplication::instance());
  connect(notifier_, &QSocketNotifier::activated, this, [this] { Drain(); });
}

void CloseOnSignals::SetWindow(QWidget* window) {
  window_ = window;
  if (requested_ && window_)
    window_->close();
}

void CloseOnSignals::Drain() {
  char bytes[64];
  while (::read(g_pipe[0], bytes, sizeof bytes) > 0) {
  }
  requested_ = true;
  // No box may keep the program alive now: none opens from here on, and each open one (a
  // message box, the file or assign dialog) returns as if cancelled. Their event loops end
  // once this handler has returned.
  RefuseBoxesFromNowOn();
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (auto* dialog = qobject_cast<QDialog*>(widget); dialog != nullptr && dialog->isVisible())
      dialog->reject();
  }
  if (window_)
    window_->close();
}

}  // namespace zelmarind
