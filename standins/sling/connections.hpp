// Connections as the tool receives them: the command line names an environment variable and the
// variable holds the connection string (a URL or the text of a JSON object).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace sling_standin {

enum class Kind { DuckDb, Sqlite, Postgres, Files, Unsupported };

struct Conn {
  std::string name;  // the environment variable ("QEL_SRC"), or "" for a bare file:// stream
  Kind kind = Kind::Unsupported;
  std::string engine;  // "duckdb", "sqlite", "postgres", "file", or the engine that is not served
  // DuckDB or SQLite database file (":memory:" for an in-memory DuckDB), or the folder of a local
  // file connection (absolute, "" meaning the working folder).
  std::string path;
  // PostgreSQL: libpq keywords and values, in order, and the role to assume after connecting.
  std::vector<std::pair<std::string, std::string>> pg_params;
  std::string pg_role;
};

// The connection held by environment variable `var`. Throws Failure when the variable is unset
// or empty, or its text is not a connection string.
Conn resolve_connection(const std::string& var);

// The connection in `text`, named `name` in messages.
Conn parse_connection(const std::string& name, const std::string& text);

// Throws the Failure the tool gives for a connection it cannot reach (an engine or store that is
// not served here), naming the engine.
[[noreturn]] void unreachable(const Conn& conn);

// A path from a stream or object: "file://" removed, percent-escapes of a file URL decoded, a
// leading "~" expanded, made absolute against `base` (the working folder when empty).
std::string local_path(const std::string& text, const std::string& base = "");

}  // namespace sling_standin
