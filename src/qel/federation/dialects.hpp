// What the federation layer knows about each engine family, kept in one place so that every module
// that sorts connections by kind reads the same lists.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qel::federation::dialects {

// Connection types whose data lives in files (object stores, SFTP, the local filesystem) rather
// than in a database engine: "s3", "gcs", "azure", "sftp", "filesystem", "local" and "file".
extern const std::set<std::string> FILE_CONNECTION_TYPES;

// Lower-case engine types that keep a whole database in one file which only one writer may hold
// open at a time: "duckdb" and "sqlite".
extern const std::set<std::string> SINGLE_WRITER_FILE_TYPES;

// The parts of a dotted relation name ("db.schema.table", `"my db".sch.t`, `[a].[b]`), each
// without its quotes (a doubled quote inside stands for one). nullopt when a part is empty, a
// quote is not closed, or a part holds a NUL byte or a line break.
std::optional<std::vector<std::string>> split_relation(std::string_view dotted);

// A dotted relation name quoted part by part in the engine's dialect, for statements that name a
// relation which is not the user's own SQL (a staging table to drop): backticks for mysql, mysql5,
// mariadb, starrocks, bigquery, databricks and athena; brackets for sqlserver and fabric; double
// quotes elsewhere. A part written as a plain identifier is quoted in the case that the engine
// gives an unquoted one (upper for snowflake and oracle, lower for postgres and redshift), so the
// quoted name names the same relation as the bare one. nullopt when split_relation refuses it.
std::optional<std::string> quote_relation(std::string_view engine, std::string_view dotted);

// Lower-case engine type -> SQL dialect name, the table behind dialect_for.
extern const std::map<std::string, std::string, std::less<>> DIALECT_MAP;

// The SQL dialect name of an engine type (lower-case, possibly empty): "tsql" for sqlserver and
// fabric, "mysql" for mysql, mysql5 and mariadb, "duckdb" for duckdb and motherduck, "postgres" for
// postgres and postgresql, the engine's own name for the other engines the system reaches, and ""
// (no particular dialect) for any other.
std::string dialect_for(std::string_view engine);

// SELECT * of `relation` (already quoted for the engine) capped at `limit` rows in the dialect's own
// spelling: "SELECT TOP n * FROM r" for "tsql", "SELECT * FROM r FETCH FIRST n ROWS ONLY" for
// "oracle", "SELECT * FROM r LIMIT n" for any other; no cap when limit <= 0.
std::string capped_select(std::string_view dialect, std::string_view relation, long long limit);

// Whether `name`, written exactly so, must be quoted in `dialect` for the engine to find it: the
// engine folds a bare name to another case (lower for postgres and redshift, upper for snowflake
// and oracle), or the name is no plain identifier (a letter or "_", then letters, digits and
// "_"), or it is a reserved word.
bool needs_quotes(std::string_view name, std::string_view dialect);

// The statement that a query through the transfer tool runs in place of `sql`, so that every
// result column comes back under a name. Column names are left as the engine gives them, so the
// statement is answered unchanged in every dialect.
std::string alias_anonymous_projections(std::string_view sql, std::string_view dialect);

}  // namespace qel::federation::dialects
