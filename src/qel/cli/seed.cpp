#include "qel/cli/seed.hpp"
#include "qel/cli/seed_detail.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <random>

#include "qel/cli/parse.hpp"
#include "qel/core/args.hpp"
#include "qel/core/duck.hpp"
#include "qel/core/errors.hpp"
#include "qel/core/files.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/secrets.hpp"
#include "qel/core/text.hpp"
#include "qel/core/threads.hpp"
#include "qel/core/timefmt.hpp"
#include "qel/core/yaml.hpp"
#include "qel/federation/bulkload.hpp"
#include "qel/federation/dialects.hpp"
#include "qel/federation/haulwright.hpp"
#include "qel/federation/types.hpp"
#include "qel/integration/linkwright.hpp"
#include "qel/metadata/landed.hpp"
#include "qel/utils/clock.hpp"
#include "qel/utils/environment.hpp"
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

const Regex _BARE_NAME(R"([\w.]+\Z)");

namespace {

bool is_bare(const std::string& token) { return _BARE_NAME.fullmatch(token).has_value(); }

using utils::clock::fixed2;

double wall_now() { return timefmt::now(); }

// Path order of discovery: component by component, each compared by code points (UTF-8 byte order
// is code-point order).
bool path_less(const std::string& a, const std::string& b) {
  const auto pa = text::split(a, "/");
  const auto pb = text::split(b, "/");
  return std::lexicographical_compare(pa.begin(), pa.end(), pb.begin(), pb.end());
}

}  // namespace

// ------------------------------------------------------------------------------------ selection

std::vector<std::string> _selection_tokens(const OptList& parts) {
  std::vector<std::string> out;
  if (!parts) return out;
  for (const auto& value : *parts)
    for (const auto& piece : text::split_ws(value)) {
      std::string t = text::strip(piece);
      if (!t.empty()) out.push_back(t);
    }
  return out;
}

std::optional<std::vector<std::string>> resolve_seed_selection(
    const std::string& project_dir, const std::optional<std::string>& profiles_dir_in, const OptList& select,
    const OptList& exclude, const std::vector<std::string>& known_stems,
    const std::shared_ptr<spdlog::logger>& logger) {
  std::optional<std::string> profiles_dir = profiles_dir_in;
  if (profiles_dir && profiles_dir->empty()) profiles_dir.reset();
  const std::vector<std::string> sel_toks = _selection_tokens(select);
  const std::vector<std::string> exc_toks = _selection_tokens(exclude);
  if (sel_toks.empty() && exc_toks.empty()) return std::nullopt;
  const std::set<std::string> known(known_stems.begin(), known_stems.end());

  auto _bare_answer = [&]() {
    std::set<std::string> wanted;
    if (!sel_toks.empty()) {
      for (const auto& t : sel_toks)
        if (known.count(t)) wanted.insert(t);
    } else {
      wanted = known;
    }
    for (const auto& t : exc_toks) wanted.erase(t);
    return std::vector<std::string>(wanted.begin(), wanted.end());
  };

  bool all_bare = true;
  for (const auto* toks : {&sel_toks, &exc_toks})
    for (const auto& t : *toks)
      if (all_bare && !is_bare(t)) all_bare = false;

  if (all_bare) {
    if (logger && !sel_toks.empty()) {
      std::set<std::string> missing;
      bool any_known = false;
      for (const auto& t : sel_toks) {
        if (known.count(t)) {
          any_known = true;
        } else {
          missing.insert(t);
        }
      }
      if (!missing.empty() && !any_known)
        logger->debug("{}", "selection names no seeds: " +
                                text::join(std::vector<std::string>(missing.begin(), missing.end()), ", "));
    }
    return _bare_answer();
  }

  utils::environment::DbtLs ls;
  ls.resource_types = {"seed"};
  ls.output = "name";
  ls.flags = {"--project-dir", project_dir};
  if (profiles_dir) {
    ls.flags.push_back("--profiles-dir");
    ls.flags.push_back(*profiles_dir);
  }
  if (!sel_toks.empty()) {
    ls.flags.push_back("--select");
    ls.flags.insert(ls.flags.end(), sel_toks.begin(), sel_toks.end());
  }
  if (!exc_toks.empty()) {
    ls.flags.push_back("--exclude");
    ls.flags.insert(ls.flags.end(), exc_toks.begin(), exc_toks.end());
  }

  process::Result res;
  try {
    res = utils::environment::run_dbt_ls(ls);
  } catch (const std::exception& e) {
    if (logger)
      logger->warn("{}", std::string("Could not resolve the selection exactly (") + e.what() +
                             "); matching seed names directly instead.");
    return _bare_answer();
  }
  if (res.code != 0) {
    if (logger)
      logger->warn("{}",
                   "Could not resolve the selection exactly (the project did not parse); matching seed "
                   "names directly instead.");
    return _bare_answer();
  }
  static const Regex ansi(R"(\x1b\[[0-9;]*m)");
  // A line that is a seed's whole stem is that seed, spelled as dbt lists it: stems may hold
  // hyphens, quotes or a leading digit, which the bare-name rule would turn away. dbt's own log
  // lines (stamped, worded) never equal a stem.
  std::set<std::string> names;
  for (const auto& raw : text::splitlines(res.out)) {
    const std::string line = text::strip(ansi.sub("", raw));
    if (!line.empty() && known.count(line)) names.insert(line);
  }
  return std::vector<std::string>(names.begin(), names.end());
}

