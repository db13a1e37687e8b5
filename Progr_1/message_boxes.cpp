#include "Progr_1/message_boxes.h"

#include <QCoreApplication>
#include <cstdio>

namespace zelmarind {

namespace {

constexpr const char* kBoxesRefusedProperty = "zelmarindBoxesRefused";
constexpr const char* kAutoAcceptProperty = "zelmarindBoxesAutoAccepted";
constexpr const char* kAnnounceProperty = "zelmarindBoxesAnnounced";

bool AppSays(const char* property) {
  const QCoreApplication* app = QCoreApplication::instance();
  return app != nullptr && app->property(property).toBool();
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

void SetBoxTestHooks(const BoxTestHooks& hooks) {
  if (QCoreApplication* app = QCoreApplication::instance()) {
    app->setProperty(kAutoAcceptProperty, hooks.auto_accept);
    app->setProperty(kAnnounceProperty, hooks.announce);
  }
}

bool BoxesAutoAccepted() {
  return AppSays(kAutoAcceptProperty);
}

QString BoxLines(const QString& text) {
  QString lines = text;
  lines.replace(QStringLiteral("\n\r"), QStringLiteral("\n"));
  return lines;
}

void ShowModalBox(QMessageBox::Icon icon, const QString& caption, const QString& text) {
  if (AppSays(kBoxesRefusedProperty))
    return;
  if (BoxesAutoAccepted()) {
    WriteLine(QStringLiteral("box: "), caption, text);
    return;
  }
  QMessageBox box(icon, caption, BoxLines(text), QMessageBox::Ok);
  box.setWindowModality(Qt::ApplicationModal);
  box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
  if (AppSays(kAnnounceProperty))
    WriteLine(QStringLiteral("box open: "), caption, text);
  box.exec();
}

QString ErrorBoxText(const QString& message) {
  if (message.endsWith(QLatin1Char('.')))
    return message;
  return message + QLatin1Char('.');
}

}  // namespace zelmarind
