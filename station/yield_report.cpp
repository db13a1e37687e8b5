#include "station/yield_report.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <tuple>

#include "station/pg_connection.h"
#include "station/result_spool.h"

namespace zelmarind::station {

namespace {

bool Digits(const std::string& s, std::size_t at, std::size_t n, int& value) {
  if (at + n > s.size())
    return false;
  value = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9')
      return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

std::string Percent(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f%%", value);
  return text;
}

std::string FailedText(const YieldGroup& g) {
  std::string text;
  for (const auto& [kind, count] : g.failed)
    text += (text.empty() ? "" : ", ") + kind + " " + std::to_string(count);
  return text;
}

}  // namespace

bool ParseIsoTime(const std::string& text, double& epoch) {
  std::tm tm{};
  int year = 0;
  int month = 0;
  int day = 0;
  if (!Digits(text, 0, 4, year) || text.size() < 10 || text[4] != '-' ||
      !Digits(text, 5, 2, month) || text[7] != '-' || !Digits(text, 8, 2, day))
    return false;
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  std::size_t at = 10;
  double fraction = 0;
  if (at < text.size() && (text[at] == 'T' || text[at] == ' ')) {
    if (!Digits(text, at + 1, 2, tm.tm_hour) || text.size() < at + 6 || text[at + 3] != ':' ||
        !Digits(text, at + 4, 2, tm.tm_min))
      return false;
    at += 6;
    if (at < text.size() && text[at] == ':') {
      if (!Digits(text, at + 1, 2, tm.tm_sec))
        return false;
      at += 3;
      if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
        double scale = 0.1;
        for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
          fraction += (text[at] - '0') * scale;
          scale /= 10;
        }
      }
    }
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60)
    return false;
  if (at == text.size()) {
    tm.tm_isdst = -1;
    const std::time_t local = std::mktime(&tm);
    if (local == -1)
      return false;
    epoch = static_cast<double>(local) + fraction;
    return true;
  }
  long offset = 0;
  if (text[at] == 'Z' && at + 1 == text.size()) {
    offset = 0;
  } else if (text[at] == '+' || text[at] == '-') {
    int hours = 0;
    int minutes = 0;
    const std::size_t colon = text.size() == at + 6 && text[at + 3] == ':' ? 1 : 0;
    if (!Digits(text, at + 1, 2, hours) || !Digits(text, at + 3 + colon, 2, minutes) ||
        text.size() != at + 5 + colon || hours > 23 || minutes > 59)
      return false;
    offset = (text[at] == '-' ? -1 : 1) * (hours * 3600L + minutes * 60L);
  } else {
    return false;
  }
  epoch = static_cast<double>(::timegm(&tm) - offset) + fraction;
  return true;
}

bool ReadLogRows(const std::string& path, double since, std::vector<UnitRow>& rows,
                 std::string& error, Language language) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error =
        Fill(Tr(language, "Не удаётся прочитать журнал {0}: {1}"), {path, std::strerror(errno)});
    return false;
  }
  for (std::string line; std::getline(in, line);) {
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object())
      continue;
    UnitRow r;
    try {
      if (!ParseIsoTime(j.at("time").get<std::string>(), r.time) || r.time < since)
        continue;
      r.station = j.contains("station") ? j.at("station").get<std::string>()
                                        : j.at("host").get<std::string>();
      r.port = j.at("port").get<std::string>();
      r.result = j.at("result").get<std::string>();
      r.seconds = j.at("seconds").get<double>();
    } catch (const nlohmann::json::exception&) {
      continue;
    }
    rows.push_back(std::move(r));
  }
  return true;
}

std::vector<YieldGroup> Summarise(const std::vector<UnitRow>& rows) {
  std::map<std::tuple<std::string, std::string, std::string>, std::vector<const UnitRow*>> by;
  for (const UnitRow& r : rows)
    by[{r.station, r.port, r.result}].push_back(&r);
  std::vector<KindTotals> totals;
  for (auto& [key, units] : by) {
    KindTotals t;
    std::tie(t.station, t.port, t.result) = key;
    t.units = units.size();
    std::vector<double> seconds;
    t.first_start = units.front()->time - units.front()->seconds;
    t.last_end = units.front()->time;
    for (const UnitRow* u : units) {
      seconds.push_back(u->seconds);
      t.first_start = std::min(t.first_start, u->time - u->seconds);
      t.last_end = std::max(t.last_end, u->time);
    }
    std::sort(seconds.begin(), seconds.end());
    const std::size_t n = seconds.size();
    // The middle one, or the mean of the two middle ones, as the database's percentile_cont.
    t.median_seconds = n % 2 == 1 ? seconds[n / 2] : (seconds[n / 2 - 1] + seconds[n / 2]) / 2;
    t.slowest_seconds = seconds.back();
    totals.push_back(std::move(t));
  }
  return Combine(totals);
}

std::vector<YieldGroup> Combine(const std::vector<KindTotals>& totals) {
  struct Acc {
    YieldGroup g;
    double first_start = 0;
    double last_end = 0;
  };
  std::map<std::pair<std::string, std::string>, Acc> by;
  for (const KindTotals& t : totals) {
    Acc& a = by[{t.station, t.port}];
    if (a.g.units == 0) {
      a.first_start = t.first_start;
      a.last_end = t.last_end;
    }
    a.first_start = std::min(a.first_start, t.first_start);
    a.last_end = std::max(a.last_end, t.last_end);
    a.g.units += t.units;
    if (t.result == "written") {
      a.g.written += t.units;
      a.g.median_seconds = t.median_seconds;
      a.g.slowest_seconds = t.slowest_seconds;
    } else {
      a.g.failed[t.result] += t.units;
    }
  }
  std::vector<YieldGroup> out;
  for (auto& [key, a] : by) {
    a.g.station = key.first;
    a.g.port = key.second;
    const double span = a.last_end - a.first_start;
    a.g.units_per_hour = span > 0 ? static_cast<double>(a.g.units) * 3600.0 / span : 0.0;
    out.push_back(std::move(a.g));
  }
  return out;
}

