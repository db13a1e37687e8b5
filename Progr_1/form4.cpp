#include "Progr_1/form4.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFont>
#include <QScreen>
#include <QStyle>
#include <QThread>
#include <QTime>
#include <QUrl>
#include <utility>

#include "Progr_1/action_link.h"
#include "Progr_1/command_tail.h"
#include "Progr_1/image_reload.h"
#include "Progr_1/image_save.h"
#include "Progr_1/window_texts.h"
#include "Progr_1/zelmarind_application.h"
#include "link/exit_codes.h"

// The glyphs live in a resource compiled into this static library; nothing else references
// its registration, so the linker would drop it unless it is asked for by name.
static void RegisterIconResources() { Q_INIT_RESOURCE(icons); }

namespace zelmarind {

namespace wt = window_texts;

// Runs the port's hand-overs on the GUI thread. The port thread's wake-up posts a queued call
// to this object; it lives longer than the port, and forgets the port before the port is
// freed, so a wake-up that races the close never reaches a dead port. Calls still queued
// when the relay itself goes are dropped by Qt with it.
class HandOverRelay : public QObject {
 public:
  void Attach(TComPort* port) noexcept { port_ = port; }
  void Wake() {
    QMetaObject::invokeMethod(
        this,
        [this] {
          if (port_ != nullptr)
            port_->RunHandOvers();
        },
        Qt::QueuedConnection);
  }

