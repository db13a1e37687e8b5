#include "Progr_1/message_boxes.h"

namespace zelmarind {

QString BoxLines(const QString& text) {
  QString lines = text;
  lines.replace(QStringLiteral("\n\r"), QStringLiteral("\n"));
  return lines;
}

void ShowModalBox(QMessageBox::Icon icon, const QString& caption, const QString& text) {
  QMessageBox box(icon, caption, BoxLines(text), QMessageBox::Ok);
  box.setWindowModality(Qt::ApplicationModal);
  box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
  box.exec();
}

QString ErrorBoxText(const QString& message) {
  if (message.endsWith(QLatin1Char('.')))
    return message;
  return message + QLatin1Char('.');
}

}  // namespace zelmarind
