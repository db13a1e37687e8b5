#include "station/result_database.h"

#include <sys/random.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "station/pg_connection.h"

namespace zelmarind::station {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kBatch = 200;  // rows per INSERT; 16 parameters each

// Creates the schema when missing, under a transaction-scoped advisory lock: two stations
// starting at once would otherwise race in CREATE … IF NOT EXISTS, which can fail on the
// catalogue's unique index. False with `error`; `newer` when the schema is of a later program.
bool EnsureSchema(PgConnection& db, const std::string& schema, const std::atomic<bool>& give_up,
                  bool& newer, std::string& error, Language language) {
  newer = false;
  const std::string s = Quoted(schema);
  if (!db.Exec("BEGIN", {}, give_up, error))
    return false;
  auto fail = [&] {
    std::string ignored;
    if (db.connected())
      db.Exec("ROLLBACK", {}, give_up, ignored);
    return false;
  };
  if (!db.Exec("SELECT pg_advisory_xact_lock(hashtext($1))", {"zelmarind schema " + schema},
               give_up, error))
    return fail();
  PGresult* res = nullptr;
  if (!db.Exec("SELECT to_regclass($1) IS NOT NULL", {s + ".schema_version"}, give_up, error, &res))
    return fail();
  const bool exists = res != nullptr && PQntuples(res) == 1 && PQgetvalue(res, 0, 0)[0] == 't';
  PQclear(res);
  int version = 0;
  if (exists) {
    res = nullptr;
    if (!db.Exec("SELECT coalesce(max(version), 0) FROM " + s + ".schema_version", {}, give_up,
                 error, &res))
      return fail();
    version = res != nullptr && PQntuples(res) == 1 ? std::atoi(PQgetvalue(res, 0, 0)) : 0;
    PQclear(res);
  }
  if (version > kSchemaVersion) {
    newer = true;
    error = Fill(Tr(language,
                    "Схема базы {0} версии {1}, новее, чем у этой программы ({2}): обновите "
                    "zelmarind-cli на этой станции или пишите в другую --schema"),
                 {schema, std::to_string(version), std::to_string(kSchemaVersion)});
    return fail();
  }
  if (version < kSchemaVersion) {
    const std::string ddl =
        "CREATE SCHEMA IF NOT EXISTS " + s + ";" + "CREATE TABLE IF NOT EXISTS " + s +
        ".schema_version (version integer NOT NULL);"
        "CREATE TABLE IF NOT EXISTS " +
        s +
        ".results (key text NOT NULL, time timestamptz NOT NULL, station text NOT NULL,"
        " host text NOT NULL, port text NOT NULL, device text NOT NULL, unit bigint NOT NULL,"
        " image_path text NOT NULL, image_size bigint NOT NULL, image_sum text NOT NULL,"
        " image_version text NOT NULL, result text NOT NULL, exit_code integer NOT NULL,"
        " frames bigint NOT NULL, retries bigint NOT NULL, seconds double precision NOT NULL,"
        " stored timestamptz NOT NULL DEFAULT clock_timestamp());"
        "CREATE UNIQUE INDEX IF NOT EXISTS results_key ON " +
        s + ".results (key);" + "CREATE INDEX IF NOT EXISTS results_time ON " + s +
        ".results (time);" + "DELETE FROM " + s + ".schema_version;" + "INSERT INTO " + s +
        ".schema_version VALUES (" + std::to_string(kSchemaVersion) + ");";
    if (!db.Exec(ddl, {}, give_up, error))
      return fail();
  }
  return db.Exec("COMMIT", {}, give_up, error);
}

// The 16 values of a spooled line in the table's column order; false for a line that is not a
// row (a partial line left by a crash).
bool RowValues(const std::string& line, std::vector<std::string>& out) {
  const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("key") || !j.contains("image"))
    return false;
  try {
    const auto& image = j.at("image");
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", j.at("seconds").get<double>());
    for (std::string v :
         {j.at("key").get<std::string>(), j.at("time").get<std::string>(),
          j.at("station").get<std::string>(), j.at("host").get<std::string>(),
          j.at("port").get<std::string>(), j.at("device").get<std::string>(),
          std::to_string(j.at("unit").get<std::uint64_t>()), image.at("path").get<std::string>(),
          std::to_string(image.at("size").get<std::uint64_t>()), image.at("sum").get<std::string>(),
          image.at("version").get<std::string>(), j.at("result").get<std::string>(),
          std::to_string(j.at("exit_code").get<int>()),
          std::to_string(j.at("frames").get<std::uint64_t>()),
          std::to_string(j.at("retries").get<std::uint64_t>()), std::string(seconds)})
      out.push_back(std::move(v));
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  return true;
}

// Inserts the rows of `lines` in one transaction; rows already there are left as they are.
bool InsertLines(PgConnection& db, const std::string& schema, const std::vector<std::string>& lines,
                 const std::atomic<bool>& give_up, std::string& error) {
  std::vector<std::string> params;
  std::string sql = "INSERT INTO " + Quoted(schema) +
                    ".results (key, time, station, host, port, device, unit, image_path,"
                    " image_size, image_sum, image_version, result, exit_code, frames, retries,"
                    " seconds) VALUES ";
  std::size_t rows = 0;
  for (const std::string& line : lines) {
    std::vector<std::string> values;
    if (!RowValues(line, values))
      continue;
    sql += rows > 0 ? ",(" : "(";
    for (std::size_t i = 0; i < values.size(); ++i) {
      params.push_back(std::move(values[i]));
      sql += (i > 0 ? ",$" : "$") + std::to_string(params.size());
    }
    sql += ")";
    ++rows;
  }
  if (rows == 0)
    return true;
  sql += " ON CONFLICT (key) DO NOTHING";
  return db.Exec(sql, params, give_up, error);
}

// Now, local time in ISO 8601 with milliseconds and the offset: "2026-12-16T03:04:05.123+01:00".
std::string PreciseLocalTime() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::tm local{};
  ::localtime_r(&now.tv_sec, &local);
  char stamp[40];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  const long offset = local.tm_gmtoff;
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  char rest[48];
  std::snprintf(rest, sizeof rest, ".%03ld%c%02ld:%02ld", now.tv_nsec / 1000000,
                offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return std::string(stamp) + rest;
}

std::string RandomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  std::size_t got = 0;
  while (got < bytes) {
    const ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n <= 0 && errno != EINTR)
      break;
    if (n > 0)
      got += static_cast<std::size_t>(n);
  }
  std::string hex;
  char two[3];
  for (unsigned char c : raw) {
    std::snprintf(two, sizeof two, "%02x", c);
    hex += two;
  }
  return hex;
}

}  // namespace

