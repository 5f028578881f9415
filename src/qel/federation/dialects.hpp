// What the federation layer knows about each engine family, kept in one place so that every module
// that sorts connections by kind reads the same lists.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qel/core/errors.hpp"
#include "qel/core/value.hpp"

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

// One identifier quoted exactly as written (no case folding, a dot kept inside) for an engine type
// or a dialect name: backticks for the engines quote_relation names and "mysql", brackets for
// sqlserver, fabric and "tsql", double quotes elsewhere (DuckDB's own quoting, `duck::quote_ident`,
// which SQLite and PostgreSQL share).
std::string quote_identifier(std::string_view engine, std::string_view name);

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

// A statement without its surrounding white space and its last run of ";" (a query wrapped in
// another must not end its inner statement).
std::string trim_statement(std::string_view sql);

// `sql` (trimmed as trim_statement does) wrapped in a SELECT capped at `limit` rows in the
// dialect's own spelling, the inner query on lines of its own so that a trailing "-- note" cannot
// swallow the closing parenthesis; the trimmed query alone when limit <= 0.
std::string wrap_capped(std::string_view dialect, std::string_view sql, long long limit);

// Whether `name`, written exactly so, must be quoted in `dialect` for the engine to find it: the
// engine folds a bare name to another case (lower for postgres and redshift, upper for snowflake
// and oracle), or the name is no plain identifier (a letter or "_", then letters, digits and
// "_"), or it is a reserved word.
bool needs_quotes(std::string_view name, std::string_view dialect);

// ---- queries that must only read (the assistant's live query)

// The connection URL that such a query runs on: for postgres the session is set read-only in the
// connection's startup options (`options` gains "-c default_transaction_read_only=on", after any
// options the URL held, so it wins), so every write, sequence move and large-object call is
// refused by the engine itself. Every other engine's URL unchanged: none that the transfer tool
// reaches has a session setting it passes (redshift lacks the setting).
// With `statement_timeout_ms` above 0, a postgres session also ends any statement that runs
// longer (`-c statement_timeout=<ms>`): a query its caller has given up on never runs on.
std::string read_only_url(std::string_view engine, const std::string& url, long long statement_timeout_ms = 0);
// Whether read_only_url holds the engine's sessions read-only.
bool has_read_only_session(std::string_view engine);

// The statement that a query through the transfer tool runs in place of `sql`, so that every
// result column comes back under a name. Column names are left as the engine gives them, so the
// statement is answered unchanged in every dialect.
std::string alias_anonymous_projections(std::string_view sql, std::string_view dialect);

// A seed or model name that cannot become a relation name: empty, or holding a dot, a quote, a NUL
// or a line break. The text is the user-facing reason.
struct UnsafeRelationName : Error {
  using Error::Error;
};

// How many seed loads may run at once on `output`: 1 for a single-writer file database (duckdb,
// sqlite), else `threads` when it is a positive whole number, else 4.
int load_concurrency(const Value& threads, const Value& output);

// The statement that creates `schema` on the engine when it is missing ("" when the engine needs
// none: sqlite, file and object-store types, an empty schema). Identifiers are quoted; on postgres
// the name keeps its case, as dbt's adapter creates it.
std::string create_schema_sql(std::string_view engine, const std::optional<std::string>& database,
                              const std::string& schema);
// The statement that creates the target's stage; "" for every engine this build loads into.
std::string create_stage_sql(std::string_view engine, const std::optional<std::string>& database,
                             const std::string& schema);

// The transfer tool's target options for loads into the engine (an empty mapping for most).
Value sling_load_target_options(std::string_view engine);

// The target relation of a load as the transfer tool names it: "schema.name" ("main.name" for
// sqlite, "name" without a schema); the tool quotes bare parts itself, folding them as the engine
// folds a bare name. On postgres, where dbt's adapter quotes what it makes, a part that is not a
// plain lower-case name is handed double-quoted (`public."Lieferung"`), so it keeps its case.
// Throws UnsafeRelationName for a name that cannot be a relation name.
std::string sling_target_object(std::string_view engine, const std::optional<std::string>& database,
                                const std::string& schema, const std::string& name);

// The column types a load declares to the transfer tool, from a file's DuckDB column types.
struct PinPlan {
  Value pins = Value::object();      // column -> general type ("bigint", "decimal(18,3)", ...)
  Value unpinned = Value::object();  // column -> DuckDB type left to the tool's own inference
  // A note for the log ("" when every column is pinned).
  std::string report(const std::string& subject) const;
};
PinPlan pin_plan(const Value& column_types, std::string_view engine);

// The column's name on the target under the transfer tool's casing ("snake", "lower", "upper"),
// or "" when it keeps its own name ("source", an unknown casing, or a name the casing leaves).
std::string sling_column_casing(const std::string& column, const std::string& casing);

// The identifier forms of a landed relation on an engine, in the order drops try them: the parts
// quoted in the engine's dialect as they are written, then, on an engine that folds unquoted names
// (upper for snowflake and oracle, lower for postgres and redshift), the folded form when it
// differs. SQLite has one schema per file ("main"), so only the name is used there; a database is
// put in front on the engines that take three parts (snowflake, databricks, trino, sqlserver,
// fabric, bigquery). Throws UnsafeRelationName for a part holding a NUL byte or a line break.
std::vector<std::string> landed_relation_spellings(std::string_view engine, const std::optional<std::string>& database,
                                                   const std::string& schema, const std::string& name);

// Lower-case phrases of the engines' messages for a relation that does not exist.
extern const std::vector<std::string> GONE_MARKERS;

// `text` as a string literal of the dialect ("duckdb", "postgres", ...): single quotes, embedded
// ones doubled (and backslashes doubled for mysql); `duck::quote_literal` for every dialect but
// mysql.
std::string literal(std::string_view text, std::string_view dialect);

}  // namespace qel::federation::dialects
