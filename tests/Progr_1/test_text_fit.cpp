// Every fixed text of the window fits its control whole, measured with the font the control
// uses, at the desktop's plain font size and at 1.25 and 2 times it (as a font resolution of
// 120 or 192 pixels per inch gives); the layout keeps its proportions at every size. Texts that
// vary (the image path, the gauge's percentage) stay readable.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QStatusBar>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QToolBar>

#include "Progr_1/readable_widgets.h"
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

// A long image path is cut in the middle: the file name at its end stays in view, the label
// keeps to its place, and the tooltip holds the whole caption. A short one is shown whole.
TEST_F(TextFitTest, ALongImagePathShowsItsFileNameAndTheWholePathInTheTooltip) {
  const std::string deep =
      "a-folder-with-a-long-name/another-folder-with-a-long-name/"
      "and-a-third-one-as-deep-as-the-others";
  const std::string path = Load(Bytes(40, 0x05), deep + "/firmware-v2.bin");
  auto* name = Find<ElidedLabel>("capName");
  ASSERT_NE(name, nullptr);
  const QRect place = name->geometry();
  EXPECT_EQ(name->text(), QString::fromStdString("\"" + path + "\"  "));
  const QString shown = name->ShownText();
  EXPECT_NE(shown, name->text());
  EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
  EXPECT_TRUE(shown.endsWith(QStringLiteral("firmware-v2.bin\"  "))) << shown.toStdString();
  EXPECT_LE(name->fontMetrics().horizontalAdvance(shown), TextRoom(name));
  EXPECT_EQ(name->toolTip(), name->text());
  EXPECT_EQ(name->geometry(), place);
  EXPECT_LE(name->geometry().right(), Find<QLabel>("capVer")->geometry().left());

  Load(Bytes(40, 0x05), "short.bin");
  EXPECT_EQ(name->ShownText(), name->text());
  EXPECT_EQ(name->toolTip(), QString());
}

// The gauge's percentage is readable at every fill: over the blue fill it is drawn light
// (blended with blue its pixels keep a full blue channel), over the white rest dark.
TEST_F(TextFitTest, TheGaugeTextKeepsItsContrastAtEveryFill) {
  auto* gauge = Gauge();
  gauge->setMaximum(100);
  const QColor fill(Qt::blue);
  for (const int value : {0, 30, 50, 70, 100}) {
    SCOPED_TRACE(value);
    gauge->setValue(value);
    const QImage image = gauge->grab().toImage();
    // The text's box, where the style puts it; the frame stays out of it.
    const int text_width = gauge->fontMetrics().horizontalAdvance(gauge->text());
    const int text_height = gauge->fontMetrics().height();
    const QRect text_box(image.width() / 2 - text_width / 2, image.height() / 2 - text_height / 2,
                         text_width, text_height);
    const double ratio = image.width() / static_cast<double>(gauge->width());
    const int fill_end = static_cast<int>((gauge->width() - 2) * ratio * value / 100);
    int dark_on_fill = 0;
    int light_on_fill = 0;
    int dark_on_white = 0;
    for (int y = text_box.top(); y <= text_box.bottom(); ++y) {
      for (int x = text_box.left(); x <= text_box.right(); ++x) {
        const QColor c = image.pixelColor(x, y);
        const bool on_fill = x < fill_end - 2;
        const bool on_white = x > fill_end + 2;
        if (on_fill && c != fill) {
          if (c.blue() < 200)
            ++dark_on_fill;
          else
            ++light_on_fill;
        }
        if (on_white && c.lightness() < 100)
          ++dark_on_white;
      }
    }
    EXPECT_EQ(dark_on_fill, 0);
    if (value == 100) {
      EXPECT_GT(light_on_fill, 0) << "the text shows over a full gauge";
    }
    if (value == 0) {
      EXPECT_GT(dark_on_white, 0) << "the text shows over an empty gauge";
    }
  }
}

TEST(TrimmedLayout, ModesZeroAndOneShrinkTheWindow) {
  struct Case {
    int mode;
    int height;
    bool toolbar;
  };
  const Case cases[] = {
      {0, 39, false}, {1, 85, false}, {2, 111, true}, {3, 111, true}, {4, 111, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(TrimmedClientHeight(c.mode), c.height);
    EXPECT_EQ(ToolbarShownInMode(c.mode), c.toolbar);
  }
}

}  // namespace
}  // namespace zelmarind::testing
