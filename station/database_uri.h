// The line database's URI as the command line gives it: what counts as one, how it may be
// printed, what is refused before any connection (a password on the command line), and the
// schema name, the one identifier put into SQL text.
//
// Threads: any; nothing is shared.
#pragma once

#include <string>

#include "texts/language.h"

namespace zelmarind::station {

// "postgresql://…" or "postgres://…": anything else given to --log is a file.
bool IsDatabaseUri(const std::string& text);
// The URI as it may be printed: a password (in the user part, or as a parameter "password" or
// "sslpassword", however percent-encoded) becomes "***".
std::string MaskUri(const std::string& uri);
// Empty when libpq can use the URI and it holds no password; else why not, for exit code 4,
// in `language`.
std::string CheckDatabaseUri(const std::string& uri, Language language = Language::kRussian);
// [a-z_][a-z0-9_]*, at most 63 characters: safe to put into SQL between double quotes.
bool ValidSchemaName(const std::string& name);
// The schema name between double quotes, for SQL text (after ValidSchemaName accepted it).
std::string Quoted(const std::string& schema);
}  // namespace zelmarind::station
