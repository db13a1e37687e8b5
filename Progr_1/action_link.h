// The link between an action and the toolbar buttons that stand for it.
//
// A linked button takes the action's enabled state once, when it is linked. Afterwards, when
// the action's state changes, a button follows only while its own state still equals the
// action's old state; a button the window has set apart keeps its own state. This is what
// keeps a shortcut working while the window greys its button (the write and view actions
// stay enabled while their buttons are switched by the busy state). A button linked with
// QToolButton::setDefaultAction would always follow its action instead.
//
// A click on a linked button triggers the action, which does nothing while the action is
// disabled. Main thread only.
#pragma once

// Private to Progr_1/ (and its tests): the rest of the tree uses the window through
// Progr_1/form4.h and the headers it names, close_on_signals.h and zelmarind_application.h.
#ifndef ZELMARIND_WINDOW_INSIDE
#error "Progr_1/action_link.h is private to Progr_1/"
#endif

#include <QAbstractButton>
#include <QAction>
#include <QList>
#include <QObject>
#include <QPointer>

namespace zelmarind {

class ActionLink : public QObject {
  Q_OBJECT
 public:
  // `action` must outlive the link; the link is a child of `parent`.
  ActionLink(QAction* action, QObject* parent);

  // Gives `button` the action's hint, glyph and enabled state, and routes its clicks.
  void Link(QAbstractButton* button);

 private:
  void ActionEnabledChanged(bool enabled);

  QAction* action_;
  QList<QPointer<QAbstractButton>> buttons_;
};

}  // namespace zelmarind
