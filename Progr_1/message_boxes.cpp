#include "Progr_1/message_boxes.h"

#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zelmarind {

namespace {

constexpr const char* kBoxesRefusedProperty = "zelmarindBoxesRefused";

bool EnvironmentSaysOne(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

void WriteLine(const QString& prefix, const QString& caption, const QString& text) {
  // Written whole in one call, so a reader on the other end of a pipe sees whole lines.
  const QByteArray line =
      (prefix + caption + ": " + BoxLines(text).replace(QLatin1Char('\n'), QLatin1Char(' ')) +
       QLatin1Char('\n'))
          .toUtf8();
  std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stderr);
  std::fflush(stderr);
}

}  // namespace

void RefuseBoxesFromNowOn() {
  if (QCoreApplication* app = QCoreApplication::instance())
    app->setProperty(kBoxesRefusedProperty, true);
}

bool BoxesAutoAccepted() {
  return EnvironmentSaysOne(kAutoAcceptBoxesVariable);
}

QString BoxLines(const QString& text) {
  QString lines = text;
  lines.replace(QStringLiteral("\n\r"), QStringLiteral("\n"));
  return lines;
}

void ShowModalBox(QMessageBox::Icon icon, const QString& caption, const QString& text) {
  if (const QCoreApplication* app = QCoreApplication::instance();
      app != nullptr && app->property(kBoxesRefusedProperty).toBool())
    return;
  if (BoxesAutoAccepted()) {
    WriteLine(QStringLiteral("box: "), caption, text);
    return;
  }
  QMessageBox box(icon, caption, BoxLines(text), QMessageBox::Ok);
  box.setWindowModality(Qt::ApplicationModal);
  box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
  if (EnvironmentSaysOne(kAnnounceBoxesVariable))
    WriteLine(QStringLiteral("box open: "), caption, text);
  box.exec();
}

QString ErrorBoxText(const QString& message) {
  if (message.endsWith(QLatin1Char('.')))
    return message;
  return message + QLatin1Char('.');
}

}  // namespace zelmarind