DatabaseLog::DatabaseLog(Settings settings)
    : s_(std::move(settings)),
      masked_(MaskUri(s_.uri)),
      db_(std::make_unique<PgConnection>(s_.language)) {}

DatabaseLog::~DatabaseLog() {
  Close(0ms);
}

int DatabaseLog::Open(std::string& error, std::string& notice) {
  if (const std::string why = CheckDatabaseUri(s_.uri, s_.language); !why.empty()) {
    error = why;
    return 4;
  }
  if (!ValidSchemaName(s_.schema)) {
    error = Fill(Tr(s_.language,
                    "--schema должно быть именем из строчных букв (буквы a-z, цифры "
                    "и _, не длиннее 63): {0}"),
                 {s_.schema});
    return 4;
  }
  // A weaker TLS mode chosen on purpose for a remote host: said once, with the first notices.
  if (std::string tls = TlsNotice(ResolveDestination(s_.uri, s_.schema), s_.language); !tls.empty())
    Notice(std::move(tls));
  key_prefix_ = RandomHex(12);
  if (!spool_.Open(s_.spool_folder, key_prefix_, error, s_.language))
    return 4;
  orphans_ = TakeOrphanSpools(s_.spool_folder);
  std::size_t orphan_rows = 0;
  for (const OrphanSpool& o : orphans_)
    orphan_rows += o.lines.size();
  orphan_rows_ = orphan_rows;

  std::string why;
  switch (db_->Connect(s_.uri, give_up_, why)) {
    case PgConnection::Outcome::Refused:
      error = why;
      return 4;
    case PgConnection::Outcome::Unreachable:
      notice = Fill(Tr(s_.language,
                       "База {0} недоступна ({1}); результаты копятся в очереди {2} "
                       "и уйдут, как только она ответит"),
                    {masked_, why, spool_.path()});
      down_said_ = true;
      break;
    case PgConnection::Outcome::Connected: {
      bool newer = false;
      if (!EnsureSchema(*db_, s_.schema, give_up_, newer, why, s_.language)) {
        if (newer || db_->connected()) {
          // A newer schema, or the server refused the creation (no right to create): the
          // station cannot log, and says so before writing any unit.
          error = newer ? why
                        : Fill(Tr(s_.language, "Не удаётся создать схему {0} в базе {1}: {2}"),
                               {s_.schema, masked_, why});
          return 4;
        }
        notice = Fill(Tr(s_.language,
                         "Связь с базой {0} потеряна ({1}); результаты копятся в "
                         "очереди {2}"),
                      {masked_, why, spool_.path()});
        down_said_ = true;
      } else {
        schema_ready_ = true;
      }
      break;
    }
  }
  pending_ = true;  // the orphans, at once
  sender_ = std::thread([this] { SenderLoop(); });
  return 0;
}

