// One seed's load: its layout checked, its file turned into Parquet shaped for the target, the
// transfer tool's load, and the records of what landed.
#include "qel/cli/seed.hpp"
#include "qel/cli/seed_detail.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <memory>

#include "qel/core/duck.hpp"
#include "qel/core/errors.hpp"
#include "qel/core/files.hpp"
#include "qel/core/hash.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"
#include "qel/federation/bulkload.hpp"
#include "qel/federation/dialects.hpp"
#include "qel/federation/haulwright.hpp"
#include "qel/federation/retries.hpp"
#include "qel/federation/types.hpp"
#include "qel/integration/linkwright.hpp"
#include "qel/metadata/landed.hpp"
#include "qel/utils/file_formats.hpp"
#include "qel/utils/interrupt.hpp"
#include "qel/utils/materialization_ledger.hpp"
#include "qel/utils/siteprefs.hpp"
#include "qel/utils/taint.hpp"

namespace qel::cli::seed {

namespace dialects = federation::dialects;
namespace file_formats = utils::file_formats;
namespace hw = federation::haulwright;
using namespace detail;

SeedPlace SeedRunner::place(const std::string& seed) const {
  if (const auto it = places.find(seed); it != places.end()) return it->second;
  SeedPlace place;
  place.schema = target_schema;
  place.alias = stem_of(seed);
  return place;
}

std::string SeedRunner::refusal_for(const SeedPlace& place) const {
  if (!place.database.empty()) {
    if (const auto refused = database_refusals.find(place.database); refused != database_refusals.end())
      return "`database` config of seed '" + place.alias + "': " + refused->second;
    return "";
  }
  const auto refused = schema_refusals.find(place.schema);
  return refused == schema_refusals.end() ? "" : refused->second;
}

const std::string& SeedRunner::url_for(const SeedPlace& place) const {
  if (const std::string refused = refusal_for(place); !refused.empty()) throw Error(refused);
  if (!place.database.empty()) {
    if (const auto it = database_urls.find(place.database); it != database_urls.end()) return it->second;
    throw Error("`database` config of seed '" + place.alias + "': database '" + place.database + "' was not settled");
  }
  if (const auto it = schema_urls.find(place.schema); it != schema_urls.end()) return it->second;
  return target_url;
}

const std::string& SeedRunner::identity_for(const SeedPlace& place) const {
  if (!place.database.empty()) {
    if (const auto it = database_identities.find(place.database); it != database_identities.end()) return it->second;
  } else if (const auto it = schema_identities.find(place.schema); it != schema_identities.end()) {
    return it->second;
  }
  return target_identity;
}

Value SeedRunner::bulk_stage() {
  std::lock_guard<std::mutex> lock(bulk_stage_mutex_);
  if (bulk_stage_cache_) return *bulk_stage_cache_;
  Value stage = nullptr;
  if (mapper && !profile_name.empty())
    stage = federation::bulkload::resolve_stage(*mapper, profile_name, target_output);
  bulk_stage_cache_ = stage;
  return stage;
}

Value SeedRunner::seed_column_types(const std::string& seed_name) const {
  Value found = project_seed_setting(siteprefs, seed_name, "column_types");
  if (is_empty(found)) return Value::object();
  if (!found.is_object()) throw Error("column_types of seed '" + seed_name + "' in dbt_project.yml is not a mapping");
  return found;
}

std::string detail::with_owners(const std::string& failure, const std::string& target_url) {
  static constexpr std::string_view DENIED = "Permission denied";
  const std::size_t at = failure.find(DENIED);
  const auto db = hw::Haulwright::file_database_of(target_url);
  if (at == std::string::npos || !db || db->path.empty() || db->path == ":memory:") return failure;
  // The file's own, which the engine's words name; a file not made yet is its folder's to refuse.
  std::string owners;
  if (const auto who = files::owner_and_mode(db->path)) {
    owners = *who;
  } else {
    const std::string folder = paths::dirname(paths::abspath(db->path));
    if (const auto in = files::owner_and_mode(folder)) owners = folder + ": " + *in;
  }
  if (owners.empty()) return failure;
  return failure.substr(0, at + DENIED.size()) + " (" + owners + ")" + failure.substr(at + DENIED.size());
}

std::optional<std::string> detail::prepare_target(const SeedRunner& runner, const hw::Haulwright& orchestrator,
                                                  const std::string& target_type,
                                                  const std::optional<std::string>& database) {
  // A schema name PostgreSQL would cut is not made under the cut name: each seed refuses it
  // (relation_name_refusal).
  if (!runner.target_schema.empty() &&
      utils::materialization_ledger::stored_name(target_type, runner.target_schema) == runner.target_schema) {
    try {
      const std::string sql = dialects::create_schema_sql(target_type, database, runner.target_schema);
      if (!sql.empty()) {
        const hw::StatementResult made = orchestrator.exec_on_target(runner.target_url, sql);
        if (!made.ok)
          if (auto refused = federation::retries::refused_login_reason(made.text)) return refused;
      }
    } catch (const std::exception& e) {
      // The schema often exists already, and a user may lack the right to create one there: a
      // load that really needs it fails with the engine's own words.
      module_logger()->debug("schema {} not created: {}", runner.target_schema, e.what());
    }
  }
  try {
    const std::string sql = dialects::create_stage_sql(target_type, database, runner.target_schema);
    if (!sql.empty()) orchestrator.exec_on_target(runner.target_url, sql);
  } catch (const std::exception& e) {
    // The same for the bulk stage: a load that needs it says so itself.
    module_logger()->debug("bulk stage not created: {}", e.what());
  }
  return std::nullopt;
}

namespace {

// What one seed's load settles before it moves anything: the file's format and layout, and the
// options the transfer tool gets.
struct SeedJob {
  std::string seed;
  std::string stem;
  SeedPlace place;
  std::string fmt;
  std::optional<char> delimiter;
  bool long_records = false;     // a record needs the seeds' line limits
  bool mixed_line_ends = false;  // rows end both in "\r\n" and in "\n"
  // A CSV or TSV seed whose records are read while it converts: its delimiter alone is known.
  bool records_pending = false;
  std::string shown;         // the seed's path as its errors name it
  long long data_rows = -1;  // the rows of a CSV or TSV seed; -1 when not counted
  Value column_types;        // the seed's declared column types (its configs' column_types)
  // The declared columns: read as text, so a text type keeps the file's text as written and any
  // other type is cast from it on the target, as dbt hands the engine the file's text.
  std::vector<std::string> text_columns;
  bool delimiter_declared = false;  // the seed's configs name its delimiter: no sniff
  std::string casing;               // the casing its columns land under ("" keeps the file's names)
  Value source_options = Value::object();
  std::string target_type;
  Value target_options = Value::object();
  Value engine_options;
  std::optional<std::string> database;
  bool bucket = false;
};

// What the load moved, and what the records of it need.
struct SeedMoved {
  hw::LoadTask task;
  hw::TransferResult result;
  Value declared_types = Value::object();  // the file's column types as converted
  Value column_types = Value::object();    // the same after the shaping for the engine
  dialects::PinPlan plan;
  Value pinned = Value::object();  // the pins the load declares (the user's +column_types left out)
  FileFit file;                    // the file the load reads, as its target's checks look at it
};

// The layout check and the load's options; answers the layout's error, if any ("" otherwise).
std::string _prepare_seed(const SeedRunner& runner, SeedJob& job, SeedEngine& engine,
                          const std::optional<std::string>& column_casing) {
  const std::string& seed = job.seed;
  job.stem = stem_of(seed);
  job.place = runner.place(seed);
  // A database or schema the target cannot hold refuses the seed before anything is read.
  if (std::string refused = runner.refusal_for(job.place); !refused.empty()) return refused;
  // A CSV or TSV seed loads only when every row fits its header: a ragged file would otherwise
  // be read in some other shape (its lines whole, or only its last block of rows) and land as OK.
  job.fmt = file_formats::format_for_path(paths::basename(seed)).value_or("");
  const Value& output = runner.target_output;
  job.target_type = output.is_object() && output.contains("type") ? text::lower(value_text(output["type"])) : "";
  job.bucket = SeedRunner::BUCKET_TYPES.count(job.target_type) > 0;
  // A name the engine would cut lands as another relation than the one its records name.
  if (std::string refused =
          relation_name_refusal(paths::relpath(seed, runner.project_dir), job.stem, job.place, job.target_type);
      !refused.empty())
    return refused;
  if (job.fmt == "csv" || job.fmt == "tsv") {
    engine.open_ahead();  // the file's first read overlaps the open
    job.shown = paths::relpath(seed, runner.project_dir);
    // A large seed bound for a database is copied before its delimiter is sniffed and its records
    // read, both beside the copy (_convert_for_database); a fault still stops it before it loads.
    // A delimiter the seed's configs declare is the one dbt reads the file with, whatever a sniff
    // would guess.
    job.delimiter_declared = !job.place.delimiter.empty();
    if (job.delimiter_declared) job.delimiter = job.place.delimiter[0];
    struct stat st {};
    job.records_pending =
        !job.bucket && ::stat(seed.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > SMALL_SEED_BYTES;
    if (!job.records_pending) {
      const SeedLayout layout = job.delimiter_declared
                                    ? read_seed_layout(seed, job.shown, *job.delimiter)
                                    : check_seed_layout(seed, job.shown, [&engine] { return engine.get(); });
      if (!layout.error.empty()) return layout.error;
      job.delimiter = layout.delimiter;
      job.long_records = layout.long_records;
      job.mixed_line_ends = layout.mixed_line_ends;
      job.data_rows = layout.rows;
    }
  }
  job.column_types = job.place.column_types.is_object() ? job.place.column_types : Value::object();
  for (auto it = job.column_types.begin(); it != job.column_types.end(); ++it) {
    // The declared text reaches the engine as written (hold_declared_types), so it must be a
    // type's name and nothing that could change what the statement does.
    const std::string declared = text::strip(value_text(*it));
    if (!declared.empty() && !federation::types::plain_type_name(declared))
      return "column_types of seed '" + job.stem + "': '" + value_text(*it) + "' for column '" + it.key() +
             "' is not a type name (words of letters, digits and '_', one list of numbers in parentheses)";
    if (!declared.empty()) job.text_columns.push_back(it.key());
  }
  // A database's load moves the declared columns as the file's text, which the engine casts after
  // it (hold_declared_types); the tool's own cast would read a decimal through a double.
  if (!job.column_types.empty() && job.bucket) job.source_options["columns"] = job.column_types;
  // Without a casing of the user's, a seed whose configs turn quote_columns off lands as the
  // engine folds a plain name, as dbt lands it then.
  job.casing = column_casing.value_or("");
  if (!runner.casing_chosen && job.place.quote_columns == false)
    job.casing = utils::siteprefs::default_column_casing(job.target_type, false);
  if (!job.casing.empty()) job.target_options["column_casing"] = job.casing;
  job.engine_options = dialects::sling_load_target_options(job.target_type);
  if (!job.engine_options.is_object()) throw Error("load options of " + job.target_type + " are not a mapping");
  for (auto it = job.engine_options.begin(); it != job.engine_options.end(); ++it)
    job.target_options[it.key()] = it.value();
  const Value& metadata = runner.target_metadata;
  if (metadata.is_object() && metadata.contains("database") && !metadata["database"].is_null())
    job.database = value_text(metadata["database"]);
  return "";
}

// The casing the load asks the transfer tool for ("" when none).
std::string _load_casing(const SeedJob& job) {
  return job.target_options.contains("column_casing") ? value_text(job.target_options["column_casing"]) : "";
}

// An object-store or file target: the seed's own file as one Parquet object.
void _load_to_bucket(const hw::Haulwright& orchestrator, const SeedRunner& runner, const SeedJob& job, SeedMoved& moved,
                     SeedEngine& engine) {
  const Value& metadata = runner.target_metadata;
  std::string object_base;
  if (metadata.is_object() && metadata.contains("object_base")) object_base = value_text(metadata["object_base"]);
  const std::string object_name = job.stem + ".parquet";
  std::string base = object_base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  hw::LoadTask& task = moved.task;
  task.parquet_path = job.seed;
  task.target_connection_url = runner.target_url;
  task.target_object = object_base.empty() ? object_name : base + "/" + object_name;
  task.target_options = job.target_options;
  task.source_options = job.source_options;
  hw::TransferResult& result = moved.result;
  result = orchestrator.load_to_bucket(task);
  if (!result.ok) return;
  const std::string uri = orchestrator.bucket_object_uri(task);
  const bool local = text::starts_with(uri, "file://");
  const std::string object_path = local ? uri.substr(std::string("file://").size()) : "";
  if (job.data_rows == 0) {
    // The tool writes no object for an empty stream. A local one gets the seed's header here;
    // elsewhere the load is not reported as written.
    if (local) {
      try {
        write_header_object(job.seed, job.fmt, job.delimiter, _load_casing(job), object_path, runner.tmp_dir,
                            engine.get(), job.long_records);
      } catch (const std::exception& e) {
        result = {false, "could not write the header of the empty seed to " + object_path + ": " + e.what(), 0};
      }
    } else {
      result = {false,
                uri +
                    " was not written: the seed has no rows, and the transfer tool writes no object for "
                    "an empty stream",
                0};
    }
  }
  if (result.ok && local && !paths::is_file(object_path))
    result = {false, "the transfer tool reported success but wrote no file at " + object_path, 0};
}

// A database target: the seed converted to Parquet, shaped for the engine, its columns pinned,
// and the load's task set. Answers false when the seed fails before its load (its result set).
bool _convert_for_database(SeedRunner& runner, SeedJob& job, const std::string& mode, SeedMoved& moved,
                           SeedEngine& engine, bool keep_engine) {
  std::string seed_path = job.seed;
  duck::Connection* con = engine.get();
  // A file that does not convert stops its seed with the reason: nothing loads from a reader that
  // guesses (the transfer tool would type the file from a sample of its own and read it loosely).
  try {
    if (job.records_pending) {
      SeedLayout layout;
      auto converted = job.delimiter_declared ? seed_as_parquet_checked(job.seed, job.shown, runner.tmp_dir,
                                                                        *job.delimiter, con, layout, job.text_columns)
                                              : seed_as_parquet_sniffed(job.seed, job.shown, runner.tmp_dir, con,
                                                                        layout, job.text_columns);
      job.delimiter = layout.delimiter;
      if (!layout.error.empty()) {
        moved.result = {false, layout.error, 0};
        return false;
      }
      if (converted && !converted->empty()) seed_path = *converted;
    } else if (job.fmt != "parquet") {
      const std::string shown = job.shown.empty() ? paths::relpath(job.seed, runner.project_dir) : job.shown;
      auto converted = seed_as_parquet(job.seed, runner.tmp_dir, job.delimiter, con, job.long_records, job.text_columns,
                                       shown, job.mixed_line_ends);
      if (converted && !converted->empty()) seed_path = *converted;
    }
  } catch (const SeedFileError& e) {
    moved.result = {false, e.what(), 0};
    return false;
  }
  auto column_types_of = [&](const std::string& path) {
    return con ? hw::parquet_column_types(*con, path) : hw::parquet_column_types(path);
  };
  moved.declared_types = column_types_of(seed_path);
  const std::string written = seed_path;
  auto shaped = shape_seed_parquet(seed_path, job.target_type, moved.declared_types, runner.tmp_dir, con);
  if (shaped && !shaped->empty()) seed_path = *shaped;
  moved.column_types = shaped && !shaped->empty() ? column_types_of(seed_path) : moved.declared_types;
  FileFit fit{job.seed,
              job.shown.empty() ? paths::relpath(job.seed, runner.project_dir) : job.shown,
              job.fmt == "csv" || job.fmt == "tsv" ? job.delimiter : std::nullopt,
              seed_path,
              job.target_type,
              job.casing,
              moved.column_types,
              seed_path != written ? written : std::string(),
              seed_path != written ? moved.declared_types : Value::object()};
  moved.file = fit;
  if (std::string refused = file_refusal(fit, con); !refused.empty()) {
    moved.result = {false, refused, 0};
    return false;
  }
  moved.plan = dialects::pin_plan(moved.column_types, job.target_type);
  // A column the user typed in +column_types is not pinned: the tool applies the pins over the
  // source options, and the user's type must win.
  for (auto it = moved.plan.pins.begin(); it != moved.plan.pins.end(); ++it)
    if (!job.column_types.contains(it.key())) moved.pinned[it.key()] = it.value();
  const std::string note = moved.plan.report("seed " + job.stem);
  if (!note.empty()) module_logger()->info("{}", note);
  std::string seed_object;
  try {
    seed_object = dialects::sling_target_object(job.target_type, job.database, job.place.schema, job.place.alias);
  } catch (const dialects::UnsafeRelationName& e) {
    moved.result = {false, e.what(), 0};
    return false;
  }
  hw::LoadTask& task = moved.task;
  task.parquet_path = seed_path;
  task.target_connection_url = runner.url_for(job.place);
  task.target_object = seed_object;
  task.mode = mode;
  task.target_options = job.target_options;
  task.source_options = job.source_options;
  task.columns = moved.pinned.empty() ? Value(nullptr) : moved.pinned;
  task.bulk_stage = runner.bulk_stage();
  task.column_types = moved.column_types;
  // Loads of one relation take turns across qel's processes, a server's too.
  task.relation = hw::RelationKey{runner.identity_for(job.place),
                                  utils::materialization_ledger::catalog_name(job.target_type, job.place.schema),
                                  utils::materialization_ledger::catalog_name(job.target_type, job.place.alias)};
  // Its threads and memory are the load's while it runs; a small seed's one thread and little
  // memory stay, for the landing's check to look at a DuckDB file through.
  if (!keep_engine) engine.close();
  return true;
}

// The converted seed into its relation.
void _load_to_database(const hw::Haulwright& orchestrator, SeedMoved& moved) {
  moved.result = orchestrator.load(moved.task);
}

// The names the target gives the file's columns under the load's casing, told when any differs:
// a model written for the file's names would not find them. "" when every name stays.
std::string _renamed_note(const SeedJob& job, const SeedMoved& moved, SeedEngine& engine) {
  const std::string casing = _load_casing(job);
  std::vector<std::string> file_columns;
  if (job.bucket) {
    try {
      if (duck::Connection* con = engine.get())
        for (const auto& row :
             con->query("describe select * from " +
                        seed_relation(job.seed, job.fmt, job.delimiter, job.long_records, job.mixed_line_ends))
                 .rows)
          file_columns.push_back(value_text(row.at(0)));
    } catch (const std::exception& e) {
      module_logger()->debug("seed {}: columns not read for the renaming note: {}", job.stem, e.what());
    }
  } else {
    for (auto it = moved.column_types.begin(); it != moved.column_types.end(); ++it) file_columns.push_back(it.key());
  }
  std::vector<std::string> pairs;
  for (const auto& col : file_columns) {
    const std::string landed = dialects::sling_column_casing(col, casing);
    if (!landed.empty() && landed != col) pairs.push_back(col + " → " + landed);
  }
  if (pairs.empty()) return "";
  std::string renamed = "renamed for the target: " + text::join(pairs, ", ");
  // The engine's own load option decides its casing whatever the run asks for.
  if (!job.engine_options.contains("column_casing")) renamed += "; --column-casing source keeps the file's names";
  return renamed;
}

// The landing in the materialization ledger, and a database landing in the record of landed
// relations (on the run's store when a run holds one). Answers why the seed fails when its
// relation is not on the target after its load (its records taken off again); "" otherwise.
std::string _record_landing(SeedRunner& runner, const hw::Haulwright& orchestrator, const SeedJob& job,
                            const SeedMoved& moved, duck::Connection* probe, double since) {
  utils::materialization_ledger::Landing entry;
  entry.name = job.stem;
  entry.alias = job.place.alias;
  entry.connection = runner.target_name;
  entry.landed_in = runner.identity_for(job.place);
  entry.engine = job.target_type;
  if (!job.bucket) entry.schema = job.place.schema;
  // On SQLite the tool loads into the schema's own file; the relation is named as the schema's
  // attached database shows it, as dbt and its models name it.
  entry.relation = job.target_type == "sqlite" ? job.place.schema + "." + job.place.alias : moved.task.target_object;
  entry.kind = "seed";
  entry.lane = "seed";
  entry.rows = moved.result.rows;
  // What tells this landing from one another project makes since, which a retract's drop checks.
  if (!job.bucket) {
    try {
      const metadata::landed::Marked marked =
          metadata::landed::mark_landings(moved.task.target_connection_url, {{job.place.schema, job.place.alias}})
              .front();
      entry.held = marked.held;
      if (const auto line = metadata::landed::replaced_line(runner.project_dir, marked, entry.relation))
        runner.logger->warn("{}", "seed " + job.stem + ": " + *line);
    } catch (const std::exception& e) {
      module_logger()->debug("seed {}: not marked as this landing: {}", job.stem, e.what());
    }
  }
  // The ledger's number of the landing is the record's too, so a retract's drop takes both or neither.
  const utils::materialization_ledger::Recorded recorded =
      utils::materialization_ledger::record(runner.project_dir, entry);
  if (job.bucket) return "";

  try {
    auto landed_name = [&](const std::string& col) {
      const std::string n = dialects::sling_column_casing(col, job.casing);
      return n.empty() ? col : n;
    };
    auto rename = [&](const Value& m) {
      Value out = Value::object();
      if (m.is_object())
        for (auto it = m.begin(); it != m.end(); ++it) out[landed_name(it.key())] = it.value();
      return out;
    };
    metadata::landed::Landing landing;
    landing.connection = runner.target_name;
    landing.engine = job.target_type;
    landing.schema = job.place.schema;
    // The relation's own name, unquoted (a name the load hands quoted keeps its case there).
    const std::string& object = moved.task.target_object;
    const auto parts = dialects::split_relation(object);
    const auto dot = object.find_last_of('.');
    landing.relation = parts ? parts->back() : dot == std::string::npos ? object : object.substr(dot + 1);
    landing.model_name = job.stem;
    landing.kind = "seed";
    landing.lane = "seed";
    landing.rows = moved.result.rows;
    landing.column_types = rename(!moved.declared_types.empty() ? moved.declared_types : moved.column_types);
    landing.pins = rename(moved.pinned);
    landing.unpinned = rename(moved.plan.unpinned);
    landing.landed_at = recorded.at;
    landing.seq = recorded.seq;
    landing.landed_in = entry.landed_in;
    const std::string& url = moved.task.target_connection_url;
    const Value told =
        runner.landing_store
            ? metadata::landed::record_and_verify(*runner.landing_store, orchestrator, url, landing, probe)
            : metadata::landed::record_and_verify(runner.project_dir, orchestrator, url, landing);
    if (told.value("absent", false)) {
      // Gone between the load's commit and its entry: the entry would name a relation the
      // warehouse no longer holds (the store's records of it went with the look), and the seed is
      // not in the warehouse, so it did not land. A retract is named only where one took it.
      const bool retracted = retract_took(runner, recorded.seq, landing, since);
      utils::materialization_ledger::remove_many(
          runner.project_dir, {{entry.connection, entry.schema, entry.name, recorded.seq, entry.landed_in}});
      return "seed " + job.stem + ": " + landing.relation +
             (retracted ? " was dropped from the target after it loaded (by a retract beside this run): its landing "
                          "is not recorded"
                        : " was not found on the target after it loaded (another program dropped it, or replaced the "
                          "database): its landing is not recorded");
    }
    // The records hold what the warehouse holds (the store's record took the count found).
    if (const Value& found = member(told, "verified_rows"); found.is_number_integer()) {
      if (const long long n = found.get<long long>(); n != moved.result.rows) {
        utils::materialization_ledger::set_rows(runner.project_dir, recorded.seq, n);
        runner.logger->warn("{}", "seed " + job.stem + ": " + entry.relation + " holds " + std::to_string(n) +
                                      " rows after its load, not the " + std::to_string(moved.result.rows) +
                                      " loaded (another program changed it meanwhile): its records say " +
                                      std::to_string(n));
      }
    }
    if (const std::string line = value_text(member(told, "unrecorded")); !line.empty()) {
      runner.logger->warn("{}", line);
    } else if (const std::string why = value_text(member(told, "unconfirmed")); !why.empty()) {
      // Recorded as loaded, as the tool said; the user hears that the target did not confirm it.
      runner.logger->warn("{}", "seed " + job.stem + ": could not confirm that " + landing.relation +
                                    " stands on the target after its load (" + text::cut(why, 200) +
                                    "): recorded as the transfer tool reported it");
    }
  } catch (const std::exception& e) {
    // The ledger records the landing: the store's lack of it is said in one line, never left to be
    // found.
    std::string why = e.what();
    why = why.substr(0, why.find('\n'));
    runner.logger->warn("{}", "seed " + job.stem + ": the landing of " + entry.relation +
                                  " is not recorded in the metadata store (" + why + ")");
  }
  return "";
}

}  // namespace

// One seed readied for its load: settled and, for a database target, converted, or failed.
struct PreparedSeed {
  SeedJob job;
  SeedMoved moved;
  std::unique_ptr<SeedEngine> engine;
  std::string error;      // the seed fails with this before anything moves
  bool loadable = false;  // a database seed whose load's task is set
  double started = 0;
  // What makes the relation it lands one that may hold a value the masks hide ("file holds ...").
  std::optional<std::string> taint;
};

const utils::taint::Judge& SeedRunner::taint_judge() {
  const std::lock_guard guard(taint_mutex_);
  if (!taint_judge_)
    taint_judge_ = std::make_shared<const utils::taint::Judge>(project_dir, profiles_dir,
                                                               utils::taint::Judge::masks_of(project_dir, profiles_dir),
                                                               value_text(member(target_metadata, "type")));
  return *taint_judge_;
}

namespace {

// The seed's relation as the record of relations that may hold a hidden value keys it.
utils::taint::Entry _taint_entry(SeedRunner& runner, const PreparedSeed& p) {
  const utils::taint::Judge& judge = runner.taint_judge();
  utils::taint::Entry e;
  const SeedPlace& place = p.job.place;
  e.key = {runner.identity_for(place), place.schema, place.alias};
  e.name_hidden = judge.hidden(place.schema) || judge.hidden(place.alias);
  if (e.name_hidden)
    e.key = {e.key.landed_in, utils::taint::hidden_form(place.schema), utils::taint::hidden_form(place.alias)};
  if (p.taint) {
    e.tainted = true;
    e.origin = e.name_hidden ? "a seed" : place.schema.empty() ? place.alias : place.schema + "." + place.alias;
    e.what = *p.taint;
  }
  return e;
}

// The seed's declared column types, as the judge before its load and the types after it take them:
// a column the file lacks is no column of the relation (dbt passes it over too).
DeclaredFit _declared_fit(const SeedJob& job, const SeedMoved& moved) {
  DeclaredFit fit;
  fit.stem = job.stem;
  fit.file = moved.file;
  fit.url = moved.task.target_connection_url;
  fit.object = moved.task.target_object;
  fit.casing = job.casing;
  for (auto it = job.column_types.begin(); it != job.column_types.end(); ++it) {
    const std::string type = text::strip(value_text(*it));
    if (!type.empty() && moved.column_types.contains(it.key())) fit.columns.emplace_back(it.key(), type);
  }
  return fit;
}

// The relation a truncating load refills, as table_refusal looks at it.
TableFit _table_fit(const SeedJob& job, const SeedMoved& moved) {
  TableFit fit;
  fit.stem = job.stem;
  fit.shown = job.place.schema.empty() ? job.place.alias : job.place.schema + "." + job.place.alias;
  fit.url = moved.task.target_connection_url;
  fit.engine = job.target_type;
  if (moved.task.relation) {
    fit.schema = moved.task.relation->schema;
    fit.name = moved.task.relation->name;
  }
  fit.casing = job.casing;
  fit.file = moved.file;
  for (const auto& [column, type] : _declared_fit(job, moved).columns) fit.declared[column] = type;
  return fit;
}

}  // namespace

std::shared_ptr<PreparedSeed> SeedRunner::convert_seed(const std::string& seed, const std::string& mode,
                                                       const std::optional<std::string>& column_casing) {
  auto p = std::make_shared<PreparedSeed>();
  p->started = wall_now();
  // A FIFO or a device among the seeds would block the reader or never end: only regular files
  // (and folders of them) are loaded.
  if (!paths::is_dir(seed) && !paths::is_file(seed)) {
    p->error = seed + ": not a regular file, refused";
    return p;
  }
  p->job.seed = seed;
  struct stat st {};
  const bool small = ::stat(seed.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                     static_cast<std::uint64_t>(st.st_size) <= SMALL_SEED_BYTES;
  p->engine = std::make_unique<SeedEngine>(small ? 1 : conversion_threads, tmp_dir);
  // What a database seed's file holds is judged on a thread of its own while its layout is checked
  // and it converts (the masks' first use compiles their patterns), before anything lands.
  const std::string target_type =
      target_output.is_object() && target_output.contains("type") ? text::lower(value_text(target_output["type"])) : "";
  std::future<std::optional<std::string>> judging;
  if (!BUCKET_TYPES.count(target_type))
    judging = threads::start_or_defer([this, &seed]() -> std::optional<std::string> {
      try {
        return taint_judge().seed_file(seed);
      } catch (const std::exception& e) {
        return std::string("file could not be judged (") + e.what() + ")";
      }
    });
  p->error = _prepare_seed(*this, p->job, *p->engine, column_casing);
  if (p->error.empty() && !p->job.bucket)
    p->loadable = _convert_for_database(*this, p->job, mode, p->moved, *p->engine,
                                        small && p->job.target_type == "duckdb" && landing_store);
  if (judging.valid()) {
    std::optional<std::string> taint = judging.get();
    if (p->error.empty() && !p->job.bucket) p->taint = std::move(taint);
  }
  return p;
}

SeedLoad SeedRunner::land_seed(const hw::Haulwright& orchestrator, PreparedSeed& p, double since) {
  // A seed converted ahead counts its time from its turn; one converted at its turn, from then.
  since = std::max(since, p.started);
  if (!p.error.empty()) return SeedLoad{false, p.error, 0, wall_now() - since, {}};
  SeedMoved& moved = p.moved;
  // A relation that may hold a hidden value is recorded so before it lands, and recorded clean
  // only once its landing is: a run that stops between the two leaves the taint standing.
  std::optional<utils::taint::Entry> taint;
  long long taint_since = 0;
  // The table stands, refilled in place, and its declared columns hold their types already: a
  // change of them would be no change, which the table's dependents (a view) may still forbid.
  bool types_held = false;
  // A table that the load would empty and refill, which no longer fits the file, is left as it
  // was; so is any table when a value of the file does not fit its declared type.
  if (!p.job.bucket && p.loadable) {
    duck::Connection* con = p.engine ? p.engine->opened() : nullptr;
    std::string refused;
    if (moved.task.mode == "truncate")
      refused = table_refusal(orchestrator, project_dir, _table_fit(p.job, moved), con, &types_held);
    else
      refused = dependents_refusal(_table_fit(p.job, moved));
    if (refused.empty()) refused = declared_refusal(_declared_fit(p.job, moved), con);
    if (!refused.empty()) {
      if (p.engine) p.engine->close();
      return SeedLoad{false, refused, 0, wall_now() - since, {}};
    }
  }
  if (!p.job.bucket && p.loadable) {
    try {
      taint = _taint_entry(*this, p);
      taint_since = utils::taint::mark(project_dir);
      utils::taint::raise(project_dir, {*taint});
    } catch (const std::exception& e) {
      if (p.engine) p.engine->close();
      return SeedLoad{false,
                      "seed " + p.job.stem +
                          " not loaded: whether its rows may hold a hidden value could not be "
                          "recorded: " +
                          std::string(e.what()),
                      0,
                      wall_now() - since,
                      {}};
    }
  }
  // A load that ends well as an interrupt comes is recorded before the process ends: the drain
  // waits for its records once it has stopped the tool, and they run during the drain.
  utils::interrupt::AwaitedOutcome awaited;
  if (p.job.bucket) {
    _load_to_bucket(orchestrator, *this, p.job, moved, *p.engine);
  } else if (p.loadable) {
    _load_to_database(orchestrator, moved);
  }
  if (moved.result.ok) awaited.ended_well();
  // A refusal by the relation itself (a constraint, a trigger, a view) is said as the seed's: its
  // file, the file's line and the column where known, and what stands in the way.
  if (!moved.result.ok && !p.job.bucket && p.loadable)
    if (std::string said = load_refusal(_table_fit(p.job, moved), moved.result.message,
                                        p.engine ? p.engine->opened() : nullptr, moved.task.mode == "full-refresh");
        !said.empty())
      moved.result.message = said;
  std::string renamed;
  if (moved.result.ok) {
    renamed = _renamed_note(p.job, moved, *p.engine);
    try {
      if (std::string gone =
              _record_landing(*this, orchestrator, p.job, moved, p.engine ? p.engine->opened() : nullptr, p.started);
          !gone.empty())
        moved.result = {false, std::move(gone), moved.result.rows};
    } catch (const utils::materialization_ledger::LedgerError& e) {
      if (p.engine) p.engine->close();
      return SeedLoad{false,
                      "loaded " + std::to_string(moved.result.rows) + " rows into " + moved.task.target_object +
                          ", but the materialization ledger could not record the landing, so `qel retract` does not "
                          "know of it: " +
                          e.what(),
                      moved.result.rows,
                      wall_now() - since,
                      renamed,
                      true};
    }
  }
  // The conversion engine let go of the target before anything else writes to it.
  if (p.engine) p.engine->close();
  // A clean load is recorded clean once its landing is, with nothing of the warehouse held.
  if (moved.result.ok && taint && !taint->tainted) {
    try {
      utils::taint::settle(project_dir, {*taint}, taint_since);
    } catch (const std::exception& e) {
      logger->warn("{}", "seed " + p.job.stem +
                             ": its clean load is not recorded, so the assistant keeps any taint an earlier load "
                             "left: " +
                             std::string(e.what()));
    }
  }
  // The relation is recorded first: it stands whether or not the engine takes the types.
  if (moved.result.ok && !p.job.bucket && !types_held) {
    const std::string refused = hold_declared_types(orchestrator, _declared_fit(p.job, moved));
    if (!refused.empty()) moved.result = {false, refused, moved.result.rows};
  }
  return SeedLoad{moved.result.ok, moved.result.message, moved.result.rows, wall_now() - since, renamed};
}

SeedLoad SeedRunner::load_seed(const hw::Haulwright& orchestrator, const std::string& seed, const std::string& mode,
                               const std::optional<std::string>& column_casing) {
  const std::shared_ptr<PreparedSeed> p = convert_seed(seed, mode, column_casing);
  return land_seed(orchestrator, *p, p->started);
}

}  // namespace qel::cli::seed
