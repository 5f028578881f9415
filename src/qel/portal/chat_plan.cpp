// What the assistant's live query names and binds, as its engine reads it (utils::bound_reads): a
// DuckDB file's parse and plan and SQLite's authorizer as qel-sqlbox answers them, PostgreSQL's
// EXPLAIN and the relations that planning the statement locks through the transfer tool. Nothing
// here reads the query's text.
#include <sqlite3.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qel/core/readbound.hpp"
#include "qel/core/secrets.hpp"
#include "qel/core/text.hpp"
#include "qel/core/threads.hpp"
#include "qel/core/value.hpp"
#include "qel/core/whole_number.hpp"
#include "qel/federation/dialects.hpp"
#include "qel/federation/haulwright.hpp"
#include "qel/portal/chat.hpp"
#include "qel/portal/chat_common.hpp"
#include "qel/portal/chat_detail.hpp"
#include "qel/portal/sqlbox_client.hpp"
#include "qel/utils/bound_reads.hpp"
#include "qel/utils/live.hpp"

namespace qel::portal::chat::detail {

namespace {

namespace hw = federation::haulwright;
namespace br = utils::bound_reads;
using chat_common::ChatError;

// The most of a server's plan that qel reads.
constexpr std::size_t PLAN_MAX_BYTES = std::size_t{8} << 20;
constexpr readbound::Bound PLAN_BOUND{1, PLAN_MAX_BYTES, PLAN_MAX_BYTES};

// SQLite's eponymous tables that are functions computing rows (json_each) or reading the
// catalog (pragma_table_info).
bool sqlite_table_function(const std::string& lower) {
  return lower == "json_each" || lower == "json_tree" || lower.starts_with("pragma_");
}

// One value of a server's one-row answer: a JSON text, or the value the transfer tool already
// read as JSON.
Value one_value(const hw::QueryRows& rows, const std::string& what) {
  if (rows.rows.size() != 1 || rows.rows[0].size() != 1)
    throw ChatError(502, "query failed: " + what + " came back in another shape");
  return rows.rows[0][0];
}

// Where the server reads a query before qel has judged it: parsing it (with the names it resolves
// and the views it expands), or planning it.
enum class Reading { Parse, Plan };

// What the server answers of a query before qel has judged it, as qel's rows. The server's words
// of a failure are not passed on: reading a query runs what the database holds (a function's body
// folded while the statement is planned, a stable call computed for its estimates), and its error
// quotes what that computed, from relations qel has not judged. A query the server cannot parse as
// one SELECT (a write, a syntax error, a name it does not know) is no query run_sql takes.
hw::QueryRows before_judged(const integration::linkwright::SlingConnection& mapped, const std::string& engine,
                            const std::string& project_dir, const std::string& sql, Reading reading,
                            std::size_t memory_bytes, const readbound::Bound& bound) {
  try {
    return server_catalog(mapped, engine, project_dir, sql, "", memory_bytes, bound);
  } catch (const ChatError& e) {
    if (e.status != 502) throw;
    if (e.message.find("timed out after") != std::string::npos)
      throw ChatError(502, "query failed: the server did not finish reading the query within its limit");
    const std::string unjudged =
        "qel passes on a server's words only for a query it has judged, since they may quote what the database "
        "computed";
    if (reading == Reading::Parse)
      throw ChatError(400, "run_sql takes one read-only SELECT, and the server could not read this query as one (" +
                               unjudged + "): check its syntax and the names it uses (list_relations, get_columns)");
    throw ChatError(502, "query failed: the server failed while it planned the query (" + unjudged +
                             "): check what it computes on constants");
  }
}

// The reads of an answer of qel-sqlbox, a relation of the file's own catalog named without it.
br::BoundReads reads_of(const Value& answer) {
  try {
    br::BoundReads reads = br::from_value(member(answer, "reads"));
    // The file's own catalog tells nothing: the connection is that file.
    const std::string own = text::ascii_lower(value_text(member(answer, "database")));
    for (auto* list : {&reads.relations, &reads.database})
      for (br::Relation& r : *list)
        if (text::ascii_lower(r.catalog) == own) r.catalog.clear();
    return reads;
  } catch (const br::PlanError& e) {
    throw ChatError(502, std::string("query failed: what it binds came back unread: ") + e.what());
  }
}

}  // namespace

br::BoundReads parsed_reads_of(const Value& answer) {
  const std::string error = value_text(member(answer, "plan_error"));
  const std::string words = secrets::mask_secrets(value_text(member(answer, "error")));
  // The parser's words quote the query's own text alone: nothing of the database is read yet.
  if (error == "several" || words.find("Only SELECT statements") != std::string::npos)
    throw ChatError(400, "run_sql takes one read-only SELECT");
  if (error == "failed")
    throw ChatError(400, "run_sql takes one read-only SELECT, and DuckDB's parser cannot read this as one (" +
                             (words.empty() ? words : text::splitlines(words).front()) + ")");
  if (!error.empty()) throw ChatError(400, "run_sql refuses a query whose parse qel cannot read (" + words + ")");
  return reads_of(answer);
}

br::BoundReads plan_reads_of(const Value& answer) {
  const std::string error = value_text(member(answer, "plan_error"));
  const std::string words = secrets::mask_secrets(value_text(member(answer, "error")));
  // DuckDB's first line; what follows is advice ("Did you mean ...").
  if (error == "failed") {
    const std::string said = sqlbox_client::engine_words(words, "run_sql");
    throw ChatError(502, "query failed: " + (said.empty() ? said : text::splitlines(said).front()));
  }
  if (error == "several") {
    // DuckDB splits a PIVOT without its IN list in two: a query of the values, then the pivot.
    if (words.find("MULTI") != std::string::npos)
      throw ChatError(400,
                      "run_sql refuses a PIVOT without its IN list — DuckDB reads the values it pivots on before "
                      "any plan of the query exists, so qel cannot judge it; name them: PIVOT t ON c IN (...) "
                      "USING ...");
    throw ChatError(400, "run_sql takes one read-only SELECT");
  }
  if (!error.empty()) throw ChatError(400, "run_sql refuses a query whose plan qel cannot read (" + words + ")");
  return reads_of(answer);
}

br::BoundReads sqlite_reads_of(const Value& told) {
  br::BoundReads out;
  std::set<std::string> views;
  for (const Value& name : member(told, "views"))
    if (name.is_string()) views.insert(text::ascii_lower(name.get<std::string>()));
  // The columns read of each relation and table function, in the order first read.
  std::vector<std::pair<std::string, std::string>> order;
  std::map<std::pair<std::string, std::string>, std::set<std::string>> columns;
  for (const Value& event : member(told, "events")) {
    if (!event.is_array() || event.size() != 5) continue;
    const int action = static_cast<int>(as_whole_number(event[0]).value_or(0));
    const auto named = [&](std::size_t at) { return event[at].is_string() ? event[at].get<std::string>() : ""; };
    if (action == SQLITE_READ) {
      // Only a table of a database is named with its database: a common table expression is not.
      if (named(3).empty() || named(1).empty()) continue;
      const std::pair<std::string, std::string> key{named(3), named(1)};
      if (columns.count(key) == 0) order.push_back(key);
      columns[key].insert(named(2));
    } else if (action == SQLITE_FUNCTION) {
      out.functions.push_back({"", "", text::ascii_lower(named(2)), "scalar"});
    } else if (action == SQLITE_PRAGMA) {
      out.functions.push_back({"", "", "pragma_" + text::ascii_lower(named(1)), "table"});
    } else if (action == SQLITE_UPDATE && (text::ascii_lower(named(1)) == "sqlite_master" ||
                                           text::ascii_lower(named(1)) == "sqlite_temp_master")) {
      // SQLite's own record of the schema, as it registers a table-valued function while it
      // prepares: the statement writes nothing.
    } else if (action != SQLITE_SELECT && action != SQLITE_RECURSIVE) {
      out.unknown.push_back("SQLite's action " + std::to_string(action));
    }
  }
  for (const auto& key : order) {
    const std::string lower = text::ascii_lower(key.second);
    std::vector<std::string> used(columns[key].begin(), columns[key].end());
    if (sqlite_table_function(lower)) {
      br::Function f{"", key.first, lower, "table"};
      f.columns = std::move(used);
      f.all_columns = false;
      out.functions.push_back(std::move(f));
      continue;
    }
    br::Relation r{"", key.first, key.second, views.count(lower) != 0 ? "view" : "table"};
    r.columns = std::move(used);
    r.all_columns = false;
    out.relations.push_back(std::move(r));
  }
  return out;
}

br::BoundReads postgres_plan_reads(const integration::linkwright::SlingConnection& mapped, const std::string& engine,
                                   const std::string& project_dir, const std::string& sql) {
  // The server computes what it can while it plans (a call on constants): the plan may hold values
  // as large as the query's, of which qel reads a plan's worth, within a query's memory.
  const hw::QueryRows rows = before_judged(mapped, engine, project_dir, br::postgres_explain_sql(sql), Reading::Plan,
                                           CHAT_SQL_MAX_MEMORY_BYTES, PLAN_BOUND);
  if (rows.cuts.values_cut != 0 || rows.cuts.bytes_reached)
    throw ChatError(400, "run_sql refuses a query whose plan passes the " + std::to_string(PLAN_MAX_BYTES >> 20) +
                             " MiB qel reads of a plan (the server computed large values while it planned it)");
  const Value plan = one_value(rows, "the query's plan");
  try {
    return br::postgres_reads(plan.is_string() ? parse_json(plan.get<std::string>()) : plan);
  } catch (const br::PlanError& e) {
    throw ChatError(400, std::string("run_sql refuses a query whose plan qel cannot read (") + e.what() + ")");
  } catch (const JsonTooDeep& e) {
    throw ChatError(400, std::string("run_sql refuses a query whose plan qel cannot read (") + e.what() + ")");
  }
}

br::BoundReads postgres_locked_reads(const integration::linkwright::SlingConnection& mapped, const std::string& engine,
                                     const std::string& project_dir, const std::string& sql) {
  const Value locked = one_value(before_judged(mapped, engine, project_dir, br::postgres_locks_sql(sql), Reading::Parse,
                                               sqlbox_client::CATALOG_READ_MEMORY_BYTES, {}),
                                 "the relations it reads");
  br::BoundReads out;
  try {
    out.relations = br::postgres_locked(locked);
  } catch (const br::PlanError& e) {
    throw ChatError(400, std::string("run_sql refuses a query whose relations qel cannot read (") + e.what() + ")");
  }
  return out;
}

}  // namespace qel::portal::chat::detail
