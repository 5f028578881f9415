// Whether a seed's target takes its file as the file is, asked before anything changes: a relation
// or column name PostgreSQL would cut, a NUL byte PostgreSQL cannot hold in text, and a table that a load
// emptying and refilling it no longer fits (its columns or their types changed since it landed).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "qel/cli/seed.hpp"
#include "qel/cli/seed_detail.hpp"
#include "qel/core/duck.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"
#include "qel/federation/dialects.hpp"
#include "qel/federation/haulwright.hpp"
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

// The relation's columns in a DuckDB file attached read-only to `probe`, a connection held open
// anyway (a DuckDB of its own costs a small seed more than its load); none when the file cannot be
// attached (another process holds it: the caller's own open waits for it).
std::optional<std::vector<std::string>> columns_through_probe(duck::Connection& probe, const std::string& path,
                                                              const TableFit& fit) {
  static constexpr const char* AS = "qel_fit_check";
  const hw::FileTurns turn(std::vector<std::string>{path});
  try {
    probe.query("ATTACH " + duck::quote_literal(paths::abspath(path)) + " AS " + AS + " (READ_ONLY)");
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::optional<std::vector<std::string>> out;
  try {
    const duck::Result r =
        probe.query(std::string("select column_name from information_schema.columns where table_catalog = '") + AS +
                    "' and lower(table_schema) = lower(" + duck::quote_literal(fit.schema) +
                    ") and lower(table_name) = lower(" + duck::quote_literal(fit.name) + ") order by ordinal_position");
    out.emplace();
    for (const auto& row : r.rows) out->push_back(value_text(row.at(0)));
  } catch (const std::exception& e) {
    module_logger()->debug("seed {}: the columns of {} were not read: {}", fit.stem, fit.shown, e.what());
  }
  try {
    probe.query(std::string("DETACH ") + AS);
  } catch (const std::exception& e) {
    module_logger()->debug("seed {}: {} was not detached: {}", fit.stem, path, e.what());
  }
  return out;
}

// The columns of the relation as the target's catalog has them, in order; empty when it has no
// such relation. Throws when the catalog cannot be asked.
std::vector<std::string> table_columns(const hw::Haulwright& orchestrator, const TableFit& fit,
                                       const std::string& project_dir, duck::Connection* probe) {
  std::vector<std::string> out;
  if (const auto db = hw::Haulwright::file_database_of(fit.url)) {
    if (hw::Haulwright::missing_file_database(fit.url)) return out;
    if (probe && db->kind == "duckdb")
      if (auto seen = columns_through_probe(*probe, db->path, fit)) return *seen;
    const std::string sql =
        db->kind == "sqlite" ? "select name from pragma_table_info(" + duck::quote_literal(fit.name) + ")"
                             : "select column_name from information_schema.columns where lower(table_schema) = lower(" +
                                   duck::quote_literal(fit.schema) + ") and lower(table_name) = lower(" +
                                   duck::quote_literal(fit.name) + ") order by ordinal_position";
    // A DuckDB file is opened once, without waiting: one another program holds is waited for by
    // the load's ladder, which says so. A SQLite file's statement meets its lock within the file's
    // one wait of the run, which the load shares.
    const hw::FileTurns turn(std::vector<std::string>{db->path});
    auto con = db->kind == "sqlite" ? hw::Haulwright::open_file_db(db->kind, db->path, true)
                                    : hw::FileDbConnection::open(db->kind, db->path, true);
    for (const auto& row : con->execute(sql).rows)
      if (!row.empty()) out.push_back(value_text(row[0]));
    con->close();
    return out;
  }
  const std::string dialect = dialects::dialect_for(fit.engine);
  const std::string sql = "select column_name as c from information_schema.columns where table_schema = " +
                          dialects::literal(fit.schema, dialect) +
                          " and table_name = " + dialects::literal(fit.name, dialect) + " order by ordinal_position";
  for (const auto& row : orchestrator.query_rows(fit.url, sql, project_dir, fit.engine).rows)
    if (!row.empty()) out.push_back(value_text(row[0]));
  return out;
}

std::string lower(const std::string& s) { return text::ascii_lower(s); }

}  // namespace

