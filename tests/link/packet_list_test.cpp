// Cutting an image into the frames of one write.
#include "link/packet_list.h"

#include <gtest/gtest.h>

#include <vector>

#include "link/frame.h"

namespace zelmarind::testing {
namespace {

using Frame = std::vector<std::uint8_t>;

// Copies the entry into an owning vector, so that a whole frame can be compared with a literal in
// one EXPECT_EQ and a mismatch prints both byte lists.
Frame Entry(const PacketList& list, std::size_t i) {
  const auto e = list[i];
  return Frame(e.begin(), e.end());
}

// Byte i holds i modulo 256, so neighbouring frames differ and a frame cut at the wrong place
// shows. From three bytes up, byte 2 is 2, which makes such images version 0.
Bytes Counting(std::size_t n) {
  Bytes image(n);
  for (std::size_t i = 0; i < n; ++i)
    image[i] = static_cast<std::uint8_t>(i);
  return image;
}

// Checks every entry against the frame layout: sealed, header plausible, data frames in image
// order with their 16-bit offset, final frame last with the sum's low 24 bits.
void ExpectWellFormed(const Bytes& image, const PacketList& list, const PacketListInfo& info) {
  // Rounds up, so a partial last chunk gets its own frame: 17 bytes give (17 + 15) / 16 = 2, and 0
  // bytes give none. The ASSERTs below leave only this helper, not the calling test.
  const std::size_t data_frames = (image.size() + 15) / 16;
  ASSERT_EQ(list.size(), data_frames + 1);
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto f = list[i];
    // Ten bytes is a frame without data; checking it first keeps the fixed indexes up to f[8]
    // inside the frame.
    ASSERT_GE(f.size(), 10u);
    ASSERT_TRUE(PassesHeaderTest(f)) << "entry " << i;
    ASSERT_EQ(f[3], f.size());
    // The last byte is the sum of all bytes before it, modulo 256.
    std::uint8_t check = 0;
    for (std::size_t k = 0; k + 1 < f.size(); ++k)
      check = static_cast<std::uint8_t>(check + f[k]);
    ASSERT_EQ(f.back(), check) << "entry " << i;
    ASSERT_EQ(f[5], info.ImageVersion);
    if (i + 1 < list.size()) {
      const std::size_t s = i * 16;
      const std::size_t n = std::min<std::size_t>(16, image.size() - s);
      ASSERT_EQ(f[4], DataFrame);
      ASSERT_EQ(f.size(), n + 10);
      ASSERT_EQ(f[6], static_cast<std::uint8_t>(s));
      ASSERT_EQ(f[7], static_cast<std::uint8_t>(s >> 8));
      ASSERT_EQ(f[8], n);
      for (std::size_t k = 0; k < n; ++k) {
        ASSERT_EQ(f[9 + k], image[s + k]);
        // Summed from the bytes already matched against the image, so the final frame and ImageSum
        // are checked against a total computed here.
        sum += image[s + k];
      }
    } else {
      ASSERT_EQ(f[4], FinalFrame);
      ASSERT_EQ(f.size(), 10u);
      ASSERT_EQ(f[6], static_cast<std::uint8_t>(sum));
      ASSERT_EQ(f[7], static_cast<std::uint8_t>(sum >> 8));
      ASSERT_EQ(f[8], static_cast<std::uint8_t>(sum >> 16));
    }
  }
  EXPECT_EQ(info.ImageSum, sum);
}

TEST(BuildPacketList, ThreeByteImageByteForByte) {
  // Checksum of the first frame: 0A + 11 + 0D + 82 + 05 + 03 + 01 + 02 + 05 = BA. Its length byte
  // 0D is 13: three data bytes and ten of framing.
  PacketList list;
  const PacketListInfo info = BuildPacketList({0x01, 0x02, 0x05}, list);
  EXPECT_EQ(info.ImageVersion, 5);
  EXPECT_EQ(info.ImageSum, 8u);
  EXPECT_EQ(info.VersionLabel, "v4.2.1");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(Entry(list, 0),
            (Frame{0x00, 0x0A, 0x11, 0x0D, 0x82, 0x05, 0x00, 0x00, 0x03, 0x01, 0x02, 0x05, 0xBA}));
  EXPECT_EQ(Entry(list, 1), (Frame{0x00, 0x0A, 0x11, 0x0A, 0x84, 0x05, 0x08, 0x00, 0x00, 0xB6}));
}

TEST(BuildPacketList, SeventeenByteImageByteForByte) {
  PacketList list;
  const PacketListInfo info = BuildPacketList(Counting(17), list);
  EXPECT_EQ(info.ImageVersion, 0);
  EXPECT_EQ(info.ImageSum, 136u);
  EXPECT_EQ(info.VersionLabel, "v4.1.2");
  ASSERT_EQ(list.size(), 3u);
  Frame first = {0x00, 0x0A, 0x11, 0x1A, 0x82, 0x00, 0x00, 0x00, 0x10};
  for (std::uint8_t b = 0; b < 16; ++b)
    first.push_back(b);
  // The frame's bytes add up to 0x13F, of which the low eight bits stay.
  first.push_back(0x3F);
  EXPECT_EQ(Entry(list, 0), first);
  // The offset goes low byte first: 16 is sent as 10 00. The 10 after the length 01 is image byte
  // 16.
  EXPECT_EQ(Entry(list, 1),
            (Frame{0x00, 0x0A, 0x11, 0x0B, 0x82, 0x00, 0x10, 0x00, 0x01, 0x10, 0xC9}));
  EXPECT_EQ(Entry(list, 2), (Frame{0x00, 0x0A, 0x11, 0x0A, 0x84, 0x00, 0x88, 0x00, 0x00, 0x31}));
}

TEST(BuildPacketList, SizesAtTheFrameBoundaries) {
  struct Case {
    std::size_t size;
    std::size_t entries;
    std::size_t last_data_length;  // 0: no data frame
  };
  const Case cases[] = {
      {0, 1, 0},   {1, 2, 11},      {15, 2, 25},     {16, 2, 26},
      {17, 3, 11}, {4095, 257, 25}, {4096, 257, 26},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const Bytes image = Counting(c.size);
    PacketList list;
    const PacketListInfo info = BuildPacketList(image, list);
    ExpectWellFormed(image, list, info);
    ASSERT_EQ(list.size(), c.entries);
    // An empty image has one entry, so size() - 2 would wrap around.
    if (c.last_data_length != 0) {
      EXPECT_EQ(list[list.size() - 2].size(), c.last_data_length);
    }
  }
  // The 4,095-byte image ends with 15 bytes at offset 0x0FF0.
  PacketList list;
  BuildPacketList(Counting(4095), list);
  EXPECT_EQ(list[255][6], 0xF0);
  EXPECT_EQ(list[255][7], 0x0F);
  EXPECT_EQ(list[255][8], 15);
}

TEST(BuildPacketList, EmptyImageGivesTheFinalFrameAlone) {
  PacketList list;
  const PacketListInfo info = BuildPacketList({}, list);
  EXPECT_EQ(info.ImageSum, 0u);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(Entry(list, 0), (Frame{0x00, 0x0A, 0x11, 0x0A, 0x84, 0x00, 0x00, 0x00, 0x00, 0xA9}));
}

// Only 16 bits of the offset travel, and only 24 bits of the sum.
TEST(BuildPacketList, OffsetWrapsAt65536AndSumSendsLow24Bits) {
  // 65,536 bytes of 0xFF still sum below 2^24; the extra 320 bytes carry the sum past it and also
  // give frames beyond the 16-bit offset range.
  Bytes image(65'536 + 320, 0xFF);
  image[2] = 0x07;
  // Marks the first byte past the wrap, so entry 4096 (4096 * 16 = 65,536) can be told from entry
  // 0, which has the same offset.
  image[65'536] = 0xAB;
  PacketList list;
  const PacketListInfo info = BuildPacketList(image, list);
  ExpectWellFormed(image, list, info);
  const auto wrapped = list[4096];
  EXPECT_EQ(wrapped[6], 0x00);
  EXPECT_EQ(wrapped[7], 0x00);
  EXPECT_EQ(wrapped[9], 0xAB);
  EXPECT_EQ(list[4097][6], 0x10);
  EXPECT_EQ(list[4097][7], 0x00);

  // Comes to 16,792,948, or 0x1003D74, so the final frame carries 74 3D 00 while ImageSum keeps
  // the full value.
  const std::uint32_t sum = 0xFFu * (65'856u - 2u) + 0x07u + 0xABu;
  ASSERT_GE(sum, 1u << 24);
  EXPECT_EQ(info.ImageSum, sum);
  const auto final_frame = list[list.size() - 1];
  EXPECT_EQ(final_frame[6], static_cast<std::uint8_t>(sum));
  EXPECT_EQ(final_frame[7], static_cast<std::uint8_t>(sum >> 8));
  EXPECT_EQ(final_frame[8], static_cast<std::uint8_t>(sum >> 16));
}

TEST(BuildPacketList, VersionAndLabelFollowImageByteTwo) {
  struct Case {
    Bytes image;
    std::uint8_t version;
    const char* label;
  };
  const Case cases[] = {
      {{9, 9, 0}, 0, "v4.1.0"},
      {{9, 9, 1}, 0, "v4.1.1"},
      {{9, 9, 2}, 0, "v4.1.2"},
      {{9, 9, 3}, 0, "v4.1.3"},
      {{9, 9, 4}, 0, "v4.2.0"},
      {{9, 9, 5}, 5, "v4.2.1"},
      {{9, 9, 6}, 6, "! ? !"},
      {{9, 9, 0xFF, 1}, 0xFF, "! ? !"},
      // Too short to have a version byte: sent as version 0, labelled unknown.
      {{}, 0, "! ? !"},
      {{5}, 0, "! ? !"},
      {{5, 5}, 0, "! ? !"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.image));
    PacketList list;
    const PacketListInfo info = BuildPacketList(c.image, list);
    EXPECT_EQ(info.ImageVersion, c.version);
    EXPECT_EQ(info.VersionLabel, c.label);
    EXPECT_EQ(VersionName(c.image), c.label);
    // The final frame carries the version too, so the loop covers the whole list.
    for (std::size_t i = 0; i < list.size(); ++i)
      EXPECT_EQ(list[i][5], c.version);
  }
}

TEST(BuildPacketList, RebuildReplacesTheEntries) {
  PacketList list;
  // Leaves eight entries, seven data frames and the final one; the rebuild must end with two,
  // which the size check in ExpectWellFormed catches if old entries stay.
  BuildPacketList(Counting(100), list);
  const PacketListInfo info = BuildPacketList({0x01, 0x02, 0x05}, list);
  ExpectWellFormed({0x01, 0x02, 0x05}, list, info);
  EXPECT_EQ(Entry(list, 1), (Frame{0x00, 0x0A, 0x11, 0x0A, 0x84, 0x05, 0x08, 0x00, 0x00, 0xB6}));
}

}  // namespace
}  // namespace zelmarind::testing
