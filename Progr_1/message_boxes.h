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

// Test hook: with ZELMARIND_TEST_AUTO_ACCEPT_BOXES=1 in the environment, ShowModalBox does not
// show its box but writes "box: <caption>: <text>" as one line to standard error and returns
// as if OK had been pressed. It exists for tests that run the program as a separate process,
// where no one can press OK; operators have no use for it.
inline constexpr const char* kAutoAcceptBoxesVariable = "ZELMARIND_TEST_AUTO_ACCEPT_BOXES";
bool BoxesAutoAccepted();

// Test hook: with ZELMARIND_TEST_ANNOUNCE_BOXES=1 in the environment, ShowModalBox writes
// "box open: <caption>: <text>" as one line to standard error just before its box waits for
// OK, so a test running the program as a process knows when a box is open.
inline constexpr const char* kAnnounceBoxesVariable = "ZELMARIND_TEST_ANNOUNCE_BOXES";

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
