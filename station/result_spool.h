// The local spool of a station that logs to a database: the rows not yet committed, one JSON
// line each, in a file of this process's own under $XDG_STATE_HOME/zelmarind/.
//
// A row is appended and forced to the disk before the unit is shown as done, so a crash or a
// SIGKILL at any moment loses no row the operator saw. The sender commits rows to the database
// oldest first and then trims them here; a crash between the commit and the trim sends them
// again, which the database's unique row key turns into nothing.
//
// The spool file is held with flock() for as long as its station runs. A spool that nobody
// holds belongs to a station that has ended (or died): the next station to start takes it
// over, sends the rows meant for its own destination (each row names its destination) and
// removes the file, or keeps in it the rows that wait for another.
//
// Rows that no database will take (refused for what they hold, or not a usable row when read
// back) move to a file of refused rows beside the spool, `rejected-<id>.jsonl`, and stay there
// for the operator: nothing in this program deletes that file.
//
// Threads: Append and depth() may be called from any thread while the sender calls Pending
// and Trim; a mutex orders them. Open, the destructor and TakeOrphans run alone. A
// RejectedFile may be written from any thread.
#pragma once

// Private to station/ (and its tests): the rest of the tree uses the station through
// station/station.h and station/yield_report.h.
#ifndef ZELMARIND_STATION_INSIDE
#error "station/result_spool.h is private to station/"
#endif

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "texts/language.h"

namespace zelmarind::station {

// $XDG_STATE_HOME/zelmarind, or ~/.local/state/zelmarind when XDG_STATE_HOME is unset or not
// an absolute path (as the XDG base directory rules ask). Empty when HOME is needed and is
// unset or not an absolute path.
std::string DefaultSpoolFolder();

// Creates `folder` and its missing parents with mode 0700 and checks it as the instance lock's
// folder is checked: a real directory (not a link) owned by us that no one else may write,
// reached by a way CheckFolderPath trusts (base/file_replace.h: each folder on it ours or
// root's and not writable by others unless sticky, no link of another user's), checked before
// anything is made on it. An empty `folder` (DefaultSpoolFolder without an absolute HOME) is
// refused. False with `error` naming the folder and the reason. The errors of the calls here
// are in the `language` given.
bool MakePrivateFolder(const std::string& folder, std::string& error,
                       Language language = Language::kRussian);

// Opens `path` for appending under the rules for every file we write: never through a
// symbolic link, never blocking on a FIFO, and only a regular file owned by us. `create`
// makes a new file (mode 0600) and refuses an existing one. Nothing, with `error`, on failure.
UniqueFd OpenOwnFile(const std::string& path, bool create, std::string& error,
                     Language language = Language::kRussian);

// Writes `data` whole; a short write (disk full) leaves a partial line, so `broken_tail` is
// set and the next call starts with a line feed, keeping every later line whole.
bool AppendWhole(int fd, std::string data, bool& broken_tail, std::string& error,
                 Language language = Language::kRussian);

// Complete lines of `text` (a partial last line, from a crash in mid-write, is left out).
std::vector<std::string> CompleteLines(const std::string& text);

// The longest spool line read as a row. No row this program writes comes near it (the longest
// texts in one are a station name and paths); a longer line is damaged and is never held
// whole in memory.
inline constexpr std::uint64_t kMaxSpoolLine = 1 << 20;

// One complete line of a spool file.
struct SpoolLine {
  std::string text;          // without its line feed; empty when too_long
  std::uint64_t offset = 0;  // where it starts in its file
  std::uint64_t length = 0;  // its bytes, without the line feed
  bool too_long = false;     // longer than kMaxSpoolLine: its text is not read
};

// The complete lines of `fd` from offset `from`, before `to`: at most `max_lines`, and once
// about a mebibyte of text is taken, no more (at least one line, whatever its length). Empty
// lines are passed over. Returns the offset after the last line taken (`from` when no line is
// complete: what follows is a partial line from a crash, or nothing).
std::uint64_t ReadSpoolLines(int fd, std::uint64_t from, std::uint64_t to, std::size_t max_lines,
                             std::vector<SpoolLine>& lines);

// The file of refused rows, `rejected-<id>.jsonl` in the spool's folder, made (mode 0600, by
// OpenOwnFile's rules) when its first row comes. Each row is one JSON line: the fields of
// `head` (why, from where, when), then the row itself as "row" when it is a JSON object, else
// the line as "line" (with "line_bytes" when it is not UTF-8), or, for a line too long to hold,
// "length" and its bytes in hexadecimal as "line_bytes", copied from `source_fd` a piece at a
// time. A line cut short by a full disk is taken back.
class RejectedFile {
 public:
  void Setup(const std::string& folder, const std::string& id, Language language);
  const std::string& path() const { return path_; }
  // `head` is a dumped JSON object. False with `error` when the row could not be written.
  bool Add(const std::string& head, const SpoolLine& line, bool line_is_object, int source_fd,
           std::string& error);

 private:
  bool WriteAll(const std::string& data, std::string& error);

  std::mutex mutex_;
  UniqueFd fd_;
  std::string path_;
  Language language_ = Language::kRussian;
};

class Spool {
 public:
  Spool() = default;
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  // An empty spool is removed; one with rows stays for the next station to send.
  ~Spool();

  // Creates this process's spool file `spool-<id>.jsonl` in `folder`, locked. The errors of
  // this call and of the Appends after it are in `language`.
  bool Open(const std::string& folder, const std::string& id, std::string& error,
            Language language = Language::kRussian);
  // Appends one line and flushes it to the disk.
  bool Append(const std::string& line, std::string& error);

  // Up to `max_lines` complete lines after those already handed out (see ReadSpoolLines);
  // `end` is the offset to give Trim once they are committed.
  std::vector<SpoolLine> Pending(std::size_t max_lines, std::uint64_t& end);
  // The lines up to `end` are committed: once every line is, the file is emptied.
  void Trim(std::uint64_t end, std::size_t lines);

  std::size_t depth() const;  // lines appended and not yet committed
  const std::string& path() const { return path_; }
  // For reading a line too long for Pending to hand out whole.
  int fd() const { return fd_.get(); }

 private:
  mutable std::mutex mutex_;
  UniqueFd fd_;
  std::string path_;
  std::uint64_t size_ = 0;       // bytes in the file
  std::uint64_t committed_ = 0;  // bytes whose rows are in the database
  std::size_t depth_ = 0;
  bool broken_tail_ = false;
  Language language_ = Language::kRussian;
};

// A spool left by a station that no longer runs, taken over with its lock held. Its lines are
// read a batch at a time (ReadSpoolLines), never whole.
struct OrphanSpool {
  UniqueFd fd;
  std::string path;
  std::uint64_t size = 0;  // nobody appends to it any more
};

// Every spool in `folder` that no running station holds, oldest file first; files that are not
// ours or not regular are left alone, and so is a name that no longer leads to the file locked
// (another station replaced it meanwhile).
std::vector<OrphanSpool> TakeOrphanSpools(const std::string& folder);

// Replaces the spool `spool` with a new file of the same name that holds only the lines `keep`
// says so of, for the stations they wait for. The new file is whole on the disk before it takes
// the name, so a crash leaves the old file or the new one, never neither. `temp_id` names the
// file while it is made. False with `error`; the old file is then untouched.
bool KeepOnlyLines(OrphanSpool& spool, const std::string& folder, const std::string& temp_id,
                   const std::function<bool(const SpoolLine&)>& keep, std::string& error,
                   Language language = Language::kRussian);

}  // namespace zelmarind::station
