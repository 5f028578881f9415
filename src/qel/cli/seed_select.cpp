// Which seeds a run loads: the --select and --exclude values resolved against the seed files, and
// where dbt's seed configs put each seed (or switch it off).
#include "qel/cli/seed.hpp"
#include "qel/cli/seed_detail.hpp"

#include <set>

#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/secrets.hpp"
#include "qel/core/text.hpp"
#include "qel/core/yaml.hpp"
#include "qel/utils/environment.hpp"

namespace qel::cli::seed {

using namespace detail;

// ------------------------------------------------------------------------------------ selection

namespace {

const Regex& ANSI() {
  static const Regex ansi(R"(\x1b\[[0-9;]*m)");
  return ansi;
}

// Why dbt answered a listing with a failure, in dbt's own last words ("Could not find adapter
// type postgres!"), masked as every line of dbt's is; one line.
std::string _dbt_reason(const process::Result& res) {
  static const Regex stamp(R"(^\d\d:\d\d:\d\d\s+)");
  for (const auto* stream : {&res.out, &res.err}) {
    const auto lines = text::splitlines(*stream);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      const std::string line = text::strip(stamp.sub("", text::strip(ANSI().sub("", *it))));
      if (!line.empty()) return "dbt: " + text::cut(secrets::mask_secrets(line), 300);
    }
  }
  return "dbt ls failed with exit code " + std::to_string(res.code) + " and said nothing";
}

}  // namespace

namespace detail {

const Regex BARE_NAME(R"([\w.]+\Z)");

std::vector<std::string> selection_tokens(const OptList& parts) {
  std::vector<std::string> out;
  if (!parts) return out;
  for (const auto& value : *parts)
    for (const auto& piece : text::split_ws(value)) {
      std::string t = text::strip(piece);
      if (!t.empty()) out.push_back(t);
    }
  return out;
}

}  // namespace detail

std::optional<std::vector<std::string>> resolve_seed_selection(const std::string& project_dir,
                                                               const std::optional<std::string>& profiles_dir_in,
                                                               const OptList& select, const OptList& exclude,
                                                               const std::vector<std::string>& known_stems,
                                                               const std::shared_ptr<spdlog::logger>& logger) {
  std::optional<std::string> profiles_dir = profiles_dir_in;
  if (profiles_dir && profiles_dir->empty()) profiles_dir.reset();
  const std::vector<std::string> sel_toks = selection_tokens(select);
  const std::vector<std::string> exc_toks = selection_tokens(exclude);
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
      logger->warn("{}", "Could not resolve the selection exactly (" + _dbt_reason(res) +
                             "); matching seed names directly instead.");
    return _bare_answer();
  }
  // A line that is a seed's whole stem is that seed, spelled as dbt lists it: stems may hold
  // hyphens, quotes or a leading digit, which the bare-name rule would turn away. dbt's own log
  // lines (stamped, worded) never equal a stem.
  std::set<std::string> names;
  for (const auto& raw : text::splitlines(res.out)) {
    const std::string line = text::strip(ANSI().sub("", raw));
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

namespace detail {

bool configures_seed_placement(const std::string& project_dir, const Value& siteprefs) {
  if (places_seeds(member(siteprefs, "seeds"))) return true;
  static const Regex naming_macro(R"(\bmacro\s+generate_(?:schema|alias)_name\b)");
  static const std::vector<std::pair<const char*, const char*>> FOLDERS = {
      {"model-paths", "models"},      {"seed-paths", "seeds"},   {"snapshot-paths", "snapshots"},
      {"analysis-paths", "analyses"}, {"macro-paths", "macros"}, {"test-paths", "tests"}};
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

std::optional<std::map<std::string, SeedPlace>> dbt_seed_places(const std::string& project_dir,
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
    why = _dbt_reason(res);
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

}  // namespace detail

}  // namespace qel::cli::seed