 private:
  TComPort* port_ = nullptr;
};

void PortForward::Send(std::span<const std::uint8_t> bytes) {
  if (port_ != nullptr)
    port_->Send(bytes);
}

Bytes PortForward::TakeReceived() {
  return port_ != nullptr ? port_->TakeReceived() : Bytes{};
}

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

QString RunOpenDialog(QWidget* parent) {
  QFileDialog dialog(parent, QString(), StartFolder(wt::kOpenFolder), Q(wt::kOpenFilter));
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setDefaultSuffix(QStringLiteral("bin"));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
    return {};
  return dialog.selectedFiles().constFirst();
}

QString RunSaveDialog(QWidget* parent) {
  const QString folder = StartFolder(wt::kSaveFolder);
  QFileDialog dialog(parent, QString(), folder, Q(wt::kSaveFilter));
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setDefaultSuffix(QStringLiteral("bin"));
  dialog.selectFile(QDir(folder).filePath(QString::fromLatin1(wt::kSaveName)));
  // Overwriting is confirmed by the dialog itself (QFileDialog asks unless told not to).
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
    return {};
  return dialog.selectedFiles().constFirst();
}

// The desktop's handler for text files, given the dump's full path as a URL, never a shell
// line. Whether it starts is not our concern: the operator sees the editor or does not.
void OpenInTextEditor(const QString& path) {
  QDesktopServices::openUrl(QUrl::fromLocalFile(path));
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
      relay_(std::make_unique<HandOverRelay>()),
      session_(port_forward_, *this) {
  setObjectName(QStringLiteral("Form4"));
  SetBoxPresenter(std::move(seams.boxes));
  SetOpenDialog(std::move(seams.open_dialog));
  SetSaveDialog(std::move(seams.save_dialog));
  SetEditorLauncher(std::move(seams.editor));
  CreateControls();
  CreateActions();
  LayOutControls();
  port_assist_ = new PortAssist(
      TBComm_, this,
      {[this] {
         const int index = TBComm_->currentIndex();
         return index >= 0 ? index + 1 : (ComPort_ ? ComPort_->PortNumber() : 1);
       },
       [this] { return ComPort_ && ComPort_->Active(); }, [this] { return session_.Busy(); },
       [this](int number) {
         TBComm_->hidePopup();
         TBComm_->setCurrentIndex(number - 1);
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
  open_dialog_ = dialog ? std::move(dialog) : OpenDialog([this] { return RunOpenDialog(this); });
}

void TForm4::SetSaveDialog(SaveDialog dialog) {
  save_dialog_ = dialog ? std::move(dialog) : SaveDialog([this] { return RunSaveDialog(this); });
}

void TForm4::SetEditorLauncher(EditorLauncher editor) {
  editor_ = editor ? std::move(editor) : EditorLauncher(OpenInTextEditor);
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
  setFixedSize(kClientWidth, kClientHeight);
  QFont font(QStringLiteral("Sans Serif"), 8);
  font.setStyleHint(QFont::SansSerif);
  setFont(font);

  capZap_ = new QLabel(this);
  capZap_->setObjectName(QStringLiteral("capZap"));
  capName_ = new QLabel(Q(texts::kNotSelected), this);
  capName_->setObjectName(QStringLiteral("capName"));
  Label1_ = new QLabel(Q(wt::kFileLabel), this);
  Label1_->setObjectName(QStringLiteral("Label1"));

  Gauge1_ = new QProgressBar(this);
  Gauge1_->setObjectName(QStringLiteral("Gauge1"));
  Gauge1_->setToolTip(Q(wt::kGaugeHint));
  Gauge1_->setRange(0, 100);
  Gauge1_->setValue(0);
  Gauge1_->setTextVisible(true);
  Gauge1_->setFormat(QStringLiteral("%p%"));
  Gauge1_->setAlignment(Qt::AlignCenter);
  // The gauge's colours: red frame, blue fill on white.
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
    button->setToolTip(Q(kSpecs[i].hint));
    button->setCheckable(kSpecs[i].checkable);
    button->setAutoRaise(true);
    button->setFixedSize(23, 22);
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
  TB1_->setFixedWidth(17);
  TB1_->setEnabled(false);
  TBar_->addWidget(TB1_);

  TBComm_ = new QComboBox(TBar_);
  TBComm_->setObjectName(QStringLiteral("TBComm"));
  TBComm_->setToolTip(Q(wt::kPortHint));
  TBComm_->setEditable(false);
  TBComm_->setFixedSize(60, 21);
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
  connect(Timer1_, &QTimer::timeout, this, [this] { Timer1Timer(); });
  Timer1_->start();
}

void TForm4::CreateActions() {
  QStyle* st = style();
  const auto make = [this](const char* name, const char* hint, const QIcon& icon,
                           QKeyCombination key, bool enabled) {
    auto* action = new QAction(icon, Q(hint), this);
    action->setObjectName(Q(name));
    action->setToolTip(Q(hint));
    action->setStatusTip(Q(hint));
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
  connect(aAbort_, &QAction::triggered, this, [this] { session_.aAbortExecute(); });
  connect(aBurn_, &QAction::triggered, this, [this] { session_.TBZapClick(kButtonZap); });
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
  const int w = width();
  const int h = height();
  const int dy = h - kClientHeight;
  TBar_->setGeometry(0, 0, w, 26);
  StatusBar1_->setGeometry(0, h - 19, w, 19);
  capZap_->move(11, 51 + dy);
  capZap_->adjustSize();
  capName_->setGeometry(56, 32 + dy, 273 + (w - kClientWidth), 17);
  Label1_->setGeometry(8, 32 + dy, 49, 17);
  Gauge1_->setGeometry(8, 72 + dy, 363 + (w - kClientWidth), 18);
  capVer_->setGeometry(334, 32 + dy, 41, 17);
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
  ComPort_ = std::make_unique<TComPort>();
  relay_->Attach(ComPort_.get());
  port_forward_.Attach(ComPort_.get());
  ComPort_->SetWakeup([relay = relay_.get()] { relay->Wake(); });
  ComPort_->SetOnData([this](TComPort&) { session_.OnPortData(); });
  ComPort_->SetOnTxEmpty([this](TComPort&) { session_.OnPortTxEmpty(); });
  // Handled from the event loop, not inside the hand-over: the failure branch shows a modal
  // box, and the port thread should not wait in a hand-over for the operator.
  ComPort_->SetOnPortLost([this](TComPort&) {
    QMetaObject::invokeMethod(
        this, [this] { OnPortLost(); }, Qt::QueuedConnection);
  });
  ComPort_->SetOnWriteError([this] {
    ShowWindowBox(QMessageBox::Warning, Q(port_texts::kWriteErrorCaption),
                  Q(port_texts::kWriteError));
  });
  ComPort_->SetSettings("9600,E,8,1");
  session_.SetRunMode(WriteSession::kInteractive);
  session_.SetBusy(false);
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
  session_.SetReplyTimeout(WriteSession::kReplyTicks);
  // Named before the numbers are converted, so a window left open by a conversion error
  // still knows the file the caller meant.
  session_.image().SetImageFileName(CutCommandTail(CmdParams_).file);
  start_exit_code_ = kExitUnusable;
  const AutoStartPlan plan = PlanAutoStart(CmdParams_, ImageFile::FileExists);
  if (plan.action == AutoStartAction::Close) {
    start_exit_code_ = plan.exit_code;
    return false;
  }
  session_.SetRunMode(plan.mode);

  // The steps of a port change, but the port is opened now rather than from the event loop:
  // the write is started before FormCreate returns, and it needs the line.
  {
    const QSignalBlocker detached(TBComm_);
    TBComm_->setCurrentIndex(plan.port - 1);
    try {
      if (ComPort_->Active()) {
        try {
          ComPort_->SetActive(false);
        } catch (const std::exception&) {
          // The chosen port is opened all the same.
        }
      }
      QThread::msleep(kPortSettleMs);
      WMOpenPort(ComPort_->PortNumber() - 1);
    } catch (const std::exception&) {
      // The failure branch has already told the operator; the test below decides.
    }
  }
  if (!ComPort_->Active()) {
    start_exit_code_ = kExitPortNotOpened;
    return false;
  }
  session_.SetBusy(false);
  LoadAutoModeFile(session_.image().ImageFileName());
  TrimForMode(plan.mode);
  // The write starts as if TBZap had been pressed, whatever its enabled state: an image of
  // one frame or none is started too.
  aBurn_->trigger();
  return true;
}

// The load of the open action's accept step, but a failure is left to the caller: in the
// unattended start it ends the start, not only the load.
void TForm4::LoadAutoModeFile(const std::string& file_name) {
  session_.image().SetImageFileName(file_name);
  session_.LoadImageFile();
}

void TForm4::TrimForMode(int mode) {
  if (!ToolbarShownInMode(mode))
    TBar_->hide();  // the port box goes with it; the shortcuts live on the window and stay
  // The labels and the gauge keep their distance to the bottom edge (LayOutControls), so
  // lowering the window cuts from the top.
  setFixedSize(width(), TrimmedClientHeight(mode));
}

int TForm4::ExitCode() const noexcept {
  if (CmdParams_.empty())
    return kExitWritten;
  if (session_.LastOutcome() != WriteOutcome::None)
    return ExitCodeFor(session_.LastOutcome());
  return start_exit_code_;
}

void TForm4::DisableToolbar() {
  for (QToolButton* button : buttons_)
    button->setEnabled(false);
}

void TForm4::TBCommChange() {
  if (ComPort_ && ComPort_->Active()) {
    try {
      ComPort_->SetActive(false);
    } catch (const std::exception&) {
      // The new port is opened all the same.
    }
  }
  // Give the adapter time to let go of the line before another port drives it.
  QThread::msleep(kPortSettleMs);
  const int previous = ComPort_ ? ComPort_->PortNumber() - 1 : -1;
  QMetaObject::invokeMethod(
      this, [this, previous] { WMOpenPort(previous); }, Qt::QueuedConnection);
}

void TForm4::WMOpenPort(int previous_index) {
  if (!ComPort_)
    return;  // the window closed before the open came round
  try {
    ComPort_->SetPortNumber(TBComm_->currentIndex() + 1);
    ComPort_->SetActive(true);
    SetStatusText({});
    const std::uint8_t wake = 0;  // one lone zero byte wakes the adapter
    ComPort_->Send(std::span<const std::uint8_t>(&wake, 1));
    session_.SetBusy(false);
  } catch (const PortError& error) {
    // The port's own text is not shown; the operator only needs to choose another port, or
    // what the hint says (join a group, close another program).
    PortFailure(previous_index, error.hint());
  } catch (const std::exception&) {
    PortFailure(previous_index);
  }
}

void TForm4::PortFailure(int previous_index, const std::string& hint) {
  TBComm_->setCurrentIndex(-1);
  DisableToolbar();
  ShowWindowBox(QMessageBox::Critical, Q(texts::kErrorCaption),
                hint.empty() ? Q(wt::kBadPort)
                             : Q(wt::kBadPort) + QStringLiteral("\n\n") +
                                   QString::fromStdString(hint));
  if (!ComPort_)
    return;  // closed while the box was open
  ComPort_->SetPortNumber(previous_index + 1);
  TBComm_->showPopup();
  SetStatusText(wt::kChoosePort);
}

// The device went away under us (an adapter unplugged): the port has closed itself. Treated
// as a port that failed to open, and a running write cannot go on without a line.
void TForm4::OnPortLost() {
  if (!ComPort_)
    return;
  if (session_.Busy())
    session_.SetBusy(false);
  PortFailure(ComPort_->PortNumber() - 1);
}

void TForm4::UnsupportedClick(QToolButton* button) {
  button->setChecked(false);
  SetStatusText(wt::kUnsupported);
}

void TForm4::aFileOpenExecute() {
  session_.aFileOpenBeforeExecute();
  const QString chosen = open_dialog_();
  if (chosen.isEmpty())
    return;
  // The current directory follows the file chosen; the buffer dump is written there.
  QDir::setCurrent(QFileInfo(chosen).absolutePath());
  aFileOpenAccept(chosen);
}

void TForm4::aFileOpenAccept(const QString& file_name) {
  session_.image().SetImageFileName(file_name.toStdString());
  try {
    session_.LoadImageFile();
  } catch (const std::exception& error) {
    ReportError(error);
  }
}

void TForm4::TBViveClick() {
  try {
    const DumpFile dump =
        WriteDumpFile(QDir::currentPath().toStdString(), session_.image().Image());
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
  session_.image().SetImageFileName(file_name.toStdString());
  try {
    SaveImageFile(file_name.toStdString(), session_.image().Image());
  } catch (const std::exception& error) {
    // The caption and the status keep what they said: nothing was saved.
    ShowWindowBox(QMessageBox::Critical, Q(texts::kErrorCaption),
                  QString::fromStdString(error.what()));
    return;
  }
  SetNameCaption("\"" + file_name.toStdString() + "\"");
  SetStatusText({});
}

void TForm4::ApplicationEvents1Activate() {
  const ImageFile& image = session_.image();
  if (!ImageFileChanged(image.ImageFileName(), image.ImageWriteTime()))
    return;
  try {
    // A load rebuilds the packet list and returns the window to idle, which ends a running
    // write: the frames it was sending no longer describe the file.
    if (!session_.LoadImageFile())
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
  if (ComPort_ && ComPort_->Active()) {
    try {
      ComPort_->SetActive(false);
    } catch (const std::exception& error) {
      event->ignore();
      ReportError(error);
      return;
    }
  }
  // A running write ends with the window, without a question.
  if (session_.Busy())
    session_.SetBusy(false);
  session_.image().ClearImage();
  Timer1_->stop();
  FreePort();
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
  port_forward_.Attach(nullptr);
  ComPort_.reset();
}

QToolButton* TForm4::ButtonAt(int position) const {
  if (position < 0 || position >= kButtons)
    return nullptr;
  return buttons_[static_cast<std::size_t>(position)];
}

void TForm4::ShowWindowBox(QMessageBox::Icon icon, const QString& caption, const QString& text) {
  // Copied: a box may replace the presenter while it is open.
  const BoxPresenter presenter = presenter_;
  presenter(icon, caption, text);
}

// --- SessionView ---

void TForm4::SetStatusText(const std::string& text) {
  StatusBar1_->showMessage(QString::fromStdString(text));
}

void TForm4::SetZapCaption(const std::string& text) {
  capZap_->setText(QString::fromStdString(text));
  capZap_->adjustSize();
}

void TForm4::SetNameCaption(const std::string& text) {
  capName_->setText(QString::fromStdString(text));
}

void TForm4::SetVersionCaption(const std::string& text) {
  capVer_->setText(QString::fromStdString(text));
}

void TForm4::SetGaugeMax(int maximum) {
  Gauge1_->setMaximum(maximum);
}

void TForm4::SetGaugeProgress(int progress) {
  Gauge1_->setValue(progress);
}

// The order matters: the buttons linked to actions follow an action only while they stand
// where the action stood, so each direct setting comes after its action's.
void TForm4::ApplyBusy(bool busy, std::size_t packets, std::size_t image_size) {
  buttons_[kZap]->setEnabled(packets > 1);
  aFileOpen_->setEnabled(!busy);
  buttons_[kOpen]->setEnabled(!busy);
  aAbort_->setEnabled(busy);
  buttons_[kChip]->setEnabled(!busy);
  const bool savable = image_size > 0 && !busy;
  aFileSave_->setEnabled(savable);
  buttons_[kSave]->setEnabled(savable);
  buttons_[kEqu]->setEnabled(savable);
  buttons_[kView]->setEnabled(savable);
  buttons_[kRead]->setEnabled(!busy);
  buttons_[kZap]->setChecked(false);
  buttons_[kRead]->setChecked(false);
  buttons_[kEqu]->setChecked(false);
  TBar_->repaint();
}

void TForm4::ShowPacketListBuilt() {
  buttons_[kOpen]->setEnabled(true);
  buttons_[kZap]->setEnabled(true);
  buttons_[kStop]->setEnabled(false);
}

void TForm4::PressStartButton(int button) {
  if (QToolButton* pressed = ButtonAt(button)) {
    pressed->setChecked(true);
    pressed->setEnabled(true);
  }
}

void TForm4::BringToFront() {
  if (QApplication::focusWidget() == this)
    return;
  raise();
  activateWindow();
}

void TForm4::ShowBox(BoxIcon icon, const std::string& caption, const std::string& text) {
  ShowWindowBox(ToQtIcon(icon), QString::fromStdString(caption), QString::fromStdString(text));
}

void TForm4::PostClose() {
  QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
}

void TForm4::Beep() {
  QApplication::beep();
}

}  // namespace zelmarind
