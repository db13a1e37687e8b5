// The parts of the database log that need no database: what a URI may hold and how it is
// shown, the schema name, the spool's files and locks, and the yield report's arithmetic.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "station/result_database.h"
#include "station/result_spool.h"
#include "station/yield_report.h"
#include "tests/support/english_texts.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace zelmarind::station;
using zelmarind::UniqueFd;
using zelmarind::testing::TempDir;

TEST(DatabaseUri, PasswordsAreRefusedAndNeverShown) {
  // The service "line" of this test's own service file, and no other.
  TempDir dir;
  ::setenv("PGSERVICEFILE", dir.Write("pg_service.conf", "[line]\nhost=db.example\n").c_str(), 1);
  ::unsetenv("PGSERVICE");
  struct {
    const char* uri;
    bool usable;
    const char* masked;
  } const cases[] = {
      {"postgresql://", true, "postgresql://"},
      {"postgres://line@db.example:5433/results?sslmode=require", true,
       "postgres://line@db.example:5433/results?sslmode=require"},
      {"postgresql:///results?service=line", true, "postgresql:///results?service=line"},
      {"postgresql://line:s3cret@db.example/results", false,
       "postgresql://line:***@db.example/results"},
      {"postgresql://line:s3cret@db.example", false, "postgresql://line:***@db.example"},
      {"postgresql://db.example/results?user=line&password=s3cret&sslmode=require", false,
       "postgresql://db.example/results?user=line&password=***&sslmode=require"},
      {"postgresql://[::1/results", false, "postgresql://[::1/results"},
      {"postgresql://db.example:port/results", false, "postgresql://db.example:port/results"},
      {"postgresql://db.example/results?nosuchoption=1", false,
       "postgresql://db.example/results?nosuchoption=1"},
      // libpq reads the user part up to an '@' before the first '/', and decodes parameter
      // names: so does the mask.
      {"postgresql://line:s3?cret@db.example/results", false,
       "postgresql://line:***@db.example/results"},
      {"postgresql://db.example/results?passwor%64=s3cret", false,
       "postgresql://db.example/results?passwor%64=***"},
      {"postgresql://db.example/results?user=line&%70%61ssword=s3cret&sslmode=require", false,
       "postgresql://db.example/results?user=line&%70%61ssword=***&sslmode=require"},
      {"postgresql://db.example/results?sslpassword=s3cret", false,
       "postgresql://db.example/results?sslpassword=***"},
      // What libpq refuses only once it has read the service file and the PG* variables.
      {"postgresql:///results?service=no_such_line", false,
       "postgresql:///results?service=no_such_line"},
      {"postgresql://a,b/results?port=5432,5433,5434", false,
       "postgresql://a,b/results?port=5432,5433,5434"},
      {"postgresql://db.example/results?sslmode=sometimes", false,
       "postgresql://db.example/results?sslmode=sometimes"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(IsDatabaseUri(c.uri)) << c.uri;
    EXPECT_EQ(MaskUri(c.uri), c.masked);
    const std::string why = CheckDatabaseUri(c.uri);
    EXPECT_EQ(why.empty(), c.usable) << c.uri << ": " << why;
    EXPECT_EQ(why.find("s3cret"), std::string::npos) << why;
    if (std::string(c.masked).find("***") != std::string::npos) {
      EXPECT_NE(why.find("PGPASSFILE"), std::string::npos) << why;
      EXPECT_NE(why.find("service"), std::string::npos) << why;
    }
  }
  for (const char* file : {"station.log", "/var/log/postgresql.log", "postgresql:/x", "pg://x"})
    EXPECT_FALSE(IsDatabaseUri(file)) << file;
  ::unsetenv("PGSERVICEFILE");
}

TEST(DatabaseUri, SchemaNamesAreLowerCaseIdentifiersOnly) {
  for (const char* good : {"zelmarind", "_line2", "a", "line_3_b"})
    EXPECT_TRUE(ValidSchemaName(good)) << good;
  for (const char* bad : {"", "2line", "Line", "line-3", "a\"b", "x; DROP TABLE y", "ä"})
    EXPECT_FALSE(ValidSchemaName(bad)) << bad;
  EXPECT_TRUE(ValidSchemaName(std::string(63, 'a')));
  EXPECT_FALSE(ValidSchemaName(std::string(64, 'a')));
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Spool, RowsLeaveOnlyAfterTheirCommitAndAnEmptySpoolIsRemoved) {
  TempDir dir;
  const std::string folder = dir.Path("state/zelmarind");
  std::string path;
  {
    Spool spool;
    std::string error;
    ASSERT_TRUE(spool.Open(folder, "abc", error)) << error;
    path = spool.path();
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    for (const char* line : {"{\"n\":1}", "{\"n\":2}", "{\"n\":3}"})
      ASSERT_TRUE(spool.Append(line, error)) << error;
    EXPECT_EQ(spool.depth(), 3u);
    std::uint64_t end = 0;
    const auto first = spool.Pending(2, end);
    ASSERT_EQ(first, (std::vector<std::string>{"{\"n\":1}", "{\"n\":2}"}));
    // Handed out is not committed: until Trim, the rows stay counted and on the disk.
    EXPECT_EQ(spool.depth(), 3u);
    spool.Trim(end, first.size());
    EXPECT_EQ(spool.depth(), 1u);
    EXPECT_EQ(ReadAll(path), "{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n") << "trimmed before all sent";
    ASSERT_TRUE(spool.Append("{\"n\":4}", error));
    const auto rest = spool.Pending(10, end);
    ASSERT_EQ(rest, (std::vector<std::string>{"{\"n\":3}", "{\"n\":4}"}));
    spool.Trim(end, rest.size());
    EXPECT_EQ(spool.depth(), 0u);
    EXPECT_EQ(ReadAll(path), "") << "all committed: the file starts again";
    ASSERT_TRUE(spool.Append("{\"n\":5}", error));
    EXPECT_EQ(spool.Pending(10, end), std::vector<std::string>{"{\"n\":5}"});
    spool.Trim(end, 1);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Spool, ASpoolIsTakenOverOnlyOnceItsStationIsGone) {
  TempDir dir;
  const std::string folder = dir.Path("zelmarind");
  std::string error;
  auto running = std::make_unique<Spool>();
  ASSERT_TRUE(running->Open(folder, "running", error)) << error;
  ASSERT_TRUE(running->Append("{\"n\":1}", error));
  ASSERT_TRUE(running->Append("{\"n\":2}", error));
  EXPECT_TRUE(TakeOrphanSpools(folder).empty()) << "a spool still held was taken";

  // A crashed station leaves its spool with the lock gone and maybe a partial last line.
  const std::string path = running->path();
  {
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::write(fd.get(), "{\"n\":", 5), 5);
  }
  running.reset();  // its rows are not committed: the file stays
  ASSERT_TRUE(std::filesystem::exists(path));
  std::vector<OrphanSpool> orphans = TakeOrphanSpools(folder);
  ASSERT_EQ(orphans.size(), 1u);
  EXPECT_EQ(orphans[0].path, path);
  EXPECT_EQ(orphans[0].lines, (std::vector<std::string>{"{\"n\":1}", "{\"n\":2}"}));
  // Held by whoever took it: a second station starting now leaves it alone.
  EXPECT_TRUE(TakeOrphanSpools(folder).empty());
  orphans.clear();
  EXPECT_EQ(TakeOrphanSpools(folder).size(), 1u);
}

TEST(Spool, OnlyARegularFileOfOursInAPrivateFolderIsUsed) {
  TempDir dir;
  std::string error;
  const std::string target = dir.Write("elsewhere", "x");
  std::filesystem::create_symlink(target, dir.Path("link"));
  ASSERT_EQ(::mkfifo(dir.Path("fifo").c_str(), 0600), 0);
  EXPECT_FALSE(OpenOwnFile(dir.Path("link"), false, error)) << "followed a link";
  // O_NONBLOCK: a FIFO with no reader fails at once instead of hanging the station.
  EXPECT_FALSE(OpenOwnFile(dir.Path("fifo"), false, error)) << "opened a FIFO";
  EXPECT_FALSE(OpenOwnFile(target, true, error)) << "a new spool replaced an existing file";
  EXPECT_TRUE(OpenOwnFile(target, false, error)) << error;

  std::filesystem::create_directory(dir.Path("real"));
  std::filesystem::create_directory_symlink(dir.Path("real"), dir.Path("folder-link"));
  EXPECT_FALSE(MakePrivateFolder(dir.Path("folder-link"), error));
  // In the station's language, the folder named as it is.
  EXPECT_EQ(error, "Не удаётся использовать папку " + dir.Path("folder-link") +
                       ": это не папка этого пользователя");
  std::string told;
  EXPECT_FALSE(
      MakePrivateFolder(dir.Path("folder-link"), told, zelmarind::testing::EnglishTexts()));
  EXPECT_EQ(told,
            "Cannot use the folder " + dir.Path("folder-link") + ": not a directory of this user");
  dir.Write("plain", "");
  EXPECT_FALSE(MakePrivateFolder(dir.Path("plain"), error));
}

TEST(Spool, AfterAShortWriteTheNextLineStartsFresh) {
  TempDir dir;
  std::string error;
  const std::string path = dir.Path("spool");
  UniqueFd fd = OpenOwnFile(path, true, error);
  ASSERT_TRUE(fd) << error;
  bool broken = false;
  ASSERT_TRUE(AppendWhole(fd.get(), "{\"n\":1}\n", broken, error));
  // A file size limit makes the kernel write only part of the next line, as a full disk does.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 12;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool written =
      AppendWhole(fd.get(), "{\"n\":2}\n", broken, error, zelmarind::testing::EnglishTexts());
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, previous);
  EXPECT_FALSE(written);
  EXPECT_TRUE(broken);
  EXPECT_NE(error.find("short write"), std::string::npos) << error;
  ASSERT_TRUE(AppendWhole(fd.get(), "{\"n\":3}\n", broken, error)) << error;
  EXPECT_FALSE(broken);
  EXPECT_EQ(ReadAll(path), "{\"n\":1}\n{\"n\"\n{\"n\":3}\n");
  EXPECT_EQ(CompleteLines(ReadAll(path)).back(), "{\"n\":3}");
}

