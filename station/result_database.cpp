/*
 * Moves unit results into a PostgreSQL table by way of a spool, so that writing a unit does not
 * depend on the server. DatabaseLog::Open checks the settings, opens the spool and tries the
 * server once, then starts a sender thread; Append gives a result its key, puts it in the spool
 * and wakes that thread. The sender connects, prepares the schema and inserts in batches, and a
 * batch leaves the queue after the server has accepted it, so a broken connection leads to a
 * repeat that the unique key makes harmless. Close allows the sender a last round within a grace
 * period and tells how many rows stay behind. ReadDatabaseTotals stands apart from the sender and
 * reads sums over a connection of its own.
 */
#include "station/result_database.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/random.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

namespace zelmarind::station {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The server ends a statement after this long; the client gives up a little later, since a
// server that hangs (stopped, or a listener that never answers) enforces nothing.
constexpr auto kStatementTimeout = 5s;
constexpr auto kClientTimeout = 8s;
constexpr auto kDefaultConnectTimeout = "5";
// 200 rows of 16 values make 3200 parameters, well under the 65535 that one PostgreSQL statement
// can carry; a new column or a larger batch must keep the product below that.
constexpr std::size_t kBatch = 200;  // rows per INSERT; 16 parameters each

// Runs of blanks, tabs and line breaks become one space, and blanks at either end go:
// "failed:\n\trefused \n" gives "failed: refused". A null text gives an empty string.
std::string OnOneLine(const char* text) {
  std::string s = text != nullptr ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
    s.pop_back();
  // libpq's messages run over several lines, the later ones indented with a tab.
  std::string out;
  for (const char c : s) {
    const bool blank = c == '\n' || c == '\t' || c == ' ';
    if (!blank || (!out.empty() && out.back() != ' '))
      out += blank ? ' ' : c;
  }
  return out;
}

// Inner quotes are not doubled, so the name must have passed ValidSchemaName, which admits none.
// The quotes let a reserved word such as "user" serve as a schema name.
std::string Quoted(const std::string& schema) {
  return "\"" + schema + "\"";
}

}  // namespace

bool IsDatabaseUri(const std::string& text) {
  // rfind with position 0 can match just at the start, so this is a prefix test that does not
  // search the rest of the text.
  return text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0;
}

std::string MaskUri(const std::string& uri) {
  std::string out = uri;
  const std::size_t scheme = out.find("://");
  if (scheme == std::string::npos)
    return out;
  const std::size_t start = scheme + 3;
  // User, password and host end at the first '/' or '?'. Without that bound, an '@' further on in
  // the path or the parameters would be taken for the end of the password.
  const std::size_t end = std::min(out.find_first_of("/?", start), out.size());
  // Searched backwards from the end, so that with several '@' the last one divides the password
  // from the host.
  const std::size_t at = out.rfind('@', end);
  if (at != std::string::npos && at >= start) {
    const std::size_t colon = out.find(':', start);
    // A colon after the '@' introduces the port, as in "bob@db:5432", and must stay readable.
    if (colon != std::string::npos && colon < at)
      out.replace(colon + 1, at - colon - 1, "***");
  }
  // A password given as a parameter: "?password=…" or "&password=…".
  for (std::size_t p = out.find("password=", 0); p != std::string::npos;
       p = out.find("password=", p + 1)) {
    // The name must begin right after '?' or '&'; otherwise "password=" inside a longer word or a
    // value would match.
    if (p == 0 || (out[p - 1] != '?' && out[p - 1] != '&'))
      continue;
    const std::size_t value = p + 9;
    // The value runs to the next '&' or the end of the text, so the parameters after it are kept.
    const std::size_t stop = std::min(out.find('&', value), out.size());
    out.replace(value, stop - value, "***");
  }
  return out;
}

