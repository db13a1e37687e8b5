#include "Progr_1/form4.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFont>
#include <QScreen>
#include <QStyle>
#include <QThread>
#include <QTime>
#include <QUrl>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "Progr_1/action_link.h"
#include "Progr_1/command_tail.h"
#include "Progr_1/image_reload.h"
#include "Progr_1/image_save.h"
#include "Progr_1/readable_widgets.h"
#include "Progr_1/text_editor.h"
#include "Progr_1/window_layout.h"
#include "Progr_1/window_stacking.h"
#include "Progr_1/window_texts.h"
#include "Progr_1/zelmarind_application.h"
#include "engine/line_trace.h"
#include "link/exit_codes.h"

// The glyphs live in a resource compiled into this static library; nothing else references
// its registration, so the linker would drop it unless it is asked for by name.
static void RegisterIconResources() {
  Q_INIT_RESOURCE(icons);
}

namespace zelmarind {

namespace wt = window_texts;

// Runs the port's hand-overs on the GUI thread. The port thread's wake-up posts a queued call
// to this object; it lives longer than the port, and forgets the port before the port is
// freed, so a wake-up that races the close never reaches a dead port. Calls still queued
// when the relay itself goes are dropped by Qt with it.
class HandOverRelay : public QObject {
 public:
  void Attach(std::function<void()> run) noexcept { run_ = std::move(run); }
  void Wake() {
    QMetaObject::invokeMethod(
        this,
        [this] {
          if (run_)
            run_();
        },
        Qt::QueuedConnection);
  }