bool DatabaseLog::Append(const std::string& log_line, std::string& error) {
  nlohmann::json row = nlohmann::json::parse(log_line, nullptr, false);
  if (row.is_discarded() || !row.is_object()) {
    error = Fill(Tr(s_.language, "Не удаётся сделать строку базы из {0}"), {log_line});
    return false;
  }
  row["key"] = key_prefix_ + "-" + std::to_string(++next_unit_);
  row["station"] = s_.station;
  // Rows of one second from several ports keep their order, and the time from a unit's end to
  // its row's commit can be measured.
  row["time"] = PreciseLocalTime();
  if (!spool_.Append(row.dump(), error))
    return false;
  {
    const std::lock_guard lock(mutex_);
    pending_ = true;
  }
  wake_.notify_one();
  return true;
}

std::size_t DatabaseLog::depth() const {
  return spool_.depth() + orphan_rows_.load();
}

std::vector<std::string> DatabaseLog::TakeNotices() {
  const std::lock_guard lock(mutex_);
  return std::exchange(notices_, {});
}

std::string DatabaseLog::Lost(const std::string& why) const {
  return Fill(Tr(s_.language, "Связь с базой {0} потеряна ({1}); результаты копятся в очереди"),
              {masked_, why});
}

void DatabaseLog::Notice(std::string text) {
  const std::lock_guard lock(mutex_);
  notices_.push_back(std::move(text));
}

bool DatabaseLog::SendSome() {
  std::string why;
  if (!db_->connected()) {
    if (db_->Connect(s_.uri, give_up_, why) != PgConnection::Outcome::Connected) {
      if (!down_said_)
        Notice(Lost(why));
      down_said_ = true;
      return false;
    }
  }
  if (!schema_ready_) {
    bool newer = false;
    if (!EnsureSchema(*db_, s_.schema, give_up_, newer, why, s_.language)) {
      if (!down_said_ || newer)
        Notice(newer ? Fill(Tr(s_.language, "{0}; результаты остаются в очереди"), {why})
                     : Fill(Tr(s_.language, "Не удаётся пользоваться базой {0} ({1})"),
                            {masked_, why}));
      down_said_ = true;
      db_->Drop();
      return false;
    }
    schema_ready_ = true;
  }
  auto lost = [&] {
    if (!down_said_)
      Notice(Lost(why));
    down_said_ = true;
    db_->Drop();
    return false;
  };
  // The oldest first: spools taken over from earlier stations, then this station's own.
  while (!orphans_.empty()) {
    OrphanSpool& o = orphans_.front();
    while (!o.lines.empty()) {
      const auto n = std::min(kBatch, o.lines.size());
      const auto batch_end = o.lines.begin() + static_cast<std::ptrdiff_t>(n);
      if (!InsertLines(*db_, s_.schema, std::vector<std::string>(o.lines.begin(), batch_end),
                       give_up_, why))
        return lost();
      o.lines.erase(o.lines.begin(), batch_end);
      orphan_rows_ -= n;
    }
    // Removed while still locked, so no other station can be halfway through sending it.
    ::unlink(o.path.c_str());
    orphans_.erase(orphans_.begin());
  }
  for (;;) {
    std::uint64_t end = 0;
    const std::vector<std::string> lines = spool_.Pending(kBatch, end);
    if (lines.empty())
      break;
    if (!InsertLines(*db_, s_.schema, lines, give_up_, why))
      return lost();
    spool_.Trim(end, lines.size());
  }
  if (down_said_)
    Notice(Fill(Tr(s_.language, "База {0} снова отвечает; очередь отправлена"), {masked_}));
  down_said_ = false;
  return true;
}

void DatabaseLog::SenderLoop() {
  bool healthy = true;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (healthy) {
        wake_.wait(lock, [this] { return pending_ || stopping_; });
      } else {
        wake_.wait_for(lock, s_.retry, [this] { return kick_; });
      }
      kick_ = false;
      if (stopping_ && (Clock::now() >= stop_by_ || (healthy && !pending_)))
        return;
      pending_ = false;
    }
    healthy = SendSome();
  }
}

std::string DatabaseLog::Close(std::chrono::milliseconds grace) {
  if (!sender_.joinable())
    return {};
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    kick_ = true;
    pending_ = true;  // one more round for what came last
    stop_by_ = Clock::now() + grace;
  }
  wake_.notify_one();
  // A hung server must not hold the station past its grace: the sender's waits end early.
  std::thread watchdog;
  std::mutex m;
  std::condition_variable cv;
  bool joined = false;
  watchdog = std::thread([&] {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, grace, [&] { return joined; }))
      give_up_ = true;
  });
  sender_.join();
  {
    const std::lock_guard lock(m);
    joined = true;
  }
  cv.notify_one();
  watchdog.join();
  const std::size_t left = depth();
  if (left == 0)
    return {};
  return Fill(Trn(s_.language, "{0} результат ждёт в очереди {1}; его отправит следующая станция",
                  "{0} результата ждут в очереди {1}; их отправит следующая станция",
                  "{0} результатов ждут в очереди {1}; их отправит следующая станция", left),
              {std::to_string(left), spool_.path()});
}

}  // namespace zelmarind::station
