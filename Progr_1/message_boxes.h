// The modal boxes of the tool: the window's own boxes and the application's error box.
//
// Main thread only. A presenter returns when the operator has closed the box; tests replace
// the presenter to answer boxes without a screen.
#pragma once

#include <QMessageBox>
#include <QString>
#include <functional>

namespace zelmarind {

using BoxPresenter =
    std::function<void(QMessageBox::Icon icon, const QString& caption, const QString& text)>;

// The controller's documentation separates lines with LF CR; a box shows them as lines.
QString BoxLines(const QString& text);

// What the tests that run the window as a process need, where no one can press OK. Off unless
// turned on, and only the test build of the program turns them on (app/window.cmake builds it
// for the tests and never installs it): the program the package installs has no way to.
struct BoxTestHooks {
  // ShowModalBox shows no box but writes "box: <caption>: <text>" as one line to standard
  // error and returns as if OK had been pressed.
  bool auto_accept = false;
  // ShowModalBox writes "box open: <caption>: <text>" as one line to standard error just
  // before its box waits for OK, so a test knows when a box is open.
  bool announce = false;
};
// Kept on the application object; needs it to exist.
void SetBoxTestHooks(const BoxTestHooks& hooks);
bool BoxesAutoAccepted();

// Shows an application-modal box with one OK button and no owner window. It stays on top,
// since the window it reports about does and would otherwise hide it. Once boxes are refused
// (the program is being stopped), returns at once without showing anything.
void ShowModalBox(QMessageBox::Icon icon, const QString& caption, const QString& text);

// From now on ShowModalBox shows nothing: the program is on its way out and no one is there
// to press OK. Kept on the application object; needs it to exist.
void RefuseBoxesFromNowOn();

// The title of the application's error box and of the application itself.
inline constexpr const char* kApplicationTitle = "Zelmarind";

// An error message as the error box shows it: with a full stop when it ends without one.
QString ErrorBoxText(const QString& message);

}  // namespace zelmarind
