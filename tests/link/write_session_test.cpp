// Whole writes against a scripted controller: the receive assembler, the answers to requests
// and acknowledgements, and every way a write ends.
#include "link/write_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/exit_codes.h"
#include "tests/link/session_fakes.h"
#include "tests/support/temp_dir.h"

namespace zelmarind::testing {
namespace {

const std::string kNoAnswerBoxText =
    "Ошибка инициализации! Не удается связаться с контроллером.\n\r"
    "Убедитесь в исправности и в правильном подключении адаптера для программирования.\n\r"
    "Убедитесь в том что, Ваша \"плата процессора\" поддерживает программирование с помощью "
    "VELT.\n\r"
    "Проверте включено ли питание контроллера!";

// 40 bytes with version byte 7: three data frames (16, 16, 8 bytes) and the final frame.
Bytes FortyBytes() {
  Bytes image(40);
  for (std::size_t i = 0; i < image.size(); ++i)
    image[i] = static_cast<std::uint8_t>(0x20 + i);
  image[2] = 7;
  return image;
}

class WriteSessionTest : public ::testing::Test {
 protected:
  WriteSessionTest() { view_.session = &session_; }
  void Load(const Bytes& image, const char* name = "image.bin") {
    ASSERT_TRUE(session_.LoadImage(dir_.Write(name, image)));
  }
  // Loads the 40-byte image and starts a write from the write button.
  void Start() {
    Load(FortyBytes());
    session_.Start(StartKind::Write);
  }
  void Deliver(const Bytes& bytes) {
    port_.incoming.insert(port_.incoming.end(), bytes.begin(), bytes.end());
    session_.OnPortData(port_.TakeIncoming());
  }
  // The echo of what was sent arrives, then the transmit queue reports empty.
  void DrainEcho() {
    session_.OnPortData(port_.TakeIncoming());
    session_.OnPortTxEmpty();
  }
  void Ticks(int n) {
    for (int i = 0; i < n; ++i)
      session_.Tick();
  }
  Frame Entry(std::size_t i) const {
    const auto e = session_.packet_list()[i];
    return Frame(e.begin(), e.end());
  }

  TempDir dir_;
  FakePort port_;
  FakeView view_;
  WriteSession session_{port_, view_};
};

// ---------------------------------------------------------------------------------------------
// The start

TEST_F(WriteSessionTest, StartWaitsForTheControllerWithTheButtonsTexts) {
  struct Case {
    StartKind button;
    const char* status;
    const char* caption;
  };
  const Case cases[] = {
      {StartKind::Write, "Процедура записи. Инициализация ...", "Записано %"},
      {StartKind::Read, "Процедура чтения. Инициализация ...", "Прочитано %"},
      {StartKind::Compare, "Процедура сравнения. Инициализация ...", "Сравнено %"},
  };
  Load(FortyBytes());
  EXPECT_EQ(session_.LastOutcome(), WriteOutcome::None);
  EXPECT_EQ(ExitCodeFor(session_.LastOutcome()), kExitAborted);
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.button));
    view_.gauge = 99;
    session_.Start(c.button);
    EXPECT_EQ(view_.status, c.status);
    EXPECT_EQ(view_.zap, c.caption);
    EXPECT_EQ(view_.pressed, static_cast<int>(c.button));
    EXPECT_EQ(view_.gauge, 0);
    EXPECT_TRUE(view_.busy_calls.back());
    EXPECT_TRUE(session_.Busy());
    EXPECT_EQ(session_.ReplyTimeout(), 500);
    EXPECT_EQ(session_.PacketIndex(), 0);
    EXPECT_EQ(session_.LastOutcome(), WriteOutcome::Running);
  }
  EXPECT_TRUE(port_.sent.empty());
}

// ---------------------------------------------------------------------------------------------
// Complete writes and the timeout, in interactive and automatic modes

class EndingsByRunMode : public WriteSessionTest, public ::testing::WithParamInterface<int> {
 protected:
  bool Automatic() const { return GetParam() < kInteractiveMode; }
};

