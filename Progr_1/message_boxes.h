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

// Shows an application-modal box with one OK button and no owner window. It stays on top,
// since the window it reports about does and would otherwise hide it.
void ShowModalBox(QMessageBox::Icon icon, const QString& caption, const QString& text);

// The title of the application's error box and of the application itself.
inline constexpr const char* kApplicationTitle = "Zelmarind";

// An error message as the error box shows it: with a full stop when it ends without one.
QString ErrorBoxText(const QString& message);

}  // namespace zelmarind
