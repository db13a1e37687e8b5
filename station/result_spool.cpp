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
#include <string_view>

#include "cli/json_writer.h"

#include "base/file_replace.h"
#include "station/station_texts.h"
#include "texts/error_texts.h"

namespace zelmarind::station {

namespace {

std::string Reason() {
  return std::strerror(errno);
}

// Up to `size` bytes of `fd` from `at`; fewer at the file's end or on an error.
std::string ReadAt(int fd, std::uint64_t at, std::size_t size) {
  std::string text(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, text.data() + got, size - got, static_cast<off_t>(at + got));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

// The offset of the first line feed of `fd` in [from, to), or `to` when there is none; read a
// piece at a time, so that a line of any length costs no memory.
std::uint64_t NextLineFeed(int fd, std::uint64_t from, std::uint64_t to) {
  constexpr std::uint64_t kPiece = 1 << 16;
  for (std::uint64_t at = from; at < to;) {
    const std::string piece = ReadAt(fd, at, static_cast<std::size_t>(std::min(kPiece, to - at)));
    if (piece.empty())
      return to;
    if (const std::size_t nl = piece.find('\n'); nl != std::string::npos)
      return at + nl;
    at += piece.size();
  }
  return to;
}

// Writes `data` whole, however many calls that takes; false with errno set when one fails.
bool WriteEvery(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      if (n == 0)
        errno = ENOSPC;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool FsyncFolder(const std::string& folder) {
  const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir && ::fsync(dir.get()) == 0;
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
    error = Tr(language, kNowhereToKeepTheSpool);
    return false;
  }
  const auto refuse = [&](const SourceText& reason) {
    error = Fill(Tr(language, kCannotUseTheFolder), {folder, Worded(reason, language)});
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
      error = Fill(Tr(language, kCannotCreateTheFolder), {part, Reason()});
      return false;
    }
  }
  if (const SourceText why = CheckFolderPath(folder); !why.empty())
    return refuse(why);
  if (::lstat(folder.c_str(), &st) != 0) {
    error = Fill(Tr(language, kCannotUseTheFolder), {folder, Reason()});
    return false;
  }
  // The spool holds what was written where; another user must not be able to plant, remove or
  // read it. As for the instance lock's folder: ours, and no one else may write it.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    error = Fill(Tr(language, kCannotUseTheFolderNot), {folder});
    return false;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return refuse({kOthersMayWriteIt, {folder}});
  return true;
}

UniqueFd OpenOwnFile(const std::string& path, bool create, std::string& error, Language language) {
  const int flags =
      O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (create ? O_CREAT | O_EXCL : 0);
  UniqueFd fd(::open(path.c_str(), flags, 0600));
  if (!fd) {
    error = Fill(Tr(language, kCannotOpenFile), {path, Reason()});
    return fd;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    error = Fill(Tr(language, kCannotUseNotARegular), {path});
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
    error = n < 0 ? Reason() : std::string(Tr(language, kShortWriteDiskFull));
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
    error = Fill(Tr(language_, kCannotCreateTheSpool), {why});
    return false;
  }
  // Held until this process ends, however it ends: a station starting meanwhile sees the lock
  // and leaves this spool to us; once we are gone it sends what is left.
  if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0 || ::rename(making.c_str(), path_.c_str()) != 0) {
    error = Fill(Tr(language_, kCannotLockTheSpool), {path_, Reason()});
    ::unlink(making.c_str());
    fd_.reset();
    return false;
  }
  // The file's name must survive a power cut as its lines do, or its rows would be lost with it.
  if (!FsyncFolder(folder)) {
    error = Fill(Tr(language_, kCannotFlushTheFolder), {folder, Reason()});
    return false;
  }
  return true;
}

bool Spool::Append(const std::string& line, std::string& error) {
  const std::lock_guard lock(mutex_);
  bool was_broken = broken_tail_;
  std::string why;
  if (!AppendWhole(fd_.get(), line + "\n", broken_tail_, why, language_)) {
    error = Fill(Tr(language_, kCannotWriteTheSpool), {path_, why});
    // Nobody else writes this file: a line cut short is taken back, so that no fragment of a
    // unit already counted as unlogged is read later as a damaged row.
    if (::ftruncate(fd_.get(), static_cast<off_t>(size_)) == 0) {
      broken_tail_ = false;
    } else {
      struct stat st {};
      if (::fstat(fd_.get(), &st) == 0)
        size_ = static_cast<std::uint64_t>(st.st_size);
    }
    return false;
  }
  size_ += line.size() + 1 + (was_broken ? 1 : 0);
  ++depth_;
  return true;
}

std::vector<SpoolLine> Spool::Pending(std::size_t max_lines, std::uint64_t& end) {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  {
    const std::lock_guard lock(mutex_);
    from = committed_;
    to = size_;
  }
  // Appends only ever add at the end, so the bytes between the offsets read without the lock.
  std::vector<SpoolLine> lines;
  end = ReadSpoolLines(fd_.get(), from, to, max_lines, lines);
  return lines;
}

void Spool::Trim(std::uint64_t end, std::size_t lines) {
  const std::lock_guard lock(mutex_);
  if (lines == 0 && end == committed_)
    return;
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

std::uint64_t ReadSpoolLines(int fd, std::uint64_t from, std::uint64_t to, std::size_t max_lines,
                             std::vector<SpoolLine>& lines) {
  // Enough for a mebibyte of lines and then one more line of the longest kind: a line that
  // starts within the first mebibyte and has no end in the window is too long.
  constexpr std::uint64_t kText = 1 << 20;
  const std::string text =
      ReadAt(fd, from, static_cast<std::size_t>(std::min(to - from, kText + kMaxSpoolLine + 1)));
  std::size_t at = 0;
  while (lines.size() < max_lines && (at < kText || lines.empty())) {
    const std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) {
      if (text.size() - at <= kMaxSpoolLine)
        break;  // a partial line, or one the next call reads from its start
      const std::uint64_t start = from + at;
      const std::uint64_t line_end = NextLineFeed(fd, from + text.size(), to);
      if (line_end == to)
        break;  // never ended: a crash in mid-write
      lines.push_back(SpoolLine{{}, start, line_end - start, true});
      return line_end + 1;
    }
    if (nl - at > kMaxSpoolLine)
      lines.push_back(SpoolLine{{}, from + at, nl - at, true});
    else if (nl > at)
      lines.push_back(SpoolLine{text.substr(at, nl - at), from + at, nl - at, false});
    at = nl + 1;
  }
  return from + at;
}

void RejectedFile::Setup(const std::string& folder, const std::string& id, Language language) {
  const std::lock_guard lock(mutex_);
  path_ = folder + "/rejected-" + id + ".jsonl";
  language_ = language;
}

bool RejectedFile::WriteAll(const std::string& data, std::string& error) {
  if (!WriteEvery(fd_.get(), data)) {
    error = Reason();
    return false;
  }
  return true;
}

bool RejectedFile::Add(const std::string& head, const SpoolLine& line, bool line_is_object,
                       int source_fd, std::string& error) {
  const std::lock_guard lock(mutex_);
  if (!fd_) {
    std::string why;
    fd_ = OpenOwnFile(path_, true, why, language_);
    if (!fd_) {
      error = why;
      return false;
    }
    const std::size_t slash = path_.rfind('/');
    if (!FsyncFolder(slash == std::string::npos ? std::string(".") : path_.substr(0, slash))) {
      error = Reason();
      return false;
    }
  }
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) {
    error = Reason();
    return false;
  }
  // The head's fields, then the line's, in one object: "{...head...,"row":{...}}".
  std::string text = head.size() >= 2 ? head.substr(0, head.size() - 1) : std::string("{");
  const bool head_empty = text.size() <= 1;
  text += head_empty ? "" : ",";
  bool ok = true;
  if (line_is_object && !line.too_long) {
    ok = WriteAll(text + "\"row\":" + line.text + "}\n", error);
  } else if (!line.too_long) {
    json::Object raw;
    raw.Text("line", line.text);
    const std::string fields = raw.Dump();
    ok = WriteAll(text + fields.substr(1, fields.size() - 2) + "}\n", error);
  } else {
    ok = WriteAll(text + "\"length\":" + std::to_string(line.length) + ",\"line_bytes\":\"", error);
    static constexpr char kHex[] = "0123456789abcdef";
    constexpr std::uint64_t kPiece = 1 << 16;
    for (std::uint64_t done = 0; ok && done < line.length;) {
      const std::string piece =
          ReadAt(source_fd, line.offset + done,
                 static_cast<std::size_t>(std::min(kPiece, line.length - done)));
      if (piece.empty()) {
        error = Reason();
        ok = false;
        break;
      }
      std::string hex;
      hex.reserve(piece.size() * 2);
      for (const char c : piece) {
        const auto b = static_cast<unsigned char>(c);
        hex += kHex[b >> 4];
        hex += kHex[b & 0xF];
      }
      ok = WriteAll(hex, error);
      done += piece.size();
    }
    ok = ok && WriteAll("\"}\n", error);
  }
  if (!ok) {
    // Only this process writes the file: whatever part of the line got there goes again.
    if (::ftruncate(fd_.get(), st.st_size) != 0) {
      // The next line starts on a line of its own all the same.
      (void)WriteEvery(fd_.get(), "\n");
    }
    return false;
  }
  if (::fsync(fd_.get()) != 0) {
    error = Reason();
    return false;
  }
  return true;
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
    struct stat named {};
    // A station that took this spool over may have replaced it (keeping the rows for other
    // destinations) between our open and our lock: the name leads to that new file now.
    if (::fstat(f.spool.fd.get(), &st) != 0 || ::lstat(f.spool.path.c_str(), &named) != 0 ||
        st.st_ino != named.st_ino || st.st_dev != named.st_dev)
      continue;
    f.time = st.st_mtim;
    f.spool.size = static_cast<std::uint64_t>(st.st_size);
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

bool KeepOnlyLines(OrphanSpool& spool, const std::string& folder, const std::string& temp_id,
                   const std::function<bool(const SpoolLine&)>& keep, std::string& error,
                   Language language) {
  // Made under a name no station takes over, locked, then renamed over the old one.
  const std::string making = folder + "/.making-spool-" + temp_id + ".jsonl";
  std::string why;
  UniqueFd fd = OpenOwnFile(making, true, why, language);
  if (!fd) {
    error = why;
    return false;
  }
  const auto fail = [&] {
    error = Reason();
    ::unlink(making.c_str());
    return false;
  };
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
    return fail();
  std::string out;
  for (std::uint64_t at = 0; at < spool.size;) {
    std::vector<SpoolLine> lines;
    const std::uint64_t end = ReadSpoolLines(spool.fd.get(), at, spool.size, 1000, lines);
    if (end == at)
      break;  // a partial last line: a crash in mid-write
    for (const SpoolLine& line : lines) {
      if (!keep(line))
        continue;
      if (!line.too_long) {
        out += line.text + "\n";
      } else {
        // Copied as it is, a piece at a time.
        constexpr std::uint64_t kPiece = 1 << 16;
        for (std::uint64_t done = 0; done < line.length;) {
          const std::string piece =
              ReadAt(spool.fd.get(), line.offset + done,
                     static_cast<std::size_t>(std::min(kPiece, line.length - done)));
          if (piece.empty() || !WriteEvery(fd.get(), out + piece))
            return fail();
          out.clear();
          done += piece.size();
        }
        out += "\n";
      }
      if (out.size() >= (1u << 20)) {
        if (!WriteEvery(fd.get(), out))
          return fail();
        out.clear();
      }
    }
    at = end;
  }
  if (!WriteEvery(fd.get(), out) || ::fsync(fd.get()) != 0 ||
      ::rename(making.c_str(), spool.path.c_str()) != 0)
    return fail();
  if (!FsyncFolder(folder)) {
    error = Reason();
    return false;
  }
  // The new file is the spool now; the old one, gone from the folder, goes with our lock.
  spool.fd = std::move(fd);
  struct stat st {};
  spool.size = ::fstat(spool.fd.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return true;
}

}  // namespace zelmarind::station
