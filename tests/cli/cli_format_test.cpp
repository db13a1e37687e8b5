// The command line's one way of writing times, rates, bars and tenths, and the live line of
// one port fitted to the terminal's width; time is passed in, so the throttle runs on a fake
// clock.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "cli/cli_format.h"
#include "cli/cli_progress.h"
#include "tests/support/english_texts.h"

namespace zelmarind::testing {
namespace {

TEST(CliFormat, ElapsedIsMinutesAndSecondsAndHoursPastAnHour) {
  struct {
    double seconds;
    const char* text;
  } const cases[] = {
      {0, "0:00"},       {59.4, "0:59"},         {59.6, "1:00"},
      {3599.4, "59:59"}, {3600, "1:00:00"},      {3723, "1:02:03"},
      {-1, "-:--"},      {std::nan(""), "-:--"}, {std::numeric_limits<double>::infinity(), "-:--"}};
  for (const auto& c : cases)
    EXPECT_EQ(cli::Elapsed(c.seconds), c.text) << c.seconds;
}

TEST(CliFormat, RateGoesFromBytesToKilobytesToMegabytes) {
  struct {
    std::size_t bytes;
    double seconds;
    const char* text;
  } const cases[] = {{0, 0, "0 B/s"},
                     {100, 0, "0 B/s"},
                     {512, 1, "512 B/s"},
                     {1023, 1, "1023 B/s"},
                     {1536, 1, "1.5 kB/s"},
                     {3 * 1024, 2, "1.5 kB/s"},
                     {2 * 1048576, 1, "2.0 MB/s"}};
  for (const auto& c : cases)
    EXPECT_EQ(cli::Rate(c.bytes, c.seconds), c.text) << c.bytes << " in " << c.seconds;
}

TEST(CliFormat, BarAndTenthsOfTheWay) {
  struct {
    std::size_t done, total, width;
    const char* bar;
    int tenth;
  } const cases[] = {{0, 10, 4, "[----]", 0},   {5, 10, 4, "[##--]", 5},   {9, 10, 4, "[###-]", 9},
                     {10, 10, 4, "[####]", 10}, {12, 10, 4, "[####]", 10}, {1, 0, 4, "[----]", 0},
                     {3, 7, 0, "[]", 4}};
  for (const auto& c : cases) {
    EXPECT_EQ(cli::Bar(c.done, c.total, c.width), c.bar) << c.done << "/" << c.total;
    EXPECT_EQ(cli::TenthOf(c.done, c.total), c.tenth) << c.done << "/" << c.total;
  }
  EXPECT_EQ(cli::Tenths(12.34), "12.3");
  EXPECT_EQ(cli::Tenths(0), "0.0");
}

// Each tenth once, a skipped one not made up, and a new write from nothing again.
TEST(CliFormat, TenthStepsGiveEachNewTenthOnce) {
  struct {
    std::size_t done;
    int expected;
  } const steps[] = {{0, 0}, {5, -1}, {13, 1}, {14, -1}, {40, 4}, {39, -1}, {100, 10}, {100, -1}};
  cli::TenthSteps tenths;
  for (const auto& s : steps)
    EXPECT_EQ(tenths.Next(s.done, 100), s.expected) << s.done;
  tenths.Reset();
  EXPECT_EQ(tenths.Next(20, 100), 2);
}

TEST(CliFormat, ThrottleDrawsAtMostOncePerPeriodOnTheGivenClock) {
  using namespace std::chrono_literals;
  const cli::Throttle::Clock::time_point t0{};
  struct {
    std::chrono::milliseconds at;
    bool always;
    bool due;
  } const steps[] = {{0ms, false, true},   {50ms, false, false}, {99ms, false, false},
                     {100ms, false, true}, {120ms, true, true},  {150ms, false, false},
                     {220ms, false, true}, {230ms, false, false}};
  cli::Throttle throttle(100ms);
  for (const auto& s : steps)
    EXPECT_EQ(throttle.Due(t0 + s.at, s.always), s.due) << s.at.count() << " ms";
}

std::size_t Characters(const std::string& text) {
  std::size_t n = 0;
  for (const char c : text)
    n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// The live line stays one column short of the terminal's width: the bar narrows first, then
// goes; only on a very narrow terminal is the tail cut. Without a width the line is whole.
TEST(CliFormat, TheLiveLineFitsTheTerminalCuttingTheBarFirst) {
  struct {
    std::size_t columns;
    bool full_bar_ru;  // the bar keeps its 20 marks, in Russian
    bool full_bar_en;  // the same in English, whose words are shorter
    bool bar;          // some bar is left
  } const cases[] = {{0, true, true, true},    {200, true, true, true},   {120, true, true, true},
                     {80, false, true, true},  {50, false, false, false}, {30, false, false, false},
                     {20, false, false, false}};
  // 128 of 129 frames on a bar of 20 marks.
  const char* const kFullBar = "[###################-]";
  for (const Language language : {Language::kRussian, EnglishTexts()}) {
    // The longest counts a write of a few hundred frames shows.
    const std::string whole = cli::FormatProgressLine(128, 129, 16384, 12.5, language);
    if (language == Language::kRussian) {
      ASSERT_GE(Characters(whole), 80u) << whole;  // why the width matters at all
    }
    for (const auto& c : cases) {
      const std::string line = cli::FormatProgressLine(128, 129, 16384, 12.5, language, c.columns);
      SCOPED_TRACE(line);
      if (c.columns > 0) {
        EXPECT_LT(Characters(line), c.columns);
      }
      EXPECT_EQ(line.rfind("[####", 0) == 0, c.bar);
      EXPECT_EQ(line.find(kFullBar) != std::string::npos,
                language == Language::kRussian ? c.full_bar_ru : c.full_bar_en);
      // The percentage and the counts come first once the bar has gone.
      EXPECT_NE(line.find("99%  128/129"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace zelmarind::testing
