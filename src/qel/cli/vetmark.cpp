/*
 * Supplies the shared pieces of the diagnosis: the materialization names and patterns, the guess
 * at a misspelt name, the sources map, the model filter, the primary key lookup and the check of
 * generated base views. load_sources_map turns the sources YAML into a map from (source, table) to
 * connection, and store_primary_key_in follows that map into the metadata store. The same walk
 * fills a mutex-guarded memo of identifiers that outlives the pass. stale_base_views works apart
 * from the map: it plans the base views and compares the files on disk with the planned columns. A
 * StoreError passes through store_primary_key_in and stale_base_views, whereas store_primary_key
 * answers nullopt.
 */
#include "qel/cli/vetmark.hpp"
#include "qel/cli/vetmark_detail.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "qel/cli/config_expr.hpp"
#include "qel/cli/flip_target.hpp"
#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/shell_words.hpp"
#include "qel/core/text.hpp"
#include "qel/core/yaml.hpp"
#include "qel/federation/dialects.hpp"
#include "qel/federation/roles.hpp"
#include "qel/metadata/base_views.hpp"
#include "qel/metadata/store.hpp"
#include "qel/utils/materialization_ledger.hpp"
#include "qel/utils/origintag.hpp"
#include "qel/utils/project.hpp"
#include "qel/utils/siteprefs.hpp"

namespace qel::cli::vetmark {

namespace detail {

// ---------------------------------------------------------------- vocabulary

const std::set<std::string>& STANDARD() {
  static const std::set<std::string> s(federation::roles::STANDARD_MATERIALIZATIONS.begin(),
                                       federation::roles::STANDARD_MATERIALIZATIONS.end());
  return s;
}

const std::set<std::string>& FEDERATED() {
  static const std::set<std::string> s(federation::roles::FEDERATED_MATERIALIZATIONS.begin(),
                                       federation::roles::FEDERATED_MATERIALIZATIONS.end());
  return s;
}

const std::set<std::string>& LEGAL() {
  static const std::set<std::string> s = [] {
    // Starts from a copy, so the union leaves STANDARD itself untouched.
    std::set<std::string> all = STANDARD();
    all.insert(FEDERATED().begin(), FEDERATED().end());
    return all;
  }();
  return s;
}

// Keys must be lower case, because nearest_legal lowers its input before comparing. The table
// settles what distance cannot: "federated_table" is 3 edits from "federation_table", over the
// limit of 2, and "ftable" is 1 edit from both "table" and "f_table", which would be a tie.
const std::vector<std::pair<std::string, std::string>>& KNOWN_ALIASES() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"ftable", "f_table"},
      {"f-table", "f_table"},
      {"fincremental", "f_incremental"},
      {"f-incremental", "f_incremental"},
      {"fsnapshot", "f_snapshot"},
      {"f-snapshot", "f_snapshot"},
      {"federated_table", "federation_table"},
      {"federated_incremental", "federation_incremental"},
      {"federated_snapshot", "federation_snapshot"},
  };
  return table;
}

const std::vector<std::string>& PHASES() {
  static const std::vector<std::string> phases = {std::string(PHASE_BEFORE), std::string(PHASE_AFTER),
                                                  std::string(PHASE_STANDALONE)};
  return phases;
}

// The marker that stale_base_views looks for before it judges a file. The header's extern
// declaration gives this const external linkage; without it the name would be local to this source
// file.
const char* const GENERATED_BY = metadata::base_views::GENERATED_BY;

// Each use defines an accessor whose regex is compiled on the first call and then shared by
// reference.
#define QEL_PATTERN(NAME, TEXT, FLAGS)  \
  const Regex& NAME() {                 \
    static const Regex re(TEXT, FLAGS); \
    return re;                          \
  }

