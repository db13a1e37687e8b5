// The receive assembler on its own: bytes in, frames out, and the purge by quiet ticks.
#include "link/rx_assembler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/link/session_fakes.h"

namespace zelmarind::testing {
namespace {

std::vector<Frame> Drain(RxAssembler& rx) {
  std::vector<Frame> out;
  while (const auto frame = rx.NextFrame())
    out.emplace_back(frame->begin(), frame->end());
  return out;
}

struct AssemblyCase {
  std::string name;
  std::vector<Bytes> deliveries;  // fed one after another, frames drained after each
  std::vector<Frame> frames;      // every frame that came out, in order
  std::size_t held;               // bytes left in the buffer at the end
};

void PrintTo(const AssemblyCase& c, std::ostream* os) {
  *os << c.name;
}

class Assembly : public ::testing::TestWithParam<AssemblyCase> {};

TEST_P(Assembly, FramesComeOutWhole) {
  const AssemblyCase& c = GetParam();
  RxAssembler rx;
  std::vector<Frame> got;
  for (const Bytes& d : c.deliveries) {
    rx.Feed(d);
    for (Frame& f : Drain(rx))
      got.push_back(std::move(f));
  }
  EXPECT_EQ(got, c.frames);
  EXPECT_EQ(rx.held(), c.held);
}

const Frame kAck = MakeAck(7, 0, 0, 0x10);
const Frame kReq = MakeRequest();

INSTANTIATE_TEST_SUITE_P(
    Cases, Assembly,
    ::testing::Values(
        AssemblyCase{"one_frame", {kReq}, {kReq}, 0},
        AssemblyCase{"two_frames_in_one_delivery", {Join({kReq, kAck})}, {kReq, kAck}, 0},
        AssemblyCase{"split_over_two_deliveries",
                     {Bytes(kAck.begin(), kAck.begin() + 3), Bytes(kAck.begin() + 3, kAck.end())},
                     {kAck},
                     0},
        AssemblyCase{"noise_before_a_frame_is_dropped",
                     {Join({Frame{0xFF, 0x7E, 0x00, 0x11}, kReq})},
                     {kReq},
                     0},
        AssemblyCase{"incomplete_frame_is_held", {Bytes(kAck.begin(), kAck.begin() + 7)}, {}, 7},
        AssemblyCase{"four_noise_bytes_stay_untested", {Bytes{0xFF, 0xFF, 0xFF, 0xFF}}, {}, 4},
        AssemblyCase{"frame_after_a_frame_skips_no_header_test",
                     // The second piece claims 4 bytes: taken off as a frame of its own.
                     {Join({kReq, Frame{0x00, 0x11, 0x0A, 0x04}})},
                     {kReq, Frame{0x00, 0x11, 0x0A, 0x04}},
                     0}),
    [](const ::testing::TestParamInfo<AssemblyCase>& p) { return p.param.name; });

// What the port thread waits for once a frame has begun: never more than the frame still
// lacks, so a frame is never held back past its last byte.
TEST(RxAssembler, MissingIsWhatTheFrameBegunStillLacks) {
  const Frame ack = MakeAck(1, 2, 3, 4);
  ASSERT_EQ(ack.size(), 10u);
  struct Case {
    const char* name;
    Bytes held;
    std::size_t missing;
  } const cases[] = {
      {"nothing held", {}, 0},
      // Before the length is known, the shortest frame the header test passes: six bytes.
      {"one byte of a header", Bytes(ack.begin(), ack.begin() + 1), 5},
      {"four bytes of a header", Bytes(ack.begin(), ack.begin() + 4), 2},
      {"a header", Bytes(ack.begin(), ack.begin() + 5), ack.size() - 5},
      {"all but the last byte", Bytes(ack.begin(), ack.end() - 1), 1},
      {"a whole frame and the next one's first byte", Join({ack, Frame{0x00}}), 5},
      {"a shortest frame but its last byte", Bytes(kReq.begin(), kReq.end() - 1), 1},
      // Left behind a frame and not yet tested: it claims 32 bytes but is no header, and a
      // frame may begin at its next byte.
      {"an untested piece after a frame", Join({ack, Frame{0x00, 0x11, 0x0A, 0x20, 0x01}}), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RxAssembler rx;
    rx.Feed(c.held);
    Drain(rx);
    EXPECT_EQ(rx.Missing(), c.missing);
  }
}

TEST(RxAssembler, QuietTickPurgesAndBusyTickKeeps) {
  RxAssembler rx;
  const Bytes head(kAck.begin(), kAck.begin() + 6);
  rx.Feed(head);
  rx.Tick();  // bytes came since the last tick: a frame may still be arriving
  EXPECT_EQ(rx.held(), 6u);
  rx.Feed({});  // an empty delivery is not activity
  rx.Tick();
  EXPECT_EQ(rx.held(), 0u);

  rx.Feed(head);
  rx.Tick();
  rx.Feed(Bytes(kAck.begin() + 6, kAck.end()));
  rx.Tick();
  EXPECT_EQ(Drain(rx), std::vector<Frame>{kAck});
}

TEST(RxAssembler, OverflowKeepsTheNewestBytes) {
  RxAssembler rx;
  rx.Feed(Bytes(4000, 0x00));
  const Bytes flood = Join({Bytes(RxAssembler::kBufferSize, 0xFF), kReq});
  rx.Feed(flood);
  EXPECT_EQ(Drain(rx), std::vector<Frame>{kReq});
  EXPECT_EQ(rx.held(), 0u);
}

TEST(RxAssembler, ClearForgetsEverything) {
  RxAssembler rx;
  rx.Feed(Bytes(kAck.begin(), kAck.begin() + 8));
  rx.Clear();
  rx.Feed(Bytes(kAck.begin() + 8, kAck.end()));
  EXPECT_TRUE(Drain(rx).empty());
}

// A drained transmit queue drops our echo but not the head of an answer to us that came in
// the same read: an adapter's packet carries both, and losing the answer costs a retry.
TEST(RxAssembler, ClearEchoKeepsTheHeadOfAnAnswer) {
  // One of our data frames as it comes back: 00 0A 11, 26 bytes, command 82, and data that
  // happens to hold an answer's head.
  Frame echo = {0x00, 0x0A, 0x11, 0x1A, 0x82, 0x05, 0x00, 0x00, 0x00, 0x10,
                0x00, 0x11, 0x0A, 0x0A, 0x83, 0x05, 0x01, 0x02, 0x03, 0x04};
  echo.resize(26, 0x55);
  const Bytes ack_head(kAck.begin(), kAck.begin() + 5);
  const Bytes ack_tail(kAck.begin() + 5, kAck.end());
  struct Case {
    const char* name;
    Bytes held;  // fed, nothing drained, then the queue drains
    std::size_t kept;
    bool answered;  // the answer's rest completes it
  };
  const Case cases[] = {
      {"echo tail and answer head in one read", Join({Frame(echo.end() - 8, echo.end()), ack_head}),
       ack_head.size(), true},
      {"whole echo and answer head in one read", Join({echo, ack_head}), ack_head.size(), true},
      {"answer head alone", ack_head, ack_head.size(), true},
      {"first byte of an answer after the echo", Join({echo, Frame{0x00}}), 1, true},
      {"echo cut short, its data looks like an answer", Bytes(echo.begin(), echo.begin() + 20), 0,
       false},
      {"echo head alone", Bytes(echo.begin(), echo.begin() + 3), 0, false},
      {"noise", Bytes{0xFF, 0x7E, 0x01}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RxAssembler rx;
    rx.Feed(c.held);
    rx.ClearEcho();
    EXPECT_EQ(rx.held(), c.kept);
    const Bytes rest = c.kept == 1 ? Bytes(kAck.begin() + 1, kAck.end()) : ack_tail;
    rx.Feed(rest);
    const std::vector<Frame> frames = Drain(rx);
    EXPECT_EQ(frames, c.answered ? std::vector<Frame>{kAck} : std::vector<Frame>{});
  }
}

}  // namespace
}  // namespace zelmarind::testing
