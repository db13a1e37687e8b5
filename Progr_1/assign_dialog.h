// The small dialog that assigns a device to one COM number: the port catalogue as a list
// (description, by-id name, node), the current choice marked and selected.
//
// Threads: GUI thread. The dialog only chooses; the caller writes the choice.
#pragma once

#include <QDialog>
#include <string>
#include <vector>

#include "CommPort/port_catalogue.h"

class QDialogButtonBox;
class QLabel;
class QTreeWidget;

namespace zelmarind {

class AssignDialog : public QDialog {
  Q_OBJECT

 public:
  // `current` is the device COM `number` opens now (any of a port's names).
  AssignDialog(int number, std::vector<PortInfo> ports, std::string current,
               QWidget* parent = nullptr);

  // Ports came or went: the list is rebuilt and the selection kept where its port still is.
  void SetPorts(std::vector<PortInfo> ports);
  // The name to store for the selected port (its by-id name where it has one); empty when
  // nothing is selected.
  std::string Chosen() const;
  QTreeWidget* List() const noexcept { return list_; }

 private:
  void Fill(const std::string& select);

  std::vector<PortInfo> ports_;
  std::string current_;
  QLabel* note_ = nullptr;
  QTreeWidget* list_ = nullptr;
  QDialogButtonBox* buttons_ = nullptr;
};

}  // namespace zelmarind