// ------------------------------------------------------------------------------------ placement

namespace {

// A config key that can move a seed or switch it off, as written with or without dbt's "+".
bool placement_key(const std::string& key) {
  static const std::set<std::string> KEYS = {"schema", "alias", "enabled"};
  return KEYS.count(key.size() > 1 && key[0] == '+' ? key.substr(1) : key) > 0;
}

bool places_seeds(const Value& tree) {
  if (!tree.is_object()) return false;
  for (auto it = tree.begin(); it != tree.end(); ++it)
    if (placement_key(it.key()) || places_seeds(it.value())) return true;
  return false;
}

// The folders a dbt_project.yml key lists, relative to the project ("fallback" when unset).
std::vector<std::string> project_folders(const Value& siteprefs, const char* key, const char* fallback) {
  const Value& listed = member(siteprefs, key);
  if (is_empty(listed)) return {fallback};
  if (!listed.is_array()) return {value_text(listed)};
  std::vector<std::string> out;
  for (const auto& p : listed) out.push_back(value_text(p));
  return out;
}

}  // namespace

bool _configures_seed_placement(const std::string& project_dir, const Value& siteprefs) {
  if (places_seeds(member(siteprefs, "seeds"))) return true;
  static const Regex naming_macro(R"(\bmacro\s+generate_(?:schema|alias)_name\b)");
  static const std::vector<std::pair<const char*, const char*>> FOLDERS = {
      {"model-paths", "models"},       {"seed-paths", "seeds"},      {"snapshot-paths", "snapshots"},
      {"analysis-paths", "analyses"}, {"macro-paths", "macros"},    {"test-paths", "tests"}};
  for (const auto& [key, fallback] : FOLDERS) {
    const bool macros = std::string(key) == "macro-paths";
    for (const auto& rel : project_folders(siteprefs, key, fallback)) {
      const std::string folder = paths::join(project_dir, rel);
      if (!paths::is_dir(folder)) continue;
      bool found = false;
      paths::walk(folder, [&](paths::WalkStep& step) {
        for (const auto& n : step.files) {
          if (found) break;
          const std::string full = paths::join(step.dir, n);
          if (macros && text::ends_with(n, ".sql")) {
            const auto sql = files::try_read_regular_text(full);
            found = sql && naming_macro.search(*sql).has_value();
          } else if (text::ends_with(n, ".yml") || text::ends_with(n, ".yaml")) {
            // A file that does not load is dbt's to refuse: it is asked only if something else
            // places seeds, and then it says the project does not parse.
            try {
              const Value doc = load_yaml_file(full);
              const Value& seeds = member(doc, "seeds");
              if (seeds.is_array())
                for (const auto& entry : seeds) found = found || places_seeds(member(entry, "config"));
            } catch (const std::exception& e) {
              module_logger()->debug("{}: not read for seed configs: {}", full, e.what());
            }
          }
        }
        if (found) step.dirs.clear();
      });
      if (found) return true;
    }
  }
  return false;
}

std::optional<std::map<std::string, SeedPlace>> _dbt_seed_places(const std::string& project_dir,
                                                                  const std::optional<std::string>& profiles_dir,
                                                                  const std::string& target, std::string& why) {
  utils::environment::DbtLs ls;
  ls.resource_types = {"seed"};
  ls.output = "json";
  ls.output_keys = {"name", "original_file_path", "schema", "alias"};
  ls.quiet = true;
  ls.flags = {"--project-dir", project_dir};
  if (profiles_dir && !profiles_dir->empty()) ls.flags.insert(ls.flags.end(), {"--profiles-dir", *profiles_dir});
  if (!target.empty()) ls.flags.insert(ls.flags.end(), {"--target", target});
  process::Result res;
  try {
    res = utils::environment::run_dbt_ls(ls);
  } catch (const std::exception& e) {
    why = e.what();
    return std::nullopt;
  }
  if (res.code != 0) {
    why = "the project did not parse";
    return std::nullopt;
  }
  std::map<std::string, SeedPlace> out;
  for (const auto& raw : text::splitlines(res.out)) {
    const std::string line = text::strip(raw);
    if (!text::starts_with(line, "{")) continue;
    Value node;
    try {
      node = parse_json(line);
    } catch (const std::exception&) {
      continue;
    }
    const std::string path = value_text(member(node, "original_file_path"));
    const std::string schema = value_text(member(node, "schema"));
    std::string alias = value_text(member(node, "alias"));
    if (alias.empty()) alias = value_text(member(node, "name"));
    if (path.empty() || schema.empty() || alias.empty()) continue;
    out[paths::normpath(paths::join(project_dir, path))] = SeedPlace{schema, alias};
  }
  // An empty list is an answer too: every seed is disabled (an `enabled` config, often through a var).
  return out;
}

// ------------------------------------------------------------------------------------ scratch