 private:
  std::function<void()> run_;
};

namespace {

QString Q(const char* text) {
  return QString::fromUtf8(text);
}

// The dialogs start where the operators keep their images when such a folder exists here,
// otherwise in the current directory.
QString StartFolder(const char* preferred) {
  const QString folder = Q(preferred);
  return QDir(folder).exists() ? folder : QDir::currentPath();
}

QString RunOpenDialog(QWidget* parent, Language language) {
  QFileDialog dialog(parent, QString(), StartFolder(wt::kOpenFolder),
                     Q(Tr(language, wt::kOpenFilter)));
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setDefaultSuffix(QStringLiteral("bin"));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
    return {};
  return dialog.selectedFiles().constFirst();
}

QString RunSaveDialog(QWidget* parent, Language language) {
  const QString folder = StartFolder(wt::kSaveFolder);
  QFileDialog dialog(parent, QString(), folder, Q(Tr(language, wt::kSaveFilter)));
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setDefaultSuffix(QStringLiteral("bin"));
  dialog.selectFile(QDir(folder).filePath(QString::fromLatin1(wt::kSaveName)));
  // Overwriting is confirmed by the dialog itself (QFileDialog asks unless told not to).
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
    return {};
  return dialog.selectedFiles().constFirst();
}

QMessageBox::Icon ToQtIcon(BoxIcon icon) {
  switch (icon) {
    case BoxIcon::Information:
      return QMessageBox::Information;
    case BoxIcon::Warning:
      return QMessageBox::Warning;
    case BoxIcon::Error:
      break;
  }
  return QMessageBox::Critical;
}

}  // namespace

TForm4::TForm4(std::string cmd_params, Seams seams, QWidget* parent)
    : TForm4(std::move(cmd_params), std::move(seams), PortAssist::Seams{}, parent) {}

TForm4::TForm4(std::string cmd_params, Seams seams, PortAssist::Seams ports, QWidget* parent)
    : QWidget(parent),
      CmdParams_(std::move(cmd_params)),
      language_(seams.language),
      relay_(std::make_unique<HandOverRelay>()),
      driver_(LinkDriver::Threading::HandOver,
              [this](SessionEvent event, const LinkProgress& progress) {
                OnSessionEvent(event, progress);
              }) {
  setObjectName(QStringLiteral("Form4"));
  SetBoxPresenter(std::move(seams.boxes));
  SetOpenDialog(std::move(seams.open_dialog));
  SetSaveDialog(std::move(seams.save_dialog));
  SetEditorLauncher(std::move(seams.editor));
  CreateControls();
  CreateActions();
  LayOutControls();
  port_assist_ = new PortAssist(
      TBComm_, this, language_,
      {[this] {
         const int index = TBComm_->currentIndex();
         return index >= 0 ? index + 1 : (ComPort() ? ComPort()->PortNumber() : 1);
       },
       [this] { return ComPort() && ComPort()->Active(); }, [this] { return session().Busy(); },
       [this](int number, const std::string& status) {
         TBComm_->hidePopup();
         TBComm_->setCurrentIndex(number - 1);
         status_after_open_ = status;
         TBCommChange();
       },
       [this](const std::string& text) { SetStatusText(text); },
       [this](const std::string& text) {
         ShowWindowBox(QMessageBox::Warning, Q(wt::kCaption), QString::fromStdString(text));
       }},
      std::move(ports.catalogue), std::move(ports.chooser));
  // Only the dumps this window wrote, and only while each is still the file written: a
  // "tmp.tmp" that merely shares the name is someone else's.
  AddCloseStep([this] {
    for (const DumpFile& dump : dumps_)
      RemoveOwnDump(dump);
    dumps_.clear();
  });
  // The application's activation, not the window's: it comes once at start and on each return
  // from another program, but not when the focus moves between this window and its own boxes
  // and dialogs.
  activation_ = connect(qApp, &QGuiApplication::applicationStateChanged, this,
                        [this](Qt::ApplicationState state) {
                          if (state == Qt::ApplicationActive)
                            ApplicationEvents1Activate();
                        });
  FormCreate();
}

TForm4::~TForm4() {
  FreePort();
}

void TForm4::SetBoxPresenter(BoxPresenter presenter) {
  presenter_ = presenter ? std::move(presenter) : BoxPresenter(ShowModalBox);
}

void TForm4::SetOpenDialog(OpenDialog dialog) {
  open_dialog_ =
      dialog ? std::move(dialog) : OpenDialog([this] { return RunOpenDialog(this, language_); });
}

void TForm4::SetSaveDialog(SaveDialog dialog) {
  save_dialog_ =
      dialog ? std::move(dialog) : SaveDialog([this] { return RunSaveDialog(this, language_); });
}

void TForm4::SetEditorLauncher(EditorLauncher editor) {
  // Without a program for text files the operator is told where the dump is.
  editor_ = editor ? std::move(editor) : EditorLauncher([this](const QString& path) {
    OpenDumpInEditor(path, presenter_, OpenWithDesktop, language_);
  });
}

void TForm4::AddCloseStep(std::function<void()> step) {
  close_steps_.push_back(std::move(step));
}

void TForm4::CreateControls() {
  setWindowTitle(Q(wt::kCaption));
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint |
                 Qt::MSWindowsFixedSizeDialogHint);
  QFont font(QStringLiteral("Sans Serif"), 8);
  font.setStyleHint(QFont::SansSerif);
  setFont(font);
  layout_scale_ = LayoutScale(font);
  setFixedSize(Scaled(kClientWidth, layout_scale_), Scaled(kClientHeight, layout_scale_));

  capZap_ = new QLabel(this);
  capZap_->setObjectName(QStringLiteral("capZap"));
  capName_ = new ElidedLabel(T(texts::kNotSelected), this);
  capName_->setObjectName(QStringLiteral("capName"));
  Label1_ = new QLabel(T(wt::kFileLabel), this);
  Label1_->setObjectName(QStringLiteral("Label1"));

  Gauge1_ = new ContrastGauge(this);
  Gauge1_->setObjectName(QStringLiteral("Gauge1"));
  Gauge1_->setToolTip(T(wt::kGaugeHint));
  Gauge1_->setRange(0, 100);
  Gauge1_->setValue(0);
  Gauge1_->setTextVisible(true);
  Gauge1_->setFormat(QStringLiteral("%p%"));
  Gauge1_->setAlignment(Qt::AlignCenter);
  // The gauge's colours: red frame, blue fill on white; its text is white over the fill.
  Gauge1_->setStyleSheet(QStringLiteral(
      "QProgressBar { border: 1px solid red; background-color: white; color: black; }"
      "QProgressBar::chunk { background-color: blue; }"));

  capVer_ = new QLabel(Q(wt::kVersionLabel), this);
  capVer_->setObjectName(QStringLiteral("capVer"));
  QFont bold = capVer_->font();
  bold.setBold(true);
  capVer_->setFont(bold);

