/*
 * Holds the per-engine catalog queries, expands their results into column rows, and records what a
 * connection serves into the metadata store. A query template passes through format_sql before it
 * runs; a combined listing from CATALOG_SQL instead has its gathered columns unpacked by
 * catalog_column_rows, and both routes meet in capture_connection as rows of the same shape. There
 * the names are first sorted into omitted, litter and seen, then columns are attached to the seen
 * relations only, and last comes one write to the store. The resulting summary and the forgotten
 * names are what capture_lines turns into text.
 */
#include "qel/metadata/interrogate.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "qel/core/duck.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/secrets.hpp"
#include "qel/core/text.hpp"
#include "qel/metadata/store.hpp"

namespace qel::metadata::interrogate {

// The coalesce relies on format_sql writing a bare null when the output names no database, so the
// filter falls back to the current one. The underscore is a wildcard in LIKE and has to be
// escaped; sqlite has no default escape character, hence its explicit escape clause. The sqlite
// query has no placeholder and reports the constant schema 'main'.
const std::map<std::string, std::string> METADATA_SQL = {
    {"duckdb",
     "select table_schema, table_name from information_schema.tables "
     "where table_catalog = coalesce({database}, current_database()) "
     "and table_schema not in ('information_schema', 'pg_catalog') order by 1, 2"},
    {"postgres",
     "select table_schema, table_name from information_schema.tables "
     "where table_catalog = coalesce({database}, current_database()) "
     "and table_schema not in ('information_schema', 'pg_catalog') and table_schema not like 'pg\\_%' "
     "order by 1, 2"},
    {"sqlite",
     "select 'main' as table_schema, name as table_name from sqlite_master "
     "where type in ('table', 'view') and name not like 'sqlite\\_%' escape '\\' order by 2"},
};

// Every variant must yield the same six column names, since CATALOG_SQL and capture_connection
// look them up by name. A column outside the primary key gets 0 through coalesce in duckdb and
// postgres, while sqlite's pk is already 0 there. In duckdb the group by leaves one key row per
// table, so the join cannot multiply columns. sqlite's cid counts from 0, hence the + 1.
const std::map<std::string, std::string> COLUMNS_SQL = {
    // The catalog functions that information_schema.columns reads, with the primary keys joined
    // once rather than looked up per column.
    {"duckdb",
     "select c.schema_name as table_schema, c.table_name, c.column_name, c.data_type, "
     "c.column_index as ordinal_position, "
     "coalesce(list_position(k.constraint_column_names, c.column_name), 0) as pk_position "
     "from duckdb_columns() c left join (select database_name, schema_name, table_name, "
     "any_value(constraint_column_names) as constraint_column_names from duckdb_constraints() "
     "where constraint_type = 'PRIMARY KEY' group by database_name, schema_name, table_name) k "
     "on k.database_name = c.database_name and k.schema_name = c.schema_name and k.table_name = c.table_name "
     "where c.database_name = coalesce({database}, current_database()) "
     "and c.schema_name not in ('information_schema', 'pg_catalog') order by 1, 2, 5"},
    {"postgres",
     "select c.table_schema, c.table_name, c.column_name, c.data_type, c.ordinal_position, "
     "coalesce((select k.ordinal_position from information_schema.table_constraints t "
     "join information_schema.key_column_usage k on k.constraint_name = t.constraint_name "
     "and k.constraint_schema = t.constraint_schema and k.table_name = t.table_name "
     "where t.constraint_type = 'PRIMARY KEY' and t.table_schema = c.table_schema "
     "and t.table_name = c.table_name and k.column_name = c.column_name limit 1), 0) as pk_position "
     "from information_schema.columns c "
     "where c.table_catalog = coalesce({database}, current_database()) "
     "and c.table_schema not in ('information_schema', 'pg_catalog') and c.table_schema not like 'pg\\_%' "
     "order by 1, 2, 5"},
    {"sqlite",
     "select 'main' as table_schema, m.name as table_name, p.name as column_name, p.type as data_type, "
     "p.cid + 1 as ordinal_position, p.pk as pk_position "
     "from sqlite_master m join pragma_table_info(m.name) p "
     "where m.type in ('table', 'view') and m.name not like 'sqlite\\_%' escape '\\' order by 2, 5"},
};

namespace {

// The listing and the columns in one query: the listing's rows as they are (a left join on one
// row per relation keeps their number), each with its relation's columns gathered into one JSON
// text by the engine's aggregate.
std::map<std::string, std::string> catalog_queries() {
  // The four places in each array are a contract with catalog_column_rows, which reads them back
  // by position. The result has to arrive as text, because a cell that is not a string is taken
  // there as a relation without columns; the casts see to that for duckdb and postgres.
  const std::map<std::string, std::string> gather = {
      {"duckdb",
       "cast(json_group_array(json_array(column_name, data_type, ordinal_position, pk_position)) as varchar)"},
      {"postgres", "cast(json_agg(json_build_array(column_name, data_type, ordinal_position, pk_position)) as text)"},
      {"sqlite", "json_group_array(json_array(column_name, data_type, ordinal_position, pk_position))"},
  };
  std::map<std::string, std::string> out;
  for (const auto& [engine, aggregate] : gather) {
    const auto listing = METADATA_SQL.find(engine);
    const auto columns = COLUMNS_SQL.find(engine);
    if (listing == METADATA_SQL.end() || columns == COLUMNS_SQL.end()) continue;
    // Both inner templates keep their "{database}" placeholder, so a combined query may hold it
    // twice and format_sql must replace each one. The final order by restores the listing's order,
    // which a join does not promise to keep.
    out[engine] = "select t.table_schema, t.table_name, c.columns from (" + listing->second +
                  ") t left join (select table_schema, table_name, " + aggregate + " as columns from (" +
                  columns->second +
                  ") x group by table_schema, table_name) c on c.table_schema = t.table_schema "
                  "and c.table_name = t.table_name order by 1, 2";
  }
  return out;
}

}  // namespace

// Must stay below METADATA_SQL and COLUMNS_SQL: globals of one source file are initialized from
// top to bottom, and catalog_queries reads both maps.
const std::map<std::string, std::string> CATALOG_SQL = catalog_queries();

// Unfolds each listing row into one row per column. For example, schema main, table t and the text
// [["b","int",2,0],["a","int",1,1]] become two rows, a at position 1 with key place 1, then b at
// position 2 with key place 0. Headings match in any letter case, and the first of a repeated
// heading counts.
CatalogRows catalog_column_rows(const CatalogRows& listing) {
  std::optional<std::size_t> schema_at, table_at, columns_at;
  for (std::size_t i = 0; i < listing.columns.size(); ++i) {
    const std::string c = text::lower(listing.columns[i]);
    if (c == "table_schema" && !schema_at) schema_at = i;
    if (c == "table_name" && !table_at) table_at = i;
    if (c == "columns" && !columns_at) columns_at = i;
  }
  // When capture_connection gets such an unexpanded listing back with rows in it, its check for
  // column_name fails and the capture goes on without columns.
  if (!schema_at || !table_at || !columns_at) return listing;
  CatalogRows out;
  out.columns = {"table_schema", "table_name", "column_name", "data_type", "ordinal_position", "pk_position"};
  std::set<std::pair<std::string, std::string>> once;
  for (const auto& row : listing.rows) {
    // A row shorter than the headings reads as null in the missing places instead of being indexed
    // past its end.
    const auto cell = [&](std::size_t at) { return at < row.size() ? row[at] : Value(nullptr); };
    const Value gathered = cell(*columns_at);
    if (!gathered.is_string()) continue;  // no columns read for this relation
    // A relation listed twice has its columns once.
    if (!once.emplace(value_text(cell(*schema_at)), value_text(cell(*table_at))).second) continue;
    Value cols;
    try {
      cols = parse_json(gathered.get<std::string>());
    } catch (const Error&) {
      // not JSON (or nested past the bound): no list, refused below
    }
    if (!cols.is_array()) throw Error("the column listing of " + value_text(cell(*table_at)) + " is not a JSON list");
    std::vector<std::vector<Value>> rows;
    for (const Value& col : cols) {
      if (!col.is_array() || col.size() != 4) throw Error("the column listing holds an entry that is no column");
      rows.push_back({cell(*schema_at), cell(*table_at), col[0], col[1], col[2], col[3]});
    }
    // The engine's aggregate keeps no order: the relation's own order is the ordinal position.
    std::stable_sort(rows.begin(), rows.end(), [](const std::vector<Value>& a, const std::vector<Value>& b) {
      // A position that is not a number counts as 0 and so sorts first; the stable sort leaves
      // equal positions in the order they arrived.
      const auto pos = [](const Value& v) { return v.is_number() ? v.get<double>() : 0.0; };
      return pos(a[4]) < pos(b[4]);
    });
    for (auto& r : rows) out.rows.push_back(std::move(r));
  }
  return out;
}

std::optional<std::string> output_database(const Value& output) {
  for (const char* key : {"database", "dbname", "catalog"}) {
    const Value& v = member(output, key);
    if (!is_empty(v)) return value_text(v);
  }
  return std::nullopt;
}

// The placeholder must stand unquoted in a template, because the literal brings its own quotes: a
// database named sales gives coalesce('sales', current_database()), and none gives coalesce(null,
// current_database()).
std::string format_sql(const std::string& sql_template, const Value& output) {
  const auto database = output_database(output);
  return text::replace_all(sql_template, "{database}", database ? duck::quote_literal(*database) : "null");
}

// Both patterns must cover the whole name: qel_stg_0123456789abcdef matches, while the same name
// with a suffix such as _old does not.
bool detect_litter(const std::string& schema, const std::string& table) {
  static const Regex stg(R"((?i)qel_stg_[0-9a-f]{16})");
  static const Regex root(R"((?i)qel_root_[0-9a-f]{16})");
  return stg.fullmatch(table) || root.fullmatch(schema);
}

std::pair<CaptureSummary, std::vector<std::string>> capture_connection(const utils::project_index::ToolIndex& index,
                                                                       const std::string& project_dir,
                                                                       const std::string& connection,
                                                                       const std::string& engine,
                                                                       const CaptureOptions& options) {
  CaptureSummary summary;
  summary.connection = connection;
  summary.engine = engine;
  summary.captured_by = options.captured_by;
  summary.complete_sweep = options.complete_sweep;
  const auto omitted = [&](const std::string& name) {
    return options.omit_names.count(text::lower(text::strip(name))) > 0;
  };
  // Where no query runs before the write (the columns came with the listing, or are not read),
  // the store opens on another thread while the relations and columns are sorted out here.
  std::optional<store::MetadataStore> own;
  // The optional is declared at function level so that a store opened here outlives the final
  // write; a store passed by the caller is used in place and stays the caller's.
  store::MetadataStore& metadata = options.store ? *options.store : own.emplace(project_dir);
  if (!options.store && (options.catalog_listing || !options.catalog_query)) {
    metadata.keep_writer();
    metadata.open_writer_ahead();
  }
  store::Capture capture;
  // Serves twice: it drops duplicates from the listing, and later decides which column rows belong
  // to a recorded relation. Objects enter with no schema, which is distinct from an empty schema
  // name.
  std::set<std::pair<std::optional<std::string>, std::string>> once;
  if (options.known_tables) {
    // Set even when no litter turns up, so a listing without leftovers differs from a capture that
    // had no table listing.
    capture.litter_listed = true;
    std::set<std::pair<std::string, std::string>> litter_once;
    for (const auto& [schema, table] : *options.known_tables) {
      // Tested ahead of litter, so a name that is both counts as omitted. Repeated entries are
      // counted each time here, whereas seen and litter hold distinct names.
      if (omitted(table)) {
        ++summary.omitted;
        continue;
      }
      if (detect_litter(schema, table)) {
        if (litter_once.emplace(schema, table).second) capture.litter.emplace_back(schema, table);
        continue;
      }
      if (once.emplace(schema, table).second) capture.seen.emplace_back(schema, table);
    }
    summary.litter = static_cast<long long>(capture.litter.size());
  }
  if (options.objects) {
    for (const auto& path : *options.objects) {
      // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is the
      // base.
      const std::string base = path.substr(path.find_last_of('/') + 1);
      // Cuts at the first dot, so raw/orders.csv.gz has the stem orders.
      const std::string stem = base.substr(0, base.find('.'));
      if (omitted(path) || omitted(stem)) {
        ++summary.omitted;
        continue;
      }
      if (once.emplace(std::nullopt, path).second) capture.seen.emplace_back(std::nullopt, path);
    }
  }
  summary.recorded = static_cast<long long>(capture.seen.size());

  const Value& output = member(index.outputs, connection);
  const auto sql = COLUMNS_SQL.find(engine);
  if ((options.catalog_listing || options.catalog_query) && options.known_tables && sql != COLUMNS_SQL.end() &&
      !capture.seen.empty()) {
    try {
      const CatalogRows found =
          options.catalog_listing
              ? catalog_column_rows(*options.catalog_listing)
              : options.catalog_query(format_sql(sql->second, output.is_object() ? output : Value::object()));
      std::map<std::string, std::size_t> at;
      for (std::size_t i = 0; i < found.columns.size(); ++i) at.emplace(text::lower(found.columns[i]), i);
      // Checked only when rows came back, so an empty result without headings is no error. The key
      // position is not required; without it each column gets 0.
      for (const char* need : {"table_schema", "table_name", "column_name", "data_type"})
        if (!at.count(need) && !found.rows.empty()) throw Error(std::string("the column listing has no ") + need);
      const auto cell = [&](const std::vector<Value>& row, const char* name) -> Value {
        const auto it = at.find(name);
        return it != at.end() && it->second < row.size() ? row[it->second] : Value(nullptr);
      };
      for (const auto& row : found.rows) {
        const std::pair<std::optional<std::string>, std::string> key{value_text(cell(row, "table_schema")),
                                                                     value_text(cell(row, "table_name"))};
        if (!once.count(key)) continue;  // omitted, litter, or not listed
        const Value pk = cell(row, "pk_position");
        // The key position may arrive as a number or as text; null and text that does not start
        // with a number both become 0.
        store::ColumnInfo col{
            value_text(cell(row, "column_name")), value_text(cell(row, "data_type")),
            pk.is_number() ? pk.get<int>() : (pk.is_string() ? std::atoi(pk.get<std::string>().c_str()) : 0)};
        // Columns are kept in the order their rows arrive, so the source must deliver them by
        // ordinal position. An entry exists only for a relation with at least one column, which is
        // what columns_read counts.
        capture.columns[{*key.first, key.second}].push_back(std::move(col));
      }
      summary.columns_read = static_cast<long long>(capture.columns.size());
    } catch (const std::exception& e) {
      // Rows read before the failure are dropped, so no relation is written with a partial column
      // list. The message is masked because it ends up in the reported lines.
      capture.columns.clear();
      summary.columns_error = secrets::mask_secrets(e.what());
    }
  }

  // Stands outside the try: a column failure still lets the relations be written, but a store
  // failure ends the capture and reaches the caller.
  store::CaptureResult written =
      metadata.record_capture(connection, output_database(output), capture, options.complete_sweep);
  summary.changed = written.new_versions;
  return {summary, written.forgotten};
}

Value capture_lines(const CaptureSummary& summary, const std::vector<std::string>& forgotten) {
  Value lines = Value::array();
  lines.push_back(fmt::format("captured {} relation(s) of '{}' into the metadata store ({} qel-managed left out)",
                              summary.recorded, summary.connection, summary.omitted));
  if (!forgotten.empty()) {
    // With 12 forgotten relations the line gives the count 12, the first ten names and a trailing
    // ellipsis; with ten or fewer every name is shown.
    std::vector<std::string> shown(forgotten.begin(), forgotten.begin() + std::min<std::size_t>(10, forgotten.size()));
    lines.push_back(fmt::format("forgot {} relation(s) no longer on '{}': {}{}", forgotten.size(), summary.connection,
                                text::join(shown, ", "), forgotten.size() > 10 ? " …" : ""));
  }
  // An error takes precedence over the count. When neither branch applies, columns were not asked
  // for or none came back, and no line is added.
  if (!summary.columns_error.empty()) {
    lines.push_back("columns not read: " + summary.columns_error);
  } else if (summary.columns_read > 0) {
    lines.push_back(fmt::format("read the columns of {} relation(s); {} changed upstream since the last capture",
                                summary.columns_read, summary.changed));
  }
  Value out = Value::object();
  out["recorded"] = summary.recorded;
  out["omitted"] = summary.omitted;
  out["forgotten"] = static_cast<long long>(forgotten.size());
  out["changed"] = summary.changed;
  out["lines"] = std::move(lines);
  return out;
}

}  // namespace qel::metadata::interrogate
