#include "Progr_1/assign_dialog.h"

#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace zelmarind {
namespace {

QString Q(const std::string& text) {
  return QString::fromStdString(text);
}

}  // namespace

AssignDialog::AssignDialog(int number, std::vector<PortInfo> ports, std::string current,
                           QWidget* parent)
    : QDialog(parent), current_(std::move(current)) {
  setObjectName(QStringLiteral("AssignDialog"));
  setWindowTitle(QStringLiteral("Assign a device to COM %1").arg(number));
  auto* layout = new QVBoxLayout(this);
  note_ = new QLabel(this);
  note_->setObjectName(QStringLiteral("AssignNote"));
  note_->setWordWrap(true);
  layout->addWidget(note_);
  list_ = new QTreeWidget(this);
  list_->setObjectName(QStringLiteral("AssignList"));
  list_->setHeaderLabels(
      {QStringLiteral("Device"), QStringLiteral("Stable name (by-id)"), QStringLiteral("Node")});
  list_->setRootIsDecorated(false);
  list_->setAllColumnsShowFocus(true);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  // The by-id names are long; they give way in the middle, where they differ least, and the
  // node stays in view.
  list_->setTextElideMode(Qt::ElideMiddle);
  list_->header()->setStretchLastSection(false);
  list_->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
  list_->header()->setSectionResizeMode(1, QHeaderView::Stretch);
  layout->addWidget(list_);
  buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  layout->addWidget(buttons_);
  connect(buttons_, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(list_, &QTreeWidget::itemSelectionChanged, this,
          [this] { buttons_->button(QDialogButtonBox::Ok)->setEnabled(!Chosen().empty()); });
  connect(list_, &QTreeWidget::itemDoubleClicked, this, &QDialog::accept);
  resize(720, 240);
  ports_ = std::move(ports);
  Fill(current_);
}

void AssignDialog::SetPorts(std::vector<PortInfo> ports) {
  const std::string keep = Chosen();
  ports_ = std::move(ports);
  Fill(keep.empty() ? current_ : keep);
}

std::string AssignDialog::Chosen() const {
  const QList<QTreeWidgetItem*> selected = list_->selectedItems();
  if (selected.isEmpty())
    return {};
  const int row = list_->indexOfTopLevelItem(selected.first());
  return row >= 0 && static_cast<std::size_t>(row) < ports_.size()
             ? AssignableName(ports_[static_cast<std::size_t>(row)], ports_)
             : std::string();
}

void AssignDialog::Fill(const std::string& select) {
  const QSignalBlocker quiet(list_);
  list_->clear();
  bool current_present = false;
  for (const PortInfo& port : ports_) {
    auto* item = new QTreeWidgetItem(
        list_,
        {Q(port.Title()), Q(port.by_id.empty() ? std::string("-") : port.by_id), Q(port.node)});
    item->setToolTip(1, Q(port.by_id));
    if (port.Names(current_)) {
      // The current choice reads as such, whatever is selected.
      current_present = true;
      item->setText(0, item->text(0) + QStringLiteral("  (current)"));
      QFont bold = item->font(0);
      bold.setBold(true);
      for (int c = 0; c < item->columnCount(); ++c)
        item->setFont(c, bold);
    }
    if (port.Names(select))
      item->setSelected(true);
  }
  if (ports_.empty()) {
    note_->setText(
        QStringLiteral("No serial adapter is plugged in. Plug one in; it appears "
                       "here by itself."));
  } else if (current_present || current_.empty()) {
    note_->setText(QStringLiteral("Choose the device this port opens."));
  } else {
    note_->setText(QStringLiteral("Now: %1 (not connected). Choose the device this port opens.")
                       .arg(Q(current_)));
  }
  buttons_->button(QDialogButtonBox::Ok)->setEnabled(!Chosen().empty());
}

}  // namespace zelmarind
