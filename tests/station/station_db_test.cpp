// Stations logging into a real PostgreSQL: a throw-away cluster that the ctest fixture starts
// (tests/support/pg_cluster.sh), several station processes at once against the simulator,
// the database stopped and hung in mid-line, a station killed, and the logins and URIs a
// station must refuse. Judged by the rows in the database: every unit shown exactly once.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>

#include "tests/support/child_process.h"
#include "tests/support/on_terminal.h"
#include "tests/support/pg_station.h"
#include "tests/support/sim_ports.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zelmarind::testing::ChildProcess;
using zelmarind::testing::ClusterDir;
using zelmarind::testing::Concat;
using zelmarind::testing::Occurrences;
using zelmarind::testing::OnTerminal;
using zelmarind::testing::Query;
using zelmarind::testing::Rows;
using zelmarind::testing::Sims;
using zelmarind::testing::SmallImage;
using zelmarind::testing::SpoolFiles;
using zelmarind::testing::StationEnv;
using zelmarind::testing::TempDir;
using zelmarind::testing::Uri;
using zelmarind::testing::WaitFor;

void Cluster(const std::string& command) {
  const std::string line =
      std::string(PG_CLUSTER_SCRIPT) + " " + command + " " + PG_CLUSTER_STATE + " >&2";
  ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

// The server and every one of its processes stopped (SIGSTOP): a database that hangs, with
// its sockets open and nothing answering. Resumed when the guard ends, whatever the test did.
class HungServer {
 public:
  HungServer() {
    std::ifstream pid_file(ClusterDir() + "/data/postmaster.pid");
    pid_t postmaster = 0;
    pid_file >> postmaster;
    if (postmaster <= 0)
      throw std::runtime_error("no postmaster.pid");
    pids_.push_back(postmaster);
    DIR* proc = ::opendir("/proc");
    while (const dirent* e = ::readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0)
        continue;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::stringstream whole;
      whole << stat.rdbuf();
      const std::string text = whole.str();
      const std::size_t paren = text.rfind(')');
      if (paren == std::string::npos)
        continue;
      char state = 0;
      pid_t parent = 0;
      std::istringstream rest(text.substr(paren + 1));
      rest >> state >> parent;
      if (parent == postmaster)
        pids_.push_back(pid);
    }
    ::closedir(proc);
    for (const pid_t pid : pids_)
      ::kill(pid, SIGSTOP);
  }
  HungServer(const HungServer&) = delete;
  HungServer& operator=(const HungServer&) = delete;
  ~HungServer() {
    for (const pid_t pid : pids_)
      ::kill(pid, SIGCONT);
  }

 private:
  std::vector<pid_t> pids_;
};

// Every row once: as many distinct keys as rows, and on each station's port the unit numbers
// 1..n with none twice. Returns rows per "station port".
std::map<std::string, std::size_t> CheckExactlyOnce(const std::string& schema) {
  const Rows total = Query("SELECT count(*), count(DISTINCT key) FROM " + schema + ".results");
  EXPECT_EQ(total.at(0).at(0), total.at(0).at(1)) << "a row stored twice";
  std::map<std::string, std::size_t> per_port;
  for (const auto& row : Query("SELECT station, port, count(*), count(DISTINCT unit), max(unit) "
                               "FROM " +
                               schema + ".results GROUP BY station, port")) {
    const std::string name = row[0] + " " + row[1];
    EXPECT_EQ(row[2], row[3]) << name << ": a unit stored twice";
    EXPECT_EQ(row[2], row[4]) << name << ": a unit missing";
    per_port[name] = std::stoul(row[2]);
  }
  return per_port;
}

