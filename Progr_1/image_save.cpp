#include "Progr_1/image_save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>

#include "base/unique_fd.h"

namespace zelmarind {
namespace {

// The new file until it has been renamed over the target: removed if anything fails first.
class TempName {
 public:
  explicit TempName(std::string name) : name_(std::move(name)) {}
  TempName(const TempName&) = delete;
  TempName& operator=(const TempName&) = delete;
  ~TempName() {
    if (!name_.empty())
      ::unlink(name_.c_str());
  }
  const std::string& get() const noexcept { return name_; }
  void Release() noexcept { name_.clear(); }

 private:
  std::string name_;
};

[[noreturn]] void Fail(const char* what, const std::string& path, int err) {
  throw std::runtime_error(std::string(what) + " \"" + path + "\". " + std::strerror(err));
}

struct Place {
  std::string directory;  // where the temporary file goes, so the rename stays on one file system
  std::string base;
};

Place SplitPath(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// A hidden name next to the target that no other writer picks by chance. Long targets are cut
// so the added suffix cannot push the name over the file system's limit.
std::string TempNameFor(const Place& place, std::random_device& random) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = place.directory;
  if (name.back() != '/')
    name += '/';
  name += '.';
  name += place.base.substr(0, 200);
  name += '.';
  for (int word = 0; word < 2; ++word) {
    unsigned bits = random();
    for (int k = 0; k < 8; ++k, bits >>= 4)
      name += kHex[bits & 0xFu];
  }
  return name;
}

void WriteAll(int fd, std::span<const std::uint8_t> bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      Fail("Cannot write file", path, errno);
    }
    // A write that takes nothing would loop forever; a full disk is the usual reason.
    if (n == 0)
      Fail("Cannot write file", path, ENOSPC);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}

}  // namespace

FileIdentity ReplaceFileContents(const std::string& path, std::span<const std::uint8_t> bytes) {
  const Place place = SplitPath(path);
  if (place.base.empty())
    Fail("Cannot create file", path, EISDIR);

  // Only a regular file hands its permission bits on; through a link we would be copying the
  // bits of whatever it points at.
  struct stat old {};
  const bool keep_mode = ::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  // The rename would replace a file the user may not write (a write-protected image in a
  // writable folder); such a target is refused as if it had been opened for writing.
  if (keep_mode && ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
    Fail("Cannot open file", path, errno);

  std::random_device random;
  std::string temp_path;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp_path = TempNameFor(place, random);
    // O_EXCL also refuses a symbolic link at the name, so nothing planted there is opened.
    fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST)
      Fail("Cannot create file", path, errno);
  }
  if (fd < 0)
    Fail("Cannot create file", path, EEXIST);
  UniqueFd file(fd);
  TempName temp(temp_path);

  if (keep_mode && ::fchmod(file.get(), old.st_mode & 07777) != 0) {
    Fail("Cannot create file", path, errno);
  }
  WriteAll(file.get(), bytes, path);
  // The rename must not reach the disk before the data does, or a crash could leave the target
  // empty where the old file stood.
  if (::fsync(file.get()) != 0)
    Fail("Cannot write file", path, errno);

  struct stat written {};
  if (::fstat(file.get(), &written) != 0)
    Fail("Cannot write file", path, errno);
  if (const int err = file.close(); err != 0)
    Fail("Cannot write file", path, err);

  // rename() replaces whatever sits at the name, a link included, never the link's target.
  if (::rename(temp.get().c_str(), path.c_str()) != 0)
    Fail("Cannot replace file", path, errno);
  temp.Release();

  // Makes the rename itself durable. The target is already replaced at this point, so a
  // failure here cannot be reported as a failed save.
  if (const UniqueFd dir(::open(place.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      dir.valid())
    ::fsync(dir.get());

  FileIdentity identity;
  identity.device = written.st_dev;
  identity.inode = written.st_ino;
  identity.size = written.st_size;
  identity.mtime_sec = written.st_mtim.tv_sec;
  identity.mtime_nsec = written.st_mtim.tv_nsec;
  return identity;
}

void SaveImageFile(const std::string& path, std::span<const std::uint8_t> image) {
  ReplaceFileContents(path, image);
}

}  // namespace zelmarind
