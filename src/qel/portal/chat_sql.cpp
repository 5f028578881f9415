// The assistant's host: its live query, which runs one read-only SELECT where the relations it
// names live, and the dashboards' asset store; both registered with the tools as the module loads.
#include "qel/portal/chat.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qel/core/files.hpp"
#include "qel/core/hash.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/pq.hpp"
#include "qel/core/readbound.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/secrets.hpp"
#include "qel/core/text.hpp"
#include "qel/core/threads.hpp"
#include "qel/core/value.hpp"
#include "qel/core/whole_number.hpp"
#include "qel/federation/dialects.hpp"
#include "qel/federation/haulwright.hpp"
#include "qel/federation/roles.hpp"
#include "qel/portal/chat_common.hpp"
#include "qel/portal/chat_detail.hpp"
#include "qel/portal/chat_loop.hpp"
#include "qel/portal/parlex.hpp"
#include "qel/portal/profiler.hpp"
#include "qel/portal/sqlbox_client.hpp"
#include "qel/tasks/model_runner.hpp"
#include "qel/utils/live.hpp"
#include "qel/utils/project.hpp"

namespace qel::portal::chat {

// ------------------------------------------------------------------ the assistant's live query

namespace {

namespace hw = federation::haulwright;
using chat_common::ChatError;

const char* const NOT_ONE_SELECT = "run_sql takes one read-only SELECT";

// How much of a query's answer is read, on every engine.
constexpr readbound::Bound READ_BOUND{CHAT_SQL_MAX_ROWS, CHAT_SQL_MAX_VALUE_BYTES, CHAT_SQL_MAX_BYTES};

// What the answer says was left out when it was read; "" when nothing was.
std::string cut_note(const readbound::Cuts& cuts) {
  std::vector<std::string> parts;
  if (cuts.values_cut != 0)
    parts.push_back(std::to_string(cuts.values_cut) + " value(s) longer than " +
                    std::to_string(CHAT_SQL_MAX_VALUE_BYTES >> 20) + " MiB cut where they were read");
  if (cuts.bytes_reached)
    parts.push_back("the rows stopped at " + std::to_string(CHAT_SQL_MAX_BYTES >> 20) + " MiB of values, more follow");
  return text::join(parts, "; ");
}

[[noreturn]] void query_failed(const std::string& reason) {
  throw ChatError(502, "query failed: " + secrets::mask_secrets(reason));
}

std::atomic<long long> sql_timeout_limit_s{120};

// How long one live query may run: the tool's own limit, or what is left of the question that
// asked for it when that is shorter (a query never outlives its question). Both are measured on
// the process clock, on which the query's process is ended at its time.
using QueryTime = threads::StepLimit;

QueryTime query_time() { return threads::within_deadline(std::chrono::seconds(sql_timeout_limit_s.load())); }

// The one line of a query stopped at its time (`why`: what kept it from running meanwhile).
[[noreturn]] void stopped(const QueryTime& allowed, const std::string& why = "") {
  if (allowed.deadline_nearer) throw ChatError(504, "run_sql stopped the query: the question reached its limit");
  throw ChatError(504, "run_sql stopped the query at its limit of " + std::to_string(sql_timeout_limit_s.load()) +
                           " s" + (why.empty() ? "" : " (" + why + ")"));
}

// The one line of a query that needed more memory than its process may take.
[[noreturn]] void out_of_memory() {
  throw ChatError(422, "run_sql stopped the query: it needs more memory than a query's " +
                           std::to_string(CHAT_SQL_MAX_MEMORY_BYTES >> 20) + " MiB");
}

// The most bytes of a file query's answer as its process hands it over: the bound's values and
// what their encoding adds.
constexpr std::size_t MAX_ANSWER_BYTES = 4 * CHAT_SQL_MAX_BYTES;

// The rows of a DuckDB or SQLite file's one SELECT, read by a process of its own (qel-sqlbox) on
// one open of the file, which takes each step only once the step before was judged here: what
// the query names as DuckDB's parser reads it (nothing bound), what DuckDB binds or what SQLite's
// authorizer is told while it prepares it (nothing run), then its rows, what runs being the
// query's own text prepared alone. The judgement is built here while the file opens there. DuckDB
// confined (read-only, no extension, nothing outside the file, its settings locked), the process
// under the memory limit (its share of the budget waited for within the query's time) with its
// spill space in a scratch folder under .qel/tmp, ended at the query's time, and ended by a run of
// the user's that must write the file.
hw::QueryRows file_rows(utils::project::ProjectIndex& index, const std::string& project_dir,
                        const std::string& connection, const integration::linkwright::SlingConnection& mapped,
                        const hw::FileDatabase& file, const std::string& sql) {
  const bool judged = detail::allowlist_on();
  const bool duckdb = file.kind == "duckdb";
  sqlbox_client::Request request;
  request.project_dir = project_dir;
  request.engine = file.kind;
  request.path = file.path.starts_with("/") ? file.path : paths::join(project_dir, file.path);
  request.task = judged ? "query" : "rows";
  request.sql = sql;
  request.bound = READ_BOUND;
  request.memory_bytes = CHAT_SQL_MAX_MEMORY_BYTES;
  request.threads = std::min(4, threads::cpu_count());
  request.max_temp_bytes = CHAT_SQL_MAX_TEMP_BYTES;
  request.max_answer_bytes = MAX_ANSWER_BYTES;
  const QueryTime allowed = query_time();
  request.limit = allowed.limit;
  sqlbox_client::Steps read(request);
  const sqlbox_client::Words words{"run_sql", "the query", "a query's", "query failed: ", NOT_ONE_SELECT};
  const auto answer = [&] {
    return sqlbox_client::answer_of(read.next(), words, file.path, allowed, sql_timeout_limit_s.load(),
                                    request.memory_bytes);
  };
  if (judged) {
    const detail::ReadsJudge judge = detail::reads_judge(index, project_dir, connection, mapped);
    if (duckdb) {
      judge(detail::parsed_reads_of(answer()));
      read.go_on();
    }
    judge(duckdb ? detail::plan_reads_of(answer()) : detail::sqlite_reads_of(answer()));
    read.go_on();
  }
  Value rows = answer();
  hw::QueryRows out;
  for (const Value& name : member(rows, "columns")) out.columns.push_back(value_text(name));
  for (Value& row : rows["rows"])
    out.rows.emplace_back(std::make_move_iterator(row.begin()), std::make_move_iterator(row.end()));
  out.cuts.values_cut = static_cast<std::size_t>(as_whole_number(member(rows, "values_cut")).value_or(0));
  out.cuts.bytes_reached = member(rows, "bytes_reached") == true;
  return out;
}

// The rows of the live query on a PostgreSQL server, in qel-sqlbox: one session of qel's own
// (read-only, its statements ended by the server at the query's time, named on the server for
// this query alone), in which the query is prepared alone as the one statement the server parses,
// what it parsed is judged by `judge`, by identity, and only then is that very statement run,
// its rows read within the bound by a process under the query's memory limit. A query given up on
// is cancelled on the server by its session's name.
hw::QueryRows server_rows(const std::string& project_dir, const integration::linkwright::SlingConnection& mapped,
                          const std::string& sql, const detail::ReadsJudge& judge) {
  const QueryTime allowed = query_time();
  sqlbox_client::ServerRequest request;
  request.project_dir = project_dir;
  try {
    request.params = pq::params_of_url(mapped.url);
  } catch (const Error& e) {
    query_failed(e.what());
  }
  request.sql = sql;
  request.application_name = "qel run_sql " + hash::uuid4();
  request.bound = READ_BOUND;
  request.memory_bytes = CHAT_SQL_MAX_MEMORY_BYTES;
  request.max_answer_bytes = MAX_ANSWER_BYTES;
  request.limit = allowed.limit;
  using Ending = sqlbox_client::ServerOutcome::Ending;
  sqlbox_client::ServerOutcome done = sqlbox_client::run_on_server(request, [&](const Value& parsed) {
    utils::bound_reads::BoundReads reads;
    try {
      reads = utils::bound_reads::postgres_reads_from(parsed);
    } catch (const utils::bound_reads::PlanError& e) {
      query_failed(std::string("what it reads came back unread: ") + e.what());
    }
    judge(reads);
  });
  switch (done.ending) {
    case Ending::Answered: break;
    case Ending::Unread:
      throw ChatError(400, std::string(NOT_ONE_SELECT) +
                               ", and the server could not read this query as one (qel passes on a server's words only "
                               "for a query it has judged, since they may quote what the database holds): check its "
                               "syntax and the names it uses (list_relations, get_columns)");
    case Ending::Unreadable:
      throw ChatError(400, "run_sql refuses a query whose parse qel cannot read (" + done.words + ")");
    case Ending::TimedOut: stopped(allowed, done.words);
    case Ending::OutOfMemory: out_of_memory();
    case Ending::Failed: query_failed(done.words);
  }
  hw::QueryRows out;
  for (const Value& name : member(done.answer, "columns")) out.columns.push_back(value_text(name));
  for (Value& row : done.answer["rows"])
    out.rows.emplace_back(std::make_move_iterator(row.begin()), std::make_move_iterator(row.end()));
  out.cuts.values_cut = static_cast<std::size_t>(as_whole_number(member(done.answer, "values_cut")).value_or(0));
  out.cuts.bytes_reached = member(done.answer, "bytes_reached") == true;
  return out;
}

}  // namespace

namespace detail {

long long chat_sql_timeout_s() { return sql_timeout_limit_s.load(); }

ScopedChatSqlTimeout::ScopedChatSqlTimeout(long long seconds) : saved_(sql_timeout_limit_s.exchange(seconds)) {}

ScopedChatSqlTimeout::~ScopedChatSqlTimeout() { sql_timeout_limit_s = saved_; }

ChatHome home_of(utils::project::ProjectIndex& index, const std::string& project_dir, const std::string& sql) {
  ChatHome home{"", sql};
  std::shared_ptr<const Value> manifest;
  try {
    index.refresh();
    manifest = index.manifest();
  } catch (const std::exception&) {
    return home;
  }
  if (!manifest) return home;
  const std::string& default_target = index.default_target;

  std::map<std::string, const Value*> models;
  if (const Value& nodes = member(*manifest, "nodes"); nodes.is_object())
    for (const auto& [id, node] : nodes.items())
      if (id.starts_with("model.") && node.is_object()) models[nonempty_text(member(node, "name"))] = &node;
  std::set<std::string> fed;
  const Value federation = tasks::model_runner::federation_nodes(*manifest);
  for (const auto& [id, node] : federation.items()) fed.insert(nonempty_text(member(node, "name")));
  // Sources by (source name, table name), compared without letter case as engines compare bare names.
  std::map<std::pair<std::string, std::string>, const Value*> sources;
  if (const Value& all = member(*manifest, "sources"); all.is_object())
    for (const auto& [id, node] : all.items())
      if (node.is_object())
        sources[{text::lower(nonempty_text(member(node, "source_name"))),
                 text::lower(nonempty_text(member(node, "name")))}] = &node;

  std::map<std::string, std::string> homes;  // relation text -> connection
  std::vector<std::pair<std::string, std::string>> rewrites;
  auto relation_of = [](const std::string& schema, const std::string& name) {
    return schema.empty() ? name : schema + "." + name;
  };
  auto add_source = [&](const Value& node, const std::string& matched) {
    std::string conn = tasks::model_runner::source_connection(node).value_or("");
    if (conn.empty()) conn = default_target;
    const std::string ident = nonempty_text(member(node, "identifier"));
    const std::string rel =
        relation_of(nonempty_text(member(node, "schema")), ident.empty() ? nonempty_text(member(node, "name")) : ident);
    homes[rel] = conn;
    rewrites.emplace_back(matched, rel);
  };
  for (const auto& m : utils::live::REF_RE().finditer(sql)) {
    const std::string name = m.groups.size() > 4 && m.groups[4] ? m.str(4) : m.str(2);
    const auto it = models.find(name);
    if (it == models.end()) continue;
    std::string conn;
    std::string rel;
    if (fed.count(name) != 0) {
      // Only the federation lane's landing on the model's own output counts: a table dbt built
      // before the model turned federated is not its landing.
      const std::string target =
          tasks::model_runner::resolve_model_target(*it->second, std::nullopt, default_target).first.value_or("");
      const auto landing =
          tasks::model_runner::landing_on(project_dir, name, target, tasks::model_runner::LandingLane::federation);
      if (!landing)
        throw ChatError(409, "'" + name +
                                 "' is a federation model that has not landed yet — this build cannot land it: " +
                                 federation::roles::NOT_RUN_BY_THIS_BUILD + ".");
      conn = nonempty_text(member(*landing, "connection"));
      rel = nonempty_text(member(*landing, "relation"));
      if (rel.empty()) rel = name;
    } else {
      conn = tasks::model_runner::resolve_model_target(*it->second, std::nullopt, default_target).first.value_or("");
      const std::string alias = nonempty_text(member(*it->second, "alias"));
      rel = relation_of(nonempty_text(member(*it->second, "schema")), alias.empty() ? name : alias);
    }
    homes[rel] = conn;
    rewrites.emplace_back(m.str(), rel);
  }
  for (const auto& m : utils::live::SOURCE_RE().finditer(sql)) {
    const auto it = sources.find({text::lower(m.str(2)), text::lower(m.str(4))});
    if (it != sources.end()) add_source(*it->second, m.str());
  }
  // The plain form the model is told to write: source_name.table, a name of two parts that is
  // neither part of a longer dotted name nor a function call.
  static const Regex plain(R"((?<![\w$."])([A-Za-z_][\w$]*)\.([A-Za-z_][\w$]*)(?![\w$.(]))");
  std::vector<std::pair<std::size_t, std::size_t>> plain_spans;
  for (const auto& m : plain.finditer(sql)) {
    const auto it = sources.find({text::lower(m.str(1)), text::lower(m.str(2))});
    if (it == sources.end()) continue;
    add_source(*it->second, m.str());
    plain_spans.emplace_back(m.start(), m.end());
  }
  // A bare name, as the tools list it: a model, seed or snapshot that dbt put in a schema of its own
  // (`+schema`) is read there. Only a name a FROM or JOIN reads, and not one the query defines
  // itself as a common table expression.
  static const Regex bare(R"((?i)\b(?:from|join)\s+([A-Za-z_][\w$]*)(?![\w$.(]))");
  if (const Value& nodes = member(*manifest, "nodes"); nodes.is_object())
    for (const auto& m : bare.finditer(sql)) {
      const std::string name = m.str(1);
      const Value* node = nullptr;
      for (const auto& [id, n] : nodes.items()) {
        const std::string kind = value_text(member(n, "resource_type"));
        if ((kind == "model" || kind == "seed" || kind == "snapshot") &&
            text::lower(nonempty_text(member(n, "name"))) == text::lower(name) && fed.count(name) == 0 &&
            value_text(member(member(n, "config"), "materialized")) != "ephemeral")
          node = &n;
      }
      if (!node) continue;
      // `name AS (` or `name(a, b) AS (`: the query's own table of that name.
      const std::string word = text::replace_all(name, "$", "\\$");
      if (Regex("(?i)\\b" + word + R"(\s*(\([^()]*\))?\s+as\s*(not\s+)?(materialized\s*)?\()").search(sql)) continue;
      const std::string conn =
          tasks::model_runner::resolve_model_target(*node, std::nullopt, default_target).first.value_or("");
      std::string own = value_text(member(member(index.outputs, conn), "schema"));
      if (own.empty()) own = "main";
      const std::string schema = nonempty_text(member(*node, "schema"));
      if (schema.empty() || text::lower(schema) == text::lower(own)) continue;
      const std::string alias = nonempty_text(member(*node, "alias"));
      const std::string rel = relation_of(schema, alias.empty() ? nonempty_text(member(*node, "name")) : alias);
      homes[rel] = conn;
      rewrites.emplace_back(name, rel);
      plain_spans.emplace_back(m.start(1), m.end(1));
    }
  std::sort(plain_spans.begin(), plain_spans.end());
  // Nothing named through the project: the text as it stands, on the default target.
  if (rewrites.empty()) return home;

