// Whether a seed's target takes its file as the file is, asked before anything changes: a relation
// or column name PostgreSQL would cut, a NUL byte PostgreSQL cannot hold in text, and a table that a load
// emptying and refilling it no longer fits (its columns or their types changed since it landed).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "qel/cli/seed.hpp"
#include "qel/cli/seed_detail.hpp"
#include "qel/core/duck.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/pq.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/text.hpp"
#include "qel/federation/dialects.hpp"
#include "qel/federation/haulwright.hpp"
#include "qel/federation/types.hpp"
#include "qel/metadata/landed.hpp"
#include "qel/metadata/store.hpp"
#include "qel/utils/intents.hpp"
#include "qel/utils/materialization_ledger.hpp"

namespace qel::cli::seed {

using detail::FileFit;
using detail::module_logger;
using detail::TableFit;

namespace hw = federation::haulwright;
namespace dialects = federation::dialects;

namespace {

// PostgreSQL keeps this many bytes of an identifier and cuts the rest (NAMEDATALEN - 1).
constexpr std::size_t POSTGRES_NAME_BYTES = 63;

std::string landed_name(const std::string& column, const std::string& casing) {
  const std::string n = dialects::sling_column_casing(column, casing);
  return n.empty() ? column : n;
}

// Whether the file's bytes hold a NUL anywhere (a read of the whole file, a block at a time);
// true when it cannot be read, so the look at its values decides.
bool file_has_nul(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  std::vector<char> block(1 << 20);
  bool found = false;
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) found = true;
    if (n <= 0) break;
    if (std::memchr(block.data(), '\0', static_cast<std::size_t>(n))) {
      found = true;
      break;
    }
  }
  ::close(fd);
  return found;
}

// The first text value holding a NUL byte, as "line N, column 'c'" of the seed's file ("row N" of
// a file that is no CSV or TSV); "" when none does.
std::string first_nul(duck::Connection& con, const FileFit& fit) {
  std::vector<std::string> looks;
  for (auto it = fit.column_types.begin(); it != fit.column_types.end(); ++it) {
    if (!text::starts_with(text::upper(value_text(*it)), "VARCHAR")) continue;
    const std::string I = duck::quote_ident(it.key());
    looks.push_back("SELECT file_row_number AS n, " + duck::quote_literal(it.key()) + " AS c FROM read_parquet(" +
                    duck::quote_literal(fit.parquet_path) + ", file_row_number = true) WHERE strpos(" + I +
                    ", chr(0)) > 0");
  }
  if (looks.empty()) return "";
  const duck::Result r = con.query("SELECT n, c FROM (" + text::join(looks, " UNION ALL ") + ") ORDER BY n LIMIT 1");
  if (r.rows.empty()) return "";
  const long long row = r.rows[0].at(0).get<long long>() + 1;
  const std::string column = "column '" + value_text(r.rows[0].at(1)) + "'";
  if (!fit.delimiter) return "row " + std::to_string(row) + ", " + column;
  const long long line = detail::record_line(fit.seed, *fit.delimiter, row);
  return "line " + (line > 0 ? std::to_string(line) : std::string("?")) + ", " + column;
}

}  // namespace

namespace detail {

std::string file_refusal(const FileFit& fit, duck::Connection* con) {
  if (fit.target_type != "postgres") return "";
  for (auto it = fit.column_types.begin(); it != fit.column_types.end(); ++it) {
    const std::string name = landed_name(it.key(), fit.casing);
    if (name.size() > POSTGRES_NAME_BYTES)
      return fit.shown + ": line 1, column '" + it.key() + "': the name is " + std::to_string(name.size()) +
             " bytes long, and PostgreSQL keeps only the first " + std::to_string(POSTGRES_NAME_BYTES) +
             " bytes of a name: it would land cut, so the seed is not loaded (shorten it in the header)";
  }
  if (!con || (fit.delimiter && !file_has_nul(fit.seed))) return "";
  const std::string at = first_nul(*con, fit);
  if (at.empty()) return "";
  return fit.shown + ": " + at +
         ": the value holds a NUL byte, which PostgreSQL cannot hold in text, so the seed is not loaded (DuckDB "
         "and SQLite hold it as written)";
}

std::string relation_name_refusal(const std::string& shown, const std::string& stem, const SeedPlace& place,
                                  const std::string& target_type) {
  using utils::materialization_ledger::stored_name;
  const std::string cut = " bytes long, and PostgreSQL keeps only the first " + std::to_string(POSTGRES_NAME_BYTES) +
                          " bytes of a name: it would land cut, so the seed is not loaded (";
  if (stored_name(target_type, place.alias) != place.alias)
    return place.alias == stem ? shown + ": the relation name is " + std::to_string(place.alias.size()) + cut +
                                     "rename the file or give it a shorter `alias`)"
                               : shown + ": the relation name '" + place.alias + "' (its `alias`) is " +
                                     std::to_string(place.alias.size()) + cut + "give it a shorter `alias`)";
  if (stored_name(target_type, place.schema) != place.schema)
    return shown + ": the schema name '" + place.schema + "' is " + std::to_string(place.schema.size()) + cut +
           "shorten the output's `schema` or the seed's `schema` config)";
  return "";
}

}  // namespace detail

