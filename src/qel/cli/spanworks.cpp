/*
 * Gives the command-line verbs their shared tools: reading and rewriting argument lists, handing
 * commands to dbt, loading the manifest, previewing data on a connection and adding the runner's
 * state to a compile. Most lookups start from the raw argument list, from which `flag` picks the
 * project, profiles and target settings. pass and land reach dbt through a dispatcher held in one
 * mutex-guarded static, so bind_dispatcher must have run first or they throw. For previews,
 * preview_rows caps the SQL for the connection's engine and `query` runs it, natively for file
 * databases and through sling for the rest.
 */
#include "qel/cli/spanworks.hpp"
#include "qel/cli/spanworks_detail.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "qel/cli/exec_cmd.hpp"
#include "qel/cli/parse.hpp"
#include "qel/cli/run.hpp"
#include "qel/core/files.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/secrets.hpp"
#include "qel/core/text.hpp"
#include "qel/core/timefmt.hpp"
#include "qel/core/yaml.hpp"
#include "qel/federation/dialects.hpp"
#include "qel/federation/haulwright.hpp"
#include "qel/integration/linkwright.hpp"
#include "qel/tasks/model_runner.hpp"
#include "qel/utils/clock.hpp"
#include "qel/utils/environment.hpp"
#include "qel/utils/interrupt.hpp"
#include "qel/utils/live.hpp"
#include "qel/utils/manifest_guard.hpp"
#include "qel/utils/materialization_ledger.hpp"
#include "qel/utils/siteprefs.hpp"

namespace qel::cli::spanworks {

using namespace detail;

namespace {

// Guards the dispatcher below. Holders only copy or replace it and never call into it while
// locked.
std::mutex& dispatcher_lock() {
  static std::mutex m;
  return m;
}
// Its functions are empty until bind_dispatcher fills them; touch it only with dispatcher_lock
// held.
Dispatcher& dispatcher() {
  static Dispatcher d;
  return d;
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

bool is_one_of(const std::string& item, const std::vector<std::string>& names) {
  for (const auto& n : names)
    if (item == n) return true;
  return false;
}

// The name whose "name=" begins `item`, or null.
const std::string* joined_name(const std::string& item, const std::vector<std::string>& names) {
  // The "=" belongs to the comparison, so "--select=a" matches "--select" while "--selector=a"
  // does not. The result points into `names` and is valid only as long as that list is.
  for (const auto& n : names)
    if (starts_with(item, n + "=")) return &n;
  return nullptr;
}

// NaN and infinities become null, so that a JSON line stays valid JSON.
Value finite_only(const Value& v) {
  // Containers are rebuilt level by level, so a NaN deep inside a row is replaced too and the
  // input stays as it was.
  if (v.is_number_float() && !std::isfinite(v.get<double>())) return nullptr;
  if (v.is_array()) {
    Value out = Value::array();
    for (const auto& item : v) out.push_back(finite_only(item));
    return out;
  }
  if (v.is_object()) {
    Value out = Value::object();
    for (const auto& [k, item] : v.items()) out[k] = finite_only(item);
    return out;
  }
  return v;
}

}  // namespace

namespace detail {

std::shared_ptr<spdlog::logger> logger() {
  static auto l = log::get("qel.cli.spanworks");
  return l;
}

// One message on standard error, credentials masked.
void complain(const std::string& message) {
  // What an interrupt cut short is no failure to report: the command ends as interrupted.
  utils::interrupt::throw_if_draining();
  // Standard output is flushed first so that, on a shared terminal, the error appears after the
  // output that preceded it.
  std::cout.flush();
  std::cerr << secrets::mask_secrets(message) << "\n";
  std::cerr.flush();
}

// Answers a copy, so the caller runs it without the lock; the copy is empty when nothing has been
// bound.
std::function<int(const Args&)> bound_dispatch() {
  std::lock_guard<std::mutex> g(dispatcher_lock());
  return dispatcher().dispatch;
}

}  // namespace detail

void bind_dispatcher(Dispatcher d) {
  std::lock_guard<std::mutex> g(dispatcher_lock());
  dispatcher() = std::move(d);
}

const std::vector<std::string> SELECT_FLAGS = {"--select", "-s", "--models", "-m", "--model"};
const std::vector<std::string> EXCLUDE_FLAGS = {"--exclude"};

// Matches terminal sequences such as the escape character followed by "[31m". The static compiles
// the pattern once.
const Regex& detail::ANSI_RE() {
  static const Regex re(R"(\x1b\[[0-9;]*[A-Za-z])");
  return re;
}

// ---- argument scanning ----

std::optional<std::string> flag(const Args& args, const std::vector<std::string>& names) {
  // The first occurrence wins: "--target dev --target=prod" gives "dev". The item after a bare
  // flag is taken even when it starts with a dash, a bare flag at the very end counts as absent,
  // and "--target=" gives empty text rather than nothing.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (is_one_of(args[i], names)) {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
    if (const std::string* n = joined_name(args[i], names)) return args[i].substr(n->size() + 1);
  }
  return std::nullopt;
}

// Collects from all occurrences: "-s a b --select=c d", with "--select=c d" as one item, gives a,
// b, c, d. Only the joined form is split at white space; separate items are kept whole.
std::vector<std::string> flag_values(const Args& args, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < args.size()) {
    if (is_one_of(args[i], names)) {
      ++i;
      while (i < args.size() && !starts_with(args[i], "-")) out.push_back(args[i++]);
      continue;
    }
    if (const std::string* n = joined_name(args[i], names)) {
      for (auto& piece : text::split_ws(args[i].substr(n->size() + 1))) out.push_back(piece);
    }
    ++i;
  }
  return out;
}

