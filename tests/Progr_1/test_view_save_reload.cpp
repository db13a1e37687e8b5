// The buffer's view, save and reload in the running window: the dump file byte for byte and
// where it goes, the close removing only our own dump, saving through the action and a save
// that fails, and the reload when the image file changes on disk.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QGuiApplication>
#include <QRegularExpression>
#include <filesystem>
#include <fstream>

#include "engine/exit_codes.h"
#include "support/window_fixture.h"

namespace zelmarind::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A failed read returns a text naming the path, not an empty string, so a missing file can't pass
// for an empty one and the failed comparison prints which file it was.
std::string ReadFile(const std::string& path) {
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly))
    return "<cannot read " + path + ">";
  return file.readAll().toStdString();
}

// Lets an image be compared with what ReadFile returns, which is a std::string.
std::string AsText(const Bytes& bytes) {
  return {bytes.begin(), bytes.end()};
}

// Sets a file's modification time, so a test tells "changed" from "unchanged" without waiting
// for the clock to move.
void SetMtime(const std::string& path, std::int64_t sec, std::int64_t nsec) {
  // The first entry is the access time, left as it is by UTIME_OMIT; only the second, the
  // modification time, is set, down to the nanosecond.
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(sec), nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The dump's heading "Адресс :Данные" in code page 1251, with its line end.
const std::string kHeading = "\xC0\xE4\xF0\xE5\xF1\xF1 :\xC4\xE0\xED\xED\xFB\xE5\r\n";

using ViewTest = WindowTest;

TEST_F(ViewTest, CtrlVWritesTheDumpAndHandsItsPathToTheEditor) {
  struct Case {
    std::size_t size;
    std::string lines;
  };
  // A row holds 16 bytes and starts with its offset in hex, so 18 bytes give a second row at
  // 000010 with two bytes. Exactly 32 bytes must not add an empty third row, and an empty buffer
  // gives the heading alone. Keep the empty case last, because the button check after the loop
  // relies on it.
  const Case cases[] = {
      {18, "000000 :000102030405060708090A0B0C0D0E0F\r\n000010 :1011\r\n"},
      {32,
       "000000 :000102030405060708090A0B0C0D0E0F\r\n"
       "000010 :101112131415161718191A1B1C1D1E1F\r\n"},
      {0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Bytes image(c.size);
    // Each byte equals its own offset, so a byte that is skipped, repeated or out of place shows
    // up in the expected rows.
    for (std::size_t i = 0; i < c.size; ++i)
      image[i] = static_cast<std::uint8_t>(i);
    Load(image);
    // The list grows with each view; clearing it makes the size check below count this case alone.
    editor_paths_.clear();
    Ctrl(Qt::Key_V);  // also with an empty buffer, whose button is grey
    const std::string dump = dir_.path() + "/tmp.tmp";
    EXPECT_EQ(ReadFile(dump), kHeading + c.lines);
    ASSERT_EQ(editor_paths_.size(), 1u);
    EXPECT_EQ(editor_paths_[0], QString::fromStdString(dump));
  }
  EXPECT_FALSE(Button("TBVive")->isEnabled());
  EXPECT_TRUE(errors_.boxes.empty());
}

TEST_F(ViewTest, ATmpTmpThatIsNoDumpOfOursIsLeftAloneAndTheErrorBoxSaysSo) {
  TempDir elsewhere;
  const std::string victim = elsewhere.Write("victim.txt", {'k', 'e', 'e', 'p'});
  const std::string dump = dir_.path() + "/tmp.tmp";
  // The name in the dump's place is a link to a file in another directory. A dump written through
  // it would overwrite that file, so both the target's content and the link itself are checked
  // afterwards.
  ASSERT_EQ(::symlink(victim.c_str(), dump.c_str()), 0);
  Load(Bytes{0xAB});
  Ctrl(Qt::Key_V);
  EXPECT_EQ(ReadFile(victim), "keep");
  EXPECT_TRUE(fs::is_symlink(dump));
  ASSERT_EQ(errors_.boxes.size(), 1u);
  EXPECT_TRUE(errors_.boxes[0].text.contains(QStringLiteral("это не дамп")))
      << errors_.boxes[0].text.toStdString();
  EXPECT_TRUE(editor_paths_.empty());

  // A file of notes at the name is kept, also at the close.
  ASSERT_TRUE(fs::remove(dump));
  const std::string notes = dir_.Write("tmp.tmp", {'n', 'o', 't', 'e', 's'});
  Ctrl(Qt::Key_V);
  // The boxes add up: one from the link, one from the notes.
  EXPECT_EQ(errors_.boxes.size(), 2u);
  form_->close();
  EXPECT_EQ(ReadFile(notes), "notes");
}

// The counterpart of the refusal above: a file already at the name is overwritten without an error
// box when this window wrote it. The second dump must hold only the new two bytes.
TEST_F(ViewTest, ASecondViewReplacesTheWindowsOwnDump) {
  const std::string dump = dir_.path() + "/tmp.tmp";
  Load(Bytes{0xAB});
  Ctrl(Qt::Key_V);
  EXPECT_EQ(ReadFile(dump), kHeading + "000000 :AB\r\n");
  Load(Bytes{0x01, 0x02});
  Ctrl(Qt::Key_V);
  EXPECT_EQ(ReadFile(dump), kHeading + "000000 :0102\r\n");
  EXPECT_TRUE(errors_.boxes.empty());
}

TEST_F(ViewTest, ADumpThatCannotBeWrittenGoesToTheErrorBoxAndStartsNoEditor) {
  Load(Bytes{1, 2, 3});
  // A current directory that no longer exists refuses new files, for root too.
  const std::string gone = dir_.path() + "/gone";
  ASSERT_TRUE(fs::create_directory(gone));
  ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(gone)));
  // The directory must be removed after it has become the current one, since it could not be
  // entered once gone.
  ASSERT_TRUE(fs::remove(gone));
  Ctrl(Qt::Key_V);
  ASSERT_EQ(errors_.boxes.size(), 1u);
  EXPECT_EQ(errors_.boxes[0].caption, QStringLiteral("Zelmarind"));
  EXPECT_TRUE(errors_.boxes[0].text.contains(QStringLiteral("tmp.tmp")))
      << errors_.boxes[0].text.toStdString();
  EXPECT_TRUE(editor_paths_.empty());
}