// Returns an empty string for a usable URI, else the message for the operator. It makes no
// connection, so it can run before anything else is opened.
std::string CheckDatabaseUri(const std::string& uri, Language language) {
  char* message = nullptr;
  // PQconninfoParse fills in what the string itself says and adds no defaults, so a password from
  // the environment or a password file does not count as given here.
  PQconninfoOption* options = PQconninfoParse(uri.c_str(), &message);
  if (options == nullptr) {
    std::string why =
        message != nullptr ? OnOneLine(message) : std::string(Tr(language, "не хватает памяти"));
    // The message was allocated by libpq and must be released by libpq; it is copied into `why`
    // first. A null message means that memory ran out.
    PQfreemem(message);
    return Fill(Tr(language, "URI базы {0} непригоден: {1}"), {MaskUri(uri), why});
  }
  bool password = false;
  std::string bad_port;
  // The array ends with an entry whose keyword is null; options the URI does not mention have a
  // null value. Commas pass the port check because libpq takes a list for several hosts:
  // "5432,5433" is accepted, "54x2" is not.
  for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (std::strcmp(o->keyword, "password") == 0 && o->val != nullptr && o->val[0] != '\0')
      password = true;
    // libpq checks the port only when it connects, and a failed connection looks like a
    // database away, which would have the station spool for ever: a typo must stop it now.
    if (std::strcmp(o->keyword, "port") == 0 && o->val != nullptr &&
        std::string(o->val).find_first_not_of("0123456789,") != std::string::npos)
      bad_port = o->val;
  }
  PQconninfoFree(options);
  // With both troubles present, the password message below is the one given.
  if (!bad_port.empty() && !password)
    return Fill(Tr(language, "URI базы {0} непригоден: порт \"{1}\" не число"),
                {MaskUri(uri), bad_port});
  if (password) {
    // Every user of the machine can read a command line through /proc.
    return Fill(Tr(language,
                   "URI базы {0} содержит пароль, а командную строку может прочитать любой "
                   "пользователь. Храните пароль в файле паролей (~/.pgpass или файл, который "
                   "называет PGPASSFILE) или в файле служб (PGSERVICEFILE, ~/.pg_service.conf) "
                   "и укажите вместо URI postgresql:///?service=ИМЯ."),
                {MaskUri(uri)});
  }
  return {};
}

// PostgreSQL cuts identifiers at 63 bytes, so a longer name would silently become another one.
// "line_2" passes; "2line" and "Line" do not.
bool ValidSchemaName(const std::string& name) {
  if (name.empty() || name.size() > 63)
    return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool ok = (c >= 'a' && c <= 'z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok)
      return false;
  }
  return true;
}

// One connection with deadlines on everything, so that a hung server costs the sender time
// and never the station. Owned by one thread at a time.
class PgConnection {
 public:
  // Unreachable is a state to wait out, while Refused means that the server or its login rules
  // turned the role away. DatabaseLog::Open stops the start on Refused and goes on with the spool
  // on Unreachable.
  enum class Outcome { Connected, Unreachable, Refused };

  explicit PgConnection(Language language) : language_(language) {}
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;
  ~PgConnection() { Drop(); }

  // Tells whether a connection is held, without asking libpq for its state. Exec drops the
  // connection on failures other than a refused statement, so after a failed Exec `true` means
  // that the server answered and said no.
  bool connected() const { return conn_ != nullptr; }
  void Drop() {
    if (conn_ != nullptr)
      PQfinish(conn_);
    conn_ = nullptr;
  }