namespace {

namespace types = federation::types;

// A column of a relation as its catalog has it: its name and its type as the engine spells it.
using CatalogColumn = std::pair<std::string, std::string>;

// The relation's columns in a DuckDB file attached read-only to `probe`, a connection held open
// anyway (a DuckDB of its own costs a small seed more than its load); none when the file cannot be
// attached (another process holds it: the caller then waits for it as the load would).
std::optional<std::vector<CatalogColumn>> columns_through_probe(duck::Connection& probe, const std::string& path,
                                                                const TableFit& fit) {
  static constexpr const char* AS = "qel_fit_check";
  try {
    probe.query("ATTACH " + duck::quote_literal(paths::abspath(path)) + " AS " + AS + " (READ_ONLY)");
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::optional<std::vector<CatalogColumn>> out;
  std::exception_ptr failed;
  try {
    const duck::Result r = probe.query(
        std::string("select column_name, data_type from information_schema.columns where table_catalog = '") + AS +
        "' and lower(table_schema) = lower(" + duck::quote_literal(fit.schema) + ") and lower(table_name) = lower(" +
        duck::quote_literal(fit.name) + ") order by ordinal_position");
    out.emplace();
    for (const auto& row : r.rows) out->emplace_back(value_text(row.at(0)), value_text(row.at(1)));
  } catch (const std::exception&) {
    failed = std::current_exception();
  }
  try {
    probe.query(std::string("DETACH ") + AS);
  } catch (const std::exception& e) {
    module_logger()->debug("seed {}: {} was not detached: {}", fit.stem, path, e.what());
  }
  if (failed) std::rethrow_exception(failed);
  return out;
}

// The columns of the relation as the target's catalog has them, in order; empty when it has no
// such relation. Throws when the catalog cannot be asked.
std::vector<CatalogColumn> table_columns(const hw::Haulwright& orchestrator, const TableFit& fit,
                                         const std::string& project_dir, duck::Connection* probe) {
  std::vector<CatalogColumn> out;
  if (const auto db = hw::Haulwright::file_database_of(fit.url)) {
    if (hw::Haulwright::missing_file_database(fit.url)) return out;
    const hw::FileTurns turn(std::vector<std::string>{db->path});
    if (probe && db->kind == "duckdb")
      if (auto seen = columns_through_probe(*probe, db->path, fit)) return *seen;
    const std::string sql =
        db->kind == "sqlite"
            ? "select name, type from pragma_table_info(" + duck::quote_literal(fit.name) + ")"
            : "select column_name, data_type from information_schema.columns where lower(table_schema) = lower(" +
                  duck::quote_literal(fit.schema) + ") and lower(table_name) = lower(" + duck::quote_literal(fit.name) +
                  ") order by ordinal_position";
    // A file another program holds is waited for as the load would wait for it: the file's one
    // wait of the run, said while it lasts.
    auto con = hw::Haulwright::open_file_db(db->kind, db->path, true);
    for (const auto& row : con->execute(sql).rows)
      if (row.size() >= 2) out.emplace_back(value_text(row[0]), value_text(row[1]));
    con->close();
    return out;
  }
  const std::string dialect = dialects::dialect_for(fit.engine);
  const std::string schema = dialects::literal(fit.schema, dialect), name = dialects::literal(fit.name, dialect);
  const std::string sql =
      fit.engine == "postgres" || fit.engine == "postgresql"
          ? "select a.attname as c, format_type(a.atttypid, a.atttypmod) as t from pg_catalog.pg_attribute a join "
            "pg_catalog.pg_class r on r.oid = a.attrelid join pg_catalog.pg_namespace n on n.oid = r.relnamespace "
            "where n.nspname = " +
                schema + " and r.relname = " + name + " and a.attnum > 0 and not a.attisdropped order by a.attnum"
          : "select column_name as c, data_type as t from information_schema.columns where table_schema = " + schema +
                " and table_name = " + name + " order by ordinal_position";
  for (const auto& row : orchestrator.query_rows(fit.url, sql, project_dir, fit.engine).rows)
    if (row.size() >= 2) out.emplace_back(value_text(row[0]), value_text(row[1]));
  return out;
}

// PostgreSQL keeps a quoted name's case, so "Name" and "name" are two columns there; DuckDB and
// SQLite compare names without it, and so do the warehouses that fold them.
std::string name_key(const std::string& engine, const std::string& name) {
  return engine == "postgres" || engine == "postgresql" ? name : text::ascii_lower(name);
}

// The first column of each row that `sql` (over the table's quoted name and schema) answers in a
// DuckDB or SQLite file's catalog; none when it cannot be read.
std::vector<std::string> file_catalog(const TableFit& fit, const std::string& kind, const std::string& sql) {
  std::vector<std::string> out;
  try {
    const auto db = hw::Haulwright::file_database_of(fit.url);
    if (!db || db->kind != kind) return out;
    const hw::FileTurns turn(std::vector<std::string>{db->path});
    auto con = hw::Haulwright::open_file_db(db->kind, db->path, true);
    const std::string asked = text::replace_all(text::replace_all(sql, "{name}", duck::quote_literal(fit.name)),
                                                "{schema}", duck::quote_literal(fit.schema));
    for (const auto& row : con->execute(asked).rows) out.push_back(value_text(row.at(0)));
    con->close();
  } catch (const std::exception& e) {
    module_logger()->debug("seed {}: the table's catalog was not read: {}", fit.stem, e.what());
  }
  return out;
}

// Whether the relation of the seed's name is a view, as the target's catalog says (false when it
// cannot tell): a refill that finds its columns changed names the view rather than --full-refresh.
bool relation_is_view(const hw::Haulwright& orchestrator, const std::string& project_dir, const TableFit& fit) {
  if (const auto db = hw::Haulwright::file_database_of(fit.url))
    return !file_catalog(fit, db->kind,
                         db->kind == "sqlite"
                             ? "select name from sqlite_master where type = 'view' and lower(name) = lower({name})"
                             : "select view_name from duckdb_views() where lower(schema_name) = lower({schema}) and "
                               "lower(view_name) = lower({name})")
                .empty();
  if (fit.engine != "postgres" && fit.engine != "postgresql") return false;
  try {
    const std::string dialect = dialects::dialect_for(fit.engine);
    const auto r = orchestrator.query_rows(
        fit.url,
        "select c.relkind::text as k from pg_catalog.pg_class c join pg_catalog.pg_namespace n on n.oid = "
        "c.relnamespace where n.nspname = " +
            dialects::literal(fit.schema, dialect) + " and c.relname = " + dialects::literal(fit.name, dialect),
        project_dir, fit.engine);
    return !r.rows.empty() && !r.rows[0].empty() && value_text(r.rows[0][0]) == "v";
  } catch (const std::exception& e) {
    module_logger()->debug("seed {}: whether {} is a view was not read: {}", fit.stem, fit.shown, e.what());
    return false;
  }
}

// The first value of `column` in the loaded file for which `cond` holds (over the quoted column),
// as its data row (from 1) and its text; none when no value does.
std::optional<std::pair<long long, std::string>> first_value(duck::Connection& con, const std::string& parquet,
                                                             const std::string& column, const std::string& cond) {
  const std::string c = duck::quote_ident(column);
  const duck::Result r =
      con.query("SELECT file_row_number, CAST(" + c + " AS VARCHAR) FROM read_parquet(" + duck::quote_literal(parquet) +
                ", file_row_number = true) WHERE " + c + " IS NOT NULL AND (" + cond + ") ORDER BY 1 LIMIT 1");
  if (r.rows.empty()) return std::nullopt;
  return std::make_pair(r.rows[0].at(0).get<long long>() + 1, value_text(r.rows[0].at(1)));
}

// PostgreSQL's own cast of each value of the file's `column` to `type`, the table's column as its
// catalog spells the type (an array, json: no kind of the file's), asked in a session of qel's own
// (the values in a temporary table of that session, nothing of the user's touched): the first
// value, as its data row (from 1) and its text, that the cast refuses or gives back in another
// spelling; none when every value lands as written. Throws when the server cannot be asked.
std::optional<std::pair<long long, std::string>> postgres_misfit(const TableFit& fit, duck::Connection& con,
                                                                 const std::string& column, const std::string& type) {
  const std::string c = duck::quote_ident(column);
  std::vector<std::pair<long long, std::string>> values;  // first data row (from 0), the text
  for (const auto& row : con.query("SELECT min(file_row_number), " + c + " FROM read_parquet(" +
                                   duck::quote_literal(fit.file.parquet_path) + ", file_row_number = true) WHERE " + c +
                                   " IS NOT NULL GROUP BY 2 ORDER BY 1")
                             .rows)
    values.emplace_back(row.at(0).get<long long>(), value_text(row.at(1)));
  if (values.empty()) return std::nullopt;
  pq::Session session(pq::params_of_url(fit.url));
  session.scalar("CREATE TEMPORARY TABLE qel_fit_values (n bigint, v text)");
  constexpr std::size_t BATCH_VALUES = 20000;
  for (std::size_t at = 0; at < values.size(); at += BATCH_VALUES) {
    Value batch = Value::array();
    for (std::size_t i = at; i < std::min(values.size(), at + BATCH_VALUES); ++i) {
      Value pair = Value::array();
      pair.push_back(Value(values[i].first));
      pair.push_back(Value(values[i].second));
      batch.push_back(std::move(pair));
    }
    session.scalar(
        "INSERT INTO pg_temp.qel_fit_values SELECT (e->>0)::bigint, e->>1 FROM json_array_elements($1::json) AS e",
        {json_text(batch)});
  }
  // The first value up to data row `last` that reads back otherwise (none: every one reads back);
  // nullopt when the server refuses a cast among them. The cast is asked of those rows alone.
  const std::string look = "SELECT n FROM pg_temp.qel_fit_values WHERE CASE WHEN n <= $1 THEN CAST(v AS " + type +
                           ")::text IS DISTINCT FROM v ELSE false END ORDER BY n LIMIT 1";
  const auto first = [&](long long last) -> std::optional<std::optional<long long>> {
    try {
      const auto n = session.scalar(look, {std::to_string(last)});
      return n ? std::optional<long long>(std::stoll(*n)) : std::optional<long long>();
    } catch (const pq::ServerError&) {
      return std::nullopt;
    }
  };
  const auto at_row = [&](long long n) {
    const auto it = std::find_if(values.begin(), values.end(), [n](const auto& v) { return v.first == n; });
    return std::make_pair(n + 1, it == values.end() ? std::string() : it->second);
  };
  if (const auto all = first(values.back().first)) {
    if (!*all) return std::nullopt;
    return at_row(**all);
  }
  // A cast refused: the first value refused is found by halving, and a value before it that reads
  // back otherwise comes first.
  std::size_t lo = 0, hi = values.size() - 1;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (first(values[mid].first)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo > 0)
    if (const auto before = first(values[lo - 1].first); before && *before) return at_row(**before);
  return at_row(values[lo].first);
}

// The values of a file column of type `file` that a column of type `table` may not hold as
// written, as a condition over `c`: "" when it holds every one, "TRUE" when it holds none.
std::string misfit_condition(const types::CatalogType& table, const types::CatalogType& file, const std::string& c) {
  using K = types::CatalogType::Kind;
  const auto number = [](K k) { return k == K::Integer || k == K::Decimal || k == K::Float; };
  if (file.kind == K::Text) {
    if (table.kind == K::Text) return table.length < 0 ? "" : "length(" + c + ") > " + std::to_string(table.length);
    // A text that the column's type reads back as written lands as written ('2023-03-20' in a
    // date); any other ('007', '1.50', 'abc') would not.
    if (table.duck.empty()) return "TRUE";
    return "TRY_CAST(" + c + " AS " + table.duck + ")::VARCHAR IS DISTINCT FROM " + c;
  }
  if (table.kind == K::Text) return "TRUE";  // the value would land in another spelling of itself
  // A day is a timestamp at midnight: the one lands in the other as written where it holds no time.
  const auto day = [](K k) { return k == K::Date || k == K::Timestamp; };
  if (file.kind != table.kind && !(number(file.kind) && number(table.kind)) && !(day(file.kind) && day(table.kind)))
    return "TRUE";
  if (types::same_type(table, file)) return "";
  if (table.kind == K::Decimal && table.duck.empty() && number(file.kind)) return "";
  if (table.duck.empty() || file.duck.empty()) return "TRUE";
  // A value that its round trip through the column's type gives back unchanged lands as written.
  return "TRY_CAST(TRY_CAST(" + c + " AS " + table.duck + ") AS " + file.duck + ") IS DISTINCT FROM " + c;
}

}  // namespace

namespace detail {

std::string value_shown(const std::string& value) {
  std::string out = text::cut(value, 80);
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return out;
}

std::string reason_line(const std::string& why) { return text::cut(why.substr(0, why.find('\n')), 300); }

std::string with_room(const std::string& before, const std::string& quoted, const std::string& after) {
  // Room for the gist of what is quoted however long the refusal's own words run.
  constexpr std::size_t LEAST = 24;
  const std::size_t own = text::length(before) + text::length(after);
  const std::size_t room = own + LEAST < FAILURE_LINE_CHARS ? FAILURE_LINE_CHARS - own : LEAST;
  return before + text::cut(quoted, room) + after;
}

std::string with_reason(const std::string& before, const std::string& why, const std::string& after) {
  return with_room(before, reason_line(why), after);
}

std::string value_place(const FileFit& file, long long row) {
  if (!file.delimiter) return "row " + std::to_string(row);
  const long long line = record_line(file.seed, *file.delimiter, row);
  return "line " + (line > 0 ? std::to_string(line) : std::string("?"));
}

std::string table_refusal(const hw::Haulwright& orchestrator, const std::string& project_dir, const TableFit& fit,
                          duck::Connection* probe, bool* stands) {
  const std::string remedy =
      "; the table is left as it was, and `qel seed --full-refresh --select " + fit.stem + "` lands the file anew";
  std::vector<CatalogColumn> held;
  try {
    held = table_columns(orchestrator, fit, project_dir, probe);
  } catch (const std::exception& e) {
    // Without the table's own columns the load cannot be known to fit it: it is not emptied.
    // What to do is the engine's to say (a server down, a file another program holds), so its
    // words end the line.
    return with_reason("seed " + fit.stem + " not loaded: the columns of " + fit.shown +
                           " could not be read, so whether it still fits the file is not known; the table is left "
                           "as it was (",
                       e.what(), ")");
  }
  if (held.empty()) return "";               // no table yet: the load makes it as the file is
  std::map<std::string, std::string> table;  // name key -> the table's type
  for (const auto& [name, type] : held) table[name_key(fit.engine, name)] = type;
  std::vector<std::pair<std::string, std::string>> file;  // file column, its type, in the file's order
  std::set<std::string> in_file;
  std::vector<std::string> only_file, only_table;
  const Value& types_in = fit.file.column_types;
  for (auto it = types_in.begin(); it != types_in.end(); ++it) {
    const std::string name = landed_name(it.key(), fit.casing);
    file.emplace_back(it.key(), value_text(*it));
    in_file.insert(name_key(fit.engine, name));
    if (!table.count(name_key(fit.engine, name))) only_file.push_back(name);
  }
  for (const auto& [name, type] : held)
    if (!in_file.count(name_key(fit.engine, name))) only_table.push_back(name);
  if (!only_file.empty() || !only_table.empty()) {
    if (relation_is_view(orchestrator, project_dir, fit))
      return fit.file.shown + ": cannot seed to " + fit.shown + ", it is a view; nothing is loaded, and " + fit.shown +
             " is left as it was";
    std::vector<std::string> said;
    if (!only_file.empty()) said.push_back("the file's " + text::join(only_file, ", ") + " not in the table");
    if (!only_table.empty()) said.push_back("the table's " + text::join(only_table, ", ") + " not in the file");
    return with_room("seed " + fit.stem + " not loaded: its columns no longer match " + fit.shown + " (" +
                         fit.file.shown + ", line 1: ",
                     text::join(said, "; "), ")" + remedy);
  }
  std::unique_ptr<duck::Connection> own;
  auto reader = [&]() -> duck::Connection& {
    if (probe) return *probe;
    if (!own) own = std::make_unique<duck::Connection>(duck::Database::open(":memory:"));
    return *own;
  };
  for (const auto& entry : file) {
    const std::string &column = entry.first, &file_type = entry.second;
    const std::string key = name_key(fit.engine, landed_name(column, fit.casing));
    const std::string& in_table = table[key];
    types::CatalogType held_type = types::catalog_type(fit.engine, in_table);
    // A DuckDB type of no kind of the file's (an ENUM, a list) is DuckDB's own spelling of it: each
    // value is judged by DuckDB's cast to it, the engine the load writes through.
    if (held_type.kind == types::CatalogType::Kind::Other && dialects::dialect_for(fit.engine) == "duckdb")
      held_type.duck = in_table;
    if (const auto as = fit.declared.find(column); as != fit.declared.end()) {
      // The file's text is cast to the declared type after the load: the column must be of it.
      if (types::same_type(held_type, types::catalog_type(fit.engine, as->second))) continue;
      return "seed " + fit.stem + " not loaded: column '" + column + "' is declared " + as->second + " where " +
             fit.shown + " holds " + in_table + " (" + fit.file.shown + ", line 1)" + remedy;
    }
    const auto refusal = [&](const std::string& type, const std::pair<long long, std::string>& misfit) {
      return with_room("seed " + fit.stem + " not loaded: column '" + column + "' of its file is now " + type +
                           " where " + fit.shown + " holds " + in_table + " (" + fit.file.shown + ", " +
                           value_place(fit.file, misfit.first) + ", column '" + column + "': the value '",
                       value_shown(misfit.second), "')" + remedy);
    };
    const auto unread = [&](const std::exception& e) {
      return with_reason("seed " + fit.stem + " not loaded: whether column '" + column + "' of " + fit.shown +
                             " holds its file's values could not be read; the table is left as it was (",
                         e.what(), ")");
    };
    if (held_type.kind == types::CatalogType::Kind::Other && (fit.engine == "postgres" || fit.engine == "postgresql") &&
        types::catalog_type("duckdb", file_type).kind == types::CatalogType::Kind::Text) {
      std::optional<std::pair<long long, std::string>> misfit;
      try {
        misfit = postgres_misfit(fit, reader(), column, in_table);
      } catch (const std::exception& e) {
        return unread(e);
      }
      if (misfit) return refusal(file_type, *misfit);
      continue;
    }
    // The file's values as it writes them, and as the load writes them where they were shaped for
    // the engine: either landing in the column as written fits it (a table dbt made holds a SQLite
    // BOOLEAN of the file's true, a table qel made an INTEGER of the 1 the load writes for it).
    struct Look {
      std::string parquet, type, cond;
    };
    std::vector<Look> looks;
    if (const Value& own = member(fit.file.written_types, column);
        !fit.file.written_path.empty() && own.is_string() && value_text(own) != file_type)
      looks.push_back({fit.file.written_path, value_text(own), ""});
    looks.push_back({fit.file.parquet_path, file_type, ""});
    bool fits = false;
    for (Look& look : looks) {
      look.cond = misfit_condition(held_type, types::catalog_type("duckdb", look.type), duck::quote_ident(column));
      fits = fits || look.cond.empty();
    }
    if (fits) continue;
    std::optional<std::pair<long long, std::string>> misfit;
    for (const Look& look : looks) {
      try {
        auto found = first_value(reader(), look.parquet, column, look.cond);
        if (!found) {
          fits = true;  // every value lands as written
          break;
        }
        if (!misfit) misfit = std::move(found);
      } catch (const std::exception& e) {
        return unread(e);
      }
    }
    if (fits) continue;
    return refusal(looks.front().type, *misfit);
  }
  if (stands) *stands = true;
  return "";
}

// Whether a retract took the relation of `landing` (numbered `seq` in the ledger) since its load
// began at `since`: it took the landing's entry off the ledger, a drop of the relation is under
// way, or the store remembers one.
bool retract_took(const SeedRunner& runner, long long seq, const metadata::landed::Landing& landing, double since) {
  const std::string& relation = landing.relation;
  try {
    if (!utils::materialization_ledger::holds(runner.project_dir, seq)) return true;
  } catch (const std::exception& e) {
    module_logger()->debug("the ledger was not read: {}", e.what());
  }
  for (const Value& drop : utils::intents::under_way(runner.project_dir, "drop")) {
    if (value_text(member(drop, "connection")) != runner.target_name) continue;
    const std::string dropped = value_text(member(drop, "relation"));
    const auto parts = dialects::split_relation(dropped);
    const std::string own = parts ? parts->back() : dropped.substr(dropped.find_last_of('.') + 1);
    if (text::ascii_lower(own) == text::ascii_lower(relation)) return true;
  }
  // A retract that ended before this look left its memory in the store.
  try {
    return metadata::store::MetadataStore(runner.project_dir)
        .retracted_since(runner.target_name, landing.schema, {relation, landing.model_name}, since);
  } catch (const std::exception& e) {
    module_logger()->debug("the store's retracts were not read: {}", e.what());
  }
  return false;
}

}  // namespace detail

}  // namespace qel::cli::seed