// `multi` must fit the flag. With false, just one following item goes with it, so removing
// "--select" from "--select a b" would leave "b" behind; with true, items are dropped up to the
// next one that starts with a dash.
Args without(const Args& args, const std::vector<std::string>& names, bool multi) {
  Args out;
  std::size_t i = 0;
  while (i < args.size()) {
    if (is_one_of(args[i], names)) {
      ++i;
      if (multi) {
        while (i < args.size() && !starts_with(args[i], "-")) ++i;
      } else if (i < args.size()) {
        ++i;
      }
      continue;
    }
    if (joined_name(args[i], names) != nullptr) {
      ++i;
      continue;
    }
    out.push_back(args[i++]);
  }
  return out;
}

std::string project_dir(const Args& args) { return utils::siteprefs::find_project_dir(flag(args, {"--project-dir"})); }

std::string target_path(const Args& args) {
  return utils::siteprefs::dbt_target_path(project_dir(args), flag(args, {"--target-path"}));
}

std::optional<std::string> profiles_dir(const Args& args) { return flag(args, {"--profiles-dir"}); }

// Reduces the settings that dbt commands share to long name and value pairs: "-t dev" and
// "--target=dev" both become "--target", "dev". A flag without a value is left out.
Args detail::common(const Args& args) {
  Args out;
  const std::vector<std::pair<std::string, std::vector<std::string>>> flags = {
      {"--project-dir", {"--project-dir"}}, {"--profiles-dir", {"--profiles-dir"}},
      {"--target", {"--target", "-t"}},     {"--vars", {"--vars"}},
      {"--target-path", {"--target-path"}},
  };
  for (const auto& [name, names] : flags) {
    if (auto v = flag(args, names)) {
      out.push_back(name);
      out.push_back(*v);
    }
  }
  return out;
}

