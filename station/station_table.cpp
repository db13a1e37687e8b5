#include "station/station_table.h"

#include <algorithm>
#include <cstdarg>

#include "cli/cli_writer.h"
#include "link/exit_codes.h"

namespace zelmarind::station {
namespace {

__attribute__((format(printf, 1, 2))) std::string Format(const char* format, ...) {
  char buf[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  return buf;
}

std::string Elapsed(double seconds) {
  const auto total = static_cast<long long>(seconds < 0 ? 0 : seconds + 0.5);
  return Format("%lld:%02lld", total / 60, total % 60);
}

std::string Rate(std::size_t bytes, double seconds) {
  const double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0.0;
  return rate >= 1024.0 ? Format("%.1f kB/s", rate / 1024.0) : Format("%.0f B/s", rate);
}

constexpr std::size_t kBar = 16;

std::string PortColumn(const std::string& port, std::size_t port_width) {
  // A long by-id name keeps its tail, where adapters differ.
  return port.size() <= port_width ? port + std::string(port_width - port.size(), ' ')
                                   : ".." + port.substr(port.size() - (port_width - 2));
}

}  // namespace

std::string Count(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

const char* StateName(const PortStatus& p) {
  if (!p.open_error.empty())
    return "not opened";
  switch (p.now.state) {
    case WriterState::Waiting:
      if (p.stopped)
        return "stopped";
      return p.silent ? "silent" : "waiting";
    case WriterState::Writing:
      return "writing";
    case WriterState::Lost:
      return "lost";
    case WriterState::Idle:
    case WriterState::Closed:
      break;
  }
  if (p.stopped)
    return "stopped";  // the last unit's result belongs to the last unit, not to the port now
  if (p.last_code < 0)
    return "idle";
  if (p.last_result == "lost")
    return "lost";
  return p.last_code == kExitWritten ? "written" : "failed";
}

std::string TableHeader(std::size_t port_width, bool station_mode) {
  std::string line = PortColumn("PORT", port_width) + Format("  %-10s", "STATE");
  if (station_mode)
    line += Format("  %4s  %6s", "OK", "FAILED");
  line += Format("  %-*s %11s %9s  %5s", static_cast<int>(kBar + 2), "PROGRESS", "FRAMES", "RATE",
                 "TIME");
  if (station_mode)
    line += "  LAST";
  return line;
}

std::string TableLine(const PortStatus& p, std::size_t port_width, bool station_mode) {
  const std::size_t total = p.now.frames_total;
  const std::size_t done = std::min(p.now.frames_done, total);
  const std::size_t filled = total == 0 ? 0 : done * kBar / total;
  std::string line = PortColumn(p.port, port_width) + Format("  %-10s", StateName(p));
  if (station_mode) {
    line += Format("  %4llu  %6llu", static_cast<unsigned long long>(p.written),
                   static_cast<unsigned long long>(p.failed));
  }
  line += Format("  [%s%s] %5zu/%-5zu %9s  %5s", std::string(filled, '#').c_str(),
                 std::string(kBar - filled, '-').c_str(), done, total,
                 Rate(p.now.bytes, p.now.elapsed).c_str(), Elapsed(p.now.elapsed).c_str());
  if (station_mode && p.last_code >= 0)
    line +=
        "  " + (p.last_result.empty() ? std::string(cli::ResultName(p.last_code)) : p.last_result);
  if (p.log_failing)
    line += "  log failing";
  return line;
}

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
  std::vector<std::string> lines{TableHeader(width, station_mode)};
  for (const PortStatus& p : ports)
    lines.push_back(TableLine(p, width, station_mode));
  for (std::string& line : lines) {
    // One column short of the edge: some terminals wrap as soon as the last one is filled.
    if (columns > 1 && line.size() >= columns)
      line.resize(columns - 1);
    text += "\r\033[K" + line + "\n";
  }
  std::fputs(text.c_str(), out);
  std::fflush(out);
  return lines.size();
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
  for (const PortStatus& p : ports) {
    written += p.written;
    failed += p.failed;
    unlogged += p.unlogged;
    text += p.port + ": ";
    if (!p.open_error.empty()) {
      text += "not opened: " + p.open_error + "\n";
      continue;
    }
    if (!station_mode) {
      if (p.last_code == kExitWritten)
        ++ports_written;
      text += p.last_code < 0         ? std::string("no write ended")
              : p.last_result.empty() ? std::string(cli::ResultName(p.last_code))
                                      : p.last_result;
      if (p.last_code > 0 && !p.now.message.empty())
        text += " (" + p.now.message + ")";
      text += ", " + Count(p.now.frames_sent, "frame", "frames") +
              Format(", %zu sent again, %.1f s", p.now.resends, p.now.elapsed);
      text += not_logged(p.unlogged) + "\n";
      continue;
    }
    text += Count(p.written + p.failed, "unit", "units") +
            Format(", %llu written, %llu failed", static_cast<unsigned long long>(p.written),
                   static_cast<unsigned long long>(p.failed));
    if (p.silent && p.written + p.failed == 0)
      text += ", no controller ever answered";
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
    if (p.written > 0) {
      text += Format("; mean %.1f s, slowest %.1f s",
                     p.total_seconds / static_cast<double>(p.written), p.slowest_seconds);
    }
    text += "\n";
  }
  if (station_mode) {
    text += "Total: " + Count(written + failed, "unit", "units") +
            Format(", %llu written, %llu failed", static_cast<unsigned long long>(written),
                   static_cast<unsigned long long>(failed));
  } else {
    text +=
        Format("Total: %zu of ", ports_written) + Count(ports.size(), "port", "ports") + " written";
  }
  text += not_logged(unlogged) + "\n";
  return text;
}

}  // namespace zelmarind::station
