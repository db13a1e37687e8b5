// The files this program writes and reads beside the image: the result log, the simulator's
// output, the dump, the saved image and the port assignments. Such files often sit in folders
// other users may write (a shared /tmp, a group's folder), and the programs often run as root,
// so none of these calls follows a symbolic link, opens a FIFO or a device at the name, or lets
// a file another user planted decide the mode or owner of what root writes.
//
// Contract: callable from any thread; nothing is shared between calls. ReplaceFileContents
// throws a TextError whose kind and arguments name the target and carry the system's reason;
// the other calls report through their results and never throw. Their reasons are kinds of
// failure with their facts (base/text_error.h) that the caller words in its language
// (texts/error_texts.h).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/text_error.h"
#include "base/unique_fd.h"

namespace zelmarind {

// What tells one file apart from another that later takes its name: the inode, and the size
// and modification time it had when written, so that a reused inode number or a file changed
// in place since does not pass for the one written.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

FileIdentity IdentityOf(const struct stat& st) noexcept;

// Replaces `path` with a file holding exactly `bytes`: a new file in the same folder, flushed
// to the disk and renamed over the name, so a reader never sees half of it and a failure
// leaves the old file as it was. Whatever sits at `path` (a link, a FIFO) is replaced itself,
// never followed or opened.
//
// The new file's mode: an old regular file's permission bits when we own it, without setuid
// and setgid; otherwise `new_mode` less the umask. When root replaces another user's regular
// file, the new file keeps that user as owner and group. A file the caller may not write is
// refused as if it had been opened for writing, and stays as it was.
// Returns the identity of the file now at `path`.
FileIdentity ReplaceFileContents(const std::string& path, std::span<const std::uint8_t> bytes,
                                 mode_t new_mode = 0666);

// Opens `path` for appending (and for reading where its mode allows), creating it with `mode` (less
// the umask) when missing. Refused, with `error` naming the file and the reason: a link, a FIFO, a
// socket or a folder at the name, and for root a file another user owns (root passes every
// permission check, so the file's mode says nothing about whether its owner meant root to write
// there) or a way to the file that CheckFolderPath does not trust (O_NOFOLLOW guards the last
// name only, so a folder on the way that another user can swap for a link of theirs would choose
// the file root writes). A character device (/dev/null) is accepted: only root can make one.
UniqueFd OpenForAppend(const std::string& path, mode_t mode, SourceText& error);

// Empty when the way to `folder` can be trusted, else why not, naming the step. Trusted: each
// folder on the way, `folder` included, is owned by us or by root and is not writable by its
// group or by others unless it has the sticky bit (as /tmp has), and each symbolic link on the
// way is owned by us or by root and leads, checked the same way, to such a folder. A relative
// `folder` is taken from the current folder. Whoever may write a folder on the way (or owns a
// link on it) can put a link of theirs there, or move what lies beyond, and so choose where we
// write.
SourceText CheckFolderPath(const std::string& folder);

// Writes `line` in one write() to `fd`, opened for appending (as OpenForAppend opens it), so
// that the kernel puts it at the file's end in one piece and writers sharing the file never
// cut into each other's lines. A line cut short (a full disk) is taken back while it is still
// the file's end, so that no later line runs on from it; another writer's line behind it is
// never touched. Returns what write() gave: the line's size when it went out whole, fewer
// bytes when it was cut short (and taken back), or -1 with errno set.
ssize_t AppendLine(int fd, std::string_view line);

// Reads a small regular file whole.
struct SmallFile {
  enum class Status { Read, Missing, TooLarge, Failed };
  Status status = Status::Failed;
  std::string text;   // Read: the whole file
  SourceText reason;  // TooLarge, Failed: why, without the file's name
};
// At most `limit` bytes are ever read or held; a larger file is TooLarge, and anything that is
// not a regular file (a link, a FIFO, a device, /dev/zero behind a link) is Failed, and so, for
// root, is a file another user owns.
SmallFile ReadSmallFile(const std::string& path, std::size_t limit);

// Creates `folder` and its missing parents, each new one 0700 whatever the umask. Succeeds
// (empty result) when `folder` then is a folder and not a link to one; else says why, naming
// the folder.
SourceText MakePrivateFolders(const std::string& folder);

}  // namespace zelmarind