TEST(DatabaseStation, SeveralStationsAtOnceStoreEveryUnitExactlyOnce) {
  TempDir dir;
  const std::string image = SmallImage(dir, 300);
  std::vector<std::unique_ptr<Sims>> sims;
  std::vector<std::unique_ptr<ChildProcess>> stations;
  for (int s = 1; s <= 3; ++s) {
    sims.push_back(std::make_unique<Sims>(2, std::vector<std::string>{"--units", "5"}));
    // One spool folder for all: each station holds its own spool and leaves the others'.
    stations.push_back(std::make_unique<ChildProcess>(
        ZELMARIND_CLI,
        Concat({"--repeat", "--quiet", "--station", "line-" + std::to_string(s), "--schema",
                "t_many", "--log", Uri()},
               Concat(sims.back()->paths(), {image})),
        StationEnv(dir)));
  }
  for (auto& station : stations) {
    std::string err;
    EXPECT_EQ(station->Wait(60s, nullptr, &err), 0) << err;
  }
  const auto per_port = CheckExactlyOnce("t_many");
  ASSERT_EQ(per_port.size(), 6u);
  for (const auto& [port, units] : per_port)
    EXPECT_EQ(units, 5u) << port;
  EXPECT_EQ(SpoolFiles(dir), 0u) << "a spool left behind with every row committed";

  // The report from the database: the same counts, per station and port.
  ChildProcess report(ZELMARIND_CLI, {"--report", Uri(), "--schema", "t_many", "--json"});
  std::string out;
  std::string err;
  ASSERT_EQ(report.Wait(30s, &out, &err), 0) << err;
  const json j = json::parse(out);
  ASSERT_EQ(j["groups"].size(), 6u) << out;
  for (const json& g : j["groups"]) {
    EXPECT_EQ(g["units"], 5) << g;
    EXPECT_EQ(g["written"], 5) << g;
    EXPECT_DOUBLE_EQ(g["yield"].get<double>(), 1.0);
  }
  EXPECT_EQ(j["groups"][0]["station"], "line-1");
}

struct AwayCase {
  const char* name;
  bool hang;  // SIGSTOP to the server, else the server stopped
};

void PrintTo(const AwayCase& c, std::ostream* os) {
  *os << c.name;
}

class DatabaseAway : public ::testing::TestWithParam<AwayCase> {};

TEST_P(DatabaseAway, TheLineGoesOnAndEveryUnitArrivesOnceWhenItIsBack) {
  const AwayCase& c = GetParam();
  TempDir dir;
  const std::string image = SmallImage(dir, 300);
  const std::string schema = std::string("t_away_") + c.name;
  Sims sims(2, {"--retry", "50", "--baud", "38400"});  // boards without end, paced
  ChildProcess station(ZELMARIND_CLI,
                       Concat({"--repeat", "--json", "--schema", schema, "--log",
                               Uri("zelmarind", "&connect_timeout=2")},
                              Concat(sims.paths(), {image})),
                       StationEnv(dir));
  std::string seen;
  ASSERT_TRUE(WaitFor(station, "] written (", 4, 20s, seen)) << seen;
  {
    std::unique_ptr<HungServer> hung;
    if (c.hang) {
      hung = std::make_unique<HungServer>();
    } else {
      Cluster("down");
    }
    // The station says so once and goes on writing units into the spool.
    ASSERT_TRUE(WaitFor(station, "Lost the database", 1, 30s, seen)) << seen;
    ASSERT_TRUE(WaitFor(station, "] written (", 6, 30s, seen)) << seen;
    if (!c.hang)
      Cluster("up");
  }
  ASSERT_TRUE(WaitFor(station, "answers again", 1, 30s, seen)) << seen;
  ASSERT_TRUE(WaitFor(station, "] written (", 2, 20s, seen)) << seen;
  station.Signal(SIGINT);
  std::string out;
  std::string err;
  station.Wait(30s, &out, &err);
  seen += err;
  EXPECT_EQ(Occurrences(seen, "Lost the database"), 1u) << seen;
  EXPECT_EQ(seen.find("wait in the spool"), std::string::npos) << seen;
  const json result = json::parse(out);
  const auto per_port = CheckExactlyOnce(schema);
  std::size_t stored = 0;
  for (const auto& [port, units] : per_port)
    stored += units;
  EXPECT_EQ(stored, result["summary"]["units_written"].get<std::size_t>() +
                        result["summary"]["units_failed"].get<std::size_t>())
      << out;
  EXPECT_GE(stored, 12u);
  EXPECT_EQ(SpoolFiles(dir), 0u);
}

