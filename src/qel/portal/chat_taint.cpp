// What the assistant's live query never reads: a relation whose rows may hold a value the masks
// hide in a form they cannot find, one qel does not know clean, and the catalogs that hold the
// database's SQL text. The masks find a value as it stands; a query computes (reverse(o), hex(o),
// one character a row) and no mask follows a function, so such a read is refused before the query
// runs rather than masked after. Which relations are such comes from the project (the taint
// record, dbt's manifest); what a query reads and calls comes from what its engine names and binds
// (utils::bound_reads: DuckDB's parse, each name by its catalog entry, and the plan its binder
// gives, SQLite's authorizer, PostgreSQL's own parse, by OID), never from the query's text.
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/core/envvars.hpp"
#include "qel/core/text.hpp"
#include "qel/core/value.hpp"
#include "qel/federation/dialects.hpp"
#include "qel/federation/haulwright.hpp"
#include "qel/integration/linkwright.hpp"
#include "qel/portal/chat.hpp"
#include "qel/portal/chat_common.hpp"
#include "qel/portal/chat_detail.hpp"
#include "qel/portal/maskview.hpp"
#include "qel/portal/profiler.hpp"
#include "qel/tasks/model_runner.hpp"
#include "qel/utils/bound_reads.hpp"
#include "qel/utils/intents.hpp"
#include "qel/utils/project.hpp"
#include "qel/utils/taint.hpp"

namespace qel::portal::chat::detail {

namespace {

namespace hw = federation::haulwright;
namespace br = utils::bound_reads;
using chat_common::ChatError;

// ------------------------------------------------------------------ what the project holds

// A relation of the project whose rows may hold a value the masks hide.
struct Tainted {
  std::string shown;   // as the project names it: schema.identifier
  std::string origin;  // the relation whose SQL takes the value (itself, or one it is built on)
  std::string what;    // what that SQL does: "SQL takes the environment variable 'X'"

  std::string why() const { return origin == shown ? "its " + what : "it is built on " + origin + ", whose " + what; }
};

// A relation qel knows clean: one the record keeps clean for the connection's database (qel built
// or loaded it, and judged what it took), or a source the project declares on the connection that
// no node of the project builds; its parts folded (utils::taint::folded).
struct Known {
  std::string database;
  std::string schema;
  std::string name;
};

struct ProjectTaint {
  // Folded identifier (or its hidden form) -> the relation.
  std::map<std::string, Tainted> by_identifier;
  // Those of them that live on the connection (or that could not tell where they landed): the
  // relations whose columns its catalogs list.
  std::map<std::string, Tainted> here;
  std::vector<Known> known;
  // What shows that a name the catalog lists (a relation's, the connection's) is a hidden value.
  std::optional<std::string> hidden_name;
  // Why no relation can be told clean now (a run building them, an unreadable record).
  std::optional<std::string> unjudged;
  // Why the catalog's names cannot be told clean (no parse: a source's name may be a hidden value).
  std::optional<std::string> names_unjudged;
  // The project's models, seeds and snapshots on the connection by folded schema and identifier:
  // the verb that records one (what the record does not hold, qel never judges from a manifest
  // that did not build it). Empty without a parse.
  std::map<std::pair<std::string, std::string>, std::string> recorded_by;
  bool parsed = false;

