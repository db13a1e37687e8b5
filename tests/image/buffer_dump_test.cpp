#include "image/buffer_dump.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <numeric>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "texts/error_texts.h"

namespace zelmarind::testing {
namespace {

namespace fs = std::filesystem;

// "Адресс :Данные" in code page 1251, then CR LF.
const std::string kHeading =
    "\xC0\xE4\xF0\xE5\xF1\xF1 :\xC4\xE0\xED\xED\xFB\xE5"
    "\r\n";

std::vector<std::uint8_t> Counting(std::size_t size, std::uint8_t first = 0) {
  std::vector<std::uint8_t> bytes(size);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

TEST(BuildDump, LinesOfSixteenBytes) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> image;
    std::string body;
  };
  const Case cases[] = {
      {"empty image: heading alone", {}, ""},
      {"18 bytes", Counting(18),
       "000000 :000102030405060708090A0B0C0D0E0F\r\n"
       "000010 :1011\r\n"},
      {"32 bytes: no line for offset 20", Counting(32),
       "000000 :000102030405060708090A0B0C0D0E0F\r\n"
       "000010 :101112131415161718191A1B1C1D1E1F\r\n"},
      {"one byte, upper-case digits", {0xAB}, "000000 :AB\r\n"},
      {"17 bytes from F0", Counting(17, 0xF0),
       "000000 :F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF\r\n"
       "000010 :00\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BuildDump(c.image), kHeading + c.body);
  }
}

TEST(BuildDump, OffsetsGrowPastSixDigits) {
  const std::vector<std::uint8_t> image(0x1000000 + 3, 0x5A);
  const std::string dump = BuildDump(image);
  const std::string last = "1000000 :5A5A5A\r\n";
  ASSERT_GE(dump.size(), last.size());
  EXPECT_EQ(dump.substr(dump.size() - last.size()), last);
  EXPECT_NE(dump.find("\r\nFFFFF0 :"), std::string::npos);
}

class DumpFileTest : public ::testing::Test {
 protected:
  zelmarind::testing::TempDir temp_;  // removed with everything in it after each test
  const fs::path dir_ = temp_.path();
};

TEST_F(DumpFileTest, WritesTheDumpAndOverwritesAnOlderOne) {
  const DumpFile first = WriteDumpFile(dir_.string(), Counting(40));
  EXPECT_EQ(first.path, (dir_ / "tmp.tmp").string());
  EXPECT_EQ(ReadAll(first.path), BuildDump(Counting(40)));

  // A shorter dump must not keep the tail of the longer one.
  const std::vector<std::uint8_t> second_image{1, 2, 3};
  const DumpFile second = WriteDumpFile(dir_.string(), second_image);
  EXPECT_EQ(second.path, first.path);
  EXPECT_EQ(ReadAll(second.path), kHeading + "000000 :010203\r\n");
  // Only the dump is in the folder: no temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// "tmp.tmp" is a name anyone working in the folder may use: an existing one is replaced only
// when it is a dump, ours or another's. Anything else stays as it was and the view says so.
TEST_F(DumpFileTest, AnExistingTmpTmpIsReplacedOnlyWhenItIsADump) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    bool replaced;
  };
  const Case cases[] = {
      {"a file of notes", [](const fs::path& at) { WriteText(at, "notes\n"); }, false},
      {"notes that begin with the heading's words",
       [](const fs::path& at) { WriteText(at, kHeading.substr(0, kHeading.size() - 2) + "!\n"); },
       false},
      {"an empty file", [](const fs::path& at) { WriteText(at, ""); }, false},
      {"a link to a file",
       [this](const fs::path& at) {
         WriteText(dir_ / "victim", kHeading);  // even one that looks like a dump
         fs::create_symlink(dir_ / "victim", at);
       },
       false},
      {"a link to nothing yet",
       [this](const fs::path& at) { fs::create_symlink(dir_ / "created-through-link", at); },
       false},
      {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, false},
      {"another window's dump",
       [](const fs::path& at) { WriteText(at, kHeading + "000000 :FF\r\n"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& entry : fs::directory_iterator(dir_))
      fs::remove(entry.path());
    const fs::path dump = dir_ / "tmp.tmp";
    c.make(dump);
    const fs::file_status before = fs::symlink_status(dump);
    const std::string content = fs::is_regular_file(before) ? ReadAll(dump) : std::string();
    try {
      WriteDumpFile(dir_.string(), Counting(5));
      EXPECT_TRUE(c.replaced) << "replaced";
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dump)));
      EXPECT_EQ(ReadAll(dump), BuildDump(Counting(5)));
    } catch (const std::runtime_error& e) {
      const std::string message = ErrorText(e, Language::kRussian);
      EXPECT_FALSE(c.replaced) << message;
      EXPECT_NE(message.find(dump.string() + "\". Файл существует и это не дамп"),
                std::string::npos)
          << message;
      EXPECT_EQ(fs::symlink_status(dump).type(), before.type());
      if (fs::is_regular_file(before)) {
        EXPECT_EQ(ReadAll(dump), content);
      }
    }
    if (fs::exists(dir_ / "victim")) {
      EXPECT_EQ(ReadAll(dir_ / "victim"), kHeading);
    }
    EXPECT_FALSE(fs::exists(dir_ / "created-through-link"));
  }
}

