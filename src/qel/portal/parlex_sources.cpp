#include "qel/portal/parlex_sources.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "qel/core/jinja_text.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/secrets.hpp"
#include "qel/core/text.hpp"
#include "qel/core/threads.hpp"
#include "qel/federation/dialects.hpp"
#include "qel/federation/haulwright.hpp"
#include "qel/integration/linkwright.hpp"
#include "qel/metadata/interrogate.hpp"
#include "qel/metadata/store.hpp"
#include "qel/portal/chat_common.hpp"
#include "qel/portal/maskview.hpp"
#include "qel/portal/parlex_proposals.hpp"
#include "qel/portal/parlex_render.hpp"
#include "qel/portal/profiler.hpp"
#include "qel/portal/sqlbox_client.hpp"
#include "qel/utils/file_formats.hpp"
#include "qel/utils/live.hpp"
#include "qel/utils/materialization_ledger.hpp"
#include "qel/utils/siteprefs.hpp"

namespace qel::portal::parlex {

using chat_common::ChatError;
namespace interrogate = metadata::interrogate;
namespace hw = federation::haulwright;

const std::set<std::string>& FILE_CONNECTION_TYPES = federation::dialects::FILE_CONNECTION_TYPES;

namespace {

constexpr long long GENERATE_TIMEOUT_S = 120;

std::string folded(const std::string& name) { return text::lower(text::strip(name)); }

// A file name less its last suffix: the text from the last dot on, unless only dots come before
// that dot (".gitkeep" has none).
std::string without_suffix(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return name;
  if (name.find_first_not_of('.') >= dot) return name;
  return name.substr(0, dot);
}

bool has_patterns(const Patterns& p) { return p && !p->empty(); }

// The most bytes of values a catalog listing of a DuckDB or SQLite file reads: past them, the
// listing fails (and a listing with columns gives way to the plain one) rather than leave
// relations out.
constexpr std::size_t FILE_LISTING_BYTES = std::size_t{8} << 20;

// The rows of a catalog query on a DuckDB or SQLite file, read as the live query reads the file:
// in qel-sqlbox, under the file's reader lock, so a run of the user's that must write the file
// ends the read rather than fail on it.
hw::QueryRows file_rows(const std::string& project_dir, const hw::FileDatabase& file, const std::string& sql) {
  const threads::StepLimit allowed = threads::within_deadline(std::chrono::seconds(GENERATE_TIMEOUT_S));
  sqlbox_client::Request request;
  request.project_dir = project_dir;
  request.engine = file.kind;
  request.path = file.path.starts_with("/") ? file.path : paths::join(project_dir, file.path);
  request.sql = sql;
  request.bound = {0, 0, FILE_LISTING_BYTES};
  request.max_answer_bytes = 4 * FILE_LISTING_BYTES;
  request.limit = allowed.limit;
  request.memory_bytes = sqlbox_client::catalog_listing_bytes(file.kind, request.path);
  const sqlbox_client::Words words{"qel", "the listing", "a catalog read's",
                                   "metadata query failed: ", "metadata query failed: not one SELECT"};
  Value found = sqlbox_client::answer_of(sqlbox_client::run(request), words, file.path, allowed, GENERATE_TIMEOUT_S,
                                         request.memory_bytes);
  if (member(found, "bytes_reached") == true)
    throw ChatError(502, "metadata query failed: the listing of " + file.path + " passed " +
                             std::to_string(FILE_LISTING_BYTES >> 20) + " MiB");
  hw::QueryRows out;
  for (const Value& name : member(found, "columns")) out.columns.push_back(value_text(name));
  for (Value& row : found["rows"])
    out.rows.emplace_back(std::make_move_iterator(row.begin()), std::make_move_iterator(row.end()));
  return out;
}

// The rows of one query on a database connection of the profile: a DuckDB or SQLite file's in
// qel-sqlbox, any other engine's through the transfer tool.
hw::QueryRows rows_on_connection(const ToolIndex& index, const std::string& project_dir, const std::string& connection,
                                 const std::string& sql) {
  const integration::linkwright::SlingConnection mapped = profiler::map_connection(index, connection);
  if (const auto file = hw::Haulwright::file_database_of(mapped.url)) return file_rows(project_dir, *file, sql);
  const hw::Haulwright runner(std::nullopt, 4,
                              threads::within_deadline(std::chrono::seconds(GENERATE_TIMEOUT_S)).whole_seconds());
  return utils::live::rows_via_sling(runner, mapped.url, sql, project_dir, value_text(member(mapped.metadata, "type")));
}

}  // namespace

// ------------------------------------------------------------------ exclusions and count lines

std::pair<std::set<std::string>, std::set<std::string>> detail::qel_managed_exclusions(ToolIndex& index,
                                                                                       const std::string& project_dir) {
  const std::vector<std::string> ledger = utils::materialization_ledger::ledger_names(project_dir);
  std::set<std::string> ledger_only(ledger.begin(), ledger.end());
  std::set<std::string> managed = ledger_only;
  const auto add = [&](const std::string& name) {
    std::string f = folded(name);
    if (!f.empty()) managed.insert(std::move(f));
  };

  try {
    index.refresh();
    const std::shared_ptr<const Value> manifest = index.manifest();
    static const Value none;
    const Value& nodes = member(manifest ? *manifest : none, "nodes");
    if (nodes.is_object()) {
      for (const auto& [uid, node] : nodes.items()) {
        if (!node.is_object()) continue;
        const Value& raw_config = member(node, "config");
        const Value config = raw_config.is_object() ? raw_config : Value::object();
        bool qualifies = false;
        if (text::starts_with(uid, "model.") || text::starts_with(uid, "seed.") ||
            text::starts_with(uid, "snapshot.")) {
          qualifies = text::lower(value_text(member(config, "materialized"))) != "ephemeral";
        } else if (text::starts_with(uid, "test.")) {
          const Value& store = member(config, "store_failures");
          const std::string as = text::lower(value_text(member(config, "store_failures_as")));
          qualifies = (store.is_boolean() && store.get<bool>()) || as == "table" || as == "view";
        }
        if (!qualifies) continue;
        for (const char* key : {"name", "alias"}) {
          const Value& v = member(node, key);
          if (!is_empty(v)) add(value_text(v));
        }
      }
    }
  } catch (const std::exception& e) {
    // A manifest that cannot be had only drops its names: the ledger and the seeds still count.
    log::get("qel.portal.parlex")->debug("the manifest's relation names were not read: {}", e.what());
  }

  try {
    const Value prefs = utils::siteprefs::read_siteprefs(project_dir);
    for (const auto& rel : utils::siteprefs::project_paths(prefs, "seed-paths")) {
      const std::string folder = paths::join(project_dir, rel);
      if (!paths::is_dir(folder)) continue;
      paths::walk(folder, [&](paths::WalkStep& step) {
        for (const auto& f : step.files) add(without_suffix(f));
      });
    }
  } catch (const std::exception& e) {
    // Seed folders that cannot be walked add what was found before.
    log::get("qel.portal.parlex")->debug("the seed folders were not all read: {}", e.what());
  }
  return {std::move(managed), std::move(ledger_only)};
}

bool detail::is_qel_managed(const std::string& name, const std::set<std::string>& managed) {
  const std::string f = folded(name);
  if (f.empty()) return false;
  return managed.count(f) > 0 || text::starts_with(f, QEL_INTERNAL_PREFIX);
}

std::string detail::object_stem(const std::string& rel_name) {
  std::string name = rel_name.substr(rel_name.find_last_of('/') + 1);
  for (int i = 0; i < 3; ++i) {
    const std::string cut = without_suffix(name);
    if (cut == name) break;
    name = cut;
  }
  return text::lower(name);
}

bool detail::selection_match(const std::vector<std::string>& patterns, const std::string& schema,
                             const std::string& table) {
  const std::string s = text::lower(schema);
  const std::string pair = text::lower(schema + "." + table);
  for (const auto& p : patterns) {
    const std::string pat = text::lower(p);
    if (paths::fnmatch(s, pat) || paths::fnmatch(pair, pat)) return true;
  }
  return false;
}

std::string detail::excluded_line(long long excluded, long long from_ledger) {
  return fmt::format("excluded {} qel-managed relation(s) ({} from ledger)", excluded, from_ledger);
}

std::string detail::litter_line(long long excluded) {
  return fmt::format(
      "excluded {} QEL staging leftover(s) — recognized by QEL's own opaque marker, recorded in the metadata store, "
      "never dropped (--select one to declare it anyway)",
      excluded);
}

// ------------------------------------------------------------------ object discovery

std::string detail::relativize_stream(const std::string& name, const std::vector<std::string>& bases) {
  std::vector<std::string> candidates;
  for (const auto& b : bases) {
    if (b.empty()) continue;
    std::string c = b;
    while (!c.empty() && c.back() == '/') c.pop_back();
    if (std::find(candidates.begin(), candidates.end(), c) == candidates.end()) candidates.push_back(c);
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string rest = name;
  for (const auto& c : candidates) {
    // A base counts only at a segment boundary: s3://bkt/raw does not begin s3://bkt/raw2/x.csv.
    if (c.empty() || name == c || text::starts_with(name, c + "/")) {
      rest = name.substr(c.size());
      break;
    }
  }
  const auto first = rest.find_first_not_of('/');
  return first == std::string::npos ? "" : rest.substr(first);
}

std::vector<std::string> discover_bucket_objects(const ToolIndex& index, const std::string& connection,
                                                 const std::string& ctype) {
  const integration::linkwright::SlingConnection mapped = profiler::map_connection(index, connection);
  const hw::Haulwright runner(std::nullopt, 4,
                              threads::within_deadline(std::chrono::seconds(GENERATE_TIMEOUT_S)).whole_seconds());
  const Value& meta = mapped.metadata;

  std::vector<std::string> listed;
  if (ctype == "sftp") {
    std::string root = is_empty(member(meta, "path")) ? "/" : value_text(member(meta, "path"));
    while (!root.empty() && root.back() == '/') root.pop_back();
    const hw::RunResult run = runner.run_sling(
        {runner.sling_binary, "conns", "discover", "QEL_SRC", "-p", root + "/**"}, {{"QEL_SRC", mapped.url}});
    if (!run.ok)
      throw ChatError(502, secrets::mask_secrets("listing '" + connection +
                                                 "' failed: " + hw::Haulwright::error_reason(run.output)));
    for (const std::string& line : text::splitlines(run.output))
      if (auto name = hw::listing_row_name(line)) listed.push_back(std::move(*name));
  } else {
    hw::Discovery<std::string> found = runner.discover_streams(mapped.url);
    if (!found.ok) throw ChatError(502, secrets::mask_secrets("listing '" + connection + "' failed: " + found.reason));
    listed = std::move(found.items);
  }

  std::vector<std::string> bases;
  bases.push_back(value_text(member(meta, "object_base")));
  const std::string bare = mapped.url.substr(0, mapped.url.find('?'));
  bases.push_back(bare);
  if (const auto at = bare.find("://"); at != std::string::npos) bases.push_back(bare.substr(at + 3));
  if (ctype == "sftp") bases.push_back(value_text(member(meta, "path")));
  if (!is_empty(member(meta, "prefix"))) bases.push_back(value_text(member(meta, "prefix")));

  std::vector<std::string> out;
  for (const auto& name : listed) {
    std::string rel = detail::relativize_stream(name, bases);
    if (!rel.empty()) out.push_back(std::move(rel));
  }
  return out;
}

// ------------------------------------------------------------------ generation

namespace {

// The proposal of a generated file at <first model root>/<connection>_sources.yml; the path must
// pass the model-path jail before anything is stored.
Value propose_file(const std::string& project_dir, const std::string& connection, const std::string& content) {
  const std::string path = model_paths(project_dir).front() + "/" + connection + "_sources.yml";
  safe_models_path(project_dir, path);
  Value fields = Value::object();
  fields["path"] = path;
  fields["content"] = content;
  fields["label"] = "generated sources.yml";
  return detail::new_proposal("file", fields);
}

// What a generation counted, as its result states it.
struct Counts {
  long long schemas = 0;
  long long tables = 0;
  long long excluded = 0;
  long long excluded_ledger = 0;
  long long litter_excluded = 0;
};

// Stores the generated file's proposal, then hands what was seen to the metadata capture, and
// answers the generation's result. A failing capture passes up with the proposal stored.
Value propose_and_capture(ToolIndex& index, const std::string& project_dir, const std::string& connection,
                          const std::string& engine, const std::string& content, const Counts& counts,
                          interrogate::CaptureOptions capture) {
  const Value proposal = propose_file(project_dir, connection, content);
  capture.captured_by = "generate-sources";
  const auto [summary, forgotten] = interrogate::capture_connection(index, project_dir, connection, engine, capture);
  Value result = Value::object();
  result["connection"] = connection;
  result["engine"] = engine;
  result["schemas"] = counts.schemas;
  result["tables"] = counts.tables;
  result["excluded"] = counts.excluded;
  result["excluded_ledger"] = counts.excluded_ledger;
  result["litter_excluded"] = counts.litter_excluded;
  result["metadata"] = interrogate::capture_lines(summary, forgotten);
  result["proposal"] = proposal;
  return result;
}

// The header line of what the project made itself, at zero too.
std::string excluded_header(long long excluded, long long from_ledger) {
  return "# " + detail::excluded_line(excluded, from_ledger) +
         " — qel materializations never re-enter as sources (ruling 88)\n";
}

std::set<std::string> sorted_unique(const std::vector<std::string>& items) {
  return std::set<std::string>(items.begin(), items.end());
}

// The sources proposal of a bucket or folder connection: one source "<connection>__files" with a
// table per data file (the object path), managed objects left out, unsupported formats named.
Value _generate_file_sources(ToolIndex& index, const std::string& project_dir, const std::string& connection,
                             const std::string& ctype, const Patterns& select, const Patterns& exclude) {
  const std::vector<std::string> names = discover_bucket_objects(index, connection, ctype);
  const auto [managed, ledger_only] = detail::qel_managed_exclusions(index, project_dir);

  std::vector<std::string> kept;
  std::vector<std::string> refused;
  long long skipped = 0;
  long long excluded = 0;
  long long excluded_ledger = 0;
  const auto matches = [](const std::vector<std::string>& patterns, const std::string& path) {
    const std::string p = text::lower(path);
    for (const auto& pat : patterns)
      if (paths::fnmatch(p, text::lower(pat))) return true;
    return false;
  };
  for (const auto& path : names) {
    if (!utils::file_formats::is_data_object(path)) {
      if (!utils::file_formats::removed_format_for_path(path).empty()) {
        refused.push_back(path);
      } else {
        ++skipped;
      }
      continue;
    }
    const std::string stem = detail::object_stem(path);
    if (detail::is_qel_managed(stem, managed) || detail::is_qel_managed(path, managed)) {
      ++excluded;
      if (ledger_only.count(stem) || ledger_only.count(folded(path))) ++excluded_ledger;
      continue;
    }
    if (has_patterns(select) && !matches(*select, path)) continue;
    if (has_patterns(exclude) && matches(*exclude, path)) continue;
    kept.push_back(path);
  }

  std::sort(refused.begin(), refused.end());
  std::vector<std::string> shown(refused.begin(), refused.begin() + std::min<std::size_t>(10, refused.size()));
  const std::string more = refused.size() > 10 ? " …" : "";
  if (kept.empty()) {
    if (excluded != 0)
      throw ChatError(400, "every data file on '" + connection + "' is qel-managed — " +
                               detail::excluded_line(excluded, excluded_ledger) +
                               "; nothing left to declare (QEL models never re-enter as sources)");
    if (has_patterns(select) || has_patterns(exclude))
      throw ChatError(400, "the selection matched no data files on '" + connection +
                               "' — patterns match the object path (wildcards ok: raw/*.csv, **/*.parquet)");
    if (!refused.empty())
      throw ChatError(400, "every data file on '" + connection + "' is in a format QEL does not support: " +
                               text::join(shown, ", ") + more + ". " + utils::file_formats::SUPPORTED_SENTENCE);
    throw ChatError(502, fmt::format("'{}' serves no data files ({} non-data object(s) ignored) — nothing to declare",
                                     connection, skipped));
  }

  // Object paths and schema and table names come from outside, and dbt renders the values of a
  // sources file as Jinja: written inert, each prints as it stands (comment lines stay one line).
  const std::set<std::string> tables = sorted_unique(kept);
  Value table_specs = Value::array();
  for (const auto& t : tables) table_specs.push_back(Value{{"name", jinja_text::inert(t)}});
  Value source = Value::object();
  source["name"] = jinja_text::inert(text::lower(connection + "__files"));
  source["connection"] = connection;
  source["tables"] = std::move(table_specs);
  Value spec = Value::object();
  spec["detail"] = "minimal";
  spec["sources"] = Value::array({std::move(source)});
  const std::string body = render_sources_yml(spec);

  std::string header =
      "# generated by /generate-sources from connection '" + jinja_text::one_line(connection) + "' (" + ctype + ")\n";
  header += fmt::format("# {} data file(s) discovered", tables.size());
  if (skipped != 0) header += fmt::format(", {} non-data object(s) ignored", skipped);
  header += " — table names are object paths, streamed live\n";
  if (!refused.empty()) {
    header += "# REFUSED, unsupported file format: " + jinja_text::one_line(text::join(shown, ", ")) + more + "\n";
    header += "# " + utils::file_formats::SUPPORTED_SENTENCE + "\n";
  }
  header += excluded_header(excluded, excluded_ledger);

  interrogate::CaptureOptions capture;
  capture.objects = std::vector<std::string>(tables.begin(), tables.end());
  capture.omit_names = managed;
  capture.complete_sweep = !has_patterns(select) && !has_patterns(exclude);
  return propose_and_capture(index, project_dir, connection, ctype, header + body,
                             {1, static_cast<long long>(tables.size()), excluded, excluded_ledger, 0}, capture);
}

// Whether the connection's catalog is read from a DuckDB file on this machine, which takes a
// moment, where a server's may take minutes.
bool local_catalog(const std::string& engine, const Value& output) {
  if (engine != "duckdb") return false;
  const std::string path = value_text(member(output, "path"));
  return !path.empty() && !integration::linkwright::is_motherduck(path);
}

}  // namespace

hw::QueryRows detail::query_metadata(const ToolIndex& index, const std::string& project_dir,
                                     const std::string& connection, const std::string& engine, bool with_columns) {
  const auto tmpl = interrogate::METADATA_SQL.find(engine);
  if (tmpl == interrogate::METADATA_SQL.end())
    throw ChatError(400, "generate-sources doesn't know engine type '" + engine + "' yet");
  const auto catalog = interrogate::CATALOG_SQL.find(engine);
  const std::string& chosen =
      with_columns && catalog != interrogate::CATALOG_SQL.end() ? catalog->second : tmpl->second;
  const Value& settings = member(index.outputs, connection);
  const std::string sql = interrogate::format_sql(chosen, settings.is_object() ? settings : Value::object());

  try {
    return rows_on_connection(index, project_dir, connection, sql);
  } catch (const utils::live::LiveQueryError& e) {
    throw ChatError(e.status, "metadata query failed: " + secrets::mask_secrets(e.what()));
  }
}

namespace {

// Throws when the profile has no output named `connection`, naming those it has.
void check_connection(const Value& outputs, const std::string& connection) {
  if (!outputs.contains(connection)) {
    std::vector<std::string> available;
    for (const auto& [name, output] : outputs.items()) available.push_back(name);
    std::sort(available.begin(), available.end());
    throw ChatError(404, "no connection named '" + connection + "' in this project's profile — available: " +
                             (available.empty() ? "(none)" : text::join(available, ", ")));
  }
}

// One catalog read: the relations, and the columns that the capture records. The columns are
// extra: where that read fails, the plain listing still lists the relations, and the capture
// asks for the columns on its own as it always could (telling that they were not read when
// that fails too).
struct CatalogRead {
  hw::QueryRows found;
  bool columns_listed = false;
};

CatalogRead read_catalog(const ToolIndex& index, const std::string& project_dir, const std::string& connection,
                         const std::string& engine) {
  CatalogRead read;
  hw::QueryRows& found = read.found;
  bool& columns_listed = read.columns_listed;
  columns_listed = interrogate::CATALOG_SQL.count(engine) > 0;
  if (columns_listed) {
    try {
      found = detail::query_metadata(index, project_dir, connection, engine, true);
    } catch (const ChatError&) {
      columns_listed = false;
    }
  }
  if (!columns_listed) found = detail::query_metadata(index, project_dir, connection, engine, false);
  return read;
}

// Where the listing holds each relation's schema and table name; both unset for an empty listing.
struct NameColumns {
  std::optional<std::size_t> schema_at;
  std::optional<std::size_t> table_at;
};

NameColumns name_columns(const hw::QueryRows& found) {
  // A result without a single row comes back without columns too: no tables, not a bad shape.
  std::optional<std::size_t> schema_at;
  std::optional<std::size_t> table_at;
  for (std::size_t i = 0; i < found.columns.size(); ++i) {
    const std::string c = text::lower(found.columns[i]);
    if (c == "table_schema" && !schema_at) schema_at = i;
    if (c == "table_name" && !table_at) table_at = i;
  }
  if ((!schema_at || !table_at) && !(found.columns.empty() && found.rows.empty())) {
    Value cols = Value::array();
    for (const auto& c : found.columns) cols.push_back(c);
    throw ChatError(502, secrets::mask_secrets("unexpected metadata shape: columns " + repr_text(cols)));
  }
  return {schema_at, table_at};
}

// The (schema, table) of each row of the listing that names both.
std::vector<std::pair<std::string, std::string>> listed_relations(const hw::QueryRows& found, const NameColumns& at) {
  const auto& [schema_at, table_at] = at;
  std::vector<std::pair<std::string, std::string>> pairs;
  if (schema_at && table_at) {
    for (const auto& row : found.rows) {
      const Value& s = *schema_at < row.size() ? row[*schema_at] : Value();
      const Value& t = *table_at < row.size() ? row[*table_at] : Value();
      if (is_empty(s) || is_empty(t)) continue;
      pairs.emplace_back(value_text(s), value_text(t));
    }
  }
  return pairs;
}

// The relations a generation declares, by schema, and what it left out.
struct Kept {
  std::map<std::string, std::vector<std::string>> tables;
  long long excluded = 0;
  long long excluded_ledger = 0;
  long long litter_excluded = 0;
  long long rows = 0;
};

// The relations listed less qel's own (its models and, unless selected by name, its staging
// leftovers) and, with patterns, those the selection leaves out.
Kept kept_relations(const std::vector<std::pair<std::string, std::string>>& pairs, const std::set<std::string>& managed,
                    const std::set<std::string>& ledger_only, const std::vector<std::string>& sel,
                    const std::vector<std::string>& exc) {
  Kept kept;
  for (const auto& [schema, table] : pairs) {
    const bool litter = interrogate::detect_litter(schema, table);
    if (detail::is_qel_managed(table, managed)) {
      ++kept.excluded;
      if (ledger_only.count(folded(table))) ++kept.excluded_ledger;
      continue;
    }
    const bool selected = !sel.empty() && detail::selection_match(sel, schema, table);
    if (litter && !selected) {
      ++kept.litter_excluded;
      continue;
    }
    if (!sel.empty() && !selected) continue;
    if (!exc.empty() && detail::selection_match(exc, schema, table)) continue;
    kept.tables[schema].push_back(table);
    ++kept.rows;
  }
  return kept;
}

// Throws why nothing is left to declare, when nothing is.
void check_kept(const Kept& kept, const std::string& connection, const std::vector<std::string>& sel,
                const std::vector<std::string>& exc) {
  if (kept.tables.empty()) {
    if (kept.excluded != 0)
      throw ChatError(400, "every discovered table on '" + connection + "' is qel-managed — " +
                               detail::excluded_line(kept.excluded, kept.excluded_ledger) +
                               "; nothing left to declare (QEL models never re-enter as sources)");
    if (kept.litter_excluded != 0)
      throw ChatError(400, "every discovered table on '" + connection + "' is QEL's own staging — " +
                               detail::litter_line(kept.litter_excluded) +
                               "; nothing left to declare (name one with --select to declare it anyway)");
    if (!sel.empty() || !exc.empty())
      throw ChatError(400, "the selection matched no tables on '" + connection +
                               "' — patterns cover a schema or schema.table (wildcards ok: sales, sales.*, *.orders)");
    throw ChatError(502, "'" + connection + "' reported no tables — nothing to declare");
  }
}

// The sources YAML of the kept relations, one source per schema.
std::string sources_body(const Kept& kept, const std::string& connection, const std::optional<std::string>& database) {
  Value sources = Value::array();
  for (const auto& [schema, tables] : kept.tables) {
    // Upstream names, in a file whose values dbt renders as Jinja: written inert.
    Value table_specs = Value::array();
    for (const auto& t : sorted_unique(tables)) table_specs.push_back(Value{{"name", jinja_text::inert(t)}});
    Value source = Value::object();
    source["name"] = jinja_text::inert(text::lower(connection + "__" + schema));
    source["connection"] = connection;
    source["schema"] = jinja_text::inert(schema);
    source["tables"] = std::move(table_specs);
    if (database) source["database"] = *database;
    sources.push_back(std::move(source));
  }
  Value spec = Value::object();
  spec["detail"] = "minimal";
  spec["sources"] = std::move(sources);
  return render_sources_yml(spec);
}

// The generated file's comment lines: where it came from and what was counted.
std::string sources_header(const Kept& kept, const std::string& connection, const std::string& engine,
                           long long schemas) {
  std::string header =
      "# generated by /generate-sources from connection '" + jinja_text::one_line(connection) + "' (" + engine + ")\n";
  header += fmt::format("# {} table(s) across {} schema(s) — prune what you don't need\n", kept.rows, schemas);
  header += excluded_header(kept.excluded, kept.excluded_ledger);
  header += "# " + detail::litter_line(kept.litter_excluded) + "\n";
  return header;
}

}  // namespace

Value generate_sources(ToolIndex& index, const std::string& project_dir, const std::string& connection_arg,
                       const Patterns& select, const Patterns& exclude) {
  const std::string connection = text::strip(connection_arg);
  const Value outputs = index.outputs.is_object() ? index.outputs : Value::object();
  check_connection(outputs, connection);
  const std::string engine = index.output_type(connection);
  if (FILE_CONNECTION_TYPES.count(engine))
    return _generate_file_sources(index, project_dir, connection, engine, select, exclude);

  const Value& settings = outputs[connection];
  const Value output = settings.is_object() ? settings : Value::object();
  // The capture at the end writes to the project's store. After a local catalog read it opens
  // while the listing is sorted, on another thread (a reader of this process reads through it);
  // never before the read, which may wait for the warehouse file while other processes would wait
  // on the store's lock, and never beside a server's read, which may take minutes.
  metadata::store::MetadataStore store(project_dir);
  const bool store_ahead = local_catalog(engine, output);
  auto [found, columns_listed] = read_catalog(index, project_dir, connection, engine);
  if (store_ahead) {
    store.keep_writer();
    store.open_writer_ahead();
  }
  const NameColumns at = name_columns(found);
  const auto [managed, ledger_only] = detail::qel_managed_exclusions(index, project_dir);
  const std::vector<std::pair<std::string, std::string>> pairs = listed_relations(found, at);

  const std::vector<std::string> no_patterns;
  const std::vector<std::string>& sel = has_patterns(select) ? *select : no_patterns;
  const std::vector<std::string>& exc = has_patterns(exclude) ? *exclude : no_patterns;
  const Kept kept = kept_relations(pairs, managed, ledger_only, sel, exc);
  check_kept(kept, connection, sel, exc);

  const std::optional<std::string> database = interrogate::output_database(output);
  const std::string body = sources_body(kept, connection, database);
  const long long schemas = static_cast<long long>(kept.tables.size());
  const std::string header = sources_header(kept, connection, engine, schemas);

  interrogate::CaptureOptions capture;
  if (store_ahead) capture.store = &store;
  capture.known_tables = pairs;
  capture.omit_names = managed;
  capture.complete_sweep = sel.empty() && exc.empty();
  if (columns_listed) {
    // The columns and keys came with the listing.
    capture.catalog_listing = interrogate::CatalogRows{std::move(found.columns), std::move(found.rows)};
  } else {
    // The columns and keys come from one more catalog query on the same lane.
    capture.catalog_query = [&](const std::string& columns_sql) {
      hw::QueryRows rows = rows_on_connection(index, project_dir, connection, columns_sql);
      return interrogate::CatalogRows{std::move(rows.columns), std::move(rows.rows)};
    };
  }
  return propose_and_capture(index, project_dir, connection, engine, header + body,
                             {schemas, kept.rows, kept.excluded, kept.excluded_ledger, kept.litter_excluded}, capture);
}

Value generate_sources_all(ToolIndex& index, const std::string& project_dir, const Patterns& select,
                           const Patterns& exclude) {
  const Value outputs = index.outputs.is_object() ? index.outputs : Value::object();
  if (outputs.empty()) throw ChatError(404, "this project's profile has no connections");
  std::vector<std::string> names;
  for (const auto& [name, output] : outputs.items()) names.push_back(name);
  std::sort(names.begin(), names.end());
  Value results = Value::array();
  for (const auto& name : names) {
    const std::string engine = text::lower(value_text(member(outputs[name], "type")));
    const auto failed = [&](const std::string& error) {
      Value entry = Value::object();
      entry["connection"] = name;
      entry["engine"] = engine;
      entry["error"] = error;
      results.push_back(std::move(entry));
    };
    try {
      results.push_back(generate_sources(index, project_dir, name, select, exclude));
    } catch (const ChatError& e) {
      failed(e.message);
    } catch (const std::exception& e) {
      // Masked whole before the cut, so the cut never leaves part of a secret.
      failed(maskview::Masks(project_dir, index.profiles_dir).text(e.what()).head(300));
    }
  }
  Value out = Value::object();
  out["results"] = std::move(results);
  return out;
}

}  // namespace qel::portal::parlex