  TBar_ = new QToolBar(this);
  TBar_->setObjectName(QStringLiteral("TBar"));
  TBar_->setMovable(false);
  TBar_->setFloatable(false);
  TBar_->setIconSize(QSize(16, 16));
  TBar_->setToolButtonStyle(Qt::ToolButtonIconOnly);

  struct ButtonSpec {
    const char* name;
    const char* hint;
    bool checkable;
  };
  static constexpr std::array<ButtonSpec, kButtons> kSpecs{{
      {"TBOpen", wt::kOpenHint, false},
      {"TBSave", wt::kSaveHint, false},
      {"TBZap", wt::kBurnHint, true},
      {"TBChip", wt::kChipHint, false},
      {"TBRead", wt::kReadHint, true},
      {"TBEqu", wt::kEquHint, true},
      {"TBVive", wt::kViewHint, false},
      {"TBStop", wt::kAbortHint, false},
  }};
  for (std::size_t i = 0; i < kSpecs.size(); ++i) {
    auto* button = new QToolButton(TBar_);
    button->setObjectName(Q(kSpecs[i].name));
    button->setToolTip(T(kSpecs[i].hint));
    button->setCheckable(kSpecs[i].checkable);
    button->setAutoRaise(true);
    button->setFixedSize(Scaled(23, layout_scale_), Scaled(22, layout_scale_));
    TBar_->addWidget(button);
    buttons_[i] = button;
  }
  QStyle* st = style();
  RegisterIconResources();
  buttons_[kChip]->setIcon(QIcon(QStringLiteral(":/icons/chip.xpm")));
  buttons_[kRead]->setIcon(st->standardIcon(QStyle::SP_ArrowUp));
  buttons_[kEqu]->setIcon(QIcon(QStringLiteral(":/icons/compare.xpm")));

  TB1_ = new QWidget(TBar_);
  TB1_->setObjectName(QStringLiteral("TB1"));
  TB1_->setFixedWidth(Scaled(17, layout_scale_));
  TB1_->setEnabled(false);
  TBar_->addWidget(TB1_);

  TBComm_ = new QComboBox(TBar_);
  TBComm_->setObjectName(QStringLiteral("TBComm"));
  TBComm_->setToolTip(T(wt::kPortHint));
  TBComm_->setEditable(false);
  TBComm_->setFixedSize(Scaled(60, layout_scale_), Scaled(21, layout_scale_));
  TBComm_->setMaxVisibleItems(4);
  for (int n = 1; n <= kPortCount; ++n)
    TBComm_->addItem(QStringLiteral("COM %1").arg(n));  // PortAssist gives each its tooltip
  TBComm_->setCurrentIndex(0);
  TBar_->addWidget(TBComm_);
  // activated: the operator's choice only, also of the item already shown (which reopens
  // it); the failure branch empties the box without opening anything.
  connect(TBComm_, &QComboBox::activated, this, [this] { TBCommChange(); });

  StatusBar1_ = new QStatusBar(this);
  StatusBar1_->setObjectName(QStringLiteral("StatusBar1"));
  StatusBar1_->setSizeGripEnabled(false);

  Timer1_ = new QTimer(this);
  Timer1_->setObjectName(QStringLiteral("Timer1"));
  Timer1_->setInterval(kTimerInterval);
  connect(Timer1_, &QTimer::timeout, this, [this] {
    ++timer_ticks_;
    Timer1Timer();
  });
  // Started by UpdateTimer when there is work for it.
}

