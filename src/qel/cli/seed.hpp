// `qel seed`: loads the project's seed files into the target output through the transfer tool, in
// parallel, with dbt's seed lines on the console. A database target gets one relation per seed,
// named after the file's stem, in the target schema; an object-store or file target gets one
// Parquet object per seed. Every load is written to the materialization ledger, and a database
// load also to the record of landed relations.
#pragma once

#include <spdlog/spdlog.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qel/core/errors.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/value.hpp"

namespace qel::federation::haulwright {
class Haulwright;
}
namespace qel::integration::linkwright {
class Linkwright;
}
namespace qel::duck {
class Connection;
}
namespace qel::metadata::landed {
class LandingRecorder;
}

namespace qel::utils::taint {
class Judge;
}

namespace qel::cli::seed {

using OptList = std::optional<std::vector<std::string>>;

// Which seeds a selection names: no value for no selection (every seed), else the sorted known
// stems it picks. Plain names resolve here; any other token asks `dbt ls` (120 s at most), and a
// dbt that cannot answer falls back to matching the plain names exactly.
std::optional<std::vector<std::string>> resolve_seed_selection(const std::string& project_dir,
                                                               const std::optional<std::string>& profiles_dir,
                                                               const OptList& select, const OptList& exclude,
                                                               const std::vector<std::string>& known_stems,
                                                               const std::shared_ptr<spdlog::logger>& logger = nullptr,
                                                               const std::vector<std::string>& dbt_flags = {});

// Where dbt puts one seed on the target: the schema and the relation name (its alias), as dbt's
// generate_schema_name and generate_alias_name resolve the seed's configs, and the database its
// `database` config names when that is another than the output's own ("" for the output's own);
// and how dbt reads and lands its file, as its configs say wherever they are declared
// (dbt_project.yml, properties YAML): the declared column types (column -> type, as written), the
// delimiter ("" for dbt's ",") and `quote_columns` (unset: dbt's default, quoted).
struct SeedPlace {
  std::string schema;
  std::string alias;
  std::string database;
  Value column_types = Value::object();
  std::string delimiter;
  std::optional<bool> quote_columns;
  bool operator==(const SeedPlace&) const = default;
};

// A set-up failure of the runner, shown as "Error: <text>".
struct SeedSetupError : Error {
  using Error::Error;
};

// What one seed's load came to.
struct SeedLoad {
  bool success = false;
  std::string message;
  long long rows = 0;
  double elapsed = 0.0;
  // The line that follows a loaded seed's status when the load's casing renamed columns ("renamed
  // for the target: a → b, …"); empty when every column kept the file's name.
  std::string renamed;
  // The load committed but the materialization ledger could not record it: the seed fails, and
  // its line and `message` say so, never that it did not load.
  bool unrecorded = false;
};

// The room a seed run proves for what it writes, beside each seed's own bytes: what one seed's
// staging may take more than its file (a Parquet file's frame, a shaped copy), what each landing's
// records take in `.qel` besides its ledger entry (its share of the store, its staging intent),
// and what the run's records take once (the store's own writes, the journal).
inline constexpr std::uintmax_t STAGING_ROOM_BYTES = 64 * 1024;
inline constexpr std::uintmax_t LANDING_ROOM_BYTES = 16 * 1024;
inline constexpr std::uintmax_t RECORDS_ROOM_BYTES = 512 * 1024;

namespace detail {
// What the loads of `seeds` (files or folders of them) stage in the run's scratch folder at most
// on a database target: each one's own size (its Parquet copy is seldom larger) and
// STAGING_ROOM_BYTES.
std::uintmax_t staging_bytes(const std::vector<std::string>& seeds);
// What a run of `seeds` seeds writes for its records in `.qel`: the ledger with an entry for each,
// RECORDS_ROOM_BYTES, and LANDING_ROOM_BYTES for each landing.
std::uintmax_t records_bytes(const std::string& project_dir, std::size_t seeds);
}  // namespace detail

// Where a run's scratch folder goes: <project>/.qel/tmp while the disk of `.qel` has room for the
// run's `staging` bytes beside `records` (what its records take there: the ledger, the store,
// intents, the journal), else the system's temporary folder when that lies on another disk with
// room for the staging, so the loads never take the room their records need. Neither: throws
// SeedSetupError "Nothing loaded: ..." in one line, before anything loads.
std::string scratch_base(const std::string& project_dir, std::uintmax_t staging, std::uintmax_t records);

// A private folder of one seed run (mode 0700) under <project>/.qel/tmp/, or under `base` when
// scratch_base chose another folder, removed with what it holds when the run ends. Making one
// first sweeps the folders of runs that are no longer alive (ended by a signal before they could
// clean up): a run holds a lock inside its folder while its process lives.
class RunTmpDir {
 public:
  explicit RunTmpDir(const std::string& project_dir, const std::string& base = "");
  ~RunTmpDir();
  RunTmpDir(const RunTmpDir&) = delete;
  RunTmpDir& operator=(const RunTmpDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int lock_fd_ = -1;
};

// One seed readied for its load (seed_load.cpp).
struct PreparedSeed;

// Loads project seeds into the target via Sling.
class SeedRunner {
 public:
  static const std::vector<std::string> SEED_EXTENSIONS;
  static constexpr int LINE_WIDTH = 112;
  static const std::set<std::string>& BUCKET_TYPES;

