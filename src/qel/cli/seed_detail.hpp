// What the seed run and the conversion of seed files share. Private to qel.cli.seed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <spdlog/spdlog.h>

#include "qel/cli/seed.hpp"
#include "qel/core/duck.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/threads.hpp"
#include "qel/core/timefmt.hpp"
#include "qel/core/value.hpp"
#include "qel/federation/haulwright.hpp"
#include "qel/metadata/landed.hpp"

namespace qel::cli::seed::detail {

inline std::shared_ptr<spdlog::logger> module_logger() { return log::get("qel.cli.seed"); }

inline double wall_now() { return timefmt::now(); }

// A short, stable mark of a seed's path, so two seeds with one stem get two scratch names.
inline std::string path_mark(const std::string& path) {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : path) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%08llx", static_cast<unsigned long long>(h & 0xffffffffULL));
  return buf;
}

// A plain seed name, which resolves without asking dbt.
inline bool is_bare(const std::string& token) { return BARE_NAME.fullmatch(token).has_value(); }

inline std::string stem_of(const std::string& path) {
  const std::string base = paths::basename(path);
  const auto dot = base.find_last_of('.');
  if (dot == std::string::npos || dot == 0) return base;
  return base.substr(0, dot);
}

// A seed's config `key` in dbt_project.yml's `seeds:` tree (`siteprefs` the whole document): the
// first entry named after the seed (exact, in document order, at any depth) whose "+key" or "key"
// is set; an entry named after the seed ends the search of its own mapping. Null when none is.
Value project_seed_setting(const Value& siteprefs, const std::string& seed_name, const std::string& key);

// Each seed (by path) in `schema` under its file name, with the settings qel reads itself
// (local_seed_settings, whose SeedSetupError passes through).
std::map<std::string, SeedPlace> local_seed_places(const std::string& project_dir, const Value& siteprefs,
                                                   const std::string& schema, const std::vector<std::string>& seeds);

// The delimiter of the seed's format, before any sniff: a tab for .tsv, else ",".
char format_delimiter(const std::string& seed);

// The CSV reader's line limit and buffer for a seed whose records need more than DuckDB's own line
// limit, or for a large one (LARGE_SEED_BYTES); "" (DuckDB's own) for any other.
std::string line_limits(bool long_records, bool large);

// A conversion reads a timestamp written without an offset, in a column where others carry one,
// as UTC: the same on every machine, whatever its own time zone.
inline void in_utc(duck::Connection& con) {
  try {
    con.query("SET TimeZone = 'UTC'");
  } catch (const std::exception& e) {
    module_logger()->debug("seed conversion keeps its time zone: {}", e.what());
  }
}

// The connection a caller hands to a conversion step, or a private in-memory database for a
// caller that hands none.
class ConversionConnection {
 public:
  explicit ConversionConnection(duck::Connection* given) {
    if (given) {
      con_ = given;
      return;
    }
    own_ = std::make_unique<duck::Connection>(duck::Database::open(":memory:"));
    in_utc(*own_);
    con_ = own_.get();
  }
  duck::Connection& operator*() { return *con_; }
  duck::Connection* operator->() { return con_; }

 private:
  std::unique_ptr<duck::Connection> own_;
  duck::Connection* con_ = nullptr;
};

// The one in-process database of one seed's load (its delimiter sniff, conversion, column types
// and shaping), opened on first use with `threads` threads (0: DuckDB's own choice). Its memory is
// capped, spilling into the run's scratch folder (`scratch`; none: DuckDB's own place), so that a
// large seed's conversion stays under the footprint of DuckDB's own copy of the file (about 1.1 GB
// on 10,000,000 rows and eight threads); a tighter cap makes the conversion markedly slower (a fifth
// at 512 MB). get() is null when it cannot be opened: each step then opens its own and fails as it
// would alone.
class SeedEngine {
 public:
  static constexpr const char* MEMORY_LIMIT = "1GB";
  SeedEngine(int threads, std::string scratch) : threads_(threads), scratch_(std::move(scratch)) {}
  // Starts the open on another thread, so that it overlaps the caller's own work; get() waits for
  // it. Does nothing once the engine is open or tried.
  void open_ahead() {
    if (tried_ || opening_.valid()) return;
    opening_ = threads::start_or_defer([threads = threads_, scratch = scratch_] { return open(threads, scratch); });
  }
  duck::Connection* get() {
    if (opening_.valid()) {
      tried_ = true;
      con_ = opening_.get();
    }
    if (!tried_) {
      tried_ = true;
      con_ = open(threads_, scratch_);
    }
    return con_.get();
  }
  // The connection when the engine is open (waiting for an open under way), never opening it.
  duck::Connection* opened() {
    if (opening_.valid()) {
      tried_ = true;
      con_ = opening_.get();
    }
    return con_.get();
  }
  // Closes the database for good, on another thread: freeing a large conversion's memory then
  // overlaps the load that follows. get() is null afterwards.
  void close() {
    if (opening_.valid()) con_ = opening_.get();
    tried_ = true;
    if (con_) closing_ = threads::start_or_defer([con = std::move(con_)]() mutable { con.reset(); });
  }
  SeedEngine(const SeedEngine&) = delete;
  SeedEngine& operator=(const SeedEngine&) = delete;

