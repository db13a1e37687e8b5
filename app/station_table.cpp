/*
 * Turns a list of port statuses into operator text: a table redrawn in place while writes run, and
 * a closing summary. DrawTable fits the port column to the terminal and has TableLine build each
 * row, which takes its state word from StateName; SummaryText builds its own lines from the same
 * statuses. Nothing is kept between calls, so the caller must hand the line count DrawTable
 * returns back to it at the next redraw.
 */
#include "app/station_table.h"

#include <algorithm>
#include <cstdarg>

#include "app/cli_writer.h"
#include "link/exit_codes.h"

namespace zelmarind::station {
namespace {

// Output past 255 characters is cut off, so only short pieces go through here; port names, error
// texts and messages of any length are joined with + instead.
__attribute__((format(printf, 1, 2))) std::string Format(const char* format, ...) {
  char buf[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  return buf;
}

// Rounds to whole seconds before splitting, so 59.6 becomes 60 and shows as "1:00", never "0:60".
// A negative time shows as "0:00".
std::string Elapsed(double seconds) {
  const auto total = static_cast<long long>(seconds < 0 ? 0 : seconds + 0.5);
  return Format("%lld:%02lld", total / 60, total % 60);
}

// A time of zero gives 0 B/s instead of a division by zero. The unit changes at 1024: 1536 bytes
// in one second show as "1.5 kB/s".
std::string Rate(std::size_t bytes, double seconds) {
  const double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0.0;
  return rate >= 1024.0 ? Format("%.1f kB/s", rate / 1024.0) : Format("%.0f B/s", rate);
}

}  // namespace

// The order decides: an open error hides everything else, then a live state wins over the previous
// result. Only an idle or closed port shows how its last write ended, and a negative last_code
// means none has ended yet.
const char* StateName(const PortStatus& p) {
  if (!p.open_error.empty())
    return "not opened";
  switch (p.now.state) {
    case WriterState::Waiting:
      return "waiting";
    case WriterState::Writing:
      return "writing";
    case WriterState::Lost:
      return "lost";
    case WriterState::Idle:
    case WriterState::Closed:
      break;
  }
  if (p.last_code < 0)
    return "idle";
  return p.last_code == kExitWritten ? "written" : "failed";
}

// A name longer than port_width loses its front to "..", so port_width must then be at least 2 or
// the subtraction wraps round; DrawTable never caps it below 12.
std::string TableLine(const PortStatus& p, std::size_t port_width, bool station_mode) {
  constexpr std::size_t kBar = 16;
  const std::size_t total = p.now.frames_total;
  // Capping at the total keeps `filled` within kBar, so the unsigned kBar - filled below cannot
  // wrap round.
  const std::size_t done = std::min(p.now.frames_done, total);
  // Rounds down, so the bar is full only when all frames are done: 119 of 120 gives 1904 / 120 =
  // 15 marks.
  const std::size_t filled = total == 0 ? 0 : done * kBar / total;
  // A long by-id name keeps its tail, where adapters differ.
  std::string line = p.port.size() <= port_width
                         ? p.port + std::string(port_width - p.port.size(), ' ')
                         : ".." + p.port.substr(p.port.size() - (port_width - 2));
  line += Format("  %-10s [%s%s] %5zu/%-5zu %9s  %s", StateName(p),
                 std::string(filled, '#').c_str(), std::string(kBar - filled, '-').c_str(), done,
                 total, Rate(p.now.bytes, p.now.elapsed).c_str(), Elapsed(p.now.elapsed).c_str());
  if (station_mode) {
    line += Format("  ok %llu  failed %llu", static_cast<unsigned long long>(p.written),
                   static_cast<unsigned long long>(p.failed));
    if (p.last_code >= 0)
      line += std::string("  last: ") + cli::ResultName(p.last_code);
  }
  if (p.log_failing)
    line += "  log failing";
  return line;
}

// Pass 0 as drawn_lines for the first draw, and 0 as columns to leave the width unlimited. With 60
// columns a port name gets at most 20, with 30 it still gets 12.
std::size_t DrawTable(std::FILE* out, const std::vector<PortStatus>& ports, bool station_mode,
                      std::size_t drawn_lines, std::size_t columns) {
  std::size_t width = 0;
  for (const PortStatus& p : ports)
    width = std::max(width, p.port.size());
  // The port column takes at most a third of a narrow terminal, so the state stays in view.
  if (columns > 0)
    width = std::min(width, std::max<std::size_t>(12, columns / 3));
  std::string text;
  if (drawn_lines > 0)
    text += Format("\033[%zuA", drawn_lines);  // back to the table's first line
  // Each port must take exactly one screen row: a wrapped line would take two, and the next move
  // up by drawn_lines would stop short of the table's top.
  for (const PortStatus& p : ports) {
    std::string line = TableLine(p, width, station_mode);
    // One column short of the edge: some terminals wrap as soon as the last one is filled.
    if (columns > 1 && line.size() >= columns)
      line.resize(columns - 1);
    // Erasing the row first removes the tail of a longer earlier line.
    text += "\r\033[K" + line + "\n";
  }
  std::fputs(text.c_str(), out);
  std::fflush(out);
  return ports.size();
}

std::string SummaryText(const std::vector<PortStatus>& ports, bool station_mode) {
  std::string text;
  std::uint64_t written = 0;
  std::uint64_t failed = 0;
  std::uint64_t unlogged = 0;
  std::size_t ports_written = 0;
  // Said only when it happened: a record missing from the log is the operator's to mend.
  const auto not_logged = [](std::uint64_t count) {
    return count == 0 ? std::string()
                      : Format(", %llu not logged", static_cast<unsigned long long>(count));
  };
  // Unlogged records are summed before any branch, so the total at the end covers every port in
  // both modes.
  for (const PortStatus& p : ports) {
    written += p.written;
    failed += p.failed;
    unlogged += p.unlogged;
    text += p.port + ": ";
    // Such a port still counts in ports.size(), so it lowers the "written" share in the last line.
    if (!p.open_error.empty()) {
      text += "not opened: " + p.open_error + "\n";
      continue;
    }
    if (!station_mode) {
      if (p.last_code == kExitWritten)
        ++ports_written;
      text += p.last_code < 0 ? std::string("no write ended") : cli::ResultName(p.last_code);
      if (p.last_code > 0 && !p.now.message.empty())
        text += " (" + p.now.message + ")";
      text += Format(", %zu frames, %zu sent again, %.1f s", p.now.frames_sent, p.now.resends,
                     p.now.elapsed);
      text += not_logged(p.unlogged) + "\n";
      continue;
    }
    text += Format("%llu units, %llu written, %llu failed",
                   static_cast<unsigned long long>(p.written + p.failed),
                   static_cast<unsigned long long>(p.written),
                   static_cast<unsigned long long>(p.failed));
    text += not_logged(p.unlogged);
    if (!p.failures.empty()) {
      text += " (";
      bool first = true;
      for (const auto& [kind, count] : p.failures) {
        text += (first ? "" : ", ") + kind + " " + std::to_string(count);
        first = false;
      }
      text += ")";
    }
    // The mean divides by the written count, so it is left out until a unit has succeeded.
    if (p.written > 0) {
      text += Format("; mean %.1f s, slowest %.1f s",
                     p.total_seconds / static_cast<double>(p.written), p.slowest_seconds);
    }
    text += "\n";
  }
  if (station_mode) {
    text +=
        Format("Total: %llu units, %llu written, %llu failed",
               static_cast<unsigned long long>(written + failed),
               static_cast<unsigned long long>(written), static_cast<unsigned long long>(failed));
  } else {
    text += Format("Total: %zu of %zu ports written", ports_written, ports.size());
  }
  text += not_logged(unlogged) + "\n";
  return text;
}

}  // namespace zelmarind::station