void TForm4::CreateActions() {
  QStyle* st = style();
  const auto make = [this](const char* name, const char* hint, const QIcon& icon,
                           QKeyCombination key, bool enabled) {
    auto* action = new QAction(icon, T(hint), this);
    action->setObjectName(Q(name));
    action->setToolTip(T(hint));
    action->setStatusTip(T(hint));
    action->setShortcut(QKeySequence(key));
    action->setShortcutContext(Qt::WindowShortcut);
    action->setEnabled(enabled);
    // On the window itself, so the shortcuts act whatever the state of the buttons and also
    // while the toolbar is hidden.
    addAction(action);
    return action;
  };
  aFileOpen_ = make("aFileOpen", wt::kOpenHint, st->standardIcon(QStyle::SP_DialogOpenButton),
                    Qt::CTRL | Qt::Key_O, true);
  aAbort_ = make("aAbort", wt::kAbortHint, st->standardIcon(QStyle::SP_BrowserStop),
                 Qt::CTRL | Qt::Key_A, false);
  aFileSave_ = make("aFileSave", wt::kSaveHint, st->standardIcon(QStyle::SP_DialogSaveButton),
                    Qt::CTRL | Qt::Key_S, true);
  aBurn_ = make("aBurn", wt::kBurnHint, st->standardIcon(QStyle::SP_ArrowDown),
                Qt::CTRL | Qt::Key_B, true);
  aView_ = make("aView", wt::kViewHint, st->standardIcon(QStyle::SP_FileDialogContentsView),
                Qt::CTRL | Qt::Key_V, true);

  const auto link = [this](QAction* action, Position position) {
    (new ActionLink(action, this))->Link(buttons_[static_cast<std::size_t>(position)]);
  };
  link(aFileOpen_, kOpen);
  link(aFileSave_, kSave);
  link(aBurn_, kZap);
  link(aView_, kView);
  link(aAbort_, kStop);

  connect(aFileOpen_, &QAction::triggered, this, [this] { aFileOpenExecute(); });
  connect(aAbort_, &QAction::triggered, this, [this] { session().aAbortExecute(); });
  connect(aBurn_, &QAction::triggered, this, [this] { session().TBZapClick(StartKind::Write); });
  connect(aView_, &QAction::triggered, this, [this] { TBViveClick(); });
  connect(aFileSave_, &QAction::triggered, this, [this] { aFileSaveExecute(); });
  // Read and compare keep their places, hints and states, but start nothing: the transfer
  // behind them would write the image into the controller the operator asked to read.
  connect(buttons_[kRead], &QToolButton::clicked, this,
          [this] { UnsupportedClick(buttons_[kRead]); });
  connect(buttons_[kEqu], &QToolButton::clicked, this,
          [this] { UnsupportedClick(buttons_[kEqu]); });
}

// Places the controls for the current client size. The labels and the gauge keep their
// distance to the bottom edge, so a lowered window (the unattended layouts) keeps them in view.
void TForm4::LayOutControls() {
  const auto s = [this](int design) { return Scaled(design, layout_scale_); };
  const int w = width();
  const int h = height();
  const int dy = h - s(kClientHeight);
  const int dw = w - s(kClientWidth);
  TBar_->setGeometry(0, 0, w, s(26));
  StatusBar1_->setGeometry(0, h - s(19), w, s(19));
  capZap_->move(s(11), s(51) + dy);
  capZap_->adjustSize();
  capName_->setGeometry(s(56), s(32) + dy, s(273) + dw, s(17));
  Label1_->setGeometry(s(8), s(32) + dy, s(49), s(17));
  Gauge1_->setGeometry(s(8), s(72) + dy, s(363) + dw, s(18));
  capVer_->setGeometry(s(334), s(32) + dy, s(41), s(17));
}

// A new window font (a desktop with other font settings) redraws the layout at the scale
// that lets every fixed text fit; a trimmed window stays trimmed.
void TForm4::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() != QEvent::FontChange || TBComm_ == nullptr)
    return;
  const int design_height = static_cast<int>(std::lround(height() / layout_scale_));
  layout_scale_ = LayoutScale(font());
  const auto s = [this](int design) { return Scaled(design, layout_scale_); };
  for (QToolButton* button : buttons_)
    button->setFixedSize(s(23), s(22));
  TB1_->setFixedWidth(s(17));
  TBComm_->setFixedSize(s(60), s(21));
  setFixedSize(s(kClientWidth), s(design_height));
  LayOutControls();
}

void TForm4::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  LayOutControls();
}

void TForm4::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (centred_)
    return;
  centred_ = true;
  if (const QScreen* desktop = screen()) {
    const QRect area = desktop->availableGeometry();
    move(area.center() - QPoint(width() / 2, height() / 2));
  }
}

