// What each settings text puts into the terminal flags. A pseudo-terminal ignores parity and
// character size, so a text mapped to the wrong flags would pass every test on a line; this
// table checks the flags themselves.
#include <gtest/gtest.h>
#include <termios.h>

#include <string>

#include "CommPort/line_settings.h"
#include "CommPort/serial_device.h"

namespace zelmarind::testing {
namespace {

struct FlagCase {
  const char* text;
  tcflag_t parity;  // PARENB, PARODD and CMSPAR as they must be set
  tcflag_t size;    // CS7 or CS8
  bool two_stop_bits;
  speed_t speed;
};

void PrintTo(const FlagCase& c, std::ostream* os) {
  *os << c.text;
}

class LineSettingsFlags : public ::testing::TestWithParam<FlagCase> {};

TEST_P(LineSettingsFlags, SetsParitySizeStopBitsAndSpeed) {
  const FlagCase& c = GetParam();
  const std::optional<LineSettings> settings = ParseLineSettings(c.text);
  ASSERT_TRUE(settings.has_value());
  termios t{};
  // Start from every flag set, so a flag the settings leave on shows up.
  t.c_cflag = ~tcflag_t{0};
  t.c_iflag = ~tcflag_t{0};
  ApplyLineSettings(t, *settings);
  EXPECT_EQ(t.c_cflag & (PARENB | PARODD | CMSPAR), c.parity);
  EXPECT_EQ(t.c_cflag & CSIZE, c.size);
  EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.two_stop_bits);
  EXPECT_EQ(::cfgetospeed(&t), c.speed);
  EXPECT_EQ(::cfgetispeed(&t), c.speed);
  EXPECT_NE(t.c_cflag & CREAD, 0u);
  EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, LineSettingsFlags,
    ::testing::Values(FlagCase{"9600,N,8,1", 0, CS8, false, B9600},
                      FlagCase{"9600,E,8,1", PARENB, CS8, false, B9600},
                      FlagCase{"9600,O,8,1", PARENB | PARODD, CS8, false, B9600},
                      FlagCase{"9600,M,8,1", PARENB | PARODD | CMSPAR, CS8, false, B9600},
                      FlagCase{"9600,S,8,1", PARENB | CMSPAR, CS8, false, B9600},
                      FlagCase{"9600,e,7,2", PARENB, CS7, true, B9600},
                      FlagCase{"1200,O,7,1", PARENB | PARODD, CS7, false, B1200},
                      FlagCase{"19200,N,8,2", 0, CS8, true, B19200},
                      FlagCase{"57600,E,7,1", PARENB, CS7, false, B57600},
                      FlagCase{"115200,S,8,2", PARENB | CMSPAR, CS8, true, B115200}),
    [](const ::testing::TestParamInfo<FlagCase>& p) {
      std::string name;
      for (const char* ch = p.param.text; *ch != '\0'; ++ch)
        name += *ch == ',' ? '_' : *ch;
      return name;
    });

}  // namespace
}  // namespace zelmarind::testing