namespace qel::cli::seed {

namespace {

// The file's column that lands as `landed` (the engine's name for it); "" when none does.
std::string file_column(const TableFit& fit, const std::string& landed) {
  for (auto it = fit.file.column_types.begin(); it != fit.file.column_types.end(); ++it)
    if (name_key(fit.engine, landed_name(it.key(), fit.casing)) == name_key(fit.engine, landed)) return it.key();
  return "";
}

// The first data row (from 1) of the loaded file that `where` holds for, over the query's rows
// (`file_row_number` and the file's columns); none when no row does or the file cannot be read.
std::optional<long long> first_row(duck::Connection* con, const FileFit& file, const std::string& from_where) {
  try {
    std::unique_ptr<duck::Connection> own;
    if (!con) {
      own = std::make_unique<duck::Connection>(duck::Database::open(":memory:"));
      con = own.get();
    }
    const std::string rows = "read_parquet(" + duck::quote_literal(file.parquet_path) + ", file_row_number = true)";
    const duck::Result r = con->query("SELECT file_row_number FROM " + text::replace_all(from_where, "{rows}", rows) +
                                      " ORDER BY 1 LIMIT 1");
    if (!r.rows.empty()) return r.rows[0].at(0).get<long long>() + 1;
  } catch (const std::exception& e) {
    module_logger()->debug("the row at fault was not found: {}", e.what());
  }
  return std::nullopt;
}

// The file's first row whose `columns` (none null) repeat an earlier row's.
std::optional<long long> first_repeat(duck::Connection* con, const FileFit& file,
                                      const std::vector<std::string>& columns) {
  std::vector<std::string> quoted, filled;
  for (const auto& c : columns) {
    quoted.push_back(duck::quote_ident(c));
    filled.push_back(duck::quote_ident(c) + " IS NOT NULL");
  }
  return first_row(con, file,
                   "(SELECT file_row_number, row_number() OVER (PARTITION BY " + text::join(quoted, ", ") +
                       " ORDER BY file_row_number) AS qel_seen FROM {rows} WHERE " + text::join(filled, " AND ") +
                       ") WHERE qel_seen = 2");
}

// A full refresh's drop that a view over the table forbids ("" for a view PostgreSQL did not name).
std::string view_stands(const TableFit& fit, const std::string& view) {
  return fit.file.shown + ": --full-refresh would drop " + fit.shown + ", which " +
         (view.empty() ? std::string("other objects stand on") : "the view " + view + " stands on") +
         "; nothing is loaded, and " + fit.shown +
         " is left as it was; seed without --full-refresh to refill it in place";
}

// A load that another table's foreign key to the table forbids (`other` "" when not named).
std::string referred_to(const TableFit& fit, const std::string& other, bool full_refresh) {
  return fit.file.shown + ": a foreign key of " + (other.empty() ? std::string("another table") : "table " + other) +
         " refers to " + fit.shown + ", which the load would " + (full_refresh ? "drop" : "empty") +
         "; nothing is loaded, and " + fit.shown + " is left as it was";
}

// The one column a PostgreSQL CHECK constraint of the table reads ("" when it reads several, or the
// catalog cannot be asked).
std::string check_column(const TableFit& fit, const std::string& constraint) {
  try {
    pq::Session session(pq::params_of_url(fit.url));
    const auto rows = session.rows(
        "select a.attname from pg_catalog.pg_constraint k join pg_catalog.pg_class c on c.oid = k.conrelid join "
        "pg_catalog.pg_namespace n on n.oid = c.relnamespace join pg_catalog.pg_attribute a on a.attrelid = c.oid "
        "and a.attnum = any (k.conkey) where k.contype = 'c' and k.conname = $1 and n.nspname = $2 and c.relname = "
        "$3",
        {constraint, fit.schema, fit.name});
    if (rows.size() == 1 && !rows[0].empty() && rows[0][0]) return *rows[0][0];
  } catch (const std::exception& e) {
    module_logger()->debug("seed {}: the column of {} was not read: {}", fit.stem, constraint, e.what());
  }
  return "";
}

// Words of a failure that no row of the file caused.
constexpr std::array<const char*, 12> NOT_A_ROW = {"locked",    "busy",           "readonly",  "read-only",
                                                   "no such",   "unable to open", "disk",      "permission",
                                                   "interrupt", "connect",        "timed out", "out of memory"};

}  // namespace

std::string detail::load_refusal(const TableFit& fit, const std::string& words, duck::Connection* con,
                                 bool full_refresh) {
  const std::string low = text::lower(words);
  const bool postgres = fit.engine == "postgres" || fit.engine == "postgresql";
  const auto has = [&low](const char* part) { return low.find(part) != std::string::npos; };
  const auto group = [&words](const char* pattern) {
    const Regex re(pattern);
    const auto m = re.search(words);
    return m ? m->str(1) : std::string();
  };
  const std::string kept = "; nothing is loaded, and " + fit.shown + " is left as it was";
  // What stands in the way, and the row and column at fault where the words or the file tell them.
  std::string what;
  std::optional<long long> row;
  std::string column;
  std::vector<std::string> key;  // the columns of a unique key the file repeats
  if (has("it is a view") || has("drop view to delete view") || has("is of type view") ||
      has("can only delete from base table") || has("because it is a view") || (postgres && has(" is not a table"))) {
    return with_reason(
        fit.file.shown + ": cannot seed to " + fit.shown + ", it is a view" + kept + " (" + fit.engine + ": ", words,
        ")");
  }
  // A full refresh drops the table: a view over it, or another table's foreign key to it, stands
  // in the way (PostgreSQL names them).
  std::string referring = group(R"re(constraint \S+ on table ("?[^"\s]+"?) depends on)re");
  if (referring.empty()) referring = group(R"re(is main key table of the table "([^"]+)")re");
  if (postgres && full_refresh && has("because other objects depend on it") && referring.empty()) {
    const std::string view = group(R"re(view ("?[^"\s]+"?) depends on)re");
    return with_reason(view_stands(fit, view) + " (" + fit.engine + ": ", words, ")");
  }
  if (has("referenced in a foreign key") || has("still referenced by a foreign key") || !referring.empty()) {
    const std::string other = referring.empty() ? group(R"re(Table "([^"]+)" references)re") : referring;
    return with_reason(referred_to(fit, other, full_refresh) + " (" + fit.engine + ": ", words, ")");
  }
  if (has("not-null constraint") || has("not null constraint failed")) {
    what = "the NOT NULL constraint of " + fit.shown;
    column = group(R"re(null value in column "([^"]+)")re");
    if (column.empty()) column = group(R"re(NOT NULL constraint failed: [^\s.]+\.([^\s,]+))re");
  } else if (has("check constraint")) {
    const std::string name = group(R"re(check constraint "([^"]+)")re");
    what = "the CHECK constraint " + (name.empty() ? std::string() : name + " ") + "of " + fit.shown;
    if (postgres && !name.empty()) column = check_column(fit, name);
  } else if (has("unique constraint") || has("primary key constraint") || has("duplicate key")) {
    what = "a unique key of " + fit.shown;
    for (const auto& part : text::split(group(R"re(Key \(([^)]+)\)=)re"), ", "))
      if (!text::strip(part).empty()) key.push_back(text::strip(part));
    if (key.empty())
      for (const auto& part : text::split(group(R"re(UNIQUE constraint failed: (.+))re"), ", "))
        if (const auto dot = part.find('.'); dot != std::string::npos) key.push_back(text::strip(part.substr(dot + 1)));
    if (key.empty() && fit.engine == "duckdb") {
      // DuckDB names the key's value, not its columns: the table's one unique key, as its catalog has it.
      const std::vector<std::string> keys =
          file_catalog(fit, "duckdb",
                       "select array_to_string(constraint_column_names, chr(31)) from duckdb_constraints() where "
                       "constraint_type in ('PRIMARY KEY', 'UNIQUE') and lower(schema_name) = lower({schema}) and "
                       "lower(table_name) = lower({name})");
      if (keys.size() == 1) key = text::split(keys[0], std::string(1, '\x1f'));
    }
    if (key.size() == 1) column = key[0];
  } else if (has("foreign key constraint")) {
    what = "a foreign key of " + fit.shown;
    column = group(R"re(Key \(([^),]+)\)=)re");
    // The key's value the referenced table lacks, found again in the file (a foreign key is checked
    // once the statement's rows are in, so COPY names no line for it).
    if (const std::string in_file = column.empty() ? "" : file_column(fit, column); !in_file.empty())
      if (const std::string value = group(R"re(Key \([^),]+\)=\(([^)]*)\) is not present)re"); !value.empty())
        row = first_row(
            con, fit.file,
            "{rows} WHERE CAST(" + duck::quote_ident(in_file) + " AS VARCHAR) = " + duck::quote_literal(value));
  } else if (has("row is too big") || has("index row size") || has("index row requires")) {
    what = "PostgreSQL's limit on the size of a row (or of an index entry) of " + fit.shown;
  } else if (postgres && (has("pl/pgsql function") || has("trigger"))) {
    what = "a trigger of " + fit.shown;
  } else if (fit.engine == "sqlite" &&
             std::none_of(NOT_A_ROW.begin(), NOT_A_ROW.end(), [&](const char* part) { return has(part); })) {
    // A trigger's RAISE speaks its own words: a failure that is no file's, no lock's and no
    // connection's, on a table that keeps triggers, is taken for theirs.
    const std::vector<std::string> triggers =
        file_catalog(fit, "sqlite",
                     "select name from sqlite_master where type = 'trigger' and lower(tbl_name) = lower({name}) "
                     "order by name");
    if (triggers.empty()) return "";
    what = "a trigger of " + fit.shown + " (" + text::join(triggers, ", ") + ")";
  } else {
    return "";
  }
  if (postgres && !row) {
    // COPY counts the rows it is given from 1; the file's header is no row of it.
    if (const std::string n = group(R"re(COPY [^\n]*?, line ([0-9]+))re"); !n.empty()) row = std::stoll(n);
    if (column.empty()) column = group(R"re(COPY [^\n]*?, line [0-9]+, column ([^:]+):)re");
  }
  const std::string in_file = column.empty() ? "" : file_column(fit, column);
  if (!row && !in_file.empty() && text::starts_with(what, "the NOT NULL"))
    row = first_row(con, fit.file, "{rows} WHERE " + duck::quote_ident(in_file) + " IS NULL");
  if (!row && !key.empty()) {
    std::vector<std::string> columns;
    for (const auto& k : key)
      if (std::string c = file_column(fit, k); !c.empty()) columns.push_back(c);
    if (columns.size() == key.size()) row = first_repeat(con, fit.file, columns);
  }
  std::string place;
  if (row) place += ": " + value_place(fit.file, *row);
  if (!in_file.empty()) place += (row ? ", " : ": ") + std::string("column '") + in_file + "'";
  return with_reason(fit.file.shown + place + ": " + (row ? "the row is refused by " : "a row is refused by ") + what +
                         kept + " (" + fit.engine + ": ",
                     words, ")");
}

std::string detail::dependents_refusal(const TableFit& fit) {
  if (fit.engine != "postgres" && fit.engine != "postgresql") return "";
  std::vector<std::vector<std::optional<std::string>>> found;
  try {
    pq::Session session(pq::params_of_url(fit.url));
    found = session.rows(
        "with t as (select c.oid from pg_catalog.pg_class c join pg_catalog.pg_namespace n on n.oid = "
        "c.relnamespace where n.nspname = $1 and c.relname = $2 and c.relkind in ('r', 'p')) "
        "select 'view', vn.nspname || '.' || v.relname from pg_catalog.pg_depend d join pg_catalog.pg_rewrite w on "
        "w.oid = d.objid join pg_catalog.pg_class v on v.oid = w.ev_class join pg_catalog.pg_namespace vn on vn.oid "
        "= v.relnamespace where d.classid = 'pg_catalog.pg_rewrite'::regclass and d.refobjid in (select oid from t) "
        "and v.oid not in (select oid from t) "
        "union all select 'table', fn.nspname || '.' || f.relname from pg_catalog.pg_constraint k join "
        "pg_catalog.pg_class f on f.oid = k.conrelid join pg_catalog.pg_namespace fn on fn.oid = f.relnamespace "
        "where k.contype = 'f' and k.confrelid in (select oid from t) and k.conrelid not in (select oid from t) "
        "order by 1 desc, 2 limit 1",
        {fit.schema, fit.name});
  } catch (const std::exception& e) {
    // The load's own transaction still refuses the drop, and changes nothing.
    module_logger()->debug("seed {}: what stands on {} was not read: {}", fit.stem, fit.shown, e.what());
    return "";
  }
  if (found.empty() || found[0].size() < 2 || !found[0][0] || !found[0][1]) return "";
  return *found[0][0] == "view" ? view_stands(fit, *found[0][1]) : referred_to(fit, *found[0][1], true);
}

}  // namespace qel::cli::seed
