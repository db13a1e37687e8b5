// TComPort against real pseudo-terminals: opening and its errors, the settings, both
// directions of the line, the order and shape of the hand-overs, and the ways a port ends.
#include "CommPort/com_port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CommPort/serial_device.h"
#include "PortNames/port_naming.h"
#include "tests/CommPort/com_port_probe.h"
#include "tests/CommPort/port_waits.h"
#include "tests/CommPort/pty_pair.h"
#include "tests/support/english_texts.h"
#include "texts/port_error_texts.h"
#include "texts/user_texts.h"

namespace zelmarind::testing {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> Pattern(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return bytes;
}

std::string OpenFailure(TComPort& port) {
  try {
    port.SetActive(true);
  } catch (const PortError& e) {
    EXPECT_FALSE(PortErrorDetail(e).empty());
    return PortErrorTitle(e);
  }
  return "opened";
}

TEST(ComPortSettings, NewPortStartsClosedWithDefaults) {
  TComPort port;
  EXPECT_FALSE(port.Active());
  EXPECT_EQ(port.PortNumber(), 1);
  EXPECT_EQ(port.Settings(), "57600,N,8,1");
  EXPECT_EQ(port.ReadIntervalTimeout(), 1);
}

TEST(ComPortSettings, AcceptsWhatTheSystemCanApplyAndIgnoresTheRest) {
  struct Case {
    const char* text;
    bool accepted;
    int interval;  // ReadIntervalTimeout after an accepted text
  };
  const Case cases[] = {
      {"9600,E,8,1", true, 2},    {"57600,N,8,1", true, 1},
      {"115200,O,7,2", true, 1},  {"1200,M,8,1", true, 9},
      {"300,s,5,1", true, 34},    {" 4800 , e , 6 , 2 ", true, 3},
      {"50,N,8,1", true, 201},    {"", false, 0},
      {"9600", false, 0},         {"9600,E,8", false, 0},
      {"9600,E,8,1,X", false, 0}, {"9600,X,8,1", false, 0},
      {"9600,EE,8,1", false, 0},  {"9600,,8,1", false, 0},
      {"9600,E,9,1", false, 0},   {"9600,E,4,1", false, 0},
      {"9600,E,8,0", false, 0},   {"9600,E,8,3", false, 0},
      {"9600,E,8,1.5", false, 0}, {"9,N,8,1", false, 0},
      {"0,N,8,1", false, 0},      {"-9600,N,8,1", false, 0},
      {"12345,N,8,1", false, 0},  {"9600x,N,8,1", false, 0},
      {"baud,N,8,1", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TComPort port;
    port.SetSettings("19200,N,8,1");
    port.SetSettings(c.text);
    EXPECT_EQ(port.Settings(), c.accepted ? c.text : "19200,N,8,1");
    EXPECT_EQ(port.ReadIntervalTimeout(), c.accepted ? c.interval : 1000 / 1920 + 1);
  }
}

TEST(ComPortSettings, AnAcceptedTextClosesAnOpenPortARefusedOneChangesNothing) {
  PtyPair pty;
  TComPort port;
  port.SetDeviceOverride(pty.path());
  port.SetActive(true);
  port.SetSettings("9600,Q,8,1");
  EXPECT_TRUE(port.Active());
  EXPECT_EQ(port.Settings(), "57600,N,8,1");
  port.SetSettings("9600,E,8,1");
  EXPECT_FALSE(port.Active());
  EXPECT_EQ(port.Settings(), "9600,E,8,1");
}

TEST(ComPortOpen, DevicePathComesFromTheEnvironmentOrTheNumber) {
  // No ports.ini: the user's own must not decide this test.
  ::setenv("XDG_CONFIG_HOME", "/nonexistent/zelmarind-test-config", 1);
  ::unsetenv("ZELMARIND_COM3");
  TComPort port;
  port.SetNaming(UserPortNaming());
  const auto device_for = [&port](int number) {
    port.SetPortNumber(number);
    return port.DevicePath();
  };
  EXPECT_EQ(device_for(3), "/dev/ttyS2");
  ::setenv("ZELMARIND_COM3", "/dev/serial/by-id/adapter", 1);
  EXPECT_EQ(device_for(3), "/dev/serial/by-id/adapter");
  // The line layer on its own knows only the system's names: COM n is /dev/ttyS<n-1>.
  TComPort unnamed;
  unnamed.SetPortNumber(3);
  EXPECT_EQ(unnamed.DevicePath(), "/dev/ttyS2");
  ::unsetenv("ZELMARIND_COM3");
  EXPECT_EQ(device_for(0), "");
  EXPECT_EQ(device_for(100), "");
  unnamed.SetPortNumber(100);
  EXPECT_EQ(unnamed.DevicePath(), "");
}

TEST(ComPortOpen, EachFailureHasItsText) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("zelmarind-port-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "image.bin";
  std::ofstream(file) << "not a terminal";

  // A pseudo-terminal whose slave was never unlocked: the node exists, opening it fails
  // with EIO, as a /dev/ttyS without a UART behind it does.
  UniqueFd locked_master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(locked_master);
  ASSERT_EQ(::grantpt(locked_master.get()), 0);
  const std::string locked_slave = ::ptsname(locked_master.get());

  struct Case {
    const char* what;
    int number;
    std::string env;       // ZELMARIND_COM<number>, if set
    std::string override;  // SetDeviceOverride, if set
    const char* text;
  };
  const Case cases[] = {
      {"number 0", 0, "", "", port_texts::kNotCorrectly},
      {"number 100", 100, "", "", port_texts::kNotCorrectly},
      {"missing path in the environment", 42, "/nonexistent/ttyUSB9", "",
       port_texts::kDoesNotExist},
      {"missing override", 1, "", "/dev/zelmarind-no-such-tty", port_texts::kDoesNotExist},
      {"regular file", 1, "", file.string(), port_texts::kNotCorrectly},
      {"directory", 1, "", dir.string(), port_texts::kNotCorrectly},
      {"path through a file", 1, "", (file / "tty").string(), port_texts::kNotCorrectly},
      {"device that does not work", 1, "", locked_slave, port_texts::kCannotOpen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string variable = "ZELMARIND_COM" + std::to_string(c.number);
    if (!c.env.empty())
      ::setenv(variable.c_str(), c.env.c_str(), 1);
    TComPort port;
    port.SetNaming(UserPortNaming());
    port.SetPortNumber(c.number);
    if (!c.override.empty())
      port.SetDeviceOverride(c.override);
    EXPECT_EQ(OpenFailure(port), c.text);
    // Nothing of the first attempt stays behind to change the second.
    EXPECT_EQ(OpenFailure(port), c.text);
    EXPECT_FALSE(port.Active());
    if (!c.env.empty())
      ::unsetenv(variable.c_str());
  }
  std::filesystem::remove_all(dir);
}

TEST(ComPortOpen, SystemErrorsMapOntoTheFourTexts) {
  const std::pair<int, const char*> cases[] = {
      {ENOENT, port_texts::kDoesNotExist}, {ENODEV, port_texts::kDoesNotExist},
      {ENXIO, port_texts::kDoesNotExist},  {EWOULDBLOCK, port_texts::kAlreadyIsOpen},
      {EBUSY, port_texts::kAlreadyIsOpen}, {EACCES, port_texts::kCannotOpen},
      {EPERM, port_texts::kCannotOpen},    {EIO, port_texts::kCannotOpen},
      {ENOTTY, port_texts::kNotCorrectly}, {ENAMETOOLONG, port_texts::kNotCorrectly},
      {EINVAL, port_texts::kCannotOpen},   {ENOMEM, port_texts::kCannotOpen},
  };
  for (const auto& [err, text] : cases) {
    SCOPED_TRACE(err);
    EXPECT_STREQ(PortErrorTitle(PortError::Open(PortStep::kOpen, "/dev/ttyUSB0", err)), text);
  }
  // The detail keeps the device and the system's reason as they are, and its own words go into
  // the language asked for.
  const PortError e = PortError::Open(PortStep::kOpen, "/dev/ttyUSB0", EBUSY);
  EXPECT_EQ(e.kind(), PortErrorKind::kAlreadyIsOpen);
  EXPECT_EQ(e.path(), "/dev/ttyUSB0");
  EXPECT_EQ(e.error_number(), EBUSY);
  const std::string reason = std::system_category().message(EBUSY);
  EXPECT_EQ(PortErrorDetail(e), "/dev/ttyUSB0: открытие: " + reason);
  EXPECT_EQ(PortErrorDetail(e, EnglishTexts()), "/dev/ttyUSB0: open: " + reason);
}

TEST(ComPortOpen, APortHeldByAnotherPortObjectIsRefused) {
  PtyPair pty;
  ::setenv("ZELMARIND_COM5", pty.path().c_str(), 1);
  TComPort first;
  first.SetNaming(UserPortNaming());
  first.SetPortNumber(5);
  first.SetActive(true);
  ASSERT_TRUE(first.Active());

  TComPort second;
  second.SetNaming(UserPortNaming());
  second.SetPortNumber(5);
  EXPECT_EQ(OpenFailure(second), port_texts::kAlreadyIsOpen);
  EXPECT_EQ(OpenFailure(first), port_texts::kAlreadyOpen);
  EXPECT_TRUE(first.Active());

  // Released on close: the second object gets it now.
  first.SetActive(false);
  second.SetActive(true);
  EXPECT_TRUE(second.Active());
  ::unsetenv("ZELMARIND_COM5");
}

TEST(ComPortOpen, ANumberOutOfRangeRefusesTheCloseAndTheOpenPortStays) {
  PtyPair pty;
  ::setenv("ZELMARIND_COM6", pty.path().c_str(), 1);
  TComPort port;
  port.SetNaming(UserPortNaming());
  port.SetPortNumber(6);
  port.SetActive(true);
  EXPECT_THROW(port.SetPortNumber(0), PortError);
  EXPECT_EQ(port.PortNumber(), 0);
  EXPECT_TRUE(port.Active());
  port.SetPortNumber(6);
  EXPECT_FALSE(port.Active());
  port.SetActive(false);  // closing a closed port does nothing
  ::unsetenv("ZELMARIND_COM6");
}

TEST(ComPortOpen, TheLineIsRawWhileOpenAndRestoredOnClose) {
  PtyPair pty;
  termios before{};
  ASSERT_EQ(::tcgetattr(pty.slave(), &before), 0);
  before.c_lflag |= ECHO | ICANON;
  before.c_iflag |= IXON | ICRNL;
  ASSERT_EQ(::tcsetattr(pty.slave(), TCSANOW, &before), 0);
  ASSERT_EQ(::tcgetattr(pty.slave(), &before), 0);

  TComPort port;
  port.SetSettings("9600,E,8,2");
  port.SetDeviceOverride(pty.path());
  port.SetActive(true);
  termios open{};
  ASSERT_EQ(::tcgetattr(pty.slave(), &open), 0);
  EXPECT_EQ(open.c_lflag & (ECHO | ICANON), 0u);
  EXPECT_EQ(open.c_iflag & (IXON | ICRNL), 0u);
  // A pseudo-terminal keeps neither parity nor a character size other than 8 bits, so those
  // two cannot be seen here.
  EXPECT_NE(open.c_cflag & CSTOPB, 0u);
  EXPECT_NE(open.c_cflag & (CREAD | CLOCAL), 0u);
  EXPECT_EQ(open.c_cflag & CRTSCTS, 0u);
  EXPECT_EQ(::cfgetospeed(&open), static_cast<speed_t>(B9600));
  int exclusive = 0;
  ASSERT_EQ(::ioctl(pty.slave(), TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 1);

  port.SetActive(false);
  termios after{};
  ASSERT_EQ(::tcgetattr(pty.slave(), &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  // Left exclusive, the terminal would refuse the next opening by anyone but root.
  ASSERT_EQ(::ioctl(pty.slave(), TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0);
}

TEST(ComPortOpen, OpeningDiscardsWhatWasQueuedBefore) {
  PtyPair pty;
  pty.Write({0xEE, 0xEE, 0xEE});
  ASSERT_TRUE(pty.WaitSlaveInput(3));
  TComPort port;
  Bytes got;
  port.SetOnData([&](TComPort&, std::span<const std::uint8_t> b) {
    got.insert(got.end(), b.begin(), b.end());
  });
  port.SetDeviceOverride(pty.path());
  port.SetActive(true);
  pty.Write({0x01});
  ASSERT_TRUE(PumpUntil(port, [&] { return !got.empty(); }));
  EXPECT_EQ(got, Bytes{0x01});
}

class ComPortLine : public ::testing::Test {
 protected:
  void SetUp() override {
    port.SetOnData([this](TComPort&, std::span<const std::uint8_t> b) {
      events.push_back("data");
      chunks.push_back(b.size());
      received.insert(received.end(), b.begin(), b.end());
    });
    port.SetOnTxEmpty([this](TComPort&) { events.push_back("txempty"); });
    port.SetOnPortLost([this](TComPort&) { events.push_back("lost"); });
    port.SetOnWriteError([this] { events.push_back("write error"); });
    port.SetSettings("9600,E,8,1");
    port.SetDeviceOverride(pty.path());
    port.SetActive(true);
  }

  std::size_t Count(const std::string& name) const {
    return static_cast<std::size_t>(std::count(events.begin(), events.end(), name));
  }

  // Everything the port's callbacks touch is declared before the port, so it outlives the
  // port thread: the wake-up runs on that thread until the port is destroyed.
  PtyPair pty;
  std::atomic<int> wakeups{0};
  std::vector<std::string> events;
  std::vector<std::size_t> chunks;
  Bytes received;
  TComPort port;
};

TEST_F(ComPortLine, BytesGoBothWays) {
  const Bytes from_far_end = {0x00, 0x11, 0x0A, 0x06, 0x64, 0x85};
  pty.Write(from_far_end);
  ASSERT_TRUE(PumpUntil(port, [&] { return received.size() == from_far_end.size(); }));
  EXPECT_EQ(received, from_far_end);

  const Bytes to_far_end = {0x00, 0x0A, 0x11, 0x0D, 0x82, 0x00, 0x00, 0x00, 0x03, 1, 2, 3, 0xB3};
  port.Send(to_far_end);
  EXPECT_EQ(pty.Read(to_far_end.size()), to_far_end);
  ASSERT_TRUE(PumpUntil(port, [&] { return Count("txempty") == 1; }));
  EXPECT_EQ(Count("write error"), 0u);
}

TEST_F(ComPortLine, DataSeenWithADrainedQueueIsHandedOverFirst) {
  // The first byte's hand-over holds the port thread; meanwhile a write drains and a second
  // byte arrives, so the thread's next pass finds both at once.
  port.SetWakeup([this] { ++wakeups; });
  pty.Write({0x01});
  ASSERT_TRUE(WaitFor([&] { return wakeups.load() == 1; }));
  port.Send(Bytes{0xAA});
  ASSERT_EQ(pty.Read(1), Bytes{0xAA});
  pty.Write({0x02});
  ASSERT_TRUE(pty.WaitSlaveInput(1));
  ASSERT_TRUE(PumpUntil(port, [&] { return Count("txempty") == 1; }));
  EXPECT_EQ(events, (std::vector<std::string>{"data", "data", "txempty"}));
  EXPECT_EQ(received, (Bytes{0x01, 0x02}));
}

TEST_F(ComPortLine, ALargeArrivalComesInSeveralHandOvers) {
  const Bytes burst = Pattern(6000);
  pty.Write(burst);
  ASSERT_TRUE(PumpUntil(port, [&] { return received.size() == burst.size(); }));
  EXPECT_EQ(received, burst);
  EXPECT_GE(chunks.size(), 3u);
  for (std::size_t n : chunks)
    EXPECT_LE(n, SerialDevice::kReadChunk);
}

TEST_F(ComPortLine, ALargeSendKeepsEveryByteInOrder) {
  // Far more than the pseudo-terminal buffers: the device takes part of it, the port thread
  // writes the rest as room appears. Two sends check that the second waits behind the first.
  const Bytes first = Pattern(150000);
  const Bytes second = {0xDE, 0xAD, 0xBE, 0xEF};
  port.Send(first);
  port.Send(second);
  Bytes expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(pty.Read(expected.size()), expected);
  ASSERT_TRUE(PumpUntil(port, [&] { return Count("txempty") >= 1; }));
  EXPECT_EQ(Count("write error"), 0u);
}

// The window's usual answer: sent from inside the hand-over of the data it answers, while
// the port thread waits for that hand-over, so nothing wakes the port thread for it. What the
// device could not take at once still goes out, in order, and its drain is still reported;
// and a later send from outside a hand-over wakes the port thread as before.
TEST_F(ComPortLine, ASendInsideAHandOverNeedsNoWakeUpOneOutsideStillWakes) {
  const Bytes answer = Pattern(150000);
  bool answered = false;
  port.SetOnData([&](TComPort& p, std::span<const std::uint8_t>) {
    if (!std::exchange(answered, true))
      p.Send(answer);
  });
  pty.Write({0x01});
  ASSERT_TRUE(PumpUntil(port, [&] { return answered; }));
  EXPECT_GT(TComPortProbe(port).QueuedBytes(), 0u) << "the device took the whole answer at once";
  EXPECT_EQ(pty.Read(answer.size()), answer);
  ASSERT_TRUE(PumpUntil(port, [&] { return Count("txempty") == 1; }));
  EXPECT_EQ(TComPortProbe(port).QueuedBytes(), 0u);

  // Once the hand-over is over, a send from outside one must wake the idle port thread again,
  // or what the device cannot take at once would wait for ever.
  IdlePasses(port);
  port.Send(answer);
  EXPECT_EQ(pty.Read(answer.size()), answer);
  ASSERT_TRUE(PumpUntil(port, [&] { return Count("txempty") == 2; }));
  EXPECT_EQ(Count("write error"), 0u);
}

TEST_F(ComPortLine, NothingIsSentWhileClosed) {
  port.SetActive(false);
  port.Send(Bytes{0x01});
  port.Send(Bytes{});
  // A send writes on the caller's thread or not at all.
  EXPECT_EQ(TComPortProbe(port).BytesWritten(), 0u);
  EXPECT_EQ(TComPortProbe(port).QueuedBytes(), 0u);
  EXPECT_FALSE(TComPortProbe(port).WaitForHandOvers(0ms));
  EXPECT_TRUE(events.empty());
}

// Bytes the port thread read but whose event had not run when the port closed belong to
// that opening: the next one never sees them.
TEST(ComPortReopen, BytesReadBeforeACloseAreDropped) {
  PtyPair pty;
  TComPort port;
  Bytes got;
  std::atomic<bool> waiting{false};
  port.SetOnData([&](TComPort&, std::span<const std::uint8_t> b) {
    got.insert(got.end(), b.begin(), b.end());
  });
  port.SetWakeup([&] { waiting = true; });
  port.SetDeviceOverride(pty.path());
  port.SetActive(true);
  pty.Write({0x31});
  ASSERT_TRUE(WaitFor([&] { return waiting.load(); }));  // read, handed over, not yet run
  port.SetActive(false);
  port.SetActive(true);
  pty.Write({0x32});
  // The first byte's hand-over runs before the second's, so once anything has arrived the
  // first has had its chance.
  ASSERT_TRUE(PumpUntil(port, [&] { return !got.empty(); }));
  EXPECT_EQ(got, Bytes{0x32});
}

// The command-line writer's threading: handlers, jobs and ticks all on the port thread, and
// ticks only while they are wanted.
TEST(ComPortDirect, HandlersJobsAndTicksRunOnThePortThread) {
  PtyPair pty;
  TComPort port;
  std::atomic<int> data_on_port{0}, data_elsewhere{0}, ticks{0}, drained_on_port{0};
  std::atomic<bool> want_ticks{false}, job_on_port{false};
  port.SetDeliverOnPortThread(true);
  // A send from the port thread wakes nothing; the thread asks the driver itself.
  port.SetOnTxEmpty([&](TComPort& p) { drained_on_port += p.OnPortThread() ? 1 : 100; });
  port.SetOnData([&](TComPort& p, std::span<const std::uint8_t> b) {
    (p.OnPortThread() ? data_on_port : data_elsewhere) += static_cast<int>(b.size());
    p.Send(b);  // answered from the thread that read
  });
  port.SetTicker(
      5ms, [&] { ++ticks; }, [&] { return want_ticks.load(); });
  port.SetDeviceOverride(pty.path());
  port.SetActive(true);
  pty.Write({1, 2, 3});
  EXPECT_EQ(pty.Read(3), (Bytes{1, 2, 3}));
  EXPECT_EQ(data_on_port.load(), 3);
  EXPECT_EQ(data_elsewhere.load(), 0);
  ASSERT_TRUE(WaitFor([&] { return drained_on_port.load() != 0; }));
  EXPECT_EQ(drained_on_port.load(), 1) << "one drained queue, reported on the port thread";
  // A hand-over would hold the port thread until it ran, so once the thread waits with no
  // limit, anything it had to hand over is waiting here.
  ASSERT_TRUE(WaitFor([&] { return TComPortProbe(port).PortThreadIdle(); }));
  EXPECT_FALSE(TComPortProbe(port).WaitForHandOvers(0ms)) << "nothing is handed over";
  EXPECT_EQ(ticks.load(), 0) << "no tick while none is wanted";

  port.RunOnPortThread([&] {
    job_on_port = port.OnPortThread();
    want_ticks = true;
  });
  ASSERT_TRUE(WaitFor([&] { return ticks.load() >= 3; }));
  EXPECT_TRUE(job_on_port.load());
  port.RunOnPortThread([&] { want_ticks = false; });
  // The pass that ran the job saw no tick wanted; the thread's next wait has no limit, so an
  // idle port with a ticker sleeps, and a wake-up brings no tick.
  ASSERT_TRUE(WaitFor([&] { return !want_ticks.load() && TComPortProbe(port).PortThreadIdle(); }));
  const int settled = ticks.load();
  ExpectOnePassAWakeUp(port);
  EXPECT_EQ(ticks.load(), settled);
}

// What a port delivers on its own thread: the bytes (read by the test only once the port has
// gone quiet), how many, and in how many deliveries.
struct Deliveries {
  void AttachTo(TComPort& port) {
    // `received` last: once the test has seen it reach a total, the bytes and the count of
    // the deliveries that brought them are there to read.
    port.SetOnData([this](TComPort&, std::span<const std::uint8_t> b) {
      got.insert(got.end(), b.begin(), b.end());
      ++count;
      received += b.size();
    });
  }
  Bytes got;
  std::atomic<std::size_t> received{0};
  std::atomic<int> count{0};
};

// A frame that trickles in at the line's rate is read in a few pieces, not one a character:
// once it has begun, the port thread leaves the input alone for the time the rest needs.
// Every byte still arrives, in order, and the deliveries stop once the frame is whole.
TEST(ComPortDirect, TheRestOfAFrameIsReadOnceTheLineHasCarriedIt) {
  constexpr std::size_t kFrame = 30;
  PtyPair pty;
  Deliveries delivered;
  TComPort port;
  port.SetSettings("9600,E,8,1");
  port.SetDeliverOnPortThread(true);
  delivered.AttachTo(port);
  port.SetTicker(
      50ms, [] {}, [] { return true; });
  port.SetFrameRest([&] {
    const std::size_t n = delivered.received.load();
    return n > 0 && n < kFrame ? kFrame - n : 0;
  });
  port.SetDeviceOverride(pty.path());
  port.SetActive(true);
  const Bytes frame = Pattern(kFrame);
  // One character a millisecond, a little faster than 9600 baud with parity carries them.
  for (const std::uint8_t byte : frame) {
    pty.Write({byte});
    ::poll(nullptr, 0, 1);
  }
  // Every byte sent has come, so no delivery can follow.
  ASSERT_TRUE(WaitFor([&] { return delivered.received.load() == kFrame; }));
  EXPECT_EQ(delivered.got, frame);
  // Watching every character would take about thirty; the tick may split a wait or two.
  EXPECT_LE(delivered.count.load(), 10);
}

// A half-duplex line brings the port's own frame back as it goes out. Once it has done so at
// no more than its rate three times, the port thread takes the echo of a send in one piece
// instead of waking for each character; every byte still arrives, in order.
TEST(ComPortDirect, AnEchoAtTheLineRateIsReadInOnePieceOnceTheLineHasShownIt) {
  constexpr std::size_t kFrame = 26;
  PtyPair pty;
  Deliveries delivered;
  TComPort port;
  // 2400 baud with parity: 4.6 ms a character, so the far end below, a character every 5 ms,
  // is never faster than the line.
  port.SetSettings("2400,E,8,1");
  port.SetDeliverOnPortThread(true);
  delivered.AttachTo(port);
  // Ticks far apart: a tick ends a wait early, which would split the echo for no fault of the
  // line's.
  port.SetTicker(
      1s, [] {}, [] { return true; });
  port.SetShortestReply(6);
  port.SetDeviceOverride(pty.path());
  port.SetActive(true);
  std::vector<int> pieces;
  for (int exchange = 0; exchange < 4; ++exchange) {
    SCOPED_TRACE(exchange);
    const Bytes frame = Pattern(kFrame);
    const std::size_t before = delivered.received.load();
    const int deliveries_before = delivered.count.load();
    port.RunOnPortThread([&port, frame] { port.Send(frame); });
    ASSERT_EQ(pty.Read(kFrame), frame);
    // Each character at its own time on a fixed schedule, so that one late write on a loaded
    // machine does not push the rest of the echo past the port's wait.
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < kFrame; ++i) {
      std::this_thread::sleep_until(start + (i + 1) * 5ms);
      pty.Write({frame[i]});
    }
    ASSERT_TRUE(WaitFor([&] { return delivered.received.load() == before + kFrame; }));
    pieces.push_back(delivered.count.load() - deliveries_before);
  }
  Bytes all;
  for (int i = 0; i < 4; ++i) {
    const Bytes frame = Pattern(kFrame);
    all.insert(all.end(), frame.begin(), frame.end());
  }
  EXPECT_EQ(delivered.got, all);
  // The fourth echo: the wait after the send covers it all but for a late character or two.
  EXPECT_LE(pieces[3], 3) << "pieces per echo: " << ::testing::PrintToString(pieces);
}

TEST_F(ComPortLine, AnIdlePortCostsNoWakeUps) {
  ExpectOnePassAWakeUp(port);
  // After a write, once the drain has been reported.
  port.Send(Bytes{0x01});
  ASSERT_TRUE(PumpUntil(port, [&] { return Count("txempty") == 1; }));
  ExpectOnePassAWakeUp(port);
}

TEST_F(ComPortLine, TheDeviceGoingAwayClosesThePortOnce) {
  pty.Hangup();
  ASSERT_TRUE(PumpUntil(port, [&] { return Count("lost") == 1; }));
  EXPECT_FALSE(port.Active());
  // No spinning on the dead descriptor: the thread is back to waiting for nothing, with no
  // hand-over left behind.
  ExpectOnePassAWakeUp(port);
  EXPECT_FALSE(TComPortProbe(port).WaitForHandOvers(0ms));
  EXPECT_EQ(events, std::vector<std::string>{"lost"});
}

TEST_F(ComPortLine, AFailedWriteIsReportedAndTheLossFollows) {
  port.SetWakeup([this] { ++wakeups; });
  pty.Write({0x01});
  ASSERT_TRUE(WaitFor([&] { return wakeups.load() == 1; }));
  // The port thread is held in the data hand-over, so only Send meets the dead line.
  pty.Hangup();
  port.Send(Bytes{0x55});
  EXPECT_EQ(events, std::vector<std::string>{"write error"});
  ASSERT_TRUE(PumpUntil(port, [&] { return Count("lost") == 1; }));
  EXPECT_FALSE(port.Active());
}

TEST(ComPortLifetime, DestructionWhileAHandOverWaitsNeverDeadlocksNorRunsTheHandler) {
  for (int round = 0; round < 200; ++round) {
    PtyPair pty;
    std::atomic<bool> waiting{false};
    bool ran = false;
    {
      TComPort port;
      port.SetOnData([&](TComPort&, std::span<const std::uint8_t>) { ran = true; });
      port.SetWakeup([&] { waiting = true; });
      port.SetDeviceOverride(pty.path());
      port.SetActive(true);
      pty.Write({static_cast<std::uint8_t>(round)});
      ASSERT_TRUE(WaitFor([&] { return waiting.load(); }));
    }
    EXPECT_FALSE(ran);
  }
}

TEST(ComPortLifetime, DestructionRightAfterOpeningOrWhileDataFlows) {
  // No hand-over is served at all: destruction alone must end the thread, at whatever point
  // the thread happens to be.
  for (int round = 0; round < 100; ++round) {
    PtyPair pty;
    bool ran = false;
    {
      TComPort port;
      port.SetOnData([&](TComPort&, std::span<const std::uint8_t>) { ran = true; });
      port.SetOnTxEmpty([&](TComPort&) { ran = true; });
      port.SetDeviceOverride(pty.path());
      port.SetActive(true);
      if (round % 2 == 0) {
        pty.Write(Pattern(static_cast<std::size_t>(round) * 40));
        port.Send(Pattern(64));
      }
    }
    EXPECT_FALSE(ran);
  }
}

// A far end that keeps asking and never reads: every answer replaces the ones the device has
// not begun to take, so the queue holds a frame or two however long the flood goes on, and
// once the device has taken nothing for longer than those bytes need at the line's rate the
// writer hears of it.
TEST_F(ComPortLine, AFarEndThatNeverReadsCostsAFrameOrTwoAndAWriteError) {
  Bytes answer = {0x00, 0x0A, 0x11, 0x1A, 0x82, 0x05, 0x00, 0x00, 0x00, 0x10};
  answer.resize(26, 0x55);
  std::size_t most = 0;
  std::size_t sends = 0;
  // Far more than the pseudo-terminal holds: the device stops taking bytes on the way.
  for (; sends < 20000 && Count("write error") == 0; ++sends) {
    port.Send(answer);
    most = std::max(most, TComPortProbe(port).QueuedBytes());
    port.RunHandOvers();
  }
  ASSERT_TRUE(PumpUntil(port, [&] { return Count("write error") >= 1; }));
  EXPECT_LE(most, 2 * answer.size());
  EXPECT_GT(sends, 100u);
  EXPECT_TRUE(port.Active());
}

}  // namespace
}  // namespace zelmarind::testing
