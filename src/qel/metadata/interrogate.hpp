// Interrogation of a connection's metadata: the information-schema query of each engine that
// the assistant can introspect, the recognition of qel's own staging leftovers, and the capture
// of what a connection serves into the metadata store.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qel/core/value.hpp"
#include "qel/utils/project_index.hpp"

namespace qel::metadata::store {
class MetadataStore;
}

namespace qel::metadata::interrogate {

// Engine type -> the query that lists every relation of the connection as `table_schema` and
// `table_name`. "{database}" in a template stands for the database the output names (see
// format_sql). Engines without an entry cannot be introspected.
extern const std::map<std::string, std::string> METADATA_SQL;

// Engine type -> the query that lists every column of the connection's relations as
// `table_schema`, `table_name`, `column_name`, `data_type`, `ordinal_position` and `pk_position`
// (1-based place in the primary key, 0 when not in it); "{database}" as in METADATA_SQL.
extern const std::map<std::string, std::string> COLUMNS_SQL;

// Engine type -> one catalog read for the listing and the columns: the rows of METADATA_SQL, the
// same in the same order, each with a third column `columns` holding the relation's columns as
// COLUMNS_SQL reads them, one JSON text of [column_name, data_type, ordinal_position,
// pk_position] lists (null when none were read); "{database}" as in METADATA_SQL.
extern const std::map<std::string, std::string> CATALOG_SQL;

// The rows of one catalog query: column names, then one list of values per row.
struct CatalogRows {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
};
// The column rows of a CATALOG_SQL listing in COLUMNS_SQL's shape (table_schema, table_name,
// column_name, data_type, ordinal_position, pk_position), each relation's columns in their order;
// a listing without a `columns` column is answered as it is. Throws qel::Error on a cell that is
// no JSON list of columns.
CatalogRows catalog_column_rows(const CatalogRows& listing);

// Runs one catalog query on the connection being captured (the caller's live lane).
using CatalogQuery = std::function<CatalogRows(const std::string& sql)>;

// The database an output names: the first non-empty of its "database", "dbname" and "catalog".
std::optional<std::string> output_database(const Value& output);

// The template with every "{database}" replaced by the output's database (the first non-empty of
// its "database", "dbname" and "catalog") written as a quoted SQL literal, or by null when the
// output names none.
std::string format_sql(const std::string& sql_template, const Value& output);

// Whether a relation is staging that qel's own loads left behind: a table named "qel_stg_" and 16
// hexadecimal digits, or any relation in a schema named "qel_root_" and 16 hexadecimal digits
// (letter case aside). Nothing else, so a user's table is never taken for one.
bool detect_litter(const std::string& schema, const std::string& table);

// What one capture is given besides the connection.
struct CaptureOptions {
  std::string captured_by;
  // A database connection: every (schema, table) the listing returned.
  std::optional<std::vector<std::pair<std::string, std::string>>> known_tables;
  // A file or bucket connection: the object paths relative to its base.
  std::optional<std::vector<std::string>> objects;
  // Lower-cased names (tables, or object stems) the project made itself: never recorded.
  std::set<std::string> omit_names;
  // The listing covered the whole connection: what was captured before and is gone now is
  // forgotten.
  bool complete_sweep = false;
  // Reads the columns of a database connection (its engine's COLUMNS_SQL); none: the columns
  // are not read.
  CatalogQuery catalog_query;
  // The columns as the listing already read them (its CATALOG_SQL rows), in place of a query.
  std::optional<CatalogRows> catalog_listing;
  // The project's store, when the caller opened it ahead (its writer kept); none: the capture
  // opens the store itself.
  store::MetadataStore* store = nullptr;
};

// The account of one capture.
struct CaptureSummary {
  std::string connection;
  std::string engine;
  std::string captured_by;
  long long recorded = 0;  // distinct relations or objects written to the store
  long long omitted = 0;   // left out as the project's own
  bool complete_sweep = false;
  long long columns_read = 0;  // relations whose columns were read
  long long changed = 0;       // relations whose columns changed since the last capture
  long long litter = 0;        // staging leftovers seen (recorded apart, never as relations)
  std::string columns_error;   // why the columns could not be read, when they could not
};

// Records the relations (or objects) seen on `connection` into the project's metadata store
// (relations keyed by connection, the output's database, schema and name; objects with no schema),
// keeping primary keys recorded earlier. qel's own staging leftovers among the known tables are
// recorded as litter, not as relations. With a catalog query, the columns (name, type) and primary
// key of each recorded relation are read in one more query and recorded with their versions; a
// query that fails is reported in the summary and the relations are recorded without columns. Answers the summary and
// the relations forgotten by a complete sweep. Throws qel::Error when the store cannot be written.
std::pair<CaptureSummary, std::vector<std::string>> capture_connection(const utils::project_index::ToolIndex& index,
                                                                       const std::string& project_dir,
                                                                       const std::string& connection,
                                                                       const std::string& engine,
                                                                       const CaptureOptions& options);

// The lines that report a capture: {"recorded", "omitted", "forgotten", "lines"}, the lines
// reading "captured N relation(s) of '<connection>' into the metadata store (M qel-managed
// left out)" and, after a sweep that forgot some, "forgot K relation(s) no longer on
// '<connection>': a, b, … (first ten)", then "read the columns of N relation(s); M changed upstream
// since the last capture" (or "columns not read: <why>") when columns were asked for.
Value capture_lines(const CaptureSummary& summary, const std::vector<std::string>& forgotten);

}  // namespace qel::metadata::interrogate
