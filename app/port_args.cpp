#include "app/port_args.h"

#include <filesystem>
#include <system_error>

#include "CommPort/com_port.h"
#include "app/cli_writer.h"

namespace zelmarind::station {
namespace {

// The device's real file, so that two names of one device compare equal. Links are followed
// by hand as far as they go, so a link to a device that is missing still names that device
// (the open will then say why).
std::string Canonical(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = path;
  for (int hops = 0; hops < 40 && std::filesystem::is_symlink(p, ec); ++hops) {
    const std::filesystem::path target = std::filesystem::read_symlink(p, ec);
    if (ec)
      break;
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  const auto resolved = std::filesystem::weakly_canonical(p, ec);
  return ec ? p.lexically_normal().string() : resolved.string();
}

// Production adapters are told apart by their stable names, so the log carries that name.
std::string ByIdName(const std::string& canonical) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/serial/by-id", ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::canonical(entry.path(), link_ec);
    if (!link_ec && target.string() == canonical)
      return entry.path().string();
  }
  return {};
}

}  // namespace

std::string ParsePortArgs(const std::vector<std::string>& args, std::vector<PortArg>& out) {
  out.clear();
  std::vector<std::string> canonical;
  for (const std::string& text : args) {
    PortArg arg;
    arg.text = text;
    std::string path;
    if (!cli::ParsePortArgument(text, arg.number, path))
      return "PORT must be 1 to 8 or a device path, not '" + text + "'";
    arg.device = path.empty() ? TComPort::DevicePathFor(arg.number) : path;
    const std::string real = Canonical(arg.device);
    for (std::size_t i = 0; i < canonical.size(); ++i) {
      if (canonical[i] == real) {
        return "'" + out[i].text + "' and '" + text + "' name the same port (" + real + ")";
      }
    }
    canonical.push_back(real);
    arg.by_id = ByIdName(real);
    out.push_back(std::move(arg));
  }
  return {};
}

}  // namespace zelmarind::station
