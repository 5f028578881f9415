/*
 * Scaffolds a project folder and gives it a DuckDB profile. init_cli derives the project's name
 * and folder from its argument or the current folder, refuses a folder that already holds a
 * project (or a named one that is not empty), has detail::scaffold write the starter files from
 * the templates below, and then merges a profile of that name into profiles.yml. The merge returns
 * a MergeOutcome whose `elsewhere` is set when an existing profile does not point at the project's
 * own database file; the README and the closing message are worded from it, which is why the merge
 * follows the scaffold.
 */
#include "qel/cli/init.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "qel/core/args.hpp"
#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/shell_words.hpp"
#include "qel/core/text.hpp"
#include "qel/core/value.hpp"
#include "qel/core/yaml.hpp"
#include "qel/integration/linkwright.hpp"
#include "qel/utils/siteprefs.hpp"

namespace qel::cli::init {

// fill() puts the project's name in for each {name}. The name comes from sanitize(), which leaves
// only a-z, 0-9 and "_", so it cannot close the quotes around it. The profile named here must be
// the one the merge adds or finds in profiles.yml; both get the same name.
const std::string PROJECT_YML = R"QEL(# {name} — a QEL project (dbt-compatible)
name: '{name}'
version: '1.0.0'
profile: '{name}'

model-paths: ["models"]
seed-paths: ["seeds"]
test-paths: ["tests"]
macro-paths: ["macros"]

target-path: "target"
clean-targets: ["target", "dbt_packages"]

models:
  {name}:
    +materialized: view

# QEL's disclosed telemetry is the ONE channel: dbt's own anonymous
# usage stats stay off (spec 013).
flags:
  send_anonymous_usage_stats: false
)QEL";

// Only the title line holds {name}; the settings are the same in every scaffold, so each new
// project starts with suite_port 46100 until someone edits it.
const std::string QEL_PROJECT_YML = R"QEL(# {name} — QEL's settings for this project
#
# One flat key per setting, at the top level of this file. This is the
# only place QEL reads its own settings from, and every key here is
# optional — delete one and QEL uses the default shown beside it.
# Keep the file in version control: these are decisions about the
# project, not about the machine it runs on. Machine-local state (the
# port a suite actually took, caches) lives in .qel/ and is ignored.


# federation_direct — where a single-connection model's compute happens
#
#   true  (default)  push the whole query down to the source engine.
#                    No extraction, no staging, no local compute: the
#                    fastest path when one connection can answer the
#                    model by itself.
#   false            extract, compute and load through QEL's federation
#                    engine instead.
#
# false is a choice, not a workaround. A busy production source should
# not be made to do your transformation work — owning a federation
# engine is what lets you take that work off it. And an engine handed
# translated SQL can evaluate it under its own semantics, which is the
# silent-wrong-answer class. Both reasons are about load and
# correctness; that is the physics, not a preference.
#
# This line is the project-wide default. A model that sets
# federation_direct in its own config() always outranks it, and when a
# model does take the compute path the run says WHICH of the two
# decided — so you know which file to edit.
#
# In this build the setting decides for the data tests that `qel test`
# runs on the federation lane: f_table and f_incremental models do not
# run here (`qel run` and `qel build` hand them to dbt).
federation_direct: true


# suite_port — the port `qel serve` opens on
#
# CHANGE THIS FOR EVERY OTHER PROJECT ON THIS MACHINE. The number is
# pinned, so two projects sharing it collide: the second `qel serve`
# is a hard error naming what already holds the port. QEL never
# quietly moves to a free one, because your URLs would move with it.
# 46100-46149 is QEL's range; give each project its own.
#
# A pin lives in version control, so everyone who clones this project
# gets the same URLs — which is the point. Bookmarks, proxy rules and
# API consumers keep working.
suite_port: 46100


# ai_enabled — whether this project may reach a model at all
#
#   true  (default)  the AI features work wherever they are offered.
#   false            nothing leaves this project for AI. Disabled, not
#                    muted: credentials are never even resolved, so
#                    there is no request left to make. Every AI surface
#                    says plainly that it is off rather than failing in
#                    some other shape.
#
# A local decision and only a local decision: no server turns it back
# on.
ai_enabled: true


# telemetry_enabled — QEL's usage telemetry
#
#   true  (default)  metadata only: which commands ran, versions,
#                    outcomes. Never your data, never your SQL, never
#                    your schema or table names.
#   false            honored.
telemetry_enabled: true


