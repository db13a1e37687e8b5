// The window's help with finding the adapter: each port-box item's tooltip names its device,
// the menu entry window_texts::kAssignMenu (context menu of the box and Ctrl+P) runs the
// assign dialog, and ports that come and go refresh the tooltips and an open dialog. When the
// adapter of the selected COM comes back while no write runs and the port is closed, the
// window opens it again by itself.
//
// The window wires it up and answers its questions through Hooks; the logic lives here so the
// window stays thin. Threads: GUI thread only. Nothing throws; a file that cannot be written
// is reported through Hooks::warn.
#pragma once

#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "PortNames/port_catalogue.h"
#include "Progr_1/assign_dialog.h"
#include "texts/language.h"

class QAction;
class QComboBox;
class QSocketNotifier;
class QWidget;

namespace zelmarind {

class PortAssist : public QObject {
  Q_OBJECT

 public:
  using Catalogue = std::function<std::vector<PortInfo>()>;
  // Asks which device COM `number` opens (it opens `current` now); the name to store, or
  // empty when cancelled. `ports` is the catalogue at the time.
  using Chooser = std::function<std::string(int number, const std::string& current)>;

  // What tests put in place of udev and the dialog; empty members keep the real ones.
  struct Seams {
    Catalogue catalogue;
    Chooser chooser;
  };

  struct Hooks {
    std::function<int()> selected_com;  // the COM the operator chose last, 1..8
    std::function<bool()> port_open;
    std::function<bool()> busy;  // a write runs
    // Show COM n in the box and open it again; `status` is the status text once it is open.
    std::function<void(int number, const std::string& status)> reopen;
    std::function<void(const std::string& text)> status;
    std::function<void(const std::string& text)> warn;
  };

  // An empty `catalogue` reads udev and watches it for changes; a given one (tests) is asked
  // whenever the list is needed, and PortsChanged is then the tests' to call. An empty
  // `chooser` runs AssignDialog.
  // Its texts are in `language`.
  PortAssist(QComboBox* box, QWidget* window, Language language, Hooks hooks,
             Catalogue catalogue = {}, Chooser chooser = {});
  ~PortAssist() override;

  // What the start has to say once: COM 1 assigned on the first start, or the damaged lines
  // of ports.ini. Empty when there is nothing.
  std::string StartNotes();

  // Runs the chooser for COM `number` and keeps its answer in ports.ini, by the rule the
  // command line's --assign follows; then, when `number` is the selected COM, opens it as a
  // choice in the port box would, whether or not a port was open. Does nothing while a write
  // runs: the port does not change under a write.
  void Assign(int number);
  // A write started or ended: the assign entry is not offered while one runs.
  void SetWriting(bool writing);
  // Ports came or went (the monitor calls this; so may tests).
  void PortsChanged(const std::vector<PortChange>& changes);
  void RefreshTooltips();
  // The assign dialog while it is open, else null.
  AssignDialog* OpenDialog() const { return dialog_; }

 private:
  std::string RunDialog(int number, const std::string& current);
  void UpdateActionText();

  QComboBox* box_;
  QWidget* window_;
  Language language_;
  Hooks hooks_;
  Catalogue catalogue_;
  Chooser chooser_;
  std::vector<PortInfo> ports_;
  QAction* assign_ = nullptr;
  std::unique_ptr<PortMonitor> monitor_;
  QSocketNotifier* notifier_ = nullptr;
  QPointer<AssignDialog> dialog_;
};

}  // namespace zelmarind