TEST_P(EndingsByRunMode, CompleteWriteWithTheToolsOwnEcho) {
  view_.unattended = Automatic();
  Start();
  ASSERT_EQ(session_.packet_list().size(), 4u);

  Deliver(MakeRequest());
  ASSERT_EQ(port_.sent.size(), 1u);
  EXPECT_EQ(port_.sent[0], Entry(0));
  EXPECT_EQ(session_.ReplyTimeout(), 0);
  EXPECT_EQ(view_.gauge, 0);
  EXPECT_EQ(view_.zap, "Передано пакетов 0 из 4");
  EXPECT_EQ(view_.status, "Процедура записи продолжается. Ждите ...  [Ctrl+A] - прервать запись");

  // The echo of entry 0 arrives in front of the acknowledgement and is ignored.
  Deliver(MakeAckOf(Entry(0)));
  ASSERT_EQ(port_.sent.size(), 2u);
  EXPECT_EQ(port_.sent[1], Entry(1));
  EXPECT_EQ(session_.PacketIndex(), 1);
  EXPECT_EQ(view_.gauge, 1);
  EXPECT_EQ(view_.zap, "Передано пакетов 1 из 4");

  // This time the drained queue drops the echo first.
  DrainEcho();
  Deliver(MakeAckOf(Entry(1)));
  ASSERT_EQ(port_.sent.size(), 3u);
  EXPECT_EQ(port_.sent[2], Entry(2));
  EXPECT_TRUE(session_.Busy());
  EXPECT_TRUE(view_.boxes.empty());

  view_.log.clear();
  Deliver(MakeAckOf(Entry(2)));
  ASSERT_EQ(port_.sent.size(), 4u);
  EXPECT_EQ(port_.sent[3], Entry(3));
  EXPECT_FALSE(session_.Busy());
  EXPECT_EQ(view_.gauge, 4);
  EXPECT_EQ(view_.zap, "Переданы все пакеты");
  EXPECT_EQ(view_.status, "Процедура записи закончена");
  EXPECT_EQ(session_.LastOutcome(), WriteOutcome::Written);
  EXPECT_EQ(ExitCodeFor(session_.LastOutcome()), kExitWritten);
  if (Automatic()) {
    ASSERT_EQ(view_.boxes.size(), 1u);
    EXPECT_EQ(view_.boxes[0].icon, BoxIcon::Information);
    EXPECT_EQ(view_.boxes[0].caption, "Сообщение");
    EXPECT_EQ(view_.boxes[0].text, "Процедура записи завершена");
    // The close waits for the box, and the box for the idle state.
    const std::vector<std::string> tail(view_.log.end() - 3, view_.log.end());
    EXPECT_EQ(tail,
              (std::vector<std::string>{"status:Процедура записи закончена", "box", "close"}));
    EXPECT_LT(std::find(view_.log.begin(), view_.log.end(), "idle"),
              std::find(view_.log.begin(), view_.log.end(), "box"));
    EXPECT_EQ(view_.closes, 1);
  } else {
    EXPECT_TRUE(view_.boxes.empty());
    EXPECT_EQ(view_.closes, 0);
  }

  // Idle again: the controller's next request is dropped.
  Deliver(MakeRequest());
  EXPECT_EQ(port_.sent.size(), 4u);
  EXPECT_EQ(session_.RxCount(), 0);
}

TEST_P(EndingsByRunMode, NoAnswerEndsTheWriteAfter500Ticks) {
  view_.unattended = Automatic();
  Start();
  Ticks(499);
  EXPECT_TRUE(session_.Busy());
  EXPECT_EQ(session_.ReplyTimeout(), 1);
  EXPECT_TRUE(view_.boxes.empty());

  Ticks(1);
  EXPECT_FALSE(session_.Busy());
  EXPECT_EQ(view_.status, "Ошибка инициализации! Не удалось связаться с контроллером.");
  ASSERT_EQ(view_.boxes.size(), 1u);
  EXPECT_EQ(view_.boxes[0].icon, BoxIcon::Error);
  EXPECT_EQ(view_.boxes[0].caption, "Ошибка");
  EXPECT_EQ(view_.boxes[0].text, kNoAnswerBoxText);
  EXPECT_EQ(view_.log.back(), Automatic() ? "close" : "box");
  EXPECT_EQ(view_.closes, Automatic() ? 1 : 0);
  EXPECT_EQ(session_.LastOutcome(), WriteOutcome::NoAnswer);
  EXPECT_EQ(ExitCodeFor(session_.LastOutcome()), kExitNoAnswer);

  Ticks(1000);
  EXPECT_EQ(view_.boxes.size(), 1u);
  EXPECT_TRUE(port_.sent.empty());
}

INSTANTIATE_TEST_SUITE_P(RunModes, EndingsByRunMode, ::testing::Values(4, 3, 0),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return "RunMode" + std::to_string(p.param);
                         });

TEST_F(WriteSessionTest, TwoEntryListEndsOnTheFirstAcknowledgement) {
  Load({0x01, 0x02, 0x05});
  session_.Start(StartKind::Write);
  Deliver(MakeRequest());
  EXPECT_EQ(view_.zap, "Передано пакетов 0 из 2");
  Deliver(MakeAckOf(Entry(0)));
  ASSERT_EQ(port_.sent.size(), 2u);
  EXPECT_EQ(port_.sent[1], (Frame{0x00, 0x0A, 0x11, 0x0A, 0x84, 0x05, 0x08, 0x00, 0x00, 0xB6}));
  EXPECT_FALSE(session_.Busy());
  EXPECT_EQ(view_.gauge, 2);
  EXPECT_EQ(session_.LastOutcome(), WriteOutcome::Written);
}

// Without an image there is nothing to offer: every byte is dropped and the countdown runs out.
TEST_F(WriteSessionTest, StartWithoutAWritableImageTimesOut) {
  for (const bool empty_file : {false, true}) {
    SCOPED_TRACE(empty_file ? "empty image" : "no image");
    if (empty_file)
      Load({});
    view_.boxes.clear();
    session_.Start(StartKind::Read);
    Deliver(MakeRequest());
    EXPECT_TRUE(port_.sent.empty());
    EXPECT_EQ(session_.RxCount(), 0);
    Ticks(500);
    EXPECT_EQ(view_.boxes.size(), 1u);
    EXPECT_EQ(session_.LastOutcome(), WriteOutcome::NoAnswer);
  }
}

// A countdown armed with no write started shows its texts, but no write ran to have an outcome.
TEST_F(WriteSessionTest, CountdownWithoutAWriteDecidesNoOutcome) {
  session_.SetReplyTimeout(WriteSession::kReplyTicks);
  Ticks(WriteSession::kReplyTicks);
  EXPECT_EQ(view_.boxes.size(), 1u);
  EXPECT_EQ(view_.status, "Ошибка инициализации! Не удалось связаться с контроллером.");
  EXPECT_EQ(session_.LastOutcome(), WriteOutcome::None);
}

// ---------------------------------------------------------------------------------------------
// Answers to what the controller sends once entry 0 is out

enum class Effect { Advance, Resend, Ignore, Refuse };

struct AnswerCase {
  const char* name;
  Frame frame;
  Effect effect;
};

void PrintTo(const AnswerCase& c, std::ostream* os) {
  *os << c.name;
}

class AnswerAfterFirstFrame : public WriteSessionTest,
                              public ::testing::WithParamInterface<AnswerCase> {};

// Entry 0 of the 40-byte image carries version 7, offset 00 00 and count 0x10. Its echo is still
// on the line, so it arrives just in front of each case's frame and leaves its own bytes 5 to 8
// behind in the frame copy: short acknowledgements must not pick those up.
TEST_P(AnswerAfterFirstFrame, ActsOnTheFrame) {
  Start();
  Deliver(MakeRequest());
  ASSERT_EQ(port_.sent.size(), 1u);
  const Frame entry0 = Entry(0);
  ASSERT_EQ(Frame(entry0.begin() + 5, entry0.begin() + 9), (Frame{0x07, 0x00, 0x00, 0x10}));

  Deliver(GetParam().frame);
  switch (GetParam().effect) {
    case Effect::Advance:
      ASSERT_EQ(port_.sent.size(), 2u);
      EXPECT_EQ(port_.sent[1], Entry(1));
      EXPECT_EQ(session_.PacketIndex(), 1);
      EXPECT_TRUE(session_.Busy());
      break;
    case Effect::Resend:
      ASSERT_EQ(port_.sent.size(), 2u);
      EXPECT_EQ(port_.sent[1], entry0);
      EXPECT_EQ(session_.PacketIndex(), 0);
      EXPECT_EQ(session_.Resends(), 1u);
      EXPECT_TRUE(session_.Busy());
      break;
    case Effect::Ignore:
      EXPECT_EQ(port_.sent.size(), 1u);
      EXPECT_EQ(session_.PacketIndex(), 0);
      EXPECT_TRUE(session_.Busy());
      break;
    case Effect::Refuse:
      EXPECT_EQ(port_.sent.size(), 1u);
      EXPECT_FALSE(session_.Busy());
      EXPECT_EQ(view_.status, "Контроллер не поддерживает данную версию СОД");
      EXPECT_EQ(session_.LastOutcome(), WriteOutcome::VersionRefused);
      EXPECT_EQ(ExitCodeFor(session_.LastOutcome()), kExitVersionRefused);
      break;
  }
  if (GetParam().effect != Effect::Refuse) {
    EXPECT_EQ(session_.LastOutcome(), WriteOutcome::Running);
  }
}

Frame Sealed(Frame f) {
  SealFrame(f);
  return f;
}

INSTANTIATE_TEST_SUITE_P(
    Frames, AnswerAfterFirstFrame,
    ::testing::Values(
        AnswerCase{"MatchingAck", MakeAck(7, 0x00, 0x00, 0x10), Effect::Advance},
        AnswerCase{"AckOtherOffsetLow", MakeAck(7, 0x10, 0x00, 0x10), Effect::Resend},
        AnswerCase{"AckOtherOffsetHigh", MakeAck(7, 0x00, 0x01, 0x10), Effect::Resend},
        AnswerCase{"AckOtherCount", MakeAck(7, 0x00, 0x00, 0x0F), Effect::Resend},
        AnswerCase{"RequestAgain", MakeRequest(), Effect::Resend},
        AnswerCase{"AckForOtherNode", MakeAck(7, 0x00, 0x00, 0x10, 0x12), Effect::Ignore},
        AnswerCase{"RequestForOtherNode", MakeRequest(kControllerNode), Effect::Ignore},
        AnswerCase{"DataFrameForTheTool",
                   Sealed({0x00, 0x11, 0x0A, 0x00, 0x82, 0x07, 0x00, 0x00, 0x10, 0x00}),
                   Effect::Ignore},
        AnswerCase{"AckOtherVersion", MakeAck(8, 0x00, 0x00, 0x10), Effect::Refuse},
        AnswerCase{"AckOtherVersionForOtherNode", MakeAck(8, 0x00, 0x00, 0x10, 0x12),
                   Effect::Refuse},
        // Byte 5 is inside every frame of 6 bytes or more, so a short acknowledgement's version
        // is judged; its missing offset and count fields never match the frame last sent.
        AnswerCase{"SixByteAckOtherVersion", Sealed({0x00, 0x11, 0x0A, 0x00, 0x83, 0x00}),
                   Effect::Refuse},
        AnswerCase{"SixByteAckSameVersion", Frame{0x00, 0x11, 0x0A, 0x06, 0x83, 0x07},
                   Effect::Resend},
        AnswerCase{"NineByteAckOtherVersion",
                   Sealed({0x00, 0x11, 0x0A, 0x00, 0x83, 0x08, 0x00, 0x00, 0x00}), Effect::Refuse},
        AnswerCase{"NineByteAckOtherVersionForOtherNode",
                   Sealed({0x00, 0x12, 0x0A, 0x00, 0x83, 0x08, 0x00, 0x00, 0x00}), Effect::Refuse},
        AnswerCase{"NineByteAckSameVersion",
                   Frame{0x00, 0x11, 0x0A, 0x09, 0x83, 0x07, 0x00, 0x00, 0x10}, Effect::Resend}),
    [](const ::testing::TestParamInfo<AnswerCase>& p) { return p.param.name; });

TEST_F(WriteSessionTest, FramesAfterTheFinalFrameAreNotHandled) {
  view_.unattended = true;
  Load({0x01, 0x02, 0x05});
  session_.Start(StartKind::Write);
  Deliver(MakeRequest());
  port_.echo = false;
  Deliver(Join({MakeAckOf(Entry(0)), MakeRequest(), MakeRequest()}));

  EXPECT_EQ(port_.sent.size(), 2u);
  EXPECT_EQ(std::count(view_.log.begin(), view_.log.end(), "status:Процедура записи закончена"), 1);
  EXPECT_EQ(view_.boxes.size(), 1u);
  EXPECT_EQ(view_.closes, 1);
  // The two requests are still held: the first tick sees that bytes came since the last one,
  // the second finds the line quiet and drops them.
  EXPECT_EQ(session_.RxCount(), 12);
  Ticks(1);
  EXPECT_EQ(session_.RxCount(), 12);
  Ticks(1);
  EXPECT_EQ(session_.RxCount(), 0);
}

// ---------------------------------------------------------------------------------------------
// The countdown, the abort, a restart and endings from outside

TEST_F(WriteSessionTest, CountdownCoversOnlyTheFirstAnswer) {
  Start();
  Ticks(100);
  Deliver(MakeRequest(0x12));  // not for the tool: the countdown goes on
  EXPECT_EQ(session_.ReplyTimeout(), 400);
  Deliver(MakeRequest());
  EXPECT_EQ(session_.ReplyTimeout(), 0);

  // A controller that then falls silent leaves the write running.
  Ticks(2000);
  EXPECT_TRUE(view_.boxes.empty());
  EXPECT_TRUE(session_.Busy());
  EXPECT_EQ(view_.status, "Процедура записи продолжается. Ждите ...  [Ctrl+A] - прервать запись");
  EXPECT_EQ(session_.LastOutcome(), WriteOutcome::Running);
}

TEST_F(WriteSessionTest, AbortEndsTheWriteAndSendsNothing) {
  for (const bool after_first_frame : {false, true}) {
    SCOPED_TRACE(after_first_frame ? "transferring" : "waiting");
    port_.sent.clear();
    Start();
    if (after_first_frame)
      Deliver(MakeRequest());
    const std::size_t sent = port_.sent.size();

    session_.Abort();
    EXPECT_FALSE(session_.Busy());
    EXPECT_EQ(view_.status, "Процедура прервана пользователем");
    EXPECT_EQ(session_.LastOutcome(), WriteOutcome::Aborted);
    EXPECT_EQ(ExitCodeFor(session_.LastOutcome()), kExitAborted);

    Deliver(MakeRequest());
    Ticks(600);
    EXPECT_EQ(port_.sent.size(), sent);
    EXPECT_TRUE(view_.boxes.empty());
  }
}

TEST_F(WriteSessionTest, RestartWhileBusyBeginsAgainFromEntryZero) {
  Start();
  Deliver(MakeRequest());
  Deliver(MakeAckOf(Entry(0)));
  Deliver(MakeAckOf(Entry(1)));
  ASSERT_EQ(session_.PacketIndex(), 2);

  session_.Start(StartKind::Write);
  EXPECT_EQ(session_.PacketIndex(), 0);
  EXPECT_EQ(session_.ReplyTimeout(), 500);
  EXPECT_EQ(view_.gauge, 0);
  EXPECT_TRUE(session_.Busy());
  EXPECT_EQ(session_.LastOutcome(), WriteOutcome::Running);
  Ticks(499);
  EXPECT_TRUE(view_.boxes.empty());

  // A late acknowledgement of the previous write's last frame confirms nothing of this one.
  port_.sent.clear();
  Deliver(MakeAckOf(Entry(2)));
  ASSERT_EQ(port_.sent.size(), 1u);
  EXPECT_EQ(port_.sent[0], Entry(0));
  EXPECT_EQ(session_.PacketIndex(), 0);
  Ticks(10);
  EXPECT_TRUE(view_.boxes.empty());
}

TEST_F(WriteSessionTest, RestartArmsAFreshCountdown) {
  Start();
  Ticks(300);
  session_.Start(StartKind::Write);
  Ticks(499);
  EXPECT_TRUE(view_.boxes.empty());
  Ticks(1);
  EXPECT_EQ(view_.boxes.size(), 1u);
}

TEST_F(WriteSessionTest, ReloadDuringAWriteInterruptsIt) {
  Start();
  Deliver(MakeRequest());
  ASSERT_TRUE(session_.LoadImageFile());
  EXPECT_FALSE(session_.Busy());
  EXPECT_EQ(session_.LastOutcome(), WriteOutcome::Interrupted);
  EXPECT_EQ(ExitCodeFor(session_.LastOutcome()), kExitAborted);
  EXPECT_EQ(view_.status, "");
  EXPECT_TRUE(view_.boxes.empty());
}

TEST_F(WriteSessionTest, FailureWhileHandlingFramesEmptiesTheBufferAndBeeps) {
  Start();
  view_.fail_on_front = true;
  Deliver(Join({MakeRequest(), MakeRequest()}));
  EXPECT_EQ(view_.beeps, 1);
  EXPECT_EQ(session_.RxCount(), 0);
  EXPECT_EQ(port_.sent.size(), 1u);  // the second request was never reached
  EXPECT_TRUE(session_.Busy());
  EXPECT_EQ(session_.PacketIndex(), 0);

  view_.fail_on_front = false;
  Deliver(MakeRequest());
  EXPECT_EQ(port_.sent.size(), 2u);
  EXPECT_EQ(view_.beeps, 1);
}

// ---------------------------------------------------------------------------------------------
// The receive assembler

TEST_F(WriteSessionTest, NoiseBeforeAFrameIsDropped) {
  Start();
  // FF 7E, then a false start whose length byte fails the header test.
  Bytes bytes = {0xFF, 0x7E, 0x00, 0x11, 0x0A};
  const Frame request = MakeRequest();
  bytes.insert(bytes.end(), request.begin(), request.end());
  Deliver(bytes);
  ASSERT_EQ(port_.sent.size(), 1u);
  EXPECT_EQ(port_.sent[0], Entry(0));
  EXPECT_EQ(session_.RxCount(), 0);
}

TEST_F(WriteSessionTest, FrameSplitOverTwoDeliveriesIsJoined) {
  Start();
  port_.echo = false;
  const Frame ack = MakeAckOf(Entry(0));
  Deliver(MakeRequest());
  for (const std::size_t split : {1u, 4u, 5u, 9u}) {
    SCOPED_TRACE(split);
    const std::size_t before = port_.sent.size();
    // Matching or not, an acknowledgement for the tool is always answered.
    Deliver(Bytes(ack.begin(), ack.begin() + static_cast<long>(split)));
    EXPECT_EQ(port_.sent.size(), before);
    EXPECT_EQ(session_.RxCount(), static_cast<int>(split));
    Deliver(Bytes(ack.begin() + static_cast<long>(split), ack.end()));
    EXPECT_EQ(port_.sent.size(), before + 1);
    EXPECT_EQ(session_.RxCount(), 0);
  }
  EXPECT_EQ(session_.PacketIndex(), 1);
}

// What the port thread may leave unwatched while a frame comes in: never so many bytes that
// the session's answer would wait, yet the echo of its own frame, which it passes over, is
// not worth a look at its last byte: the count then runs on into the shortest next frame.
TEST_F(WriteSessionTest, BytesBeforeActionNeverReachesPastTheAnswer) {
  Start();
  port_.echo = false;
  EXPECT_EQ(session_.BytesBeforeAction(), 0u) << "nothing begun";
  Deliver(MakeRequest());
  ASSERT_EQ(port_.sent.size(), 1u);
  const Frame echo = Entry(0);
  for (const Frame& answer : {MakeAckOf(echo), MakeRequest()}) {
    SCOPED_TRACE(answer.size());
    const std::size_t sent = port_.sent.size();
    const Frame line = Join({echo, answer});
    for (std::size_t k = 1; k < line.size(); ++k) {
      Deliver({line[k - 1]});
      ASSERT_EQ(port_.sent.size(), sent) << "answered after " << k << " bytes";
      const std::size_t before = session_.BytesBeforeAction();
      if (k == echo.size())
        EXPECT_EQ(before, 0u) << "between frames: when the next one begins is not known";
      else
        EXPECT_GE(before, 1u) << "after " << k << " bytes";
      EXPECT_LE(before, line.size() - k) << "after " << k << " bytes";
    }
    Deliver({line.back()});
    EXPECT_EQ(port_.sent.size(), sent + 1);
    EXPECT_EQ(session_.BytesBeforeAction(), 0u);
  }
  // The echo's header alone: its rest, then a shortest frame.
  Deliver(Bytes(echo.begin(), echo.begin() + 5));
  EXPECT_EQ(session_.BytesBeforeAction(), echo.size() - 5 + 6);
  session_.Abort();
  EXPECT_EQ(session_.BytesBeforeAction(), 0u) << "not writing: nothing is waited for";
}

// A request delivered in pieces, with ticks and transmit-empty reports between them. A tick
// empties the buffer only when nothing came since the tick before, so a frame still arriving
// survives it; a piece left standing is dropped by the second quiet tick; a transmit-empty
// report drops the echo at once but keeps the head of an answer to us.
TEST_F(WriteSessionTest, PurgesBetweenThePiecesOfAFrame) {
  enum Step { Head, Tail, Byte, Tick, TxEmpty };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool answered;
  };
  const Case cases[] = {
      {"one tick while the frame arrives", {Head, Tick, Tail}, true},
      {"a tick before and one inside", {Tick, Head, Tick, Tail}, true},
      {"a byte in every tick",
       {Byte, Tick, Byte, Tick, Byte, Tick, Byte, Tick, Byte, Tick, Byte},
       true},
      {"two quiet ticks", {Head, Tick, Tick, Tail}, false},
      {"transmit empty keeps an answer's head", {Head, TxEmpty, Tail}, true},
  };
  Start();
  port_.echo = false;
  const Frame request = MakeRequest();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ticks(2);  // whatever the case before left, two quiet ticks drop it
    ASSERT_EQ(session_.RxCount(), 0);
    const std::size_t before = port_.sent.size();
    std::size_t next = 0;  // bytes of the request delivered so far
    for (const Step step : c.steps) {
      switch (step) {
        case Head:
          Deliver(Bytes(request.begin(), request.begin() + 3));
          next = 3;
          break;
        case Tail:
          Deliver(Bytes(request.begin() + static_cast<long>(next), request.end()));
          next = request.size();
          break;
        case Byte:
          Deliver(Bytes{request[next]});
          ++next;
          break;
        case Tick:
          session_.Tick();
          break;
        case TxEmpty:
          session_.OnPortTxEmpty();
          break;
      }
    }
    ASSERT_EQ(next, request.size());
    EXPECT_EQ(port_.sent.size(), before + (c.answered ? 1 : 0));
    // A cut frame's tail is dropped by the resynchronisation down to the untestable last four.
    EXPECT_LE(session_.RxCount(), c.answered ? 0 : 4);
    // Nothing left over spoils the next whole frame.
    Deliver(request);
    EXPECT_EQ(port_.sent.size(), before + (c.answered ? 2 : 1));
  }
}

// Held bytes survive exactly one tick after the delivery that brought them: the first tick
// sees the line busy, the second sees it quiet.
TEST_F(WriteSessionTest, StalePieceIsDroppedByTheSecondQuietTick) {
  Start();
  port_.echo = false;
  Deliver({0x00, 0x11, 0x0A});
  Ticks(1);
  EXPECT_EQ(session_.RxCount(), 3);
  Ticks(1);
  EXPECT_EQ(session_.RxCount(), 0);
  // An empty delivery brings no byte, so it does not count as a busy line.
  Deliver({0x00, 0x11, 0x0A});
  Ticks(1);
  Deliver({});
  Ticks(1);
  EXPECT_EQ(session_.RxCount(), 0);
}

TEST_F(WriteSessionTest, TwoFramesInOneDeliveryAreBothHandled) {
  Start();
  Deliver(Join({MakeRequest(), MakeRequest()}));
  ASSERT_EQ(port_.sent.size(), 2u);
  EXPECT_EQ(port_.sent[0], Entry(0));
  EXPECT_EQ(port_.sent[1], Entry(0));
  EXPECT_EQ(session_.FramesSent(), 2u);
  EXPECT_EQ(session_.Resends(), 1u);
}

// The frame copy still holds the previous request; a four-byte piece must not act on it.
TEST_F(WriteSessionTest, FourBytePieceIsDroppedWithoutEffect) {
  Start();
  port_.echo = false;
  Deliver(MakeRequest());
  Ticks(1);
  Deliver({0x00, 0x11, 0x0A, 0x04});
  EXPECT_EQ(port_.sent.size(), 1u);
  EXPECT_EQ(session_.RxCount(), 0);
  EXPECT_TRUE(session_.Busy());
}

TEST_F(WriteSessionTest, DeliveryWhileIdleEmptiesTheBuffer) {
  Start();
  Deliver({0x00, 0x11, 0x0A});
  ASSERT_EQ(session_.RxCount(), 3);
  session_.Abort();
  Deliver({});
  EXPECT_EQ(session_.RxCount(), 0);
}

// A delivery that would take the buffer past 4096 bytes starts it afresh and keeps the newest
// bytes; one that just fills it keeps what was held.
TEST_F(WriteSessionTest, OverflowKeepsTheNewestBytes) {
  const Frame request = MakeRequest();
  const Bytes head(request.begin(), request.begin() + 4);
  const auto noise_then_request = [&](std::size_t total) {
    Bytes b(total - request.size(), 0xFF);
    b.insert(b.end(), request.begin(), request.end());
    return b;
  };
  struct Case {
    const char* name;
    Bytes held;
    Bytes delivery;
    bool answered;
  };
  Bytes request_then_noise(request.begin(), request.end());
  request_then_noise.resize(10'000, 0xFF);
  Bytes rest_then_noise(request.begin() + 4, request.end());
  rest_then_noise.resize(4092, 0xFF);
  const Case cases[] = {
      {"HeldPlusDeliveryPast4096", head, noise_then_request(4093), true},
      {"DeliveryLargerThanTheBuffer", {}, noise_then_request(10'000), true},
      {"OldestBytesOfALargeDeliveryGo", {}, request_then_noise, false},
      {"ExactlyFullKeepsWhatWasHeld", head, rest_then_noise, true},
  };
  Start();
  port_.echo = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session_.OnPortTxEmpty();
    const std::size_t before = port_.sent.size();
    if (!c.held.empty())
      Deliver(c.held);
    ASSERT_EQ(session_.RxCount(), static_cast<int>(c.held.size()));
    Deliver(c.delivery);
    EXPECT_EQ(port_.sent.size(), before + (c.answered ? 1 : 0));
  }
}

// ---------------------------------------------------------------------------------------------
// Loads through the session: the packet list follows the image, and a failed load keeps both

TEST_F(WriteSessionTest, LoadShowsTheFileAndItsFrames) {
  const std::string path = dir_.Write("a.bin", Bytes{0x01, 0x02, 0x05});
  session_.image().SetImageFileName(path);
  ASSERT_TRUE(session_.LoadImageFile());
  EXPECT_EQ(view_.name, "\"" + path + "\"  ");
  EXPECT_EQ(view_.version, "v4.2.1");
  EXPECT_EQ(view_.gauge_max, 2);
  EXPECT_EQ(view_.status, "");
  EXPECT_EQ(view_.lists_built, 1);
  EXPECT_EQ(session_.ImageVersion(), 5);
  EXPECT_EQ(session_.ImageSum(), 8u);
  EXPECT_EQ(session_.packet_list().size(), 2u);
}

TEST_F(WriteSessionTest, FailedOrMissingLoadKeepsImageAndPacketList) {
  Load(FortyBytes());
  const Bytes image = session_.image().Image();
  const std::size_t entries = session_.packet_list().size();
  const Frame first = Entry(0);
  const std::string name_caption = view_.name;

  const auto expect_unchanged = [&] {
    EXPECT_EQ(session_.image().Image(), image);
    EXPECT_EQ(session_.image().ImageSize(), 40);
    ASSERT_EQ(session_.packet_list().size(), entries);
    EXPECT_EQ(Entry(0), first);
    EXPECT_EQ(session_.ImageVersion(), 7);
    EXPECT_EQ(view_.name, name_caption);
    EXPECT_EQ(view_.lists_built, 1);
  };

  session_.image().SetImageFileName(dir_.Write("bad.hex", ":0100000041BE\n:G10000000000\n"));
  try {
    session_.LoadImageFile();
    FAIL() << "the bad field was accepted";
  } catch (const ImageError& e) {
    EXPECT_STREQ(e.what(), "'$G1' is not a valid integer value");
  }
  expect_unchanged();

  session_.image().SetImageFileName(dir_.Path("gone.bin"));
  EXPECT_FALSE(session_.LoadImageFile());
  expect_unchanged();
}

}  // namespace
}  // namespace zelmarind::testing