# federation_memory_limit — the federation compute's memory cap
#
#   null  (default)  DuckDB's own cap — about 80% of the machine's RAM.
#   "8GB"            a hard cap: past it the compute spills to
#                    .qel/tmp/duckdb instead of taking the machine down.
#
# Chunked first loads (chunk_column / chunk_size on a model) bound the
# extraction and the ingest; this bounds the compute itself. Lower it on
# a shared or small machine, raise it when a wide join spills too often.
federation_memory_limit: null
)QEL";

// Two paragraphs of this text, the one about the default target and the one about the warehouse
// file, are repeated in README_INTRO and README_WAREHOUSE. _readme_text finds them by exact text,
// so a change of wording or line breaks here has to be made there too.
const std::string README = R"QEL(# {name}

A QEL project. DuckDB is the default target — `qel build` works right
now, no warehouse needed:

    qel build

Your warehouse is the `{name}.duckdb` file at the project root — open
it with anything that speaks DuckDB, or explore it live:

    qel serve        # hub + catalog + Chat with Ozmer + Dashboards …

Next steps:

- read `qel_project.yml` once — it holds this project's QEL settings,
  every one of them at its default, each with a note on what that
  default means
- add real connections to your profiles.yml
  (`~/.dbt/profiles.yml`), then declare their tables as sources in
  `models/sources.yml`: by hand, or ask the assistant of `qel serve`
  (Chat with Ozmer), whose `generate_sources` tool proposes the file
  for you to APPLY
- preview those sources with `qel show --inline`, check their freshness
  with `qel source freshness` and test them with `qel test`: each runs
  on the source's own engine. A model that reads or lands on another
  engine (`materialized='f_table'`) does not run in this build: `qel run`
  and `qel build` hand it to dbt, which has no such materialization
- when you outgrow DuckDB: point the profile's `target:` at the new
  output by hand; the default-target models are not translated to its
  dialect, so run `qel compile` and fix what it refuses
)QEL";

// "*.duckdb" covers the warehouse file that the added profile places at the project root, and
// "*.duckdb.wal" the write-ahead log DuckDB keeps beside it.
const std::string GITIGNORE = R"QEL(target/
dbt_packages/
logs/
.qel/
*.duckdb
*.duckdb.wal
)QEL";

// dbt names a seed after its file, so this becomes sample_orders, the name the starter model
// refers to.
const std::string SEED_CSV = R"QEL(id,region,amount
1,north,120.50
2,south,340.00
3,north,88.25
4,west,410.10
5,south,150.75
)QEL";

// Written as it is, without fill(): the double braces are for dbt. With the seed rows, it gives
// north 2 orders and 208.75, south 2 and 490.75, west 1 and 410.10.
const std::string STARTER_MODEL = R"QEL(-- Your first model. The default target is DuckDB, so this (and every
-- model on the default target) is DuckDB SQL — one dialect everywhere.
--
-- When you add real connections to profiles.yml, declare their tables
-- in models/sources.yml (each source names its connection); the
-- assistant of `qel serve` (its generate_sources tool) proposes the
-- sources.yml for you. A model that reads them across engines is a
-- federation model (`materialized='f_table'`), which this build does
-- not run: `qel run` hands it to dbt, which has no such materialization.

select
    region,
    count(*)    as orders,
    sum(amount) as revenue
from {{ ref('sample_orders') }}
group by region
)QEL";

// Only the version line is active. The sample source is commented out, so a new project declares
// no source and builds without any other connection.
const std::string SOURCES_YML = R"QEL(version: 2

# Sources live here. A source names the profiles.yml output it lives on
# in config.meta.connection (meta.connection is read too) — that's how
# federation knows where the data lives; a source without one lives on
# the default target (`qel vetmark` suggests naming it all the same).
# Kick-start this file from any live connection with the assistant of
# `qel serve` (Chat with Ozmer): its generate_sources tool proposes the
# file for you to APPLY.
#
# sources:
#   - name: warehouse
#     config:
#       meta:
#         connection: pg_prod      # a profiles.yml output
#     schema: public
#     tables:
#       - name: orders
)QEL";

// Makes one pass from left to right and copies the text between placeholders, so an inserted name
// is never searched again. For example, "profile: '{name}'" with sales gives "profile: 'sales'".
std::string fill(const std::string& text, const std::string& name) {
  static const std::string placeholder = "{name}";
  std::string out;
  // Room for four names is only a first guess that saves reallocations; the string still grows
  // when there are more.
  out.reserve(text.size() + 4 * name.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t at = text.find(placeholder, pos);
    if (at == std::string::npos) break;
    out.append(text, pos, at - pos);
    out += name;
    pos = at + placeholder.size();
  }
  // What follows the last placeholder, or the whole text when there is none.
  out.append(text, pos, std::string::npos);
  return out;
}

