// The seed verb's run: the runner's set-up, the seeds found, the run's stages (target, selection,
// placement, loads on a pool, the closing lines). Its scratch folder is in seed_scratch.cpp, the
// verb's entry in seed_entry.cpp.
#include "qel/cli/seed.hpp"
#include "qel/cli/seed_detail.hpp"

#include <algorithm>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <tuple>

#include "qel/cli/parse.hpp"
#include "qel/core/args.hpp"
#include "qel/core/duck.hpp"
#include "qel/core/errors.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/secrets.hpp"
#include "qel/core/text.hpp"
#include "qel/core/threads.hpp"
#include "qel/core/yaml.hpp"
#include "qel/federation/dialects.hpp"
#include "qel/federation/haulwright.hpp"
#include "qel/integration/linkwright.hpp"
#include "qel/metadata/landed.hpp"
#include "qel/metadata/store.hpp"
#include "qel/utils/clock.hpp"
#include "qel/utils/errors.hpp"
#include "qel/utils/file_formats.hpp"
#include "qel/utils/interrupt.hpp"
#include "qel/utils/logging.hpp"
#include "qel/utils/materialization_ledger.hpp"
#include "qel/utils/operations.hpp"
#include "qel/utils/siteprefs.hpp"

namespace qel::cli::seed {

namespace dialects = federation::dialects;
namespace file_formats = utils::file_formats;
namespace hw = federation::haulwright;
using integration::linkwright::Linkwright;
using integration::linkwright::LinkwrightError;
using utils::clock::stamp;
using namespace detail;

namespace {

using utils::clock::fixed2;

// Path order of discovery: component by component, each compared by code points (UTF-8 byte order
// is code-point order).
bool path_less(const std::string& a, const std::string& b) {
  const auto pa = text::split(a, "/");
  const auto pb = text::split(b, "/");
  return std::lexicographical_compare(pa.begin(), pa.end(), pb.begin(), pb.end());
}

}  // namespace

// ------------------------------------------------------------------------------------ runner

const std::vector<std::string> SeedRunner::SEED_EXTENSIONS = [] {
  std::vector<std::string> out;
  for (const auto& s : file_formats::FILE_SUFFIXES) {
    std::size_t i = 0;
    while (i < s.size() && s[i] == '.') ++i;
    out.push_back(s.substr(i));
  }
  return out;
}();

const std::set<std::string>& SeedRunner::BUCKET_TYPES = dialects::FILE_CONNECTION_TYPES;

SeedRunner::SeedRunner(const std::string& project_dir_in, const std::optional<std::string>& profiles_dir_in,
                       const std::optional<std::string>& target, std::optional<long long> threads_in, bool debug_in) {
  const std::string abs = paths::abspath(project_dir_in.empty() ? "." : project_dir_in);
  const std::string real = paths::realpath(abs);
  project_dir = real.empty() ? abs : real;
  profiles_dir = profiles_dir_in;
  cli_target = target;
  debug = debug_in;
  logger = utils::logging::QELLoggerSetup::configure_logging(debug ? "DEBUG" : "INFO", true);
  siteprefs = _load_siteprefs();
  // A qel_project.yml that is there but unreadable would leave its settings (telemetry among
  // them) at their defaults without a word.
  try {
    utils::siteprefs::read_qel_siteprefs_checked(project_dir);
  } catch (const std::exception& e) {
    throw SeedSetupError(e.what());
  }

  const Value profile = siteprefs.is_object() && siteprefs.contains("profile") ? siteprefs["profile"] : Value();
  if (is_empty(profile)) throw SeedSetupError("No 'profile' in " + paths::join(project_dir, "dbt_project.yml"));
  profile_name = value_text(profile);

  // Without --profiles-dir the mapper reads the profiles.yml that the location rule finds for this
  // project, not the one of the working folder.
  std::optional<std::string> mapper_dir = profiles_dir;
  if (!mapper_dir || mapper_dir->empty())
    mapper_dir = paths::dirname(utils::siteprefs::resolve_profiles_path(project_dir));
  mapper = std::make_unique<Linkwright>(mapper_dir);

  if (cli_target && !cli_target->empty()) {
    target_name = *cli_target;
  } else {
    auto t = _default_target();
    if (!t || t->empty()) throw SeedSetupError("No default target for profile '" + profile_name + "'");
    target_name = *t;
  }
  target_output = mapper->get_output(profile_name, target_name);
  auto conn = mapper->map_to_sling_url(profile_name, target_name);
  target_url = conn.url;
  target_metadata = conn.metadata;
  target_identity = integration::linkwright::identity_of(conn);
  target_schema = utils::siteprefs::output_schema(target_output);
  if (threads_in && *threads_in != 0) {
    threads = *threads_in;
    threads_from = "option";
  } else if (target_output.is_object() && target_output.contains("threads")) {
    threads = target_output["threads"];
    threads_from = "profile";
  } else {
    threads = 4;
  }
}

SeedRunner::~SeedRunner() = default;

Value SeedRunner::_load_siteprefs() const {
  const std::string path = paths::join(project_dir, "dbt_project.yml");
  if (const auto missing = parse::missing_project(project_dir)) throw SeedSetupError(*missing);
  Value doc = utils::siteprefs::read_dbt_project_checked(project_dir);
  if (is_empty(doc)) return Value::object();
  if (!doc.is_object()) throw Error(path + ": the top level is not a mapping");
  return doc;
}

std::optional<std::string> SeedRunner::_default_target() const {
  try {
    return utils::siteprefs::default_target(project_dir, profiles_dir, profile_name);
  } catch (const std::exception& e) {
    log::get("qel.cli.seed")->debug("no default target for profile '{}': {}", profile_name, e.what());
    return std::nullopt;
  }
}

std::vector<std::string> SeedRunner::discover_seeds() const {
  // dbt still reads the folders' names before 1.0 (data-paths), with a deprecation warning.
  const std::vector<std::string> seed_paths = utils::siteprefs::project_paths(siteprefs, "seed-paths");

  std::vector<std::string> found;
  for (const auto& rel : seed_paths) {
    const std::string folder = paths::join(project_dir, rel);
    if (!paths::exists(folder) && !paths::is_link(folder)) continue;
    for (const auto& ext : SEED_EXTENSIONS) {
      const std::string pattern = "*." + ext;
      paths::walk(folder, [&](paths::WalkStep& step) {
        // Every entry whose name matches, folders included, at any depth.
        for (const auto* names : {&step.files, &step.dirs})
          for (const auto& n : *names)
            if (paths::fnmatch(n, pattern)) found.push_back(paths::normpath(paths::join(step.dir, n)));
      });
    }
    paths::walk(folder, [&](paths::WalkStep& step) {
      for (const auto& n : step.files) {
        const std::string full = paths::join(step.dir, n);
        if (!paths::is_file(full)) continue;
        const std::string fmt = file_formats::removed_format_for_path(n);
        if (!fmt.empty()) file_formats::refuse(fmt, "seed", "seed file '" + n + "'");
      }
    });
  }
  std::sort(found.begin(), found.end(), path_less);
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

namespace {
// Seed lines are LINE_WIDTH wide, bracketed status included, with at least one dot.
constexpr utils::clock::StatusLayout SEED_LINE{SeedRunner::LINE_WIDTH, 1, true, true};
}  // namespace

std::string SeedRunner::status_line(const std::string& prefix, const std::string& text_, const std::string& suffix) {
  return utils::clock::status_line(prefix + " " + text_, "[" + suffix + "]", SEED_LINE);
}

int SeedRunner::load_workers(int load_threads, std::size_t seeds) {
  const long long cap = 4LL * threads::cpu_count();
  return static_cast<int>(
      std::max<long long>(1, std::min<long long>({load_threads, static_cast<long long>(seeds), cap})));
}

namespace {

// The ledger's room for the run's landings, counted again with the metadata store's own number,
// which is read beside the run's set-up and its first conversion: asked once, before the first
// landing; a refusal ends the run as the check at its start would, with nothing loaded.
struct RoomRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class StoreRoom {
 public:
  StoreRoom(std::string project_dir, std::size_t added) : project_dir_(std::move(project_dir)), added_(added) {}

  // Throws RoomRefused, in check_writable's words, when the run's landings cannot be numbered.
  void check() {
    std::call_once(once_, [this] {
      try {
        utils::materialization_ledger::check_room(project_dir_, added_);
      } catch (const utils::materialization_ledger::LedgerError& e) {
        refused_ = e.what();
      }
    });
    if (!refused_.empty()) throw RoomRefused(refused_);
  }

 private:
  std::string project_dir_;
  std::size_t added_;
  std::once_flag once_;
  std::string refused_;
};

// What a run settles before it loads: the transfer layer, and the target as the loads see it.
struct RunSetup {
  StoreRoom* room = nullptr;
  int load_threads = 0;
  std::unique_ptr<hw::Haulwright> orchestrator;
  std::string target_type;
  std::string casing;  // the casing every seed's columns land under
  std::optional<std::string> database;
};

// What the loads came to.
struct RunTally {
  std::vector<std::pair<std::string, std::string>> failures;  // (seed's stem, message)
  long long cancelled = 0;
};

// The selection's seeds, narrowed from `seeds` (every seed file found).
void _apply_selection(const SeedRunner& runner, const OptList& select, const OptList& exclude,
                      std::vector<std::string>& seeds) {
  std::vector<std::string> stems;
  for (const auto& s : seeds) stems.push_back(stem_of(s));
  auto wanted_list = resolve_seed_selection(runner.project_dir, runner.profiles_dir, select, exclude, stems,
                                            runner.logger, runner.dbt_flags);
  if (!wanted_list) return;
  const std::set<std::string> wanted(wanted_list->begin(), wanted_list->end());
  std::set<std::string> missing;
  const std::set<std::string> stem_set(stems.begin(), stems.end());
  for (const auto& t : selection_tokens(select))
    if (is_bare(t) && !stem_set.count(t)) missing.insert(t);
  if (!missing.empty() && wanted.empty())
    runner.logger->warn(
        "{}", "Seeds not found: " + text::join(std::vector<std::string>(missing.begin(), missing.end()), ", "));
  std::vector<std::string> kept;
  for (const auto& s : seeds)
    if (wanted.count(stem_of(s))) kept.push_back(s);
  seeds = kept;
}

// dbt's seed configs may put a seed in another schema, under another name, or switch it off, and
// say how its file reads and its columns land: where the project has such configs, dbt says where
// each seed goes and how (dbt knows CSV seeds only; one it does not list is disabled). Where no
// config places a seed, or dbt is not asked (an object-store or file target), every seed lands in
// the target's schema under its file name, with the settings that qel reads itself, also when dbt
// cannot answer. Where a config places seeds and dbt cannot say where (the project does not parse,
// dbt is missing), no place is guessed: SeedSetupError with dbt's reason, before anything loads.
// `configs` is what seed_configs found. Fills the runner's places, keeps the enabled seeds and
// settles where they land (the connections of their other databases and schemas, or why there is
// none) and makes their other schemas; answers whether the configs switched off every selected
// seed. Throws SeedSetupError for configs qel cannot take.
bool _apply_placement(SeedRunner& runner, const RunSetup& setup, std::vector<std::string>& seeds, SeedConfigs configs) {
  runner.places.clear();
  runner.schema_urls.clear();
  runner.schema_identities.clear();
  runner.schema_refusals.clear();
  runner.database_urls.clear();
  runner.database_identities.clear();
  runner.database_refusals.clear();
  if (configs == SeedConfigs::None) return false;
  if (SeedRunner::BUCKET_TYPES.count(setup.target_type)) {
    runner.places = local_seed_places(runner.project_dir, runner.siteprefs, runner.target_schema, seeds);
    return false;
  }
  std::string why;
  const auto listed =
      dbt_seed_places(runner.project_dir,
                      paths::dirname(utils::siteprefs::resolve_profiles_path(runner.project_dir, runner.profiles_dir)),
                      runner.target_name, why, runner.dbt_flags);
  if (!listed && configs == SeedConfigs::Placing)
    throw SeedSetupError(
        "Nothing loaded: the project's seed configs say where its seeds land, and dbt cannot say "
        "where (" +
        why + "). Fix what dbt names, then run qel seed again.");
  if (!listed) {
    runner.logger->warn("{}", "Could not read the seed configs through dbt (" + why +
                                  "); reading them from dbt_project.yml and properties YAML instead.");
    runner.places = local_seed_places(runner.project_dir, runner.siteprefs, runner.target_schema, seeds);
    return false;
  }
  std::vector<std::string> enabled;
  for (const auto& s : seeds) {
    if (const auto it = listed->find(s); it != listed->end()) {
      runner.places[s] = it->second;
      enabled.push_back(s);
    } else if (text::ends_with(paths::basename(s), ".csv")) {
      module_logger()->debug("seed {} is disabled in dbt's configs: not loaded", paths::relpath(s, runner.project_dir));
    } else {
      enabled.push_back(s);
    }
  }
  const bool all_disabled = !seeds.empty() && enabled.empty();
  seeds = enabled;
  // A seed's database as dbt names it: the output's own lands as any other seed; another is a
  // database the output attaches (a DuckDB file of its own), or the seed is refused naming it.
  std::set<std::pair<std::string, std::string>> elsewhere;  // (database, schema) of seeds in other databases
  for (auto& [s, place] : runner.places) {
    if (place.database.empty()) continue;
    if (!runner.database_urls.count(place.database) && !runner.database_refusals.count(place.database)) {
      try {
        const auto conn =
            runner.mapper->map_database_to_sling_url(runner.profile_name, runner.target_name, place.database);
        if (conn.url != runner.target_url) {
          runner.database_urls[place.database] = conn.url;
          runner.database_identities[place.database] = integration::linkwright::identity_of(conn);
        }
      } catch (const LinkwrightError& e) {
        runner.database_refusals[place.database] = e.what();
      }
    }
    if (runner.database_urls.count(place.database)) {
      elsewhere.emplace(place.database, place.schema);
    } else if (!runner.database_refusals.count(place.database)) {
      place.database.clear();  // the output's own database, by another spelling of its name
    }
  }
  for (const auto& [database, schema] : elsewhere) {
    try {
      const std::string sql = dialects::create_schema_sql(setup.target_type, database, schema);
      if (!sql.empty()) setup.orchestrator->exec_on_target(runner.database_urls.at(database), sql);
    } catch (const std::exception& e) {
      module_logger()->debug("schema {} of database {} not created: {}", schema, database, e.what());
    }
  }
  std::set<std::string> schemas;
  for (const auto& [s, place] : runner.places)
    if (place.database.empty() && place.schema != runner.target_schema) schemas.insert(place.schema);
  for (const auto& schema : schemas) {
    // A SQLite schema is a database file of its own, where dbt's adapter attaches it.
    if (setup.target_type == "sqlite") {
      try {
        const auto conn = runner.mapper->map_schema_to_sling_url(runner.profile_name, runner.target_name, schema);
        runner.schema_urls[schema] = conn.url;
        runner.schema_identities[schema] = integration::linkwright::identity_of(conn);
      } catch (const LinkwrightError& e) {
        runner.schema_refusals[schema] = e.what();
      }
      continue;
    }
    try {
      const std::string sql = dialects::create_schema_sql(setup.target_type, setup.database, schema);
      if (!sql.empty()) setup.orchestrator->exec_on_target(runner.target_url, sql);
    } catch (const std::exception& e) {
      module_logger()->debug("schema {} not created: {}", schema, e.what());
    }
  }
  return all_disabled;
}

// Two files that land on one relation would have the second silently replace the first (or
// both write it at once): the run is refused before anything loads. Names are compared as the
// target's catalog tells apart the names the loads hand the transfer tool (DuckDB and SQLite
// ignore case, PostgreSQL keeps their case and their first 63 bytes). Answers whether the seeds
// collide (the error is logged).
bool _seeds_collide(const SeedRunner& runner, const std::string& target_type, const std::vector<std::string>& seeds) {
  using utils::materialization_ledger::catalog_name;
  std::map<std::tuple<std::string, std::string, std::string>, std::pair<std::string, std::string>> by_relation;
  for (const auto& s : seeds) {
    const SeedPlace place = runner.place(s);
    auto [it, fresh] =
        by_relation.emplace(std::tuple{catalog_name(target_type, place.database),
                                       catalog_name(target_type, place.schema), catalog_name(target_type, place.alias)},
                            std::pair{s, place.alias});
    if (!fresh) {
      const auto& [first, first_alias] = it->second;
      const std::string relation = first_alias == place.alias
                                       ? "the relation '" + place.alias + "'"
                                       : "one relation ('" + first_alias + "' and '" + place.alias +
                                             "' name the same " + target_type + " relation)";
      runner.logger->error("{}", "Seed files " + first + " and " + s + " both load into " + relation +
                                     "; rename one of them or leave one out with --exclude.");
      return true;
    }
  }
  return false;
}

void _print_concurrency(const SeedRunner& runner, const RunSetup& setup) {
  if (runner.quiet) return;
  const std::string st = stamp();
  std::string out =
      st + "  Concurrency: " + std::to_string(setup.load_threads) + " threads (target='" + runner.target_name + "')\n";
  // Only a file database is serialised, and only a --threads the user asked for this run is
  // theirs to change: the profile's threads serve dbt's runs, which share the file in one process
  // (the starter profile of `qel init` has 4), and the default is qel's own. Any other difference
  // (a threads value that is not a positive integer, one above the cap) is no collision either.
  if (dialects::SINGLE_WRITER_FILE_TYPES.count(setup.target_type) && runner.threads_from == "option" &&
      !(runner.threads.is_number_integer() && runner.threads.get<long long>() == setup.load_threads)) {
    out += st + "  Serialized: '" + runner.target_name + "' is a " + setup.target_type +
           " file database — one writer at a time, so --threads " + value_text(runner.threads) +
           " would collide on its lock.\n";
  }
  out += "\n";
  std::cout << out << std::flush;
}

// What one seed's load came to, as the run's tally takes it.
struct Outcome {
  bool success = false;
  std::string message;
  std::string seed;
};

// The console's side of the loads: each seed's START line and its OK or ERROR line, numbered in
// the order they start (`quiet`: the ERROR lines alone).
class LoadLines {
 public:
  LoadLines(std::size_t total, bool quiet) : total_(static_cast<long long>(total)), quiet_(quiet) {}

  // Announces a load; answers its number.
  long long start(const std::string& display) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A seed that the interrupt overtook in the queue neither starts nor says it does.
    utils::interrupt::throw_if_draining();
    const long long i = ++counter_;
    if (!quiet_)
      std::cout << utils::clock::status_line("START " + display, "[RUN]", SEED_LINE, of_total(i)) << std::endl;
    return i;
  }
  void end(long long i, const std::string& display, const SeedLoad& r) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A load that failed once the drain had begun was stopped by it: the seed is interrupted,
    // not failed, and gets no ERROR line.
    if (!r.success && !r.unrecorded) utils::interrupt::throw_if_draining();
    if (r.success && quiet_) return;
    if (r.success || r.unrecorded) {
      std::cout << utils::clock::status_line((r.success ? "OK loaded " : "ERROR recording ") + display,
                                             "[INSERT " + std::to_string(r.rows) + (r.success ? "" : ", not recorded") +
                                                 " in " + fixed2(r.elapsed) + "s]",
                                             SEED_LINE, of_total(i))
                << std::endl;
      if (!r.renamed.empty()) std::cout << stamp() << "  " << r.renamed << std::endl;
    } else {
      std::cout << utils::clock::status_line("ERROR loading " + display, "[ERROR in " + fixed2(r.elapsed) + "s]",
                                             SEED_LINE, of_total(i))
                << std::endl;
    }
  }
  void line(const std::string& text_) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::cout << text_ << std::endl;
  }

