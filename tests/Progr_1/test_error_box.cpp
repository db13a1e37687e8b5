// Errors that escape a handler: the application's error box, and the program going on.
#include <QEvent>
#include <QTimer>
#include <stdexcept>

#include "support/window_fixture.h"

namespace zelmarind::testing {
namespace {

TEST(ErrorBox, FullStopAddedOnlyWhenMissing) {
  EXPECT_EQ(ErrorBoxText(QStringLiteral("'x' is not a valid integer value")),
            QStringLiteral("'x' is not a valid integer value."));
  EXPECT_EQ(ErrorBoxText(QStringLiteral("Done.")), QStringLiteral("Done."));
  EXPECT_EQ(BoxLines(QStringLiteral("one\n\rtwo\n\rthree")), QStringLiteral("one\ntwo\nthree"));
}

class Throwing : public QObject {
 public:
  int handled = 0;
  bool event(QEvent* event) override {
    if (event->type() == QEvent::User)
      throw std::runtime_error("The port is not correctly");
    if (event->type() == QEvent::User + 1)
      ++handled;
    return QObject::event(event);
  }
};

// The real box: a timer finds it among the modal widgets, reads it and closes it.
TEST(ErrorBox, ExceptionFromAHandlerIsShownAndTheProgramGoesOn) {
  App()->SetErrorPresenter({});
  QString title;
  QString text;
  QTimer closer;
  closer.setInterval(20);
  QObject::connect(&closer, &QTimer::timeout, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      title = box->windowTitle();
      text = box->text();
      box->accept();
    }
  });
  closer.start();

  Throwing target;
  QCoreApplication::postEvent(&target, new QEvent(QEvent::User));
  QCoreApplication::postEvent(&target, new QEvent(static_cast<QEvent::Type>(QEvent::User + 1)));
  ASSERT_TRUE(PumpUntil([&] { return target.handled == 1; }));
  EXPECT_EQ(title, QStringLiteral("Zelmarind"));
  EXPECT_EQ(text, QStringLiteral("The port is not correctly."));
}

}  // namespace
}  // namespace zelmarind::testing
