// Every fixed text of the window fits its control whole, measured with the font the control
// uses, at the desktop's plain font size and at 1.25 and 2 times it (as a font resolution of
// 120 or 192 pixels per inch gives); the layout keeps its proportions at every size.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QStatusBar>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QToolBar>

#include "Progr_1/window_layout.h"
#include "support/window_fixture.h"

namespace zelmarind::testing {
namespace {

class TextFitTest : public WindowTest {};

int TextRoom(QLabel* label) {
  return label->contentsRect().width();
}

TEST_F(TextFitTest, EveryFixedTextFitsItsControlAtEachFontScale) {
  const QFont base = form_->font();
  for (const double factor : {1.0, 1.25, 2.0}) {
    SCOPED_TRACE(factor);
    QFont font = base;
    font.setPointSizeF(base.pointSizeF() * factor);
    form_->setFont(font);
    const double scale = form_->LayoutScaleInUse();
    EXPECT_GE(scale, 1.0);
    // The proportions of the design: 379 x 111, the gauge at 8, 72.
    EXPECT_EQ(form_->size(), QSize(Scaled(379, scale), Scaled(111, scale)));
    EXPECT_EQ(Gauge()->geometry(),
              QRect(Scaled(8, scale), Scaled(72, scale), Scaled(363, scale), Scaled(18, scale)));

    // The status bar: each text as the operator reads it there.
    auto* status = Find<QStatusBar>("StatusBar1");
    for (const FixedText& t : StatusTexts()) {
      status->showMessage(t.text);
      QCoreApplication::processEvents();
      const int needed = status->fontMetrics().horizontalAdvance(t.text);
      EXPECT_LE(needed + Scaled(t.inset, scale), status->width()) << t.text.toStdString();
    }
    status->clearMessage();

    // Labels with fixed widths and the progress caption.
    auto* name = Find<QLabel>("capName");
    auto* file = Find<QLabel>("Label1");
    auto* version = Find<QLabel>("capVer");
    for (const auto& [label, text] : {std::pair{file, file->text()}, std::pair{name, name->text()},
                                      std::pair{version, QStringLiteral("v4.2.1")},
                                      std::pair{version, QStringLiteral("! ? !")}}) {
      EXPECT_LE(label->fontMetrics().horizontalAdvance(text), TextRoom(label))
          << text.toStdString();
    }
    auto* zap = Find<QLabel>("capZap");
    const QString longest = QStringLiteral("Передано пакетов 1048576 из 1048576");
    EXPECT_LE(zap->x() + zap->fontMetrics().horizontalAdvance(longest), form_->width());

    // The port box: each item in the field its style leaves beside the arrow.
    auto* ports = Find<QComboBox>("TBComm");
    QStyleOptionComboBox option;
    option.initFrom(ports);
    option.editable = false;
    const QRect field = ports->style()->subControlRect(QStyle::CC_ComboBox, &option,
                                                       QStyle::SC_ComboBoxEditField, ports);
    for (int i = 0; i < ports->count(); ++i) {
      EXPECT_LE(ports->fontMetrics().horizontalAdvance(ports->itemText(i)), field.width())
          << ports->itemText(i).toStdString();
    }
    EXPECT_LE(ports->x() + ports->width(), Find<QToolBar>("TBar")->width());
  }
}

}  // namespace
}  // namespace zelmarind::testing
