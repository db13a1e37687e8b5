#include "base/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <random>
#include <stdexcept>
#include <string>

#include "base/text_error.h"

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

// `what`: the failure's kind, with the places {0} for the path and {1} for the reason.
[[noreturn]] void Fail(TextId what, const std::string& path, int err) {
  throw TextError(what, {path, std::strerror(err)});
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
      Fail(TextId::kCannotWriteFile, path, errno);
    }
    // A write that takes nothing would loop forever; a full disk is the usual reason.
    if (n == 0)
      Fail(TextId::kCannotWriteFile, path, ENOSPC);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}

}  // namespace

FileIdentity IdentityOf(const struct stat& st) noexcept {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

FileIdentity ReplaceFileContents(const std::string& path, std::span<const std::uint8_t> bytes,
                                 mode_t new_mode) {
  const Place place = SplitPath(path);
  if (place.base.empty())
    Fail(TextId::kCannotCreateFile, path, EISDIR);

  // Only a regular file counts as the old file; a link, a FIFO or a device at the name is
  // simply replaced, and nothing about it is copied.
  struct stat old {};
  const bool replaces_file = ::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  // The rename would replace a file the user may not write (a write-protected image in a
  // writable folder); such a target is refused as if it had been opened for writing.
  if (replaces_file && ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
    Fail(TextId::kCannotOpenFile, path, errno);
  const bool ours = replaces_file && old.st_uid == ::geteuid();

  std::random_device random;
  std::string temp_path;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp_path = TempNameFor(place, random);
    // O_EXCL also refuses a symbolic link at the name, so nothing planted there is opened.
    fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, new_mode);
    if (fd < 0 && errno != EEXIST)
      Fail(TextId::kCannotCreateFile, path, errno);
  }
  if (fd < 0)
    Fail(TextId::kCannotCreateFile, path, EEXIST);
  UniqueFd file(fd);
  TempName temp(temp_path);

  if (ours) {
    // Our own file keeps its permissions, but never setuid or setgid: the bits would turn
    // whatever we write into a program that runs with someone's rights.
    if (::fchmod(file.get(), old.st_mode & 0777) != 0)
      Fail(TextId::kCannotCreateFile, path, errno);
    // A shared group's file stays in its group where we may set it; elsewhere the new file
    // takes our group like any new file.
    if (old.st_gid != ::getegid()) {
      [[maybe_unused]] const int ignored = ::fchown(file.get(), static_cast<uid_t>(-1), old.st_gid);
    }
  } else if (replaces_file && ::geteuid() == 0) {
    // Root writes wherever it is asked, so another user's file must stay theirs: root saving
    // over it would otherwise take it from them, and a file planted in a shared folder would
    // turn into one of root's. Anyone else replaces only what the file's mode lets them.
    if (::fchown(file.get(), old.st_uid, old.st_gid) != 0)
      Fail(TextId::kCannotReplaceOthersFile, path, errno);
  }
  WriteAll(file.get(), bytes, path);
  // The rename must not reach the disk before the data does, or a crash could leave the target
  // empty where the old file stood.
  if (::fsync(file.get()) != 0)
    Fail(TextId::kCannotWriteFile, path, errno);

  struct stat written {};
  if (::fstat(file.get(), &written) != 0)
    Fail(TextId::kCannotWriteFile, path, errno);
  if (const int err = file.close(); err != 0)
    Fail(TextId::kCannotWriteFile, path, err);

  // rename() replaces whatever sits at the name, a link included, never the link's target.
  if (::rename(temp.get().c_str(), path.c_str()) != 0)
    Fail(TextId::kCannotReplaceFile, path, errno);
  temp.Release();

  // Makes the rename itself durable. The target is already replaced at this point, so a
  // failure here cannot be reported as a failed save.
  if (const UniqueFd dir(::open(place.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      dir.valid())
    ::fsync(dir.get());
  return IdentityOf(written);
}

UniqueFd OpenForAppend(const std::string& path, mode_t mode, SourceText& error) {
  if (::geteuid() == 0) {
    if (error = CheckFolderPath(SplitPath(path).directory); !error.empty())
      return {};
  }
  // O_NOFOLLOW refuses a link; O_NONBLOCK makes a FIFO without a reader fail at once (ENXIO)
  // instead of holding the start for ever, and does nothing to a regular file.
  // Read access too where the file allows it, so the caller can look at the last line; a
  // file we may only write is still appended to.
  constexpr int kFlags = O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  UniqueFd fd(::open(path.c_str(), O_RDWR | kFlags, mode));
  if (!fd && errno == EACCES)
    fd.reset(::open(path.c_str(), O_WRONLY | kFlags, mode));
  if (!fd) {
    error = errno == ELOOP ? SourceText{TextId::kPathIsLink, {path}}
                           : SourceText{TextId::kPathReason, {path, std::strerror(errno)}};
    return {};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    error = {TextId::kPathReason, {path, std::strerror(errno)}};
    return {};
  }
  // Only root can make a device node, so one at the name was not planted by another user:
  // /dev/null serves as a log that keeps nothing.
  if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode)) {
    error = {TextId::kPathNotRegular, {path}};
    return {};
  }
  if (::geteuid() == 0 && st.st_uid != 0) {
    error = {TextId::kPathOthers, {path}};
    return {};
  }
  return fd;
}

namespace {

// Empty when a folder we stand in (`st` its lstat) may lie on a trusted way.
SourceText TrustedFolder(const std::string& name, const struct stat& st) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid())
    return {TextId::kPathOthers, {name}};
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
    return {TextId::kPathWritableByOthers, {name}};
  return {};
}