  // Resolves everything about the destination; throws SeedSetupError or LinkwrightError with the
  // user-facing text (a dbt_project.yml that does not parse throws its own error).
  explicit SeedRunner(const std::string& project_dir = ".",
                      const std::optional<std::string>& profiles_dir = std::nullopt,
                      const std::optional<std::string>& target = std::nullopt,
                      std::optional<long long> threads = std::nullopt, bool debug = false);
  ~SeedRunner();

  // Every seed file under the seed paths, sorted component by component; refuses (QELError,
  // QEL004) a seed folder holding a file of a format qel does not load.
  std::vector<std::string> discover_seeds() const;
  static std::string status_line(const std::string& prefix, const std::string& text, const std::string& suffix);

  // How many seeds load at once: the run's concurrency, but never more than the seeds to load
  // nor than the machine runs well (four per core: a load mostly waits on the transfer tool and
  // the target), and at least one.
  static int load_workers(int load_threads, std::size_t seeds);

  // Load seeds. Output mirrors dbt seed. Returns exit code.
  int run(const OptList& select = std::nullopt, bool full_refresh = false,
          const std::optional<std::string>& column_casing = std::nullopt, const OptList& exclude = std::nullopt,
          bool fail_fast = false);

  // The seed's place: where dbt said it goes, else the target's schema and the file's stem.
  SeedPlace place(const std::string& seed) const;
  Value bulk_stage();
  Value seed_column_types(const std::string& seed_name) const;
  SeedLoad load_seed(const federation::haulwright::Haulwright& orchestrator, const std::string& seed,
                     const std::string& mode, const std::optional<std::string>& column_casing = std::nullopt);
  // load_seed's two steps, for a run whose next seeds convert while one loads: `convert_seed`
  // settles the seed (its casing among it) and, for a database target, turns it into the file the
  // transfer tool loads (nothing moves onto the target); `land_seed` loads what it readied and
  // records the landing, its elapsed time counted from `since` or from the conversion's start,
  // whichever came later.
  std::shared_ptr<PreparedSeed> convert_seed(const std::string& seed, const std::string& mode,
                                             const std::optional<std::string>& column_casing = std::nullopt);
  SeedLoad land_seed(const federation::haulwright::Haulwright& orchestrator, PreparedSeed& prepared, double since);