namespace {

// A run's folder is "seed_run_XXXXXX"; it holds its mark, locked (flock) for as long as the run's
// process lives, so a folder whose mark nobody holds belongs to a run that ended without cleaning
// up (Ctrl-C, SIGPIPE, a kill).
constexpr const char* RUN_PREFIX = "seed_run_";
constexpr const char* RUN_MARK = ".alive";

// The plain files directly inside `dir`, then the folder: only what a run puts there.
void remove_run_folder(const std::string& dir) {
  paths::walk(dir, [&](paths::WalkStep& step) {
    for (const auto& f : step.files) ::unlink(paths::join(step.dir, f).c_str());
    step.dirs.clear();
  });
  ::rmdir(dir.c_str());
}

// Removes the folders under `base` of runs that are no longer alive. A folder being made by a run
// that starts now is not among them: it is made under another name and renamed once locked.
void sweep_dead_runs(const std::string& base) {
  std::vector<std::string> dead;
  paths::walk(base, [&](paths::WalkStep& step) {
    for (const auto& d : step.dirs) {
      const std::string dir = paths::join(step.dir, d);
      if (!text::starts_with(d, RUN_PREFIX) || paths::is_link(dir)) continue;
      const int fd = ::open(paths::join(dir, RUN_MARK).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
      if (fd < 0) {
        if (errno == ENOENT) dead.push_back(dir);  // a run of an earlier qel, which had no mark
        continue;
      }
      // Held until the folder is gone, so nothing can take it over meanwhile.
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        remove_run_folder(dir);
      }
      ::close(fd);
    }
    step.dirs.clear();
  });
  for (const auto& dir : dead) remove_run_folder(dir);
}

}  // namespace

RunTmpDir::RunTmpDir(const std::string& project_dir) {
  const std::string base = paths::join(project_dir, ".qel", "tmp");
  paths::make_dirs(base, 0755);
  sweep_dead_runs(base);
  std::string templ = paths::join(base, ".seed_new_XXXXXX");
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw Error(base + ": " + errno_text(errno));
  const std::string fresh = buf.data();  // mkdtemp makes it 0700
  lock_fd_ = ::open(paths::join(fresh, RUN_MARK).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd_ < 0 || ::flock(lock_fd_, LOCK_EX) != 0) {
    const int err = errno;
    if (lock_fd_ >= 0) ::close(lock_fd_);
    lock_fd_ = -1;
    remove_run_folder(fresh);
    throw Error(fresh + ": " + errno_text(err));
  }
  path_ = paths::join(base, RUN_PREFIX + paths::basename(fresh).substr(std::string(".seed_new_").size()));
  // rename() would replace an empty folder of that name; a live run's never is (it holds its mark).
  if (::rename(fresh.c_str(), path_.c_str()) != 0) path_ = fresh;
}

