// TComPort: one serial port and the port thread that watches it.
//
// Threads: construct, configure, open, close, Send and destroy from one thread, the owner's
// ("main") thread. The port thread reads the device and waits for the transmitter to drain;
// it hands each event to the main thread and blocks until the handler has run there
// (the hand-over). The main thread runs hand-overs by calling RunHandOvers() or
// WaitForHandOvers(); under Qt the wake-up callback posts a queued call that does it.
//
// Events, in the order the port thread sees them: OnData (received bytes are waiting; take
// them with TakeReceived from inside the handler) always before OnTxEmpty (the transmit queue
// has drained) of the same pass; OnPortLost when the device went away (the port has closed
// itself by then). No handler runs once destruction has begun.
//
// Failures: SetActive throws PortError with one of the texts below; so do SetSettings,
// SetPortNumber and SetDeviceOverride when they close an open port and the close is refused
// (a number outside 1..99, the port then stays open). Everything else reports through its
// callbacks and never throws.
//
// Wake-up: SetWakeup's callback runs on the port thread each time a hand-over starts waiting;
// it must only arrange for the main thread to call RunHandOvers() soon (under Qt a queued
// call). The port thread waits for the handler itself, never for the callback's result.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "link/write_session.h"

namespace zelmarind {

namespace port_texts {
inline constexpr const char* kAlreadyOpen = "Port Already Open";
inline constexpr const char* kNotCorrectly = "The port is not correctly";
inline constexpr const char* kDoesNotExist = "The port does not exist";
inline constexpr const char* kAlreadyIsOpen = "The port already is open";
inline constexpr const char* kCannotOpen = "The port cannot be opened";
inline constexpr const char* kWriteError = "Ошибка записи в порт";
inline constexpr const char* kWriteErrorCaption = "Ошибка потока";
}  // namespace port_texts

// A failed open or close. what() is one of port_texts; detail() names the device and the
// system's own reason, for logs and the command line; hint(), when not empty, tells the user
// what to do about it (port_hint.h).
class PortError : public std::runtime_error {
 public:
  PortError(const std::string& message, std::string detail, std::string hint = {})
      : std::runtime_error(message), detail_(std::move(detail)), hint_(std::move(hint)) {}
  const std::string& detail() const noexcept { return detail_; }
  const std::string& hint() const noexcept { return hint_; }

 private:
  std::string detail_;
  std::string hint_;
};

class TComPort final : public LinkPort {
 public:
  using Handler = std::function<void(TComPort&)>;

  TComPort();            // starts the port thread, which idles until a port is opened
  ~TComPort() override;  // closes the port, detaches the handlers, stops the thread
  TComPort(const TComPort&) = delete;
  TComPort& operator=(const TComPort&) = delete;

  bool Active() const noexcept;
  int PortNumber() const noexcept;
  std::string Settings() const;
  // The device that PortNumber (or the override) opens.
  std::string DevicePath() const;
  // COM n is $ZELMARIND_COM<n> when set, else the user's ports.ini entry, else
  // /dev/ttyS<n-1>; empty outside 1..99 (port_assignments.h).
  static std::string DevicePathFor(int number);

  // "baud,parity,data,stop", e.g. "9600,E,8,1". A text the system cannot apply is ignored.
  // An accepted text closes an open port (it is not reopened).
  void SetSettings(const std::string& text);
  void SetPortNumber(int number);  // stored unchecked; closes an open port
  // Opens this path instead of the number's (the number's range is then not checked); an
  // empty path goes back to the number. Closes an open port.
  void SetDeviceOverride(std::string path);
  void SetActive(bool value);  // throws PortError
  // The read interval the settings imply, in ms: 1000 / (baud / 10) + 1.
  int ReadIntervalTimeout() const;

  void SetOnData(Handler handler);
  void SetOnTxEmpty(Handler handler);
  void SetOnPortLost(Handler handler);
  // Shown when Send fails (text and caption are port_texts::kWriteError*). Main thread.
  void SetOnWriteError(std::function<void()> handler);
  // Called on the port thread whenever a hand-over waits to be run on the main thread.
  void SetWakeup(std::function<void()> wakeup);
  // How many passes the port thread has made so far (any thread). An idle port, open or
  // closed, makes none: diagnostics and tests read it to see that nothing spins.
  std::uint64_t PortThreadPasses() const noexcept;

  // Main thread: runs the hand-overs that are waiting, if any.
  void RunHandOvers();
  // Main thread: waits up to `timeout` for a hand-over, runs those waiting; true if any ran.
  bool WaitForHandOvers(std::chrono::milliseconds timeout);

  void Send(std::span<const std::uint8_t> bytes) override;
  Bytes TakeReceived() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelmarind
