// A write as the operator runs it: Ctrl+B, a scripted controller on a pseudo-terminal asking
// and acknowledging, and the gauge, captions and status texts along the way; the abort, the
// silent controller, the close during a write, and the read and compare buttons.
#include <QTimer>
#include <filesystem>
#include <functional>

#include "support/window_fixture.h"

namespace zelmarind::testing {
namespace {

using namespace std::chrono_literals;
using WriteTest = WindowTest;

Bytes Entry(TForm4& form, std::size_t index) {
  const auto entry = form.driver().session().packet_list()[index];
  return Bytes(entry.begin(), entry.end());
}

TEST_F(WriteTest, WholeWriteThroughCtrlB) {
  Load(SampleImage(40));  // entries: 3 data frames, then the final frame
  ASSERT_EQ(form_->driver().session().packet_list().size(), 4u);
  EXPECT_EQ(Gauge()->maximum(), 4);

  Ctrl(Qt::Key_B);
  EXPECT_EQ(Status(), QString::fromUtf8("Процедура записи. Инициализация ..."));
  EXPECT_EQ(Caption("capZap"), QString::fromUtf8("Записано %"));
  Settle();
  EXPECT_EQ(com1_.Drain(), Bytes{}) << "the tool waits for the controller";

  com1_.Write(MakeRequest());
  Bytes sent = com1_.ReceiveFrame();
  EXPECT_EQ(sent, Entry(*form_, 0));
  EXPECT_EQ(Gauge()->value(), 0);
  EXPECT_EQ(Caption("capZap"), QString::fromUtf8("Передано пакетов 0 из 4"));
  EXPECT_EQ(Status(), QString::fromUtf8(
                          "Процедура записи продолжается. Ждите ...  [Ctrl+A] - прервать запись"));
  EXPECT_EQ(form_->driver().session().ReplyTimeout(), 0);

  for (std::size_t next = 1; next < 4; ++next) {
    com1_.Write(MakeAckOf(sent));
    sent = com1_.ReceiveFrame();
    ASSERT_EQ(sent, Entry(*form_, next)) << "entry " << next;
  }
  EXPECT_EQ(sent.size(), 10u);  // the final frame
  EXPECT_EQ(Gauge()->value(), 4);
  EXPECT_EQ(Gauge()->text(), QStringLiteral("100%"));
  EXPECT_EQ(Caption("capZap"), QString::fromUtf8("Переданы все пакеты"));
  EXPECT_EQ(Status(), QString::fromUtf8("Процедура записи закончена"));
  EXPECT_FALSE(form_->driver().session().Busy());
  EXPECT_FALSE(Button("TBZap")->isChecked());
  EXPECT_EQ(form_->driver().session().LastOutcome(), WriteOutcome::Written);
  EXPECT_TRUE(boxes_.boxes.empty()) << "an interactive write ends without a box";
  DeliverPostedEvents();
  EXPECT_TRUE(form_->isVisible());
}

// The 50 ms timer runs only while it has work, so an idle window on an open port sleeps.
TEST_F(WriteTest, TheTimerRunsOnlyWhileAWriteNeedsIt) {
  auto* timer = Find<QTimer>("Timer1");
  EXPECT_FALSE(timer->isActive()) << "idle on an open port";
  Load(SampleImage(40));
  EXPECT_FALSE(timer->isActive()) << "loaded, not writing";
  const std::uint64_t idle_ticks = form_->TimerTicks();
  WriteAndSettle(MakeRequest());  // dropped while idle
  EXPECT_EQ(com1_.Drain(), Bytes{});
  EXPECT_EQ(form_->TimerTicks(), idle_ticks) << "bytes dropped while idle need no tick";
  EXPECT_FALSE(timer->isActive());

  Ctrl(Qt::Key_B);
  EXPECT_TRUE(timer->isActive()) << "the reply countdown runs";
  com1_.Write(MakeRequest());
  ASSERT_EQ(com1_.ReceiveFrame(), Entry(*form_, 0));
  EXPECT_TRUE(timer->isActive()) << "mid-write";
  ASSERT_TRUE(PumpUntil([&] { return form_->TimerTicks() > idle_ticks; }));
  Ctrl(Qt::Key_A);
  EXPECT_FALSE(timer->isActive()) << "aborted, nothing held";
}

TEST_F(WriteTest, AbortStopsAnsweringTheController) {
  Load(SampleImage(40));
  Ctrl(Qt::Key_B);
  com1_.Write(MakeRequest());
  ASSERT_EQ(com1_.ReceiveFrame(), Entry(*form_, 0));

  Ctrl(Qt::Key_A);
  EXPECT_EQ(Status(), QString::fromUtf8("Процедура прервана пользователем"));
  EXPECT_FALSE(form_->driver().session().Busy());
  EXPECT_EQ(form_->driver().session().LastOutcome(), WriteOutcome::Aborted);
  EXPECT_TRUE(Button("TBOpen")->isEnabled());
  EXPECT_FALSE(Button("TBStop")->isEnabled());

  WriteAndSettle(MakeRequest());
  EXPECT_EQ(com1_.Drain(), Bytes{}) << "nothing is sent after an abort";
}

TEST_F(WriteTest, SilentControllerTimesOutAfter500Ticks) {
  Find<QTimer>("Timer1")->stop();  // the test drives the ticks
  Load(SampleImage(40));
  Ctrl(Qt::Key_B);
  for (int tick = 0; tick < 499; ++tick)
    form_->Timer1Timer();
  EXPECT_TRUE(form_->driver().session().Busy());
  EXPECT_TRUE(boxes_.boxes.empty());

  form_->Timer1Timer();
  EXPECT_FALSE(form_->driver().session().Busy());
  EXPECT_EQ(Status(),
            QString::fromUtf8("Ошибка инициализации! Не удалось связаться с контроллером."));
  ASSERT_EQ(boxes_.boxes.size(), 1u);
  EXPECT_EQ(boxes_.boxes[0].icon, QMessageBox::Critical);
  EXPECT_EQ(boxes_.boxes[0].caption, QString::fromUtf8("Ошибка"));
  const QStringList lines = BoxLines(boxes_.boxes[0].text).split(QLatin1Char('\n'));
  ASSERT_EQ(lines.size(), 4);
  EXPECT_EQ(lines[0],
            QString::fromUtf8("Ошибка инициализации! Не удается связаться с контроллером."));
  EXPECT_EQ(lines[3], QString::fromUtf8("Проверте включено ли питание контроллера!"));
  EXPECT_EQ(form_->driver().session().LastOutcome(), WriteOutcome::NoAnswer);

  for (int tick = 0; tick < 600; ++tick)
    form_->Timer1Timer();
  EXPECT_EQ(boxes_.boxes.size(), 1u) << "the countdown does not run again";
  DeliverPostedEvents();
  EXPECT_TRUE(form_->isVisible()) << "an interactive start keeps the window";
}

TEST_F(WriteTest, ClosingDuringAWriteClosesThePortWithoutAsking) {
  Load(SampleImage(40));
  Ctrl(Qt::Key_B);
  com1_.Write(MakeRequest());
  ASSERT_EQ(com1_.ReceiveFrame(), Entry(*form_, 0));
  ASSERT_FALSE(com1_.HungUp());

  int steps = 0;
  form_->AddCloseStep([&] { ++steps; });
  EXPECT_TRUE(form_->close());
  EXPECT_FALSE(form_->isVisible());
  EXPECT_EQ(form_->driver().port(), nullptr);
  EXPECT_TRUE(com1_.HungUp()) << "the port is closed";
  EXPECT_EQ(steps, 1);
  EXPECT_TRUE(boxes_.boxes.empty());
  EXPECT_EQ(form_->driver().session().LastOutcome(), WriteOutcome::Interrupted);
  EXPECT_TRUE(form_->driver().session().image().Image().empty());

  // Nothing may reach the freed port: no call left queued for it runs, and no byte comes.
  com1_.Write(MakeRequest());
  DeliverPostedEvents();
  EXPECT_EQ(com1_.Drain(), Bytes{});
}

// The gauge and the caption are drawn at most once a tick; a frame that comes sooner is drawn
// by the next tick, or by whatever ends or restarts the write before it. These tests hold the
// timer back and give the ticks by hand, so the throttle's choice does not depend on the clock.
class DeferredFrameTest : public WriteTest {
 protected:
  // Starts a write of 4 entries and lets the controller take entries 0 and 1: entry 0 is
  // drawn at once, entry 1 comes within the same tick and waits.
  void SendTwoFramesInOneTick() {
    Find<QTimer>("Timer1")->setInterval(24 * 3600 * 1000);  // no tick but those given here
    image_path_ = Load(SampleImage(40));
    Ctrl(Qt::Key_B);
    com1_.Write(MakeRequest());
    sent_ = com1_.ReceiveFrame();
    ASSERT_EQ(sent_, Entry(*form_, 0));
    com1_.Write(MakeAckOf(sent_));
    sent_ = com1_.ReceiveFrame();
    ASSERT_EQ(sent_, Entry(*form_, 1));
    ASSERT_EQ(form_->driver().session().PacketIndex(), 1);
    ASSERT_EQ(Gauge()->value(), 0) << "entry 1 waits for the next tick";
  }

  void ExpectFrameOneDrawn() {
    EXPECT_EQ(Gauge()->value(), 1);
    EXPECT_EQ(Caption("capZap"), QString::fromUtf8("Передано пакетов 1 из 4"));
  }

  std::string image_path_;
  Bytes sent_;
};

TEST_F(DeferredFrameTest, TheNextTickDrawsTheWaitingFrame) {
  SendTwoFramesInOneTick();
  form_->Timer1Timer();
  ExpectFrameOneDrawn();
  EXPECT_EQ(Status(), QString::fromUtf8(
                          "Процедура записи продолжается. Ждите ...  [Ctrl+A] - прервать запись"));
}

// Whatever ends the write right after a frame, the gauge and the caption show that frame, and
// no later tick draws over what the end said.
TEST_F(DeferredFrameTest, AnEndRightAfterAFrameShowsThatFrame) {
  struct End {
    const char* name;
    std::function<void()> run;
    const char* status;  // what the status bar says after the end; null: not checked
  };
  const std::vector<End> ends = {
      {"abort", [this] { Ctrl(Qt::Key_A); }, "Процедура прервана пользователем"},
      {"version refused",
       [this] {
         com1_.Write(MakeAck(6, sent_[6], sent_[7], sent_[8]));
         ASSERT_TRUE(PumpUntil([&] { return !form_->driver().session().Busy(); }));
       },
       "Контроллер не поддерживает данную версию СОД"},
      {"port change", [this] { ChoosePort(1); }, ""},
      {"reload",
       [this] {
         const auto path = std::filesystem::path(image_path_);
         std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + 2s);
         form_->ApplicationEvents1Activate();
       },
       nullptr},
  };
  for (const End& end : ends) {
    SCOPED_TRACE(end.name);
    SendTwoFramesInOneTick();
    end.run();
    ASSERT_FALSE(form_->driver().session().Busy());
    ExpectFrameOneDrawn();
    const QString status = Status();
    form_->Timer1Timer();
    ExpectFrameOneDrawn();
    EXPECT_EQ(Status(), status) << "a tick after the end draws nothing";
    if (end.status != nullptr) {
      EXPECT_EQ(status, QString::fromUtf8(end.status));
    }
    ChoosePort(0);  // back on the first controller for the next case
    ASSERT_TRUE(form_->driver().port()->Active());
    com1_.Drain();
  }
}

// A start while busy begins from nothing: the frame of the write it replaced is not drawn
// over the new start's texts by a later tick.
TEST_F(DeferredFrameTest, ARestartIsNotDrawnOverByTheOldFrame) {
  SendTwoFramesInOneTick();
  ASSERT_TRUE(Button("TBZap")->isEnabled()) << "the write button stays usable while busy";
  Ctrl(Qt::Key_B);
  for (int tick = 0; tick < 3; ++tick) {
    SCOPED_TRACE(tick);
    EXPECT_EQ(Gauge()->value(), 0);
    EXPECT_EQ(Caption("capZap"), QString::fromUtf8("Записано %"));
    EXPECT_EQ(Status(), QString::fromUtf8("Процедура записи. Инициализация ..."));
    form_->Timer1Timer();
  }
  EXPECT_TRUE(form_->driver().session().Busy()) << "still waiting for the controller";
}

// Read and compare have no transfer of their own: a click must not write the image.
TEST_F(WriteTest, ReadAndCompareStartNothing) {
  Load(SampleImage(40));
  for (const char* name : {"TBRead", "TBEqu"}) {
    SCOPED_TRACE(name);
    QToolButton* button = Button(name);
    ASSERT_TRUE(button->isEnabled());
    button->click();
    EXPECT_FALSE(button->isChecked());
    EXPECT_EQ(Status(), QString::fromUtf8("Операция не поддерживается"));
    EXPECT_FALSE(form_->driver().session().Busy());
    EXPECT_EQ(form_->driver().session().ReplyTimeout(), 0);
    WriteAndSettle(MakeRequest());
    EXPECT_EQ(com1_.Drain(), Bytes{});
  }
  EXPECT_EQ(form_->driver().session().LastOutcome(), WriteOutcome::None);
}

}  // namespace
}  // namespace zelmarind::testing