  std::set<std::string> connections;
  for (const auto& [rel, conn] : homes)
    if (!conn.empty()) connections.insert(conn);
  if (connections.size() >= 2) {
    std::vector<std::string> where;
    for (const auto& [rel, conn] : homes) where.push_back(rel + " on " + conn);
    throw ChatError(400, "the query spans " + std::to_string(connections.size()) + " engines (" +
                             text::join(where, ", ") +
                             ") — run_sql reads ONE engine; a query that joins engines is a federation model "
                             "(materialized='f_table').");
  }
  home.connection = connections.empty() ? default_target : *connections.begin();
  // The plain names are replaced where they stand (a bare name may also occur inside a longer
  // word elsewhere); the Jinja references wherever their text occurs.
  std::string body = sql;
  for (auto it = plain_spans.rbegin(); it != plain_spans.rend(); ++it) {
    const std::string matched = body.substr(it->first, it->second - it->first);
    for (const auto& [text_of, rel] : rewrites)
      if (text_of == matched) {
        body.replace(it->first, it->second - it->first, rel);
        break;
      }
  }
  for (const auto& [matched, rel] : rewrites) {
    if (!matched.starts_with("{{")) continue;
    for (std::size_t at = body.find(matched); at != std::string::npos; at = body.find(matched, at + rel.size()))
      body.replace(at, matched.size(), rel);
  }
  home.sql = body;
  return home;
}

}  // namespace detail

