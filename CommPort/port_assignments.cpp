#include "CommPort/port_assignments.h"

#include <fcntl.h>
#include <ini.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/unique_fd.h"

namespace zelmarind {
namespace {

constexpr const char* kSection = "ports";

std::string Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos)
    return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// "COM3" (any case) -> 3; 0 when the key is no COM key at all.
int ComKeyNumber(std::string_view key) {
  if (key.size() < 4 || !SameName(key.substr(0, 3), "COM"))
    return 0;
  int number = 0;
  for (const char c : key.substr(3)) {
    if (c < '0' || c > '9' || number > 1000)
      return -1;
    number = number * 10 + (c - '0');
  }
  return number;
}

// The parser reads line by line through this reader, so the handler knows the line it is on
// whatever the library was built with.
struct Reading {
  std::istringstream in;
  int line = 0;
  PortAssignments* out = nullptr;
  std::map<int, std::string>* entries = nullptr;
  std::vector<std::string>* problems = nullptr;
  std::string file;
};

char* ReadLine(char* buffer, int size, void* stream) {
  auto* r = static_cast<Reading*>(stream);
  std::string line;
  if (!std::getline(r->in, line))
    return nullptr;
  ++r->line;
  line += '\n';
  const std::size_t n = std::min(line.size(), static_cast<std::size_t>(size - 1));
  std::memcpy(buffer, line.data(), n);
  buffer[n] = '\0';
  return buffer;
}

std::string Where(const Reading& r, int line) {
  return r.file + ", line " + std::to_string(line) + ": ";
}

int OnSetting(void* user, const char* section, const char* name, const char* value) {
  auto* r = static_cast<Reading*>(user);
  if (!SameName(section, kSection)) {
    // A COM key above every section is most likely meant for us but would be ignored.
    if (*section == '\0' && ComKeyNumber(name) > 0) {
      r->problems->push_back(Where(*r, r->line) + "'" + name +
                             "' is outside the [ports] section and does not count");
    }
    return 1;  // another program's section, or a future one of ours: not our business
  }
  const int number = ComKeyNumber(name);
  if (number < kFirstAssignableCom || number > kLastAssignableCom) {
    r->problems->push_back(Where(*r, r->line) + "'" + name +
                           "' is not a port; the keys are COM1 to COM8");
    return 1;
  }
  const std::string device = Trim(value);
  if (device.empty() || device.front() != '/') {
    r->problems->push_back(Where(*r, r->line) + "COM" + std::to_string(number) +
                           " needs a device path, such as /dev/ttyUSB0");
    return 1;
  }
  (*r->entries)[number] = device;
  return 1;
}

}  // namespace

std::filesystem::path PortAssignments::DefaultFile() {
  std::filesystem::path base;
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config == '/') {
    base = config;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    base = std::filesystem::path(home) / ".config";
  } else {
    return {};
  }
  return base / "zelmarind" / "ports.ini";
}

PortAssignments PortAssignments::Load(const std::filesystem::path& file) {
  PortAssignments result;
  result.file_ = file;
  if (file.empty())
    return result;
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  int err = fd.valid() ? 0 : errno;
  if (fd.valid()) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        err = n < 0 ? errno : 0;  // a folder opens, and only its reading fails (EISDIR)
        break;
      }
    }
  }
  if (err == ENOENT)
    return result;
  if (err != 0) {
    result.exists_ = true;
    result.problems_.push_back(file.string() +
                               ", line 1: cannot be read: " + std::system_category().message(err));
    return result;
  }
  result = Parse(text, file);
  result.exists_ = true;
  return result;
}

PortAssignments PortAssignments::Parse(const std::string& text, const std::filesystem::path& file) {
  PortAssignments result;
  result.file_ = file;
  Reading reading;
  reading.in.str(text);
  reading.entries = &result.entries_;
  reading.problems = &result.problems_;
  reading.file = file.string();
  // The handler and the reader share the one state: the line number comes from the reader.
  const int first_bad = ini_parse_stream(
      ReadLine, &reading,
      [](void* user, const char* section, const char* name, const char* value) {
        return OnSetting(user, section, name, value);
      },
      &reading);
  if (first_bad > 0) {
    result.problems_.push_back(Where(reading, first_bad) +
                               "not a setting (expected COMn=/dev/... or [section])");
  }
  return result;
}

