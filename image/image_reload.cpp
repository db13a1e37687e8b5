#include "image/image_reload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/unique_fd.h"

namespace zelmarind {

bool ImageFileChanged(const std::string& path, const FileTime& recorded) noexcept {
  if (path.empty())
    return false;
  // Opened rather than only looked at: a file we may not read would fail the reload anyway,
  // and an error box on every return to the program helps no one. O_NONBLOCK keeps a FIFO
  // planted at the name from stalling the window.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid())
    return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode))
    return false;
  return !(FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec} == recorded);
}

}  // namespace zelmarind
