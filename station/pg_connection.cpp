#include "station/pg_connection.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zelmarind::station {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The server ends a statement after this long; the client gives up a little later, since a
// server that hangs (stopped, or a listener that never answers) enforces nothing.
constexpr auto kStatementTimeout = 5s;
constexpr auto kClientTimeout = 8s;
constexpr auto kDefaultConnectTimeout = "5";

}  // namespace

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

bool IsContentRejection(const std::string& sqlstate) {
  return sqlstate.rfind("22", 0) == 0 || sqlstate.rfind("23", 0) == 0;
}

Destination ResolveDestination(const std::string& uri, const std::string& schema) {
  Destination d;
  d.schema = schema;
  d.sslmode = "prefer";
  // What the URI says, then libpq's defaults (the PG* variables) for what it leaves out.
  const auto take = [&d](const PQconninfoOption* options, bool only_missing) {
    for (const PQconninfoOption* o = options; o != nullptr && o->keyword != nullptr; ++o) {
      if (o->val == nullptr || o->val[0] == '\0')
        continue;
      const std::string key = o->keyword;
      std::string* field = key == "host"      ? &d.hosts
                           : key == "port"    ? &d.ports
                           : key == "dbname"  ? &d.database
                           : key == "sslmode" ? &d.sslmode
                                              : nullptr;
      if (field != nullptr && (!only_missing || field->empty()))
        *field = o->val;
    }
  };
  char* message = nullptr;
  PQconninfoOption* given = PQconninfoParse(uri.c_str(), &message);
  PQfreemem(message);
  const bool sslmode_given = [&] {
    for (const PQconninfoOption* o = given; o != nullptr && o->keyword != nullptr; ++o) {
      if (std::strcmp(o->keyword, "sslmode") == 0 && o->val != nullptr && o->val[0] != '\0')
        return true;
    }
    return false;
  }();
  take(given, false);
  PQconninfoFree(given);
  PQconninfoOption* defaults = PQconndefaults();
  take(defaults, true);
  if (!sslmode_given) {
    for (const PQconninfoOption* o = defaults; o != nullptr && o->keyword != nullptr; ++o) {
      if (std::strcmp(o->keyword, "sslmode") == 0 && o->val != nullptr && o->val[0] != '\0')
        d.sslmode = o->val;
    }
  }
  PQconninfoFree(defaults);
  return d;
}

int TlsRank(const std::string& sslmode) {
  constexpr const char* kModes[] = {"disable", "allow",     "prefer",
                                    "require", "verify-ca", "verify-full"};
  for (int i = 0; i < 6; ++i) {
    if (sslmode == kModes[i])
      return i;
  }
  return 5;
}

void PgConnection::Drop() {
  if (conn_ != nullptr)
    PQfinish(conn_);
  conn_ = nullptr;
}

PgConnection::Outcome PgConnection::Connect(const std::string& uri,
                                            const std::atomic<bool>& give_up, std::string& error) {
  Drop();
  // Defaults first: what the URI (or PGCONNECT_TIMEOUT) says wins, as libpq takes the last.
  std::vector<const char*> keys{"application_name"};
  std::vector<const char*> values{"zelmarind-cli"};
  if (std::getenv("PGCONNECT_TIMEOUT") == nullptr) {
    keys.push_back("connect_timeout");
    values.push_back(kDefaultConnectTimeout);
  }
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
  if (PQconninfoOption* info = PQconninfo(conn)) {
    for (const PQconninfoOption* o = info; o->keyword != nullptr; ++o) {
      if (std::strcmp(o->keyword, "connect_timeout") == 0 && o->val != nullptr)
        seconds = std::max(2, std::atoi(o->val));
    }
    PQconninfoFree(info);
  }
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  bool answered = false;  // the server took part: what failed after that was its refusal
  PostgresPollingStatusType poll_status = PGRES_POLLING_WRITING;
  while (PQstatus(conn) != CONNECTION_BAD) {
    if (poll_status == PGRES_POLLING_OK)
      break;
    const ConnStatusType st = PQstatus(conn);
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
    const bool refused = answered || PQconnectionNeedsPassword(conn) != 0;
    if (refused) {
      const char* host = PQhost(conn);
      const char* user = PQuser(conn);
      error = Fill(Tr(language_, "База на узле {0} не впустила роль \"{1}\": {2}"),
                   {host != nullptr ? host : "?", user != nullptr ? user : "?", error});
    }
    PQfinish(conn);
    return refused ? Outcome::Refused : Outcome::Unreachable;
  }
  PQsetnonblocking(conn, 1);
  conn_ = conn;
  const std::string timeout = "SET statement_timeout = " +
                              std::to_string(std::chrono::milliseconds(kStatementTimeout).count());
  if (!Exec(timeout, {}, give_up, error)) {
    Drop();
    return Outcome::Unreachable;
  }
  return Outcome::Connected;
}

bool PgConnection::Exec(const std::string& sql, const std::vector<std::string>& params,
                        const std::atomic<bool>& give_up, std::string& error, PGresult** keep) {
  if (conn_ == nullptr) {
    error = Tr(language_, "нет соединения");
    return false;
  }
  last_sqlstate_.clear();
  std::vector<const char*> values;
  for (const std::string& p : params)
    values.push_back(p.c_str());
  const int sent = params.empty()
                       ? PQsendQuery(conn_, sql.c_str())
                       : PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(params.size()),
                                           nullptr, values.data(), nullptr, nullptr, 0);
  if (sent == 0) {
    error = OnOneLine(PQerrorMessage(conn_));
    Drop();
    return false;
  }
  const auto deadline = Clock::now() + kClientTimeout;
  for (;;) {
    const int flushed = PQflush(conn_);
    if (flushed < 0) {
      error = OnOneLine(PQerrorMessage(conn_));
      Drop();
      return false;
    }
    if (flushed == 0)
      break;
    if (!Wait(conn_, POLLOUT | POLLIN, deadline, give_up)) {
      error = NoAnswer(kClientTimeout.count());
      Drop();
      return false;
    }
    PQconsumeInput(conn_);
  }
  bool ok = true;
  bool server_refused = false;
  for (;;) {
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
      if (ok)
        error = OnOneLine(PQresultErrorMessage(res));
      ok = false;
      server_refused = st == PGRES_FATAL_ERROR && PQstatus(conn_) == CONNECTION_OK;
      if (server_refused && last_sqlstate_.empty()) {
        const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
        last_sqlstate_ = state != nullptr ? state : "";
      }
    }
    if (keep != nullptr && ok && st == PGRES_TUPLES_OK && *keep == nullptr)
      *keep = res;
    else
      PQclear(res);
  }
  if (!ok && !server_refused)
    Drop();
  return ok;
}

bool PgConnection::Wait(PGconn* conn, short events, Clock::time_point deadline,
                        const std::atomic<bool>& give_up) {
  for (;;) {
    if (give_up.load())
      return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
      return false;
    // In slices, so that a station closing does not wait out a hung server.
    pollfd p{PQsocket(conn), events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    if (n > 0)
      return true;
    if (n < 0 && errno != EINTR)
      return false;
  }
}

std::string PgConnection::NoAnswer(long long seconds) const {
  return Fill(Tr(language_, "нет ответа за {0} с"), {std::to_string(seconds)});
}

}  // namespace zelmarind::station