namespace {

// A flag of dbt's with its spellings (the first is the long form passed on) and its values: 0 for a
// switch, 1 for one value, -1 for every following item up to the next flag.
struct FlagSpec {
  std::vector<std::string> names;
  int values;
};

// The first spelling in each entry is the one selection_args emits, so reordering the names
// changes what dbt receives. A switch and its "--no-" form are separate entries, which keeps each
// as it was typed.
const std::vector<FlagSpec>& selection_flag_specs() {
  static const std::vector<FlagSpec> specs = {
      // dbt's ls reads --models as "models only"; every alias selects, as in the verb itself.
      {{"--select", "-s", "--models", "-m", "--model"}, -1},
      {{"--exclude"}, -1},
      {{"--resource-type", "--resource-types"}, -1},
      {{"--exclude-resource-type", "--exclude-resource-types"}, -1},
      {{"--selector"}, 1},
      {{"--indirect-selection"}, 1},
      {{"--state"}, 1},
      {{"--defer-state"}, 1},
      {{"--defer"}, 0},
      {{"--no-defer"}, 0},
      {{"--favor-state"}, 0},
      {{"--no-favor-state"}, 0},
      {{"--project-dir"}, 1},
      {{"--profiles-dir"}, 1},
      {{"--target", "-t"}, 1},
      {{"--vars"}, 1},
      {{"--target-path"}, 1},
  };
  return specs;
}

}  // namespace

const std::vector<std::string> RESOURCE_TYPE_FLAGS = {"--resource-type", "--resource-types", "--exclude-resource-type",
                                                      "--exclude-resource-types"};

// Keeps only the flags in the table above and drops other items, stray values included: "-s a b
// --threads 4" becomes "--select a b".
Args selection_args(const Args& args) {
  Args out;
  std::size_t i = 0;
  while (i < args.size()) {
    // The index moves past the flag here, so the value reads below start at the item after it. An
    // item that matches no entry is simply passed over.
    const std::string& item = args[i++];
    for (const auto& spec : selection_flag_specs()) {
      const std::string& long_name = spec.names.front();
      if (is_one_of(item, spec.names)) {
        out.push_back(long_name);
        // The bounds check matters for a flag at the very end, which is then passed on without a
        // value.
        if (spec.values == 1 && i < args.size()) out.push_back(args[i++]);
        if (spec.values < 0)
          while (i < args.size() && !starts_with(args[i], "-")) out.push_back(args[i++]);
        break;
      }
      // Joined values are read only from long spellings that take a value. The value stays one
      // item, so "--select=a b" becomes "--select" followed by "a b".
      if (spec.values != 0 && starts_with(item, "--")) {
        if (const std::string* n = joined_name(item, spec.names)) {
          out.push_back(long_name);
          out.push_back(item.substr(n->size() + 1));
          break;
        }
      }
    }
  }
  return out;
}

// ---- running dbt ----

std::pair<int, std::string> dbt_capture(const Args& argv) {
  std::cout.flush();
  auto result = utils::environment::run_dbt_captured(argv);
  // Output captured from a command that an interrupt cut short may be partial, so this throws
  // before a caller can take it for the full answer.
  utils::interrupt::throw_if_draining();
  return {result.code, text::universal_newlines(text::decode_utf8(result.out))};
}

int pass(const Args& argv) {
  // The function is copied under the lock and called after its release. The mutex is not
  // recursive, so a handler that itself came back to pass, land or bind_dispatcher would otherwise
  // deadlock.
  std::function<int(const Args&)> pass;
  {
    std::lock_guard<std::mutex> g(dispatcher_lock());
    pass = dispatcher().pass_to_dbt;
  }
  if (!pass) throw Error("the command dispatcher is not bound: cannot hand the command to dbt");
  std::cout.flush();
  return pass(argv);
}

// Same steps as pass, but through the dispatcher's land_with_dbt handler.
int land(const Args& argv) {
  std::function<int(const Args&)> land;
  {
    std::lock_guard<std::mutex> g(dispatcher_lock());
    land = dispatcher().land_with_dbt;
  }
  if (!land) throw Error("the command dispatcher is not bound: cannot hand the command to dbt");
  std::cout.flush();
  return land(argv);
}

// ---- project lookups ----

