#include "qel/metadata/builder.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

#include "qel/core/envvars.hpp"
#include "qel/core/files.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/scratch.hpp"
#include "qel/core/secrets.hpp"
#include "qel/core/text.hpp"
#include "qel/core/threads.hpp"
#include "qel/metadata/store.hpp"
#include "qel/utils/environment.hpp"
#include "qel/utils/origintag.hpp"
#include "qel/utils/siteprefs.hpp"

extern char** environ;

namespace qel::metadata::builder {

namespace {

// "db.schema.table" of the parts that are not empty.
std::string dotted(const std::string& database, const std::string& schema, const std::string& table) {
  std::vector<std::string> parts;
  for (const std::string* part : {&database, &schema, &table})
    if (!part->empty()) parts.push_back(*part);
  return text::join(parts, ".");
}

// The manifest's source node `source_name`.`table`, or null.
const Value* find_source(const Value& manifest, const std::string& source_name, const std::string& table) {
  const Value& sources = member(manifest, "sources");
  if (!sources.is_object()) return nullptr;
  for (const auto& [uid, node] : sources.items()) {
    if (value_text(member(node, "source_name")) == source_name && value_text(member(node, "name")) == table)
      return &node;
  }
  return nullptr;
}

bool same_name(const std::string& a, const std::string& b) { return text::lower(a) == text::lower(b); }

}  // namespace

std::string UniqueKeyAnswer::relation() const { return dotted(database, schema, table); }

std::string UniqueKeyAnswer::comment() const {
  if (!known) return "";
  std::string body = "unique_key " + repr_text(unique_key) +
                     " is the primary key that the metadata store (.qel/metadata.duckdb) recorded for " + connection +
                     " " + relation();
  // One line, and nothing in a recorded name can close the comment early.
  body = text::replace_all(text::replace_all(text::replace_all(body, "\r", " "), "\n", " "), "#}", "# }");
  return "{# " + body + " #}";
}

UniqueKeyAnswer unique_key_for_source(const std::string& project_dir, utils::project_index::ToolIndex& index,
                                      const std::string& source) {
  UniqueKeyAnswer answer;
  const std::string wanted = text::strip(source);
  const std::size_t dot = wanted.find('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == wanted.size()) {
    answer.reason = "source '" + wanted + "' is not of the form source_name.table_name";
    return answer;
  }
  const std::string source_name = wanted.substr(0, dot);
  const std::string table_name = wanted.substr(dot + 1);

  index.refresh();
  const auto manifest = index.manifest();
  if (!manifest) {
    answer.reason = "no manifest (target/manifest.json) to find source '" + wanted + "' in — parse the project first";
    return answer;
  }
  const Value* node = find_source(*manifest, source_name, table_name);
  if (!node) {
    answer.reason = "no source '" + wanted + "' in the project's manifest";
    return answer;
  }
  std::string connection = utils::origintag::source_connection(*node).value_or("");
  if (connection.empty())
    connection = utils::siteprefs::default_target(project_dir, index.profiles_dir, index.profile_name).value_or("");
  if (connection.empty()) {
    answer.reason = "source '" + wanted + "' has no meta.connection and the profile names no default target";
    return answer;
  }
  const std::string database = nonempty_text(member(*node, "database"));
  const std::string schema = nonempty_text(member(*node, "schema"));
  std::string identifier = nonempty_text(member(*node, "identifier"));
  if (identifier.empty()) identifier = table_name;
  const std::string where = connection + " " + dotted(database, schema, identifier);

  const store::MetadataStore meta(project_dir);
  if (!meta.exists()) {
    answer.reason = "no metadata store (.qel/metadata.duckdb) yet, so no primary key is recorded for " + where;
    return answer;
  }
  for (const Value& row : meta.current(connection)) {
    const std::string rec_table = nonempty_text(member(row, "table"));
    const std::string rec_schema = nonempty_text(member(row, "schema"));
    const std::string rec_database = nonempty_text(member(row, "database"));
    if (!same_name(rec_table, identifier) || !same_name(rec_schema, schema)) continue;
    if (!rec_database.empty() && !database.empty() && !same_name(rec_database, database)) continue;
    const std::vector<std::string> key = meta.pk_for(connection, rec_schema, rec_table, member(row, "database"));
    if (key.empty()) {
      answer.reason = "the metadata store records no primary key for " + where;
      return answer;
    }
    answer.known = true;
    answer.unique_key = key.size() == 1 ? Value(key.front()) : Value(key);
    answer.connection = connection;
    answer.database = rec_database;
    answer.schema = rec_schema;
    answer.table = rec_table;
    return answer;
  }
  answer.reason = "the metadata store has not captured " + where;
  return answer;
}

// ------------------------------------------------------------------ provenance

namespace {

// Where the "}}" that closes the first config block ends, or npos.
std::size_t config_block_end(const std::string& content) {
  const std::size_t start = content.find("config(");
  if (start == std::string::npos) return std::string::npos;
  int depth = 0;
  char quote = 0;
  for (std::size_t i = start + 6; i < content.size(); ++i) {
    const char c = content[i];
    if (quote) {
      if (c == '\\')
        ++i;
      else if (c == quote)
        quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth == 0) {
      const std::size_t close = content.find("}}", i + 1);
      return close == std::string::npos ? close : close + 2;
    }
  }
  return std::string::npos;
}

}  // namespace

std::string place_provenance(const std::string& content, const std::string& prov) {
  if (text::strip(prov).empty()) return content;
  const std::size_t end = config_block_end(content);
  if (end == std::string::npos) return prov + "\n" + content;
  const std::string rest = content.substr(end);
  const std::string nl = text::starts_with(rest, "\r\n") ? "\r\n" : "\n";
  std::string out = content.substr(0, end) + nl + prov;
  if (!text::starts_with(rest, nl)) out += nl;
  return out + rest;
}

// ------------------------------------------------------------------ verification

namespace {

void link_to(const std::string& target, const std::string& link) {
  if (::symlink(target.c_str(), link.c_str()) != 0) throw Error(link + ": " + errno_text(errno));
}

// A folder in `mirror` for each folder under `from` (those the walks of the user's files skip left
// out), and a link to each of its files, so that dbt finds the tree where it looks and every
// folder it resolves lies inside the mirror.
void mirror_tree(const std::string& from, const std::string& mirror) {
  const auto& skip = utils::siteprefs::PROJECT_SKIP_DIRS;
  paths::make_dirs(mirror, 0700);
  paths::walk(from, [&](paths::WalkStep& step) {
    const std::string rel = step.dir == from ? "" : paths::relpath(step.dir, from);
    const std::string into = rel.empty() ? mirror : paths::join(mirror, rel);
    std::erase_if(step.dirs, [&](const std::string& d) { return skip.count(d) != 0; });
    for (const std::string& d : step.dirs) paths::make_dirs(paths::join(into, d), 0700);
    for (const std::string& f : step.files) link_to(paths::join(step.dir, f), paths::join(into, f));
  });
}

// The project's folders and a link to each of its files, and its installed packages the same way
// (dbt reads them on a parse, where they are installed: a link to the packages' folder would lead
// outside the mirror).
void build_mirror(const std::string& root, const std::string& mirror) {
  mirror_tree(root, mirror);
  std::string packages = nonempty_text(member(utils::siteprefs::read_siteprefs(root), "packages-install-path"));
  if (packages.empty()) packages = "dbt_packages";
  const std::string installed = paths::normpath(paths::join(root, packages));
  if (!paths::is_dir(installed) || !paths::is_within(installed, root) ||
      paths::realpath(installed) == paths::realpath(root))
    return;
  const std::string rel = paths::relpath(paths::realpath(installed), paths::realpath(root));
  // A folder the project's walk mirrored already (one no skipped name leads to) is there.
  if (!paths::lexists(paths::join(mirror, rel))) mirror_tree(installed, paths::join(mirror, rel));
}

// A stand-in for a variable's value that keeps what the settings may need of it: a whole number
// stays a whole number of as many digits, a decimal a decimal, a truth word the same word (one bit,
// no secret); any other text becomes one fixed word.
std::string placeholder_of(std::string_view value) {
  std::size_t i = value.size() > 1 && (value[0] == '-' || value[0] == '+') ? 1 : 0;
  const std::string_view digits = value.substr(i);
  const auto all_digits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (all_digits(digits)) return std::string(digits.size(), '1');
  const std::size_t dot = digits.find('.');
  if (dot != std::string_view::npos && all_digits(digits.substr(dot + 1)) &&
      (dot == 0 || all_digits(digits.substr(0, dot))))
    return "1.5";
  static const std::set<std::string> TRUTH = {"true", "false", "yes", "no", "on", "off"};
  if (TRUTH.count(text::ascii_lower(value))) return std::string(value);
  return "qel_placeholder";
}

// The variables a verifying parse may see: what any program needs to run and dbt's variables that
// name folders (secrets::is_plain_variable), with their values; those the project's settings read
// (`named`), those any file of the project, its packages or the candidate reads through env_var()
// (`read`: every variable when one reads a name that is no plain literal), and every secret-like
// one hold a placeholder of the same kind instead of their value, so the parse finds each
// variable it reads, as the project's own parse does, and no expression of the candidate (the
// value reversed, upper-cased, spelled out) can carry a token into a message of the parse. Any
// other variable is left out.
std::map<std::string, std::string> verify_environment(const std::set<std::string>& named,
                                                      const envvars::EnvVarReads& read, const std::string& cwd) {
  std::map<std::string, std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view pair(*entry);
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    const std::string name(pair.substr(0, eq));
    const std::string_view value = pair.substr(eq + 1);
    const bool secret = secrets::is_secret_variable(name, value);
    if (secrets::is_plain_variable(name) && !secret)
      env[name] = value;
    else if (named.count(name) || read.named.count(name) || secret ||
             (read.unnamed && name != "PWD" && name != "OLDPWD"))
      env[name] = placeholder_of(value);
  }
  env["PWD"] = cwd;
  return env;
}

// The lines of dbt's output from its error on ("Encountered an error:" and what follows), else
// every line.
std::string error_lines(const std::string& output) {
  const std::vector<std::string> lines = text::splitlines(output);
  std::size_t from = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("Encountered an error") != std::string::npos) {
      from = i + 1;
      break;
    }
  }
  std::vector<std::string> kept(lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end());
  return text::strip(text::join(kept, "\n"));
}

}  // namespace

