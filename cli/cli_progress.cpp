/*
 * Renders a write's progress as text and prints it together with status lines and boxes.
 * FormatProgressLine is pure; StreamReporter adds the state that keeps a redrawn line and ordinary
 * lines apart. In live mode a status erases the progress line, prints itself and puts the newest
 * progress back below; a box erases it and leaves the redraw to a later call. Without live mode,
 * progress becomes one plain line per newly reached tenth. Finish must come last, so that later
 * output does not run on from the live line.
 */
#include "cli/cli_progress.h"

#include <cmath>

#include "cli/cli_messages.h"
#include "texts/user_texts.h"

namespace zelmarind::cli {
namespace {

std::string Clock(double seconds) {
  // Negative is how FormatProgressLine says "unknown". Infinite and NaN values must also stop
  // here, as converting them to an integer is undefined.
  if (!std::isfinite(seconds) || seconds < 0)
    return "-:--";
  // Rounds to the nearest second before splitting, so 59.6 becomes 60 and shows as "1:00", never
  // "0:60".
  const auto total = static_cast<long long>(seconds + 0.5);
  char buf[32];
  if (total >= 3600) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02lld", total / 60, total % 60);
  }
  return buf;
}

std::string Rate(double bytes_per_second) {
  char buf[32];
  // Units step by 1024: 1536 bytes per second shows as "1.5 kB/s".
  if (bytes_per_second >= 1024.0 * 1024.0) {
    std::snprintf(buf, sizeof buf, "%.1f MB/s", bytes_per_second / (1024.0 * 1024.0));
  } else if (bytes_per_second >= 1024.0) {
    std::snprintf(buf, sizeof buf, "%.1f kB/s", bytes_per_second / 1024.0);
  } else {
    std::snprintf(buf, sizeof buf, "%.0f B/s", bytes_per_second);
  }
  return buf;
}

int Percent(std::size_t done, std::size_t total) {
  if (total == 0)
    return 0;
  // Rounds down, so 269 of 270 is still 99% and 100% waits for the last frame.
  return static_cast<int>(done * 100 / total);
}

}  // namespace

std::string FormatProgressLine(std::size_t done, std::size_t total, std::size_t bytes,
                               double elapsed, Language language) {
  constexpr std::size_t kWidth = 20;
  // `done` is capped at `total`, because a `filled` above kWidth would make the unsigned
  // subtraction below wrap. 108 of 270 gives 108 * 20 / 270 = 8 marks and 12 dashes.
  const std::size_t filled = total == 0 ? 0 : (done > total ? total : done) * kWidth / total;
  std::string line = "[" + std::string(filled, '#') + std::string(kWidth - filled, '-') + "]";
  char buf[96];
  std::snprintf(buf, sizeof buf, " %3d%%  %zu/%zu ", Percent(done, total), done, total);
  line += buf + Trn(language, "пакет", "пакета", "пакетов", total) + "  ";
  const double rate = elapsed > 0 ? static_cast<double>(bytes) / elapsed : 0.0;
  line += Rate(rate) + "  " + Fill(Tr(language, "прошло {0}"), {Clock(elapsed)}) + "  ";
  // Assumes the remaining frames go at the average pace so far: 108 of 270 after 3 s gives 3 * 162
  // / 108 = 4.5 s, shown as "0:05". Before the first frame there is no pace to go by.
  const double left = done == 0 || total == 0
                          ? -1.0
                          : elapsed * static_cast<double>(total - (done > total ? total : done)) /
                                static_cast<double>(done);
  line += Fill(Tr(language, "осталось {0}"), {Clock(left)});
  return line;
}

void StreamReporter::ClearLive() {
  if (live_ && line_shown_) {
    // Carriage return goes to the start of the line and the escape sequence erases to its end, so
    // a shorter text leaves no remains of the old one.
    std::fputs("\r\033[K", out_);
    line_shown_ = false;
  }
}

void StreamReporter::Status(const std::string& text) {
  if (quiet_)
    return;
  ClearLive();
  std::fprintf(out_, "%s\n", StatusForTerminal(Tr(language_, text.c_str())).c_str());
  // Draws the stored line even if Progress held it back, so the status does not make the progress
  // vanish until the next frame.
  if (live_ && !pending_.empty()) {
    std::fputs(pending_.c_str(), out_);
    line_shown_ = true;
  }
  std::fflush(out_);
}

void StreamReporter::Progress(std::size_t done, std::size_t total, std::size_t bytes,
                              double elapsed) {
  if (quiet_)
    return;
  if (live_) {
    // Stored before the rate check below, so a skipped redraw still leaves the newest figures for
    // Status.
    pending_ = FormatProgressLine(done, total, bytes, elapsed, language_);
    const auto now = std::chrono::steady_clock::now();
    // At most ten redraws a second, but the last frame is always drawn.
    if (now - last_draw_ < std::chrono::milliseconds(100) && done < total)
      return;
    last_draw_ = now;
    std::fprintf(out_, "\r\033[K%s", pending_.c_str());
    line_shown_ = true;
    std::fflush(out_);
    return;
  }
  // last_tenth_ starts at -1, so the first call prints even at 0%. A jump from 12% to 37% prints
  // one line, for tenth 3, not one for each tenth passed.
  const int tenth = Percent(done, total) / 10;
  if (tenth <= last_tenth_)
    return;
  last_tenth_ = tenth;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", elapsed);
  const std::string line =
      Fill(Tr(language_, "ход: {0}% ({1} из {2} {3}, {4} {5}, {6} с)"),
           {std::to_string(Percent(done, total)), std::to_string(done), std::to_string(total),
            Trn(language_, "пакета", "пакетов", "пакетов", total), std::to_string(bytes),
            Trn(language_, "байт", "байта", "байт", bytes), seconds});
  std::fprintf(out_, "%s\n", line.c_str());
  std::fflush(out_);
}

void StreamReporter::Box(const std::string& caption, const std::string& text) {
  // Quiet keeps errors: only the completion message is left out.
  if (quiet_ && caption == texts::kMessageCaption)
    return;
  ClearLive();
  // Box texts separate their lines with "\n\r"; a terminal wants plain line feeds.
  std::string lines;
  for (const char c : std::string(Tr(language_, text.c_str()))) {
    if (c != '\r')
      lines += c;
  }
  std::fprintf(out_, "%s: %s\n", Tr(language_, caption.c_str()), lines.c_str());
  std::fflush(out_);
}

void StreamReporter::Finish() {
  // Does nothing without a visible line, so calling it twice adds no blank line.
  if (live_ && line_shown_) {
    std::fputc('\n', out_);
    line_shown_ = false;
    std::fflush(out_);
  }
}

}  // namespace zelmarind::cli
