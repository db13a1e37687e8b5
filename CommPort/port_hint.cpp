#include "CommPort/port_hint.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zelmarind {
namespace {

std::string GroupName(gid_t gid) {
  std::string buffer(4096, '\0');
  group entry{};
  group* found = nullptr;
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
    return found->gr_name;
  return std::to_string(gid);
}

std::string PermissionHint(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return {};
  const std::string group = GroupName(st.st_gid);
  return "This user may not use " + path + ": the device belongs to the group '" + group +
         "'. Add yourself to it with\n  sudo usermod -aG " + group +
         " $USER\nthen log out and log in again.";
}

}  // namespace

std::string LockHolder(const std::string& path, const std::filesystem::path& locks,
                       const std::filesystem::path& proc) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return {};
  std::ifstream in(locks);
  // Each line: "1: FLOCK  ADVISORY  WRITE 1234 00:05:123 0 EOF" -- the pid, then the
  // filesystem's major:minor in hex and the inode, which together name our node.
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, kind, mode, access, pid, where;
    if (!(fields >> id >> kind))
      continue;
    if (kind == "->")  // a waiter, listed under the holder
      continue;
    if (!(fields >> mode >> access >> pid >> where))
      continue;
    unsigned major_no = 0, minor_no = 0;
    unsigned long long inode = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &major_no, &minor_no, &inode) != 3)
      continue;
    if (major_no != major(st.st_dev) || minor_no != minor(st.st_dev) || inode != st.st_ino)
      continue;
    std::string name;
    std::ifstream comm(proc / pid / "comm");
    std::getline(comm, name);
    return (name.empty() ? std::string("another program") : name) + " (pid " + pid + ")";
  }
  return {};
}

std::string OpenFailureHint(int err, const std::string& path) {
  switch (err) {
    case EACCES:
    case EPERM:
      return PermissionHint(path);
    case EBUSY:
    case EWOULDBLOCK: {
      const std::string holder = LockHolder(path);
      return holder.empty() ? std::string() : path + " is in use by " + holder + ".";
    }
    default:
      return {};
  }
}

std::string LatencyTimerNote(const std::string& path, const std::filesystem::path& sys) {
  std::error_code ec;
  // /dev/serial/by-id/... names the node through a link; sysfs knows it by the node's name.
  const std::filesystem::path node = std::filesystem::canonical(path, ec);
  if (ec)
    return {};
  std::ifstream file(sys / "class/tty" / node.filename() / "device/latency_timer");
  int ms = 0;
  if (!(file >> ms) || ms <= 1)
    return {};
  const std::string name = node.filename().string();
  return "The adapter on " + path + " delivers received bytes only every " + std::to_string(ms) +
         " ms (its latency timer), which slows every answer; its driver did not take the "
         "request for 1 ms. A udev rule sets it whenever the adapter is plugged in, e.g. in "
         "/etc/udev/rules.d/99-serial-latency.rules:\n"
         "  ACTION==\"add\", SUBSYSTEM==\"usb-serial\", DRIVER==\"ftdi_sio\", "
         "ATTR{latency_timer}=\"1\"\n"
         "or for now: echo 1 | sudo tee /sys/class/tty/" +
         name + "/device/latency_timer";
}

}  // namespace zelmarind