 private:
  static std::unique_ptr<duck::Connection> open(int threads, const std::string& scratch) {
    try {
      std::map<std::string, std::string> config{{"memory_limit", MEMORY_LIMIT}};
      if (threads > 0) config["threads"] = std::to_string(threads);
      if (!scratch.empty()) config["temp_directory"] = scratch;
      auto con = std::make_unique<duck::Connection>(duck::Database::open(":memory:", config));
      in_utc(*con);
      return con;
    } catch (const std::exception& e) {
      module_logger()->debug("seed conversion database not opened: {}", e.what());
      return nullptr;
    }
  }

  int threads_;
  std::string scratch_;
  bool tried_ = false;
  std::unique_ptr<duck::Connection> con_;
  // Their ends wait for a thread still opening or closing.
  std::future<std::unique_ptr<duck::Connection>> opening_;
  std::future<void> closing_;
};

// The run's schema and bulk stage on the target, made when missing (seed_load.cpp). Answers the
// server's own words when it refused the login: the same login would fail every seed.
std::optional<std::string> prepare_target(const SeedRunner& runner,
                                          const federation::haulwright::Haulwright& orchestrator,
                                          const std::string& target_type, const std::optional<std::string>& database);
// A seed's converted file as its target takes it: the file's columns (DuckDB types, in its
// order), the casing they land under, and where the file's own lines are read.
struct FileFit {
  std::string seed;               // the seed's own file
  std::string shown;              // as its errors name it
  std::optional<char> delimiter;  // a CSV or TSV seed's; none for other formats
  std::string parquet_path;       // the file the load reads
  std::string target_type;        // lower-case
  std::string casing;             // the load's column casing ("" keeps the names)
  Value column_types = Value::object();
  // The file before its columns were shaped for the engine, and their types there: the values as
  // the file writes them ("" and none when nothing was shaped).
  std::string written_path;
  Value written_types = Value::object();
};
// Why the target cannot hold the file as it is written ("" when it can): on PostgreSQL a column
// name longer than it keeps (it would land cut, or as another column's name) or a text value
// holding a NUL byte, each named by the file, its own line and the column. `con` reads the file.
std::string file_refusal(const FileFit& fit, duck::Connection* con);

// A value of the file as a refusal quotes it: its first 80 characters, a line end as a blank.
std::string value_shown(const std::string& value);
// An engine's or reader's words as a refusal gives them: their first line, at most 300 characters.
std::string reason_line(const std::string& why);
// The most characters of a seed's failure as the run's closing lines give it.
constexpr std::size_t FAILURE_LINE_CHARS = 300;
// A refusal that quotes what is not its own (a value, names, an engine's words): `before`, then
// `quoted` cut to the room that FAILURE_LINE_CHARS leaves, then `after`, so that the refusal's own
// words at either end (what to do) are never the part the closing lines cut.
std::string with_room(const std::string& before, const std::string& quoted, const std::string& after);
// with_room of an engine's words, as reason_line gives them.
std::string with_reason(const std::string& before, const std::string& why, const std::string& after);

// Where data row `row` (from 1) of the seed stands, as a refusal names it: "line N" of a CSV or TSV
// seed's file, "row N" of another.
std::string value_place(const FileFit& file, long long row);