TEST_F(ViewTest, TheCloseDeletesOurDumpAndNoOtherFileOfThatName) {
  Load(Bytes{1, 2, 3});
  Ctrl(Qt::Key_V);
  const std::string ours = dir_.path() + "/tmp.tmp";
  // Without this check the test could pass although no dump was ever written, since the file's
  // absence is what is expected after the close.
  ASSERT_TRUE(fs::exists(ours));
  // The current directory has moved since (as after a file dialog), and holds a "tmp.tmp"
  // of someone else's.
  TempDir later;
  const std::string foreign = later.Write("tmp.tmp", {'m', 'i', 'n', 'e'});
  ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(later.path())));
  // The close has to find the dump where it was written. A bare "tmp.tmp" looked up in the current
  // directory would now hit the foreign file and leave ours behind.
  form_->close();
  EXPECT_FALSE(fs::exists(ours));
  EXPECT_EQ(ReadFile(foreign), "mine");
}

TEST_F(ViewTest, TheCloseKeepsADumpThatHasBeenReplacedSince) {
  Load(Bytes{1, 2, 3});
  Ctrl(Qt::Key_V);
  const std::string dump = dir_.path() + "/tmp.tmp";
  // Another program put its own file at the name (written elsewhere and renamed in).
  const std::string other = dir_.Write("other.tmp", {'n', 'e', 'w'});
  // The rename puts a different file at the same path, so the path alone no longer tells whether
  // the dump is ours.
  fs::rename(other, dump);
  form_->close();
  EXPECT_EQ(ReadFile(dump), "new");
}

using SaveTest = WindowTest;

TEST_F(SaveTest, SavingOverALongerFileLeavesExactlyTheImage) {
  const Bytes image = SampleImage(100);
  const std::string source = Load(image);
  const FileTime loaded = form_->driver().session().image().ImageWriteTime();
  const std::string target = dir_.Write("target.bin", Bytes(200, 0xEE));
  form_->SetStatusText("before");
  save_choice_ = QString::fromStdString(target);
  Ctrl(Qt::Key_S);
  EXPECT_EQ(ReadFile(target), AsText(image));
  EXPECT_EQ(Caption("capName"), QString::fromStdString("\"" + target + "\""));
  EXPECT_EQ(Status(), QString());
  EXPECT_EQ(form_->driver().session().image().ImageFileName(), target);
  EXPECT_EQ(form_->driver().session().image().ImageWriteTime(), loaded)
      << "a save keeps the load's time";
  EXPECT_TRUE(boxes_.boxes.empty());
  EXPECT_EQ(ReadFile(source), AsText(image));
}

