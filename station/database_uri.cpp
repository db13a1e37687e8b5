#include "station/database_uri.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "station/pg_connection.h"
#include "station/station_texts.h"

namespace zelmarind::station {

bool IsDatabaseUri(const std::string& text) {
  return text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0;
}

namespace {

// A URI's parameter name as libpq reads it: "%XX" is the byte XX.
std::string PercentDecoded(std::string_view text) {
  std::string out;
  const auto hex = [](char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The parameters that hold a secret: the role's password and the client key's passphrase.
bool IsSecretKey(const std::string& key) {
  return key == "password" || key == "sslpassword";
}

}  // namespace

std::string MaskUri(const std::string& uri) {
  std::string out = uri;
  const std::size_t scheme = out.find("://");
  if (scheme == std::string::npos)
    return out;
  // "user:password@" as libpq finds it: an '@' before the first '/', whatever comes between
  // (a '?' in a password included).
  std::size_t start = scheme + 3;
  const std::size_t at = out.find_first_of("@/", start);
  if (at != std::string::npos && out[at] == '@') {
    const std::size_t colon = out.find(':', start);
    if (colon != std::string::npos && colon < at)
      out.replace(colon + 1, at - colon - 1, "***");
    start = out.find('@', start) + 1;
  }
  // Parameters: "?key=value&key=value", each key percent-decoded as libpq decodes it.
  const std::size_t query = out.find('?', start);
  if (query == std::string::npos)
    return out;
  for (std::size_t p = query + 1; p < out.size();) {
    std::size_t stop = std::min(out.find('&', p), out.size());
    const std::size_t eq = out.find('=', p);
    if (eq != std::string::npos && eq < stop &&
        IsSecretKey(PercentDecoded(std::string_view(out).substr(p, eq - p)))) {
      out.replace(eq + 1, stop - eq - 1, "***");
      stop = eq + 4;
    }
    p = stop + 1;
  }
  return out;
}

std::string CheckDatabaseUri(const std::string& uri, Language language) {
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(uri.c_str(), &message);
  if (options == nullptr) {
    std::string why =
        message != nullptr ? OnOneLine(message) : std::string(Tr(language, kOutOfMemory));
    PQfreemem(message);
    return Fill(Tr(language, kTheDatabaseUriUnusable), {MaskUri(uri), why});
  }
  bool password = false;
  std::string bad_port;
  for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (IsSecretKey(o->keyword) && o->val != nullptr && o->val[0] != '\0')
      password = true;
    // libpq checks the port only when it connects, and a failed connection looks like a
    // database away, which would have the station spool for ever: a typo must stop it now.
    if (std::strcmp(o->keyword, "port") == 0 && o->val != nullptr &&
        std::string(o->val).find_first_not_of("0123456789,") != std::string::npos)
      bad_port = o->val;
  }
  PQconninfoFree(options);
  if (!bad_port.empty() && !password)
    return Fill(Tr(language, kTheDatabaseUriPortNotANumber), {MaskUri(uri), bad_port});
  if (password) {
    // Every user of the machine can read a command line through /proc.
    return Fill(Tr(language, kTheDatabaseUriHoldsAPassword), {MaskUri(uri)});
  }
  // What libpq makes of it with its service entry and the PG* variables: a service it cannot
  // find, lists of hosts and ports that do not match. A connection would fail the same way
  // each time, and the station would spool for ever.
  if (const std::string why = ResolveError(uri); !why.empty())
    return Fill(Tr(language, kTheDatabaseUriUnusable), {MaskUri(uri), why});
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
