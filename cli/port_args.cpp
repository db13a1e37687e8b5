#include "cli/port_args.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "CommPort/com_port.h"
#include "PortNames/port_assignments.h"
#include "base/operator_ports.h"
#include "cli/cli_messages.h"
#include "cli/cli_ports.h"
#include "cli/cli_texts.h"

namespace zelmarind::station {
namespace {

// A number of the operator's range or a path (anything with a '/'); false when it is neither.
bool NumberOrPath(const std::string& arg, int& number, std::string& path) {
  if (arg.find('/') != std::string::npos) {
    number = 1;
    path = arg;
    return true;
  }
  if (arg.size() == 1 && arg[0] >= '0' + kFirstOperatorCom && arg[0] <= '0' + kLastOperatorCom) {
    number = arg[0] - '0';
    path.clear();
    return true;
  }
  return false;
}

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

std::string ParsePortArgs(const std::vector<std::string>& args,
                          const std::function<std::vector<PortInfo>()>& catalogue,
                          std::vector<PortArg>& out, Language language) {
  out.clear();
  std::optional<std::vector<PortInfo>> ports;  // listed once, when a name needs it
  std::vector<std::string> canonical;
  for (const std::string& text : args) {
    PortArg arg;
    arg.text = text;
    std::string path;
    std::string by_id;
    if (!NumberOrPath(text, arg.number, path)) {
      if (!ports)
        ports = catalogue();
      std::string why;
      if (!cli::FindPortByName(text, *ports, path, why, language))
        return Fill(Tr(language, cli::kBadPortMessage), {why});
      arg.number = 1;
      if (const PortInfo* port = FindPort(*ports, path))
        by_id = port->by_id;
    }
    arg.com = path.empty();
    arg.device = arg.com ? ResolveComDevice(arg.number) : path;
    // Two names of one device compare equal by the file they lead to, so "3", its path and
    // its by-id name are caught as one port named twice.
    const std::string real = Canonical(arg.device);
    for (std::size_t i = 0; i < canonical.size(); ++i) {
      if (canonical[i] == real) {
        return Fill(Tr(language, cli::kSamePortTwice), {out[i].text, text, real});
      }
    }
    canonical.push_back(real);
    arg.by_id = by_id.empty() ? ByIdName(real) : by_id;
    out.push_back(std::move(arg));
  }
  return {};
}

std::string ParsePortArgs(const std::vector<std::string>& args, std::vector<PortArg>& out,
                          Language language) {
  return ParsePortArgs(args, ListPorts, out, language);
}

std::string PortLabel(const PortArg& arg) {
  return arg.com ? cli::PortName({}, arg.number, arg.device) : arg.device;
}

}  // namespace zelmarind::station