TEST(YieldReport, IsoTimesWithAndWithoutAZone) {
  struct {
    const char* text;
    bool ok;
    double utc;  // when ok and zoned
  } const cases[] = {
      {"2026-12-16T08:00:00Z", true, 1797408000},
      {"2026-12-16T09:00:00+01:00", true, 1797408000},
      {"2026-12-16T03:30-0430", true, 1797408000},
      {"2026-12-16T08:00:00.5Z", true, 1797408000.5},
      {"2026-12-16", true, 0},
      {"2026-12-16T08:00", true, 0},
      {"2026-13-16", false, 0},
      {"2026-12-16T25:00Z", false, 0},
      {"16.12.2026", false, 0},
      {"2026-12-16T08:00:00+1", false, 0},
      {"2026-12-16T08:00:00Zjunk", false, 0},
  };
  for (const auto& c : cases) {
    double epoch = 0;
    EXPECT_EQ(ParseIsoTime(c.text, epoch), c.ok) << c.text;
    if (c.ok && c.utc != 0) {
      EXPECT_DOUBLE_EQ(epoch, c.utc) << c.text;
    }
  }
  // Without a zone: the local time, as a station's operator reads the clock.
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  double local = 0;
  ASSERT_TRUE(ParseIsoTime("2026-12-16T09:00", local));
  ::unsetenv("TZ");
  ::tzset();
  EXPECT_DOUBLE_EQ(local, 1797408000);
}

