// The yield report: from a station's log file or the line's database, per station and port,
// how many units were made, how many were written and how many failed of which kind, the
// yield, the median and slowest write and the units per hour.
//
// Pure functions apart from ReadLogRows and RunReport; the result kind is any string, so kinds
// added later are counted without a change here.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "station/database_uri.h"

#include "texts/language.h"

namespace zelmarind::station {

// The units of one station's port with one result, summed up: what the yield report needs,
// and what the database computes itself rather than sending every row.
struct KindTotals {
  std::string station;
  std::string port;
  std::string result;
  std::uint64_t units = 0;
  double median_seconds = 0;
  double slowest_seconds = 0;
  double first_start = 0;  // the earliest unit's start, seconds since the epoch
  double last_end = 0;     // the latest unit's end
};

// Sums up the rows at or after `since` (seconds since the epoch); false with `error` (the URI
// masked) when the database cannot be read.
bool ReadDatabaseTotals(const std::string& uri, const std::string& schema, double since,
                        std::vector<KindTotals>& totals, std::string& error,
                        Language language = Language::kRussian);

// One unit of a log file.
struct UnitRow {
  std::string station;
  std::string port;
  std::string result;
  double seconds = 0;
  double time = 0;  // its end, seconds since the epoch
};

// ISO 8601: "2026-12-16", "2026-12-16T08:00", "2026-12-16T08:00:05" (a fraction allowed),
// with "Z" or an offset "+01:00" / "+0100"; without one, local time. False when malformed.
bool ParseIsoTime(const std::string& text, double& epoch);

// The records of a JSON-lines log at or after `since`; a line that is not a record (a partial
// line left by a crash) is skipped. The station is the record's "station", else its "host".
bool ReadLogRows(const std::string& path, double since, std::vector<UnitRow>& rows,
                 std::string& error, Language language = Language::kRussian);

struct YieldGroup {
  std::string station;
  std::string port;
  std::uint64_t units = 0;
  std::uint64_t written = 0;
  std::map<std::string, std::uint64_t> failed;  // by result kind
  double median_seconds = 0;                    // of the units written
  double slowest_seconds = 0;
  double units_per_hour = 0;  // from the first unit's start to the last unit's end
  double yield() const {
    return units > 0 ? static_cast<double>(written) / static_cast<double>(units) : 0.0;
  }
};

// Groups by station and port, in name order: from the units of a file, or from the sums the
// database made per result kind.
std::vector<YieldGroup> Summarise(const std::vector<UnitRow>& rows);
std::vector<YieldGroup> Combine(const std::vector<KindTotals>& totals);
std::string ReportText(const std::vector<YieldGroup>& groups, const std::string& since,
                       Language language = Language::kRussian);
std::string ReportJson(const std::vector<YieldGroup>& groups, const std::string& since);

// zelmarind-cli --report SOURCE [--since TIME] [--json]: SOURCE is a database URI or a log
// file. Returns the exit code: 0, or 4 when the source or the time cannot be used.
// Texts for people are in `language`; the JSON is the same in every language.
int RunReport(const std::string& source, const std::string& schema, const std::string& since,
              bool json, Language language, std::FILE* out, std::FILE* err);

}  // namespace zelmarind::station