 private:
  utils::clock::Counter of_total(long long i) const { return utils::clock::Counter{i, total_}; }
  long long total_;
  bool quiet_;
  long long counter_ = 0;
  std::mutex mutex_;
};

// How many seeds convert ahead of the one loading. A target that takes one load at a time (a file
// database) has one load worker: the threads the run was asked for beyond it convert the next
// seeds meanwhile. Elsewhere each worker converts and loads its own seed, and none runs ahead.
int _conversions_ahead(const SeedRunner& runner, const RunSetup& setup, int workers, std::size_t seeds) {
  if (workers != 1 || SeedRunner::BUCKET_TYPES.count(setup.target_type) || !runner.threads.is_number_integer())
    return 0;
  const long long asked = std::min<long long>(runner.threads.get<long long>(), 1 << 20);
  return SeedRunner::load_workers(static_cast<int>(asked), seeds) - 1;
}

// Loads the seeds on a pool of workers, each announced and reported as it ends; with
// `fail_fast`, the seeds not yet started are cancelled at the first failure.
RunTally _load_all(SeedRunner& runner, const RunSetup& setup, const std::vector<std::string>& seeds,
                   const std::string& mode, bool fail_fast) {
  LoadLines lines(seeds.size(), runner.quiet);
  // The pool never outnumbers the seeds nor what the machine can run, however large the
  // profile's threads: is; each worker's conversion, and each conversion ahead, gets its share of
  // the cores.
  const int workers = SeedRunner::load_workers(setup.load_threads, seeds.size());
  const int ahead = _conversions_ahead(runner, setup, workers, seeds.size());
  runner.conversion_threads = std::max(1, threads::cpu_count() / (workers + ahead));

  // The conversions ahead, started in the seeds' order by the one load worker as it reaches each
  // seed: the seed it loads and the `ahead` after it, never more (their files wait in the scratch
  // folder). Declared before the load pool, which waits on them, so that they end after it.
  std::optional<threads::ThreadPool> converters;
  std::vector<threads::Future<std::shared_ptr<PreparedSeed>>> converting(seeds.size());
  std::mutex converting_mutex;
  std::size_t submitted = 0;
  if (ahead > 0) converters.emplace(static_cast<std::size_t>(ahead) + 1);
  auto conversion_of = [&](std::size_t i) {
    std::lock_guard<std::mutex> lock(converting_mutex);
    for (; submitted < seeds.size() && submitted <= i + static_cast<std::size_t>(ahead); ++submitted) {
      const std::string& s = seeds[submitted];
      converting[submitted] =
          converters->submit([&runner, &s, &mode, &setup] { return runner.convert_seed(s, mode, setup.casing); });
    }
    return converting[i];
  };

  auto load_one = [&](std::size_t index) -> Outcome {
    const std::string& seed = seeds[index];
    const SeedPlace place = runner.place(seed);
    const std::string display = "seed file " + place.schema + "." + place.alias;
    const long long i = lines.start(display);
    const double t0 = wall_now();
    SeedLoad r;
    try {
      const std::shared_ptr<PreparedSeed> prepared =
          converters ? conversion_of(index).get() : runner.convert_seed(seed, mode, setup.casing);
      if (setup.room) setup.room->check();
      r = runner.land_seed(*setup.orchestrator, *prepared, t0);
    } catch (const RoomRefused&) {
      throw;  // the run's, not the seed's: it ends with nothing loaded
    } catch (const std::exception& e) {
      // The seed keeps its own name and its ERROR line whatever went wrong inside its load.
      r = SeedLoad{false, e.what(), 0, wall_now() - t0, {}};
    }
    lines.end(i, display, r);
    return Outcome{r.success, r.message, seed};
  };

  RunTally tally;
  threads::ThreadPool pool(static_cast<std::size_t>(workers));
  std::vector<threads::Future<Outcome>> pending;
  for (std::size_t k = 0; k < seeds.size(); ++k) pending.push_back(pool.submit([&load_one, k] { return load_one(k); }));

  // A seed whose load is cancelled needs no conversion either.
  auto cancel_conversion = [&](std::size_t k) {
    std::lock_guard<std::mutex> lock(converting_mutex);
    if (converting[k].valid()) converting[k].cancel();
  };
  auto sweep = [&]() {
    for (std::size_t k = 0; k < pending.size(); ++k) {
      auto& f = pending[k];
      if (!f.cancelled() && !f.done() && f.cancel()) {
        ++tally.cancelled;
        cancel_conversion(k);
      }
    }
    if (tally.cancelled > 0)
      lines.line(
          SeedRunner::status_line("Aborting", "--fail-fast: a seed failed", "SKIP " + std::to_string(tally.cancelled)));
  };

  for (auto& f : threads::as_completed(pending)) {
    if (f.cancelled()) continue;
    Outcome o;
    try {
      o = f.get();
    } catch (const Interrupted&) {
      pool.cancel_pending();  // the interrupt passes through; queued seeds never start
      if (converters) converters->cancel_pending();
      throw;
    } catch (const RoomRefused&) {
      pool.cancel_pending();
      if (converters) converters->cancel_pending();
      throw;
    } catch (const std::exception& e) {
      o = Outcome{false, e.what(), ""};
    }
    if (o.success) continue;
    // The tool names the target by the variable qel hands it ("could not connect to postgres
    // (QEL_TGT)"); the user knows it by the output's name.
    for (const char* variable : {"QEL_TGT", "QEL_EXEC"})
      o.message = text::replace_all(o.message, variable, runner.target_name);
    o.message = detail::with_owners(o.message, runner.target_url);
    tally.failures.emplace_back(o.seed.empty() ? "?" : stem_of(o.seed), o.message);
    utils::operations::note_error_code(utils::operations::error_code_from_message(o.message));
    if (fail_fast) sweep();
  }
  pool.shutdown(true);
  return tally;
}

