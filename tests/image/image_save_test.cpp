#include "image/image_save.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "texts/error_texts.h"

namespace zelmarind::testing {
namespace {

namespace fs = std::filesystem;

std::set<std::string> Entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.insert(entry.path().filename());
  return names;
}

std::string AsText(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

class ImageSaveTest : public ::testing::Test {
 protected:
  zelmarind::testing::TempDir temp_;  // removed with everything in it after each test
  const fs::path dir_ = temp_.path();
};

TEST_F(ImageSaveTest, ShorterImageReplacesLongerFileExactly) {
  const fs::path target = dir_ / "image.bin";
  WriteText(target, std::string(200, 'o'));
  std::vector<std::uint8_t> image(100);
  for (std::size_t i = 0; i < image.size(); ++i)
    image[i] = static_cast<std::uint8_t>(i * 7);

  SaveImageFile(target.string(), image);
  EXPECT_EQ(fs::file_size(target), 100u);
  EXPECT_EQ(ReadAll(target), AsText(image));
  EXPECT_EQ(Entries(dir_), std::set<std::string>{"image.bin"});
}

TEST_F(ImageSaveTest, CreatesNewFilesIncludingEmptyOnes) {
  const std::vector<std::uint8_t> image{0x00, 0xFF, 0x0D, 0x0A};
  SaveImageFile((dir_ / "new.bin").string(), image);
  SaveImageFile((dir_ / "empty.bin").string(), {});
  EXPECT_EQ(ReadAll(dir_ / "new.bin"), AsText(image));
  EXPECT_TRUE(fs::is_regular_file(dir_ / "empty.bin"));
  EXPECT_EQ(fs::file_size(dir_ / "empty.bin"), 0u);
  EXPECT_EQ(Entries(dir_), (std::set<std::string>{"new.bin", "empty.bin"}));
}

TEST_F(ImageSaveTest, RelativePathLandsInTheCurrentFolder) {
  const fs::path saved = fs::current_path();
  fs::current_path(dir_);
  SaveImageFile("here.bin", std::vector<std::uint8_t>{1, 2});
  fs::current_path(saved);
  EXPECT_EQ(ReadAll(dir_ / "here.bin"), "\x01\x02");
  EXPECT_EQ(Entries(dir_), std::set<std::string>{"here.bin"});
}

TEST_F(ImageSaveTest, KeepsThePermissionBitsOfTheOldFile) {
  for (const fs::perms mode : {fs::perms(0640), fs::perms(0755), fs::perms(0600)}) {
    SCOPED_TRACE(static_cast<int>(mode));
    const fs::path target = dir_ / "image.bin";
    WriteText(target, "old");
    fs::permissions(target, mode);
    SaveImageFile(target.string(), std::vector<std::uint8_t>{1, 2, 3});
    EXPECT_EQ(fs::status(target).permissions(), mode);
  }
}

// Setuid and setgid would make a program of whatever is written; a saved image never has them.
TEST_F(ImageSaveTest, NeverKeepsSetuidOrSetgid) {
  const fs::path target = dir_ / "image.bin";
  WriteText(target, "old");
  ASSERT_EQ(::chmod(target.c_str(), 06755), 0);
  SaveImageFile(target.string(), std::vector<std::uint8_t>{1, 2, 3});
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// Root may write any file, so the refusal is tried in a child that has given up root. The
// child reports through its exit code: 0 when the save did what the case expects.
TEST_F(ImageSaveTest, RefusesATargetTheUserMayNotWrite) {
  struct Case {
    const char* name;
    fs::perms mode;
    bool refused;
  };
  const Case cases[] = {
      {"read-only", fs::perms(0444), true},
      {"writable by its owner only", fs::perms(0644), true},
      {"writable by everyone", fs::perms(0666), false},
  };
  // The folder is open to everyone, so only the file's own bits decide.
  fs::permissions(dir_, fs::perms(0777));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir_ / "image.bin";
    fs::remove(target);
    WriteText(target, "old image");
    fs::permissions(target, c.mode);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::geteuid() == 0)
        ::_exit(3);
      try {
        SaveImageFile(target.string(), std::vector<std::uint8_t>{1, 2, 3});
        ::_exit(c.refused ? 1 : 0);
      } catch (const std::runtime_error& e) {
        const std::string message = ErrorText(e, Language::kRussian);
        const bool names_it = message.find("\"" + target.string() + "\"") != std::string::npos &&
                              message.find("Permission denied") != std::string::npos;
        ::_exit(c.refused && names_it ? 0 : 2);
      }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "1: saved over it, 2: wrong or missing error, 3: kept root";
    EXPECT_EQ(ReadAll(target), c.refused ? "old image" : "\x01\x02\x03");
    // Another user's mode is not handed on: a new file's mode, less the umask.
    const mode_t umask = ::umask(0);
    ::umask(umask);
    EXPECT_EQ(fs::status(target).permissions(), c.refused ? c.mode : fs::perms(0666 & ~umask));
    EXPECT_EQ(Entries(dir_), std::set<std::string>{"image.bin"});
  }
}

// Lowers the largest file this process may write, so that a write stops short the way a full
// disk stops it. The signal the kernel sends with it is ignored, so the write reports EFBIG.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = nullptr;
};

// Failures a save must report. The tests run as root, which ignores a folder's write bits, so a
// read-only folder cannot be used; these cases fail for every user.
struct FailureCase {
  const char* name;
  const char* target;  // relative to the test folder
  const char* reason;  // the system's text expected in the message
  bool short_write;    // limit the file size below the image's
};

// Test listings name the case, not its bytes.
void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class SaveFailureTest : public ImageSaveTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SaveFailureTest, ReportsFileAndReasonAndLeavesTheOldFile) {
  const FailureCase& c = GetParam();
  const std::string old_content(200, 'o');
  WriteText(dir_ / "old.bin", old_content);
  WriteText(dir_ / "plain-file", "a file, not a folder");
  fs::create_directory(dir_ / "a-folder");
  WriteText(dir_ / "a-folder" / "inside", "kept");
  const std::set<std::string> before = Entries(dir_);

  const std::string target = (dir_ / c.target).string();
  const std::vector<std::uint8_t> image(100, 0x42);
  try {
    if (c.short_write) {
      FileSizeLimit limit(50);
      SaveImageFile(target, image);
    } else {
      SaveImageFile(target, image);
    }
    ADD_FAILURE() << "the save reported success";
  } catch (const std::runtime_error& e) {
    const std::string message = ErrorText(e, Language::kRussian);
    EXPECT_NE(message.find("\"" + target + "\""), std::string::npos) << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
  }

  EXPECT_EQ(Entries(dir_), before) << "a temporary file was left behind";
  EXPECT_EQ(ReadAll(dir_ / "old.bin"), old_content);
  EXPECT_EQ(ReadAll(dir_ / "a-folder" / "inside"), "kept");
}

INSTANTIATE_TEST_SUITE_P(
    Causes, SaveFailureTest,
    ::testing::Values(FailureCase{"FolderMissing", "no-such-folder/x.bin",
                                  "No such file or directory", false},
                      FailureCase{"FolderIsAFile", "plain-file/x.bin", "Not a directory", false},
                      FailureCase{"TargetIsAFolder", "a-folder", "Is a directory", false},
                      FailureCase{"ShortWrite", "old.bin", "File too large", true}),
    [](const ::testing::TestParamInfo<FailureCase>& param) { return param.param.name; });

}  // namespace
}  // namespace zelmarind::testing
