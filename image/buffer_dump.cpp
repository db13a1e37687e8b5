#include "image/buffer_dump.h"

#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "base/text_error.h"

namespace zelmarind {
namespace {

// The dump file's heading, part of its format (and so no operator text): written here in
// UTF-8, and carried in the file as code page 1251.
constexpr std::string_view kHeadingUtf8 = "Адресс :Данные";
constexpr std::string_view kLineEnd = "\r\n";
constexpr std::size_t kBytesPerLine = 16;

std::string ToCp1251(std::string_view utf8) {
  const iconv_t cd = ::iconv_open("CP1251", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    throw TextError(TextId::kNotCodePage1251, {std::strerror(errno)});
  }
  std::string in(utf8);
  // One byte of CP1251 per character at most, so the UTF-8 length is always enough room.
  std::string out(in.size(), '\0');
  char* in_ptr = in.data();
  std::size_t in_left = in.size();
  char* out_ptr = out.data();
  std::size_t out_left = out.size();
  const std::size_t rc = ::iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
  const int err = errno;
  ::iconv_close(cd);
  if (rc == static_cast<std::size_t>(-1) || in_left != 0) {
    throw TextError(TextId::kNotCodePage1251, {std::strerror(err)});
  }
  out.resize(out.size() - out_left);
  return out;
}

constexpr char kDigits[] = "0123456789ABCDEF";

void AppendOffset(std::string& text, std::size_t offset) {
  char buffer[2 * sizeof(std::size_t)];
  std::size_t n = 0;
  do {
    buffer[n++] = kDigits[offset & 0xFu];
    offset >>= 4;
  } while (offset != 0 || n < 6);
  while (n > 0) {
    text += buffer[--n];
  }
}

}  // namespace

std::string BuildDump(std::span<const std::uint8_t> image) {
  // Built each time: the dump is made on demand and the conversion is cheap next to it.
  std::string dump = ToCp1251(kHeadingUtf8);
  dump += kLineEnd;
  const std::size_t lines = (image.size() + kBytesPerLine - 1) / kBytesPerLine;
  dump.reserve(dump.size() + lines * (8 + 2 + 2 * kBytesPerLine + 2));
  for (std::size_t start = 0; start < image.size(); start += kBytesPerLine) {
    AppendOffset(dump, start);
    dump += " :";
    const std::size_t count = std::min(kBytesPerLine, image.size() - start);
    char digits[2 * kBytesPerLine];
    for (std::size_t k = 0; k < count; ++k) {
      digits[2 * k] = kDigits[image[start + k] >> 4];
      digits[2 * k + 1] = kDigits[image[start + k] & 0xFu];
    }
    dump.append(digits, 2 * count);
    dump += kLineEnd;
  }
  return dump;
}

namespace {

// Whether the file at `path` may be replaced by a dump: nothing there yet, one of our own
// dumps as we wrote it, or a regular file that begins with a dump's heading (a dump of
// another window, or of an earlier run). Opened without following a link and without waiting
// on a FIFO, and only its first bytes are read.
bool MayReplaceWithDump(const std::string& path, std::span<const DumpFile> own,
                        const std::string& heading) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return errno == ENOENT;
  if (!S_ISREG(st.st_mode))
    return false;
  for (const DumpFile& dump : own) {
    if (dump.path == path && dump.identity == IdentityOf(st))
      return true;
  }
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat opened {};
  if (!fd || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode))
    return false;
  std::string start(heading.size(), '\0');
  std::size_t got = 0;
  while (got < start.size()) {
    const ssize_t n = ::read(fd.get(), start.data() + got, start.size() - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    got += static_cast<std::size_t>(n);
  }
  return got == start.size() && start == heading;
}

}  // namespace

DumpFile WriteDumpFile(const std::string& directory, std::span<const std::uint8_t> image,
                       std::span<const DumpFile> own) {
  const std::string text = BuildDump(image);
  DumpFile dump;
  // The path is made absolute now: the close deletes by it, after the current directory may
  // have moved elsewhere.
  if (directory.starts_with('/')) {
    dump.path = directory;
  } else {
    // A current directory removed under us has no name; the operator still learns which file
    // could not be made, and why.
    std::error_code error;
    const std::filesystem::path here = std::filesystem::current_path(error);
    if (error) {
      throw TextError(TextId::kCannotCreateFile, {kDumpFileName, error.message()});
    }
    dump.path = (here / directory).string();
  }
  if (dump.path.back() != '/')
    dump.path += '/';
  dump.path += kDumpFileName;
  // The heading with its line end: a file that merely starts with the same words is not
  // taken for a dump.
  const std::string heading = ToCp1251(kHeadingUtf8) + std::string(kLineEnd);
  if (!MayReplaceWithDump(dump.path, own, heading)) {
    throw TextError(TextId::kDumpNotOurs, {dump.path});
  }
  // Written like a saved image: through a new file renamed over the name, which replaces a
  // planted link instead of writing into whatever it points at.
  dump.identity = ReplaceFileContents(
      dump.path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return dump;
}

bool RemoveOwnDump(const DumpFile& dump) noexcept {
  if (dump.path.empty())
    return false;
  struct stat now {};
  if (::lstat(dump.path.c_str(), &now) != 0 || !S_ISREG(now.st_mode))
    return false;
  if (!(IdentityOf(now) == dump.identity))
    return false;
  return ::unlink(dump.path.c_str()) == 0;
}

}  // namespace zelmarind