// The run's closing lines: the time it took, each failure, the counts (`quiet`: the failures
// alone). Answers the exit code.
int _report_run(std::size_t total, double start, const RunTally& tally, bool quiet) {
  const auto& failures = tally.failures;
  const double finished_at = wall_now();
  const double elapsed = finished_at - start;
  const std::string st = stamp(finished_at);
  std::string out = "\n";
  if (!quiet)
    out += st + "  " + utils::clock::finished_text("running " + std::to_string(total) + " seeds", elapsed) + "\n";
  if (quiet && failures.empty()) return 0;
  if (failures.empty()) {
    out += st + "  Completed successfully\n";
  } else {
    out += st + "  Completed with " + std::to_string(failures.size()) + " error(s):\n";
    for (const auto& [name, msg] : failures) {
      out += st + "    Failure in seed " + name + "\n";
      out += st + "      " + text::cut(secrets::mask_secrets(msg), detail::FAILURE_LINE_CHARS) + "\n";
    }
  }
  out += "\n";
  const long long nfail = static_cast<long long>(failures.size());
  if (quiet) {
    std::cout << out << std::flush;
    return 1;
  }
  out += st + "  " +
         utils::clock::done_text({static_cast<long long>(total) - nfail - tally.cancelled, 0, nfail, tally.cancelled,
                                  static_cast<long long>(total)}) +
         "\n";
  std::cout << out << std::flush;
  return failures.empty() ? 0 : 1;
}

}  // namespace

