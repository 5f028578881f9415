// The databases an output's relations may stand in: its own, named as dbt names it, and on DuckDB
// those the output attaches beside it (dbt-duckdb's `attach:` list), each a file of its own that a
// model reaches as "<alias>"."<schema>"."<name>".
#include <string>
#include <utility>
#include <vector>

#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"
#include "qel/core/value.hpp"
#include "qel/federation/retries.hpp"
#include "qel/integration/linkwright.hpp"
#include "qel/integration/linkwright_reading.hpp"

namespace qel::integration::linkwright {

using namespace detail;

namespace {

// A file's name without its last suffix, as DuckDB names the database of a file it attaches.
std::string stem(const std::string& path) {
  // The last dot cuts the name: "/data/sales.v2.duckdb" gives "sales.v2". A name whose last dot is
  // its first character, such as ".duckdb", stays whole, so the result is not emptied by the cut.
  const std::string base = paths::basename(path);
  const auto dot = base.find_last_of('.');
  return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

// Whether two database names are one as the engine tells names apart: PostgreSQL keeps their case,
// the others fold it.
bool same_database(const std::string& type, const std::string& a, const std::string& b) {
  // The type must arrive lower-cased, as the callers here pass it: "Postgres" would miss this test
  // and have its names folded.
  if (type == "postgres" || type == "redshift") return a == b;
  return text::ascii_lower(a) == text::ascii_lower(b);
}

}  // namespace

// Reads the name from the mapped connection's metadata rather than the raw profile, so it follows
// the mapper's choice among alternative keys. The metadata key differs by engine, hence the cases.
std::string Linkwright::database_name(const std::string& project_name, const std::string& output_name) const {
  const SlingConnection own = map_to_sling_url(project_name, output_name);
  const std::string type = text::lower(text_form(member(get_output(project_name, output_name), "type")));
  const std::string database = value_text(member(own.metadata, "database"));
  if (type == "duckdb") {
    // A MotherDuck name or a value without a slash is not cut like a path. ":memory:" becomes
    // "memory", the name DuckDB gives its in-memory database.
    if (is_motherduck(database) || database.find('/') == std::string::npos)
      return database == ":memory:" ? "memory" : database;
    return stem(database);
  }
  if (type == "sqlite") return "main";
  if (type == "bigquery") return value_text(member(own.metadata, "project"));
  if (type == "databricks") return value_text(member(own.metadata, "catalog"));
  return database;
}

// Lists pairs of database name and absolute file, in the order of the profile's list. Entries that
// do not fit are passed over in silence, where map_database_to_sling_url refuses with a message.
std::vector<std::pair<std::string, std::string>> Linkwright::attachments(const std::string& project_name,
                                                                         const std::string& output_name) const {
  const Value& output = get_output(project_name, output_name);
  const std::string type = text::lower(text_form(member(output, "type")));
  if (type == "sqlite") return sqlite_attachments(project_name, output_name);
  std::vector<std::pair<std::string, std::string>> out;
  const Value& attach = member(output, "attach");
  if (type != "duckdb" || !attach.is_array()) return out;
  for (const Value& entry : attach) {
    const std::string path = value_text(member(entry, "path"));
    const std::string kind = text::lower(value_text(member(entry, "type")));
    // An entry without a type counts as DuckDB; MotherDuck paths and other engines have no local
    // DuckDB file to list.
    if (path.empty() || is_motherduck(path) || (!kind.empty() && kind != "duckdb")) continue;
    // The home sign is expanded first, because making "~/ref.duckdb" absolute beforehand would put
    // it under the working directory.
    const std::string file = paths::normpath(paths::abspath(paths::expand_home(path)));
    if (!paths::is_file(file)) continue;
    const std::string alias = value_text(member(entry, "alias"));
    out.emplace_back(alias.empty() ? stem(file) : alias, file);
  }
  return out;
}

// Tries the output's own database first, then the attach list. The first entry whose name matches
// decides, either by its mapping or by a refusal.
SlingConnection Linkwright::map_database_to_sling_url(const std::string& project_name, const std::string& output_name,
                                                      const std::string& database) const {
  SlingConnection own = map_to_sling_url(project_name, output_name);
  const Value& output = get_output(project_name, output_name);
  const std::string type = text::lower(text_form(member(output, "type")));
  // dbt's SQLite adapter leaves the database out of every relation's name: a `database` config
  // places nothing there.
  if (database.empty() || type == "sqlite") return own;
  const std::string own_name = database_name(project_name, output_name);
  if (same_database(type, database, own_name)) return own;
  // Past this block the type is DuckDB, the one engine whose attach list is searched here.
  if (type != "duckdb") {
    if (type == "postgres" || type == "redshift")
      throw InvalidConnectionConfig(type + ": database '" + database + "' is not the output's own ('" + own_name +
                                    "'), and a connection reaches no other database (dbt-" + type +
                                    " refuses cross-database references too)");
    throw InvalidConnectionConfig(type + ": database '" + database + "' is not the output's own ('" + own_name +
                                  "'): qel loads only into the output's own database there");
  }
  const Value& attach = member(output, "attach");
  if (attach.is_array()) {
    for (const Value& entry : attach) {
      const std::string path = value_text(member(entry, "path"));
      if (!entry.is_object() || path.empty()) continue;
      const std::string alias = value_text(member(entry, "alias"));
      // Names follow the same rule as attachments: the alias, else the stem. Without an alias,
      // "/data/Ref.duckdb" answers to "ref", since DuckDB names are compared without case.
      if (!same_database(type, database, alias.empty() ? stem(path) : alias)) continue;
      const std::string kind = text::lower(value_text(member(entry, "type")));
      if (!kind.empty() && kind != "duckdb")
        throw InvalidConnectionConfig("duckdb: database '" + database + "' is attached as type '" + kind +
                                      "', and qel loads only into attached DuckDB files");
      const Value& read_only = member(entry, "read_only");
      // Both a YAML boolean and the text "true" in any case count as read-only.
      if (read_only.is_boolean() ? read_only.get<bool>() : text::lower(value_text(read_only)) == "true")
        throw InvalidConnectionConfig("duckdb: database '" + database +
                                      "' is attached read_only: nothing can land there");
      // The edits go to a copy: without `database`, and with `path` at the attached file, it
      // describes the attachment while keeping the output's other settings.
      Value attached = output;
      attached.erase("database");
      attached["path"] = path;
      SlingConnection mapped = _map_duckdb(attached);
      // _map_duckdb is called directly here, so the retry settings are added by hand, from the
      // unedited output.
      mapped.metadata =
          detail::metadata_with_retries(mapped.metadata, qel::federation::retries::connection_retries(output));
      return mapped;
    }
  }
  // Reached when there is no attach list or when no entry bears the name.
  throw InvalidConnectionConfig("duckdb: database '" + database + "' is neither the output's own ('" + own_name +
                                "') nor one it attaches — add it to the output's attach: list (its path, and alias '" +
                                database + "'), as dbt-duckdb attaches it");
}

}  // namespace qel::integration::linkwright