std::string ReportText(const std::vector<YieldGroup>& groups, const std::string& since,
                       Language language) {
  std::string text = since.empty() ? std::string(Tr(language, "Выход годных за весь журнал"))
                                   : Fill(Tr(language, "Выход годных с {0}"), {since});
  text += "\n";
  if (groups.empty())
    return text + Tr(language, "Блоков нет.") + "\n";
  std::size_t station_width = 7;
  std::size_t port_width = 4;
  for (const YieldGroup& g : groups) {
    station_width = std::max(station_width, TextWidth(g.station));
    port_width = std::max(port_width, TextWidth(g.port));
  }
  const auto pad = [](const std::string& s, std::size_t width) { return PadTo(s, width); };
  // The numeric columns keep their widths in both languages: each heading is right-aligned
  // over its numbers.
  const auto right = [language](const char* heading, std::size_t width) {
    const std::string words = Tr(language, heading);
    const std::size_t have = TextWidth(words);
    return have >= width ? words : std::string(width - have, ' ') + words;
  };
  char row[256];
  text += pad(Tr(language, "СТАНЦИЯ"), station_width) + "  " +
          pad(Tr(language, "ПОРТ"), port_width) + " " + right("БЛОКИ", 7) + " " +
          right("ЗАПИСАНО", 7) + " " + right("ГОДНЫХ", 7) + " " + right("МЕДИАНА", 7) + " " +
          right("ДОЛЬШЕ", 7) + " " + right("БЛОК/Ч", 8) + "  " + Tr(language, "СБОИ") + "\n";
  std::uint64_t units = 0;
  std::uint64_t written = 0;
  for (const YieldGroup& g : groups) {
    std::snprintf(row, sizeof row, "%7llu %7llu %6.1f%% %6.2fs %6.2fs %8.1f  ",
                  static_cast<unsigned long long>(g.units),
                  static_cast<unsigned long long>(g.written), g.yield() * 100, g.median_seconds,
                  g.slowest_seconds, g.units_per_hour);
    const std::string failed = FailedText(g);
    text += pad(g.station, station_width) + "  " + pad(g.port, port_width) + " " + row +
            (failed.empty() ? "-" : failed) + "\n";
    units += g.units;
    written += g.written;
  }
  text +=
      Fill(Tr(language, "Итого: {0}, записано {1}, годных {2}"),
           {std::to_string(units) + " " + Trn(language, "блок", "блока", "блоков", units),
            std::to_string(written),
            Percent(units > 0 ? 100.0 * static_cast<double>(written) / static_cast<double>(units)
                              : 0.0)}) +
      "\n";
  return text;
}

std::string ReportJson(const std::vector<YieldGroup>& groups, const std::string& since) {
  nlohmann::json out = nlohmann::json::object();
  out["since"] = since.empty() ? nlohmann::json(nullptr) : nlohmann::json(since);
  out["groups"] = nlohmann::json::array();
  for (const YieldGroup& g : groups) {
    out["groups"].push_back({{"station", g.station},
                             {"port", g.port},
                             {"units", g.units},
                             {"written", g.written},
                             {"failed", g.failed},
                             {"yield", g.yield()},
                             {"median_seconds", g.median_seconds},
                             {"slowest_seconds", g.slowest_seconds},
                             {"units_per_hour", g.units_per_hour}});
  }
  return out.dump();
}

bool ReadDatabaseTotals(const std::string& uri, const std::string& schema, double since,
                        std::vector<KindTotals>& totals, std::string& error, Language language) {
  if (const std::string why = CheckDatabaseUri(uri, language); !why.empty()) {
    error = why;
    return false;
  }
  if (!ValidSchemaName(schema)) {
    error = Tr(language, "--schema должно быть именем из строчных букв: буквы a-z, цифры и _");
    return false;
  }
  const std::atomic<bool> never{false};
  PgConnection db(language);
  if (db.Connect(uri, never, error) != PgConnection::Outcome::Connected) {
    error = Fill(Tr(language, "Не удаётся прочитать базу {0}: {1}"), {MaskUri(uri), error});
    return false;
  }
  char since_text[64];
  std::snprintf(since_text, sizeof since_text, "%.6f", since);
  PGresult* res = nullptr;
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

int RunReport(const std::string& source, const std::string& schema, const std::string& since,
              bool json, Language language, std::FILE* out, std::FILE* err) {
  double from = -HUGE_VAL;
  if (!since.empty() && !ParseIsoTime(since, from)) {
    std::fprintf(err, "zelmarind-cli: %s\n",
                 Tr(language, "--since требует времени ISO 8601, например 2026-12-16T08:00+01:00"));
    return 4;
  }
  std::vector<YieldGroup> groups;
  std::string error;
  bool ok = false;
  if (IsDatabaseUri(source)) {
    std::vector<KindTotals> totals;
    ok = ReadDatabaseTotals(source, schema, std::isfinite(from) ? from : 0.0, totals, error,
                            language);
    groups = Combine(totals);
  } else {
    std::vector<UnitRow> rows;
    ok = ReadLogRows(source, from, rows, error, language);
    groups = Summarise(rows);
  }
  if (!ok) {
    std::fprintf(err, "zelmarind-cli: %s\n", error.c_str());
    return 4;
  }
  const std::string text =
      json ? ReportJson(groups, since) + "\n" : ReportText(groups, since, language);
  std::fputs(text.c_str(), out);
  return 0;
}

}  // namespace zelmarind::station