TEST_F(SaveTest, ACancelledDialogChangesNothing) {
  const std::string source = Load(SampleImage(10));
  save_choice_.clear();
  Ctrl(Qt::Key_S);
  EXPECT_EQ(form_->driver().session().image().ImageFileName(), source);
  EXPECT_TRUE(boxes_.boxes.empty());
}

TEST_F(SaveTest, AFailedSaveShowsTheFileAndTheReasonAndKeepsTheOldFile) {
  const Bytes image = SampleImage(100);
  Load(image);
  const std::string plain_file = dir_.Write("plain", {'x'});
  const std::string old_file = dir_.Write("old.bin", Bytes(200, 0xEE));
  struct Case {
    const char* label;
    std::string target;
    rlim_t size_limit;  // RLIM_INFINITY: none
  };
  const Case cases[] = {
      {"missing folder", dir_.path() + "/no-such-folder/a.bin", RLIM_INFINITY},
      {"folder that is a file", plain_file + "/a.bin", RLIM_INFINITY},
      // A file-size limit makes the write fall short, as a full disk would, and it binds root.
      {"short write", old_file, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    boxes_.boxes.clear();
    form_->SetStatusText("status before");
    const QString caption = Caption("capName");
    save_choice_ = QString::fromStdString(c.target);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    limited.rlim_cur = c.size_limit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    Ctrl(Qt::Key_S);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, old_handler);

    ASSERT_EQ(boxes_.boxes.size(), 1u);
    EXPECT_EQ(boxes_.boxes[0].icon, QMessageBox::Critical);
    EXPECT_EQ(boxes_.boxes[0].caption, QString::fromUtf8("Ошибка"));
    EXPECT_TRUE(boxes_.boxes[0].text.contains(QString::fromStdString(c.target)))
        << boxes_.boxes[0].text.toStdString();
    EXPECT_EQ(Caption("capName"), caption);
    EXPECT_EQ(Status(), QStringLiteral("status before"));
    EXPECT_EQ(form_->driver().session().image().ImageFileName(), c.target)
        << "the name is taken first";
  }
  EXPECT_EQ(ReadFile(old_file), std::string(200, '\xEE'));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_.path()))
    ++entries;
  EXPECT_EQ(entries, 3u) << "image.bin, plain, old.bin and nothing half-written";
}

using ReloadTest = WindowTest;

// Anchored at both ends with digits for the time, as the clock's reading differs from run to run.
const QRegularExpression kReloadText(QStringLiteral("^File Reloaded in \\d\\d:\\d\\d:\\d\\d$"));

