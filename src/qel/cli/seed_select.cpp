// Which seeds a run loads: the --select and --exclude values resolved against the seed files, and
// where dbt's seed configs put each seed (or switch it off).
#include "qel/cli/seed.hpp"
#include "qel/cli/seed_detail.hpp"

#include <algorithm>
#include <functional>
#include <set>

#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/secrets.hpp"
#include "qel/core/text.hpp"
#include "qel/core/yaml.hpp"
#include "qel/utils/environment.hpp"
#include "qel/utils/siteprefs.hpp"

namespace qel::cli::seed {

using namespace detail;

// ------------------------------------------------------------------------------------ selection

namespace {

const Regex& ANSI() {
  static const Regex ansi(R"(\x1b\[[0-9;]*m)");
  return ansi;
}

// Why dbt answered a listing with a failure, in dbt's own words, masked as every line of dbt's is,
// on one line: its error block (what follows "Encountered an error:", such as "Compilation Error"
// and the node and name it could not find), else its last line.
std::string _dbt_reason(const process::Result& res) {
  static const Regex stamp(R"(^\d\d:\d\d:\d\d(?:\.\d+)?\s+)");
  auto plain = [](const std::string& line) { return text::strip(stamp.sub("", text::strip(ANSI().sub("", line)))); };
  for (const auto* stream : {&res.out, &res.err}) {
    const auto lines = text::splitlines(*stream);
    std::vector<std::string> block;
    bool in_error = false;
    for (const auto& raw : lines) {
      const std::string line = plain(raw);
      if (line == "Encountered an error:") {
        in_error = true;
        block.clear();
      } else if (in_error && !line.empty()) {
        block.push_back(line);
      }
    }
    if (!block.empty()) return "dbt: " + text::cut(secrets::mask_secrets(text::join(block, ": ")), 500);
  }
  for (const auto* stream : {&res.out, &res.err}) {
    const auto lines = text::splitlines(*stream);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      const std::string line = plain(*it);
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
                                                               const std::shared_ptr<spdlog::logger>& logger,
                                                               const std::vector<std::string>& dbt_flags) {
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
  ls.flags.insert(ls.flags.end(), dbt_flags.begin(), dbt_flags.end());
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

// What one seed config does, written with or without dbt's "+": where the seed lands and whether
// it loads, which only dbt can say, or how its file reads and its columns land, which qel can read
// itself too.
SeedConfigs config_kind(const std::string& key) {
  static const std::set<std::string> PLACING = {"schema", "alias", "database", "enabled"};
  static const std::set<std::string> READING = {"column_types", "delimiter", "quote_columns"};
  const std::string k = key.size() > 1 && key[0] == '+' ? key.substr(1) : key;
  if (PLACING.count(k)) return SeedConfigs::Placing;
  return READING.count(k) ? SeedConfigs::Reading : SeedConfigs::None;
}

// Whether a value holds Jinja anywhere (a `{{ var('...') }}`), which only dbt renders.
bool has_jinja(const Value& value) {
  if (value.is_string()) return value.get<std::string>().find("{{") != std::string::npos;
  if (!value.is_object() && !value.is_array()) return false;
  for (const auto& item : value)
    if (has_jinja(item)) return true;
  return false;
}

SeedConfigs configs_in(const Value& tree) {
  SeedConfigs found = SeedConfigs::None;
  if (!tree.is_object()) return found;
  // A config's own value (the column names of `column_types`) is no further config.
  for (auto it = tree.begin(); it != tree.end() && found != SeedConfigs::Placing; ++it) {
    SeedConfigs kind = config_kind(it.key());
    if (kind == SeedConfigs::Reading && has_jinja(it.value())) kind = SeedConfigs::Placing;
    found = std::max(found, kind == SeedConfigs::None ? configs_in(it.value()) : kind);
  }
  return found;
}

// Calls `visit` with every YAML file under the folders dbt reads properties from (every resource
// folder dbt_project.yml names), its path relative to the project, and with every project macro
// file; answers as soon as `visit` answers true.
bool any_project_file(const std::string& project_dir, const Value& siteprefs,
                      const std::function<bool(const std::string& full, const std::string& rel, bool macro)>& visit) {
  for (const char* key :
       {"model-paths", "seed-paths", "snapshot-paths", "analysis-paths", "macro-paths", "test-paths"}) {
    const bool macros = std::string(key) == "macro-paths";
    for (const auto& rel : utils::siteprefs::project_paths(siteprefs, key)) {
      const std::string folder = paths::join(project_dir, rel);
      if (!paths::is_dir(folder)) continue;
      bool found = false;
      paths::walk(folder, [&](paths::WalkStep& step) {
        for (const auto& n : step.files) {
          if (found) break;
          const bool sql = macros && text::ends_with(n, ".sql");
          if (!sql && !text::ends_with(n, ".yml") && !text::ends_with(n, ".yaml")) continue;
          const std::string full = paths::join(step.dir, n);
          found = visit(full, paths::relpath(full, project_dir), sql);
        }
        if (found) step.dirs.clear();
      });
      if (found) return true;
    }
  }
  return false;
}

// Why a file of the project that dbt reads stops the run, in one line naming it (`full` its path,
// which the reader's words name first: the line names it once).
[[noreturn]] void unreadable(const std::string& rel, const std::string& full, std::string why) {
  if (text::starts_with(why, full + ": ")) why = why.substr(full.size() + 2);
  throw SeedSetupError("Nothing loaded: " + rel + " cannot be read (" + why +
                       "), and dbt stops at it too: fix it, then run qel seed again.");
}

// The `seeds:` entries of one properties file. A file that does not load, or is no mapping, stops
// the run: dbt stops at it too, and what it says of a seed (its alias, `enabled: false`) would
// otherwise be missed.
Value seed_entries(const std::string& full, const std::string& rel) {
  Value doc;
  try {
    doc = load_yaml_file(full);
  } catch (const std::exception& e) {
    unreadable(rel, full, e.what());
  }
  if (!doc.is_null() && !doc.is_object()) unreadable(rel, full, "its top level is not a mapping");
  const Value seeds = member(doc, "seeds");
  return seeds.is_array() ? seeds : Value::array();
}

}  // namespace

Value detail::project_seed_setting(const Value& siteprefs, const std::string& seed_name, const std::string& key) {
  std::function<Value(const Value&)> walk = [&](const Value& node) -> Value {
    if (!node.is_object()) return nullptr;
    if (node.contains(seed_name) && node[seed_name].is_object()) {
      const Value& entry = node[seed_name];
      if (entry.contains("+" + key) && !is_empty(entry["+" + key])) return entry["+" + key];
      return entry.contains(key) ? entry[key] : Value();
    }
    for (auto it = node.begin(); it != node.end(); ++it) {
      Value found = walk(it.value());
      if (!is_empty(found)) return found;
    }
    return nullptr;
  };
  return walk(member(siteprefs, "seeds"));
}

namespace {

// The settings a seed's config mapping gives, over `into`.
void take_settings(const Value& config, SeedPlace& into) {
  const Value& types = member(config, "column_types");
  if (types.is_object())
    for (auto it = types.begin(); it != types.end(); ++it) into.column_types[it.key()] = *it;
  if (const Value& d = member(config, "delimiter"); d.is_string()) into.delimiter = d.get<std::string>();
  if (const Value& q = member(config, "quote_columns"); q.is_boolean()) into.quote_columns = q.get<bool>();
}

}  // namespace

namespace detail {

bool is_text_type(const std::string& type) {
  std::string t = text::ascii_lower(text::strip(type));
  if (const auto paren = t.find('('); paren != std::string::npos) t = text::strip(t.substr(0, paren));
  static const std::set<std::string> TEXT = {
      "varchar",           "text",       "string",   "char",     "character", "character varying",
      "nvarchar",          "nchar",      "bpchar",   "clob",     "nclob",     "ntext",
      "tinytext",          "mediumtext", "longtext", "varchar2", "nvarchar2", "national character varying",
      "national character"};
  return TEXT.count(t) > 0;
}

SeedConfigs seed_configs(const std::string& project_dir, const Value& siteprefs) {
  SeedConfigs found = configs_in(member(siteprefs, "seeds"));
  if (found == SeedConfigs::Placing) return found;
  static const Regex naming_macro(R"(\bmacro\s+generate_(?:schema|alias|database)_name\b)");
  any_project_file(project_dir, siteprefs, [&](const std::string& full, const std::string& rel, bool macro) {
    if (macro) {
      std::string sql;
      try {
        sql = files::read_regular_text(full);
      } catch (const std::exception& e) {
        unreadable(rel, full, e.what());
      }
      if (naming_macro.search(sql).has_value()) found = SeedConfigs::Placing;
    } else {
      for (const auto& entry : seed_entries(full, rel)) found = std::max(found, configs_in(member(entry, "config")));
    }
    return found == SeedConfigs::Placing;
  });
  return found;
}

std::map<std::string, SeedPlace> local_seed_settings(const std::string& project_dir, const Value& siteprefs,
                                                     const std::vector<std::string>& stems) {
  std::map<std::string, SeedPlace> out;
  for (const auto& stem : stems) {
    SeedPlace& s = out[stem];
    const Value types = project_seed_setting(siteprefs, stem, "column_types");
    if (!is_empty(types) && !types.is_object())
      throw SeedSetupError("column_types of seed '" + stem + "' in dbt_project.yml is not a mapping");
    take_settings(Value{{"column_types", is_empty(types) ? Value::object() : types},
                        {"delimiter", project_seed_setting(siteprefs, stem, "delimiter")},
                        {"quote_columns", project_seed_setting(siteprefs, stem, "quote_columns")}},
                  s);
  }
  std::map<std::string, std::string> described;  // seed name -> the properties file that describes it
  any_project_file(project_dir, siteprefs, [&](const std::string& full, const std::string& rel, bool macro) {
    if (macro) return false;
    for (const auto& entry : seed_entries(full, rel)) {
      const std::string name = value_text(member(entry, "name"));
      if (name.empty()) continue;
      if (const auto [it, fresh] = described.emplace(name, rel); !fresh)
        throw SeedSetupError("seed '" + name + "' is described twice in properties YAML (" +
                             (it->second == rel ? rel : it->second + " and " + rel) +
                             "), which dbt refuses: remove one of the entries");
      const auto seed = out.find(name);
      if (seed == out.end()) continue;
      const Value& config = member(entry, "config");
      if (!is_empty(member(config, "column_types")) && !member(config, "column_types").is_object())
        throw SeedSetupError("column_types of seed '" + name + "' in " + rel + " is not a mapping");
      take_settings(config, seed->second);
    }
    return false;
  });
  return out;
}

std::map<std::string, SeedPlace> local_seed_places(const std::string& project_dir, const Value& siteprefs,
                                                   const std::string& schema, const std::vector<std::string>& seeds) {
  std::vector<std::string> stems;
  for (const auto& s : seeds) stems.push_back(stem_of(s));
  const auto settings = local_seed_settings(project_dir, siteprefs, stems);
  std::map<std::string, SeedPlace> out;
  for (const auto& s : seeds) {
    SeedPlace place = settings.at(stem_of(s));
    place.schema = schema;
    place.alias = stem_of(s);
    out[s] = std::move(place);
  }
  return out;
}

std::optional<std::map<std::string, SeedPlace>> dbt_seed_places(const std::string& project_dir,
                                                                const std::optional<std::string>& profiles_dir,
                                                                const std::string& target, std::string& why,
                                                                const std::vector<std::string>& dbt_flags) {
  utils::environment::DbtLs ls;
  ls.resource_types = {"seed"};
  ls.output = "json";
  ls.output_keys = {"name", "original_file_path", "database", "schema", "alias", "config"};
  ls.quiet = true;
  ls.flags = {"--project-dir", project_dir};
  if (profiles_dir && !profiles_dir->empty()) ls.flags.insert(ls.flags.end(), {"--profiles-dir", *profiles_dir});
  if (!target.empty()) ls.flags.insert(ls.flags.end(), {"--target", target});
  ls.flags.insert(ls.flags.end(), dbt_flags.begin(), dbt_flags.end());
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
    SeedPlace place;
    place.schema = schema;
    place.alias = alias;
    // Every seed's database as dbt names it: the run tells the output's own from another.
    place.database = value_text(member(node, "database"));
    take_settings(member(node, "config"), place);
    out[paths::normpath(paths::join(project_dir, path))] = std::move(place);
  }
  // An empty list is an answer too: every seed is disabled (an `enabled` config, often through a var).
  return out;
}

}  // namespace detail

}  // namespace qel::cli::seed