  // `give_up` cuts any wait short (the station is closing).
  Outcome Connect(const std::string& uri, const std::atomic<bool>& give_up, std::string& error) {
    // Whatever was open goes first; conn_ then stays null until the new connection is established,
    // so the failure paths below finish the local `conn` themselves.
    Drop();
    // Defaults first: what the URI (or PGCONNECT_TIMEOUT) says wins, as libpq takes the last.
    std::vector<const char*> keys{"application_name"};
    std::vector<const char*> values{"zelmarind-cli"};
    if (std::getenv("PGCONNECT_TIMEOUT") == nullptr) {
      keys.push_back("connect_timeout");
      values.push_back(kDefaultConnectTimeout);
    }
    // The final 1 passed to PQconnectStartParams makes libpq expand the dbname value as a whole
    // connection string. It stands after the defaults so that its own settings override them, and
    // the two lists must stay equal in length and end in null.
    keys.push_back("dbname");
    values.push_back(uri.c_str());
    keys.push_back(nullptr);
    values.push_back(nullptr);
    PGconn* conn = PQconnectStartParams(keys.data(), values.data(), 1);
    if (conn == nullptr) {
      error = Tr(language_, "не хватает памяти");
      return Outcome::Unreachable;
    }

    // libpq enforces connect_timeout only in its blocking calls: this loop keeps it itself.
    int seconds = 5;
    // Asks libpq for the settings in force after URI, environment and defaults are merged, so the
    // deadline follows whichever source won. A value of 1 is raised to 2 seconds; 5 holds when
    // none is found.
    if (PQconninfoOption* info = PQconninfo(conn)) {
      for (const PQconninfoOption* o = info; o->keyword != nullptr; ++o) {
        if (std::strcmp(o->keyword, "connect_timeout") == 0 && o->val != nullptr)
          seconds = std::max(2, std::atoi(o->val));
      }
      PQconninfoFree(info);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    bool answered = false;  // the server took part: what failed after that was its refusal
    // libpq's protocol for a non-blocking connect starts as if PQconnectPoll had just asked to
    // write, so the first wait is for a writable socket.
    PostgresPollingStatusType poll_status = PGRES_POLLING_WRITING;
    while (PQstatus(conn) != CONNECTION_BAD) {
      if (poll_status == PGRES_POLLING_OK)
        break;
      const ConnStatusType st = PQstatus(conn);
      // Sampled before each PQconnectPoll and never reset, because a failed poll leaves the status
      // at CONNECTION_BAD, which no longer shows how far the connection had come.
      answered = answered || st == CONNECTION_AWAITING_RESPONSE || st == CONNECTION_AUTH_OK;
      const short events = poll_status == PGRES_POLLING_READING ? POLLIN : POLLOUT;
      if (!Wait(conn, events, deadline, give_up)) {
        error = NoAnswer(seconds);
        PQfinish(conn);
        return Outcome::Unreachable;
      }
      poll_status = PQconnectPoll(conn);
      if (poll_status == PGRES_POLLING_FAILED)
        break;
    }
    if (PQstatus(conn) != CONNECTION_OK) {
      error = OnOneLine(PQerrorMessage(conn));
      // A server that wants a password nobody supplied is also a refusal: waiting and trying again
      // would not supply one.
      const bool refused = answered || PQconnectionNeedsPassword(conn) != 0;
      if (refused) {
        // Host and user are read, and the error text is copied, before PQfinish, which frees the
        // strings they point to.
        const char* host = PQhost(conn);
        const char* user = PQuser(conn);
        error = Fill(Tr(language_, "База на узле {0} не впустила роль \"{1}\": {2}"),
                     {host != nullptr ? host : "?", user != nullptr ? user : "?", error});
      }
      PQfinish(conn);
      return refused ? Outcome::Refused : Outcome::Unreachable;
    }
    // From here PQflush reports unsent data instead of blocking, which the deadline in Exec relies
    // on.
    PQsetnonblocking(conn, 1);
    conn_ = conn;
    // A bare number means milliseconds to PostgreSQL, so 5s is sent as 5000.
    const std::string timeout =
        "SET statement_timeout = " +
        std::to_string(std::chrono::milliseconds(kStatementTimeout).count());
    // Exec works on conn_, so that is set beforehand. A server that refuses the setting leaves the
    // connection open, hence the Drop: no connection is used without the statement limit.
    if (!Exec(timeout, {}, give_up, error)) {
      Drop();
      return Outcome::Unreachable;
    }
    return Outcome::Connected;
  }

  // Runs one statement with text parameters; false with `error` on any failure, after which
  // the connection is dropped unless the server merely refused the statement.
  bool Exec(const std::string& sql, const std::vector<std::string>& params,
            const std::atomic<bool>& give_up, std::string& error, PGresult** keep = nullptr) {
    if (conn_ == nullptr) {
      error = Tr(language_, "нет соединения");
      return false;
    }
    // These pointers refer into `params`, which must stay unchanged until the statement has been
    // sent.
    std::vector<const char*> values;
    for (const std::string& p : params)
      values.push_back(p.c_str());
    // Without parameters the simple protocol is used, which accepts several statements in one
    // string, as the DDL in EnsureSchema needs; the form with parameters takes a single statement.
    // Null types let the server infer each one from its place, and the last 0 asks for results as
    // text.
    const int sent = params.empty()
                         ? PQsendQuery(conn_, sql.c_str())
                         : PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(params.size()),
                                             nullptr, values.data(), nullptr, nullptr, 0);
    if (sent == 0) {
      error = OnOneLine(PQerrorMessage(conn_));
      Drop();
      return false;
    }
    // One deadline covers sending and all results together, so a server that answers in small
    // pieces cannot stretch it.
    const auto deadline = Clock::now() + kClientTimeout;
    for (;;) {
      // PQflush gives 0 when everything is out, 1 when data is left and -1 on failure.
      const int flushed = PQflush(conn_);
      if (flushed < 0) {
        error = OnOneLine(PQerrorMessage(conn_));
        Drop();
        return false;
      }
      if (flushed == 0)
        break;
      // Readiness to read counts too: a server that is itself blocked on sending would stop taking
      // our data, and both sides would wait until the deadline.
      if (!Wait(conn_, POLLOUT | POLLIN, deadline, give_up)) {
        error = NoAnswer(kClientTimeout.count());
        Drop();
        return false;
      }
      PQconsumeInput(conn_);
    }
    bool ok = true;
    bool server_refused = false;
    // Results must be fetched until PQgetResult gives null, after an error as well; libpq accepts
    // no new command before that.
    for (;;) {
      // PQgetResult blocks while libpq is busy, so input is gathered here first, under the
      // deadline.
      while (PQisBusy(conn_) != 0) {
        if (!Wait(conn_, POLLIN, deadline, give_up)) {
          error = NoAnswer(kClientTimeout.count());
          Drop();
          return false;
        }
        if (PQconsumeInput(conn_) == 0) {
          error = OnOneLine(PQerrorMessage(conn_));
          Drop();
          return false;
        }
      }
      PGresult* res = PQgetResult(conn_);
      if (res == nullptr)
        break;
      const ExecStatusType st = PQresultStatus(res);
      if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
        // The first error is kept, since later ones tend to be its consequences.
        if (ok)
          error = OnOneLine(PQresultErrorMessage(res));
        ok = false;
        // PGRES_FATAL_ERROR is also the status of an ordinary SQL error; the connection status
        // tells a refused statement from a broken line.
        server_refused = st == PGRES_FATAL_ERROR && PQstatus(conn_) == CONNECTION_OK;
      }
      // The first result with rows goes to the caller, who must release it with PQclear and must
      // pass a pointer set to null. Results not handed over are freed here.
      if (keep != nullptr && ok && st == PGRES_TUPLES_OK && *keep == nullptr)
        *keep = res;
      else
        PQclear(res);
    }
    if (!ok && !server_refused)
      Drop();
    return ok;
  }

 private:
  // True means that the socket has something to report, an error or a hang-up included; the libpq
  // call that follows finds out which. False means that the time is up, give_up was set or poll
  // failed.
  static bool Wait(PGconn* conn, short events, Clock::time_point deadline,
                   const std::atomic<bool>& give_up) {
    for (;;) {
      if (give_up.load())
        return false;
      // The cast rounds down, so less than a millisecond left counts as expired.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0)
        return false;
      // In slices, so that a station closing does not wait out a hung server.
      pollfd p{PQsocket(conn), events, 0};
      // With 8000 ms left a slice is 100 ms, with 40 ms left it is 40, so give_up is noticed
      // within about a tenth of a second. A timed-out slice or a signal goes round again.
      const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
      if (n > 0)
        return true;
      if (n < 0 && errno != EINTR)
        return false;
    }
  }

  std::string NoAnswer(long long seconds) const {
    return Fill(Tr(language_, "нет ответа за {0} с"), {std::to_string(seconds)});
  }

  Language language_;
  PGconn* conn_ = nullptr;
};

