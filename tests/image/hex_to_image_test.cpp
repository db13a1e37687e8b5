// The Intel HEX conversion, fed text directly.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "image/image_file.h"
#include "texts/error_texts.h"

namespace zelmarind::testing {
namespace {

// One well-formed data record line (with a correct checksum, though the conversion never reads
// it).
std::string DataRecord(unsigned address, const std::vector<std::uint8_t>& data) {
  char field[16];
  unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8) + (address & 0xFF);
  std::snprintf(field, sizeof field, ":%02X%04X00", static_cast<unsigned>(data.size()), address);
  std::string line = field;
  for (const std::uint8_t b : data) {
    std::snprintf(field, sizeof field, "%02X", b);
    line += field;
    sum += b;
  }
  std::snprintf(field, sizeof field, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
  return line + field;
}

std::vector<std::uint8_t> Run(std::uint8_t first, std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = static_cast<std::uint8_t>(first + i);
  return v;
}

const std::string kEof = ":00000001FF\n";

struct Placed {
  std::size_t at;
  std::vector<std::uint8_t> bytes;
};

struct ConversionCase {
  const char* name;
  std::string text;
  std::size_t size;            // expected image length
  std::vector<Placed> placed;  // applied in order over 0xFF; everything else must be 0xFF
};

void PrintTo(const ConversionCase& c, std::ostream* os) {
  *os << c.name;
}

class HexConversion : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(HexConversion, BuildsTheExpectedImage) {
  const ConversionCase& c = GetParam();
  Bytes expected(c.size, 0xFF);
  for (const Placed& p : c.placed) {
    std::copy(p.bytes.begin(), p.bytes.end(), expected.begin() + static_cast<long>(p.at));
  }
  const Bytes image = ImageFile::HexToImage(c.text);
  ASSERT_EQ(image.size(), c.size);
  EXPECT_EQ(image, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Records, HexConversion,
    ::testing::Values(
        ConversionCase{"OneRecordAt0x100",
                       DataRecord(0x100, Run(0x10, 16)) + kEof,
                       272,
                       {{0x100, Run(0x10, 16)}}},
        // A record below an earlier one must not cut the earlier one off.
        ConversionCase{"RecordsOutOfAddressOrderKeepTheirData",
                       DataRecord(0x200, Run(0xA0, 16)) + DataRecord(0x000, Run(0x01, 16)) + kEof,
                       0x210,
                       {{0x200, Run(0xA0, 16)}, {0x000, Run(0x01, 16)}}},
        ConversionCase{"EndOfFileOnlyIsEmpty", kEof, 0, {}},
        ConversionCase{"EmptyTextIsEmpty", "", 0, {}},
        // A blank before the colon, an empty line and a comment are not records; the first
        // would otherwise land at 0x300.
        ConversionCase{
            "LinesThatAreNotRecordsAreSkipped",
            " " + DataRecord(0x300, {0x55}) + "\n; comment\n" + DataRecord(0x10, {1, 2}) + kEof,
            0x12,
            {{0x10, {1, 2}}}},
        ConversionCase{
            "WrongChecksumIsNotRead", ":020000001122FF\n" + kEof, 2, {{0, {0x11, 0x22}}}},
        ConversionCase{"MissingChecksumIsNotRead", ":03000000010203\n", 3, {{0, {1, 2, 3}}}},
        // Address records do not shift what follows; the type is text, never a number.
        ConversionCase{
            "OtherRecordTypesAreSkipped",
            ":020000040001F9\n:02000002100000\n:010000XY00\n" + DataRecord(0x10, {0xAA}) + kEof,
            0x11,
            {{0x10, {0xAA}}}},
        // Neither the record behind the stop nor the broken line after it is read.
        ConversionCase{"CountZeroStopsWhateverTheType",
                       DataRecord(0, {1}) + ":00000000\n" + DataRecord(5, {2}) + ":GG\n",
                       1,
                       {{0, {1}}}},
        ConversionCase{
            "CountZeroStopsOnAShortLine", DataRecord(0, {7}) + ":00\n:1\n", 1, {{0, {7}}}},
        ConversionCase{"GrowsBeyondTheFirst4095Bytes",
                       DataRecord(0x0FF8, Run(0x30, 16)) + kEof,
                       0x1008,
                       {{0x0FF8, Run(0x30, 16)}}},
        // The gap between the initial area and a record far beyond it is 0xFF too.
        ConversionCase{"GapsBeyond4095AreFF",
                       DataRecord(0x2000, {1}) + DataRecord(0, {2}) + kEof,
                       0x2001,
                       {{0x2000, {1}}, {0, {2}}}},
        ConversionCase{"RecordAtTheTopOfTheAddressRange",
                       DataRecord(0xFFF8, Run(0, 16)) + kEof,
                       0x10008,
                       {{0xFFF8, Run(0, 16)}}},
        ConversionCase{
            "LowerCaseDigits", ":0200ff00abcd00\n" + kEof, 0x101, {{0xFF, {0xAB, 0xCD}}}},
        ConversionCase{"LaterRecordOverwritesEarlier",
                       DataRecord(0, {1, 2, 3, 4}) + DataRecord(2, {9}) + kEof,
                       4,
                       {{0, {1, 2, 3, 4}}, {2, {9}}}},
        // CR, LF and CR LF all end a line; a zero byte ends the text.
        ConversionCase{"LineEndsAndZeroByte",
                       ":0100000001FE\r:0100010002FC\n:0100020003FA\r\n:0100030004F8" +
                           std::string(1, '\0') + DataRecord(0x100, {5}),
                       4,
                       {{0, {1, 2, 3, 4}}}}),
    [](const ::testing::TestParamInfo<ConversionCase>& p) { return p.param.name; });

struct ErrorCase {
  const char* name;
  std::string text;
  int line;
  const char* message;  // exact text, or nullptr: the text names the line
};

void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << c.name;
}

class HexConversionError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(HexConversionError, ThrowsNamingTheLine) {
  const ErrorCase& c = GetParam();
  try {
    (void)ImageFile::HexToImage(c.text);
    FAIL() << "no error for " << c.name;
  } catch (const ImageError& e) {
    EXPECT_EQ(e.line(), c.line);
    if (c.message != nullptr) {
      EXPECT_EQ(ErrorText(e, Language::kRussian), c.message);
    } else {
      const std::string message = ErrorText(e, Language::kRussian);
      EXPECT_NE(message.find("Строка " + std::to_string(c.line)), std::string::npos) << message;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Records, HexConversionError,
    ::testing::Values(
        ErrorCase{"NonHexCount", DataRecord(0, {1}) + "\n:G10000000000\n", 3,
                  "'$G1' is not a valid integer value"},
        ErrorCase{"NonHexAddress", ":0200G0000102\n", 1, "'$00G0' is not a valid integer value"},
        ErrorCase{"NonHexDataByte", ":03000000AAG1CC00\n", 1, "'$G1' is not a valid integer value"},
        ErrorCase{"BlankInsideAField", ": 100000000\n", 1, "'$ 1' is not a valid integer value"},
        ErrorCase{"CutBeforeTheCount", DataRecord(0, {1}) + ":1\n", 2, nullptr},
        ErrorCase{"CutInTheAddress", ":10010\n", 1, nullptr},
        ErrorCase{"CutInTheType", ":1001000\n", 1, nullptr},
        // The count promises three bytes and the line holds one; the checksum is not needed.
        ErrorCase{"CutInTheData", "\n" + DataRecord(0, {1}) + ":0300000001\n", 3, nullptr}),
    [](const ::testing::TestParamInfo<ErrorCase>& p) { return p.param.name; });

}  // namespace
}  // namespace zelmarind::testing
