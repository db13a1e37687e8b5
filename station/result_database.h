// The result log of a production line: every unit's row in one PostgreSQL database, through a
// local spool, so that the frame path never waits for the database and nothing the operator
// saw is lost while the database is away.
//
// Append (station thread) puts the row into the spool and returns once it is on the disk; a
// sender thread of DatabaseLog's own inserts the spooled rows oldest first and trims the spool
// after each commit. Every row carries a key made here (random per process, then a count),
// inserted with ON CONFLICT DO NOTHING, so sending a row twice after a crash stores it once.
//
// Values reach the server as bind parameters only. The schema name is the one identifier put
// into SQL text, and only after ValidSchemaName accepted it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "station/database_uri.h"
#include "station/result_spool.h"
#include "texts/language.h"

namespace zelmarind::station {

// The version of the tables this program creates and fills.
inline constexpr int kSchemaVersion = 1;

class PgConnection;

class DatabaseLog {
 public:
  struct Settings {
    std::string uri;
    std::string schema = "zelmarind";
    std::string station;
    std::string host;
    std::string spool_folder;
    std::chrono::milliseconds retry{1000};   // between attempts while the database is away
    Language language = Language::kRussian;  // of the errors and the notices
  };

  explicit DatabaseLog(Settings settings);
  DatabaseLog(const DatabaseLog&) = delete;
  DatabaseLog& operator=(const DatabaseLog&) = delete;
  ~DatabaseLog();

  // Checks the URI and the schema name, makes the spool, takes over the spools that no
  // running station holds, tries the database once and starts the sender. Returns 0 when the
  // station may go on (also with the database out of reach: `notice` says so once), or exit
  // code 4 with `error` for a URI with a password, a refused login (naming the host and the
  // role) or a schema newer than this program.
  int Open(std::string& error, std::string& notice);

  // Makes `log_line` (one JSON object) a row: adds the key and the station, spools it and
  // wakes the sender. False with `error` when the spool could not be written.
  bool Append(const std::string& log_line, std::string& error);

  // Rows spooled and not yet committed, this station's and those taken over.
  std::size_t depth() const;
  // What the sender has to tell the operator since the last call: the database lost or back.
  std::vector<std::string> TakeNotices();
  // Lets the sender try up to `grace` to send what is left, stops it and says where any
  // unsent rows wait.
  std::string Close(std::chrono::milliseconds grace);

 private:
  void SenderLoop();
  bool SendSome();  // false when the database failed
  void Notice(std::string text);
  std::string Lost(const std::string& why) const;  // the notice of a database gone away

  Settings s_;
  std::string masked_;
  std::string key_prefix_;
  std::uint64_t next_unit_ = 0;  // station thread only
  Spool spool_;
  std::vector<OrphanSpool> orphans_;  // sender thread only, once started
  std::atomic<std::size_t> orphan_rows_{0};
  std::unique_ptr<PgConnection> db_;  // sender thread only, once started
  bool schema_ready_ = false;         // sender thread only, once started

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool pending_ = false;
  bool stopping_ = false;
  bool kick_ = false;  // Close wants one more attempt now, not after the retry pause
  std::atomic<bool> give_up_{false};
  std::chrono::steady_clock::time_point stop_by_{};
  std::vector<std::string> notices_;
  bool down_said_ = false;
  std::thread sender_;
};

}  // namespace zelmarind::station