TEST(YieldReport, CountsYieldTimesAndRatePerStationAndPort) {
  const double t0 = 1797408000;
  std::vector<UnitRow> rows = {
      {"s1", "1", "written", 4, t0 + 4},       {"s1", "1", "no-answer", 25, t0 + 30},
      {"s1", "1", "written", 6, t0 + 40},      {"s1", "1", "written", 5, t0 + 50},
      {"s1", "1", "lost", 1, t0 + 60},         {"s1", "1", "written", 10, t0 + 90},
      {"s2", "1", "stalled", 3, t0 + 10},      {"s1", "2", "written", 3, t0 + 3},
      {"s1", "1", "no-answer", 25, t0 + 3600},
  };
  const std::vector<YieldGroup> groups = Summarise(rows);
  ASSERT_EQ(groups.size(), 3u);
  const YieldGroup& a = groups[0];
  EXPECT_EQ(a.station + "/" + a.port, "s1/1");
  EXPECT_EQ(a.units, 7u);
  EXPECT_EQ(a.written, 4u);
  EXPECT_EQ(a.failed, (std::map<std::string, std::uint64_t>{{"no-answer", 2}, {"lost", 1}}));
  EXPECT_DOUBLE_EQ(a.yield(), 4.0 / 7.0);
  EXPECT_DOUBLE_EQ(a.median_seconds, 5.5);  // of 4, 5, 6, 10
  EXPECT_DOUBLE_EQ(a.slowest_seconds, 10);
  EXPECT_DOUBLE_EQ(a.units_per_hour, 7.0);  // the first started at t0, the last ended an hour on
  EXPECT_EQ(groups[1].station + "/" + groups[1].port, "s1/2");
  EXPECT_DOUBLE_EQ(groups[1].median_seconds, 3);
  EXPECT_EQ(groups[2].written, 0u);
  EXPECT_DOUBLE_EQ(groups[2].yield(), 0);
  EXPECT_DOUBLE_EQ(groups[2].median_seconds, 0);

  const std::string text =
      ReportText(groups, "2026-12-16T08:00Z", zelmarind::testing::EnglishTexts());
  EXPECT_NE(text.find("Yield since 2026-12-16T08:00Z"), std::string::npos) << text;
  EXPECT_NE(text.find("lost 1, no-answer 2"), std::string::npos) << text;
  EXPECT_NE(text.find("57.1%"), std::string::npos) << text;
  EXPECT_NE(text.find("Total: 9 units, 5 written, yield 55.6%"), std::string::npos) << text;
  const nlohmann::json j = nlohmann::json::parse(ReportJson(groups, ""));
  EXPECT_TRUE(j["since"].is_null());
  EXPECT_EQ(j["groups"][0]["failed"]["no-answer"], 2);
  EXPECT_EQ(j["groups"][2]["station"], "s2");
}

