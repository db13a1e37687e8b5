// Keeping the window visible over other windows while a write runs, without taking the
// keyboard focus from whatever the operator is typing in.
//
// Main thread only. Called for every frame sent, so it must stay cheap and silent: it changes
// the stacking order only when another visible window covers part of this one, never asks for
// activation, and does nothing on platforms that have no stacking order to change (offscreen,
// minimal), which would otherwise print a warning for every call.
#pragma once

// Private to Progr_1/ (and its tests): the rest of the tree uses the window through
// Progr_1/form4.h and the headers it names, close_on_signals.h and zelmarind_application.h.
#ifndef ZELMARIND_WINDOW_INSIDE
#error "Progr_1/window_stacking.h is private to Progr_1/"
#endif

class QWidget;

namespace zelmarind {

// True when nothing visible lies over any part of `window` (also when the platform cannot
// tell, or has no stacking to speak of).
bool StacksOnTop(const QWidget& window);

// Moves `window` to the top of the stacking order when something covers it; the focus stays
// where it is. Returns whether it restacked.
bool RaiseWithoutFocus(QWidget& window);

}  // namespace zelmarind
