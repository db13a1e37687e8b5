#include "Progr_1/window_layout.h"

#include <QFontMetrics>
#include <algorithm>
#include <cmath>

#include "Progr_1/utf8_text.h"
#include "Progr_1/window_texts.h"
#include "texts/user_texts.h"

namespace zelmarind {
namespace {

namespace wt = window_texts;

}  // namespace

std::vector<FixedText> StatusTexts() {
  // The status bar keeps a few pixels on each side of its message.
  constexpr int kWidth = 379;
  constexpr int kInset = 12;
  std::vector<FixedText> out;
  for (const char* text :
       {texts::kChooseFile, texts::kWriteInit, texts::kReadInit, texts::kEquInit, texts::kContinues,
        texts::kFinished, texts::kVersionRefused, texts::kAborted, texts::kNoAnswerStatus,
        wt::kChoosePort, wt::kUnsupported}) {
    out.push_back({Q(text), kWidth, kInset, false});
  }
  out.push_back({Q(wt::kReloaded) + QStringLiteral("23:59:59"), kWidth, kInset, false});
  return out;
}

std::vector<FixedText> CaptionTexts() {
  std::vector<FixedText> out;
  out.push_back({Q(wt::kFileLabel), 49, 2, false});
  out.push_back({Q(texts::kNotSelected), 273, 2, false});
  for (const char* version : {wt::kVersionLabel, "v4.1.0", "v4.2.1", "! ? !"})
    out.push_back({Q(version), 41, 2, true});
  // The progress caption grows with its text from x = 11 up to the window's right edge.
  for (const char* caption : {texts::kWritten, texts::kAllSent})
    out.push_back({Q(caption), 379 - 11, 8, false});
  out.push_back({QString::fromStdString(Fill(texts::kFramesSent, {"1048576", "1048576"})), 379 - 11,
                 8, false});
  // The port box keeps room for its frame and drop-down arrow.
  out.push_back({QStringLiteral("COM 8"), 60, 30, false});
  return out;
}

double LayoutScale(const QFont& font) {
  QFont bold = font;
  bold.setBold(true);
  const QFontMetrics plain_metrics(font);
  const QFontMetrics bold_metrics(bold);
  double scale = 1.0;
  std::vector<FixedText> all = StatusTexts();
  const std::vector<FixedText> captions = CaptionTexts();
  all.insert(all.end(), captions.begin(), captions.end());
  for (const FixedText& t : all) {
    const int needed = (t.bold ? bold_metrics : plain_metrics).horizontalAdvance(t.text);
    // The inset grows with the layout too, so only the rest is there for the text.
    const double room = t.design_width - t.inset;
    scale = std::max(scale, (needed + 1) / room);
  }
  // The labels are 17 pixels high in the design; a taller font needs a taller line.
  scale = std::max(scale, plain_metrics.height() / 15.0);
  return scale;
}

int Scaled(int design_pixels, double scale) noexcept {
  return static_cast<int>(std::lround(design_pixels * scale));
}

int TrimmedClientHeight(int mode) noexcept {
  switch (mode) {
    case 0:
      return kClientHeight - kGaugeTop;
    case 1:
      return kClientHeight - kToolbarHeight;
    default:
      return kClientHeight;
  }
}

bool ToolbarShownInMode(int mode) noexcept {
  return mode != 0 && mode != 1;
}

}  // namespace zelmarind
