#include "station/result_spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/file_replace.h"
#include "texts/error_texts.h"

namespace zelmarind::station {

namespace {

std::string Reason() {
  return std::strerror(errno);
}

bool ReadWhole(int fd, std::string& text) {
  text.clear();
  char chunk[65536];
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(fd, chunk, sizeof chunk, at);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return false;
    if (got == 0)
      return true;
    text.append(chunk, static_cast<std::size_t>(got));
    at += got;
  }
}

}  // namespace

std::string DefaultSpoolFolder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/')
    return std::string(state) + "/zelmarind";
  // A relative HOME would put the spool under whatever folder the station was started in, and
  // an unset one under "/": no folder then, which MakePrivateFolder refuses with the reason.
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/')
    return {};
  return std::string(home) + "/.local/state/zelmarind";
}

bool MakePrivateFolder(const std::string& folder, std::string& error, Language language) {
  if (folder.empty()) {
    error = Tr(language,
               "Негде держать очередь: ни $XDG_STATE_HOME, ни $HOME не заданы абсолютным путём");
    return false;
  }
  const auto refuse = [&](const SourceText& reason) {
    error = Fill(Tr(language, "Не удаётся использовать папку {0}: {1}"),
                 {folder, Worded(reason, language)});
    return false;
  };
  // The way is checked before anything is made on it, so that no folder appears where a link
  // or a folder of another user's would have put it, and again once the folders stand.
  std::string standing = folder;
  struct stat st {};
  while (::lstat(standing.c_str(), &st) != 0 && errno == ENOENT && standing.size() > 1) {
    const std::size_t slash = standing.rfind('/');
    standing = slash == std::string::npos ? "." : slash == 0 ? "/" : standing.substr(0, slash);
  }
  if (const SourceText why = CheckFolderPath(standing); !why.empty())
    return refuse(why);
  for (std::size_t at = 1; at <= folder.size(); ++at) {
    if (at < folder.size() && folder[at] != '/')
      continue;
    const std::string part = folder.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      error = Fill(Tr(language, "Не удаётся создать папку {0}: {1}"), {part, Reason()});
      return false;
    }
  }
  if (const SourceText why = CheckFolderPath(folder); !why.empty())
    return refuse(why);
  if (::lstat(folder.c_str(), &st) != 0) {
    error = Fill(Tr(language, "Не удаётся использовать папку {0}: {1}"), {folder, Reason()});
    return false;
  }
  // The spool holds what was written where; another user must not be able to plant, remove or
  // read it. As for the instance lock's folder: ours, and no one else may write it.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    error = Fill(Tr(language, "Не удаётся использовать папку {0}: это не папка этого пользователя"),
                 {folder});
    return false;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return refuse({"{0}: писать в неё могут другие", {folder}});
  return true;
}

UniqueFd OpenOwnFile(const std::string& path, bool create, std::string& error, Language language) {
  const int flags =
      O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (create ? O_CREAT | O_EXCL : 0);
  UniqueFd fd(::open(path.c_str(), flags, 0600));
  if (!fd) {
    error = Fill(Tr(language, "Не удаётся открыть {0}: {1}"), {path, Reason()});
    return fd;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    error =
        Fill(Tr(language, "Не удаётся использовать {0}: это не обычный файл этого пользователя"),
             {path});
    return UniqueFd();
  }
  return fd;
}

bool AppendWhole(int fd, std::string data, bool& broken_tail, std::string& error,
                 Language language) {
  if (broken_tail)
    data.insert(data.begin(), '\n');
  ssize_t n = -1;
  do {
    n = ::write(fd, data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0 || static_cast<std::size_t>(n) != data.size()) {
    // A partial line may be on the disk; whatever comes next must not be glued to it.
    broken_tail = n != 0;
    error = n < 0 ? Reason() : std::string(Tr(language, "записано не всё (диск полон?)"));
    return false;
  }
  broken_tail = false;
  if (::fsync(fd) != 0) {
    error = Reason();
    return false;
  }
  return true;
}

std::vector<std::string> CompleteLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', from)) {
    if (nl > from)
      lines.push_back(text.substr(from, nl - from));
    from = nl + 1;
  }
  return lines;
}

Spool::~Spool() {
  if (fd_ && depth_ == 0 && !path_.empty())
    ::unlink(path_.c_str());
}