namespace {

// manifest.json where dbt writes it for the command `args` in `project_dir`.
std::string _manifest_path(const std::string& project_dir, const Args& args) {
  return paths::join(utils::siteprefs::dbt_target_path(project_dir, flag(args, {"--target-path"})), "manifest.json");
}

// The manifest dbt wrote; absent when it cannot be read as a JSON object.
std::optional<Value> _read_manifest(const std::string& project_dir, const Args& args) {
  const std::string path = _manifest_path(project_dir, args);
  auto text = files::try_read_regular_text(path, files::MAX_LARGE_FILE_BYTES);
  if (!text) return std::nullopt;
  try {
    Value doc = parse_json(*text);
    // Valid JSON of another shape, such as a list, is treated like an unreadable file, so callers
    // can rely on getting an object.
    if (!doc.is_object()) return std::nullopt;
    return doc;
  } catch (const Error& e) {
    logger()->debug("manifest at {} is not JSON: {}", path, e.what());
    return std::nullopt;
  }
}

}  // namespace

// `ensure` matters only when no manifest file exists: it decides whether dbt parses first or the
// answer is simply absent. An existing file goes through current_manifest whatever `ensure` says.
std::optional<Value> manifest(const std::string& project_dir, const Args& args, bool ensure) {
  if (!paths::lexists(_manifest_path(project_dir, args))) {
    // Without dbt_project.yml there is nothing to parse: the verb's own dbt command says so.
    if (ensure && !parse::missing_project(project_dir)) {
      Args parse = {"parse"};
      for (auto& item : common(args)) parse.push_back(item);
      // The guard has to exist before the parse starts and lives until the end of this block, so
      // it spans the whole dbt command.
      const utils::manifest_guard::RunResultsKept kept(project_dir, flag(args, {"--target-path"}));
      // The exit code is not looked at: if the parse writes no manifest, the read below finds none
      // and the result is empty.
      pass(parse);
    }
    return _read_manifest(project_dir, args);
  }
  // An older or damaged manifest is never taken for the project: dbt parses it again first.
  std::cout.flush();
  return utils::manifest_guard::current_manifest(project_dir, common(args));
}

// Unlike `manifest`, this parses every time and captures dbt's output instead of showing it. After
// a failed parse it answers nothing, even if an earlier manifest is still on disk.
std::optional<Value> parsed_manifest(const std::string& project_dir, const Args& args) {
  Args parse = {"parse"};
  for (auto& item : common(args)) parse.push_back(item);
  int rc = 0;
  {
    // The extra braces end the guard's life before the manifest is read.
    const utils::manifest_guard::RunResultsKept kept(project_dir, flag(args, {"--target-path"}));
    std::string out;
    std::tie(rc, out) = dbt_capture(parse);
    if (rc != 0) logger()->debug("dbt parse rc={}: {}", rc, out);
  }
  if (rc != 0) return std::nullopt;
  return _read_manifest(project_dir, args);
}

// A settings file that cannot be read gives the same empty text as one without a profile, so
// callers need no handler but must expect "".
std::string profile_name(const std::string& project_dir) {
  try {
    return nonempty_text(member(utils::siteprefs::read_siteprefs(project_dir), "profile"));
  } catch (const std::exception& e) {
    logger()->debug("no profile name in {}: {}", project_dir, e.what());
    return "";
  }
}

std::optional<std::string> default_target(const std::string& project_dir,
                                          const std::optional<std::string>& profiles_dir,
                                          const std::optional<std::string>& cli_target) {
  // A target given on the command line wins and is returned unchecked; empty text counts as not
  // given and falls through to the project's default.
  if (cli_target && !cli_target->empty()) return cli_target;
  try {
    return utils::siteprefs::default_target(project_dir, profiles_dir, profile_name(project_dir));
  } catch (const std::exception& e) {
    logger()->debug("no default target for {}: {}", project_dir, e.what());
    return std::nullopt;
  }
}

namespace {

std::string refused_line(const std::string& output, const std::string& words) {
  return "the server of output '" + output + "' refused the login: " + words;
}

}  // namespace

