// What dbt built in a journaled command, written into the materialization ledger once dbt has
// returned, so that a whole-project `qel retract` drops the models dbt built as well as the seeds
// qel loaded.
#include <iostream>
#include <map>
#include <set>

#include "qel/cli/main.hpp"
#include "qel/cli/retract.hpp"
#include "qel/cli/spanworks.hpp"
#include "qel/core/files.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/secrets.hpp"
#include "qel/core/text.hpp"
#include "qel/federation/dialects.hpp"
#include "qel/integration/linkwright.hpp"
#include "qel/utils/intents.hpp"
#include "qel/utils/interrupt.hpp"
#include "qel/utils/siteprefs.hpp"
#include "qel/utils/taint.hpp"

namespace qel::cli::main {

namespace ledger = utils::materialization_ledger;

namespace {

std::string run_results_path(const std::vector<std::string>& dbt_args) {
  return paths::join(spanworks::project_dir(dbt_args), "target", "run_results.json");
}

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

}  // namespace

std::vector<ledger::Landing> detail::dbt_landings(const Value& run_results, const Value& manifest,
                                                  const std::string& connection, const std::string& engine) {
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
    const auto kind = landed_kind(node);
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
  }
  return out;
}

std::optional<double> detail::dbt_artifact_time(const std::vector<std::string>& dbt_args) {
  return paths::mtime(run_results_path(dbt_args));
}

std::optional<std::size_t> detail::record_dbt_landings(const std::vector<std::string>& dbt_args,
                                                       const std::optional<double>& artifact_before,
                                                       long long taint_since,
                                                       const std::optional<std::string>& unjudged) {
  const std::string project_dir = spanworks::project_dir(dbt_args);
  try {
    const std::string results_path = run_results_path(dbt_args);
    const auto written = paths::mtime(results_path);
    // An artifact this command did not write is an earlier run's: dbt stopped before it ran a node.
    // Comparing with the file's own earlier time holds for commands run back to back, where a
    // clock comparison would not.
    if (!written || written == artifact_before) return 0;
    const Value run_results = read_json_file(results_path);
    bool any = false;
    for (const auto& r : run_results.value("results", Value::array()))
      any = any || (r.is_object() && value_text(member(r, "status")) == "success");
    if (!any) return 0;
    const Value manifest = read_json_file(paths::join(project_dir, "target", "manifest.json"));

    // The target dbt ran on, and its engine.
    const spanworks::DbtTarget target = spanworks::dbt_target(dbt_args);
    const std::string& connection = target.connection;
    const std::string& profile = target.profile;
    integration::linkwright::Linkwright mapper(target.profiles_folder);
    const std::string& engine = target.engine;

    // Which of the relations may hold a hidden value, recorded whatever the ledger does.
    try {
      spanworks::record_built_taint(dbt_args, run_results, manifest, taint_since, unjudged);
    } catch (const std::exception& e) {
      std::cerr << "qel: warning: what dbt built is not recorded among the relations that may hold a hidden "
                   "value, so the assistant judges it from the project alone: "
                << secrets::mask_secrets(e.what()) << "\n";
    }

    std::vector<ledger::Landing> landings = detail::dbt_landings(run_results, manifest, connection, engine);
    // What the target reached, schema by schema (on SQLite each schema is a file of its own); an
    // output qel cannot map for the transfer tool keeps none, and no retract drops there.
    std::map<std::string, std::optional<std::string>> reached;
    for (auto& landing : landings) {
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
    }
    try {
      ledger::record_many(project_dir, landings);
    } catch (const ledger::LedgerError& e) {
      warn_unrecorded(e.what());
      return std::nullopt;
    }
    return landings.size();
  } catch (const std::exception& e) {
    warn_unrecorded(e.what());
    return 0;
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

detail::DbtRecord detail::begin_dbt_record(const std::vector<std::string>& dbt_args,
                                           const std::optional<double>& artifact_before) {
  DbtRecord out;
  const std::string project_dir = spanworks::project_dir(dbt_args);
  try {
    out.taint_since = utils::taint::mark(project_dir);
  } catch (const std::exception& e) {
    // A record that cannot be read clears nothing after the run: every clean build keeps a taint.
    logger()->debug("{}", e.what());
  }
  try {
    out.intent = utils::intents::begin(project_dir, DBT,
                                       Value{{"args", recorded_args(dbt_args)},
                                             {"results_before", artifact_before ? Value(*artifact_before) : Value()},
                                             {"taint_since", out.taint_since}});
    return out;
  } catch (const std::exception& e) {
    std::cerr << "qel: warning: " << e.what() << ": should this run end before dbt does, what dbt built is not "
              << "recorded in the materialization ledger\n";
    return out;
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

void detail::end_dbt_record(const std::vector<std::string>& dbt_args, const std::optional<double>& artifact_before,
                            const DbtRecord& record) {
  // The process does not end between dbt's results and their record, whatever signal comes.
  const utils::interrupt::Settling settling(false);
  const bool done = record_dbt_landings(dbt_args, artifact_before, record.taint_since).has_value();
  if (record.intent.empty() || !done) return;
  try {
    utils::intents::complete(record.intent);
  } catch (const std::exception& e) {
    logger()->debug("{}", e.what());
  }
}

void detail::settle_left_dbt_runs(const std::string& project_dir) {
  for (const auto& [path, intent] : utils::intents::left_behind(project_dir, DBT)) {
    // dbt outlived the run that started it: its results are not written yet.
    if (const auto child = utils::intents::owner_of(Value{{"owner", member(intent, "dbt")}}))
      if (child->pid > 0 && !utils::intents::ended(*child)) continue;
    std::vector<std::string> args;
    for (const auto& a : member(intent, "args"))
      if (a.is_string()) args.push_back(a.get<std::string>());
    if (args.empty()) continue;
    const Value& before = member(intent, "results_before");
    // This process knows neither that run's environment nor its --vars: what it built is tainted
    // until a build judged with them, or a clean build, records it again.
    const auto recorded =
        record_dbt_landings(args, before.is_number() ? std::optional<double>(before.get<double>()) : std::nullopt, 0,
                            "it was built by a run that ended before qel could judge it with that run's environment");
    if (!recorded) continue;
    if (*recorded > 0)
      std::cerr << "qel: recorded in the materialization ledger the " << *recorded
                << " relation(s) that dbt built in an interrupted run\n";
    try {
      utils::intents::complete(path);
    } catch (const std::exception& e) {
      logger()->debug("{}", e.what());
    }
  }
}

}  // namespace qel::cli::main