void TForm4::FormCreate() {
  relay_->Attach([this] {
    in_hand_over_ = true;
    try {
      driver_.RunHandOvers();
    } catch (...) {
      in_hand_over_ = false;
      throw;
    }
    in_hand_over_ = false;
    UpdateTimer();
  });
  driver_.SetWakeup([relay = relay_.get()] { relay->Wake(); });
  // ZELMARIND_TRACE=FILE writes every event on the line to FILE, as zelmarind-cli --trace does;
  // a file that cannot be made costs the trace, not the window.
  if (const char* trace = std::getenv("ZELMARIND_TRACE"); trace != nullptr && *trace != '\0') {
    try {
      driver_.SetTrace(std::make_shared<LineTrace>(trace));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "zelmarind: ZELMARIND_TRACE: %s\n", e.what());
    }
  }
  // Handled from the event loop, not inside the hand-over: the failure branch shows a modal
  // box, and the port thread should not wait in a hand-over for the operator.
  driver_.SetOnPortLost([this] {
    QMetaObject::invokeMethod(
        this, [this] { OnPortLost(); }, Qt::QueuedConnection);
  });
  driver_.SetOnWriteError([this] {
    ShowBoxOutsideHandOver(BoxIcon::Warning, port_texts::kWriteErrorCaption,
                           port_texts::kWriteError);
  });
  RunMode_ = kInteractiveMode;
  session().SetBusy(false);
  const std::string port_notes = port_assist_->StartNotes();
  if (CmdParams_.empty()) {
    TBCommChange();
    // After the open, whose outcome would otherwise overwrite it.
    if (!port_notes.empty()) {
      QMetaObject::invokeMethod(
          this, [this, port_notes] { SetStatusText(port_notes); }, Qt::QueuedConnection);
    }
    return;
  }
  // A field that is not a number, or a file that fails to load, ends the unattended start
  // but not the window: the operator reads the error and can go on by hand.
  try {
    if (!StartAutoMode())
      PostClose();
  } catch (const std::exception& error) {
    start_exit_code_ = kExitUnusable;
    ReportError(error);
  }
}

bool TForm4::StartAutoMode() {
  session().SetReplyTimeout(WriteSession::kReplyTicks);
  UpdateTimer();
  // Named before the numbers are converted, so a window left open by a conversion error
  // still knows the file the caller meant.
  session().image().SetImageFileName(CutCommandTail(CmdParams_).file);
  start_exit_code_ = kExitUnusable;
  const AutoStartPlan plan = PlanAutoStart(CmdParams_, ImageFile::FileExists);
  if (plan.action == AutoStartAction::Close) {
    start_exit_code_ = plan.exit_code;
    PrintTailRejection(CmdParams_, plan);
    return false;
  }
  RunMode_ = plan.mode;

  // The steps of a port change, but the port is opened now rather than from the event loop:
  // the write is started before FormCreate returns, and it needs the line.
  {
    const QSignalBlocker detached(TBComm_);
    TBComm_->setCurrentIndex(plan.port - 1);
    try {
      if (ComPort()->Active()) {
        try {
          ComPort()->SetActive(false);
        } catch (const std::exception&) {
          // The chosen port is opened all the same.
        }
      }
      QThread::msleep(kPortSettleMs);
      WMOpenPort(ComPort()->PortNumber() - 1);
    } catch (const std::exception&) {
      // The failure branch has already told the operator; the test below decides.
    }
  }
  if (!ComPort()->Active()) {
    start_exit_code_ = kExitPortNotOpened;
    return false;
  }
  session().SetBusy(false);
  LoadAutoModeFile(session().image().ImageFileName());
  TrimForMode(plan.mode);
  // The write starts as if TBZap had been pressed, whatever its enabled state: an image of
  // one frame or none is started too.
  aBurn_->trigger();
  return true;
}

// The load of the open action's accept step, but a failure is left to the caller: in the
// unattended start it ends the start, not only the load.
void TForm4::LoadAutoModeFile(const std::string& file_name) {
  session().LoadImage(file_name);
}

void TForm4::TrimForMode(int mode) {
  if (!ToolbarShownInMode(mode))
    TBar_->hide();  // the port box goes with it; the shortcuts live on the window and stay
  // The labels and the gauge keep their distance to the bottom edge (LayOutControls), so
  // lowering the window cuts from the top.
  setFixedSize(width(), Scaled(TrimmedClientHeight(mode), layout_scale_));
}

int TForm4::ExitCode() const noexcept {
  if (CmdParams_.empty())
    return kExitWritten;
  if (session().LastOutcome() != WriteOutcome::None)
    return ExitCodeFor(session().LastOutcome());
  return start_exit_code_;
}