// Why PostgreSQL cannot take the seed's relation under its name ("" when it can): the relation's
// name, or its schema's, is longer than the bytes PostgreSQL keeps, so it would land (and be made)
// under a cut name other than the one its records keep. `shown` names the seed's file.
std::string relation_name_refusal(const std::string& shown, const std::string& stem, const SeedPlace& place,
                                  const std::string& target_type);

// A load that empties and refills a relation that may stand already.
struct TableFit {
  std::string stem;
  std::string shown;   // the relation as the line names it
  std::string url;     // the connection it loads through
  std::string engine;  // lower-case target type
  std::string schema;  // as the catalog keeps it
  std::string name;    // the relation's own name, as the catalog keeps it
  std::string casing;
  FileFit file;  // the file it would take: its columns and DuckDB types as they load
  // The file's columns of declared types -> the declared text, which the table's column must be
  // already.
  std::map<std::string, std::string> declared;
};
// Why the relation, where it stands, no longer fits the file ("" when it does or does not stand),
// asked of the warehouse's own catalog: a column of one that the other lacks (names compared as
// the engine compares them), a column whose type no longer holds every value of the file (the
// first that would not land as written is named by its line), or a declared type the column does
// not have. A catalog that cannot be asked refuses too. The line names the seed and
// `--full-refresh`; nothing is changed. A DuckDB file is looked at through `probe` where the
// caller holds one open; the file's values are read through `con` (or a database of its own).
// `stands` (when given) is set when the relation stands and fits: its declared columns then hold
// their declared types already, and need no change after the load.
std::string table_refusal(const federation::haulwright::Haulwright& orchestrator, const std::string& project_dir,
                          const TableFit& fit, duck::Connection* probe = nullptr, bool* stands = nullptr);

// The load's refusal by the relation itself, said as the seed's: `words`, the transfer tool's
// failure, read for what stands in the way (a view of the seed's name, a NOT NULL, CHECK, UNIQUE or
// foreign key constraint, a trigger, PostgreSQL's row size, a view over the table that a full
// refresh would drop) and the row at fault (PostgreSQL's COPY line; on DuckDB and SQLite the
// file's first row that breaks a NOT NULL or UNIQUE constraint, read through `con`). The line names
// the file, the file's line and the column where they are known; "" when the words are none of
// these (the tool's own failure is said as it is).
// What stands on a PostgreSQL table that a full refresh would drop, asked before the load: a view
// over it, or another table's foreign key to it, named as load_refusal names them ("" when nothing
// does, on other engines, or when the catalog cannot be asked: the drop is then the load's to refuse).
std::string dependents_refusal(const TableFit& fit);
std::string load_refusal(const TableFit& fit, const std::string& words, duck::Connection* con, bool full_refresh);

// A seed's declared column types, judged before anything lands and given to its relation after.
struct DeclaredFit {
  std::string stem;
  FileFit file;        // the loaded file, the declared columns in it as the file's text
  std::string url;     // the connection it loads through
  std::string object;  // the relation as the load names it
  std::vector<std::pair<std::string, std::string>> columns;  // file column -> declared type
  std::string casing;                                        // the load's casing of the column names
};
// Why the engine would refuse a value of the file as its declared type ("" when it takes every
// one), asked before anything lands: DuckDB's cast of each value in this process, PostgreSQL's in a
// session of qel's own on the server (the values in a temporary table of that session, nothing of
// the user's touched). The line names the file, the line and the column of the first value
// refused, and the engine's words. SQLite takes any value in any declared type.
std::string declared_refusal(const DeclaredFit& fit, duck::Connection* con);
// The declared types given to the landed relation, as dbt hands their text to the engine (after
// the load, the relation recorded first). Answers why the engine refused one ("" when none).
std::string hold_declared_types(const federation::haulwright::Haulwright& orchestrator, const DeclaredFit& fit);

// Whether a retract took the relation of `landing` (numbered `seq` in the ledger) since its load
// began at `since`: it took the landing's entry off the ledger, a drop of the relation is under
// way, or the store remembers one.
bool retract_took(const SeedRunner& runner, long long seq, const metadata::landed::Landing& landing, double since);

// A load's failure that the system refused for want of rights ("Permission denied") with the owner
// and mode of the target's database file after those words (of its folder while the file is not
// there) (seed_load.cpp); any other failure as it is.
std::string with_owners(const std::string& failure, const std::string& target_url);

}  // namespace qel::cli::seed::detail