bool Spool::Open(const std::string& folder, const std::string& id, std::string& error,
                 Language language) {
  language_ = language;
  if (!MakePrivateFolder(folder, error, language_))
    return false;
  // Made and locked under a name that no station takes over, then renamed: a station starting at
  // the same moment would otherwise find the new file before its lock and take it as left over.
  const std::string making = folder + "/.making-spool-" + id + ".jsonl";
  path_ = folder + "/spool-" + id + ".jsonl";
  std::string why;
  fd_ = OpenOwnFile(making, true, why, language_);
  if (!fd_) {
    error = Fill(Tr(language_, "Не удаётся создать очередь: {0}"), {why});
    return false;
  }
  // Held until this process ends, however it ends: a station starting meanwhile sees the lock
  // and leaves this spool to us; once we are gone it sends what is left.
  if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0 || ::rename(making.c_str(), path_.c_str()) != 0) {
    error = Fill(Tr(language_, "Не удаётся запереть очередь {0}: {1}"), {path_, Reason()});
    ::unlink(making.c_str());
    fd_.reset();
    return false;
  }
  // The file's name must survive a power cut as its lines do, or its rows would be lost with it.
  const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir || ::fsync(dir.get()) != 0) {
    error = Fill(Tr(language_, "Не удаётся сбросить на диск папку {0}: {1}"), {folder, Reason()});
    return false;
  }
  return true;
}

bool Spool::Append(const std::string& line, std::string& error) {
  const std::lock_guard lock(mutex_);
  bool was_broken = broken_tail_;
  std::string why;
  if (!AppendWhole(fd_.get(), line + "\n", broken_tail_, why, language_)) {
    error = Fill(Tr(language_, "Не удаётся записать очередь {0}: {1}"), {path_, why});
    struct stat st {};
    if (::fstat(fd_.get(), &st) == 0)
      size_ = static_cast<std::uint64_t>(st.st_size);
    return false;
  }
  size_ += line.size() + 1 + (was_broken ? 1 : 0);
  ++depth_;
  return true;
}

std::vector<std::string> Spool::Pending(std::size_t max_lines, std::uint64_t& end) {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  {
    const std::lock_guard lock(mutex_);
    from = committed_;
    to = size_;
  }
  end = from;
  std::vector<std::string> lines;
  std::string text;
  // Appends only ever add at the end, so the bytes between the offsets read without the lock.
  constexpr std::uint64_t kChunk = 1 << 20;
  text.resize(static_cast<std::size_t>(std::min(to - from, kChunk)));
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n =
        ::pread(fd_.get(), text.data() + got, text.size() - got, static_cast<off_t>(from + got));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  std::size_t at = 0;
  for (std::size_t nl = text.find('\n'); nl != std::string::npos && lines.size() < max_lines;
       nl = text.find('\n', at)) {
    if (nl > at)
      lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  end = from + at;
  return lines;
}

void Spool::Trim(std::uint64_t end, std::size_t lines) {
  const std::lock_guard lock(mutex_);
  committed_ = end;
  depth_ -= std::min(depth_, lines);
  if (committed_ == size_) {
    // Everything is in the database: start the file again, so it never grows while the
    // database keeps up. Should the truncation be lost in a crash, the rows go again and the
    // database ignores them.
    if (::ftruncate(fd_.get(), 0) == 0) {
      size_ = 0;
      committed_ = 0;
      depth_ = 0;
    }
  }
}

std::size_t Spool::depth() const {
  const std::lock_guard lock(mutex_);
  return depth_;
}

std::vector<OrphanSpool> TakeOrphanSpools(const std::string& folder) {
  struct Found {
    OrphanSpool spool;
    timespec time{};
  };
  std::vector<Found> found;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr)
    return {};
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.rfind("spool-", 0) != 0 || name.size() < 7 ||
        name.compare(name.size() - 6, 6, ".jsonl") != 0)
      continue;
    Found f;
    f.spool.path = folder + "/" + name;
    std::string why;
    f.spool.fd = OpenOwnFile(f.spool.path, false, why);
    if (!f.spool.fd || ::flock(f.spool.fd.get(), LOCK_EX | LOCK_NB) != 0)
      continue;  // not ours, or a running station holds it
    struct stat st {};
    std::string text;
    if (::fstat(f.spool.fd.get(), &st) != 0 || !ReadWhole(f.spool.fd.get(), text))
      continue;
    f.time = st.st_mtim;
    f.spool.lines = CompleteLines(text);
    found.push_back(std::move(f));
  }
  ::closedir(dir);
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return a.time.tv_sec != b.time.tv_sec ? a.time.tv_sec < b.time.tv_sec
                                          : a.time.tv_nsec < b.time.tv_nsec;
  });
  std::vector<OrphanSpool> out;
  for (Found& f : found)
    out.push_back(std::move(f.spool));
  return out;
}

}  // namespace zelmarind::station