void TForm4::DisableToolbar() {
  for (QToolButton* button : buttons_)
    button->setEnabled(false);
}

void TForm4::TBCommChange() {
  if (ComPort() && ComPort()->Active()) {
    try {
      ComPort()->SetActive(false);
    } catch (const std::exception&) {
      // The new port is opened all the same.
    }
  }
  // Give the adapter time to let go of the line before another port drives it.
  QThread::msleep(kPortSettleMs);
  const int previous = ComPort() ? ComPort()->PortNumber() - 1 : -1;
  QMetaObject::invokeMethod(
      this, [this, previous] { WMOpenPort(previous); }, Qt::QueuedConnection);
}

void TForm4::WMOpenPort(int previous_index) {
  if (!ComPort())
    return;  // the window closed before the open came round
  try {
    // Said once, by the open it was meant for.
    const std::string status = std::exchange(status_after_open_, {});
    driver_.Open(PortChoice{TBComm_->currentIndex() + 1, {}});
    SetStatusText(status);
    session().SetBusy(false);
  } catch (const PortError& error) {
    // Below the fixed text: which device COM n is and why it did not open (absent, held by
    // another program, not permitted), what the hint says to do about it, and the way to
    // point COM n at another device.
    const int number = TBComm_->currentIndex() + 1;
    PortFailure(previous_index,
                "COM " + std::to_string(number) + " (" + TComPort::DevicePathFor(number) +
                    "): " + error.what(),
                error.hint(language_));
  } catch (const std::exception&) {
    PortFailure(previous_index);
  }
}

void TForm4::PortFailure(int previous_index, const std::string& cause, const std::string& hint) {
  TBComm_->setCurrentIndex(-1);
  DisableToolbar();
  QString text = T(wt::kBadPort);
  if (!cause.empty())
    text += QStringLiteral("\n\n") + QString::fromStdString(cause);
  if (!hint.empty())
    text += QStringLiteral("\n\n") + QString::fromStdString(hint);
  text += QStringLiteral("\n\n") + T(wt::kAssignShortcut);
  ShowWindowBox(QMessageBox::Critical, T(texts::kErrorCaption), text);
  if (!ComPort())
    return;  // closed while the box was open
  ComPort()->SetPortNumber(previous_index + 1);
  TBComm_->showPopup();
  SetStatusText(Tr(language_, wt::kChoosePort));
}

// The device went away under us (an adapter unplugged): the port has closed itself. Treated
// as a port that failed to open, and a running write cannot go on without a line.
void TForm4::OnPortLost() {
  if (!ComPort())
    return;
  if (session().Busy())
    session().SetBusy(false);
  PortFailure(ComPort()->PortNumber() - 1);
}

void TForm4::UnsupportedClick(QToolButton* button) {
  button->setChecked(false);
  SetStatusText(Tr(language_, wt::kUnsupported));
}

void TForm4::aFileOpenExecute() {
  session().aFileOpenBeforeExecute();
  const QString chosen = open_dialog_();
  if (chosen.isEmpty())
    return;
  // The current directory follows the file chosen; the buffer dump is written there.
  QDir::setCurrent(QFileInfo(chosen).absolutePath());
  aFileOpenAccept(chosen);
}

void TForm4::aFileOpenAccept(const QString& file_name) {
  try {
    session().LoadImage(file_name.toStdString());
  } catch (const std::exception& error) {
    ReportError(error);
  }
}

void TForm4::TBViveClick() {
  try {
    const DumpFile dump =
        WriteDumpFile(QDir::currentPath().toStdString(), session().image().Image(), dumps_);
    // One record per path: a later view in the same folder replaced the earlier dump.
    std::erase_if(dumps_, [&](const DumpFile& old) { return old.path == dump.path; });
    dumps_.push_back(dump);
    editor_(QString::fromStdString(dump.path));
  } catch (const std::exception& error) {
    ReportError(error);
  }
}

void TForm4::aFileSaveExecute() {
  const QString chosen = save_dialog_();
  if (chosen.isEmpty())
    return;
  // As after the open dialog: the current directory follows the file chosen.
  QDir::setCurrent(QFileInfo(chosen).absolutePath());
  aFileSaveAccept(chosen);
}

