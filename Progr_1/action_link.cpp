#include "Progr_1/action_link.h"

namespace zelmarind {

ActionLink::ActionLink(QAction* action, QObject* parent) : QObject(parent), action_(action) {
  connect(action_, &QAction::enabledChanged, this, &ActionLink::ActionEnabledChanged);
}

void ActionLink::Link(QAbstractButton* button) {
  button->setToolTip(action_->toolTip());
  button->setStatusTip(action_->statusTip());
  button->setIcon(action_->icon());
  button->setEnabled(action_->isEnabled());
  connect(button, &QAbstractButton::clicked, action_, [action = action_] { action->trigger(); });
  buttons_.append(button);
}

// Runs only on a real change of the action's state. With two states, a button that stood where
// the action stood takes the new state, and one that stood apart already holds it, so every
// button ends in the new state. What keeps a button set apart is that nothing else moves it:
// not setting the action to the state it has, not a change of its text or hint.
void ActionLink::ActionEnabledChanged(bool enabled) {
  for (const QPointer<QAbstractButton>& button : buttons_) {
    if (button)
      button->setEnabled(enabled);
  }
}

}  // namespace zelmarind
