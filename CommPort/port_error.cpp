#include "CommPort/port_error.h"

#include <cerrno>
#include <system_error>
#include <utility>

namespace zelmarind {
namespace {

// what(): for logs and whoever catches it as any exception; the operator's words come from
// texts/port_error_texts.h.
std::string Describe(const std::string& path, int err) {
  return "serial port " + path + (err == 0 ? "" : ": " + std::system_category().message(err));
}

}  // namespace

PortErrorKind OpenErrorKind(int err) noexcept {
  switch (err) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return PortErrorKind::kDoesNotExist;
    case EWOULDBLOCK:
    case EBUSY:
      return PortErrorKind::kAlreadyIsOpen;
    case ENOTTY:
    case EISDIR:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
    case EFAULT:
      return PortErrorKind::kNotCorrectly;
    case EIO:
    default:
      // Permission denied (EACCES, EPERM) lands here too: it is not another program holding
      // the port but a user outside the device's group, which the hint names.
      // Includes every failure we did not foresee: an opening that failed must never look
      // like one that worked.
      return PortErrorKind::kCannotOpen;
  }
}

PortError::PortError(PortErrorKind kind, PortStep step, std::string path, int err)
    : std::runtime_error(Describe(path, err)),
      kind_(kind),
      step_(step),
      path_(std::move(path)),
      errno_(err) {}

PortError PortError::Open(PortStep step, std::string path, int err) {
  return PortError(OpenErrorKind(err), step, std::move(path), err);
}

}  // namespace zelmarind