// Borrowed from config_expr rather than spelt again, so both places recognise the same config
// calls.
const Regex& CONFIG_BLOCK() { return config_expr::detail::CONFIG_CALL(); }
// Three groups cover the whole match: everything up to and including the opening quote, the bare
// word, and the closing quote. A change to the grouping changes what callers get by number.
QEL_PATTERN(MAT_IN_CONFIG, R"re((materialized\s*=\s*['\"])(\w+)(['\"]))re", Regex::IGNORECASE)
QEL_PATTERN(TARGET_IN_CONFIG, R"re(\btarget\s*=\s*['\"]([^'\"]+)['\"])re", Regex::IGNORECASE)
QEL_PATTERN(UNIQUE_KEY, R"re(\bunique_key\s*=)re", Regex::IGNORECASE)
QEL_PATTERN(REF, R"re(\{\{\s*ref\s*\(\s*['\"](\w+)['\"]\s*\)\s*\}\})re", Regex::NONE)
QEL_PATTERN(SOURCE, R"re(source\s*\(\s*['\"]([^'\"]+)['\"]\s*,\s*['\"]([^'\"]+)['\"]\s*\))re", Regex::NONE)
QEL_PATTERN(BAK, R"re(\.\d{8}-\d{6}\.bak$)re", Regex::NONE)
QEL_PATTERN(BASE_VIEW_SELECT, R"re(\bselect\b(?P<cols>.*?)\bfrom\s*\{\{\s*source\s*\()re",
            Regex::IGNORECASE | Regex::DOTALL)
QEL_PATTERN(ONE_WORD, R"re([A-Za-z_][A-Za-z0-9_]*)re", Regex::NONE)
QEL_PATTERN(QUOTED_WORD, R"re((['\"])(\w+)\1)re", Regex::NONE)

#undef QEL_PATTERN

namespace {

// A function-local static is built on first use, so the lock exists however early the first caller
// runs.
std::mutex& identifiers_mutex() {
  static std::mutex m;
  return m;
}

// Hands out a bare reference, so a caller must hold identifiers_mutex for as long as it uses the
// map.
std::map<SourcePair, std::string>& identifiers() {
  static std::map<SourcePair, std::string> memo;
  return memo;
}

}  // namespace

void remember_identifier(const SourcePair& pair, const std::string& identifier) {
  std::lock_guard<std::mutex> lock(identifiers_mutex());
  identifiers()[pair] = identifier;
}

std::optional<std::string> source_identifier(const SourcePair& pair) {
  std::lock_guard<std::mutex> lock(identifiers_mutex());
  const auto it = identifiers().find(pair);
  if (it == identifiers().end()) return std::nullopt;
  // Returns a copy made while the lock is held; a reference could be changed by another thread's
  // remember_identifier.
  return it->second;
}

// ---------------------------------------------------------------- nearest legal

