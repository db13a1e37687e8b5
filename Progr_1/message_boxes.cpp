#include "Progr_1/message_boxes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zelmarind {

bool BoxesAutoAccepted() {
  const char* value = std::getenv(kAutoAcceptBoxesVariable);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

QString BoxLines(const QString& text) {
  QString lines = text;
  lines.replace(QStringLiteral("\n\r"), QStringLiteral("\n"));
  return lines;
}

void ShowModalBox(QMessageBox::Icon icon, const QString& caption, const QString& text) {
  if (BoxesAutoAccepted()) {
    // Written whole in one call, so a reader on the other end of a pipe sees whole lines.
    const QByteArray line =
        ("box: " + caption + ": " + BoxLines(text).replace(QLatin1Char('\n'), QLatin1Char(' ')) +
         QLatin1Char('\n'))
            .toUtf8();
    std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stderr);
    std::fflush(stderr);
    return;
  }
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