int SeedRunner::run(const OptList& select, bool full_refresh, const std::optional<std::string>& column_casing,
                    const OptList& exclude, bool fail_fast) {
  // dbt's parse says so of the folders' old name too, which a seed run reads as dbt does.
  if (utils::siteprefs::project_paths_key(siteprefs, "seed-paths") == "data-paths")
    logger->warn("{}",
                 "[WARNING]: Deprecated functionality\nThe `data-paths` config has been renamed to `seed-paths`. "
                 "Please update your `dbt_project.yml` configuration to reflect this change.");
  // The metadata store's own numbers are read beside the run's set-up and its first conversion, and
  // waited for before the run ends.
  const std::shared_future<long long> store_read = metadata::store::ask_sequence_ahead(project_dir);
  struct StoreRead {
    const std::shared_future<long long>& read;
    ~StoreRead() {
      if (read.valid()) read.wait();
    }
  } const store_awaited{store_read};
  std::vector<std::string> seeds;
  try {
    seeds = discover_seeds();
  } catch (const utils::errors::QELError& e) {
    utils::operations::note_error_code(e.code);
    logger->error("{}", e.what());
    return 1;
  }
  // Every load is written to the ledger, and a loaded seed whose entry cannot be written fails:
  // a ledger that cannot be read or written, or whose disk has no room for the entries of every
  // seed found, stops the run before anything lands (the store's own number, read meanwhile, is
  // counted before the first landing).
  try {
    utils::materialization_ledger::check_writable(project_dir, true, seeds.size(),
                                                  utils::materialization_ledger::StoreNumber::Later);
  } catch (const utils::materialization_ledger::LedgerError& e) {
    logger->error("{}", std::string("Nothing loaded: ") + e.what());
    return 1;
  }
  StoreRoom room(project_dir, seeds.size());
  RunSetup setup;
  setup.room = &room;
  setup.load_threads = dialects::load_concurrency(threads, target_output);
  try {
    setup.orchestrator = std::make_unique<hw::Haulwright>(std::nullopt, setup.load_threads);
  } catch (const hw::SlingNotFoundError& e) {
    logger->error("{}", e.what());
    return 1;
  }
  setup.target_type =
      target_output.is_object() && target_output.contains("type") ? text::lower(value_text(target_output["type"])) : "";
  // Without --column-casing a seed's columns land as dbt's adapter for the engine lands them, so
  // the project's models find them under the names they were written for.
  casing_chosen = column_casing && !column_casing->empty();
  setup.casing = casing_chosen ? *column_casing : utils::siteprefs::default_column_casing(setup.target_type);
  if (target_metadata.is_object() && target_metadata.contains("database") && !target_metadata["database"].is_null())
    setup.database = value_text(target_metadata["database"]);
  // Every file that says where a seed lands is read before anything is written to the target: one
  // that cannot be read stops the run here.
  SeedConfigs configs = SeedConfigs::None;
  try {
    configs = seed_configs(project_dir, siteprefs);
  } catch (const SeedSetupError& e) {
    logger->error("{}", e.what());
    return 1;
  }
  // A server that does not answer would fail every step that follows, each after its retries.
  if (const auto at = hw::not_answering(target_url)) {
    logger->error("{}", "Nothing loaded: the server of output '" + target_name + "' does not answer at " + *at);
    return 1;
  }
  if (const auto refused = prepare_target(*this, *setup.orchestrator, setup.target_type, setup.database)) {
    logger->error("{}", "Nothing loaded: the server of output '" + target_name + "' refused the login: " + *refused);
    return 1;
  }

  const bool found_seeds = !seeds.empty();
  _apply_selection(*this, select, exclude, seeds);
  bool all_disabled = false;
  try {
    all_disabled = _apply_placement(*this, setup, seeds, configs);
  } catch (const SeedSetupError& e) {
    logger->error("{}", e.what());
    return 1;
  }
  if (all_disabled) {
    // There are seed files, but dbt's configs switch off every one that was selected: the run
    // ends as `dbt seed` ends when nothing is selected.
    if (!quiet)
      std::cout << stamp() << "  Nothing to do. Try checking your model configs and your selection arguments"
                << std::endl;
    return 0;
  }
  if (seeds.empty()) {
    // Seed files that the selection left out are no missing files: say which selection it was.
    if (quiet) return 0;
    if (found_seeds) {
      std::cout << "Nothing to do: no seed file matches the selection (" << args::selection_text(select, exclude) << ")"
                << std::endl;
    } else {
      std::cout << "Nothing to do: no seed files found" << std::endl;
    }
    return 0;
  }
  if (_seeds_collide(*this, setup.target_type, seeds)) return 1;
  // The loads' staging must leave the records their room: it goes elsewhere, or the run stops here.
  std::string scratch_at;
  try {
    const bool bucket = BUCKET_TYPES.count(setup.target_type) > 0;
    scratch_at = scratch_base(project_dir, bucket ? 0 : detail::staging_bytes(seeds),
                              detail::records_bytes(project_dir, seeds.size()));
  } catch (const SeedSetupError& e) {
    logger->error("{}", e.what());
    return 1;
  }
  _print_concurrency(*this, setup);

  std::unique_ptr<RunTmpDir> scratch;
  try {
    scratch = std::make_unique<RunTmpDir>(project_dir, scratch_at);
    tmp_dir = scratch->path();
  } catch (const std::exception& e) {
    module_logger()->debug("seed scratch folder unavailable: {}", e.what());
    tmp_dir.clear();
  }
  // The run's landings are recorded on the store as they come, by the recorder's own thread, which
  // opens it only to write (an interrupted run keeps every landing written by then). One held by
  // another process keeps them for when it frees; the run's lines say so, and its exit code stays
  // the loads'.
  metadata::landed::LandingRecorder recorder(project_dir,
                                             {[this](const std::string& line) { logger->info("{}", line); },
                                              [this](const std::string& line) { logger->warn("{}", line); }});
  landing_store = &recorder;
  struct Unheld {
    SeedRunner& runner;
    ~Unheld() { runner.landing_store = nullptr; }
  } unheld{*this};

  const double start = wall_now();
  RunTally tally;
  try {
    tally = _load_all(*this, setup, seeds, full_refresh ? "full-refresh" : "truncate", fail_fast);
  } catch (const RoomRefused& e) {
    logger->error("{}", std::string("Nothing loaded: ") + e.what());
    return 1;
  }
  landing_store = nullptr;
  recorder.finish();
  // The drain began while the last loads ended: the run is interrupted and reports no summary.
  utils::interrupt::throw_if_draining();
  std::set<std::string> names;
  for (const auto& [name, msg] : tally.failures)
    if (!name.empty() && name != "?") names.insert(name);
  failed_seeds.assign(names.begin(), names.end());
  scratch.reset();
  tmp_dir.clear();
  conversion_threads = 0;
  return _report_run(seeds.size(), start, tally, quiet);
}

}  // namespace qel::cli::seed