Value run_chat_sql(utils::project::ProjectIndex& index, const std::string& project_dir, const std::string& sql) {
  const std::string asked = federation::dialects::trim_statement(sql);
  // Relations that live off the default target are read where they live, on their own engine.
  const detail::ChatHome home = detail::home_of(index, project_dir, asked);
  const std::string& body = home.sql;
  const auto [connection, mapped] = profiler::resolve_connection(index, project_dir, home.connection);
  const std::string engine = text::lower(value_text(member(mapped.metadata, "type")));
  const auto file = hw::Haulwright::file_database_of(mapped.url);
  const bool server = !file && federation::dialects::dialect_for(engine) == "postgres";
  if (!file && !server)
    throw ChatError(400, "run_sql cannot tell what a query on " + engine +
                             " reads: qel judges a query by what its engine binds, which it reads of DuckDB, SQLite "
                             "and PostgreSQL alone");
  // What holds a value the masks hide, in a form a query could change, and what qel does not
  // know, are never read: judged by what the engine names and binds (a file's, step by step where
  // it runs).
  hw::QueryRows found;
  if (file) {
    found = file_rows(index, project_dir, connection, mapped, *file, body);
  } else {
    found = server_rows(project_dir, mapped, body, detail::reads_judge(index, project_dir, connection, mapped));
  }
  Value out = Value::object();
  out["columns"] = found.columns;
  Value rows = Value::array();
  for (auto& row : found.rows) rows.push_back(Value(std::move(row)));
  out["rows"] = std::move(rows);
  // The tools say when an answer stopped at the cap rather than at the end of the data.
  out["row_cap"] = CHAT_SQL_MAX_ROWS;
  if (const std::string note = cut_note(found.cuts); !note.empty()) out["cut"] = note;
  return out;
}