void TForm4::aFileSaveAccept(const QString& file_name) {
  // The name is taken before anything is written, and kept when the save fails. The recorded
  // load time stays, so the next activation reloads the image from the saved file.
  session().image().SetImageFileName(file_name.toStdString());
  try {
    SaveImageFile(file_name.toStdString(), session().image().Image());
  } catch (const std::exception& error) {
    // The caption and the status keep what they said: nothing was saved.
    ShowWindowBox(QMessageBox::Critical, T(texts::kErrorCaption),
                  QString::fromStdString(error.what()));
    return;
  }
  SetNameCaption("\"" + file_name.toStdString() + "\"");
  SetStatusText({});
}

void TForm4::ApplicationEvents1Activate() {
  const ImageFile& image = session().image();
  if (!ImageFileChanged(image.ImageFileName(), image.ImageWriteTime()))
    return;
  try {
    // A load rebuilds the packet list and returns the window to idle, which ends a running
    // write: the frames it was sending no longer describe the file.
    if (!session().LoadImageFile())
      return;
  } catch (const std::exception& error) {
    ReportError(error);
    return;
  }
  SetStatusText(std::string(wt::kReloaded) +
                QTime::currentTime().toString(QStringLiteral("HH:mm:ss")).toStdString());
}

void TForm4::closeEvent(QCloseEvent* event) {
  // First, so that nothing reloads into a window on its way out, even one the port keeps open.
  QObject::disconnect(activation_);
  // A port that refuses to close keeps the window open, with the reason in the error box.
  if (ComPort() && ComPort()->Active()) {
    try {
      ComPort()->SetActive(false);
    } catch (const std::exception& error) {
      event->ignore();
      ReportError(error);
      return;
    }
  }
  // A running write ends with the window, without a question.
  if (session().Busy())
    session().SetBusy(false);
  session().image().ClearImage();
  FreePort();
  Timer1_->stop();
  for (const auto& step : close_steps_) {
    try {
      step();
    } catch (...) {
      // Cleaning up must not keep the window open.
    }
  }
  event->accept();
}

void TForm4::FreePort() noexcept {
  relay_->Attach(nullptr);
  driver_.ReleasePort();
}

void TForm4::ShowWindowBox(QMessageBox::Icon icon, const QString& caption, const QString& text) {
  // Copied: a box may replace the presenter while it is open.
  const BoxPresenter presenter = presenter_;
  presenter(icon, caption, text);
}

// --- what the window shows ---

void TForm4::SetStatusText(const std::string& text) {
  StatusBar1_->showMessage(QString::fromStdString(text));
}

QString TForm4::T(const char* text) const {
  return Q(Tr(language_, text));
}

void TForm4::SetZapCaption(const std::string& text) {
  capZap_->setText(QString::fromStdString(text));
  capZap_->adjustSize();
}

void TForm4::SetNameCaption(const std::string& text) {
  // A long path is shown cut in the middle, so its file name stays in view; the tooltip
  // holds it whole.
  capName_->setText(QString::fromStdString(text));
  capName_->setToolTip(capName_->ShownText() == capName_->text() ? QString() : capName_->text());
}

void TForm4::SetVersionCaption(const std::string& text) {
  capVer_->setText(QString::fromStdString(text));
}