  const Tainted* tainted(const std::string& name, bool on_connection = false) const {
    const std::map<std::string, Tainted>& among = on_connection ? here : by_identifier;
    for (const std::string& key : {utils::taint::folded(name), utils::taint::hidden_form(name)})
      if (const auto it = among.find(key); it != among.end()) return &it->second;
    return nullptr;
  }
};

ProjectTaint project_taint(utils::project::ProjectIndex& index, const std::string& project_dir,
                           const maskview::Masks& masks, const std::string& connection, const Value& mapped_metadata,
                           const std::string& engine, const std::string& identity) {
  const Value& output = member(index.outputs, connection);
  ProjectTaint out;
  const auto hidden = [&](const std::string& s) { return !s.empty() && masks.text(s).str() != s; };
  // The output as the mapper rendered it, and as profiles.yml writes it rendered here.
  Value written = Value::object();
  try {
    written = envvars::render_env_vars(output);
  } catch (const std::exception&) {
    // A variable it needs is unset: what the mapper rendered stands.
  }
  for (const Value* settings : {&mapped_metadata, static_cast<const Value*>(&written)})
    for (const char* key : {"user", "username", "dbname", "database", "schema", "dataset", "catalog"})
      if (hidden(value_text(member(*settings, key)))) out.hidden_name = "the connection's " + std::string(key);

  // What qel recorded as it built and loaded the relations of this database: the one word on
  // which of them are clean. (A tainted entry that could not tell where it landed counts
  // everywhere; a clean one only where it says it landed.)
  std::vector<utils::taint::Entry> recorded;
  try {
    for (utils::taint::Entry& e : utils::taint::read(project_dir))
      if (e.key.landed_in.empty() || e.key.landed_in == identity) recorded.push_back(std::move(e));
  } catch (const utils::taint::RecordError& e) {
    out.unjudged = masks.text(e.what()).str();
  }
  for (const utils::taint::Entry& e : recorded) {
    const std::string shown = e.name_hidden          ? "a relation whose name is a hidden value"
                              : e.key.schema.empty() ? e.key.name
                                                     : e.key.schema + "." + e.key.name;
    if (e.name_hidden) out.hidden_name = "the name of a relation qel built";
    if (e.tainted) {
      out.by_identifier.emplace(utils::taint::folded(e.key.name), Tainted{shown, e.origin, e.what});
      out.here.emplace(utils::taint::folded(e.key.name), Tainted{shown, e.origin, e.what});
    } else if (e.key.landed_in == identity) {
      // (A name that is a hidden value is kept in its hidden form, and known by it.)
      out.known.push_back({"", utils::taint::folded(e.key.schema), utils::taint::folded(e.key.name)});
    }
  }
  // A run of dbt under way (or one that ended before its record) may be building any of them.
  if (utils::intents::any(project_dir, "dbt"))
    out.unjudged =
        "a qel run, build or snapshot is building the project's relations, or ended before it recorded "
        "them: ask again once it has ended (the next qel run, build, snapshot, seed or retract records "
        "what one that was stopped built)";

  std::shared_ptr<const Value> manifest;
  try {
    index.refresh();
    manifest = index.manifest();
  } catch (const std::exception&) {
    manifest = index.manifest();
  }
  if (!manifest) {
    // What the record holds clean is read all the same; the project's sources, and so whether a
    // name the catalog lists is a hidden value, only a parse tells.
    out.names_unjudged =
        "target/ holds no parse of the project (after `qel clean`, or in a fresh clone), so qel cannot tell "
        "that no source's name is a hidden value: run `qel compile` first";
    return out;
  }
  out.parsed = true;
  const utils::taint::Judge judge(project_dir, index.profiles_dir, masks.values(), engine);
  const auto from_record = [&](const utils::taint::Node& n) -> std::optional<utils::taint::Verdict> {
    for (const utils::taint::Entry& e : recorded)
      if (e.tainted && utils::taint::matches(e, identity, n.schema, n.identifier))
        return utils::taint::Verdict{e.origin, e.what};
    return std::nullopt;
  };
  const std::string& default_target = index.default_target;
  const Value& nodes = member(*manifest, "nodes");
  // What the project builds here: no source declared over one of them is known by its declaration.
  std::set<std::pair<std::string, std::string>> built_here;
  for (const auto& [id, j] : judge.judge(*manifest, from_record)) {
    if (!j.node.relation) continue;
    // Today's manifest may say tainted (so much the safer), never clean: only the record of the
    // build that made a relation does.
    if (j.taint) {
      out.by_identifier.emplace(utils::taint::folded(j.node.identifier),
                                Tainted{j.node.shown(), j.taint->origin, j.taint->what});
    }
    // Where it lands: the default target, or the output a federation model names.
    const std::string lands =
        tasks::model_runner::resolve_model_target(member(nodes, id), std::nullopt, default_target).first.value_or("");
    if (lands != connection) continue;
    if (j.taint)
      out.here.emplace(utils::taint::folded(j.node.identifier),
                       Tainted{j.node.shown(), j.taint->origin, j.taint->what});
    if (j.name_hidden && !out.hidden_name) out.hidden_name = "the name of " + j.node.shown();
    built_here.emplace(utils::taint::folded(j.node.schema), utils::taint::folded(j.node.identifier));
    out.recorded_by.emplace(std::pair{utils::taint::folded(j.node.schema), utils::taint::folded(j.node.identifier)},
                            j.node.resource_type == "seed"       ? "qel seed"
                            : j.node.resource_type == "snapshot" ? "qel snapshot"
                                                                 : "qel run");
  }
  // The project's declared sources, each on the connection its YAML names.
  if (const Value& sources = member(*manifest, "sources"); sources.is_object())
    for (const auto& [id, source] : sources.items()) {
      const utils::taint::Node n = utils::taint::node_of(id, source);
      std::string lives;
      try {
        lives = tasks::model_runner::source_connection(source).value_or("");
      } catch (const std::exception&) {
        lives = connection;  // a connection that is no text: its name counts here, the source is no known one
        if (!out.hidden_name && (hidden(n.database) || hidden(n.schema) || hidden(n.identifier)))
          out.hidden_name = "the name of " + n.shown();
        continue;
      }
      if ((lives.empty() ? default_target : lives) != connection) continue;
      if (!out.hidden_name && (hidden(n.database) || hidden(n.schema) || hidden(n.identifier)))
        out.hidden_name = "the name of " + n.shown();
      // A source over what a model builds is that model's relation: the record's to tell.
      if (built_here.count({utils::taint::folded(n.schema), utils::taint::folded(n.identifier)}) != 0) continue;
      out.known.push_back(
          {utils::taint::folded(n.database), utils::taint::folded(n.schema), utils::taint::folded(n.identifier)});
    }
  return out;
}

// Why `r`, which qel does not know clean, is refused: the record does not hold it, and the verb
// that records it, where one of the project builds it (a relation of its name in another schema is
// none the project builds).
std::string unknown_why(const ProjectTaint& taint, const br::Relation& r) {
  const std::string why = "qel holds no record of what it holds, so it cannot tell that it holds no hidden value";
  const std::string name = utils::taint::folded(r.name);
  const std::string schema = utils::taint::folded(r.schema);
  for (const auto& [key, verb] : taint.recorded_by)
    if (key.second == name && (schema.empty() || key.first == schema)) return why + ": `" + verb + "` records it";
  if (!taint.parsed)
    return why +
           ": `qel seed`, `qel run`, `qel build` and `qel snapshot` record what they build (and once target/ "
           "holds a parse, `qel compile`, a source the project declares on this connection is read)";
  return why +
         ": `qel seed`, `qel run`, `qel build` and `qel snapshot` record what they build, and a table they "
         "do not build is read once the project declares it as a source on this connection";
}

[[noreturn]] void refuse(const std::string& what, const std::string& why) {
  // Not "name: why", which the shape mask would read as a pair when the name looks secret.
  throw ChatError(400, "run_sql refuses to read " + what + " — " + why);
}

// Whether the project knows `r` clean (see Known). A name without a schema is the engine's
// default schema's on DuckDB and SQLite ("main"), the one the server resolves it to on PostgreSQL
// (`resolved`), any on engines whose session qel cannot ask; `wh.t` on DuckDB may name the catalog.
bool knows(const ProjectTaint& taint, const RelationRef& r, const std::string& kind,
           const std::set<std::string>& resolved) {
  // A part the record keeps in its hidden form is known by the hidden form of the engine's name (a
  // name the engine gives that looks like such a form is no name the record holds).
  const auto name_matches = [](const std::string& kept, const std::string& name) {
    if (!kept.starts_with(utils::taint::HIDDEN_PREFIX)) return kept == utils::taint::folded(name);
    return !name.starts_with(utils::taint::HIDDEN_PREFIX) && kept == utils::taint::hidden_form(name);
  };
  const std::string schema = utils::taint::folded(r.schema);
  const std::string catalog = utils::taint::folded(r.catalog);
  const bool file = kind == "duckdb" || kind == "sqlite";
  if (kind == "postgres" && schema.empty()) {
    // Every relation the name may reach in the session (as written and as folded) must be known.
    if (resolved.empty()) return false;
    for (const std::string& in : resolved)
      if (std::none_of(taint.known.begin(), taint.known.end(),
                       [&](const Known& k) { return name_matches(k.name, r.name) && name_matches(k.schema, in); }))
        return false;
    return true;
  }
  for (const Known& k : taint.known) {
    if (!name_matches(k.name, r.name)) continue;
    if (schema.empty()) {
      if (!file || k.schema == "main" || k.schema.empty()) return true;
    } else if (name_matches(k.schema, schema)) {
      if (catalog.empty() || k.database.empty() || k.database == catalog) return true;
    } else if (kind == "duckdb" && catalog.empty() && k.database == schema && k.schema == "main") {
      return true;
    }
  }
  return false;
}

std::string shown_of(const br::Relation& r) { return r.schema.empty() ? r.name : r.schema + "." + r.name; }

// A catalog's read, judged by the relations its rows describe (`described`: their names, where
// the plan tells them; else every relation of the database, `database`, which qel reads of a
// DuckDB file): refused where a name it lists is a hidden value, where no relation can be told
// clean now, where no parse tells the sources' names and a relation it describes is not one the
// record keeps clean, and, for a list of columns, where a relation it describes holds a hidden
// value (a column's name can be that value: a model pivoting a seed of tokens has the tokens as
// its columns). The catalog lists the relations of its own connection: a relation of another one
// is none it describes. The clean relations' columns answer.
void judge_catalog(const ProjectTaint& taint, const std::string& kind, const std::string& shown, CatalogList list,
                   const std::optional<std::vector<std::string>>& described = std::nullopt,
                   const std::vector<br::Relation>& database = {}) {
  if (taint.unjudged) refuse(shown, *taint.unjudged);
  std::optional<std::vector<RelationRef>> rows_of;
  if (described) {
    rows_of.emplace();
    for (const std::string& name : *described) rows_of->push_back({"", "", name});
  } else if (kind == "duckdb") {
    rows_of.emplace();
    for (const br::Relation& r : database) rows_of->push_back({r.catalog, r.schema, r.name});
  }
  // Without a parse no source's name can be told clean; what the record keeps clean can.
  if (taint.names_unjudged && (!rows_of || std::any_of(rows_of->begin(), rows_of->end(), [&](const RelationRef& r) {
        return !knows(taint, r, kind, {});
      })))
    refuse(shown, *taint.names_unjudged);
  if (taint.hidden_name)
    refuse(shown, *taint.hidden_name + " is a value the masks hide, which the catalog gives in any form");
  if (list != CatalogList::Columns) return;
  const std::string answers = "; get_columns gives the columns of a relation qel knows clean";
  if (!rows_of) {
    if (taint.here.empty()) return;
    const Tainted& t = taint.here.begin()->second;
    refuse(shown, "it lists the columns of every relation, " + t.shown + " among them, whose " + t.what +
                      "; a column's name can hold that value" + answers);
  }
  for (const RelationRef& r : *rows_of)
    if (const Tainted* t = taint.tainted(r.name, true))
      refuse(shown, "it lists the columns of " + t->shown + ", which " + t->why() +
                        "; a column's name can hold that value" + answers);
}

// A macro or a type the query names (or whose values its plan holds) that is no built-in of the
// engine's: qel keeps no record of what it holds, as of a view another program made.
[[noreturn]] void refuse_unrecorded(const br::Relation& r) {
  const bool macro = r.kind == "macro";
  const std::string shown = (r.schema.empty() ? r.name : r.schema + "." + r.name) + (macro ? "()" : "");
  refuse(shown, std::string("it is no ") + (macro ? "function" : "type") +
                    " of DuckDB's own, and one the database holds keeps values qel holds no record of (as a view "
                    "another program made), which a query could return in a form the masks cannot find; run_sql "
                    "reads the relations qel knows clean and calls DuckDB's own functions and types");
}

// A part of a plan that does not only read, in the user's words.
std::string said_of(const std::string& part) {
  for (const char* write : {"LOGICAL_CREATE", "LOGICAL_INSERT", "LOGICAL_DELETE", "LOGICAL_UPDATE", "LOGICAL_ALTER",
                            "LOGICAL_DROP", "LOGICAL_COPY", "LOGICAL_VACUUM", "LOGICAL_MERGE", "LOGICAL_EXPORT"})
    if (part.starts_with(write)) return "a write";
  if (part == "LOGICAL_SET" || part == "LOGICAL_RESET" || part == "LOGICAL_PRAGMA")
    return "a change of the session's settings";
  if (part == "LOGICAL_ATTACH" || part == "LOGICAL_DETACH") return "another database attached or detached";
  if (part == "LOGICAL_TRANSACTION") return "a transaction's start or end";
  if (part == "LOGICAL_EXPLAIN") return "an EXPLAIN";
  return "a step qel knows in no query that only reads";
}

// A macro of the database is judged by what it expands to, which the plan shows; not that a query
// called it. So one named like a built-in on the allowlist is refused (a call of that name is not
// the built-in), as is one that holds a value the masks hide (its expansion would bring that value
// into the query as if the query had written it), while it exists.
void judge_macros(const std::string& kind, const br::BoundReads& reads, const maskview::Masks& masks) {
  for (const br::Function& m : reads.macros) {
    const std::string shown = m.schema + "." + m.name + "()";
    if (listed_builtin(kind, m.name))
      throw ChatError(400, "run_sql refuses " + shown +
                               " — the database holds that macro of its own under the name of "
                               "a built-in, so a call by that name is not the built-in; run_sql "
                               "calls only the built-ins");
    bool hides = masks.text(m.definition).str() != m.definition;
    for (const std::string& literal : m.literals) hides = hides || masks.text(literal).str() != literal;
    if (hides)
      throw ChatError(400, "run_sql refuses " + shown +
                               " — that macro of the database holds a value the masks hide, "
                               "which a query calling it could return in a form the masks "
                               "cannot find");
  }
}

// The one judgement of what a query binds (see reads_judge).
void judge(const ProjectTaint& taint, const std::string& kind, const br::BoundReads& reads,
           const maskview::Masks& masks) {
  for (const std::string& part : reads.unknown)
    // (PostgreSQL's reader words what it found itself.)
    throw ChatError(400,
                    "run_sql takes one read-only SELECT, and this is " + (kind == "postgres" ? part : said_of(part)));
  judge_macros(kind, reads, masks);
  for (const br::Relation& r : reads.relations)
    for (const std::string& name : {r.name, r.partition_of.empty() ? r.name : r.partition_of.back()})
      if (const Tainted* t = taint.tainted(name))
        refuse(t->shown, t->why() + "; a query could return that value in a form the masks cannot find");
  for (const br::Relation& r : reads.relations) {
    if (r.kind == "macro" || r.kind == "type") refuse_unrecorded(r);
    if (r.kind == "opaque")
      refuse(shown_of(r),
             "qel cannot read what that view reads (its SQL does not parse as one query, or its views "
             "nest more than " +
                 std::to_string(br::MAX_VIEW_DEPTH) + " deep)");
  }
  for (const br::Function& f : reads.functions) {
    // A catalog the parse names: its names are judged now, the columns and rows it gives once it
    // is bound (the parse tells none of them).
    if (reads.parsed) {
      br::Function named = f;
      named.columns.clear();
      named.all_columns = false;
      if (listed_catalog(kind, named)) {
        judge_catalog(taint, kind, f.name + "()", CatalogList::Names);
        continue;
      }
    }
    if (const std::optional<CatalogList> list = listed_catalog(kind, f, reads.written_values)) {
      judge_catalog(taint, kind, f.name + "()", *list, f.describes, reads.database);
      continue;
    }
    refuse_unlisted_function(kind, f);
  }
  if (reads.catalog_values) refuse_catalog_values("DESCRIBE's default column");
  if (reads.catalog_rows)
    judge_catalog(taint, kind, "the catalog", CatalogList::Columns, reads.described, reads.database);
  for (const br::Relation& r : reads.relations) {
    if (system_relation(kind, r)) {
      // A view of the server's own is judged by what it reads, expanded beside it.
      if (kind == "postgres" && r.kind == "view") continue;
      const std::optional<CatalogList> list = listed_catalog(kind, r);
      if (!list)
        refuse(shown_of(r),
               "it is no catalog that only lists the names of relations and columns, which is all of "
               "the catalog run_sql reads");
      judge_catalog(taint, kind, shown_of(r), *list);
      continue;
    }
    if (taint.unjudged) refuse(shown_of(r), *taint.unjudged);
    // A partition's rows are those of the partitioned table it belongs to.
    if (r.partition_of.size() == 2 && knows(taint, RelationRef{"", r.partition_of[0], r.partition_of[1]}, kind, {}))
      continue;
    if (!knows(taint, RelationRef{r.catalog, r.schema, r.name}, kind, {})) refuse(shown_of(r), unknown_why(taint, r));
  }
}

}  // namespace

ReadsJudge reads_judge(utils::project::ProjectIndex& index, const std::string& project_dir,
                       const std::string& connection, const integration::linkwright::SlingConnection& mapped) {
  if (!allowlist_on()) return [](const br::BoundReads&) {};
  const std::string engine = text::lower(value_text(member(mapped.metadata, "type")));
  auto masks = std::make_shared<const maskview::Masks>(project_dir, index.profiles_dir);
  const std::string identity = integration::linkwright::identity_of(mapped);
  auto taint = std::make_shared<const ProjectTaint>(
      project_taint(index, project_dir, *masks, connection, mapped.metadata, engine, identity));
  const auto file = hw::Haulwright::file_database_of(mapped.url);
  // Whose allowlists and catalogs hold: a file's engine, else the server's dialect.
  const std::string kind =
      file ? (file->kind == "duckdb" ? "duckdb" : "sqlite") : federation::dialects::dialect_for(engine);
  return [taint, masks, kind](const br::BoundReads& reads) {
    judge(*taint, kind, reads, *masks);
    if (kind != "postgres") return;
    for (const std::string& f : refuse_server_calls(reads.functions))
      judge_catalog(*taint, kind, f + "()", CatalogList::Names);
  };
}

void refuse_tainted_columns(utils::project::ProjectIndex& index, const std::string& project_dir, const Value& entry) {
  if (!allowlist_on()) return;
  const auto [connection, mapped] =
      profiler::resolve_connection(index, project_dir, value_text(member(entry, "connection")));
  const std::string engine = text::lower(value_text(member(mapped.metadata, "type")));
  const maskview::Masks masks(project_dir, index.profiles_dir);
  const ProjectTaint taint = project_taint(index, project_dir, masks, connection, mapped.metadata, engine,
                                           integration::linkwright::identity_of(mapped));
  // The relation as it landed ("schema.table"), and as the project names it.
  const std::string relation = value_text(member(entry, "relation"));
  const std::size_t dot = relation.rfind('.');
  for (const std::string& name :
       {dot == std::string::npos ? relation : relation.substr(dot + 1), value_text(member(entry, "name"))})
    if (const Tainted* t = taint.tainted(name))
      throw ChatError(400, "get_columns refuses " + t->shown + " — " + t->why() +
                               "; a column's name can hold that value in a form the masks cannot find");
  if (taint.unjudged) throw ChatError(400, "get_columns refuses " + relation + " — " + *taint.unjudged);
}

}  // namespace qel::portal::chat::detail