namespace {

// Creates the schema when missing, under a transaction-scoped advisory lock: two stations
// starting at once would otherwise race in CREATE … IF NOT EXISTS, which can fail on the
// catalogue's unique index. False with `error`; `newer` when the schema is of a later program.
bool EnsureSchema(PgConnection& db, const std::string& schema, const std::atomic<bool>& give_up,
                  bool& newer, std::string& error, Language language) {
  newer = false;
  // The schema name cannot be a statement parameter, so the quoted name is built into the SQL
  // text.
  const std::string s = Quoted(schema);
  if (!db.Exec("BEGIN", {}, give_up, error))
    return false;
  // Ends the transaction on a connection that still lives, which also frees the advisory lock. The
  // outcome of ROLLBACK goes to `ignored`, so `error` keeps the first cause, and the caller can
  // still ask connected() to tell a refusal from a lost line.
  auto fail = [&] {
    std::string ignored;
    if (db.connected())
      db.Exec("ROLLBACK", {}, give_up, ignored);
    return false;
  };
  // The key is derived from the schema name, so stations using the same schema wait for each
  // other. The end of the transaction releases the lock.
  if (!db.Exec("SELECT pg_advisory_xact_lock(hashtext($1))", {"zelmarind schema " + schema},
               give_up, error))
    return fail();
  PGresult* res = nullptr;
  // to_regclass gives NULL for a missing table, where selecting from it would raise an error and
  // abort the transaction.
  if (!db.Exec("SELECT to_regclass($1) IS NOT NULL", {s + ".schema_version"}, give_up, error, &res))
    return fail();
  const bool exists = res != nullptr && PQntuples(res) == 1 && PQgetvalue(res, 0, 0)[0] == 't';
  PQclear(res);
  // 0 stands for a schema without a version table or with an empty one; both lead to the creation
  // below.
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
    // The connection survives this failure, so callers need `newer` to recognise it.
    return fail();
  }
  if (version < kSchemaVersion) {
    // DDL is transactional in PostgreSQL, so a failure partway leaves nothing behind. IF NOT
    // EXISTS keeps existing tables exactly as they are and alters no columns. The unique index on
    // key is what ON CONFLICT (key) in InsertLines depends on, and the version table ends up with
    // a single row.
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
  // Reached also when the schema was already current; the commit then merely releases the advisory
  // lock.
  return db.Exec("COMMIT", {}, give_up, error);
}

// The 16 values of a spooled line in the table's column order; false for a line that is not a
// row (a partial line left by a crash).
bool RowValues(const std::string& line, std::vector<std::string>& out) {
  // The final false makes a syntax error yield a discarded value instead of an exception.
  const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("key") || !j.contains("image"))
    return false;
  try {
    const auto& image = j.at("image");
    char seconds[32];
    // Three decimals, so 12.34567 is stored as 12.346.
    std::snprintf(seconds, sizeof seconds, "%.3f", j.at("seconds").get<double>());
    // The order must match the column list in InsertLines. The whole list is built before the
    // first push_back, so a missing field or a wrong type throws while `out` is still untouched.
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
    // A line that is no row is skipped and the call can still succeed, so the caller removes it
    // along with its batch; otherwise one broken line would hold up the queue for good.
    if (!RowValues(line, values))
      continue;
    sql += rows > 0 ? ",(" : "(";
    for (std::size_t i = 0; i < values.size(); ++i) {
      params.push_back(std::move(values[i]));
      // Numbered by the parameters gathered so far: the first row takes $1 to $16, the second $17
      // to $32.
      sql += (i > 0 ? ",$" : "$") + std::to_string(params.size());
    }
    sql += ")";
    ++rows;
  }
  // VALUES with no rows would be a syntax error. Success lets the caller discard a batch that held
  // no usable line.
  if (rows == 0)
    return true;
  // If the line breaks after the commit but before its answer arrives, the same batch is sent
  // again; rows already stored are then passed over by their key.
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
  // Sign and size are handled apart, since division and remainder of a negative offset would both
  // be negative: -12600 seconds give 210 minutes and the text "-03:30".
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  char rest[48];
  std::snprintf(rest, sizeof rest, ".%03ld%c%02ld:%02ld", now.tv_nsec / 1000000,
                offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return std::string(stamp) + rest;
}

// Two hex digits for each byte, so 12 bytes give 24 characters.
std::string RandomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  std::size_t got = 0;
  while (got < bytes) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from what has arrived.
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

bool ReadDatabaseTotals(const std::string& uri, const std::string& schema, double since,
                        std::vector<KindTotals>& totals, std::string& error, Language language) {
  // The checks come before the connection and before the schema name is built into SQL.
  if (const std::string why = CheckDatabaseUri(uri, language); !why.empty()) {
    error = why;
    return false;
  }
  if (!ValidSchemaName(schema)) {
    error = Tr(language, "--schema должно быть именем из строчных букв: буквы a-z, цифры и _");
    return false;
  }
  // Nobody cancels this read; the connect and client deadlines are what bound it.
  const std::atomic<bool> never{false};
  PgConnection db(language);
  if (db.Connect(uri, never, error) != PgConnection::Outcome::Connected) {
    error = Fill(Tr(language, "Не удаётся прочитать базу {0}: {1}"), {MaskUri(uri), error});
    return false;
  }
  char since_text[64];
  std::snprintf(since_text, sizeof since_text, "%.6f", since);
  PGresult* res = nullptr;
  // `time` is the end of a unit, so subtracting its seconds gives its start. There is one row for
  // each combination of station, port and result. The schema is not created here, so a database
  // without it is reported as an error.
  if (!db.Exec("SELECT station, port, result, count(*),"
               " percentile_cont(0.5) WITHIN GROUP (ORDER BY seconds), max(seconds),"
               " min(extract(epoch FROM time) - seconds), max(extract(epoch FROM time)) FROM " +
                   Quoted(schema) +
                   ".results WHERE time >= to_timestamp($1) GROUP BY station, port, result",
               {since_text}, never, error, &res)) {
    error = Fill(Tr(language, "Не удаётся прочитать базу {0}: {1}"), {MaskUri(uri), error});
    return false;
  }
  const int n = res != nullptr ? PQntuples(res) : 0;
  for (int i = 0; i < n; ++i) {
    // Column numbers follow the SELECT list above. Entries are added to whatever `totals` already
    // holds.
    KindTotals t;
    t.station = PQgetvalue(res, i, 0);
    t.port = PQgetvalue(res, i, 1);
    t.result = PQgetvalue(res, i, 2);
    t.units = std::strtoull(PQgetvalue(res, i, 3), nullptr, 10);
    t.median_seconds = std::strtod(PQgetvalue(res, i, 4), nullptr);
    t.slowest_seconds = std::strtod(PQgetvalue(res, i, 5), nullptr);
    t.first_start = std::strtod(PQgetvalue(res, i, 6), nullptr);
    t.last_end = std::strtod(PQgetvalue(res, i, 7), nullptr);
    totals.push_back(std::move(t));
  }
  PQclear(res);
  return true;
}

DatabaseLog::DatabaseLog(Settings settings)
    : s_(std::move(settings)),
      masked_(MaskUri(s_.uri)),
      db_(std::make_unique<PgConnection>(s_.language)) {}

DatabaseLog::~DatabaseLog() {
  // With no grace the sender's waits are cut at once. After an explicit Close this does nothing,
  // as the thread is already joined.
  Close(0ms);
}

// Returns 0 to go on and 4 to stop the start. A server that cannot be reached still gives 0 with
// `notice` filled, since the spool takes the results meanwhile.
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
  // Random for each run, so the unit numbers in Append can start at 1 every time without meeting
  // the keys of another run or station.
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
      // Records that the operator has been told, so SendSome does not repeat it each retry and
      // does announce the return of the database.
      down_said_ = true;
      break;
    case PgConnection::Outcome::Connected: {
      bool newer = false;
      if (!EnsureSchema(*db_, s_.schema, give_up_, newer, why, s_.language)) {
        // A lost connection was dropped inside Exec, so one that is still held means the server
        // itself refused.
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
  // Set without the mutex, which is sound because the sender thread does not exist yet.
  pending_ = true;  // the orphans, at once
  // Started last: from here on the connection and the orphan list are worked on by the sender, and
  // the code above is done with both.
  sender_ = std::thread([this] { SenderLoop(); });
  return 0;
}

bool DatabaseLog::Append(const std::string& log_line, std::string& error) {
  nlohmann::json row = nlohmann::json::parse(log_line, nullptr, false);
  if (row.is_discarded() || !row.is_object()) {
    error = Fill(Tr(s_.language, "Не удаётся сделать строку базы из {0}"), {log_line});
    return false;
  }
  // The key is fixed before the row is spooled, so every repeat of the row carries the same one. A
  // failed spool write uses up a number, which leaves a gap but no duplicate.
  row["key"] = key_prefix_ + "-" + std::to_string(++next_unit_);
  row["station"] = s_.station;
  // Rows of one second from several ports keep their order, and the time from a unit's end to
  // its row's commit can be measured.
  row["time"] = PreciseLocalTime();
  // Spooled before the sender is woken, so the row is there to be found when it looks.
  if (!spool_.Append(row.dump(), error))
    return false;
  {
    // Changed under the mutex so that the sender cannot miss it between testing its condition and
    // falling asleep.
    const std::lock_guard lock(mutex_);
    pending_ = true;
  }
  wake_.notify_one();
  return true;
}

std::size_t DatabaseLog::depth() const {
  // Two separate reads: while the sender is at work the sum may be slightly behind.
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
  // Takes mutex_, which is not recursive, so the caller must not hold it; SenderLoop releases it
  // before SendSome.
  const std::lock_guard lock(mutex_);
  notices_.push_back(std::move(text));
}

// One round of the sender: connect if needed, prepare the schema if needed, then empty both
// queues. True means that nothing was left to send; on false the caller waits before trying again.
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
  // Still open when the start found no server. Once done it holds for later connections too, so a
  // reconnect goes straight to the rows.
  if (!schema_ready_) {
    bool newer = false;
    if (!EnsureSchema(*db_, s_.schema, give_up_, newer, why, s_.language)) {
      // An outage is told once, but a newer schema is told at each attempt, because it does not
      // pass by itself.
      if (!down_said_ || newer)
        Notice(newer ? Fill(Tr(s_.language, "{0}; результаты остаются в очереди"), {why})
                     : Fill(Tr(s_.language, "Не удаётся пользоваться базой {0} ({1})"),
                            {masked_, why}));
      down_said_ = true;
      // A refusal leaves the connection open; dropping it makes the next round begin with a fresh
      // one.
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
      // 450 lines go as 200, 200 and 50.
      const auto n = std::min(kBatch, o.lines.size());
      const auto batch_end = o.lines.begin() + static_cast<std::ptrdiff_t>(n);
      if (!InsertLines(*db_, s_.schema, std::vector<std::string>(o.lines.begin(), batch_end),
                       give_up_, why))
        return lost();
      // Taken off the list after the insert succeeded. The file itself stays whole until its last
      // batch is in, so a crash in between causes a repeat and not a loss.
      o.lines.erase(o.lines.begin(), batch_end);
      orphan_rows_ -= n;
    }
    // Removed while still locked, so no other station can be halfway through sending it.
    ::unlink(o.path.c_str());
    orphans_.erase(orphans_.begin());
  }
  for (;;) {
    std::uint64_t end = 0;
    // `end` marks how far these lines reach in the spool and goes back to Trim unchanged. Trim
    // follows the insert; the other way round a failure would lose the batch.
    const std::vector<std::string> lines = spool_.Pending(kBatch, end);
    if (lines.empty())
      break;
    if (!InsertLines(*db_, s_.schema, lines, give_up_, why))
      return lost();
    spool_.Trim(end, lines.size());
  }
  // Said when an outage had been announced and both queues are now empty.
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
        // In good order the thread sleeps without a time limit until there is work or Close is
        // called.
        wake_.wait(lock, [this] { return pending_ || stopping_; });
      } else {
        // After a failure new rows do not shorten the pause, or each finished unit would set off
        // another connection attempt; kick_, set by Close, does end it early.
        wake_.wait_for(lock, s_.retry, [this] { return kick_; });
      }
      kick_ = false;
      // While closing, the thread ends when its time is up, or when the last round succeeded and
      // nothing has been added. Close sets pending_, so a healthy sender with time left makes one
      // more round first.
      if (stopping_ && (Clock::now() >= stop_by_ || (healthy && !pending_)))
        return;
      // Cleared before sending and under the mutex, so a row appended during SendSome sets it
      // again and gets a round of its own.
      pending_ = false;
    }
    // Runs without the mutex, so Append and TakeNotices do not wait for the network.
    healthy = SendSome();
  }
}

