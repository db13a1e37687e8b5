#include "cli/cli_format.h"

#include <cmath>
#include <cstdio>

namespace zelmarind::cli {

std::string Elapsed(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0)
    return "-:--";
  const auto total = static_cast<long long>(seconds + 0.5);
  char buf[32];
  if (total >= 3600) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02lld", total / 60, total % 60);
  }
  return buf;
}

std::string Rate(std::size_t bytes, double seconds) {
  const double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0.0;
  char buf[32];
  if (rate >= 1024.0 * 1024.0) {
    std::snprintf(buf, sizeof buf, "%.1f MB/s", rate / (1024.0 * 1024.0));
  } else if (rate >= 1024.0) {
    std::snprintf(buf, sizeof buf, "%.1f kB/s", rate / 1024.0);
  } else {
    std::snprintf(buf, sizeof buf, "%.0f B/s", rate);
  }
  return buf;
}

std::string Bar(std::size_t done, std::size_t total, std::size_t width) {
  const std::size_t filled = total == 0 ? 0 : (done > total ? total : done) * width / total;
  return "[" + std::string(filled, '#') + std::string(width - filled, '-') + "]";
}

std::string Tenths(double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", seconds);
  return buf;
}

int TenthOf(std::size_t done, std::size_t total) {
  if (total == 0)
    return 0;
  return static_cast<int>((done > total ? total : done) * 10 / total);
}

int TenthSteps::Next(std::size_t done, std::size_t total) {
  const int tenth = TenthOf(done, total);
  if (tenth <= shown_)
    return -1;
  shown_ = tenth;
  return tenth;
}

bool Throttle::Due(Clock::time_point now, bool always) {
  if (!always && drawn_ && now - last_ < period_)
    return false;
  drawn_ = true;
  last_ = now;
  return true;
}

std::string LocalTimeIso8601(const std::timespec& when, bool milliseconds) {
  std::tm local{};
  ::localtime_r(&when.tv_sec, &local);
  char stamp[40];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  // strftime's %z has no colon; ISO 8601's extended form wants one.
  const long offset = local.tm_gmtoff;
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  char rest[48];
  if (milliseconds) {
    std::snprintf(rest, sizeof rest, ".%03ld%c%02ld:%02ld", when.tv_nsec / 1000000,
                  offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  } else {
    std::snprintf(rest, sizeof rest, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60,
                  minutes % 60);
  }
  return std::string(stamp) + rest;
}

std::string LocalTimeIso8601() {
  std::timespec now{};
  now.tv_sec = std::time(nullptr);
  return LocalTimeIso8601(now, false);
}

}  // namespace zelmarind::cli