  std::string project_dir;
  std::optional<std::string> profiles_dir;
  std::optional<std::string> cli_target;
  bool debug = false;
  // -q: the run prints its errors only (each failed seed's ERROR line and the failures), as dbt's
  // seed does with it; no START, OK or summary lines.
  bool quiet = false;
  // The user's flags that change how dbt reads the project or where it writes (--vars,
  // --target-path, --log-path, each with its value), handed to every dbt command the run starts.
  std::vector<std::string> dbt_flags;
  std::shared_ptr<spdlog::logger> logger;
  Value siteprefs;
  std::string profile_name;
  std::unique_ptr<integration::linkwright::Linkwright> mapper;
  std::string target_name;
  Value target_output;
  std::string target_url;
  Value target_metadata;
  std::string target_schema;
  Value threads;  // the --threads value when given and not zero, else the output's own (4)
  // Where `threads` came from: "option" (--threads), "profile" (the output's threads) or "default".
  std::string threads_from = "default";
  std::vector<std::string> failed_seeds;
  // Whether the run's casing is the user's --column-casing: a seed's quote_columns then changes
  // nothing.
  bool casing_chosen = false;
  // The places dbt's configs give the run's seeds (by seed path), while a run loads.
  std::map<std::string, SeedPlace> places;
  // On a target whose schemas are database files of their own (SQLite), the connection of each
  // other schema the run's seeds land in, or why that schema has none; settled with the places.
  std::map<std::string, std::string> schema_urls;
  std::map<std::string, std::string> schema_refusals;
  // The same of each other database the run's seeds land in (SeedPlace::database: a DuckDB file
  // the output attaches), or why the output reaches none there.
  std::map<std::string, std::string> database_urls;
  std::map<std::string, std::string> database_refusals;
  // The connection a seed placed so loads through: target_url for the target's own database and
  // schema. Throws qel::Error with the refusal of a database or schema that has none.
  const std::string& url_for(const SeedPlace& place) const;
  // Why a seed placed so cannot land ("" when it can).
  std::string refusal_for(const SeedPlace& place) const;
  // What the target reaches (linkwright::identity_of), and what the connection of each schema in
  // schema_urls and each database in database_urls reaches: where a seed placed so lands, as its
  // records keep it.
  std::string target_identity;
  std::map<std::string, std::string> schema_identities;
  std::map<std::string, std::string> database_identities;
  const std::string& identity_for(const SeedPlace& place) const;
  // The judgement of a seed's file by the masks this run holds (made at its first use, shared by
  // the run's threads): whether the relation it lands may hold a value the masks hide.
  const utils::taint::Judge& taint_judge();
  // The run's private scratch folder while a run loads ("" otherwise).
  std::string tmp_dir;
  // Threads of each seed's conversion database: the run's share of the cores per loading seed
  // (0, DuckDB's own choice, outside a run).
  int conversion_threads = 0;
  // What records the run's landings while a run loads (on one store that opens the file at the
  // first landing and keeps it until the loads end; a landing that finds the store held is kept
  // and recorded when it frees); null otherwise, when each landing opens the store alone.
  metadata::landed::LandingRecorder* landing_store = nullptr;