// Tries the outputs in the given order and stops at the first refusal. Any other trouble with an
// output is only logged, so an empty result does not mean that every login worked.
std::optional<std::string> refused_login(const std::string& project_dir, const std::optional<std::string>& profiles_dir,
                                         const std::vector<std::string>& outputs) {
  std::optional<integration::linkwright::Linkwright> mapper;
  const std::string profile = profile_name(project_dir);
  std::set<std::string> asked;
  for (const auto& output : outputs) {
    // Each name is asked once: dev, "", dev, prod tries dev and prod.
    if (output.empty() || !asked.insert(output).second) continue;
    std::string url;
    try {
      // Built on first need, so a list without usable names never reads the profiles. It sits
      // inside the try: if building fails, the mapper stays empty and the next output tries again.
      if (!mapper) {
        std::optional<std::string> dir = profiles_dir;
        if (dir && dir->empty()) dir.reset();
        mapper.emplace(paths::dirname(utils::siteprefs::resolve_profiles_path(project_dir, dir)));
      }
      url = mapper->map_to_sling_url(profile, output).url;
    } catch (const std::exception& e) {
      logger()->debug("the login of {} not tried: {}", output, secrets::mask_secrets(e.what()));
      continue;  // the verb's own work says why it cannot reach it
    }
    if (const auto refused = federation::haulwright::refused_login(url)) return refused_line(output, *refused);
  }
  return std::nullopt;
}

// ---- node homes and the query lane ----

std::optional<std::string> source_connection(const Value& source) {
  return tasks::model_runner::source_connection(source);
}

std::optional<Value> detail::landing(const std::string& project_dir, const std::string& name) {
  return tasks::model_runner::landing(project_dir, name);
}

namespace {

// Empty text is treated like an absent folder, so both resolve to the default location. The result
// is the folder that holds the profiles file, which is what the mapper takes.
std::string profiles_folder(const std::string& project_dir, const std::optional<std::string>& profiles_dir) {
  std::optional<std::string> dir = profiles_dir;
  if (dir && dir->empty()) dir.reset();
  return paths::dirname(utils::siteprefs::resolve_profiles_path(project_dir, dir));
}

// Lowered so that "DuckDB" and "duckdb" compare alike, as in the storage lookups in `query`.
std::string output_type(const Value& output) { return text::lower(value_text(member(output, "type"))); }

}  // namespace

std::string detail::connection_type(const std::string& project_dir, const std::optional<std::string>& profiles_dir,
                                    const std::string& connection) {
  integration::linkwright::Linkwright mapper(profiles_folder(project_dir, profiles_dir));
  return output_type(mapper.get_output(profile_name(project_dir), connection));
}

// Each step settles a case before the next: storage connections have no SQL engine, a refused
// login stops the verb, a missing database file is reported, and file databases are read natively.
// What remains goes through sling. Callers must cap the SQL themselves, since no limit is added
// here.
QueryResult detail::query(const std::string& project_dir, const std::optional<std::string>& profiles_dir,
                          const std::string& connection, const std::string& sql, const std::string& schema) {
  using integration::linkwright::Linkwright;
  const std::string profile = profile_name(project_dir);
  Linkwright mapper(profiles_folder(project_dir, profiles_dir));
  const std::string type = output_type(mapper.get_output(profile, connection));
  if (Linkwright::CLOUD_STORAGE.count(type) || Linkwright::FILESYSTEMS.count(type)) {
    throw QueryError("'" + connection + "' is a " + type +
                     " bucket/filesystem connection — it has no SQL engine to preview on");
  }
  const std::string url = mapper.map_schema_to_sling_url(profile, connection, schema).url;
  using federation::haulwright::Haulwright;
  // A server that refuses the login refuses every read the verb would make there: the verb stops.
  if (const auto refused = federation::haulwright::refused_login(url))
    throw federation::haulwright::LoginRefused(refused_line(connection, *refused), *refused);
  // A read never creates the database it reads: a path that names no file is said as such.
  if (const auto file = Haulwright::missing_file_database(url)) {
    throw QueryError("output '" + connection + "' names the " + file->kind + " file " + file->path +
                     ", which does not exist");
  }
  // The output's other files are attached as a model run reads them: SQLite's schemas, the
  // databases a DuckDB output attaches.
  if (auto answer = Haulwright::query_file_db_native(url, sql, true, mapper.attachments(profile, connection))) {
    // An answer that is present but not ok is the engine's own error and ends the query; only an
    // absent answer falls through to sling.
    if (!answer->ok) throw QueryError(secrets::mask_secrets(answer->message));
    QueryResult out;
    // Column names come from the first row, so a result without rows has no columns either.
    if (!answer->rows.empty()) {
      for (const auto& [key, value] : answer->rows[0].items()) out.columns.push_back(key);
    }
    for (const auto& row : answer->rows) {
      std::vector<Value> values;
      values.reserve(out.columns.size());
      for (const auto& c : out.columns) {
        // Looking values up by name keeps each row as wide as the header: a key that this row
        // lacks becomes null instead of shifting later values to the left.
        auto it = row.find(c);
        values.push_back(it == row.end() ? Value(nullptr) : *it);
      }
      out.rows.push_back(std::move(values));
    }
    return out;
  }
  Haulwright runner(std::nullopt, 4, 300);
  auto rows = utils::live::rows_via_sling(runner, url, sql, project_dir, type);
  return {std::move(rows.columns), std::move(rows.rows)};
}