RunTmpDir::~RunTmpDir() {
  if (path_.empty()) return;
  remove_run_folder(path_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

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
                       const std::optional<std::string>& target, std::optional<long long> threads_in,
                       bool debug_in) {
  const std::string abs = paths::abspath(project_dir_in.empty() ? "." : project_dir_in);
  const std::string real = paths::realpath(abs);
  project_dir = real.empty() ? abs : real;
  profiles_dir = profiles_dir_in;
  cli_target = target;
  debug = debug_in;
  logger = utils::logging::QELLoggerSetup::configure_logging(debug ? "DEBUG" : "INFO", true);
  siteprefs = _load_siteprefs();

  const Value profile = siteprefs.is_object() && siteprefs.contains("profile") ? siteprefs["profile"] : Value();
  if (is_empty(profile))
    throw SeedSetupError("No 'profile' in " + paths::join(project_dir, "dbt_project.yml"));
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
  target_schema = utils::siteprefs::output_schema(target_output);
  if (threads_in && *threads_in != 0) {
    threads = *threads_in;
  } else if (target_output.is_object() && target_output.contains("threads")) {
    threads = target_output["threads"];
  } else {
    threads = 4;
  }
}

SeedRunner::~SeedRunner() = default;

Value SeedRunner::_load_siteprefs() const {
  const std::string path = paths::join(project_dir, "dbt_project.yml");
  if (!paths::exists(path)) throw SeedSetupError("No dbt_project.yml found in " + project_dir);
  Value doc = load_yaml_file(path);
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
  std::vector<std::string> seed_paths;
  const Value sp = siteprefs.is_object() && siteprefs.contains("seed-paths") ? siteprefs["seed-paths"] : Value();
  if (is_empty(sp)) {
    seed_paths.push_back("seeds");
  } else if (sp.is_array()) {
    for (const auto& p : sp) seed_paths.push_back(value_text(p));
  } else {
    seed_paths.push_back(value_text(sp));
  }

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
// Seed lines are _LINE_WIDTH wide, bracketed status included, with at least one dot.
constexpr utils::clock::StatusLayout SEED_LINE{SeedRunner::_LINE_WIDTH, 1, true, true};
}  // namespace

std::string SeedRunner::_status_line(const std::string& prefix, const std::string& text_,
                                     const std::string& suffix) {
  return utils::clock::status_line(prefix + " " + text_, "[" + suffix + "]", SEED_LINE);
}

int SeedRunner::_load_workers(int load_threads, std::size_t seeds) {
  const long long cap = 4LL * threads::cpu_count();
  return static_cast<int>(
      std::max<long long>(1, std::min<long long>({load_threads, static_cast<long long>(seeds), cap})));
}

int SeedRunner::run(const OptList& select, bool full_refresh, const std::optional<std::string>& column_casing,
                    const OptList& exclude, bool fail_fast) {
  const int load_threads = dialects::load_concurrency(threads, target_output);

  std::unique_ptr<hw::Haulwright> orchestrator;
  try {
    orchestrator = std::make_unique<hw::Haulwright>(std::nullopt, load_threads);
  } catch (const hw::SlingNotFoundError& e) {
    logger->error("{}", e.what());
    return 1;
  }

  const std::string target_type =
      target_output.is_object() && target_output.contains("type") ? text::lower(value_text(target_output["type"])) : "";
  // Without --column-casing a seed's columns land as dbt's adapter for the engine lands them, so
  // the project's models find them under the names they were written for.
  const std::string casing = column_casing && !column_casing->empty()
                                 ? *column_casing
                                 : utils::siteprefs::default_column_casing(target_type);
  std::optional<std::string> database;
  if (target_metadata.is_object() && target_metadata.contains("database") && !target_metadata["database"].is_null())
    database = value_text(target_metadata["database"]);

  if (!target_schema.empty()) {
    try {
      const std::string sql = dialects::create_schema_sql(target_type, database, target_schema);
      if (!sql.empty()) orchestrator->exec_on_target(target_url, sql);
    } catch (const std::exception&) {
    }
  }
  try {
    const std::string sql = dialects::create_stage_sql(target_type, database, target_schema);
    if (!sql.empty()) orchestrator->exec_on_target(target_url, sql);
  } catch (const std::exception&) {
  }

  std::vector<std::string> seeds;
  try {
    seeds = discover_seeds();
  } catch (const utils::errors::QELError& e) {
    utils::operations::note_error_code(e.code);
    logger->error("{}", e.what());
    return 1;
  }

  std::vector<std::string> stems;
  for (const auto& s : seeds) stems.push_back(stem_of(s));
  auto wanted_list = resolve_seed_selection(project_dir, profiles_dir, select, exclude, stems, logger);
  if (wanted_list) {
    const std::set<std::string> wanted(wanted_list->begin(), wanted_list->end());
    std::set<std::string> missing;
    const std::set<std::string> stem_set(stems.begin(), stems.end());
    for (const auto& t : _selection_tokens(select))
      if (is_bare(t) && !stem_set.count(t)) missing.insert(t);
    if (!missing.empty() && wanted.empty())
      logger->warn("{}", "Seeds not found: " +
                             text::join(std::vector<std::string>(missing.begin(), missing.end()), ", "));
    std::vector<std::string> kept;
    for (const auto& s : seeds)
      if (wanted.count(stem_of(s))) kept.push_back(s);
    seeds = kept;
  }

  // dbt's seed configs may put a seed in another schema, under another name, or switch it off:
  // where the project has such configs, dbt says where each seed goes (dbt knows CSV seeds only;
  // one it does not list is disabled). When dbt cannot say, every seed lands as it always did.
  places.clear();
  bool all_disabled = false;
  if (!BUCKET_TYPES.count(target_type) && _configures_seed_placement(project_dir, siteprefs)) {
    std::string why;
    const auto listed = _dbt_seed_places(
        project_dir, paths::dirname(utils::siteprefs::resolve_profiles_path(project_dir, profiles_dir)), target_name,
        why);
    if (!listed) {
      logger->warn("{}", "Could not resolve where dbt's seed configs put the seeds (" + why +
                             "); loading each into the target's schema under its file name instead.");
    } else {
      std::vector<std::string> enabled;
      for (const auto& s : seeds) {
        if (const auto it = listed->find(s); it != listed->end()) {
          places[s] = it->second;
          enabled.push_back(s);
        } else if (text::ends_with(paths::basename(s), ".csv")) {
          module_logger()->debug("seed {} is disabled in dbt's configs: not loaded", paths::relpath(s, project_dir));
        } else {
          enabled.push_back(s);
        }
      }
      all_disabled = !seeds.empty() && enabled.empty();
      seeds = enabled;
      std::set<std::string> schemas;
      for (const auto& [s, place] : places)
        if (place.schema != target_schema) schemas.insert(place.schema);
      for (const auto& schema : schemas) {
        try {
          const std::string sql = dialects::create_schema_sql(target_type, database, schema);
          if (!sql.empty()) orchestrator->exec_on_target(target_url, sql);
        } catch (const std::exception& e) {
          module_logger()->debug("schema {} not created: {}", schema, e.what());
        }
      }
    }
  }

  if (all_disabled) {
    // There are seed files, but dbt's configs switch off every one that was selected: the run
    // ends as `dbt seed` ends when nothing is selected.
    std::cout << stamp() << "  Nothing to do. Try checking your model configs and your selection arguments"
              << std::endl;
    return 0;
  }
  if (seeds.empty()) {
    std::cout << "Nothing to do: no seed files found" << std::endl;
    return 0;
  }

  // Two files that land on one relation would have the second silently replace the first (or
  // both write it at once): refuse the run before anything loads. PostgreSQL tells names apart by
  // their first 63 bytes.
  {
    std::map<std::pair<std::string, std::string>, std::string> by_relation;
    for (const auto& s : seeds) {
      const SeedPlace place = _place(s);
      auto [it, fresh] = by_relation.emplace(
          std::pair{place.schema, utils::materialization_ledger::stored_name(target_type, place.alias)}, s);
      if (!fresh) {
        logger->error("{}", "Seed files " + it->second + " and " + s + " both load into the relation '" +
                                place.alias + "'; rename one of them or leave one out with --exclude.");
        return 1;
      }
    }
  }

  const std::size_t total = seeds.size();
  {
    const std::string st = stamp();
    std::string out = st + "  Concurrency: " + std::to_string(load_threads) + " threads (target='" + target_name + "')\n";
    // Only a file database is serialised; any other difference (a threads value that is not a
    // positive integer, one above the cap) is no collision to warn about.
    if (dialects::SINGLE_WRITER_FILE_TYPES.count(target_type) &&
        !(threads.is_number_integer() && threads.get<long long>() == load_threads))
      out += st + "  Serialized: '" + target_name + "' is a " + target_type +
             " file database — one writer at a time, so the profile's threads:" + value_text(threads) +
             " would collide on its lock.\n";
    out += "\n";
    std::cout << out << std::flush;
  }

  std::unique_ptr<RunTmpDir> scratch;
  try {
    scratch = std::make_unique<RunTmpDir>(project_dir);
    tmp_dir = scratch->path();
  } catch (const std::exception& e) {
    module_logger()->debug("seed scratch folder unavailable: {}", e.what());
    tmp_dir.clear();
  }

  const double start = wall_now();
  std::vector<std::pair<std::string, std::string>> failures;
  long long counter = 0;
  std::mutex print_lock;
  long long cancelled = 0;
  const std::string mode = full_refresh ? "full-refresh" : "truncate";

  struct Outcome {
    bool success = false;
    std::string message;
    std::string seed;
  };

  auto of_total = [&](long long i) { return utils::clock::Counter{i, static_cast<long long>(total)}; };
  auto load_one = [&](const std::string& seed) -> Outcome {
    const SeedPlace place = _place(seed);
    const std::string display = "seed file " + place.schema + "." + place.alias;
    long long i = 0;
    {
      std::lock_guard<std::mutex> lock(print_lock);
      // A seed that the interrupt overtook in the queue neither starts nor says it does.
      utils::interrupt::throw_if_draining();
      i = ++counter;
      std::cout << utils::clock::status_line("START " + display, "[RUN]", SEED_LINE, of_total(i)) << std::endl;
    }
    const double t0 = wall_now();
    SeedLoad r;
    try {
      r = _load_seed(*orchestrator, seed, mode, casing);
    } catch (const std::exception& e) {
      // The seed keeps its own name and its ERROR line whatever went wrong inside its load.
      r = SeedLoad{false, e.what(), 0, wall_now() - t0, {}};
    }
    {
      std::lock_guard<std::mutex> lock(print_lock);
      // A load that failed once the drain had begun was stopped by it: the seed is interrupted,
      // not failed, and gets no ERROR line.
      if (!r.success) utils::interrupt::throw_if_draining();
      if (r.success) {
        std::cout << utils::clock::status_line("OK loaded " + display,
                                               "[INSERT " + std::to_string(r.rows) + " in " + fixed2(r.elapsed) + "s]",
                                               SEED_LINE, of_total(i))
                  << std::endl;
        if (!r.renamed.empty()) std::cout << stamp() << "  " << r.renamed << std::endl;
      } else {
        std::cout << utils::clock::status_line("ERROR loading " + display, "[ERROR in " + fixed2(r.elapsed) + "s]",
                                               SEED_LINE, of_total(i))
                  << std::endl;
      }
    }
    return Outcome{r.success, r.message, seed};
  };

  {
    // The pool never outnumbers the seeds nor what the machine can run, however large the
    // profile's threads: is; each worker's conversion gets its share of the cores.
    const int workers = _load_workers(load_threads, total);
    conversion_threads = std::max(1, threads::cpu_count() / workers);
    threads::ThreadPool pool(static_cast<std::size_t>(workers));
    std::vector<threads::Future<Outcome>> pending;
    for (const auto& s : seeds) pending.push_back(pool.submit([&load_one, s] { return load_one(s); }));

    auto sweep = [&]() {
      for (auto& f : pending)
        if (!f.cancelled() && !f.done() && f.cancel()) ++cancelled;
      if (cancelled > 0) {
        std::lock_guard<std::mutex> lock(print_lock);
        std::cout << _status_line("Aborting", "--fail-fast: a seed failed", "SKIP " + std::to_string(cancelled))
                  << std::endl;
      }
    };

    for (auto& f : threads::as_completed(pending)) {
      if (f.cancelled()) continue;
      Outcome o;
      try {
        o = f.get();
      } catch (const Interrupted&) {
        pool.cancel_pending();  // the interrupt passes through; queued seeds never start
        throw;
      } catch (const std::exception& e) {
        o = Outcome{false, e.what(), ""};
      }
      if (o.success) continue;
      failures.emplace_back(o.seed.empty() ? "?" : stem_of(o.seed), o.message);
      utils::operations::note_error_code(utils::operations::error_code_from_message(o.message));
      if (fail_fast) sweep();
    }
    pool.shutdown(true);
  }
  // The drain began while the last loads ended: the run is interrupted and reports no summary.
  utils::interrupt::throw_if_draining();
  {
    std::set<std::string> names;
    for (const auto& [name, msg] : failures)
      if (!name.empty() && name != "?") names.insert(name);
    failed_seeds.assign(names.begin(), names.end());
  }
  scratch.reset();
  tmp_dir.clear();
  conversion_threads = 0;

  const double finished_at = wall_now();
  const double elapsed = finished_at - start;
  const std::string st = stamp(finished_at);
  std::string out = "\n";
  out += st + "  " + utils::clock::finished_text("running " + std::to_string(total) + " seeds", elapsed) + "\n";
  if (failures.empty()) {
    out += st + "  Completed successfully\n";
  } else {
    out += st + "  Completed with " + std::to_string(failures.size()) + " error(s):\n";
    for (const auto& [name, msg] : failures) {
      out += st + "    Failure in seed " + name + "\n";
      out += st + "      " + text::cut(secrets::mask_secrets(msg), 300) + "\n";
    }
  }
  out += "\n";
  const long long nfail = static_cast<long long>(failures.size());
  out += st + "  " +
         utils::clock::done_text({static_cast<long long>(total) - nfail - cancelled, 0, nfail, cancelled,
                                  static_cast<long long>(total)}) +
         "\n";
  std::cout << out << std::flush;
  return failures.empty() ? 0 : 1;
}

SeedPlace SeedRunner::_place(const std::string& seed) const {
  if (const auto it = places.find(seed); it != places.end()) return it->second;
  return SeedPlace{target_schema, stem_of(seed)};
}

Value SeedRunner::_bulk_stage() {
  std::lock_guard<std::mutex> lock(bulk_stage_mutex_);
  if (bulk_stage_cache_) return *bulk_stage_cache_;
  Value stage = nullptr;
  if (mapper && !profile_name.empty())
    stage = federation::bulkload::resolve_stage(*mapper, profile_name, target_output);
  bulk_stage_cache_ = stage;
  return stage;
}

Value SeedRunner::_seed_column_types(const std::string& seed_name) const {
  const Value tree = siteprefs.is_object() && siteprefs.contains("seeds") ? siteprefs["seeds"] : Value();
  if (is_empty(tree)) return Value::object();
  std::function<Value(const Value&)> walk = [&](const Value& node) -> Value {
    if (!node.is_object()) return nullptr;
    if (node.contains(seed_name) && node[seed_name].is_object()) {
      const Value& entry = node[seed_name];
      if (entry.contains("+column_types") && !is_empty(entry["+column_types"])) return entry["+column_types"];
      return entry.contains("column_types") ? entry["column_types"] : Value();
    }
    for (auto it = node.begin(); it != node.end(); ++it) {
      Value found = walk(it.value());
      if (!is_empty(found)) return found;
    }
    return nullptr;
  };
  Value found = walk(tree);
  if (is_empty(found)) return Value::object();
  if (!found.is_object())
    throw Error("column_types of seed '" + seed_name + "' in dbt_project.yml is not a mapping");
  return found;
}

SeedLoad SeedRunner::_load_seed(const hw::Haulwright& orchestrator, const std::string& seed, const std::string& mode,
                                const std::optional<std::string>& column_casing) {
  const double seed_start = wall_now();
  // A FIFO or a device among the seeds would block the reader or never end: only regular files
  // (and folders of them) are loaded.
  if (!paths::is_dir(seed) && !paths::is_file(seed))
    return SeedLoad{false, seed + ": not a regular file, refused", 0, wall_now() - seed_start, {}};
  const std::string stem = stem_of(seed);
  const SeedPlace place = _place(seed);
  // A CSV or TSV seed loads only when every row fits its header: a ragged file would otherwise
  // be read in some other shape (its lines whole, or only its last block of rows) and land as OK.
  const std::string fmt = file_formats::format_for_path(paths::basename(seed)).value_or("");
  std::optional<char> delimiter;
  long long data_rows = -1;  // the rows of a CSV or TSV seed; -1 when not counted
  SeedEngine engine(conversion_threads, tmp_dir);
  if (fmt == "csv" || fmt == "tsv") {
    const SeedLayout layout = _check_seed_layout(seed, paths::relpath(seed, project_dir), engine.get());
    if (!layout.error.empty()) return SeedLoad{false, layout.error, 0, wall_now() - seed_start, {}};
    delimiter = layout.delimiter;
    data_rows = layout.rows;
  }
  const Value column_types = _seed_column_types(stem);
  Value source_options = Value::object();
  if (!column_types.empty()) source_options["columns"] = column_types;
  const std::string target_type =
      target_output.is_object() && target_output.contains("type") ? text::lower(value_text(target_output["type"])) : "";
  Value target_options = Value::object();
  if (column_casing && !column_casing->empty()) target_options["column_casing"] = *column_casing;
  const Value engine_options = dialects::sling_load_target_options(target_type);
  if (!engine_options.is_object()) throw Error("load options of " + target_type + " are not a mapping");
  for (auto it = engine_options.begin(); it != engine_options.end(); ++it) target_options[it.key()] = it.value();

  std::optional<std::string> database;
  if (target_metadata.is_object() && target_metadata.contains("database") && !target_metadata["database"].is_null())
    database = value_text(target_metadata["database"]);

  hw::LoadTask task;
  hw::TransferResult result;
  Value seed_declared_types = Value::object();
  Value seed_column_types = Value::object();
  dialects::PinPlan plan;
  Value seed_columns = Value::object();
  const bool bucket = BUCKET_TYPES.count(target_type) > 0;

  if (bucket) {
    std::string object_base;
    if (target_metadata.is_object() && target_metadata.contains("object_base"))
      object_base = value_text(target_metadata["object_base"]);
    const std::string object_name = stem + ".parquet";
    std::string base = object_base;
    while (!base.empty() && base.back() == '/') base.pop_back();
    task.parquet_path = seed;
    task.target_connection_url = target_url;
    task.target_object = object_base.empty() ? object_name : base + "/" + object_name;
    task.target_options = target_options;
    task.source_options = source_options;
    result = orchestrator.load_to_bucket(task);
    if (result.ok) {
      const std::string uri = orchestrator.bucket_object_uri(task);
      const bool local = text::starts_with(uri, "file://");
      const std::string object_path = local ? uri.substr(std::string("file://").size()) : "";
      if (data_rows == 0) {
        // The tool writes no object for an empty stream. A local one gets the seed's header here;
        // elsewhere the load is not reported as written.
        if (local) {
          try {
            const std::string casing =
                target_options.contains("column_casing") ? value_text(target_options["column_casing"]) : "";
            _write_header_object(seed, fmt, delimiter, casing, object_path, tmp_dir, engine.get());
          } catch (const std::exception& e) {
            result = {false, "could not write the header of the empty seed to " + object_path + ": " + e.what(), 0};
          }
        } else {
          result = {false, uri + " was not written: the seed has no rows, and the transfer tool writes no object for "
                    "an empty stream", 0};
        }
      }
      if (result.ok && local && !paths::is_file(object_path))
        result = {false, "the transfer tool reported success but wrote no file at " + object_path, 0};
    }
  } else {
    std::string seed_path = seed;
    duck::Connection* con = engine.get();
    if (fmt != "parquet") {
      auto converted = _seed_as_parquet(seed, tmp_dir, delimiter, con);
      if (converted && !converted->empty()) seed_path = *converted;
    }
    auto column_types_of = [&](const std::string& path) {
      return con ? hw::parquet_column_types(*con, path) : hw::parquet_column_types(path);
    };
    seed_declared_types = column_types_of(seed_path);
    auto shaped = _shape_seed_parquet(seed_path, target_type, seed_declared_types, tmp_dir, con);
    if (shaped && !shaped->empty()) seed_path = *shaped;
    seed_column_types = shaped && !shaped->empty() ? column_types_of(seed_path) : seed_declared_types;
    plan = dialects::pin_plan(seed_column_types, target_type);
    // A column the user typed in +column_types is not pinned: the tool applies the pins over the
    // source options, and the user's type must win.
    for (auto it = plan.pins.begin(); it != plan.pins.end(); ++it)
      if (!column_types.contains(it.key())) seed_columns[it.key()] = it.value();
    const std::string note = plan.report("seed " + stem);
    if (!note.empty()) module_logger()->info("{}", note);
    std::string seed_object;
    try {
      seed_object = dialects::sling_target_object(target_type, database, place.schema, place.alias);
    } catch (const dialects::UnsafeRelationName& e) {
      return SeedLoad{false, e.what(), 0, wall_now() - seed_start, {}};
    }
    task.parquet_path = seed_path;
    task.target_connection_url = target_url;
    task.target_object = seed_object;
    task.mode = mode;
    task.target_options = target_options;
    task.source_options = source_options;
    task.columns = seed_columns.empty() ? Value(nullptr) : seed_columns;
    task.bulk_stage = _bulk_stage();
    task.column_types = seed_column_types;
    engine.close();  // its threads and memory are the load's while it runs
    result = orchestrator.load(task);
  }

  std::string renamed;
  if (result.ok) {
    // The names the target gives the file's columns under the load's casing, told when any differs:
    // a model written for the file's names would not find them.
    const std::string casing = target_options.contains("column_casing") ? value_text(target_options["column_casing"]) : "";
    std::vector<std::string> file_columns;
    if (bucket) {
      try {
        if (duck::Connection* con = engine.get())
          for (const auto& row : con->query("describe select * from " + _seed_relation(seed, fmt, delimiter)).rows)
            file_columns.push_back(value_text(row.at(0)));
      } catch (const std::exception& e) {
        module_logger()->debug("seed {}: columns not read for the renaming note: {}", stem, e.what());
      }
    } else {
      for (auto it = seed_column_types.begin(); it != seed_column_types.end(); ++it) file_columns.push_back(it.key());
    }
    std::vector<std::string> pairs;
    for (const auto& col : file_columns) {
      const std::string landed = dialects::sling_column_casing(col, casing);
      if (!landed.empty() && landed != col) pairs.push_back(col + " → " + landed);
    }
    if (!pairs.empty()) {
      renamed = "renamed for the target: " + text::join(pairs, ", ");
      // The engine's own load option decides its casing whatever the run asks for.
      if (!engine_options.contains("column_casing")) renamed += "; --column-casing source keeps the file's names";
    }

    utils::materialization_ledger::Landing entry;
    entry.name = stem;
    entry.alias = place.alias;
    entry.connection = target_name;
    entry.engine = target_type;
    if (!bucket) entry.schema = place.schema;
    entry.relation = task.target_object;
    entry.kind = "seed";
    entry.lane = "seed";
    entry.rows = result.rows;
    utils::materialization_ledger::record(project_dir, entry);

    if (!bucket) {
      try {
        auto landed_name = [&](const std::string& col) {
          const std::string n = dialects::sling_column_casing(col, column_casing.value_or(""));
          return n.empty() ? col : n;
        };
        auto rename = [&](const Value& m) {
          Value out = Value::object();
          if (m.is_object())
            for (auto it = m.begin(); it != m.end(); ++it) out[landed_name(it.key())] = it.value();
          return out;
        };
        metadata::landed::Landing landing;
        landing.connection = target_name;
        landing.engine = target_type;
        landing.schema = place.schema;
        const auto dot = task.target_object.find_last_of('.');
        landing.relation = dot == std::string::npos ? task.target_object : task.target_object.substr(dot + 1);
        landing.model_name = stem;
        landing.kind = "seed";
        landing.lane = "seed";
        landing.rows = result.rows;
        landing.column_types = rename(!seed_declared_types.empty() ? seed_declared_types : seed_column_types);
        landing.pins = rename(seed_columns);
        landing.unpinned = rename(plan.unpinned);
        // The load replaced the relation's rows in one transaction: its count is the relation's.
        metadata::landed::record_and_verify(project_dir, orchestrator, target_url, landing, result.rows);
      } catch (const std::exception& e) {
        module_logger()->debug("{}", "seed " + stem + ": landed world skipped: " + e.what());
      }
    }
  }
  return SeedLoad{result.ok, result.message, result.rows, wall_now() - seed_start, renamed};
}

// ------------------------------------------------------------------------------------ entry

int main(const std::vector<std::string>& argv) {
  args::ArgumentParser parser("QEL Seed: Sling-based bulk seed loading");
  parser.add_argument({"--project-dir"}).default_value(".").help("Project directory");
  parser.add_argument({"--profiles-dir"}).help("Profiles directory (default: ~/.dbt)");
  parser.add_argument({"--select", "-s"})
      .nargs(args::ONE_OR_MORE)
      .action(args::Action::Extend)
      .help("Selection — seed names or selection syntax (space-separated and/or repeatable)");
  parser.add_argument({"--exclude"})
      .nargs(args::ONE_OR_MORE)
      .action(args::Action::Extend)
      .help("Selection — which seeds to leave out (space-separated and/or repeatable)");
  parser.add_argument({"--target", "-t"}).help("Target output to load into");
  parser.add_argument({"--threads"}).type(args::Type::Int).help("Parallel loads");
  parser.add_argument({"--full-refresh"})
      .action(args::Action::StoreTrue)
      .help("Drop and recreate seed tables (default: truncate + reload)");
  parser.add_argument({"--column-casing"})
      .choices({"source", "snake", "upper", "lower"})
      .help("Normalize column names on load (snake recommended for Oracle with spaced/special headers)");
  parser.add_argument({"--fail-fast", "-x"})
      .action(args::Action::StoreTrue)
      .help("Stop at the first failed seed instead of loading the rest");
  parser.add_argument({"--debug"}).action(args::Action::StoreTrue).help("Debug logging");
  const args::Namespace ns = parser.parse_args(argv);

  const std::string project_dir = ns.str("project_dir");
  const std::optional<std::string> profiles_dir = ns.opt_str("profiles_dir");
  const std::optional<std::string> target = ns.opt_str("target");
  parse::GateResult gate;
  {
    utils::operations::phase guard("parse");
    gate = parse::require_healthy(project_dir, profiles_dir, target);
  }
  if (!gate.ok) return gate.exit_code;

  std::unique_ptr<SeedRunner> runner;
  try {
    runner = std::make_unique<SeedRunner>(project_dir, profiles_dir, target, ns.opt_int("threads"), ns.flag("debug"));
  } catch (const SeedSetupError& e) {
    std::cerr << "Error: " << e.what() << std::endl;
    return 1;
  } catch (const LinkwrightError& e) {
    std::cerr << "Error: " << e.what() << std::endl;
    return 1;
  }
  return runner->run(ns.opt_list("select"), ns.flag("full_refresh"), ns.opt_str("column_casing"),
                     ns.opt_list("exclude"), ns.flag("fail_fast"));
}

}  // namespace qel::cli::seed