INSTANTIATE_TEST_SUITE_P(StoppedOrHung, DatabaseAway,
                         ::testing::Values(AwayCase{"stopped", false}, AwayCase{"hung", true}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(DatabaseStation, AKilledStationLosesNoShownUnitAndTheNextStationSendsIt) {
  TempDir dir;
  const std::string image = SmallImage(dir, 300);
  Cluster("down");
  std::size_t shown = 0;
  {
    Sims sims(2, {"--retry", "50"});
    ChildProcess station(
        ZELMARIND_CLI,
        Concat({"--repeat", "--station", "killed", "--schema", "t_kill", "--log", Uri()},
               Concat(sims.paths(), {image})),
        StationEnv(dir));
    std::string seen;
    // A database out of reach at the start does not stop the station: it says so and spools.
    const bool said = WaitFor(station, "Cannot reach the database", 1, 20s, seen);
    const bool wrote = said && WaitFor(station, "] written (", 5, 20s, seen);
    station.Signal(SIGKILL);
    EXPECT_EQ(station.Wait(10s), 128 + SIGKILL);
    Cluster("up");
    ASSERT_TRUE(said && wrote) << seen;
    shown = Occurrences(seen, "] written (");
  }
  EXPECT_EQ(SpoolFiles(dir), 1u);
  // The next station on this machine takes the dead station's spool over and sends it.
  Sims next(1, {"--units", "1"});
  ChildProcess station(
      ZELMARIND_CLI,
      Concat({"--repeat", "--station", "next", "--schema", "t_kill", "--log", Uri()},
             Concat(next.paths(), {image})),
      StationEnv(dir));
  std::string err;
  EXPECT_EQ(station.Wait(30s, nullptr, &err), 0) << err;
  const auto per_port = CheckExactlyOnce("t_kill");
  std::size_t killed_rows = 0;
  for (const auto& [port, units] : per_port) {
    if (port.rfind("killed ", 0) == 0)
      killed_rows += units;
  }
  EXPECT_GE(killed_rows, shown);
  EXPECT_EQ(per_port.at("next " + next.paths()[0]), 1u);
  EXPECT_EQ(SpoolFiles(dir), 0u);
}

TEST(DatabaseStation, AServerThatNeverAnswersAtTheStartCostsTheConnectTimeoutOnly) {
  TempDir dir;
  const std::string image = SmallImage(dir, 300);
  Sims sims(1, {"--units", "2"});
  std::string err;
  {
    const HungServer hung;  // its socket accepts, and nothing answers
    ChildProcess station(ZELMARIND_CLI,
                         Concat({"--repeat", "--schema", "t_hung_start", "--log",
                                 Uri("zelmarind", "&connect_timeout=2")},
                                {sims.paths()[0], image}),
                         StationEnv(dir));
    EXPECT_EQ(station.Wait(30s, nullptr, &err), 0) << err;
  }
  EXPECT_EQ(Occurrences(err, "Cannot reach the database"), 1u) << err;
  EXPECT_NE(err.find("no answer within 2 s"), std::string::npos) << err;
  EXPECT_EQ(Occurrences(err, "] written ("), 2u) << err;
  // Both rows wait on the disk for the next station.
  EXPECT_NE(err.find("2 results wait in the spool"), std::string::npos) << err;
  EXPECT_EQ(SpoolFiles(dir), 1u);
}

TEST(DatabaseStation, WhatAStationRefusesBeforeItOpensAnyPort) {
  TempDir dir;
  const std::string image = SmallImage(dir, 40);
  const std::string cluster = ClusterDir();
  // A schema that a later program made.
  Query(
      "CREATE SCHEMA IF NOT EXISTS t_newer;"
      "CREATE TABLE IF NOT EXISTS t_newer.schema_version (version integer NOT NULL);"
      "DELETE FROM t_newer.schema_version; INSERT INTO t_newer.schema_version VALUES (99)");
  struct {
    const char* name;
    std::string uri;
    std::string schema;
    std::vector<std::string> expected;
  } const cases[] = {
      {"password in the URI",
       "postgresql://zelmarind:s3cret@/postgres?host=" + cluster,
       "zelmarind",
       {"zelmarind:***@", "PGPASSFILE", "service file"}},
      {"password as a parameter",
       Uri("zelmarind", "&password=s3cret"),
       "zelmarind",
       {"password=***", "PGPASSFILE"}},
      {"bad URI", "postgresql://localhost:notaport/postgres", "zelmarind", {"not usable"}},
      {"unknown role",
       Uri("nobody_here"),
       "zelmarind",
       {"refused the login of role \"nobody_here\"", "host " + cluster}},
      {"role that needs a password",
       Uri("zel_locked"),
       "zelmarind",
       {"refused the login of role \"zel_locked\"", "host " + cluster}},
      {"schema name", Uri(), "Bad-Name", {"--schema"}},
      {"newer schema", Uri(), "t_newer", {"version 99", "update zelmarind-cli"}},
  };
  for (const auto& c : cases) {
    // Had the station gone on to the port, which does not exist, it would end with 5.
    ChildProcess station(
        ZELMARIND_CLI,
        {"--repeat", "--schema", c.schema, "--log", c.uri, "/dev/zelmarind-no-such-port", image},
        StationEnv(dir));
    std::string out;
    std::string err;
    EXPECT_EQ(station.Wait(30s, &out, &err), 4) << c.name << ": " << err;
    for (const std::string& text : c.expected)
      EXPECT_NE(err.find(text), std::string::npos) << c.name << ": " << err;
    EXPECT_EQ((out + err).find("s3cret"), std::string::npos) << c.name << ": " << err;
  }
  EXPECT_EQ(Query("SELECT to_regclass('t_newer.results') IS NULL").at(0).at(0), "t");
}

TEST(DatabaseStation, TheReportFromTheDatabaseAgreesWithTheSameUnitsFromAFile) {
  TempDir dir;
  const std::string image = SmallImage(dir, 40);
  {
    // A station makes the schema; its one row goes, and the table gets units of our own.
    Sims sims(1, {"--units", "1"});
    ChildProcess station(ZELMARIND_CLI,
                         Concat({"--repeat", "--quiet", "--schema", "t_report", "--log", Uri()},
                                {sims.paths()[0], image}),
                         StationEnv(dir));
    ASSERT_EQ(station.Wait(30s), 0);
  }
  Query("DELETE FROM t_report.results");
  struct Unit {
    const char* station;
    const char* port;
    const char* result;
    double seconds;
    int at;  // seconds after 08:00 UTC, its end
  } const units[] = {
      {"a", "1", "written", 4, 4},       {"a", "1", "no-answer", 25, 30},
      {"a", "1", "written", 6, 40},      {"a", "1", "written", 5, 50},
      {"a", "1", "lost", 1, 60},         {"a", "1", "written", 10, 90},
      {"b", "1", "stalled", 3, 10},      {"a", "2", "written", 3, 3},
      {"a", "1", "no-answer", 25, 3600}, {"b", "1", "written", 2, 7000},
      {"a", "2", "written", 1, 7100},
  };
  std::string file;
  int n = 0;
  for (const Unit& u : units) {
    ++n;
    char time[40];
    std::snprintf(time, sizeof time, "2026-12-16T%02d:%02d:%02d+00:00", 8 + u.at / 3600,
                  u.at / 60 % 60, u.at % 60);
    Query(std::string("INSERT INTO t_report.results (key, time, station, host, port, device, "
                      "unit, image_path, image_size, image_sum, image_version, result, exit_code, "
                      "frames, retries, seconds) VALUES ('k") +
          std::to_string(n) + "', '" + time + "', '" + u.station + "', 'h', '" + u.port +
          "', 'd', " + std::to_string(n) + ", 'i', 1, '000001', '5', '" + u.result +
          "', 0, 1, 0, " + std::to_string(u.seconds) + ")");
    file += std::string("{\"time\":\"") + time + "\",\"host\":\"h\",\"station\":\"" + u.station +
            "\",\"port\":\"" + u.port + "\",\"result\":\"" + u.result +
            "\",\"seconds\":" + std::to_string(u.seconds) + "}\n";
  }
  const std::string log = dir.Write("units.log", file);
  auto report = [&](const std::string& source) {
    ChildProcess cli(ZELMARIND_CLI, {"--report", source, "--schema", "t_report", "--since",
                                     "2026-12-16T09:00:04+01:00", "--json"});
    std::string out;
    std::string err;
    EXPECT_EQ(cli.Wait(30s, &out, &err), 0) << err;
    return json::parse(out, nullptr, false);
  };
  const json from_db = report(Uri());
  const json from_file = report(log);
  ASSERT_FALSE(from_db.is_discarded());
  ASSERT_EQ(from_db["groups"].size(), 3u) << from_db;
  // The window leaves out the units that ended before 08:00:04 UTC.
  EXPECT_EQ(from_db["groups"][0]["units"], 7) << from_db;
  EXPECT_EQ(from_db["groups"][1]["units"], 1) << from_db;
  EXPECT_DOUBLE_EQ(from_db["groups"][0]["median_seconds"].get<double>(), 5.5);
  for (std::size_t i = 0; i < 3; ++i) {
    for (const char* key : {"station", "port", "units", "written", "failed"})
      EXPECT_EQ(from_db["groups"][i][key], from_file["groups"][i][key]) << key << " " << i;
    for (const char* key : {"yield", "median_seconds", "slowest_seconds", "units_per_hour"})
      EXPECT_NEAR(from_db["groups"][i][key].get<double>(),
                  from_file["groups"][i][key].get<double>(), 1e-6)
          << key << " " << i;
  }
}

TEST(DatabaseStation, OnATerminalTheTableShowsTheSpoolsDepth) {
  TempDir dir;
  const std::string image = SmallImage(dir, 300);
  Sims sims(2, {"--units", "3", "--baud", "38400"});
  OnTerminal cli(
      ZELMARIND_CLI,
      Concat({"--repeat", "--schema", "t_table", "--log", Uri()}, Concat(sims.paths(), {image})),
      StationEnv(dir));
  const int code = cli.Wait();
  const std::string& screen = cli.screen();
  EXPECT_EQ(code, 0) << screen;
  // Under the heading and the two ports' lines, redrawn with them: four lines go back up each
  // time.
  EXPECT_NE(screen.find("spool: 0 waiting"), std::string::npos) << screen;
  EXPECT_NE(screen.find("\033[4A"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("\033[3A"), std::string::npos) << "the spool line was not counted";
  EXPECT_EQ(CheckExactlyOnce("t_table").size(), 2u);
}

TEST(DatabaseStation, HelpNamesTheDatabaseOptions) {
  ChildProcess help(ZELMARIND_CLI, {"--help"});
  std::string out;
  ASSERT_EQ(help.Wait(10s, &out), 0);
  for (const char* text : {"--log postgresql://", "--station NAME", "--schema NAME",
                           "--report SOURCE", "--since TIME", "PGPASSFILE"})
    EXPECT_NE(out.find(text), std::string::npos) << text;
}

}  // namespace
