// Loading real files: which path a name selects, what a load records, and that a failed or
// refused load leaves the image exactly as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "image/image_file.h"
#include "tests/support/temp_dir.h"
#include "texts/error_texts.h"

namespace zelmarind::testing {
namespace {

// Text that means {0x41} as Intel HEX and is 24 other bytes when taken byte for byte.
const std::string kHexText = ":0100000041BE\n:00000001FF\n";

const Bytes kPrevious = {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01};

FileTime SetWriteTime(const std::string& path, std::int64_t sec, long nsec) {
  const timespec times[2] = {{sec, nsec}, {sec, nsec}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
    ADD_FAILURE() << "utimensat " << path;
  return FileTime{sec, nsec};
}

class LoadImageFileTest : public ::testing::Test {
 protected:
  // Loads kPrevious from a .bin with a known time: the state a failed load must keep.
  void LoadPrevious() {
    const std::string path = dir_.Write("previous.bin", kPrevious);
    previous_time_ = SetWriteTime(path, 1'600'000'000, 111'222'333);
    file_.SetImageFileName(path);
    ASSERT_TRUE(file_.LoadImageFile());
    ASSERT_EQ(file_.Image(), kPrevious);
  }
  void ExpectPreviousKept() const {
    EXPECT_EQ(file_.Image(), kPrevious);
    EXPECT_EQ(file_.ImageSize(), static_cast<std::int32_t>(kPrevious.size()));
  }

  TempDir dir_;
  ImageFile file_;
  FileTime previous_time_;
};

TEST_F(LoadImageFileTest, ExtensionSelectsThePath) {
  struct Case {
    const char* name;
    bool hex;
  };
  const Case cases[] = {
      {"lower.hex", true},      {"UPPER.HEX", true}, {"Mixed.Hex", true},
      {"image.hex.bin", false}, {"image", false},    {"dir.hex/image", false},
      {"image.hexx", false},    {"image.he", false},
  };
  const Bytes raw(kHexText.begin(), kHexText.end());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    file_.SetImageFileName(dir_.Write(c.name, kHexText));
    ASSERT_TRUE(file_.LoadImageFile());
    EXPECT_EQ(file_.Image(), c.hex ? Bytes{0x41} : raw);
    EXPECT_EQ(file_.ImageSize(), static_cast<std::int32_t>(file_.Image().size()));
  }
}

TEST_F(LoadImageFileTest, BinaryIsTakenByteForByteWithItsNanosecondTime) {
  Bytes content(70'000);
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<std::uint8_t>(i * 7);
  const std::string path = dir_.Write("data.bin", content);
  const FileTime time = SetWriteTime(path, 1'700'000'123, 987'654'321);
  file_.SetImageFileName(path);

  ASSERT_TRUE(file_.LoadImageFile());
  EXPECT_EQ(file_.Image(), content);
  EXPECT_EQ(file_.ImageSize(), 70'000);
  EXPECT_EQ(file_.ImageWriteTime(), time);
  EXPECT_EQ(file_.ImageFileName(), path);
}

TEST_F(LoadImageFileTest, EmptyBinaryReplacesTheImageWithNothing) {
  LoadPrevious();
  file_.SetImageFileName(dir_.Write("empty.bin", std::string()));
  ASSERT_TRUE(file_.LoadImageFile());
  EXPECT_TRUE(file_.Image().empty());
  EXPECT_EQ(file_.ImageSize(), 0);
}

TEST_F(LoadImageFileTest, HexPathRecordsTheTimeToo) {
  const std::string path = dir_.Write("t.hex", kHexText);
  const FileTime time = SetWriteTime(path, 1'650'000'000, 5);
  file_.SetImageFileName(path);
  ASSERT_TRUE(file_.LoadImageFile());
  EXPECT_EQ(file_.Image(), Bytes{0x41});
  EXPECT_EQ(file_.ImageWriteTime(), time);
}

TEST_F(LoadImageFileTest, MissingFileOrDirectoryChangesNothing) {
  LoadPrevious();
  std::filesystem::create_directory(dir_.Path("folder.bin"));
  for (const char* name : {"absent.bin", "absent.hex", "folder.bin"}) {
    SCOPED_TRACE(name);
    file_.SetImageFileName(dir_.Path(name));
    EXPECT_FALSE(file_.LoadImageFile());
    ExpectPreviousKept();
    EXPECT_EQ(file_.ImageWriteTime(), previous_time_);
  }
}

TEST_F(LoadImageFileTest, BadHexFieldAppliesNothingButTheFileTime) {
  LoadPrevious();
  const std::string path = dir_.Write("bad.hex", ":0100000041BE\n:G10000000000\n:00000001FF\n");
  const FileTime time = SetWriteTime(path, 1'650'000'001, 42);
  file_.SetImageFileName(path);

  try {
    file_.LoadImageFile();
    FAIL() << "the bad field was accepted";
  } catch (const ImageError& e) {
    EXPECT_STREQ(e.what(), "'$G1' is not a valid integer value");
    EXPECT_EQ(e.line(), 2);
  }
  ExpectPreviousKept();
  // Kept so that a change check reads the broken file again only once it has changed.
  EXPECT_EQ(file_.ImageWriteTime(), time);
}

TEST_F(LoadImageFileTest, RecordCutShortAppliesNothing) {
  LoadPrevious();
  file_.SetImageFileName(dir_.Write("short.hex", ":0100000041BE\n:0400000001\n"));
  try {
    file_.LoadImageFile();
    FAIL() << "the short record was accepted";
  } catch (const ImageError& e) {
    EXPECT_EQ(e.line(), 2);
  }
  ExpectPreviousKept();
}

// A file the image cannot hold is refused by its size before a byte is read, naming the file.
// The file is sparse, so the test costs no disk space or memory.
TEST_F(LoadImageFileTest, FileOf2GiBIsRefusedNamingIt) {
  LoadPrevious();
  for (const char* name : {"huge.bin", "huge.hex"}) {
    SCOPED_TRACE(name);
    const std::string path = dir_.Write(name, std::string());
    std::filesystem::resize_file(path, std::uintmax_t{1} << 31);
    file_.SetImageFileName(path);
    try {
      file_.LoadImageFile();
      FAIL() << "a 2 GiB file was accepted";
    } catch (const ImageError& e) {
      EXPECT_NE(ErrorText(e, Language::kRussian).find(path), std::string::npos)
          << ErrorText(e, Language::kRussian);
    }
    ExpectPreviousKept();
    EXPECT_EQ(file_.ImageWriteTime(), previous_time_);
  }
}

TEST_F(LoadImageFileTest, FileThatCannotBeReadIsAnErrorNamingIt) {
  LoadPrevious();
  // A pipe exists under the name but is no file to read an image from; opening it must not
  // hang waiting for a writer either.
  const std::string path = dir_.Path("pipe.bin");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  file_.SetImageFileName(path);
  try {
    file_.LoadImageFile();
    FAIL() << "a pipe was loaded";
  } catch (const ImageError& e) {
    EXPECT_NE(ErrorText(e, Language::kRussian).find(path), std::string::npos)
        << ErrorText(e, Language::kRussian);
  }
  ExpectPreviousKept();
  EXPECT_EQ(file_.ImageWriteTime(), previous_time_);
}

}  // namespace
}  // namespace zelmarind::testing
