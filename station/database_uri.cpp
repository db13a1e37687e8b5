#include "station/database_uri.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstring>

#include "station/pg_connection.h"

namespace zelmarind::station {

bool IsDatabaseUri(const std::string& text) {
  return text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0;
}

std::string MaskUri(const std::string& uri) {
  std::string out = uri;
  const std::size_t scheme = out.find("://");
  if (scheme == std::string::npos)
    return out;
  const std::size_t start = scheme + 3;
  const std::size_t end = std::min(out.find_first_of("/?", start), out.size());
  const std::size_t at = out.rfind('@', end);
  if (at != std::string::npos && at >= start) {
    const std::size_t colon = out.find(':', start);
    if (colon != std::string::npos && colon < at)
      out.replace(colon + 1, at - colon - 1, "***");
  }
  // A password given as a parameter: "?password=…" or "&password=…".
  for (std::size_t p = out.find("password=", 0); p != std::string::npos;
       p = out.find("password=", p + 1)) {
    if (p == 0 || (out[p - 1] != '?' && out[p - 1] != '&'))
      continue;
    const std::size_t value = p + 9;
    const std::size_t stop = std::min(out.find('&', value), out.size());
    out.replace(value, stop - value, "***");
  }
  return out;
}

std::string CheckDatabaseUri(const std::string& uri, Language language) {
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(uri.c_str(), &message);
  if (options == nullptr) {
    std::string why =
        message != nullptr ? OnOneLine(message) : std::string(Tr(language, "не хватает памяти"));
    PQfreemem(message);
    return Fill(Tr(language, "URI базы {0} непригоден: {1}"), {MaskUri(uri), why});
  }
  bool password = false;
  std::string bad_port;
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

std::string Quoted(const std::string& schema) {
  return "\"" + schema + "\"";
}

}  // namespace zelmarind::station
