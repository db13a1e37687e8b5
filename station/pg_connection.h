// The connection to the line's database: the URI rules (no password on the command line, a
// schema name safe for SQL) and one libpq connection with deadlines on everything, so that a
// hung server costs the sender time and never the station.
//
// Threads: the free functions may be called from any thread; a PgConnection is owned by one
// thread at a time.
#pragma once

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "station/database_uri.h"
#include "texts/language.h"

namespace zelmarind::station {

// libpq's message on one line: its later lines, indented with a tab, joined with a space.
std::string OnOneLine(const char* text);

// SQLSTATE classes 22 (data exception) and 23 (integrity constraint violation): the server
// refused the row for what it holds, and sending it again cannot change that.
bool IsContentRejection(const std::string& sqlstate);

// Where a station's rows go, as a spooled row records it: the server (hosts and ports as libpq
// resolves them from the URI, its service entry and the PG* variables), the database, the
// schema, and the TLS demand the connection makes (an sslmode). Rows are sent only to the same
// place, and never over a connection that demands less than the row's own did.
struct Destination {
  std::string hosts;  // comma-separated, as libpq lists them; a socket folder for a local one
  std::string ports;
  std::string database;
  std::string schema;
  std::string sslmode;  // disable, allow, prefer, require, verify-ca or verify-full

  // The same place, whatever each demands of TLS.
  bool SamePlace(const Destination& other) const {
    return hosts == other.hosts && ports == other.ports && database == other.database &&
           schema == other.schema;
  }
};

// The destination `uri` names for rows in `schema`, with the sslmode the connection will use.
Destination ResolveDestination(const std::string& uri, const std::string& schema);
// How much an sslmode demands: disable 0, allow 1, prefer 2, require 3, verify-ca 4,
// verify-full 5; an unknown one counts as the most (a row that names it is never weakened).
int TlsRank(const std::string& sslmode);

class PgConnection {
 public:
  enum class Outcome { Connected, Unreachable, Refused };

  explicit PgConnection(Language language) : language_(language) {}
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;
  ~PgConnection() { Drop(); }

  bool connected() const { return conn_ != nullptr; }
  void Drop();

  // `give_up` cuts any wait short (the station is closing).
  Outcome Connect(const std::string& uri, const std::atomic<bool>& give_up, std::string& error);

  // Runs one statement with text parameters; false with `error` on any failure, after which
  // the connection is dropped unless the server merely refused the statement. With `keep`,
  // the first result that holds rows is handed over (the caller clears it).
  bool Exec(const std::string& sql, const std::vector<std::string>& params,
            const std::atomic<bool>& give_up, std::string& error, PGresult** keep = nullptr);

  // The SQLSTATE of the last statement the server refused (the connection kept), else empty.
  const std::string& last_sqlstate() const { return last_sqlstate_; }

 private:
  static bool Wait(PGconn* conn, short events, std::chrono::steady_clock::time_point deadline,
                   const std::atomic<bool>& give_up);
  std::string NoAnswer(long long seconds) const;

  Language language_;
  PGconn* conn_ = nullptr;
  std::string last_sqlstate_;
};

}  // namespace zelmarind::station