std::string assets_dir(const std::string& project_dir) {
  return paths::join(project_dir, ".qel", "web_apps", "dashboards", "assets");
}

Value save_item(const std::string& project_dir, const std::string& name, const std::string& description,
                const std::string& sql, const Value& chart) {
  // The name becomes a file name: nothing but word characters and "-" may reach the path.
  if (!parlex::MODEL_NAME_RE.fullmatch(name)) throw ChatError(400, "bad asset name '" + name + "'");
  Value asset = Value::object();
  asset["name"] = name;
  asset["description"] = description;
  asset["sql"] = sql;
  asset["chart"] = chart.is_object() ? chart : Value(nullptr);
  const std::string dir = assets_dir(project_dir);
  paths::make_dirs(dir);
  // The assistant saves without the user's APPLY: it may add an asset, never replace one.
  try {
    files::write_new(paths::join(dir, name + ".json"), json_pretty(asset));
  } catch (const files::FileError& e) {
    if (e.err != EEXIST) throw;
    throw ChatError(
        409, "an asset named '" + name + "' exists already; save_asset never replaces one — save under a new name");
  }
  Value out = Value::object();
  out["saved"] = name;
  return out;
}

namespace {

// The assistant's tools find the live query and the asset store here; they never link this module.
[[maybe_unused]] const bool REGISTERED = [] {
  parlex::register_chat_host(parlex::ChatHost{&run_chat_sql, &save_item, &detail::refuse_tainted_columns});
  return true;
}();

}  // namespace

}  // namespace qel::portal::chat