// Makes a project name from free text. For example, " 2024 Sales-DWH! " is stripped, becomes
// "2024_Sales_DWH_", loses the outer underscore, is lowercased and, as it starts with a digit,
// ends as "p_2024_sales_dwh". The result is never empty.
std::string sanitize(const std::string& raw) {
  // Python's str.strip(): Unicode white space at both ends.
  std::string s = text::strip(raw);
  // One underscore per character (code point) outside [A-Za-z0-9_]: runs keep their length.
  static const Regex other("[^A-Za-z0-9_]");
  s = other.sub("_", s);
  const auto first = s.find_first_not_of('_');
  // Nothing but underscores is left of an input such as "---"; the name is emptied here and gets
  // the fallback qel_project below.
  if (first == std::string::npos) {
    s.clear();
  } else {
    // Trims underscores at the ends only: in "_ab_" the first kept character is at 1 and the last
    // at 2, so two are taken. Those inside stay, and "a--b" gives "a__b".
    s = s.substr(first, s.find_last_not_of('_') - first + 1);
  }
  s = text::ascii_lower(s);
  // Checked after the trimming, which can bring a digit to the front: "_1a" becomes "1a" and then
  // "p_1a".
  if (!s.empty() && s[0] >= '0' && s[0] <= '9') s = "p_" + s;
  if (s.empty()) s = "qel_project";
  return s;
}

std::string detail::profiles_dir() {
  const char* env = std::getenv("DBT_PROFILES_DIR");
  // An empty value counts as unset: the merge must never write into the current folder.
  if (env != nullptr && *env != '\0') return env;
  return paths::join(paths::home_dir(), ".dbt");
}

