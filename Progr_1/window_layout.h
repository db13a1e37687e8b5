// How large the window is drawn. Its layout is given in design pixels: a 379 x 111 client
// area laid out for an 8-point font at 96 pixels per inch. A desktop font that is wider (other
// families, a larger size, a higher font resolution) would cut the fixed texts, so every
// coordinate is multiplied by one factor: the layout and its proportions stay, and each fixed
// text fits its control whole.
//
// Pure functions of a font, main thread only (font metrics need the application object).
#pragma once

// Private to Progr_1/ (and its tests): the rest of the tree uses the window through
// Progr_1/form4.h and the headers it names, close_on_signals.h and zelmarind_application.h.
#ifndef ZELMARIND_WINDOW_INSIDE
#error "Progr_1/window_layout.h is private to Progr_1/"
#endif

#include <QFont>
#include <QString>
#include <vector>

namespace zelmarind {

// A text the window shows in a control of fixed design width; `inset` is what the control
// itself keeps free around its text (frames, margins, the drop-down arrow), in design pixels.
struct FixedText {
  QString text;
  int design_width;
  int inset;
  bool bold;
};

// Every status, caption and box text the window puts in a control of fixed width.
std::vector<FixedText> StatusTexts();   // the status bar, 379 wide
std::vector<FixedText> CaptionTexts();  // labels, the progress caption and the port box

// The factor (1 or more) that lets every text above fit with `font`.
double LayoutScale(const QFont& font);

// A design length at `scale`, rounded to whole pixels.
int Scaled(int design_pixels, double scale) noexcept;

// The client area in design pixels, and where the toolbar ends and the gauge begins.
inline constexpr int kClientWidth = 379;
inline constexpr int kClientHeight = 111;
inline constexpr int kGaugeTop = 72;
inline constexpr int kToolbarHeight = 26;

// The window's client height at creation, and after an unattended start has trimmed it:
// mode 0 hides the toolbar and lowers the window by the gauge's top offset, leaving only the
// gauge and the status bar; mode 1 hides the toolbar and lowers it by the toolbar's height;
// every other mode keeps the full window.
int TrimmedClientHeight(int mode) noexcept;
// Whether the toolbar (with the port box) stays in view after the trim.
bool ToolbarShownInMode(int mode) noexcept;

}  // namespace zelmarind