int edit_distance(std::string_view a_text, std::string_view b_text) {
  // Compared by code point, so an accented letter counts as one edit rather than one per byte.
  const std::u32string a = text::to_u32(a_text);
  const std::u32string b = text::to_u32(b_text);
  // The sizes are unsigned, so the smaller is subtracted from the larger to avoid wrapping round.
  const auto diff = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  // The distance is never below the length difference, and nearest_legal accepts 2 at most, so 3
  // stands for "too far" without filling the table.
  if (diff > 2) return 3;
  // Two rows of the Levenshtein table are enough. The first holds the cost of building each prefix
  // of b from nothing: 0, 1, 2 and so on.
  std::vector<int> prev(b.size() + 1);
  std::vector<int> cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = static_cast<int>(j);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = static_cast<int>(i);
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const int sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      // The cheapest of a deletion, an insertion and a substitution. Swapped neighbours count as
      // two edits: "tabel" to "table" gives 2.
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    // After the swap the finished row is in prev, which is why the result is read from there. With
    // an empty a the loop never runs and prev still gives b's length.
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

std::optional<std::string> nearest_legal(std::string_view mat) { return nearest_legal(mat, LEGAL()); }

// Tries the alias table first, then accepts the closest legal name only when it is within 2 edits
// and no other name is equally close. The comparison ignores the case of `mat`.
std::optional<std::string> nearest_legal(std::string_view mat, const std::set<std::string>& legal) {
  const std::string value = text::lower(mat);
  for (const auto& [typo, means] : KNOWN_ALIASES()) {
    if (typo == value) return means;
  }
  std::vector<std::pair<int, std::string>> scored;
  for (const auto& name : legal) scored.emplace_back(edit_distance(value, name), name);
  std::stable_sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  // Must come before scored[0] is read, since `legal` may be empty.
  if (scored.empty()) return std::nullopt;
  const int d = scored[0].first;
  // With the legal names "table" and "view", "tble" scores 1 and 4 and gives "table". Had two
  // names both scored 1, the answer would be nullopt, because a tie proves nothing.
  if (d <= 2 && (scored.size() == 1 || scored[1].first > d)) return scored[0].second;
  return std::nullopt;
}

// ---------------------------------------------------------------- files

std::string read_text(const std::string& path) { return utils::siteprefs::read_project_text_checked(path); }

// ---------------------------------------------------------------- sources map

SourcesMap load_sources_map(const std::string& project_dir, const std::vector<std::string>& model_paths) {
  SourcesMap out;
  walk_model_paths(
      project_dir, model_paths,
      [](const std::string& name) { return ends_with(name, ".yml") || ends_with(name, ".yaml"); },
      [&](const std::string&, const std::string&, const std::string&, const std::string& path) {
        // A sources file the pass cannot read would hide every finding about its sources: a FIFO,
        // a device, a file over the cap, one that cannot be opened, is not UTF-8 or is not YAML
        // fails the pass with one error naming it, as a model file does.
        const std::string text = utils::siteprefs::read_project_text_checked(path, MAX_YAML_FILE_BYTES);
        Value doc;
        try {
          doc = load_yaml(text);
        } catch (const YamlError& e) {
          throw YamlError(path + ": " + e.what());
        }
        // YAML that is valid but not a mapping, or that has no list of sources, is skipped without
        // an error; model folders also hold YAML files for other purposes.
        if (!doc.is_object()) return;
        const auto sources = doc.find("sources");
        if (sources == doc.end() || !sources->is_array()) return;
        const std::string rel = paths::relpath(path, project_dir);
        for (const auto& src : *sources) {
          if (!src.is_object()) continue;
          const std::string source_name = nonempty_text(member(src, "name"));
          const std::optional<std::string> source_conn = utils::origintag::yml_connection(src);
          // Recorded before the tables are looked at, so a source is listed even when each of its
          // tables names a connection of its own.
          if (!source_conn || source_conn->empty()) {
            Value rec = Value::object();
            rec["source"] = source_name;
            rec["path"] = rel;
            out.missing_conn.push_back(std::move(rec));
          }
          const auto tables = src.find("tables");
          if (tables == src.end() || !tables->is_array()) continue;
          for (const auto& tbl : *tables) {
            if (!tbl.is_object()) continue;
            const SourcePair pair{source_name, nonempty_text(member(tbl, "name"))};
            std::optional<std::string> conn = utils::origintag::yml_connection(tbl);
            // The table's own connection wins and the source's is the fallback. The result may
            // still be nullopt or empty, so readers of the map must test for both.
            if (!conn || conn->empty()) conn = source_conn;
            // Assignment, not insertion: when a pair appears twice, the one read last stands.
            out.connections[pair] = conn;
            std::string ident = nonempty_text(member(tbl, "identifier"));
            // As in dbt, a table without an identifier is known to the database by its own name.
            if (ident.empty()) ident = pair.second;
            remember_identifier(pair, ident);
          }
        }
      });
  return out;
}

// ---------------------------------------------------------------- selection

namespace {

// Lowers only the patterns; the caller must pass `name` and `rel` already in lower case.
bool any_matches(const std::vector<std::string>& patterns, const std::string& name, const std::string& rel) {
  for (const auto& p : patterns) {
    const std::string pat = text::lower(p);
    if (paths::fnmatch(name, pat) || paths::fnmatch(rel, pat)) return true;
  }
  return false;
}

}  // namespace

// An absent list and an empty one both mean no filter. Exclusion is tested last and wins: with
// select "stg_*" and exclude "*orders*", "stg_orders" is left out.
bool selected(const std::string& rel, const std::string& name, const Patterns& select, const Patterns& exclude) {
  const std::string lname = text::lower(name);
  const std::string lrel = text::lower(rel);
  if (select && !select->empty() && !any_matches(*select, lname, lrel)) return false;
  if (exclude && !exclude->empty() && any_matches(*exclude, lname, lrel)) return false;
  return true;
}

// ---------------------------------------------------------------- recorded primary keys

std::optional<std::pair<Value, std::string>> store_primary_key_in(const metadata::store::MetadataStore& store,
                                                                  const std::vector<SourcePair>& model_sources,
                                                                  const SourcesMap& sources_map) {
  // Goes through the sources in the model's order and returns the first key found. A row that is
  // not an object, or a name in it that is not text, ends the whole search with nullopt rather
  // than moving on.
  try {
    for (const auto& pair : model_sources) {
      const auto it = sources_map.connections.find(pair);
      // Without a connection name there is nothing to look up in the store.
      if (it == sources_map.connections.end() || !it->second || it->second->empty()) continue;
      const std::string& conn = *it->second;
      for (const Value& row : store.current(conn)) {
        if (!row.is_object()) return std::nullopt;
        const std::string table = nonempty_text(member(row, "table"));
        if (text::lower(table) != text::lower(pair.second)) continue;
        const std::string schema = nonempty_text(member(row, "schema"));
        const Value database = row.contains("database") ? row["database"] : Value();
        const std::vector<std::string> key = store.pk_for(conn, schema, table, database);
        // Another row may hold a table of the same name in a different schema, so the search goes
        // on.
        if (key.empty()) continue;
        std::string where = conn + " ";
        std::vector<std::string> parts;
        // Missing or empty parts are left out, so a row with no database reads "conn
        // schema.table".
        for (const char* k : {"database", "schema", "table"}) {
          const auto v = row.find(k);
          if (v == row.end() || is_empty(*v)) continue;
          if (!v->is_string()) return std::nullopt;
          parts.push_back(v->get<std::string>());
        }
        where += text::join(parts, ".");
        // A single column becomes plain text and several become a list: {"id"} gives "id",
        // {"order_id", "line"} gives both in a list.
        return std::make_pair(key.size() == 1 ? Value(key[0]) : Value(key), where);
      }
    }
  } catch (const metadata::store::StoreError&) {
    throw;  // a store that cannot be read is the caller's to report, never a key unknown
  } catch (const std::exception&) {
    // Any other failure of the store means no key is known.
  }
  return std::nullopt;
}

// Opens the project's store for this one lookup. The catch below also takes the StoreError that
// store_primary_key_in rethrows, so a caller that must tell an unreadable store from an unknown
// key has to call that function itself.
std::optional<std::pair<Value, std::string>> store_primary_key(const std::string& project_dir,
                                                               const std::vector<SourcePair>& model_sources,
                                                               const SourcesMap& sources_map) {
  try {
    metadata::store::MetadataStore store(project_dir);
    if (!store.exists()) return std::nullopt;
    return store_primary_key_in(store, model_sources, sources_map);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// ---------------------------------------------------------------- stale base views

std::vector<std::string> selected_entries(std::string_view sql) {
  std::vector<std::string> out;
  // The match is lazy and needs `from {{ source(`, so a file that reads from anything else yields
  // no entries.
  const auto m = BASE_VIEW_SELECT().search(sql);
  if (!m) return out;
  for (const auto& piece : text::split(m->named("cols").value_or(""), ",")) {
    std::string entry = text::strip(piece);
    if (!entry.empty()) out.push_back(std::move(entry));
  }
  return out;
}

std::string entry_column(std::string_view entry) {
  const std::string e = text::strip(entry);
  for (const auto& [open, close] : {std::pair{'"', '"'}, std::pair{'`', '`'}, std::pair{'[', ']'}}) {
    // The length test keeps a lone quote character from counting as both the opening and the
    // closing one.
    if (e.size() >= 2 && e.front() == open && e.back() == close) return e.substr(1, e.size() - 2);
  }
  // An expression or an alias such as `id as x` is not one word and gives "", which
  // stale_base_views skips.
  return ONE_WORD().fullmatch(e) ? e : "";
}

namespace {

// A name the user may paste into a shell.
using text::shell_word;

// Does the job of any_matches but lowers the path and the model name itself, so callers pass them
// as written.
bool view_matches(const std::vector<std::string>& patterns, const std::string& rel, const std::string& model) {
  const std::string lrel = text::lower(rel);
  const std::string lmodel = text::lower(model);
  for (const auto& p : patterns) {
    const std::string pat = text::lower(p);
    if (paths::fnmatch(lrel, pat) || paths::fnmatch(lmodel, pat)) return true;
  }
  return false;
}

}  // namespace

std::vector<Value> stale_base_views(const std::string& project_dir, const std::optional<std::string>& profiles_dir,
                                    const Patterns& select, const Patterns& exclude,
                                    const metadata::store::MetadataStore* store) {
  std::vector<Value> findings;
  metadata::base_views::BaseViewPlan plan;
  try {
    const utils::project::ProjectIndex index(project_dir, profiles_dir);
    plan = metadata::base_views::plan_base_views(index, project_dir, profiles_dir, true, store);
  } catch (const metadata::store::StoreError&) {
    throw;  // the check cannot run: its findings are not known to be none
  } catch (const std::exception&) {
    return findings;
  }
  // A plan that reports an error gives no findings, the same as one that throws anything but a
  // StoreError.
  if (plan.error) return findings;
  for (const auto& view : plan.views) {
    // A file already on disk may lie elsewhere than the planned path, and it is the existing one
    // that must be read and reported.
    const std::string& rel = view.existing_path.empty() ? view.path : view.existing_path;
    std::string model = paths::basename(rel);
    // Drops the last extension only, and a leading dot is not taken for one: "stg.orders.sql"
    // becomes "stg.orders", while ".sql" stays whole.
    if (const auto dot = model.rfind('.'); dot != std::string::npos && dot > 0) model.resize(dot);
    if (select && !select->empty() && !view_matches(*select, rel, model)) continue;
    if (exclude && !exclude->empty() && view_matches(*exclude, rel, model)) continue;
    std::string disk;
    try {
      disk = files::read_regular_text(paths::join(project_dir, rel));
    } catch (const files::FileError&) {
      // A planned view whose file cannot be read, such as one not created yet, has nothing to
      // compare.
      continue;
    }
    if (!text::is_valid_utf8(disk)) throw InvalidValue(rel + ": not valid UTF-8 text");
    disk = text::universal_newlines(disk);
    // Files without the marker are not judged, so a view somebody wrote by hand is left alone.
    if (disk.find(GENERATED_BY) == std::string::npos) continue;
    const std::string d = federation::dialects::dialect_for(view.engine);
    // Maps the lower-case name to the planned spelling, or to nullopt when several columns share
    // that name. With "Id" and "ID" a bare `id` could mean either, so neither is reported.
    std::map<std::string, std::optional<std::string>> spelling;
    for (const auto& col : view.columns) {
      const std::string key = text::lower(col);
      if (spelling.count(key)) {
        spelling[key] = std::nullopt;
      } else {
        spelling[key] = col;
      }
    }
    std::vector<std::string> drifted;
    for (const auto& entry : selected_entries(disk)) {
      const std::string col = entry_column(entry);
      if (col.empty()) continue;
      const auto it = spelling.find(text::lower(col));
      if (it == spelling.end() || !it->second) continue;
      // entry_column strips quotes, so a difference here means the entry is already quoted in the
      // file and needs no finding.
      if (text::strip(entry) != col) continue;
      // Judged on the planned spelling, not the file's: a bare `orderid` is reported when the
      // column is "OrderId" and the dialect requires quotes for that.
      if (!federation::dialects::needs_quotes(*it->second, d)) continue;
      drifted.push_back(text::strip(entry) + " → \"" + *it->second + "\"");
    }
    if (drifted.empty()) continue;
    // The message names four columns at most and counts the rest: with 6 drifted it shows 4 and
    // adds "(+2 more)".
    std::vector<std::string> shown(drifted.begin(), drifted.begin() + std::min<std::size_t>(4, drifted.size()));
    const std::string more = drifted.size() >= 5 ? " (+" + std::to_string(drifted.size() - 4) + " more)" : "";
    findings.push_back(finding_of(
        rel, "suggest",
        "this base view leaves " + std::to_string(drifted.size()) + " column(s) BARE that " + view.engine +
            " cannot resolve unquoted — " + text::join(shown, ", ") + more +
            ". The engine folds a bare name and the column is not found at build time; a file "
            "generated by an older qel spells them this way.",
        "move it aside and the assistant of `qel serve` proposes it again from the metadata store (its "
        "propose_base_views tool, select_connection " +
            shell_word(view.connection) + ", select_table " + shell_word(view.table) + ") for you to APPLY"));
  }
  return findings;
}

}  // namespace detail

}  // namespace qel::cli::vetmark