namespace {

// The README's two paragraphs about the default target, as the template writes them for a
// project with its own DuckDB file.
const std::string README_INTRO =
    "A QEL project. DuckDB is the default target — `qel build` works right\nnow, no warehouse needed:\n";
// Still holds {name}, so it has to be filled before it is searched for in the filled README. Its
// text must stay equal to that paragraph of the template, or the replacement finds nothing.
const std::string README_WAREHOUSE =
    "Your warehouse is the `{name}.duckdb` file at the project root — open\n"
    "it with anything that speaks DuckDB, or explore it live:\n";

// Links followed: a profile that names the project folder through a link names its file.
bool same_file(const std::string& a, const std::string& b) {
  // The paths are compared as text first; links are resolved only when the texts differ.
  return paths::normpath(a) == paths::normpath(b) || paths::realpath(a) == paths::realpath(b);
}

// Where the existing profile `name` of `path` lands, when that is not `db_path`; sets the
// outcome's output fields. The profile is read as every verb reads it (env_var rendered, its
// default target), so the words name what the next `qel build` would use.
void describe_existing(const std::string& name, const utils::siteprefs::ProfilesFile& file,
                       const std::string& project_dir, const std::string& db_path, MergeOutcome& outcome) {
  // Each early return below sets `elsewhere` to words that fit into a sentence after "points at".
  // Reaching the end without setting it means that the profile uses the project's own file.
  const std::string& path = file.path;
  const Value& entry = member(file.rendered, name);
  std::optional<std::string> target;
  try {
    target = utils::siteprefs::profile_target(entry, name, path);
  } catch (const std::exception& e) {
    // A profile that cannot be resolved is reported instead of thrown: it belongs to the user, and
    // the project is still created. The output fields stay empty, which later selects the "names
    // no output" wording.
    outcome.elsewhere = std::string("no output it can use (") + e.what() + ")";
    return;
  }
  const Value& outputs = member(entry, "outputs");
  if (!target || target->empty() || !member(outputs, *target).is_object()) {
    // Tells a target that is missing from the outputs, a likely typing error, from no target at
    // all, since the user has to mend them differently.
    outcome.elsewhere = target && !target->empty()
                            ? "no output it can use (its target '" + *target + "' is not among its outputs)"
                            : std::string("no output it can use (it names no target)");
    return;
  }
  const Value& output = member(outputs, *target);
  outcome.output_name = *target;
  // Lowercased so that "DuckDB" and "duckdb" count as the same type.
  outcome.output_type = text::lower(nonempty_text(member(output, "type")));
  if (outcome.output_type != "duckdb") {
    outcome.elsewhere =
        "its '" + *target + "' output, " +
        (outcome.output_type.empty() ? std::string("which names no type") : "a " + outcome.output_type + " connection");
    return;
  }
  // dbt's DuckDB adapter: `path` (else an in-memory database), relative to where dbt runs.
  const std::string written = nonempty_text(member(output, "path"));
  // None of these is a file on disk that could be compared with the project's own, so they count
  // as elsewhere without any path work. An output without a path is dbt's in-memory default.
  if (written.empty() || written == ":memory:" || integration::linkwright::is_motherduck(written)) {
    outcome.elsewhere = "the DuckDB database '" + (written.empty() ? std::string(":memory:") : written) + "'";
    return;
  }
  // A relative path is taken from the project folder: "data/x.duckdb" in /work/sales means
  // /work/sales/data/x.duckdb.
  const std::string where = paths::normpath(paths::join(project_dir, paths::expand_home(written)));
  if (!same_file(where, db_path)) outcome.elsewhere = where;
}

// The starter README of project `name` whose profile uses the warehouse `outcome` describes: the
// template filled, its lines about the warehouse naming the one the profile really uses.
std::string _readme_text(const std::string& name, const MergeOutcome& outcome) {
  std::string text = fill(README, name);
  // With the project's own file, the template is right as it stands.
  if (!outcome.elsewhere) return text;
  const bool duckdb = outcome.output_type == "duckdb";
  // Replaces the first occurrence only, and leaves the text alone when `from` is not in it.
  auto replace = [&](const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
  };
  // With a DuckDB file elsewhere, DuckDB is still the default target, so the introduction stays
  // and only the warehouse paragraph changes.
  if (!duckdb) {
    replace(README_INTRO, outcome.output_name.empty()
                              ? "A QEL project. Its profile '" + name +
                                    "' names no output it can\nuse yet — fix it before `qel build`:\n"
                              : "A QEL project. Its default target is the '" + outcome.output_name +
                                    "' output of profile '" + name + "' — `qel build` builds there:\n");
  }
  const std::string there = duckdb ? "`" + *outcome.elsewhere + "`" : *outcome.elsewhere;
  // The paragraph is filled with the name first, because `text` has already been filled and no
  // longer holds the placeholder.
  replace(fill(README_WAREHOUSE, name), "Your warehouse is not a file of this project: profile '" + name +
                                            "' was already in\n"
                                            "your profiles.yml, and it points at " +
                                            there +
                                            ".\n"
                                            "This project reads and writes that warehouse. To give it one of its\n"
                                            "own, add a profile of another name to your profiles.yml and name it\n"
                                            "in `profile:` of dbt_project.yml, or edit profile '" +
                                            name + "'. Explore it live:\n");
  return text;
}

// Adds a DuckDB profile `name` (output dev, file <project>/<name>.duckdb) as the last profile of
// profiles.yml, keeping a timestamped backup of the old file; an existing profile of that name
// is used as it is, and the outcome says where it points when that is not the project's own
// file. Throws MergeRefused.
MergeOutcome _merge_profile_outcome(const std::string& name, const std::string& project_dir) {
  MergeOutcome outcome;
  const std::string dir = detail::profiles_dir();
  // Made up front, as a machine that has never run dbt may have no such folder and the new file
  // needs one.
  paths::make_dirs(dir);
  const std::string path = paths::join(dir, "profiles.yml");

  // The file as written is what a merge rewrites; the rendered profiles say where one points.
  utils::siteprefs::ProfilesFile file;
  file.path = path;
  file.doc = Value::object();
  const bool existed = paths::lexists(path);
  if (existed) {
    // Builds the exception for the two handlers below to throw, so that each unreadable file leads
    // to the same refusal and is left untouched.
    auto refused = [&](const std::string& why) {
      return MergeRefused(path + " exists but could not be parsed (" + why +
                          ") — fix it first; refusing to rewrite a file I can't read");
    };
    try {
      file = utils::siteprefs::read_profiles_checked(path);
    } catch (const utils::siteprefs::ProfilesYamlError& e) {
      throw refused(e.reason);
    } catch (const Error& e) {
      throw refused(e.what());
    }
    // An empty file holds nothing that could be lost, so it is treated as a mapping without
    // profiles and can take the new one.
    if (is_empty(file.doc)) {
      file.doc = Value::object();
    } else if (!file.doc.is_object()) {
      throw MergeRefused(path + " is not a mapping — refusing to rewrite it");
    }
  }
  // This is the document as written, with its env_var() expressions. Writing back the rendered
  // form would put the variables' values, passwords among them, into the file.
  Value& profiles = file.doc;
  // Absolute, because the path goes into a profiles.yml outside the project: project sales in
  // /work/sales gets /work/sales/sales.duckdb.
  const std::string db_path = paths::join(paths::abspath(project_dir), name + ".duckdb");
  // Nothing is written on this path. The existing profile is only described, so that the caller
  // can tell the user which warehouse the project will share.
  if (profiles.contains(name)) {
    describe_existing(name, file, paths::abspath(project_dir), db_path, outcome);
    if (!outcome.elsewhere) {
      outcome.note = "profile '" + name + "' already exists in " + path + " — using it as-is";
    } else {
      // Kept as it is, but this project does not get a warehouse of its own: a second project of
      // the same name would otherwise seed over, and retract, the first one's tables unawares.
      outcome.note = "profile '" + name + "' already exists in " + path + " and points at " + *outcome.elsewhere +
                     ": this project will read and write that warehouse; rename the project or edit the profile";
    }
    return outcome;
  }

  Value output = Value::object();
  output["type"] = "duckdb";
  output["path"] = db_path;
  output["schema"] = "main";
  output["threads"] = 4;
  Value profile = Value::object();
  // The target has to name a key of "outputs", here the single output dev.
  profile["target"] = "dev";
  profile["outputs"] = Value::object();
  profile["outputs"]["dev"] = std::move(output);
  profiles[name] = std::move(profile);

  // Stays empty when there was no file before, and the note then mentions no backup.
  std::string backup;
  if (existed) {
    // The user's file is rewritten in place after its backup: a linked profiles.yml stays a link
    // to the shared file, and mode and owner stay as they are.
    backup = files::rewrite_in_place(path, dump_yaml(profiles), std::nullopt, /*hyphen=*/true);
  } else {
    // profiles.yml holds credentials: a new file is private.
    files::write_atomic(path, dump_yaml(profiles), static_cast<mode_t>(0600));
  }

  outcome.note = "added profile '" + name + "' (duckdb) to " + path;
  if (!backup.empty()) outcome.note += " (previous kept at " + paths::basename(backup) + ")";
  // Set as describe_existing would set them for this profile, so that init_cli can choose its
  // closing words without knowing whether the profile is new. `elsewhere` stays unset.
  outcome.output_type = "duckdb";
  outcome.output_name = "dev";
  return outcome;
}

}  // namespace

