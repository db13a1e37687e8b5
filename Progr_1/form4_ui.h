// Form4Ui: the window's controls, built, placed and switched in one place (the setupUi
// pattern). TForm4 inherits it, so each control is a member of the window under the name the
// window's code and its tests use (Gauge1_ is the control "Gauge1"), while how it is made and
// where it stands is read here. Connecting the controls to the window's handlers is the
// window's own business (form4.cpp).
//
// Threads: GUI thread only, as every widget.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QWidget>
#include <array>

#include "link/line_facts.h"
#include "link/write_session.h"
#include "texts/language.h"

class QAction;

namespace zelmarind {

class ElidedLabel;

struct Form4Ui {
  static constexpr int kTimerInterval = static_cast<int>(kTick.count());  // ms, the session's tick

  // Toolbar positions; the transfer tells its start buttons apart by them.
  enum Position { kOpen, kSave, kZap, kChip, kRead, kEqu, kView, kStop, kButtons };

  // Creates every control and action as a child of `form`, with the texts in `language`,
  // and sizes `form` for its font. The actions are added to `form` itself, so their shortcuts
  // work whatever the state of the buttons and while the toolbar is hidden.
  void SetupUi(QWidget& form, Language language);
  // Places the controls for `form`'s current client size. The labels and the gauge keep their
  // distance to the bottom edge, so a lowered window (the unattended layouts) keeps them in
  // view.
  void LayOutControls(const QWidget& form);
  // After a change of `form`'s font: the scale that lets every fixed text fit, the fixed sizes
  // at that scale, and the layout; a trimmed window keeps its trimmed design height.
  void RescaleForFont(QWidget& form);
  // The buttons and actions as the transfer's states say.
  void ApplyControlStates(const ControlStates& controls);
  void DisableToolbar();

  // Design pixels to screen pixels, from the window font (window_layout.h).
  double layout_scale_ = 1.0;

  QToolBar* TBar_ = nullptr;
  std::array<QToolButton*, kButtons> buttons_{};
  QWidget* TB1_ = nullptr;
  QComboBox* TBComm_ = nullptr;
  QLabel* capZap_ = nullptr;
  ElidedLabel* capName_ = nullptr;
  QLabel* Label1_ = nullptr;
  QLabel* capVer_ = nullptr;
  QProgressBar* Gauge1_ = nullptr;
  QStatusBar* StatusBar1_ = nullptr;
  QTimer* Timer1_ = nullptr;
  QAction* aFileOpen_ = nullptr;
  QAction* aAbort_ = nullptr;
  QAction* aFileSave_ = nullptr;
  QAction* aBurn_ = nullptr;
  QAction* aView_ = nullptr;

 private:
  void CreateControls(QWidget& form, Language language);
  void CreateToolbar(QWidget& form, Language language);
  void CreateActions(QWidget& form, Language language);
};

}  // namespace zelmarind