std::string detail::other_database(const std::string& project_dir, const std::optional<std::string>& profiles_dir,
                                   const std::string& connection, const std::string& database) {
  // No database named means nothing to switch to, and the mapper is not built.
  if (database.empty()) return "";
  const std::string profile = profile_name(project_dir);
  const integration::linkwright::Linkwright mapper(profiles_folder(project_dir, profiles_dir));
  try {
    // Comparing the mapped URLs rather than the names leaves it to the mapper how a database is
    // written into one. Equal URLs mean the connection already reads that database, so the answer
    // is "".
    const bool own = mapper.map_database_to_sling_url(profile, connection, database).url ==
                     mapper.map_to_sling_url(profile, connection).url;
    return own ? "" : database;
  } catch (const integration::linkwright::LinkwrightError& e) {
    logger()->debug("database {} of {} not reached: {}", database, connection, e.what());
    return "";  // the preview reads the output's own database and says what it finds there
  }
}

// ---- previews ----

std::string detail::preview_sql(const std::string& engine, const std::string& relation, long long limit) {
  auto quoted = federation::dialects::quote_relation(engine, relation);
  // A name that cannot be quoted is refused here, because it would otherwise go into the SELECT as
  // raw text.
  if (!quoted) throw QueryError("cannot use '" + relation + "' as a relation name");
  return federation::dialects::capped_select(federation::dialects::dialect_for(engine), *quoted, limit);
}

// For SQL the caller already has; preview_sql builds its own SELECT from a relation name instead.
std::string detail::wrap_preview(const std::string& engine, const std::string& sql, long long limit) {
  return federation::dialects::wrap_capped(federation::dialects::dialect_for(engine), sql, limit);
}

PreviewResult detail::preview_rows(const std::string& project_dir, const std::optional<std::string>& profiles_dir,
                                   const std::string& connection, const std::string& sql, long long limit) {
  // The engine has to be known first because it decides how the limit is written. The clock starts
  // after this lookup, so the reported seconds leave it out.
  const std::string engine = connection_type(project_dir, profiles_dir, connection);
  const auto start = std::chrono::steady_clock::now();
  QueryResult result = query(project_dir, profiles_dir, connection, wrap_preview(engine, sql, limit));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Rounds to hundredths: 1.2345 seconds becomes 123.45, then 123, then 1.23.
  return {std::move(result.columns), std::move(result.rows), std::round(secs * 100.0) / 100.0};
}

void detail::print_table(const std::vector<std::string>& columns, const std::vector<std::vector<Value>>& rows) {
  exec_cmd::print_table(columns, rows, std::cout);
}