// Gives the caller only the sentence about what happened; init_cli uses the full outcome, which it
// needs for the README.
std::string detail::merge_profile(const std::string& name, const std::string& project_dir) {
  return _merge_profile_outcome(name, project_dir).note;
}

// Returns the starter files written and those left alone, both as paths relative to the project
// and in the order handled. Folders without files are not reported.
std::pair<std::vector<std::string>, std::vector<std::string>> detail::scaffold(const std::string& project_dir,
                                                                               const std::string& name) {
  std::vector<std::string> created;
  std::vector<std::string> kept;
  auto write = [&](const std::string& rel, const std::string& content) {
    const std::string path = paths::join(project_dir, rel);
    // Creates parents such as seeds/ and models/, so the files below can be written in any order.
    paths::make_dirs(paths::dirname(path));
    files::write_atomic(path, content);
    created.push_back(rel);
  };
  // Only dbt_project.yml is ever replaced (the caller refuses a folder that holds one); any
  // other starter file the user already has is theirs and stays exactly as it is.
  auto write_if_absent = [&](const std::string& rel, const std::string& content) {
    if (paths::lexists(paths::join(project_dir, rel))) {
      kept.push_back(rel);
      return;
    }
    write(rel, content);
  };
  // Uses `write` and not `write_if_absent`: this file would be replaced, so a caller has to check
  // for an existing one beforehand, as init_cli does.
  write("dbt_project.yml", fill(PROJECT_YML, name));
  write_if_absent("qel_project.yml", fill(QEL_PROJECT_YML, name));
  write_if_absent(".gitignore", GITIGNORE);
  // Assumes the project's own warehouse, as the profile has not been looked at yet. init_cli
  // rewrites the file after the merge when that proves wrong, but only if it was created here.
  write_if_absent("README.md", fill(README, name));
  write_if_absent("seeds/sample_orders.csv", SEED_CSV);
  write_if_absent("models/revenue_by_region.sql", STARTER_MODEL);
  write_if_absent("models/sources.yml", SOURCES_YML);
  // These match macro-paths and test-paths of dbt_project.yml; they start empty.
  paths::make_dirs(paths::join(project_dir, "macros"));
  paths::make_dirs(paths::join(project_dir, "tests"));
  return {created, kept};
}