// The window's own dumps are replaced by a later view even when edited since: the window
// wrote them, whatever they hold now.
TEST_F(DumpFileTest, OurOwnDumpIsReplacedWhateverItHoldsNow) {
  const DumpFile first = WriteDumpFile(dir_.string(), Counting(5));
  const DumpFile own[] = {first};
  const DumpFile second = WriteDumpFile(dir_.string(), Counting(6), own);
  EXPECT_EQ(ReadAll(second.path), BuildDump(Counting(6)));
  // Edited in the editor: no longer the file written, and no longer a dump's start.
  WriteText(second.path, "edited");
  const DumpFile still_own[] = {second};
  EXPECT_THROW(WriteDumpFile(dir_.string(), Counting(7), still_own), std::runtime_error);
  EXPECT_EQ(ReadAll(second.path), "edited");
}

TEST_F(DumpFileTest, FailureNamesTheFileAndTheReason) {
  const fs::path missing = dir_ / "no-such-folder";
  try {
    WriteDumpFile(missing.string(), Counting(5));
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    const std::string message = ErrorText(e, Language::kRussian);
    EXPECT_NE(message.find((missing / "tmp.tmp").string()), std::string::npos) << message;
    EXPECT_NE(message.find("No such file or directory"), std::string::npos) << message;
  }
  EXPECT_FALSE(fs::exists(missing));
}

// Restores the current directory when the test leaves.
class CurrentDirectory {
 public:
  CurrentDirectory() : saved_(fs::current_path()) {}
  ~CurrentDirectory() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

TEST_F(DumpFileTest, RelativeFolderIsRecordedAsAFullPath) {
  CurrentDirectory restore;
  fs::create_directory(dir_ / "a");
  fs::create_directory(dir_ / "b");
  fs::current_path(dir_ / "a");
  const DumpFile dump = WriteDumpFile(".", Counting(3));
  ASSERT_EQ(dump.path.front(), '/');
  EXPECT_TRUE(fs::equivalent(dump.path, dir_ / "a" / "tmp.tmp"));

  // The current directory moves on (a file dialog did it) and holds a "tmp.tmp" of its own.
  fs::current_path(dir_ / "b");
  WriteText("tmp.tmp", "not ours");
  EXPECT_TRUE(RemoveOwnDump(dump));
  EXPECT_FALSE(fs::exists(dir_ / "a" / "tmp.tmp"));
  EXPECT_EQ(ReadAll(dir_ / "b" / "tmp.tmp"), "not ours");
}

TEST_F(DumpFileTest, RemovesOnlyTheDumpItWrote) {
  struct Case {
    const char* name;
    void (*change)(const fs::path& dump);  // what happened to the dump since it was written
    bool removed;
  };
  const Case cases[] = {
      {"untouched", [](const fs::path&) {}, true},
      {"gone already", [](const fs::path& dump) { fs::remove(dump); }, false},
      {"replaced by another file",
       [](const fs::path& dump) {
         const fs::path other = dump.parent_path() / "other";
         WriteText(other, "someone else's");
         fs::rename(other, dump);
       },
       false},
      {"replaced by a link to it",
       [](const fs::path& dump) {
         const fs::path moved = dump.parent_path() / "moved";
         fs::rename(dump, moved);
         fs::create_symlink(moved, dump);
       },
       false},
      {"edited in place",
       [](const fs::path& dump) { std::ofstream(dump, std::ios::binary | std::ios::app) << "x"; },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / c.name;
    fs::create_directory(folder);
    const DumpFile dump = WriteDumpFile(folder.string(), Counting(20));
    c.change(dump.path);
    const bool existed = fs::exists(fs::symlink_status(dump.path));
    const std::string before = existed ? ReadAll(dump.path) : "";

    EXPECT_EQ(RemoveOwnDump(dump), c.removed);
    if (c.removed) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(dump.path)));
    } else if (existed) {
      EXPECT_TRUE(fs::exists(fs::symlink_status(dump.path)));
      EXPECT_EQ(ReadAll(dump.path), before);
    }
  }
}

TEST(RemoveOwnDump, NeverWrittenRemovesNothing) {
  EXPECT_FALSE(RemoveOwnDump(DumpFile{}));
}

}  // namespace
}  // namespace zelmarind::testing
