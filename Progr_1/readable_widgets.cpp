#include "Progr_1/readable_widgets.h"

#include <QPainter>
#include <QStyleOptionProgressBar>
#include <algorithm>

namespace zelmarind {

QString ElidedLabel::ShownText() const {
  return fontMetrics().elidedText(text(), Qt::ElideMiddle, contentsRect().width());
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(palette().color(foregroundRole()));
  painter.drawText(contentsRect(), static_cast<int>(alignment()), ShownText());
}

void ContrastGauge::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QStyleOptionProgressBar option;
  initStyleOption(&option);
  // The frame and the fill as the style draws them; the text is ours.
  option.textVisible = false;
  style()->drawControl(QStyle::CE_ProgressBar, &option, &painter, this);
  if (!isTextVisible())
    return;
  const QRect contents = style()->subElementRect(QStyle::SE_ProgressBarContents, &option, this);
  const qint64 span = static_cast<qint64>(maximum()) - minimum();
  const qint64 done = static_cast<qint64>(value()) - minimum();
  const int filled =
      span <= 0 ? 0 : static_cast<int>(contents.width() * std::clamp<qint64>(done, 0, span) / span);
  const QRect fill(contents.left(), contents.top(), filled, contents.height());
  const QString label = text();
  const auto flags = static_cast<int>(alignment() | Qt::AlignVCenter);
  painter.save();
  painter.setClipRect(fill);
  painter.setPen(Qt::white);
  painter.drawText(contents, flags, label);
  painter.restore();
  painter.setClipRegion(QRegion(contents).subtracted(QRegion(fill)));
  painter.setPen(palette().color(QPalette::WindowText));
  painter.drawText(contents, flags, label);
}

}  // namespace zelmarind