 private:
  Value _load_siteprefs() const;
  std::optional<std::string> _default_target() const;
  std::mutex bulk_stage_mutex_;
  std::optional<Value> bulk_stage_cache_;
  std::mutex taint_mutex_;
  std::shared_ptr<const utils::taint::Judge> taint_judge_;
};

// The longest record (a row, the header) of a CSV or TSV seed. A longer one is refused by the
// layout check before any reader holds it in memory whole.
inline constexpr std::uint64_t MAX_SEED_RECORD_BYTES = 16u << 20;

// A record longer than this (line break included) is read with the seeds' line limits: DuckDB's
// own limit is a little under 2,000,000 bytes, and counts a record's bytes in its own way.
inline constexpr std::uint64_t LONG_SEED_RECORD_BYTES = 1000000;

// A seed up to this size converts on one DuckDB thread: DuckDB would read it on one anyway, and
// each further thread only costs its start.
inline constexpr std::uint64_t SMALL_SEED_BYTES = 1u << 20;
// A CSV or TSV seed file from this size on (DuckDB's own read buffer) is read through a smaller
// buffer than DuckDB's (`detail::line_limits`).
inline constexpr std::uint64_t LARGE_SEED_BYTES = 32u << 20;

// What the layout check of a CSV or TSV seed found. `delimiter` is the one the seed is read with:
// the one DuckDB's sniffer finds when it sees more than one column, else "," (a tab for .tsv).
// `rows` counts the records after the header (blank lines left out); `long_records` says whether
// one of them is over LONG_SEED_RECORD_BYTES. `error` is one line naming the file (as `shown`)
// and its first line that does not fit: a missing header, a row whose number of values differs
// from the header's, a quoted value left open; empty when it fits.
struct SeedLayout {
  char delimiter = ',';
  long long rows = 0;
  bool long_records = false;
  // Rows end both with "\r\n" (or "\r") and with "\n": DuckDB's strict reader refuses such a file,
  // which dbt's reads; it is read by one that takes either.
  bool mixed_line_ends = false;
  std::string error;
};

// A seed's file that does not convert: one line naming the file, the line (where the reader names
// one) and the reason. The seed stops with it, as dbt seed stops at a file it cannot read.
struct SeedFileError : Error {
  using Error::Error;
};

// The steps behind the entry points, declared for the tests and the benchmarks that call them.
namespace detail {

// One or more word characters (any script) or dots, matched against a whole token.
extern const Regex BARE_NAME;

// The tokens of the --select / --exclude values: each value cut at runs of whitespace.
std::vector<std::string> selection_tokens(const OptList& parts);

// What the project's seed configs do beyond the file, in dbt_project.yml or in properties YAML:
// nothing; say how a seed's file reads or its columns land (`column_types`, `delimiter`,
// `quote_columns`), which qel can read itself; or place a seed, which only dbt can say: another
// schema, name or database (`schema`, `alias`, `database`, a project macro generate_schema_name,
// generate_alias_name or generate_database_name), or switched off (`enabled`). The larger answer
// wins; a config that says how a file reads through Jinja (a `var()`) is one only dbt can say,
// as one that places. Throws SeedSetupError naming the file and the reason for a properties file under the
// folders dbt reads them from that does not load as YAML or is no mapping, and for a macro file
// that cannot be read: dbt stops at such a file too, and a place read past it would be a guess.
enum class SeedConfigs { None, Reading, Placing };
SeedConfigs seed_configs(const std::string& project_dir, const Value& siteprefs);

// The seeds' settings as qel reads them itself when dbt cannot answer: by seed name, the
// `column_types`, `delimiter` and `quote_columns` of dbt_project.yml's `seeds:` tree (the first
// entry named after the seed, as SeedRunner::seed_column_types finds it) with those of the seed's
// `seeds:` entry in properties YAML over them (its column types added to the project's). Throws
// SeedSetupError when properties YAML describes one seed twice, as dbt refuses it, or when a
// seed's column types are not a mapping.
std::map<std::string, SeedPlace> local_seed_settings(const std::string& project_dir, const Value& siteprefs,
                                                     const std::vector<std::string>& stems);

// Whether a declared column type is text (varchar, text, string, char and their kin, with or
// without a length): such a column keeps the file's text as written.
bool is_text_type(const std::string& type);

// What `dbt ls` says of the project's enabled seeds on `target`: each one's place and settings, by
// the seed file's path (absolute, normalised), with the user's `dbt_flags` (SeedRunner::dbt_flags)
// handed on. No value, with the reason in `why`, when dbt cannot answer (not installed, the project
// does not parse, no seed listed).
std::optional<std::map<std::string, SeedPlace>> dbt_seed_places(const std::string& project_dir,
                                                                const std::optional<std::string>& profiles_dir,
                                                                const std::string& target, std::string& why,
                                                                const std::vector<std::string>& dbt_flags = {});

// The layout check of one CSV or TSV seed (what it finds: SeedLayout above), sniffing on the
// connection `engine` answers when it sniffs (none, or a null one: a private database), so that
// the caller's engine may still be opening while the file is first read. Its two steps follow.
SeedLayout check_seed_layout(const std::string& seed, const std::string& shown,
                             const std::function<duck::Connection*()>& engine = {});
// The first step: the delimiter (rows not counted), or an error for a file that cannot be read,
// is no regular file, or holds a line too long in the sniffer's sample.
SeedLayout sniff_seed_layout(const std::string& seed, const std::string& shown,
                             const std::function<duck::Connection*()>& engine = {});
// The second: every record read with `delimiter`; `on_long` is called at the first long record.
SeedLayout read_seed_layout(const std::string& seed, const std::string& shown, char delimiter,
                            const std::function<void()>& on_long = {});
// The line of the seed read with `delimiter` where its `row`th data row (from 1) begins; 0 when
// the file has fewer rows or cannot be read.
long long record_line(const std::string& seed, char delimiter, long long row);
// The DuckDB reader call for a seed: a CSV or TSV seed is read with its checked delimiter and its
// first line as the header (as dbt reads a seed), whatever the sniffer would guess, and with the
// seeds' line limits only when `long_records` (the layout check found a record that needs them),
// and dates in the ISO format alone, as dbt types them (a date written "20/03/2023" is text); by
// DuckDB's lenient reader only when `mixed_line_ends` (the layout check found rows ending both ways
// and nothing else the lenient reader would take).
std::string seed_relation(const std::string& seed, const std::string& fmt,
                          const std::optional<char>& delimiter = std::nullopt, bool long_records = false,
                          bool mixed_line_ends = false);

// The seed as a Parquet file to load in its place, written by DuckDB's own reader into the run's
// private scratch folder as "qel_seed_<stem>_<mark of its path>.parquet" (so two seeds with one
// stem, or two runs, never share a file); a Parquet seed answers its own path. No value when the
// name carries no loadable format. A file that does not convert throws SeedFileError: nothing
// loads from a reader that guesses. A CSV or TSV seed is read as dbt reads one, a double quote
// quoting a value wherever it first appears. The columns `as_text` names (declared text; a name
// the file lacks is passed over) keep the file's text as written: read as text, never typed by the
// sniffer nor rescued as a padded number. So does a column of a CSV or TSV seed written as dates or
// timestamps that are not ISO ("YYYY-MM-DD", with an optional time): dbt keeps those as text (a
// declared type of the column still asks the load for its type). Every other column of a CSV or
// TSV seed takes the type that every row of it fits (DuckDB's sniffer's type of its sample of the
// first rows when every later value fits it too), each value checked against the type as it is
// copied: no value is rounded, cut or read another way to fit a type, and a column whose values fit
// no type keeps the file's text. A JSON seed is typed from every record. `shown` names the file in
// errors (the path itself when empty).
std::optional<std::string> seed_as_parquet(const std::string& seed, const std::string& tmp_dir,
                                           const std::optional<char>& delimiter = std::nullopt,
                                           duck::Connection* con = nullptr, bool long_records = false,
                                           const std::vector<std::string>& as_text = {}, const std::string& shown = "",
                                           bool mixed_line_ends = false);
// The same for a CSV or TSV seed whose delimiter alone is known (sniff_seed_layout): its records
// are read (read_seed_layout) while DuckDB copies it, and `layout` is what that read found. A
// layout error stops the copy and answers no value (the error said before any the copy met); a
// long record has the seed copied again with the seeds' line limits.
std::optional<std::string> seed_as_parquet_checked(const std::string& seed, const std::string& shown,
                                                   const std::string& tmp_dir, char delimiter, duck::Connection* con,
                                                   SeedLayout& layout, const std::vector<std::string>& as_text = {});
// The same for a CSV or TSV seed whose delimiter is not known yet: it is copied with its format's
// own delimiter (a tab for .tsv, else ",") while sniff_seed_layout runs beside the copy, on a
// second connection to `con`'s database; another delimiter, or a sniff error, stops the copy and
// the seed goes the way of seed_as_parquet_checked with what the sniff found. `layout` holds the
// delimiter the seed was read with.
std::optional<std::string> seed_as_parquet_sniffed(const std::string& seed, const std::string& shown,
                                                   const std::string& tmp_dir, duck::Connection* con,
                                                   SeedLayout& layout, const std::vector<std::string>& as_text = {});
// The first row (from 1) of the Parquet copy `parquet` whose column `column` (the file's text) the
// target refused to take as `declared` (a plain type name), with its text: on a DuckDB target the
// first that DuckDB's cast refuses, elsewhere the first that holds the text the engine's refusal
// quotes (`for type numeric: "abc"`). None when it is not found.
std::optional<std::pair<long long, std::string>> declared_misfit(const std::string& parquet, const std::string& column,
                                                                 const std::string& declared,
                                                                 const std::string& refusal, bool duckdb_target);
// Whether some value of the CSV or TSV file read with `delimiter` may begin or end with what
// trim() removes: a space, or (DuckDB trims Unicode spaces too) any byte of a multi-byte
// character, next to what bounds a value (the delimiter, a line break, a quote, the file's start
// or end). It reads bytes, not values: it may answer yes for a file without such a value (and
// does when the file cannot be read), never no for one with it.
bool may_have_edge_spaces(const std::string& seed, char delimiter);
// A seed without data rows as its object on a local file target: a Parquet file that holds the
// seed's columns (named under the run's casing) and no row, written in place of what the transfer
// tool leaves out for an empty stream. Throws with the reason when it cannot be written.
void write_header_object(const std::string& seed, const std::string& fmt, const std::optional<char>& delimiter,
                         const std::string& casing, const std::string& object_path, const std::string& tmp_dir,
                         duck::Connection* con = nullptr, bool long_records = false);
// The select list that copies `rel` (a reader call) as DuckDB's sniffer typed it, with padded
// numeric VARCHAR columns rescued (but those `as_text` names); "*" when nothing is rescued or
// anything fails (every column then keeps the file's text).
std::string sniffer_faithful_select(duck::Connection& con, const std::string& rel,
                                    const std::vector<std::string>& as_text = {});
// Column -> the checked cast of it to BIGINT, DECIMAL(38,0) or DOUBLE, for the VARCHAR columns (but
// those `as_text` names) of which at least one value is padded and every other value is one of
// that number type's plain forms that the type holds as written (a value of blanks alone is null):
// "02134", "+5", "nan" or "inf" keep the column text. Throws what DuckDB throws.
Value padded_numeric_rescue(duck::Connection& con, const std::string& rel,
                            const std::vector<std::string>& as_text = {});
// A copy of the Parquet file shaped for the target engine (types.hpp's result_shaping), beside the
// conversion in the scratch folder with "_<type>" before each ".parquet" of its name; no value
// when nothing needs shaping (no database is opened) or the copy fails (a warning is logged).
std::optional<std::string> shape_seed_parquet(const std::string& path, const std::string& target_type,
                                              const Value& types, const std::string& tmp_dir,
                                              duck::Connection* con = nullptr);
// The shaping step with the shaping given, for shape_seed_parquet and its tests.
std::optional<std::string> shape_with(const std::string& parquet_path, const std::string& target_type,
                                      const Value& types, const Value& shape, const std::string& tmp_dir,
                                      duck::Connection* con = nullptr);

}  // namespace detail

// The verb's entry: the arguments after "seed"; returns the exit code.
int seed_cli(const std::vector<std::string>& argv);

}  // namespace qel::cli::seed
