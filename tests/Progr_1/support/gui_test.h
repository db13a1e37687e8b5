// Shared parts of the window tests: a scripted controller on a pseudo-terminal, recorders
// for the modal boxes, and event pumping with a deadline (never a bare sleep).
#pragma once

#include <QMessageBox>
#include <QObject>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "CommPort/com_port.h"
#include "Progr_1/message_boxes.h"
#include "base/unique_fd.h"
#include "image/image_file.h"
#include "link/frame.h"  // the controller's frames the tests answer with
#include "tests/support/temp_dir.h"

namespace zelmarind::testing {

// Runs the event loop until `done` holds or `timeout` passes; returns `done()`.
bool PumpUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Delivers every call already posted to the event loop, and what those post in turn. A test
// that shows something does NOT happen asks after this, once the call that would have made it
// happen has been delivered, rather than after waiting a while.
void DeliverPostedEvents();
// Serves the event loop until `port` has read `bytes_read` bytes over its life, has nothing
// left to send, and its thread waits with nothing to do. The thread hands each event over and
// waits until the window has run it, so by then everything those bytes led to has been done,
// and whatever the far end is still to receive has been sent. False after five seconds.
bool PortSettled(TComPort& port, std::uint64_t bytes_read);

// The controller end of a pseudo-terminal; the window opens the other end as its port.
// Only the master is kept open, so the master sees a hang-up whenever the window's port
// is closed.
class PtyController {
 public:
  PtyController();

  const std::string& device() const noexcept { return device_; }
  // True while no one holds the terminal end open.
  bool HungUp() const;
  // Closes the controller end, as an unplugged adapter would: the terminal end hangs up.
  void Vanish();
  void Write(const Bytes& bytes);
  // Whatever arrived so far, without waiting.
  Bytes Drain();
  // Pumps events until `count` bytes have arrived; returns them (fewer on timeout).
  Bytes Receive(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Pumps events until one whole frame (by its length byte) has arrived.
  Bytes ReceiveFrame(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Plays the controller through a whole write: it asks, then acknowledges every frame but
  // the final one. Gives the frames received, in order; a frame that did not come ends the
  // list early.
  std::vector<Bytes> AnswerWholeWrite();

 private:
  UniqueFd master_;
  std::string device_;
  Bytes pending_;
};

struct BoxRecord {
  QMessageBox::Icon icon;
  QString caption;
  QString text;
};

// Records boxes instead of showing them. `on_box` runs inside the box, where the real box
// would run its modal loop.
class BoxRecorder {
 public:
  BoxPresenter Presenter();
  std::vector<BoxRecord> boxes;
  std::function<void()> on_box;
};

// Maps COM n to `path` for the port object.
void MapPort(int number, const std::string& path);

// The child of `parent` of type T named `name` (an objectName), or null with a test failure.
template <class T>
T* FindNamed(const QObject& parent, const char* name) {
  T* found = parent.findChild<T*>(QString::fromLatin1(name));
  if (found == nullptr)
    ADD_FAILURE() << "no " << name;
  return found;
}

}  // namespace zelmarind::testing