void detail::print_preview(const std::string& label, const std::string& connection, const std::string& where,
                           const std::vector<std::string>& columns, const std::vector<std::vector<Value>>& rows,
                           double secs, bool as_json, const std::optional<std::string>& node) {
  if (as_json) {
    Value doc = Value::object();
    if (node && !node->empty()) doc["node"] = *node;
    doc["connection"] = connection;
    Value show = Value::array();
    for (const auto& row : rows) {
      Value mapping = Value::object();
      // Stops at the shorter of the two lists, so a short row simply lacks its last keys. Columns
      // that share a name collapse into one key, and the later value stays.
      for (std::size_t i = 0; i < columns.size() && i < row.size(); ++i) mapping[columns[i]] = row[i];
      show.push_back(std::move(mapping));
    }
    doc["show"] = std::move(show);
    std::cout << json_text(finite_only(doc)) << "\n";
    std::cout.flush();
    return;
  }
  std::cout << "Previewing " << label << " on " << connection << " (" << where << "), " << rows.size() << " row(s) in "
            << text_form(Value(secs)) << "s:\n";
  print_table(columns, rows);
  std::cout << "\n";
  std::cout.flush();
}

// ---- compile variables ----

Value compile_vars(const Args& args) {
  // The qualification is needed: the local variable hides the function of the same name, even
  // within its own initializer.
  const std::string project_dir = spanworks::project_dir(args);
  run::QELRunner runner(project_dir, profiles_dir(args));
  std::string target = flag(args, {"--target", "-t"}).value_or("");
  // Incremental state is asked for one target, so a missing or empty --target has to become the
  // runner's default before the call below.
  if (target.empty()) target = runner.default_target;
  Value vars = Value::object();
  auto user = flag(args, {"--vars"});
  if (user && !user->empty()) {
    Value parsed = load_yaml(*user);
    // Text that parses to something other than a mapping is ignored, leaving only the runner's
    // state. Text that does not parse throws, and both compile callers then fall back to the
    // arguments as typed.
    if (parsed.is_object()) vars = parsed;
  }
  // Set after the user's variables, so a key of the same name given in --vars is overwritten.
  vars["qel_incremental_state"] = runner.incremental_state(target);
  return vars;
}

namespace {

// The one line that says a compile goes without the runner's state because the cache was busy.
void warn_without_state(const run::IncrementalStateUnavailable& e) {
  // The warning stays on one line: only the first line of the masked message is used, cut to 300
  // characters, and an empty message is allowed for.
  const auto lines = text::splitlines(secrets::mask_secrets(e.what()));
  std::cout.flush();
  std::cerr << "WARNING: compiling without qel_incremental_state — "
            << text::cut(lines.empty() ? std::string() : lines[0], 300) << "\n";
  std::cerr.flush();
}

}  // namespace

Args detail::compile_args(const Args& args) {
  // The user's --vars is taken out because its contents are already merged into `vars`; leaving it
  // would pass the flag twice.
  Args common = without(detail::common(args), {"--vars"}, false);
  Value vars;
  try {
    vars = compile_vars(args);
  } catch (const run::IncrementalStateUnavailable& e) {
    // This handler must stay ahead of the general one, which would swallow the busy cache with
    // nothing but a debug line.
    warn_without_state(e);
    return detail::common(args);
  } catch (const std::exception& e) {
    logger()->debug("compile variables unavailable, the user's --vars go as given: {}", e.what());
    return detail::common(args);
  }
  common.push_back("--vars");
  common.push_back(json_text(vars));
  return common;
}

// Keeps the whole command line, where compile_args keeps only the common flags, and swaps the
// user's --vars for the merged set.
int compile_cli(const Args& args) {
  Args argv = {"compile"};
  try {
    Value vars = compile_vars(args);
    for (auto& item : without(args, {"--vars"}, false)) argv.push_back(item);
    argv.push_back("--vars");
    argv.push_back(json_text(vars));
  } catch (const std::exception& e) {
    // One handler serves all failures; the cast picks out the busy cache, the only one that also
    // warns on the console.
    if (const auto* busy = dynamic_cast<const run::IncrementalStateUnavailable*>(&e)) warn_without_state(*busy);
    logger()->debug("compile variables unavailable, dbt compiles with the arguments as typed: {}", e.what());
    // Starts over, because the exception may have come after some arguments had already been
    // added.
    argv = {"compile"};
    argv.insert(argv.end(), args.begin(), args.end());
  }
  // Kept outside the try: an error from dbt itself would otherwise be taken for missing variables,
  // and the compile would run a second time.
  return pass(argv);
}

}  // namespace qel::cli::spanworks
