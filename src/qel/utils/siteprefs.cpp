#include "qel/utils/siteprefs.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "qel/core/envvars.hpp"
#include "qel/core/errors.hpp"
#include "qel/core/files.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/secrets.hpp"
#include "qel/core/text.hpp"
#include "qel/core/yaml.hpp"
#include "qel/utils/errors.hpp"

namespace qel::utils::siteprefs {

const std::set<std::string, std::less<>> PROJECT_SKIP_DIRS = {".git",         ".qel",  "target", "dbt_packages",
                                                              "node_modules", ".venv", "venv",   "logs",
                                                              "__pycache__",  ".idea", ".vscode"};

const std::vector<std::string> QEL_OWNED_PROJECT_KEYS = {"federation_direct", "suite_port", "ai_enabled",
                                                         "telemetry_enabled", "federation_memory_limit"};

namespace detail {
const std::vector<std::string> CONFIG_SUBTREES = {"models", "seeds", "snapshots"};
}

namespace {

const char* const LOGGER = "qel.utils.siteprefs";

std::optional<std::string> env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::string profiles_in(const std::string& dir) { return paths::join(paths::expand_home(dir), "profiles.yml"); }

Value _read_yaml_mapping(const std::string& project_dir, const std::string& name) {
  const std::string path = paths::join(project_dir, name);
  Value doc;
  try {
    doc = load_yaml_file(path);
  } catch (const std::exception& e) {
    log::get(LOGGER)->debug("Could not read {} at {}: {}", name, path, e.what());
    return Value::object();
  }
  if (doc.is_object()) return doc;
  if (!is_empty(doc)) log::get(LOGGER)->debug("{} at {} is not a mapping", name, path);
  return Value::object();
}

// The document of a settings file as written, for a caller that must know when it cannot be
// read: anything that fails throws (its text starts with the path), text that is not UTF-8
// included, as dbt refuses it.
Value _read_yaml_checked(const std::string& path) {
  const std::string text = read_project_text_checked(path, MAX_YAML_FILE_BYTES);
  try {
    return load_yaml(text);
  } catch (const YamlError& e) {
    throw YamlError(path + ": " + e.what());
  }
}

// The same as a mapping: absent (or not a mapping) is an empty one.
Value _read_yaml_mapping_checked(const std::string& project_dir, const std::string& name) {
  const std::string path = paths::join(project_dir, name);
  if (!paths::lexists(path)) return Value::object();
  Value doc = _read_yaml_checked(path);
  return doc.is_object() ? doc : Value::object();
}

// What a YAML document that is no mapping holds, in words.
std::string _shape_of(const Value& doc) {
  if (doc.is_array()) return "a list";
  if (doc.is_boolean()) return "true or false";
  if (doc.is_number() || is_big_integer(doc)) return "a number";
  return "plain text";
}

// A key counts as owned when, less one leading "+", it is one of the owned names exactly.
std::optional<std::string> _owned_key(const std::string& key) {
  std::string bare = (!key.empty() && key[0] == '+') ? key.substr(1) : key;
  if (std::find(QEL_OWNED_PROJECT_KEYS.begin(), QEL_OWNED_PROJECT_KEYS.end(), bare) != QEL_OWNED_PROJECT_KEYS.end())
    return bare;
  return std::nullopt;
}

}  // namespace

std::string resolve_profiles_path(const std::string& project_dir, const std::optional<std::string>& profiles_dir) {
  // A folder the user named is final: its file, there or not, and never another one in its place.
  if (const std::optional<NamedProfilesDir> named = named_profiles_dir(profiles_dir)) return profiles_in(named->dir);
  const std::string home_dbt = paths::join(paths::expand_home("~"), ".dbt");
  // Where dbt itself looks first (the current folder) comes after the project folder, so that a
  // repository with profiles.yml at its root and the project in a folder below it reads the
  // root's file from the root, as dbt does.
  for (const std::string& dir : {project_dir, paths::abspath("."), home_dbt}) {
    std::string path = profiles_in(dir);
    if (paths::exists(path)) return path;
  }
  // The project folder is never where a missing file gets created.
  return profiles_in(home_dbt);
}

std::optional<NamedProfilesDir> named_profiles_dir(const std::optional<std::string>& profiles_dir) {
  if (profiles_dir && !profiles_dir->empty()) return NamedProfilesDir{*profiles_dir, "--profiles-dir"};
  if (std::optional<std::string> env = env_nonempty("DBT_PROFILES_DIR"))
    return NamedProfilesDir{*env, "DBT_PROFILES_DIR"};
  return std::nullopt;
}

std::optional<std::string> missing_named_profiles(const std::optional<std::string>& profiles_dir) {
  const std::optional<NamedProfilesDir> named = named_profiles_dir(profiles_dir);
  if (!named) return std::nullopt;
  const std::string path = profiles_in(named->dir);
  if (paths::exists(path)) return std::nullopt;
  return "profiles.yml not found at " + path + " (" + named->by +
         " names that folder); qel reads no other profiles.yml in its place";
}

namespace {

// The variables a settings file's text reads: those its strings name once YAML has unquoted them.
// A text that is no YAML is read as it stands, so that it still names what it plainly names.
std::set<std::string> _settings_text_env_vars(const std::string& text) {
  try {
    return envvars::named_env_vars_of(load_yaml(text));
  } catch (const YamlError& e) {
    log::get(LOGGER)->debug("the variables of settings that are no YAML are read from their text: {}", e.what());
    return envvars::named_env_vars(text);
  }
}

}  // namespace

std::string dbt_profiles_path(const std::optional<std::string>& profiles_dir) {
  if (const std::optional<NamedProfilesDir> named = named_profiles_dir(profiles_dir)) return profiles_in(named->dir);
  const std::string here = profiles_in(paths::abspath("."));
  if (paths::exists(here)) return here;
  return profiles_in(paths::join(paths::expand_home("~"), ".dbt"));
}

std::set<std::string> settings_env_vars(const std::string& project_dir,
                                        const std::optional<std::string>& profiles_dir) {
  std::set<std::string> names;
  for (const std::string& path :
       {resolve_profiles_path(project_dir, profiles_dir), paths::join(project_dir, "dbt_project.yml")}) {
    const std::optional<std::string> held = files::try_read_regular_text(path);
    if (!held) continue;
    names.merge(_settings_text_env_vars(text::universal_newlines(text::decode_utf8(*held))));
  }
  return names;
}

namespace {

// dbt renders only the output it uses: each output is rendered on its own, and one that names a
// missing variable, or holds Jinja qel does not render, is kept as written with its refusal, so
// that it breaks none of the others.
void _render_profiles(ProfilesFile& file) {
  for (auto& profile : file.rendered.items()) {
    if (!profile.value().is_object()) continue;
    for (auto& member : profile.value().items()) {
      if (member.key() == "outputs" && member.value().is_object()) {
        for (auto& output : member.value().items()) {
          try {
            output.value() = envvars::render_env_vars(output.value());
            // dbt's adapter reads `pass` as `password`, `dbname` as `database`: so does every
            // reader here.
            output.value() = envvars::with_canonical_keys(output.value());
          } catch (const envvars::KeyAliasConflict& e) {
            file.unrendered[{profile.key(), output.key()}] =
                file.path + ": output '" + output.key() + "' in profile '" + profile.key() + "': " + e.what();
          } catch (const envvars::EnvVarMissing& e) {
            file.unrendered[{profile.key(), output.key()}] = e.what();
          } catch (const envvars::UnrenderableValue& e) {
            file.unrendered[{profile.key(), output.key()}] =
                file.path + ": cannot render " + (e.key.empty() ? std::string("the output") : e.key) + " of output '" +
                output.key() + "' in profile '" + profile.key() + "': " + e.why;
          }
        }
        continue;
      }
      try {
        member.value() = envvars::render_env_vars(member.value());
      } catch (const Error&) {
        // A profile-level value (`target`) that names a missing variable, or that qel does not
        // render, stays as written: profile_target says so when it is read.
      }
    }
  }
}

}  // namespace

std::string read_project_text_checked(const std::string& path, std::size_t max_bytes) {
  const std::string bytes = files::read_regular_text(path, max_bytes);
  if (!text::is_valid_utf8(bytes)) throw errors::InvalidValue(path + ": not valid UTF-8 text");
  return text::universal_newlines(bytes);
}

namespace {

// The values of every secret-like member (a password, a token, a key) at any depth of `v`, as
// rendered; a value still holding Jinja (its variable is unset) is no secret of its own.
void _secret_members(const Value& v, std::vector<std::string>& out, int depth = 0) {
  if (depth > 64) return;
  if (v.is_array()) {
    for (const auto& item : v) _secret_members(item, out, depth + 1);
    return;
  }
  if (!v.is_object()) return;
  for (const auto& [key, value] : v.items()) {
    if (secrets::is_secret_like(key) && (value.is_string() || value.is_number())) {
      const std::string text = text_form(value);
      if (text.find("{{") == std::string::npos) out.push_back(text);
    } else {
      _secret_members(value, out, depth + 1);
    }
  }
}

// The members of an output that say where it connects (a server, or the file of a file database):
// a connection error shows them, and none is a secret.
const std::set<std::string, std::less<>> PLACE_MEMBERS = {"host",     "server", "port", "dbname",
                                                          "database", "schema", "path", "schema_directory"};

// The variables a profiles document reads only as where an output connects (a member of
// PLACE_MEMBERS, directly in an output), and nowhere else in it.
std::set<std::string> _place_only_env_vars(const Value& doc) {
  if (!doc.is_object()) return {};
  std::set<std::string> place;
  Value rest = doc;
  for (auto& profile : rest.items()) {
    Value* outputs =
        profile.value().is_object() && profile.value().contains("outputs") ? &profile.value()["outputs"] : nullptr;
    if (!outputs || !outputs->is_object()) continue;
    for (auto& output : outputs->items()) {
      if (!output.value().is_object()) continue;
      for (const auto& key : PLACE_MEMBERS) {
        const auto it = output.value().find(key);
        if (it == output.value().end() || !it->is_string()) continue;
        place.merge(envvars::named_env_vars(it->get<std::string>()));
        output.value().erase(it);
      }
    }
  }
  for (const auto& other : envvars::named_env_vars_of(rest)) place.erase(other);
  return place;
}

std::set<std::string> _without(std::set<std::string> names, const std::set<std::string>& left_out) {
  for (const auto& n : left_out) names.erase(n);
  return names;
}

// Tells the process's mask what a profiles file holds secret: its outputs' secrets as rendered,
// and the values of the variables it reads, but those it reads only for where an output connects
// (a host, a port, a database): a connection error names them, and they are no secrets (a secret
// variable among them, secrets::is_secret_variable, is still masked).
void _remember_profile_secrets(const ProfilesFile& file) {
  std::vector<std::string> values;
  if (file.rendered.is_object()) {
    for (const auto& [name, profile] : file.rendered.items()) {
      const Value outputs = member(profile, "outputs");
      if (!outputs.is_object()) continue;
      for (const auto& [output_name, output] : outputs.items()) {
        _secret_members(output, values);
        // An output whose two names of its password disagree keeps both as written.
        if (!output.is_object() || !member(output, "type").is_string()) continue;
        for (const auto& names : envvars::output_key_aliases(output["type"].get<std::string>())) {
          if (!secrets::is_secret_key(names.key)) continue;
          for (const auto& alias : names.aliases)
            if (const Value& v = member(output, alias); v.is_string() || v.is_number()) {
              const std::string text = text_form(v);
              if (text.find("{{") == std::string::npos) values.push_back(text);
            }
        }
      }
    }
  }
  secrets::remember_secret_values(values);
  const envvars::EnvVarReads reads = envvars::env_var_reads_of(file.doc);
  const std::set<std::string> named = _without(reads.named, _place_only_env_vars(file.doc));
  if (!named.empty() || reads.unnamed) secrets::remember_environment(named, {}, reads.unnamed);
}

}  // namespace

ProfilesFile read_profiles_checked(const std::string& path) {
  ProfilesFile file;
  file.path = path;
  const std::string text = read_project_text_checked(path, MAX_YAML_FILE_BYTES);
  try {
    file.doc = load_yaml(text);
  } catch (const YamlError& e) {
    throw ProfilesYamlError(path, e.what());
  }
  file.rendered = file.doc;
  if (file.rendered.is_object()) _render_profiles(file);
  _remember_profile_secrets(file);
  return file;
}

namespace {

// The files whose Jinja dbt renders, or that say which variables a package reads.
bool _jinja_file(const std::string& name) {
  static const std::vector<std::string> EXTENSIONS = {".sql", ".yml", ".yaml", ".md", ".py", ".jinja", ".jinja2"};
  const std::string lower = text::ascii_lower(name);
  return std::any_of(EXTENSIONS.begin(), EXTENSIONS.end(), [&](const std::string& e) { return lower.ends_with(e); });
}

// What one file's text reads of the environment: the names as it stands, and for YAML also as YAML
// unquotes its strings; whether it reads one whose name cannot be told, judged of the Jinja dbt
// renders (a YAML file's strings once unquoted, where "''" no longer stands inside a call).
envvars::EnvVarReads _file_env_vars(const std::string& name, const std::string& text) {
  if (text.find("env_var") == std::string::npos) return {};
  const std::string lower = text::ascii_lower(name);
  if (lower.ends_with(".yml") || lower.ends_with(".yaml")) {
    try {
      envvars::EnvVarReads reads = envvars::env_var_reads_of(load_yaml(text));
      reads.named.merge(envvars::named_env_vars(text));
      return reads;
    } catch (const YamlError& e) {
      log::get(LOGGER)->debug("{}: read for env_var() as text: {}", name, e.what());
    }
  }
  return envvars::env_var_reads(text);
}

// A var's value, and every scalar inside it, as text; nothing of a value that holds Jinja.
void _var_texts(const Value& value, std::vector<std::string>& out, int depth = 0) {
  if (depth > 64) return;
  if (value.is_array() || value.is_object()) {
    for (const auto& item : value) _var_texts(item, out, depth + 1);
    return;
  }
  if (is_empty(value) || value.is_boolean()) return;
  std::string text = text_form(value);
  if (text.find("{{") == std::string::npos && text.find("{%") == std::string::npos) out.push_back(std::move(text));
}

// (name, values) of each secret var of `vars`, a package's own vars included.
void _secret_vars(const Value& vars, const std::function<void(const std::string&, std::vector<std::string>)>& found,
                  bool nested = false) {
  if (!vars.is_object()) return;
  for (const auto& [name, value] : vars.items()) {
    const bool named_secret = secrets::is_secret_like(name);
    if (value.is_object() && !nested && !named_secret) {
      _secret_vars(value, found, true);  // a package's vars stand in a mapping under its name
      continue;
    }
    std::vector<std::string> texts;
    _var_texts(value, texts);
    const bool shaped =
        std::any_of(texts.begin(), texts.end(), [](const std::string& t) { return secrets::mask_shapes(t) != t; });
    if ((named_secret || shaped) && !texts.empty()) found(name, std::move(texts));
  }
}

}  // namespace

envvars::EnvVarReads project_env_vars(const std::string& project_dir) {
  envvars::EnvVarReads names;
  std::size_t files_read = 0;
  const auto scan = [&](const std::string& root) {
    if (!paths::is_dir(root)) return;
    paths::walk(root, [&](paths::WalkStep& step) {
      std::erase_if(step.dirs, [](const std::string& d) { return PROJECT_SKIP_DIRS.count(d) != 0; });
      for (const std::string& f : step.files) {
        if (!_jinja_file(f) || files_read >= MAX_ENV_SCAN_FILES) continue;
        ++files_read;
        const std::optional<std::string> held = files::try_read_regular_text(paths::join(step.dir, f));
        if (held) names.merge(_file_env_vars(f, text::decode_utf8(*held)));
      }
    });
  };
  scan(project_dir);
  // The packages a compile renders too, wherever dbt_project.yml installs them.
  std::string packages = nonempty_text(member(read_siteprefs(project_dir), "packages-install-path"));
  if (packages.empty()) packages = "dbt_packages";
  const std::string installed = paths::join(project_dir, packages);
  if (paths::is_within(installed, project_dir) && paths::realpath(installed) != paths::realpath(project_dir))
    scan(installed);
  return names;
}

std::vector<std::string> secret_var_values(const Value& vars) {
  std::vector<std::string> out;
  _secret_vars(vars, [&](const std::string&, std::vector<std::string> values) {
    out.insert(out.end(), values.begin(), values.end());
  });
  return out;
}

std::set<std::string> secret_var_names(const Value& vars) {
  std::set<std::string> out;
  _secret_vars(vars, [&](const std::string& name, const std::vector<std::string>&) { out.insert(name); });
  return out;
}

std::set<std::string> remember_settings_secrets(const std::string& project_dir,
                                                const std::optional<std::string>& profiles_dir,
                                                const std::optional<std::string>& vars) {
  const std::set<std::string> named = settings_env_vars(project_dir, profiles_dir);
  try {
    const envvars::EnvVarReads read = project_env_vars(project_dir);
    const std::string path = resolve_profiles_path(project_dir, profiles_dir);
    std::optional<ProfilesFile> profiles;
    try {
      if (paths::is_file(path)) profiles = read_profiles_checked(path);
    } catch (const std::exception& e) {
      // The verb reads the profile itself and says what is wrong with it; every variable the
      // settings read stays masked meanwhile.
      log::get(LOGGER)->debug("profiles' secrets not read: {}", e.what());
    }
    // Where an output connects is no secret on the console, unless dbt_project.yml reads it too.
    std::set<std::string> place = profiles ? _place_only_env_vars(profiles->doc) : std::set<std::string>{};
    if (!place.empty()) {
      const std::optional<std::string> project =
          files::try_read_regular_text(paths::join(project_dir, "dbt_project.yml"));
      if (project)
        for (const auto& n : _settings_text_env_vars(text::universal_newlines(text::decode_utf8(*project))))
          place.erase(n);
    }
    secrets::remember_environment(_without(named, place), _without(read.named, place), read.unnamed);
    secrets::remember_secret_values(secret_var_values(member(read_siteprefs(project_dir), "vars")));
  } catch (const std::exception& e) {
    // The verb reads the settings itself and says what is wrong with them.
    log::get(LOGGER)->debug("settings' secrets not read: {}", e.what());
  }
  if (vars && !vars->empty()) {
    try {
      secrets::remember_secret_values(secret_var_values(load_yaml(*vars)));
    } catch (const YamlError& e) {
      // dbt says what is wrong with the flag.
      log::get(LOGGER)->debug("--vars not read for secrets: {}", e.what());
    }
  }
  return named;
}

std::optional<std::string> profile_target(const Value& profile, const std::string& profile_name,
                                          const std::string& profiles_path) {
  if (!profile.is_object()) return std::nullopt;
  const auto it = profile.find("target");
  if (it == profile.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    throw ProfileTargetError("the target of profile '" + profile_name + "' in " + profiles_path +
                             " must be text, not " + text_form(*it));
  }
  try {
    return envvars::render_env_var(it->get<std::string>());
  } catch (const envvars::UnrenderableValue& e) {
    throw ProfileTargetError(profiles_path + ": cannot render the target of profile '" + profile_name + "': " + e.why);
  }
}

std::optional<std::string> default_target(const std::string& project_dir,
                                          const std::optional<std::string>& profiles_dir,
                                          const std::string& profile_name) {
  std::optional<std::string> dir = profiles_dir;
  if (dir && dir->empty()) dir.reset();
  const std::string path = resolve_profiles_path(project_dir, dir);
  if (!paths::exists(path)) return std::nullopt;
  return default_target(read_profiles_checked(path), profile_name);
}

std::optional<std::string> default_target(const ProfilesFile& profiles, const std::string& profile_name) {
  const Value& doc = profiles.doc;
  if (is_empty(doc)) return std::nullopt;
  if (!doc.is_object()) throw Error(profiles.path + " must hold a mapping of profiles");
  const auto entry = doc.find(profile_name);
  if (entry == doc.end()) return std::nullopt;
  return profile_target(*entry, profile_name, profiles.path);
}

std::string output_schema(const Value& output, const std::optional<std::string>& type) {
  if (output.is_object()) {
    const auto it = output.find("schema");
    if (it != output.end() && !it->is_null()) {
      std::string schema = text_form(*it);
      if (!schema.empty()) return schema;
    }
  }
  std::string engine;
  if (type) {
    engine = *type;
  } else if (output.is_object()) {
    const auto it = output.find("type");
    if (it != output.end() && it->is_string()) engine = it->get<std::string>();
  }
  engine = text::ascii_lower(engine);
  return engine == "duckdb" || engine == "sqlite" ? "main" : "public";
}

std::string default_column_casing(std::string_view engine, bool quote_columns) {
  const std::string e = text::ascii_lower(std::string(engine));
  if (e == "duckdb" || e == "sqlite") return "source";
  if (e == "postgres" || e == "redshift") return quote_columns ? "source" : "lower";
  return "snake";
}

namespace {

struct ProjectFolders {
  const char* key;
  const char* old_key;  // its name before dbt 1.0, "" when it had none
  const char* fallback;
};

// clang-format off
const ProjectFolders PROJECT_FOLDERS[] = {
    {"model-paths", "source-paths", "models"},
    {"seed-paths", "data-paths", "seeds"},
    {"snapshot-paths", "", "snapshots"},
    {"analysis-paths", "", "analyses"},
    {"macro-paths", "", "macros"},
    {"test-paths", "", "tests"},
};
// clang-format on

const ProjectFolders* folders_of(std::string_view key) {
  for (const auto& f : PROJECT_FOLDERS)
    if (key == f.key) return &f;
  return nullptr;
}

}  // namespace

std::string project_paths_key(const Value& project, std::string_view key) {
  const ProjectFolders* f = folders_of(key);
  if (!is_empty(member(project, std::string(key)))) return std::string(key);
  if (f && *f->old_key && !is_empty(member(project, f->old_key))) return f->old_key;
  return "";
}

std::vector<std::string> project_paths(const Value& project, std::string_view key) {
  const ProjectFolders* f = folders_of(key);
  std::vector<std::string> out;
  const std::string used = project_paths_key(project, key);
  if (!used.empty()) {
    const Value& listed = member(project, used);
    if (listed.is_array()) {
      for (const auto& item : listed)
        if (!is_empty(item)) out.push_back(value_text(item));
    } else {
      out.push_back(value_text(listed));
    }
  }
  if (out.empty() && f) out.emplace_back(f->fallback);
  return out;
}

std::optional<std::string> named_project_dir() {
  const char* env = std::getenv("DBT_PROJECT_DIR");
  if (env == nullptr || *env == '\0') return std::nullopt;
  return std::string(env);
}

std::string find_project_dir(const std::optional<std::string>& named) {
  if (named && !named->empty()) return *named;
  if (auto variable = named_project_dir()) return *variable;
  const auto found = paths::find_upward(".", "dbt_project.yml");
  if (!found || *found == paths::abspath(".")) return ".";
  return *found;
}

std::vector<std::string> enter_project_folder(const std::vector<std::string>& args) {
  for (const std::string& a : args)
    if (a == "--project-dir" || a.starts_with("--project-dir=")) return args;
  // A folder DBT_PROJECT_DIR names is the project as typed, from where the user stands, as dbt
  // (which reads the same variable) takes it too.
  if (named_project_dir()) return args;
  const std::string project = find_project_dir();
  if (project == ".") return args;
  const std::string here = paths::abspath(".");
  std::vector<std::string> out = args;
  static const std::vector<std::string> FOLDER_FLAGS = {"--profiles-dir", "--state", "--defer-state", "--log-path"};
  for (std::size_t i = 0; i < out.size(); ++i)
    for (const std::string& flag : FOLDER_FLAGS) {
      std::string* value = nullptr;
      std::size_t at = 0;
      if (out[i] == flag && i + 1 < out.size()) {
        value = &out[++i];
      } else if (out[i].starts_with(flag + "=")) {
        value = &out[i];
        at = flag.size() + 1;
      } else {
        continue;
      }
      const std::string named = value->substr(at);
      if (!named.empty() && !named.starts_with("/") && !named.starts_with("~"))
        value->replace(at, std::string::npos, paths::normpath(paths::join(here, named)));
      break;
    }
  if (::chdir(project.c_str()) != 0)
    throw Error("cannot work from the project's folder " + project + ": " + std::strerror(errno));
  return out;
}

std::string dbt_target_path(const std::string& project_dir, const std::optional<std::string>& target_path) {
  std::string folder = target_path.value_or("");
  if (folder.empty())
    if (const char* env = std::getenv("DBT_TARGET_PATH")) folder = env;
  if (folder.empty()) {
    const Value project = read_siteprefs(project_dir);
    const Value& configured = member(project, "target-path");
    if (configured.is_string()) {
      folder = configured.get<std::string>();
      // dbt renders the project's own values: a folder named through env_var() is the one it writes.
      if (folder.find("{{") != std::string::npos) {
        try {
          folder = envvars::render_env_var(folder);
        } catch (const std::exception& e) {
          log::get(LOGGER)->debug("target-path of {}/dbt_project.yml not rendered: {}", project_dir, e.what());
        }
      }
    }
  }
  if (folder.empty()) folder = "target";
  const std::string project = paths::abspath(project_dir.empty() ? std::string(".") : project_dir);
  return paths::normpath(folder.front() == '/' ? folder : paths::join(project, folder));
}

std::string dbt_log_path(const std::string& project_dir, const std::optional<std::string>& log_path) {
  std::string folder = log_path.value_or("");
  if (folder.empty())
    if (const char* env = std::getenv("DBT_LOG_PATH")) folder = env;
  if (!folder.empty()) return paths::normpath(paths::abspath(folder));
  const Value project_file = read_siteprefs(project_dir);
  const Value& configured = member(project_file, "log-path");
  if (configured.is_string()) folder = configured.get<std::string>();
  if (folder.empty()) folder = "logs";
  const std::string project = paths::abspath(project_dir.empty() ? std::string(".") : project_dir);
  return paths::normpath(folder.front() == '/' ? folder : paths::join(project, folder));
}

std::string shown_path(const std::string& project_dir, const std::string& path) {
  const std::string project = paths::normpath(paths::abspath(project_dir.empty() ? std::string(".") : project_dir));
  const std::string full = paths::normpath(paths::abspath(path));
  if (text::starts_with(full, project + "/")) return full.substr(project.size() + 1);
  return full;
}

Value read_siteprefs(const std::string& project_dir) { return _read_yaml_mapping(project_dir, "dbt_project.yml"); }

Value read_dbt_project_checked(const std::string& project_dir) {
  return _read_yaml_checked(paths::join(project_dir, "dbt_project.yml"));
}

Value read_siteprefs_checked(const std::string& project_dir) {
  return _read_yaml_mapping_checked(project_dir, "dbt_project.yml");
}

Value read_qel_siteprefs_checked(const std::string& project_dir) {
  const std::string path = paths::join(project_dir, "qel_project.yml");
  if (!paths::lexists(path)) return Value::object();
  Value doc = _read_yaml_checked(path);
  if (doc.is_object()) return doc;
  if (doc.is_null()) return Value::object();
  // A list, a number or plain text holds no setting: read as none, the file's safe defaults
  // (telemetry, AI) would be lost without a word, and a repair appending keys would leave two
  // documents.
  throw errors::InvalidValue(path + ": must hold a mapping of settings (key: value lines), not " + _shape_of(doc));
}

Value read_qel_siteprefs(const std::string& project_dir) { return _read_yaml_mapping(project_dir, "qel_project.yml"); }

namespace detail {

void walk_for_qel_keys(const Value& node, const std::string& trail, std::vector<Finding>& found) {
  if (!node.is_object()) return;
  for (const auto& [key, value] : node.items()) {
    std::string where = trail.empty() ? key : trail + "." + key;
    if (auto owned = _owned_key(key)) {
      found.emplace_back(*owned, where);
      continue;
    }
    walk_for_qel_keys(value, where, found);
  }
}

}  // namespace detail

std::vector<Finding> find_qel_keys_in_dbt_project(const std::string& project_dir) {
  const Value doc = read_siteprefs(project_dir);
  std::vector<Finding> found;
  for (const auto& [key, value] : doc.items()) {
    if (auto owned = _owned_key(key)) found.emplace_back(*owned, key);
  }
  static const Value absent;
  for (const auto& name : detail::CONFIG_SUBTREES) {
    auto it = doc.find(name);
    detail::walk_for_qel_keys(it == doc.end() ? absent : *it, name, found);
  }
  return found;
}

std::string format_misplaced_qel_keys(const std::vector<Finding>& findings, const std::string& project_dir) {
  std::vector<std::string> lines;
  lines.push_back("Configuration Error in dbt_project.yml (" + paths::join(project_dir, "dbt_project.yml") + ")");
  for (const auto& [key, where] : findings) lines.push_back("  '" + key + "' is a QEL setting, found at: " + where);
  lines.push_back("  dbt_project.yml is byte-pure dbt and QEL never reads its own keys from it (ruling 83).");
  lines.push_back(
      "  Move it to qel_project.yml beside it \u2014 one flat key at the top level of QEL's own "
      "project file:");
  lines.push_back("");
  lines.push_back("      # qel_project.yml");
  lines.push_back("      " + (findings.empty() ? std::string() : findings.front().first) + ": <value>");
  lines.push_back("");
  lines.push_back(
      "  Left in dbt_project.yml the key is not ignored \u2014 dbt's own config inheritance merges "
      "it into every model, which is exactly the silent behaviour this refusal removes.");
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

void check_dbt_project_has_no_qel_keys(const std::string& project_dir) {
  auto findings = find_qel_keys_in_dbt_project(project_dir);
  if (findings.empty()) return;
  throw MisplacedQELKeyError(format_misplaced_qel_keys(findings, project_dir));
}

}  // namespace qel::utils::siteprefs