// The names of `path` from the left, to walk one by one.
void PushNames(const std::string& path, std::deque<std::string>& names) {
  std::deque<std::string> ahead;
  for (std::size_t from = 0; from <= path.size();) {
    std::size_t slash = path.find('/', from);
    if (slash == std::string::npos)
      slash = path.size();
    if (slash > from)
      ahead.push_back(path.substr(from, slash - from));
    from = slash + 1;
  }
  names.insert(names.begin(), ahead.begin(), ahead.end());
}

}  // namespace

SourceText CheckFolderPath(const std::string& folder) {
  if (folder.empty())
    return {TextId::kNoFolder};
  std::string absolute = folder;
  if (folder.front() != '/') {
    // getcwd gives the current folder's real name, with no link left in it to follow.
    char here[PATH_MAX];
    if (::getcwd(here, sizeof here) == nullptr)
      return {TextId::kPathReason, {folder, std::strerror(errno)}};
    absolute = std::string(here) + "/" + folder;
  }
  struct stat st {};
  if (::lstat("/", &st) != 0)
    return {TextId::kPathReason, {"/", std::strerror(errno)}};
  if (SourceText why = TrustedFolder("/", st); !why.empty())
    return why;
  // The walk goes as the kernel's does, name by name from the root: `at` is the real folder
  // reached so far ("" for the root), so ".." is its parent, and a link's target is walked in
  // its place, from the root or from `at`.
  std::string at;
  std::deque<std::string> names;
  PushNames(absolute, names);
  int links = 0;
  while (!names.empty()) {
    const std::string name = std::move(names.front());
    names.pop_front();
    if (name == ".")
      continue;
    if (name == "..") {
      at.resize(at.empty() ? 0 : at.rfind('/'));
      continue;
    }
    const std::string next = at + "/" + name;
    if (::lstat(next.c_str(), &st) != 0)
      return {TextId::kPathReason, {next, std::strerror(errno)}};
    if (S_ISLNK(st.st_mode)) {
      if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return {TextId::kPathOthersLink, {next}};
      // As many as the kernel follows on one path.
      if (++links > 40)
        return {TextId::kPathReason, {folder, std::strerror(ELOOP)}};
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
      if (n <= 0 || static_cast<std::size_t>(n) >= target.size())
        return {TextId::kPathReason, {next, std::strerror(n < 0 ? errno : ENAMETOOLONG)}};
      target.resize(static_cast<std::size_t>(n));
      if (target.front() == '/')
        at.clear();
      PushNames(target, names);
      continue;
    }
    if (!S_ISDIR(st.st_mode))
      return {TextId::kPathNotFolder, {next}};
    if (SourceText why = TrustedFolder(next, st); !why.empty())
      return why;
    at = next;
  }
  return {};
}

ssize_t AppendLine(int fd, std::string_view line) {
  ssize_t n = -1;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n > 0 && static_cast<std::size_t>(n) != line.size()) {
    // After an appending write the offset is the end of our bytes. Only while nothing has
    // been appended behind them may they be cut off.
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    struct stat st {};
    if (end >= n && ::fstat(fd, &st) == 0 && st.st_size == end) {
      [[maybe_unused]] const int ignored = ::ftruncate(fd, end - n);
    }
  }
  return n;
}

SmallFile ReadSmallFile(const std::string& path, std::size_t limit) {
  SmallFile result;
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    const int err = errno;
    result.status = err == ENOENT ? SmallFile::Status::Missing : SmallFile::Status::Failed;
    result.reason = err == ELOOP ? SourceText{TextId::kIsLink}
                                 : SourceText{TextId::kReason, {std::strerror(err)}};
    return result;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    result.reason = {TextId::kReason, {std::strerror(errno)}};
    return result;
  }
  if (!S_ISREG(st.st_mode)) {
    result.reason = {TextId::kNotRegular};
    return result;
  }
  // Root reads every file, so a file another user owns says nothing about what root's own
  // settings are: whoever planted it would choose them.
  if (::geteuid() == 0 && st.st_uid != 0) {
    result.reason = {TextId::kOthers};
    return result;
  }
  // One byte past the limit tells a file of exactly `limit` bytes from a larger one, whatever
  // st_size said when we looked.
  std::string text(limit + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      result.reason = {TextId::kReason, {std::strerror(errno)}};
      return result;
    }
    if (n == 0)
      break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) {
    result.status = SmallFile::Status::TooLarge;
    result.reason = {TextId::kLargerThanKiB, {std::to_string(limit / 1024)}};
    return result;
  }
  text.resize(got);
  result.status = SmallFile::Status::Read;
  result.text = std::move(text);
  return result;
}

SourceText MakePrivateFolders(const std::string& folder) {
  if (folder.empty())
    return {TextId::kNoFolder};
  // Each missing folder on the way, made by mkdir with 0700 so no umask can widen it.
  for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    const std::string step = folder.substr(0, slash);
    if (::mkdir(step.c_str(), 0700) != 0 && errno != EEXIST)
      return {TextId::kPathNotCreated, {step, std::strerror(errno)}};
    if (slash == std::string::npos)
      break;
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0)
    return {TextId::kPathReason, {folder, std::strerror(errno)}};
  if (!S_ISDIR(st.st_mode))
    return {TextId::kPathNotFolder, {folder}};
  return {};
}

}  // namespace zelmarind