TEST_F(ReloadTest, ASavedFileIsLoadedOnTheNextActivationAndThenTheCheckIsQuiet) {
  Load(SampleImage(40));
  const std::string saved = dir_.path() + "/saved.bin";
  save_choice_ = QString::fromStdString(saved);
  Ctrl(Qt::Key_S);
  SetMtime(saved, 1'700'000'000, 1);
  form_->ApplicationEvents1Activate();
  EXPECT_TRUE(kReloadText.match(Status()).hasMatch()) << Status().toStdString();
  EXPECT_EQ(Caption("capName"), QString::fromStdString("\"" + saved + "\"  "));
  EXPECT_EQ(form_->driver().session().image().ImageWriteTime(), (FileTime{1'700'000'000, 1}));
  form_->SetStatusText("quiet");
  form_->ApplicationEvents1Activate();
  EXPECT_EQ(Status(), QStringLiteral("quiet"));
}

TEST_F(ReloadTest, ARewrittenFileIsTakenUpOnTheApplicationsActivation) {
  const std::string path = Load(SampleImage(40));
  SetMtime(path, 1'700'000'000, 500);
  Ctrl(Qt::Key_O);  // loaded again, with the time just set
  ASSERT_EQ(form_->driver().session().image().ImageWriteTime(), (FileTime{1'700'000'000, 500}));
  dir_.Write("image.bin", SampleImage(80));
  SetMtime(path, 1'700'000'000, 501);  // one nanosecond later is a change
  emit qApp->applicationStateChanged(Qt::ApplicationActive);
  EXPECT_EQ(form_->driver().session().image().Image(), SampleImage(80));
  EXPECT_EQ(Gauge()->maximum(), 6);
  EXPECT_TRUE(kReloadText.match(Status()).hasMatch()) << Status().toStdString();
  // Going inactive is not a return to the program.
  dir_.Write("image.bin", SampleImage(20));
  SetMtime(path, 1'700'000'001, 0);
  emit qApp->applicationStateChanged(Qt::ApplicationInactive);
  EXPECT_EQ(form_->driver().session().image().ImageSize(), 80);
}

TEST_F(ReloadTest, NothingHappensWhenTheFileIsUnchangedOrGone) {
  const std::string hex = dir_.path() + "/image.hex";
  {
    std::ofstream out(hex, std::ios::binary);
    out << ":0400000001020304F2\r\n:00000001FF\r\n";
  }
  form_->SetOpenDialog([&] { return QString::fromStdString(hex); });
  Ctrl(Qt::Key_O);
  ASSERT_EQ(form_->driver().session().image().Image(), (Bytes{1, 2, 3, 4}));
  form_->SetStatusText("as it was");
  form_->ApplicationEvents1Activate();
  EXPECT_EQ(Status(), QStringLiteral("as it was"));
  ASSERT_TRUE(fs::remove(hex));
  form_->ApplicationEvents1Activate();
  EXPECT_EQ(Status(), QStringLiteral("as it was"));
  EXPECT_EQ(form_->driver().session().image().Image(), (Bytes{1, 2, 3, 4}));
  EXPECT_TRUE(errors_.boxes.empty());
}

TEST_F(ReloadTest, AReloadThatFailsToConvertShowsTheErrorAndKeepsTheImage) {
  const std::string hex = dir_.path() + "/image.hex";
  {
    std::ofstream out(hex, std::ios::binary);
    out << ":0400000001020304F2\r\n";
  }
  form_->SetOpenDialog([&] { return QString::fromStdString(hex); });
  Ctrl(Qt::Key_O);
  {
    std::ofstream out(hex, std::ios::binary);
    out << ":04000000010203ZZF2\r\n";
  }
  SetMtime(hex, 1'700'000'000, 7);
  form_->SetStatusText("as it was");
  form_->ApplicationEvents1Activate();
  ASSERT_EQ(errors_.boxes.size(), 1u);
  EXPECT_EQ(errors_.boxes[0].caption, QStringLiteral("Zelmarind"));
  EXPECT_EQ(Status(), QStringLiteral("as it was"));
  EXPECT_EQ(form_->driver().session().image().Image(), (Bytes{1, 2, 3, 4}));
}

TEST_F(ReloadTest, AReloadDuringAWriteEndsIt) {
  const std::string path = Load(SampleImage(40));
  Ctrl(Qt::Key_B);
  com1_.Write(MakeRequest());
  ASSERT_FALSE(com1_.ReceiveFrame().empty());
  ASSERT_TRUE(form_->driver().session().Busy());
  dir_.Write("image.bin", SampleImage(50));
  SetMtime(path, 1'700'000'000, 9);
  form_->ApplicationEvents1Activate();
  EXPECT_FALSE(form_->driver().session().Busy());
  EXPECT_EQ(form_->driver().session().LastOutcome(), WriteOutcome::Interrupted);
  EXPECT_EQ(ExitCodeFor(form_->driver().session().LastOutcome()), kExitAborted);
  EXPECT_TRUE(kReloadText.match(Status()).hasMatch()) << Status().toStdString();
  EXPECT_TRUE(Button("TBOpen")->isEnabled());
  EXPECT_FALSE(Button("TBStop")->isEnabled());
}

TEST_F(ReloadTest, TheCheckIsDetachedAtTheClose) {
  const std::string path = Load(SampleImage(40));
  form_->close();
  ASSERT_EQ(form_->driver().session().image().ImageSize(), 0);
  dir_.Write("image.bin", SampleImage(50));
  SetMtime(path, 1'700'000'000, 11);
  emit qApp->applicationStateChanged(Qt::ApplicationActive);
  EXPECT_EQ(form_->driver().session().image().ImageSize(), 0);
}

}  // namespace
}  // namespace zelmarind::testing