const std::vector<Value>& SeedRunner::landed_records() {
  const std::lock_guard guard(landed_records_mutex_);
  if (!landed_records_) {
    landed_records_.emplace();
    try {
      // Tried once: a store another process holds is not waited for here (the loads' records wait
      // for it), and its types are then not compared.
      metadata::store::MetadataStore store(project_dir);
      store.set_lock_wait(std::chrono::milliseconds(0));
      *landed_records_ = store.table_rows("landed_relations", target_name);
      store.close();
    } catch (const std::exception& e) {
      // Without the store's records the columns' names are still checked against the table.
      detail::module_logger()->debug("the landed records were not read: {}", e.what());
    }
  }
  return *landed_records_;
}

namespace detail {

std::string table_refusal(SeedRunner& runner, const hw::Haulwright& orchestrator, const TableFit& fit,
                          duck::Connection* probe) {
  std::vector<std::string> held;
  try {
    held = table_columns(orchestrator, fit, runner.project_dir, probe);
  } catch (const std::exception& e) {
    // The load itself meets whatever kept the catalog from answering.
    module_logger()->debug("seed {}: the columns of {} were not read: {}", fit.stem, fit.shown, e.what());
    return "";
  }
  if (held.empty()) return "";              // no table yet: the load makes it as the file is
  std::map<std::string, std::string> file;  // lower-cased landed name -> DuckDB type of the file
  std::vector<std::string> file_names;
  for (auto it = fit.column_types.begin(); it != fit.column_types.end(); ++it) {
    const std::string name = landed_name(it.key(), fit.casing);
    file[lower(name)] = value_text(*it);
    file_names.push_back(name);
  }
  std::vector<std::string> only_file, only_table;
  std::set<std::string> table;
  for (const auto& c : held) {
    table.insert(lower(c));
    if (!file.count(lower(c))) only_table.push_back(c);
  }
  for (const auto& c : file_names)
    if (!table.count(lower(c))) only_file.push_back(c);
  const std::string remedy =
      "; the table is left as it was, and `qel seed --full-refresh --select " + fit.stem + "` lands the file anew";
  if (!only_file.empty() || !only_table.empty()) {
    std::vector<std::string> said;
    if (!only_file.empty()) said.push_back("the file's " + text::join(only_file, ", ") + " not in the table");
    if (!only_table.empty()) said.push_back("the table's " + text::join(only_table, ", ") + " not in the file");
    return "seed " + fit.stem + " not loaded: its columns no longer match " + fit.shown + " (" +
           text::join(said, "; ") + ")" + remedy;
  }
  // The types the table's last landing had, where the store recorded it with these columns.
  const Value* last = nullptr;
  for (const Value& rec : runner.landed_records()) {
    if (lower(value_text(member(rec, "relation"))) != lower(fit.name)) continue;
    if (lower(value_text(member(rec, "schema"))) != lower(fit.schema)) continue;
    if (const std::string in = value_text(member(rec, "landed_in")); !in.empty() && in != fit.landed_in) continue;
    last = &rec;  // oldest first: the last one found is the latest
  }
  if (!last || !member(*last, "column_types").is_object()) return "";
  const Value& types = member(*last, "column_types");
  std::map<std::string, std::string> before;
  for (auto it = types.begin(); it != types.end(); ++it) before[lower(it.key())] = value_text(*it);
  if (before.size() != table.size()) return "";
  for (const auto& c : table)
    if (!before.count(c)) return "";  // the record is of another shape than the table
  for (const auto& name : file_names) {
    const std::string key = lower(name);
    if (fit.declared.count(key)) continue;  // the declared type is given to the table after the load
    if (before[key] != file[key])
      return "seed " + fit.stem + " not loaded: column '" + name + "' of its file is now " + file[key] + " where " +
             fit.shown + " holds " + before[key] + " (as it last landed), so its values would not land as written" +
             remedy;
  }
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