// Returns 0 when the project is set up and 1 when it refuses, with the reason on stderr. The
// folder checks come before the first file is written.
int init_cli(const std::vector<std::string>& argv) {
  args::ArgumentParser parser(
      "Scaffold a QEL project with a DuckDB default target — `qel build` works immediately, no "
      "warehouse, no prompts.",
      "qel init");
  parser.add_argument({"name"})
      .nargs(args::OPTIONAL)
      .help(
          "project folder to create; omit to scaffold the current folder in place under its own "
          "name");
  parser.raw_description();
  parser.epilog(
      "Examples:\n"
      "  qel init              # this folder becomes the project\n"
      "  qel init sales_dwh    # creates sales_dwh/ and scaffolds it");
  const args::Namespace ns = parser.parse_args(argv);
  // Empty when no name was given, which from here on means scaffolding in place.
  const std::string typed = ns.str("name");

  std::string project_dir;
  std::string name;
  if (!typed.empty()) {
    // The name is made from the whole typed text and not just its last part: "work/sales" creates
    // the folder work/sales and names the project work_sales.
    name = sanitize(typed);
    project_dir = paths::abspath(typed);
    // A folder that exists but is empty is accepted, so one made beforehand can be named.
    if (paths::is_dir(project_dir) && !std::filesystem::is_empty(project_dir)) {
      std::cerr << "qel init: " << typed << "/ already exists and is not empty\n";
      return 1;
    }
    paths::make_dirs(project_dir);
  } else {
    project_dir = paths::abspath(".");
    // In place, other files are allowed, since scaffold keeps what is there; only an existing
    // dbt_project.yml stops the run below.
    name = sanitize(paths::basename(project_dir));
  }
  if (paths::lexists(paths::join(project_dir, "dbt_project.yml"))) {
    std::cerr << "qel init: dbt_project.yml already exists here — this is already a project\n";
    // A dbt project without qel's settings file: the diagnosis finds it missing and its repair
    // writes the one init would.
    if (!paths::lexists(paths::join(project_dir, "qel_project.yml")))
      std::cerr << "qel init: to add qel to it, `qel vetmark` reports what it lacks and `qel config-fix` writes "
                   "qel_project.yml\n";
    return 1;
  }

  auto [created, kept] = detail::scaffold(project_dir, name);
  MergeOutcome merged;
  try {
    merged = _merge_profile_outcome(name, project_dir);
  } catch (const MergeRefused& e) {
    std::cerr << "qel init: " << e.what() << "\n";
    return 1;
  }
  // The README just written names the warehouse the kept profile really uses.
  if (merged.elsewhere && std::find(created.begin(), created.end(), "README.md") != created.end())
    files::write_atomic(paths::join(project_dir, "README.md"), _readme_text(name, merged));

  std::string out = "Initialized QEL project '" + name + "' in " + (typed.empty() ? "." : typed) + "\n";
  for (const auto& rel : created) out += "  + " + rel + "\n";
  for (const auto& rel : kept) out += "  · " + rel + " was already here — left exactly as you have it\n";
  // The warning sign marks a profile that leads to another warehouse, where a build would change
  // tables this project does not own alone.
  out += (merged.elsewhere ? "  ⚠ " : "  ✓ ") + merged.note + "\n";
  out += "\n";
  // There are three cases: DuckDB, also when its file is elsewhere; another type of output, which
  // is named; and a profile without a usable output, where output_name is empty and the user is
  // told to mend it first.
  if (merged.output_type == "duckdb") {
    out += "Your default target is DuckDB — no warehouse needed:\n";
  } else if (!merged.output_name.empty()) {
    out += "Your default target is the '" + merged.output_name + "' output of profile '" + name + "':\n";
  } else {
    out += "Your profile '" + name + "' names no output to build in yet; fix it, then:\n";
  }
  // A step into the folder is needed only when one was named. The folder is passed through
  // shell_word so that a name with a blank can be pasted as one argument.
  if (!typed.empty()) out += "  cd " + text::shell_word(typed) + "\n";
  out += "  qel build\n";
  std::cout << out << std::flush;
  return 0;
}

}  // namespace qel::cli::init
