// What dbt built in a journaled command, written into the materialization ledger once dbt has
// returned, so that a whole-project `qel retract` drops the models dbt built as well as the seeds
// qel loaded.
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>

#include "qel/cli/main.hpp"
#include "qel/cli/retract.hpp"
#include "qel/cli/spanworks.hpp"
#include "qel/core/files.hpp"
#include "qel/core/hash.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/secrets.hpp"
#include "qel/core/text.hpp"
#include "qel/core/threads.hpp"
#include "qel/federation/dialects.hpp"
#include "qel/integration/linkwright.hpp"
#include "qel/metadata/landed.hpp"
#include "qel/metadata/store.hpp"
#include "qel/utils/intents.hpp"
#include "qel/utils/interrupt.hpp"
#include "qel/utils/taint.hpp"

namespace qel::cli::main {

namespace ledger = utils::materialization_ledger;

namespace {

// The kind the ledger keeps for a node that landed, or absent for a node that lands nothing.
std::optional<std::string> landed_kind(const Value& node) {
  const std::string rtype = text::ascii_lower(value_text(member(node, "resource_type")));
  if (rtype == "seed" || rtype == "snapshot") return rtype;
  if (rtype != "model") return std::nullopt;
  const Value config = node.contains("config") ? node["config"] : Value::object();
  std::string mat = text::ascii_lower(value_text(member(config, "materialized")));
  if (mat == "ephemeral") return std::nullopt;
  if (auto kind = retract::detail::relation_kind(node)) return kind;  // incremental lands as a table
  return mat;
}

// The adapters whose dbt clones a table as a table (a zero-copy clone); every other makes a view
// of the state's relation, whatever the node's materialization.
const std::set<std::string> CLONES_TABLES = {"snowflake", "databricks", "bigquery"};

// The kind the ledger keeps for a node that dbt's clone reports made, or absent for a result that
// made nothing: "No-op" is dbt's word for a node whose relation was there already, or that the
// state has none of. The clone is a view unless the adapter clones the state's table as a table.
std::optional<std::string> cloned_kind(const Value& result, const Value& node, const std::string& engine) {
  if (value_text(member(result, "message")) == "No-op") return std::nullopt;
  const auto kind = landed_kind(node);
  if (!kind) return std::nullopt;
  if (CLONES_TABLES.count(text::ascii_lower(engine)) != 0 && *kind != "view") return "table";
  return "view";
}

// The relation as the ledger writes it for a seed loaded by qel, so that the same node recorded by
// both keeps one entry.
std::string relation_text(const std::string& engine, const std::string& schema, const std::string& alias) {
  try {
    return federation::dialects::sling_target_object(engine, std::nullopt, schema, alias);
  } catch (const federation::dialects::UnsafeRelationName&) {
    return schema.empty() ? alias : schema + "." + alias;
  }
}

// The one line of a record after dbt that could not be written.
void warn_unrecorded(const std::string& why) {
  std::cerr << "qel: warning: what dbt built is not recorded in the materialization ledger, so `qel "
               "retract` may leave it standing: "
            << why << "\n";
}

std::shared_ptr<spdlog::logger> logger() {
  static auto l = log::get("qel.cli.main");
  return l;
}

Value read_json_file(const std::string& path) {
  try {
    Value doc = parse_json(files::read_regular_text(path, files::MAX_LARGE_FILE_BYTES));
    if (!doc.is_object()) throw Error("not a JSON object");
    return doc;
  } catch (const std::exception& e) {
    throw Error(path + " unreadable: " + e.what());
  }
}

// What qel's own loads recorded of the relations dbt has just landed again (numbered from
// `first_seq` in the ledger, in order) leaves the metadata store: the store keeps the file's
// columns and a verified count of what qel loaded, which dbt's landing replaced. Each is taken off
// as a drop would take it, up to the landing's number, so a load's record that comes later with
// an earlier number stays out, and a later load records anew. A store another process holds is
// waited for as its writers wait, said in one line; one that cannot be written is one warning
// line naming the relations.
void forget_loads(const std::string& project_dir, const std::vector<ledger::Landing>& landings, long long first_seq) {
  metadata::store::MetadataStore store(project_dir);
  if (landings.empty() || !store.exists()) return;
  std::vector<metadata::store::LandedRemoval> removals;
  std::vector<std::string> names;
  long long seq = first_seq;
  for (const auto& landing : landings) {
    const std::string& own = landing.alias.empty() ? landing.name : landing.alias;
    removals.push_back({landing.connection, landing.schema, own, seq++, landing.landed_in});
    names.push_back(landing.schema && !landing.schema->empty() ? *landing.schema + "." + own : own);
  }
  metadata::store::StoreNotices told;
  told.waiting = [](const std::string& what) {
    std::cerr << "qel: " << what
              << ": what qel loaded of the relations dbt built leaves it once it frees (waiting up to "
              << metadata::store::LOCK_WAIT.count() << " s for a process that keeps it)\n";
  };
  store.set_notices(std::move(told));
  try {
    store.remove_landed(removals);
  } catch (const std::exception& e) {
    std::cerr << "qel: warning: the metadata store may still record what qel loaded into " << text::join(names, ", ")
              << " before dbt built it again: " << secrets::mask_secrets(e.what()) << "\n";
  }
}

}  // namespace

std::vector<ledger::Landing> detail::dbt_landings(const Value& run_results, const Value& manifest,
                                                  const std::string& connection, const std::string& engine,
                                                  std::vector<std::string>* databases, bool cloned) {
  std::vector<ledger::Landing> out;
  const Value results = run_results.is_object() ? run_results.value("results", Value::array()) : Value::array();
  if (!results.is_array()) return out;
  const Value nodes = manifest.is_object() ? manifest.value("nodes", Value::object()) : Value::object();
  if (!nodes.is_object()) return out;
  for (const auto& result : results) {
    if (!result.is_object() || value_text(member(result, "status")) != "success") continue;
    // The federation lane records its own landings, on the engines where they are.
    if (value_text(member(result, "thread_id")) == "qel-federation") continue;
    const auto it = nodes.find(value_text(member(result, "unique_id")));
    if (it == nodes.end() || !it->is_object()) continue;
    const Value& node = *it;
    if (value_text(member(node, "relation_name")).empty()) continue;
    const auto kind = cloned ? cloned_kind(result, node, engine) : landed_kind(node);
    if (!kind) continue;
    ledger::Landing landing;
    landing.name = value_text(member(node, "name"));
    landing.alias = value_text(member(node, "alias"));
    const std::string relation_name = landing.alias.empty() ? landing.name : landing.alias;
    if (relation_name.empty()) continue;
    landing.connection = connection;
    landing.engine = engine;
    landing.schema = value_text(member(node, "schema"));
    landing.relation = relation_text(engine, *landing.schema, relation_name);
    landing.kind = *kind;
    landing.lane = "dbt";
    out.push_back(std::move(landing));
    if (databases) databases->push_back(value_text(member(node, "database")));
  }
  return out;
}

std::string detail::dbt_target_path(const std::vector<std::string>& dbt_args) {
  return spanworks::target_path(dbt_args);
}

std::size_t detail::landing_room(const std::vector<std::string>& dbt_args) {
  const std::string project_dir = spanworks::project_dir(dbt_args);
  const Value project = utils::siteprefs::read_siteprefs(project_dir);
  std::size_t files = 0;
  const std::vector<std::pair<const char*, std::set<std::string>>> kinds = {
      {"model-paths", {".sql", ".py"}}, {"snapshot-paths", {".sql"}}, {"seed-paths", {".csv"}}};
  for (const auto& kind : kinds) {
    const std::set<std::string>& endings = kind.second;
    for (const auto& folder : utils::siteprefs::project_paths(project, kind.first))
      paths::walk(paths::join(project_dir, folder), [&](paths::WalkStep& step) {
        std::erase_if(step.dirs,
                      [](const std::string& d) { return utils::siteprefs::PROJECT_SKIP_DIRS.count(d) != 0; });
        for (const auto& f : step.files) {
          const auto dot = f.rfind('.');
          if (dot != std::string::npos && endings.count(text::ascii_lower(f.substr(dot))) != 0) ++files;
        }
      });
  }
  return std::max<std::size_t>(files, 1);
}

namespace {

// The marks standing before `run`'s command starts (landed::standing_marks).
void read_marks_before(detail::DbtRun& run) {
  try {
    const spanworks::DbtTarget target = spanworks::dbt_target(run.args);
    const integration::linkwright::Linkwright mapper(target.profiles_folder);
    run.marks_before = metadata::landed::standing_marks(mapper.map_to_sling_url(target.profile, target.connection).url);
  } catch (const std::exception& e) {
    logger()->debug("the marks standing before dbt were not read: {}", secrets::mask_secrets(e.what()));
  }
}

}  // namespace

detail::DbtRun detail::new_dbt_run(const std::vector<std::string>& dbt_args) {
  DbtRun run{dbt_args, hash::uuid4(), dbt_target_path(dbt_args), 0, {}};
  try {
    run.taint_since = utils::taint::mark(spanworks::project_dir(dbt_args));
  } catch (const std::exception& e) {
    // A record that cannot be read clears nothing after the run: every clean build keeps a taint.
    logger()->debug("{}", e.what());
  }
  read_marks_before(run);
  return run;
}

namespace {

// The token an artifact's metadata carries ("" for none: another command's, or a dbt that names
// none).
std::string token_of(const Value& artifact) {
  return value_text(member(member(member(artifact, "metadata"), "env"), detail::RUN_TOKEN_KEY));
}

// The artifact `name` of the run's folder when it is there and readable; absent otherwise.
std::optional<Value> artifact(const detail::DbtRun& run, const std::string& name) {
  const std::string path = paths::join(run.target_path, name);
  if (!paths::lexists(path)) return std::nullopt;
  try {
    return read_json_file(path);
  } catch (const std::exception& e) {
    logger()->debug("{}", e.what());
    return std::nullopt;
  }
}

// What a node dbt built in `database` (its manifest's) landed in: a database the output attaches
// (dbt-duckdb's `attach:` list) is that file's identity; the output's own, by any spelling of its
// name, is "" (placed by its schema, as every other node); one the output does not reach is none,
// said in one warning line: no retract may drop there, so the node goes unrecorded. An output qel
// cannot map at all is "" too, and its nodes are recorded as that case always is.
std::optional<std::string> attached_identity(const integration::linkwright::Linkwright& mapper,
                                             const std::string& profile, const std::string& connection,
                                             const std::string& database) {
  std::string own_url;
  try {
    own_url = mapper.map_to_sling_url(profile, connection).url;
  } catch (const std::exception& e) {
    logger()->debug("{} is not mapped: {}", connection, secrets::mask_secrets(e.what()));
    return "";
  }
  try {
    const auto conn = mapper.map_database_to_sling_url(profile, connection, database);
    return conn.url == own_url ? "" : integration::linkwright::identity_of(conn);
  } catch (const std::exception& e) {
    std::cerr << "qel: warning: what dbt built in database " << database
              << " is not recorded in the materialization ledger, so `qel retract` leaves it standing: "
              << secrets::mask_secrets(e.what()) << "\n";
    return std::nullopt;
  }
}

}  // namespace

std::vector<std::string> detail::built_relations(const DbtRun& run) {
  std::vector<std::string> out;
  const auto results = artifact(run, "run_results.json");
  if (!results || run.token.empty() || token_of(*results) != run.token) return out;
  for (const auto& r : member(*results, "results")) {
    if (value_text(member(r, "status")) != "success") continue;
    std::string name = value_text(member(r, "relation_name"));
    if (name.empty()) name = value_text(member(r, "unique_id"));
    if (!name.empty()) out.push_back(name);
  }
  return out;
}

detail::DbtReading detail::record_dbt_landings(const DbtRun& run, const std::optional<std::string>& unjudged) {
  using Outcome = DbtReading::Outcome;
  const std::string project_dir = spanworks::project_dir(run.args);
  const std::vector<std::string>& dbt_args = run.args;
  try {
    const auto results = artifact(run, "run_results.json");
    const auto manifest = artifact(run, "manifest.json");
    const bool own_manifest = manifest && !run.token.empty() && token_of(*manifest) == run.token;
    if (!results || run.token.empty() || token_of(*results) != run.token) {
      // dbt never read the project (it stopped before, or never started): it built nothing.
      if (!own_manifest) return {Outcome::NothingBuilt, 0, {}};
      return {Outcome::Unreadable, 0,
              paths::join(run.target_path, "run_results.json") + " holds another command's results, or none"};
    }
    const Value& run_results = *results;
    bool any = false;
    for (const auto& r : run_results.value("results", Value::array()))
      any = any || (r.is_object() && value_text(member(r, "status")) == "success");
    if (!any) return {Outcome::Recorded, 0, {}};
    // The nodes as the same invocation read them: a manifest a later command wrote may name others.
    const std::string invocation = value_text(member(member(run_results, "metadata"), "invocation_id"));
    if (!manifest || value_text(member(member(*manifest, "metadata"), "invocation_id")) != invocation)
      return {Outcome::Unreadable, 0,
              paths::join(run.target_path, "manifest.json") + " is another command's, or is gone"};

    // The target dbt ran on, and its engine.
    const spanworks::DbtTarget target = spanworks::dbt_target(dbt_args);
    const std::string& connection = target.connection;
    const std::string& profile = target.profile;
    integration::linkwright::Linkwright mapper(target.profiles_folder);
    const std::string& engine = target.engine;

    // Which of the relations may hold a hidden value, recorded whatever the ledger does.
    try {
      spanworks::record_built_taint(dbt_args, run_results, *manifest, run.taint_since, unjudged);
    } catch (const std::exception& e) {
      std::cerr << "qel: warning: what dbt built is not recorded among the relations that may hold a hidden "
                   "value, so the assistant judges it from the project alone: "
                << secrets::mask_secrets(e.what()) << "\n";
    }

    std::vector<std::string> databases;
    const bool cloned = !dbt_args.empty() && dbt_args.front() == "clone";
    std::vector<ledger::Landing> built =
        detail::dbt_landings(run_results, *manifest, connection, engine, &databases, cloned);
    std::vector<ledger::Landing> landings;
    // What the target reached, schema by schema (on SQLite each schema is a file of its own); an
    // output qel cannot map for the transfer tool keeps none, and no retract drops there. A node
    // whose `database` is one the output attaches landed in that file; one in a database the
    // output does not reach is not recorded, since no retract may drop there.
    std::map<std::string, std::optional<std::string>> reached;
    std::map<std::string, std::optional<std::string>> attached;
    std::vector<std::size_t> own;  // the landings in the output's own database
    for (std::size_t k = 0; k < built.size(); ++k) {
      ledger::Landing& landing = built[k];
      if (const std::string& database = databases[k]; !database.empty()) {
        auto in = attached.find(database);
        if (in == attached.end())
          in = attached.emplace(database, attached_identity(mapper, profile, connection, database)).first;
        if (!in->second) continue;
        if (!in->second->empty()) {
          landing.landed_in = *in->second;
          landings.push_back(std::move(landing));
          continue;
        }
      }
      const std::string schema = landing.schema.value_or("");
      auto at = reached.find(schema);
      if (at == reached.end()) {
        std::optional<std::string> identity;
        try {
          identity = mapper.identity(profile, connection, schema);
        } catch (const std::exception& e) {
          std::cerr << "qel: warning: what dbt built in " << connection << "." << schema
                    << " is recorded without the database it landed in, so a whole-project `qel retract` leaves it "
                       "standing: "
                    << secrets::mask_secrets(e.what()) << "\n";
        }
        at = reached.emplace(schema, identity).first;
      }
      landing.landed_in = at->second;
      own.push_back(landings.size());
      landings.push_back(std::move(landing));
    }
    // What tells each landing in the output's own database from one another project makes since,
    // which a retract's drop checks: read from the catalog after dbt (on DuckDB, qel's mark left
    // in each relation's comment first), since dbt keeps no record of it.
    if (!own.empty()) {
      try {
        std::vector<std::pair<std::string, std::string>> relations;
        for (const std::size_t k : own)
          relations.emplace_back(landings[k].schema.value_or(""),
                                 landings[k].alias.empty() ? landings[k].name : landings[k].alias);
        const auto held = metadata::landed::mark_landings(mapper.map_to_sling_url(profile, connection).url, relations);
        metadata::landed::ReplacedLines replaced(project_dir);
        for (std::size_t j = 0; j < own.size(); ++j) {
          ledger::Landing& landing = landings[own[j]];
          landing.held = held[j].held;
          metadata::landed::Marked marked = held[j];
          // A relation rebuilt rather than refilled kept no comment: its mark was read before dbt.
          if (!marked.before) {
            const auto was =
                run.marks_before.find({text::ascii_lower(relations[j].first), text::ascii_lower(relations[j].second)});
            if (was != run.marks_before.end()) marked.before = was->second;
          }
          if (const auto line = replaced(marked, landing.relation)) std::cerr << "qel: warning: " << *line << "\n";
        }
      } catch (const std::exception& e) {
        logger()->debug("what dbt built is recorded without its identities: {}", secrets::mask_secrets(e.what()));
      }
    }
    ledger::Recorded recorded;
    try {
      recorded = ledger::record_many(project_dir, landings);
    } catch (const ledger::LedgerError& e) {
      warn_unrecorded(e.what());
      return {Outcome::Unrecorded, 0, e.what()};
    }
    forget_loads(project_dir, landings, recorded.seq);
    return {Outcome::Recorded, landings.size(), {}};
  } catch (const std::exception& e) {
    warn_unrecorded(e.what());
    return {Outcome::Recorded, 0, e.what()};
  }
}

// ------------------------------------------------------------------------------------ intents

namespace {

// The intents' kind.
constexpr const char* DBT = "dbt";

// What the record after dbt reads of its command line: the verb, and the project, profiles,
// profile and target flags (never --vars or anything else that may carry a credential).
Value recorded_args(const std::vector<std::string>& dbt_args) {
  Value out = Value::array();
  out.push_back(dbt_args.empty() ? std::string() : dbt_args.front());
  out.push_back("--project-dir");
  out.push_back(spanworks::project_dir(dbt_args));
  const std::vector<std::pair<const char*, std::vector<std::string>>> kept = {
      {"--profiles-dir", {"--profiles-dir"}}, {"--profile", {"--profile"}}, {"--target", {"--target", "-t"}}};
  for (const auto& [name, spellings] : kept)
    if (const auto v = spanworks::flag(dbt_args, spellings)) {
      out.push_back(name);
      out.push_back(*v);
    }
  return out;
}

}  // namespace

std::string detail::begin_dbt_record(const DbtRun& run) {
  const std::string project_dir = spanworks::project_dir(run.args);
  // Outside a project dbt stops before it builds: nothing is owed, and no folder is made there.
  if (!paths::is_file(paths::join(project_dir, "dbt_project.yml"))) return "";
  try {
    return utils::intents::begin(project_dir, DBT,
                                 Value{{"args", recorded_args(run.args)},
                                       {"run", run.token},
                                       {"target_path", run.target_path},
                                       {"taint_since", run.taint_since}});
  } catch (const std::exception& e) {
    std::cerr << "qel: warning: " << e.what() << ": should this run end before dbt does, what dbt built is not "
              << "recorded in the materialization ledger\n";
    return "";
  }
}

void detail::note_dbt_child(const std::string& intent, long long pid) {
  if (intent.empty()) return;
  const auto started = process::start_time(static_cast<pid_t>(pid));
  try {
    utils::intents::update(intent, Value{{"dbt", Value{{"host", utils::intents::host_name()},
                                                       {"pid", pid},
                                                       {"started", started ? static_cast<long long>(*started) : 0}}}});
  } catch (const std::exception& e) {
    logger()->debug("{}", e.what());
  }
}

void detail::end_dbt_record(const DbtRun& run, const std::string& intent, bool built_nothing) {
  // The process does not end between dbt's results and their record, whatever signal comes.
  const utils::interrupt::Settling settling(false);
  const DbtReading read = record_dbt_landings(run);
  const bool unreadable = read.outcome == DbtReading::Outcome::Unreadable && !built_nothing;
  if (unreadable) warn_unrecorded(read.why);
  // Results that may yet come (a dbt behind a wrapper that ended first) or that a later command
  // may still tell of stay owed: the intent stays for the next run's settling.
  if (intent.empty() || unreadable || read.outcome == DbtReading::Outcome::Unrecorded) return;
  try {
    utils::intents::complete(intent);
  } catch (const std::exception& e) {
    logger()->debug("{}", e.what());
  }
}

namespace {

// The one line of an interrupted run whose own results cannot be read.
constexpr const char* GONE_LINE = "what dbt built in the interrupted run cannot be read: retract may leave it";

// Waits, up to DBT_END_WAIT, for the dbt of an interrupted run that is still ending, saying so once.
// Answers whether it has ended.
bool waited_for(const utils::intents::Owner& dbt) {
  if (utils::intents::ended(dbt)) return true;
  std::cerr << "qel: waiting for dbt (pid " << dbt.pid << ") of an interrupted run to end, so that what it built is "
            << "recorded first (up to " << detail::DBT_END_WAIT.count() << " s)\n";
  const auto clock = threads::clock();
  const double until = clock->now() + static_cast<double>(detail::DBT_END_WAIT.count());
  while (!utils::intents::ended(dbt)) {
    if (utils::interrupt::draining() || clock->now() >= until) {
      std::cerr << "qel: warning: dbt (pid " << dbt.pid << ") of an interrupted run has not ended: what it built "
                << "is recorded by a later qel run\n";
      return false;
    }
    clock->sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace

void detail::settle_left_dbt_runs(const std::string& project_dir) {
  for (const auto& [path, intent] : utils::intents::left_behind(project_dir, DBT)) {
    // dbt outlived the run that started it: its results come when it ends.
    if (const auto child = utils::intents::owner_of(Value{{"owner", member(intent, "dbt")}}))
      if (child->pid > 0 && !waited_for(*child)) continue;
    DbtRun run;
    for (const auto& a : member(intent, "args"))
      if (a.is_string()) run.args.push_back(a.get<std::string>());
    run.token = value_text(member(intent, "run"));
    run.target_path = value_text(member(intent, "target_path"));
    // The mark stays 0: this process knows neither that run's environment nor its --vars, so what
    // it built is tainted until a build judged with them, or a clean build, records it again.
    if (run.args.empty()) continue;
    if (run.target_path.empty()) run.target_path = dbt_target_path(run.args);
    // An intent that names no token (an earlier qel's) cannot tell its run's results from others'.
    const DbtReading read =
        run.token.empty()
            ? DbtReading{DbtReading::Outcome::Unreadable, 0, {}}
            : record_dbt_landings(
                  run, "it was built by a run that ended before qel could judge it with that run's environment");
    if (read.outcome == DbtReading::Outcome::Unrecorded) continue;
    // No artifact of its own while dbt did start: dbt may have built before another command's
    // artifacts replaced its own.
    const bool dbt_started = member(intent, "dbt").is_object();
    if (read.outcome == DbtReading::Outcome::Unreadable ||
        (read.outcome == DbtReading::Outcome::NothingBuilt && dbt_started))
      std::cerr << "qel: warning: " << GONE_LINE << "\n";
    if (read.count > 0)
      std::cerr << "qel: recorded in the materialization ledger the " << read.count
                << " relation(s) that dbt built in an interrupted run\n";
    try {
      utils::intents::complete(path);
    } catch (const std::exception& e) {
      logger()->debug("{}", e.what());
    }
  }
}

}  // namespace qel::cli::main
