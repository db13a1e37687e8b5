#include "CommPort/latency_timer.h"

#include <fstream>
#include <system_error>

namespace zelmarind {

SlowLatencyTimer ReadSlowLatencyTimer(const std::string& path, const std::filesystem::path& sys) {
  SlowLatencyTimer timer;
  timer.device = path;
  // /dev/serial/by-id/... names the node through a link; sysfs knows it by the node's name.
  std::error_code ec;
  const std::filesystem::path node = std::filesystem::canonical(path, ec);
  if (ec)
    return timer;
  timer.node = node.filename().string();
  std::ifstream file(sys / "class/tty" / timer.node / "device/latency_timer");
  int ms = 0;
  timer.ms = file >> ms && ms > 1 ? ms : 0;
  return timer;
}

}  // namespace zelmarind
