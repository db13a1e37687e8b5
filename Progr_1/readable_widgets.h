// Two of the window's controls drawn so that they stay readable whatever they hold.
//
// ElidedLabel keeps its whole text (text() is the caption as set) but shows it cut in the
// middle when it is wider than the label, so a long path still shows its file name; the
// caller puts the whole text in the tooltip. ContrastGauge draws its percentage in white over
// the fill and in the text colour over the rest, so that no part of it is dark on dark.
//
// Threads: GUI thread only, as every widget.
#pragma once

// Private to Progr_1/ (and its tests): the rest of the tree uses the window through
// Progr_1/form4.h and the headers it names, close_on_signals.h and zelmarind_application.h.
#ifndef ZELMARIND_WINDOW_INSIDE
#error "Progr_1/readable_widgets.h is private to Progr_1/"
#endif

#include <QLabel>
#include <QProgressBar>

namespace zelmarind {

class ElidedLabel : public QLabel {
 public:
  using QLabel::QLabel;
  // What the label shows now: the text, or the text cut in the middle with an ellipsis.
  QString ShownText() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

class ContrastGauge : public QProgressBar {
 public:
  using QProgressBar::QProgressBar;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace zelmarind