std::string DatabaseLog::Close(std::chrono::milliseconds grace) {
  // Either Open never started the sender or an earlier Close has joined it.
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
  // Local to this call and separate from mutex_, so the watchdog's wait does not interfere with
  // the sender's.
  std::mutex m;
  std::condition_variable cv;
  bool joined = false;
  watchdog = std::thread([&] {
    std::unique_lock lock(m);
    // Waits for the join or the end of the grace period, whichever comes first. With a grace of 0
    // it sets give_up_ at once, and Wait then returns false within its current slice.
    if (!cv.wait_for(lock, grace, [&] { return joined; }))
      give_up_ = true;
  });
  sender_.join();
  {
    const std::lock_guard lock(m);
    // Set under the lock before the notification, so the watchdog sees it even if it had not begun
    // to wait.
    joined = true;
  }
  cv.notify_one();
  watchdog.join();
  // Counted after the sender has ended, so the number no longer changes underneath; it includes
  // orphan rows not yet sent.
  const std::size_t left = depth();
  if (left == 0)
    return {};
  return Fill(Trn(s_.language, "{0} результат ждёт в очереди {1}; его отправит следующая станция",
                  "{0} результата ждут в очереди {1}; их отправит следующая станция",
                  "{0} результатов ждут в очереди {1}; их отправит следующая станция", left),
              {std::to_string(left), spool_.path()});
}

}  // namespace zelmarind::station