std::string PortAssignments::DeviceFor(int number) const {
  const auto it = entries_.find(number);
  return it == entries_.end() ? std::string() : it->second;
}

std::string WriteAssignment(const std::filesystem::path& file, int number,
                            const std::string& device) {
  if (file.empty())
    return "No place for the port assignments: neither XDG_CONFIG_HOME nor HOME is set";
  if (number < kFirstAssignableCom || number > kLastAssignableCom)
    return "COM " + std::to_string(number) + " cannot be assigned; the ports are COM 1 to COM 8";
  if (device.find_first_of("\r\n") != std::string::npos)
    return "A device path cannot contain a line break";

  std::vector<std::string> lines;
  if (std::ifstream in(file, std::ios::binary); in) {
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
  }

  // Our section and our key's line within it; everything else stays as it is.
  const std::string key = "COM" + std::to_string(number);
  std::ptrdiff_t section_end = -1;  // index after the last line of [ports]
  std::ptrdiff_t key_line = -1;
  bool in_ours = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string t = Trim(lines[i]);
    if (!t.empty() && t.front() == '[') {
      const auto close = t.find(']');
      in_ours = close != std::string::npos && SameName(Trim(t.substr(1, close - 1)), kSection);
      if (in_ours)
        section_end = static_cast<std::ptrdiff_t>(i) + 1;
      continue;
    }
    if (!in_ours)
      continue;
    if (!t.empty() && t.front() != ';' && t.front() != '#')
      section_end = static_cast<std::ptrdiff_t>(i) + 1;
    const auto eq = t.find_first_of("=:");
    if (eq != std::string::npos && SameName(Trim(t.substr(0, eq)), key))
      key_line = static_cast<std::ptrdiff_t>(i);
  }
  const std::string entry = key + "=" + device;
  if (key_line >= 0) {
    if (device.empty())
      lines.erase(lines.begin() + key_line);
    else
      lines[static_cast<std::size_t>(key_line)] = entry;
  } else if (!device.empty()) {
    if (section_end < 0) {
      if (!lines.empty() && !Trim(lines.back()).empty())
        lines.emplace_back();
      lines.emplace_back("[ports]");
      lines.push_back(entry);
    } else {
      lines.insert(lines.begin() + section_end, entry);
    }
  }

  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec)
    return file.parent_path().string() + ": cannot be created: " + ec.message();
  std::string temp = file.string() + ".XXXXXX";
  UniqueFd fd(::mkstemp(temp.data()));
  if (!fd.valid())
    return file.string() + ": cannot be written: " + std::system_category().message(errno);
  std::string text;
  for (const std::string& line : lines)
    text += line + "\n";
  bool ok = true;
  for (std::size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    ok = n > 0;
    if (ok)
      done += static_cast<std::size_t>(n);
  }
  int err = ok ? 0 : errno;
  // On disk before the rename, so a crash leaves either the old file or the whole new one.
  if (ok && ::fsync(fd.get()) != 0) {
    ok = false;
    err = errno;
  }
  fd.reset();
  if (ok && ::rename(temp.c_str(), file.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return file.string() + ": cannot be written: " + std::system_category().message(err);
  }
  return {};
}

std::string ResolveComDevice(int number, const PortAssignments& assignments) {
  if (number < 1 || number > 99)
    return {};
  const std::string variable = "ZELMARIND_COM" + std::to_string(number);
  if (const char* path = std::getenv(variable.c_str()); path != nullptr && *path != '\0')
    return path;
  if (std::string assigned = assignments.DeviceFor(number); !assigned.empty())
    return assigned;
  return "/dev/ttyS" + std::to_string(number - 1);
}

std::string ResolveComDevice(int number) {
  return ResolveComDevice(number, PortAssignments::Load(PortAssignments::DefaultFile()));
}

}  // namespace zelmarind