Verdict verify_candidate(const std::string& project_dir, const std::string& path, const std::string& content,
                         const std::optional<std::string>& profiles_dir) {
  const std::string rel = paths::normpath(path);
  if (rel.empty() || rel == "." || rel.starts_with("/") || rel == ".." || rel.starts_with("../"))
    throw std::invalid_argument("the candidate's path '" + path + "' is not inside the project");
  Verdict verdict;
  verdict.content = content;
  auto skipped = [&](const std::string& reason) {
    verdict.skipped = "not verified: " + reason;
    return verdict;
  };

  const std::string root = paths::abspath(project_dir);
  const std::string profiles =
      paths::abspath(profiles_dir && !profiles_dir->empty()
                         ? *profiles_dir
                         : paths::dirname(utils::siteprefs::resolve_profiles_path(root, std::nullopt)));
  std::vector<std::string> cmd;
  try {
    cmd = utils::environment::dbt_cmd();
  } catch (const std::exception& e) {
    return skipped(e.what());
  }
  // dbt runs in the mirror: a program named relative to here must still be found.
  if (!cmd.empty() && cmd.front().find('/') != std::string::npos) cmd.front() = paths::abspath(cmd.front());

  std::unique_ptr<files::ScratchDir> scratch;
  std::string mirror;
  try {
    scratch = std::make_unique<files::ScratchDir>(paths::join(root, ".qel", "tmp"), "verify-");
    mirror = scratch->path();
    build_mirror(root, mirror);
    // The folders on the way are the mirror's own; a link among them (the user's linked folder)
    // would carry the candidate into the user's files.
    std::string folder = mirror;
    const std::vector<std::string> parts = text::split(rel, "/");
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      folder = paths::join(folder, parts[i]);
      if (paths::is_link(folder))
        return skipped("the folder of '" + rel + "' is a link in the project, which the check cannot copy");
      if (!paths::lexists(folder)) paths::make_dirs(folder, 0700);
    }
    files::write_atomic(paths::join(mirror, rel), content);
  } catch (const Error& e) {
    return skipped("no scratch copy of the project: " + std::string(e.what()));
  }
  const std::set<std::string> named = utils::siteprefs::settings_env_vars(root, profiles);
  // What the project, its packages and the candidate read, as they stand in the mirror.
  const envvars::EnvVarReads read = utils::siteprefs::project_env_vars(mirror);
  const secrets::EnvironmentMask environment_values(named);
  auto in_project_words = [&](std::string text) {
    text = text::replace_all(text, paths::realpath(mirror), root);
    return environment_values.in_text(secrets::mask_secrets(text::replace_all(text, mirror, root)));
  };

  cmd.insert(cmd.end(), {"parse", "--project-dir", mirror, "--profiles-dir", profiles});
  // The profile's `target:` may read a variable, which the parse sees as a placeholder: the
  // default target is named here, as the real environment gives it.
  try {
    const Value cfg = utils::siteprefs::read_siteprefs(root);
    std::string profile = nonempty_text(member(cfg, "profile"));
    if (profile.empty()) profile = nonempty_text(member(cfg, "name"));
    if (const auto target = utils::siteprefs::default_target(root, profiles, profile); target && !target->empty())
      cmd.insert(cmd.end(), {"--target", *target});
  } catch (const std::exception& e) {
    // dbt's own parse says what is wrong with the settings.
    log::get("qel.metadata.builder")->debug("no --target from the settings, dbt picks its own: {}", e.what());
  }
  process::Result run;
  try {
    run = utils::environment::run_captured(cmd, VERIFY_TIMEOUT_S, mirror, verify_environment(named, read, mirror));
  } catch (const threads::DeadlineReached&) {
    throw;  // the work the check served is over: no verdict, so nothing is proposed unverified
  } catch (const Error& e) {
    return skipped(in_project_words(e.what()));
  }
  if (run.code == 0) {
    verdict.ok = true;
    verdict.message = "parsed cleanly against this project";
    return verdict;
  }
  std::string lines = error_lines(run.out + (run.out.empty() || run.out.ends_with("\n") ? "" : "\n") + run.err);
  if (lines.empty()) lines = "dbt parse failed with exit code " + std::to_string(run.code);
  verdict.message = text::cut(in_project_words(lines), VERIFY_MESSAGE_CHARS);
  return verdict;
}

}  // namespace qel::metadata::builder
