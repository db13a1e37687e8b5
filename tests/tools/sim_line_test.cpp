// The simulator's line on a clock of the test's own: what a byte the tool writes at a given time
// becomes on each adapter family (when it leaves the wire, when its echo reaches the tool), how
// what comes in is cut into portions for the tool (packets at the latency timer, the FIFO's
// trigger level and character timeout, each byte at once), and what the controller hears when.
// The loop here wakes exactly at every deadline the line names, as zelmarind-sim's would on an
// idle machine, or once, late, where a case says so.
#include "tools/sim/sim_line.h"

#include <gtest/gtest.h>

#include <termios.h>

#include <ostream>
#include <utility>

#include "link/frame.h"
#include "link/packet_list.h"

namespace zelmarind::testing {
namespace {

using namespace zelmarind::sim;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using Family = model::Family;

// One character at 9600 baud, 11 bits: 1.146 ms.
constexpr nanoseconds kByte{11'000'000'000LL / 9600};
// The same at 115200 baud: 95.5 µs.
constexpr nanoseconds kFastByte{11'000'000'000LL / 115200};

const Bytes kRequest = {0x00, 0x11, 0x0A, 0x06, 0x64, 0x85};

// Bytes that reached the tool in one write to its end, at a time counted from the line's start.
struct Delivery {
  nanoseconds at;
  Bytes bytes;
  bool operator==(const Delivery&) const = default;
};

void PrintTo(const Delivery& d, std::ostream* os) {
  *os << std::chrono::duration<double, std::milli>(d.at).count() << " ms: " << d.bytes.size()
      << " bytes";
}

// Portions of what reached the tool: at a time, so many bytes.
using Parts = std::vector<std::pair<nanoseconds, std::size_t>>;

// Deliveries of `count` bytes each, taken from `stream` in order, at the times given.
std::vector<Delivery> Portions(const Bytes& stream, const Parts& parts) {
  std::vector<Delivery> out;
  std::size_t from = 0;
  for (const auto& [at, count] : parts) {
    out.push_back({at, Bytes(stream.begin() + static_cast<long>(from),
                             stream.begin() + static_cast<long>(from + count))});
    from += count;
  }
  return out;
}

// A time after the line's start as the slot keeps times: CLOCK_MONOTONIC in nanoseconds.
constexpr Time kStart = Time{} + 1s;
std::uint64_t SlotNs(nanoseconds since_start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<nanoseconds>((kStart + since_start).time_since_epoch()).count());
}

struct LineSetup {
  Family family = Family::None;
  nanoseconds byte_time = kByte;
  std::uint32_t latency_ms = 16;  // ftdi
  std::size_t fifo_trigger = 8;   // uart
  bool tool_opened = true;        // the shim has seen the tool's flush
  bool silent = false;            // the controller never answers
  tcflag_t tool_iflag = 0;        // the input flags the tool set
};

// The line and a loop around it with the test's clock; the line starts at `t0`.
class FakeLoop {
 public:
  explicit FakeLoop(const LineSetup& s, SimConfig config = {}) {
    slot.latency_ms.store(s.latency_ms);
    slot.flushes.store(s.tool_opened ? 1 : 0);
    slot.tool_iflag.store(s.tool_iflag);
    config.byte_time = s.byte_time;
    config.silent = s.silent;
    line_.emplace(config,
                  MakeAdapter(s.family, s.family == Family::None ? nullptr : &slot, t0, s.byte_time,
                              s.fifo_trigger),
                  t0);
    Pass();
  }

  // Runs to `until` after t0, waking at every deadline on the way and at `until`.
  void RunTo(nanoseconds until) {
    for (int guard = 0; guard < 100000; ++guard) {
      const std::optional<Time> next = line_->NextDeadline(now_);
      if (!next || *next > t0 + until)
        break;
      if (*next <= now_) {
        ADD_FAILURE() << "a deadline that is not ahead";
        break;
      }
      now_ = *next;
      Pass();
    }
    WakeAt(until);
  }
  // The loop wakes at `at` after t0, with no wake-up before: a late pass.
  void WakeAt(nanoseconds at) {
    now_ = t0 + at;
    Pass();
  }
  // The tool writes `bytes` at `written`; this process reads them at `read` (both after t0).
  void ToolWrites(const Bytes& bytes, nanoseconds written, nanoseconds read) {
    RunTo(written);
    slot.last_write_ns.store(SlotNs(written));
    slot.tool_written.fetch_add(bytes.size());
    RunTo(read);
    line_->FromHost(bytes, now_);
    Pass();
  }
  void ToolWritesAt(const Bytes& bytes, nanoseconds at) { ToolWrites(bytes, at, at); }

  // Everything the tool got, in order.
  Bytes Stream() const {
    Bytes all;
    for (const Delivery& d : got)
      all.insert(all.end(), d.bytes.begin(), d.bytes.end());
    return all;
  }
  nanoseconds LastHeard() const { return line_->LastHeard() - t0; }
  std::optional<nanoseconds> NextDeadline() const {
    const auto next = line_->NextDeadline(now_);
    return next ? std::optional(*next - t0) : std::nullopt;
  }

  static constexpr Time t0 = kStart;
  model::Slot slot;
  std::vector<Delivery> got;  // what reached the tool, write by write

 private:
  // One pass of the simulator's loop at the current time: the line runs, and what is due to
  // the tool is written to it (a pseudo-terminal takes it all).
  void Pass() {
    line_->Advance(now_);
    Bytes& due = line_->DueToHost();
    if (!due.empty())
      got.push_back({now_ - t0, std::exchange(due, {})});
  }

  std::optional<SimLine> line_;
  Time now_ = t0;
};

// A byte the tool writes: when it is on the wire and when its echo comes back. A USB adapter
// starts sending a bus frame (1 ms) after the write, a UART at once; the echo comes back in the
// ftdi's packets at its latency timer or as soon as 62 bytes wait, with the UART's FIFO at its
// trigger level or 4 characters after the last byte, at once on a ch341. Behind an adapter the
// time counts from the write however late the simulator read it; on a bare pseudo-terminal
// from the read.
TEST(SimLineEcho, AToolWriteLeavesTheWireAndComesBackAsTheFamilyHandsItOn) {
  struct Case {
    const char* what;
    LineSetup setup;
    std::size_t count;      // bytes written
    nanoseconds written;    // when the tool wrote them
    nanoseconds read;       // when the simulator read them
    nanoseconds wire_done;  // when the last has left the wire (what the shim is told); 0: none
    Parts echo;
  };
  const Case cases[] = {
      {"ftdi, latency 16 ms: the whole echo in the next packet",
       {.family = Family::Ftdi},
       3,
       5ms,
       5ms,
       6ms + 3 * kByte,
       {{16ms, 3}}},
      {"ftdi, latency 1 ms: a packet a millisecond",
       {.family = Family::Ftdi, .latency_ms = 1},
       3,
       5ms,
       5ms,
       6ms + 3 * kByte,
       {{8ms, 1}, {9ms, 1}, {10ms, 1}}},
      {"ftdi at 115200 baud: a full packet of 62 goes before the timer",
       {.family = Family::Ftdi, .byte_time = kFastByte},
       100,
       0ms,
       0ms,
       1ms + 100 * kFastByte,
       {{1ms + 62 * kFastByte, 62}, {16ms, 38}}},
      {"ch341: every byte as it comes",
       {.family = Family::Ch341},
       3,
       5ms,
       5ms,
       6ms + 3 * kByte,
       {{6ms + kByte, 1}, {6ms + 2 * kByte, 1}, {6ms + 3 * kByte, 1}}},
      {"ch341, read 3 ms late: the wire counts from the write",
       {.family = Family::Ch341},
       3,
       5ms,
       8ms,
       6ms + 3 * kByte,
       {{8ms, 1}, {6ms + 2 * kByte, 1}, {6ms + 3 * kByte, 1}}},
      {"uart, trigger 1: at once, every byte as it comes",
       {.family = Family::Uart, .fifo_trigger = 1},
       3,
       5ms,
       5ms,
       5ms + 3 * kByte,
       {{5ms + kByte, 1}, {5ms + 2 * kByte, 1}, {5ms + 3 * kByte, 1}}},
      {"uart, trigger 1, read 3 ms late: what had left comes back together",
       {.family = Family::Uart, .fifo_trigger = 1},
       3,
       5ms,
       8ms,
       5ms + 3 * kByte,
       {{8ms, 2}, {5ms + 3 * kByte, 1}}},
      {"uart, trigger 8, 3 bytes: the character timeout, 4 characters after the last",
       {.family = Family::Uart},
       3,
       5ms,
       5ms,
       5ms + 3 * kByte,
       {{5ms + 7 * kByte, 3}}},
      {"uart, trigger 8, 10 bytes: 8 at the trigger, the rest at the timeout",
       {.family = Family::Uart},
       10,
       5ms,
       5ms,
       5ms + 10 * kByte,
       {{5ms + 8 * kByte, 8}, {5ms + 14 * kByte, 2}}},
      {"no adapter: every byte as it comes, counted from the read",
       {.family = Family::None},
       3,
       5ms,
       8ms,
       0ns,
       {{8ms + kByte, 1}, {8ms + 2 * kByte, 1}, {8ms + 3 * kByte, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LineSetup setup = c.setup;
    setup.silent = true;  // only the echo on the line
    FakeLoop loop(setup);
    Bytes written(c.count);
    for (std::size_t i = 0; i < c.count; ++i)
      written[i] = static_cast<std::uint8_t>(0x41 + i % 26);
    loop.ToolWrites(written, c.written, c.read);
    EXPECT_EQ(loop.slot.wire_busy_until.load(), c.wire_done > 0ns ? SlotNs(c.wire_done) : 0u);
    EXPECT_EQ(loop.slot.adapter_taken.load(), c.wire_done > 0ns ? c.count : 0u);
    loop.RunTo(100ms);
    EXPECT_EQ(loop.got, Portions(written, c.echo));
  }
}

// The controller hears a data frame when its last byte has left the wire, and answers a
// turnaround (2 ms) later. Behind an adapter that holds when the simulator wakes late, too: the
// controller hears the frame at the wire's time, not the wake-up's, so a slow pass does not
// delay the answer. On a bare pseudo-terminal the controller hears it at the wake-up.
TEST(SimLineAnswer, TheControllerAnswersATurnaroundAfterTheFrameLeftTheWire) {
  Bytes image(16);
  for (std::size_t i = 0; i < image.size(); ++i)
    image[i] = static_cast<std::uint8_t>(i * 7 + 3);
  PacketList list;
  BuildPacketList(image, list);
  const Bytes frame(list[0].begin(), list[0].end());  // 26 bytes
  const Bytes ack = MakeAckOf(frame);                 // 10 bytes
  ASSERT_EQ(frame.size(), 26u);
  ASSERT_EQ(ack.size(), 10u);

  struct Case {
    const char* what;
    LineSetup setup;
    nanoseconds frame_done;   // when the frame's last byte has left the wire
    nanoseconds late;         // the loop sleeps this long past frame_done; 0: wakes on time
    nanoseconds ack_arrived;  // when the acknowledgement's last byte reaches the tool
  };
  const Case cases[] = {
      {"ch341", {.family = Family::Ch341}, 21ms + 26 * kByte, 0ms, 23ms + 36 * kByte},
      {"ch341, woken 5 ms late",
       {.family = Family::Ch341},
       21ms + 26 * kByte,
       5ms,
       23ms + 36 * kByte},
      {"uart, trigger 1",
       {.family = Family::Uart, .fifo_trigger = 1},
       20ms + 26 * kByte,
       0ms,
       22ms + 36 * kByte},
      {"uart, trigger 1, woken 5 ms late",
       {.family = Family::Uart, .fifo_trigger = 1},
       20ms + 26 * kByte,
       5ms,
       22ms + 36 * kByte},
      // The frame is done at 50.79 ms, the acknowledgement has left at 64.25 ms: the packet
      // that brings its last byte leaves at 65 ms.
      {"ftdi, latency 1 ms",
       {.family = Family::Ftdi, .latency_ms = 1},
       21ms + 26 * kByte,
       0ms,
       65ms},
      // A wake-up past the packet's time starts the timer's count again from the wake-up:
      // packets at 55.79 ms and every millisecond after it.
      {"ftdi, latency 1 ms, woken 5 ms late",
       {.family = Family::Ftdi, .latency_ms = 1},
       21ms + 26 * kByte,
       5ms,
       21ms + 26 * kByte + 14ms},
      {"no adapter", {.family = Family::None}, 20ms + 26 * kByte, 0ms, 22ms + 36 * kByte},
      {"no adapter, woken 5 ms late",
       {.family = Family::None},
       20ms + 26 * kByte,
       5ms,
       27ms + 36 * kByte},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeLoop loop(c.setup);
    loop.ToolWritesAt(frame, 20ms);
    if (c.late > 0ns)
      loop.WakeAt(c.frame_done + c.late);
    loop.RunTo(100ms);
    // The request the controller sent at the start, the frame's echo, the acknowledgement.
    Bytes expected = kRequest;
    expected.insert(expected.end(), frame.begin(), frame.end());
    expected.insert(expected.end(), ack.begin(), ack.end());
    EXPECT_EQ(loop.Stream(), expected);
    ASSERT_FALSE(loop.got.empty());
    EXPECT_EQ(loop.got.back().at, c.ack_arrived);
    if (c.late == 0ns && c.setup.family != Family::Ftdi) {
      // Each byte is handed on as it leaves: the frame's echo is whole at frame_done.
      Bytes upto;
      for (const Delivery& d : loop.got) {
        if (d.at <= c.frame_done)
          upto.insert(upto.end(), d.bytes.begin(), d.bytes.end());
      }
      EXPECT_EQ(upto.size(), kRequest.size() + frame.size());
    }
  }
}

// The line carries one character at a time: bytes the tool writes while the controller's
// request is going out follow it, and a late pass hands both over in the order they left the
// wire, not the tool's first.
TEST(SimLineOrder, ALatePassKeepsLineOrderAcrossBothDirections) {
  for (const Family family : {Family::None, Family::Ch341, Family::Uart}) {
    SCOPED_TRACE(static_cast<int>(family));
    FakeLoop loop({.family = family, .fifo_trigger = 1});
    const Bytes written = {0x41, 0x42, 0x43};
    // The request is on the wire until 6 characters after the start; the tool writes after
    // the second (a UART takes the bytes at once, the USB adapter a millisecond later).
    loop.ToolWritesAt(written, 2 * kByte);
    loop.WakeAt(20 * kByte);
    Bytes expected = kRequest;
    expected.insert(expected.end(), written.begin(), written.end());
    EXPECT_EQ(loop.Stream(), expected);
    // Two bytes of the request had reached the tool when it wrote; the other four and the
    // tool's three come with the late pass, in the order they left the wire.
    ASSERT_FALSE(loop.got.empty());
    EXPECT_EQ(loop.got.back(), (Delivery{20 * kByte, {0x0A, 0x06, 0x64, 0x85, 0x41, 0x42, 0x43}}));
  }
}

// A byte of the controller's request that reaches the adapter with a parity error, as the tool
// reads it: the ftdi's packet carries one error flag for all its bytes, so with INPCK the driver
// zeroes the whole packet at a 16 ms timer but only that byte at 1 ms, where each byte has a
// packet of its own; the UART flags the one byte and drops it for IGNPAR; ch341 and the bare
// pseudo-terminal hand on the byte as the wire turned it.
TEST(SimLineDamage, AParityErrorReachesTheToolAsTheFamilyDeliversIt) {
  struct Case {
    const char* what;
    LineSetup setup;
    tcflag_t iflag;
    Bytes delivered;
    std::uint64_t dropped;
    std::uint64_t passed;
  };
  const Case cases[] = {
      {"ftdi 16 ms, INPCK",
       {.family = Family::Ftdi},
       INPCK,
       {0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
       0,
       1},
      {"ftdi 1 ms, INPCK",
       {.family = Family::Ftdi, .latency_ms = 1},
       INPCK,
       {0x00, 0x11, 0x0A, 0x06, 0x00, 0x85},
       0,
       1},
      {"ftdi 1 ms, INPCK and PARMRK",
       {.family = Family::Ftdi, .latency_ms = 1},
       INPCK | PARMRK,
       {0x00, 0x11, 0x0A, 0x06, 0xFF, 0x00, 0x65, 0x85},
       0,
       1},
      {"ftdi 16 ms, INPCK and IGNPAR",
       {.family = Family::Ftdi},
       INPCK | IGNPAR,
       {0x00, 0x11, 0x0A, 0x06, 0x65, 0x85},
       0,
       1},
      {"uart, INPCK", {.family = Family::Uart}, INPCK, {0x00, 0x11, 0x0A, 0x06, 0x00, 0x85}, 0, 1},
      {"uart, INPCK and IGNPAR",
       {.family = Family::Uart},
       INPCK | IGNPAR,
       {0x00, 0x11, 0x0A, 0x06, 0x85},
       1,
       0},
      {"ch341, INPCK",
       {.family = Family::Ch341},
       INPCK,
       {0x00, 0x11, 0x0A, 0x06, 0x65, 0x85},
       0,
       1},
      {"no adapter", {.family = Family::None}, INPCK, {0x00, 0x11, 0x0A, 0x06, 0x65, 0x85}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimConfig config;
    config.damage = DamagedByte{RequestFrame, 1, 4};
    config.retry = 1h;
    LineSetup setup = c.setup;
    setup.tool_iflag = c.iflag;
    FakeLoop loop(setup, config);
    loop.RunTo(40ms);
    EXPECT_EQ(loop.Stream(), c.delivered);
    EXPECT_EQ(loop.slot.damaged_dropped.load(), c.dropped);
    EXPECT_EQ(loop.slot.damaged_passed.load(), c.passed);
  }
}

// A full ftdi packet of 62 bytes carries the error flag of its own bytes only: the damaged byte
// of the request spoils the packet it went in, not the echo that waited for the next. At 115200
// baud, INPCK set; the tool writes 70 bytes 1 ms after the start, behind the request.
TEST(SimLineDamage, AFullFtdiPacketCarriesTheErrorOfItsOwnBytesOnly) {
  struct Case {
    const char* what;
    nanoseconds woken;  // 0: the loop wakes at every deadline
    nanoseconds full_packet;
  };
  const Case cases[] = {
      {"on time: the 62nd byte sends the packet", 0ns, 1ms + 56 * kFastByte},
      {"woken late with 76 bytes waiting", 12ms, 12ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimConfig config;
    config.damage = DamagedByte{RequestFrame, 1, 4};
    FakeLoop loop({.family = Family::Ftdi, .byte_time = kFastByte, .tool_iflag = INPCK}, config);
    loop.ToolWritesAt(Bytes(70, 0x41), 0ms);
    if (c.woken > 0ns)
      loop.WakeAt(c.woken);
    loop.RunTo(40ms);
    EXPECT_EQ(loop.got,
              (std::vector<Delivery>{{c.full_packet, Bytes(62, 0x00)}, {16ms, Bytes(14, 0x41)}}));
  }
}

// A UART's FIFO goes up when a byte brings it to the trigger level, or 4 character times after
// its last byte; a byte that comes in later than that starts a portion of its own. Two writes
// of the tool's, 3 bytes at 5 ms and 2 more a few characters later.
TEST(SimLineUartFifo, APortionEndsAtTheTriggerOrFourCharactersAfterItsLastByte) {
  struct Case {
    const char* what;
    std::size_t trigger;
    nanoseconds second;  // when the tool writes the second time; a UART sends at once
    Parts echo;
  };
  const Case cases[] = {
      {"the second write's first byte 4 characters after the first's last",
       8,
       5ms + 6 * kByte,
       {{5ms + 7 * kByte, 3}, {5ms + 12 * kByte, 2}}},
      {"2 characters after", 8, 5ms + 4 * kByte, {{5ms + 10 * kByte, 5}}},
      {"2 characters after, trigger 4",
       4,
       5ms + 4 * kByte,
       {{5ms + 5 * kByte, 4}, {5ms + 10 * kByte, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeLoop loop({.family = Family::Uart, .fifo_trigger = c.trigger, .silent = true});
    const Bytes first = {0x41, 0x42, 0x43};
    const Bytes second = {0x44, 0x45};
    loop.ToolWritesAt(first, 5ms);
    loop.ToolWritesAt(second, c.second);
    loop.RunTo(100ms);
    EXPECT_EQ(loop.got, Portions({0x41, 0x42, 0x43, 0x44, 0x45}, c.echo));
  }
}

// The ftdi's latency timer runs on its own: a wake-up late by less than the timer sends the
// packet then and keeps the next one at its time; one late by a whole period or more starts
// the count again from the wake-up.
TEST(SimLineFtdiTimer, ALateWakeUpSendsThePacketThenAndKeepsTheTimersTimeIfItCan) {
  struct Case {
    const char* what;
    nanoseconds woken;  // the loop sleeps from the tool's first write (5 ms) until then
    nanoseconds first_echo;
    nanoseconds second_echo;  // of a write at 36 ms, on the wire from 37 to 40.44 ms
  };
  const Case cases[] = {
      {"on time", 5ms, 16ms, 48ms},
      {"4 ms late", 20ms, 20ms, 48ms},
      {"20 ms late", 36ms, 36ms, 52ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeLoop loop({.family = Family::Ftdi, .silent = true});
    loop.ToolWritesAt({0x41, 0x42, 0x43}, 5ms);
    loop.WakeAt(c.woken);
    loop.ToolWritesAt({0x44, 0x45, 0x46}, 36ms);
    loop.RunTo(100ms);
    EXPECT_EQ(loop.got, Portions({0x41, 0x42, 0x43, 0x44, 0x45, 0x46},
                                 {{c.first_echo, 3}, {c.second_echo, 3}}));
  }
}

// Behind an adapter the controller asks only once the tool has opened the port (the shim has
// seen its flush), polling for that every millisecond, and the idle time counts from then; on a
// bare pseudo-terminal it asks at once.
TEST(SimLineStart, BehindAnAdapterTheControllerAsksOnceTheToolHasOpenedThePort) {
  struct Case {
    const char* what;
    Family family;
    nanoseconds first_byte;  // when the request's first byte reaches the tool
    nanoseconds heard;       // the idle time counts from then
  };
  const Case cases[] = {
      {"ch341", Family::Ch341, 31ms + kByte, 31ms},
      {"uart", Family::Uart, 31ms + 10 * kByte, 31ms},  // 4 characters after the 6th
      {"no adapter", Family::None, kByte, 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeLoop loop({.family = c.family, .tool_opened = false});
    loop.RunTo(30ms);
    if (c.family != Family::None) {
      EXPECT_TRUE(loop.got.empty());
      EXPECT_EQ(loop.NextDeadline(), 31ms);
    }
    loop.slot.flushes.store(1);  // the tool opens the port at 30 ms
    loop.RunTo(100ms);
    ASSERT_FALSE(loop.got.empty());
    EXPECT_EQ(loop.got.front().at, c.first_byte);
    EXPECT_EQ(loop.Stream(), kRequest);
    EXPECT_EQ(loop.LastHeard(), c.heard);
  }
}

// What an ftdi's TIOCSERGETLSR answers: the TEMT bit of the last packet, empty only once the
// tool's last byte has left the wire and the shared line is free (the controller's request
// keeps it busy); between packets the driver keeps the old answer, so at a 16 ms timer it still
// says empty for a write that has just started.
TEST(SimLineFtdiStatus, TheLastPacketSaysWhetherTheTransmitterWasEmpty) {
  struct Case {
    const char* what;
    std::uint32_t latency_ms;
    bool asks;                           // the controller sends its request at the start
    std::optional<nanoseconds> written;  // 3 bytes: on the wire from 1 ms later, for 3.4 ms
    nanoseconds sampled;
    bool empty;
  };
  const Case cases[] = {
      {"the packet at 6 ms: nothing has left yet", 1, false, 5ms, 6500us, false},
      {"at 9 ms the last byte is still going (until 9.44 ms)", 1, false, 5ms, 9500us, false},
      {"at 10 ms all is gone", 1, false, 5ms, 10500us, true},
      {"the packet at 3 ms: the request is on the line until 6.9 ms", 1, true, {}, 3500us, false},
      {"the packet at 7 ms: the request has gone", 1, true, {}, 7500us, true},
      {"16 ms: the packet at 0 ms, before the write", 16, false, 5ms, 15ms, true},
      {"16 ms: the packet at 16 ms, while the bytes go", 16, false, 14ms, 17ms, false},
      {"16 ms: kept until the next packet", 16, false, 14ms, 31ms, false},
      {"16 ms: the packet at 32 ms", 16, false, 14ms, 32500us, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeLoop loop({.family = Family::Ftdi, .latency_ms = c.latency_ms, .silent = !c.asks});
    if (c.written)
      loop.ToolWritesAt({0x41, 0x42, 0x43}, *c.written);
    loop.RunTo(c.sampled);
    EXPECT_EQ(loop.slot.cached_temt.load(), c.empty ? 1u : 0u);
  }
}

// The tool restores other line settings (no parity) while the adapter still holds bytes of its
// last write: the bytes that leave the wire after the change are framed otherwise and the
// controller cannot read them as sent; those that left before are whole. The USB adapter's
// bytes leave a millisecond later than the UART's, so more of them are cut.
TEST(SimLineFraming, BytesLeavingAfterTheToolChangedTheFramingAreNotReadAsSent) {
  struct Case {
    const char* what;
    Family family;
    std::uint32_t changes;  // framing changes the shim has seen, the opening's among them
    tcflag_t cflag;         // the framing now
    nanoseconds changed_at;
    std::size_t cut;  // of the 3 bytes written at 5 ms, the last `cut`
  };
  const Case cases[] = {
      {"ch341, restored at 8 ms", Family::Ch341, 2, CS8, 8ms, 2},
      {"ftdi, restored at 8 ms", Family::Ftdi, 2, CS8, 8ms, 2},
      {"uart, restored at 8 ms", Family::Uart, 2, CS8, 8ms, 1},
      {"ch341, restored before the first byte left", Family::Ch341, 2, CS8, 6500us, 3},
      {"ch341, restored after the last byte left", Family::Ch341, 2, CS8, 10ms, 0},
      {"ch341, the opening's settings only", Family::Ch341, 1, CS8, 8ms, 0},
      {"ch341, changed to a parity again", Family::Ch341, 2, CS8 | PARENB, 8ms, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeLoop loop({.family = c.family, .fifo_trigger = 1, .silent = true});
    const Bytes written = {0x41, 0x42, 0x43};
    loop.ToolWritesAt(written, 5ms);
    loop.RunTo(c.changed_at);
    loop.slot.tool_cflag.store(c.cflag);
    loop.slot.framing_changed_ns.store(SlotNs(c.changed_at));
    loop.slot.framing_changes.store(c.changes);
    loop.RunTo(100ms);
    EXPECT_EQ(loop.slot.bytes_under_other_framing.load(), c.cut);
    // The echo is what the wire carried.
    Bytes expected = written;
    for (std::size_t i = written.size() - c.cut; i < written.size(); ++i)
      expected[i] ^= 0x5A;
    EXPECT_EQ(loop.Stream(), expected);
  }
}

}  // namespace
}  // namespace zelmarind::testing
