// The small dialog that assigns a device to one COM number: the port catalogue as a list
// (description, by-id name, node), the current choice marked and selected; a line for a path
// typed by hand (a pseudo-terminal, an adapter not plugged in now); and a button that takes
// the assignment away.
//
// Threads: GUI thread. The dialog only chooses; the caller writes the choice.
#pragma once

#include <QDialog>
#include <string>
#include <vector>

#include "PortNames/port_catalogue.h"
#include "texts/language.h"

class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;

namespace zelmarind {

class AssignDialog : public QDialog {
  Q_OBJECT

 public:
  // `current` is the device COM `number` opens now (any of a port's names).
  AssignDialog(int number, std::vector<PortInfo> ports, std::string current,
               Language language = Language::kRussian, QWidget* parent = nullptr);

  // Ports came or went: the list is rebuilt and the selection kept where its port still is.
  void SetPorts(std::vector<PortInfo> ports);
  // What the operator chose: the typed path when there is one, else the name to store for
  // the selected port (AssignableName), "none" after the unassign button; empty when
  // nothing is chosen.
  std::string Chosen() const;
  QTreeWidget* List() const noexcept { return list_; }
  QLineEdit* PathEdit() const noexcept { return path_; }
  QPushButton* UnassignButton() const noexcept { return unassign_; }

 private:
  QString T(const char* text) const;  // one of the dialog's texts in its language
  void Fill(const std::string& select);
  void UpdateOk();
  void FitColumns();

  std::vector<PortInfo> ports_;
  std::string current_;
  Language language_;
  QLabel* note_ = nullptr;
  QTreeWidget* list_ = nullptr;
  QLineEdit* path_ = nullptr;
  QPushButton* unassign_ = nullptr;
  QDialogButtonBox* buttons_ = nullptr;
  bool unassigned_ = false;
};

}  // namespace zelmarind
