// The link engine with no Qt, against a scripted controller on a real pseudo-terminal: the
// wake-up byte after opening, whole writes answered from the port thread, another write on
// the same open port (from entry 0, after a reload), the countdown ticked by the port thread,
// and the progress value a front end reads from another thread.
#include "engine/link_driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "tests/CommPort/com_port_probe.h"
#include "tests/CommPort/port_waits.h"
#include "tests/CommPort/pty_pair.h"
#include "tests/link/session_fakes.h"
#include "tests/support/controller_play.h"
#include "tests/support/progress_watch.h"
#include "tests/support/temp_dir.h"

namespace zelmarind::testing {
namespace {

using namespace std::chrono_literals;

Bytes Image(std::size_t size, std::uint8_t seed) {
  Bytes image(size);
  for (std::size_t i = 0; i < size; ++i)
    image[i] = static_cast<std::uint8_t>(i * 13 + seed);
  if (size > 2)
    image[2] = 7;  // the version byte
  return image;
}

class LinkDriverTest : public ::testing::Test {
 protected:
  LinkDriverTest()
      : driver_(LinkDriver::Threading::PortThread,
                [this](SessionEvent event, const LinkProgress& progress) {
                  std::lock_guard lock(mutex_);
                  events_.push_back(event);
                  if (driver_.port() == nullptr || !driver_.port()->OnPortThread())
                    ++off_thread_;
                  watch_.OnEvent(event, progress);
                }) {}

  // One frame from the tool, by its length byte.
  Frame ReadFrame() {
    Frame head = pty_.Read(4);
    if (head.size() < 4)
      return head;
    const Frame rest = pty_.Read(head[3] - 4u);
    head.insert(head.end(), rest.begin(), rest.end());
    return head;
  }
  // Answers a whole write: a request, then an acknowledgement for each frame; the frames seen.
  std::vector<Frame> AnswerWholeWrite() {
    return PlayWholeWrite([&](const Bytes& bytes) { pty_.Write(bytes); },
                          [&] { return ReadFrame(); });
  }
  std::size_t Count(SessionEvent event) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), event));
  }

  TempDir dir_;
  PtyPair pty_;
  std::mutex mutex_;
  std::vector<SessionEvent> events_;
  int off_thread_ = 0;
  ProgressWatch watch_;
  LinkDriver driver_;
};

TEST_F(LinkDriverTest, WritesOnTheOpenPortAgainFromEntryZeroAfterAReload) {
  ASSERT_TRUE(driver_.LoadImage(dir_.Write("a.bin", Image(40, 1))));
  driver_.Open(PortChoice{1, pty_.path()});
  EXPECT_EQ(pty_.Read(1), Bytes{0x00}) << "the adapter's wake-up byte";

  for (const int seed : {1, 1, 9}) {
    SCOPED_TRACE(seed);
    if (seed == 9) {
      ASSERT_TRUE(
          driver_.LoadImage(dir_.Write("a.bin", Image(40, static_cast<std::uint8_t>(seed)))));
    }
    Frame first;
    driver_.Invoke([&] {
      const auto entry = driver_.session().packet_list()[0];
      first.assign(entry.begin(), entry.end());
    });
    driver_.StartWrite();
    EXPECT_EQ(watch_.Progress().outcome, WriteOutcome::Running);
    const std::vector<Frame> seen = AnswerWholeWrite();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], first) << "every write begins with entry 0";
    ASSERT_TRUE(watch_.WaitUntilEnded(5s));
    const LinkProgress p = watch_.Progress();
    EXPECT_EQ(p.outcome, WriteOutcome::Written);
    EXPECT_EQ(p.frames_done, 4u);
    EXPECT_EQ(p.frames_total, 4u);
    EXPECT_EQ(p.frames_sent, 4u);
    EXPECT_EQ(p.bytes, 40u);
    EXPECT_FALSE(p.busy);
    EXPECT_TRUE(driver_.Active()) << "the port stays open after a write";
  }
  EXPECT_EQ(Count(SessionEvent::Written), 3u);
  EXPECT_EQ(off_thread_, 0) << "every event of a write comes from the port thread";
}

TEST_F(LinkDriverTest, ThePortThreadTicksTheCountdownAndThenSleeps) {
  ASSERT_TRUE(driver_.LoadImage(dir_.Write("a.bin", Image(40, 1))));
  driver_.Open(PortChoice{1, pty_.path()});
  ASSERT_EQ(pty_.Read(1), Bytes{0x00});
  driver_.StartWrite(StartKind::Write, 3);
  ASSERT_TRUE(watch_.WaitUntilEnded(5s));
  EXPECT_EQ(watch_.Progress().outcome, WriteOutcome::NoAnswer);
  EXPECT_EQ(Count(SessionEvent::NoAnswer), 1u);

  // Idle now: no tick has work, so the port thread waits with no limit and makes no pass until
  // the line or a job wakes it.
  ExpectOnePassAWakeUp(*driver_.port());
}

TEST_F(LinkDriverTest, AbortFromAnotherThreadEndsTheWrite) {
  ASSERT_TRUE(driver_.LoadImage(dir_.Write("a.bin", Image(40, 1))));
  driver_.Open(PortChoice{1, pty_.path()});
  ASSERT_EQ(pty_.Read(1), Bytes{0x00});
  driver_.StartWrite();
  pty_.Write(MakeRequest());
  ASSERT_EQ(ReadFrame().size(), 26u);
  driver_.Abort();
  EXPECT_TRUE(watch_.WaitUntilEnded(0ms));
  EXPECT_EQ(watch_.Progress().outcome, WriteOutcome::Aborted);
  TComPort& port = *driver_.port();
  const std::uint64_t written = TComPortProbe(port).BytesWritten();
  const std::uint64_t read = TComPortProbe(port).BytesRead();
  const Bytes request = MakeRequest();
  pty_.Write(request);
  // The session has seen the request once the port thread has read it and waits with no limit
  // again: the handlers run on that thread before its next wait.
  ASSERT_TRUE(WaitFor([&] { return TComPortProbe(port).BytesRead() == read + request.size(); }));
  ASSERT_TRUE(WaitFor([&] { return TComPortProbe(port).PortThreadIdle(); }));
  EXPECT_EQ(TComPortProbe(port).BytesWritten(), written) << "nothing is answered after an abort";
}

}  // namespace
}  // namespace zelmarind::testing