void TForm4::OnSessionEvent(SessionEvent event, const LinkProgress& progress) {
  switch (event) {
    case SessionEvent::ControlsChanged:
      ApplyControls(session().Controls());
      if (!progress.busy)
        pending_frame_.reset();  // a frame's progress is not drawn over an ended write
      break;
    case SessionEvent::Cleared:
      SetNameCaption(Tr(language_, texts::kNotSelected));
      break;
    case SessionEvent::ListBuilt:
      Gauge1_->setMaximum(static_cast<int>(progress.frames_total));
      ApplyControls(session().Controls());
      SetNameCaption(NameCaption(session().image().ImageFileName()));
      SetVersionCaption(session().VersionLabel());
      break;
    case SessionEvent::Started:
      frame_drawn_ = false;  // the first frame of a write is drawn at once
      Gauge1_->setValue(0);
      break;
    case SessionEvent::FrameSent:
      // Frames can come every few dozen microseconds; the operator cannot read faster than
      // the timer ticks, so the gauge, the caption and the status are drawn at most once per
      // tick, and a frame in between leaves its progress for the next tick.
      if (frame_drawn_ && frame_clock_.elapsed() < kTimerInterval) {
        pending_frame_ = progress;
        UpdateTimer();
        return;
      }
      DrawFrame(progress);
      return;
    case SessionEvent::Written:
      pending_frame_.reset();
      Gauge1_->setValue(static_cast<int>(progress.frames_done));
      break;
    case SessionEvent::Fault:
      QApplication::beep();
      break;
    case SessionEvent::NoAnswer:
    case SessionEvent::VersionRefused:
    case SessionEvent::Aborted:
      break;
  }
  if (const auto caption = CaptionFor(event, progress, language_))
    SetZapCaption(*caption);
  if (const auto status = StatusTextFor(event, progress))
    SetStatusText(Tr(language_, *status));
  const bool unattended = RunMode_ < kInteractiveMode;
  const bool close = ClosesAfter(event, unattended);
  if (const auto box = BoxFor(event, unattended)) {
    ShowBoxOutsideHandOver(box->icon, box->caption, box->text, [this, close] {
      if (close)
        PostClose();
    });
  } else if (close) {
    PostClose();
  }
  UpdateTimer();
}

// The order matters: the buttons linked to actions follow an action only while they stand
// where the action stood, so each direct setting comes after its action's.
void TForm4::ApplyControls(const ControlStates& c) {
  buttons_[kZap]->setEnabled(c.write);
  aFileOpen_->setEnabled(c.open);
  buttons_[kOpen]->setEnabled(c.open);
  aAbort_->setEnabled(c.abort);
  buttons_[kStop]->setEnabled(c.abort);
  buttons_[kChip]->setEnabled(c.chip);
  aFileSave_->setEnabled(c.save);
  buttons_[kSave]->setEnabled(c.save);
  buttons_[kEqu]->setEnabled(c.compare);
  buttons_[kView]->setEnabled(c.view);
  buttons_[kRead]->setEnabled(c.read);
  if (port_assist_ != nullptr)
    port_assist_->SetWriting(c.abort);  // abort is offered exactly while a write runs
  buttons_[kZap]->setChecked(c.write_pressed);
  buttons_[kRead]->setChecked(false);
  buttons_[kEqu]->setChecked(false);
  if (c.write_pressed)
    buttons_[kZap]->setEnabled(true);
}

void TForm4::DrawFrame(const LinkProgress& progress) {
  pending_frame_.reset();
  frame_drawn_ = true;
  frame_clock_.start();
  BringToFront();
  Gauge1_->setValue(static_cast<int>(progress.frames_done));
  if (const auto caption = CaptionFor(SessionEvent::FrameSent, progress, language_))
    SetZapCaption(*caption);
  if (const auto status = StatusTextFor(SessionEvent::FrameSent, progress))
    SetStatusText(Tr(language_, *status));
  UpdateTimer();
}

void TForm4::BringToFront() {
  RaiseWithoutFocus(*this);
}

void TForm4::ShowBoxOutsideHandOver(BoxIcon icon, const char* caption, const char* text,
                                    std::function<void()> then) {
  auto show = [this, icon, caption, text, then = std::move(then)] {
    ShowWindowBox(ToQtIcon(icon), T(caption), T(text));
    if (then)
      then();
  };
  if (!in_hand_over_) {
    show();
    return;
  }
  // The port thread is waiting for this hand-over to finish; the operator may take minutes.
  QMetaObject::invokeMethod(this, std::move(show), Qt::QueuedConnection);
}

void TForm4::Timer1Timer() {
  if (pending_frame_)
    DrawFrame(*pending_frame_);
  session().Timer1Timer();
  UpdateTimer();
}

// The timer runs while a write, a countdown or held bytes need it; otherwise the window
// sleeps. Its phase restarts when it starts again, which nothing the operator sees depends on.
void TForm4::UpdateTimer() {
  if (Timer1_ == nullptr)
    return;
  const bool needed = session().NeedsTicks() || pending_frame_.has_value();
  if (needed && !Timer1_->isActive())
    Timer1_->start();
  else if (!needed && Timer1_->isActive())
    Timer1_->stop();
}

void TForm4::PostClose() {
  QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
}

}  // namespace zelmarind