TEST(YieldReport, ALogFileGivesItsRecordsFromTheWindowAndSkipsBrokenLines) {
  TempDir dir;
  const std::string log =
      dir.Write("station.log",
                "{\"time\":\"2026-12-16T08:59:00+01:00\",\"host\":\"h\",\"port\":\"1\",\"result\":"
                "\"written\",\"seconds\":2.0}\n"
                "{\"time\":\"2026-12-16T09:01:00+01:00\",\"host\":\"h\",\"port\":\"1\",\"result\":"
                "\"written\",\"seconds\":3.0}\n"
                "not a record\n"
                "{\"time\":\"2026-12-16T09:02:00+01:00\",\"host\":\"h\",\"station\":\"line-a\","
                "\"port\":\"2\",\"result\":\"lost\",\"seconds\":1.5}\n"
                "{\"time\":\"2026-12-16T09:03:00+01:00\",\"host\":\"h\",\"po");
  double since = 0;
  ASSERT_TRUE(ParseIsoTime("2026-12-16T08:00Z", since));
  std::vector<UnitRow> rows;
  std::string error;
  ASSERT_TRUE(ReadLogRows(log, since, rows, error)) << error;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].station, "h");
  EXPECT_DOUBLE_EQ(rows[0].seconds, 3.0);
  EXPECT_EQ(rows[1].station, "line-a");
  EXPECT_EQ(rows[1].result, "lost");
  EXPECT_FALSE(ReadLogRows(dir.Path("missing.log"), 0, rows, error));
  EXPECT_NE(error.find("missing.log"), std::string::npos) << error;
}

}  // namespace
