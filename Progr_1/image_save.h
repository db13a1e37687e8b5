// Writing a whole file so that a reader never sees half of it: the bytes go into a new file in
// the target's folder, are flushed to the disk, and only then is that file renamed over the
// target. A failure at any point leaves the old file as it was and removes the new one.
//
// Contract: callable from any thread; two callers writing the same target at once each succeed
// or fail as a whole, and the last rename wins. Failures throw std::runtime_error whose
// message names the target and carries the system's reason.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>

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

// Replaces `path` with a file holding exactly `bytes`. A symbolic link at `path` is replaced
// itself, never followed, so a link planted there cannot redirect the write. An existing
// regular file's permission bits are kept; a new file gets 0666 less the umask. An existing
// regular file the caller may not write is refused and left as it is. Returns the identity of
// the file now at `path`.
FileIdentity ReplaceFileContents(const std::string& path, std::span<const std::uint8_t> bytes);

// Saves the image as a raw binary file: afterwards the file holds exactly the image's bytes,
// or, on failure, still holds what it held before.
void SaveImageFile(const std::string& path, std::span<const std::uint8_t> image);

}  // namespace zelmarind
