// What the assistant's live query names and binds on a file, as its engine reads it
// (utils::bound_reads): a DuckDB file's parse and plan and SQLite's authorizer as qel-sqlbox
// answers them. Nothing here reads the query's text. (A server's statement is judged as the
// server parses it in the session that runs it: chat_sql.cpp.)
#include <sqlite3.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qel/core/secrets.hpp"
#include "qel/core/text.hpp"
#include "qel/core/value.hpp"
#include "qel/core/whole_number.hpp"
#include "qel/portal/chat_common.hpp"
#include "qel/portal/chat_detail.hpp"
#include "qel/portal/sqlbox_client.hpp"
#include "qel/utils/bound_reads.hpp"

namespace qel::portal::chat::detail {

namespace {

namespace br = utils::bound_reads;
using chat_common::ChatError;

// SQLite's eponymous tables that are functions computing rows (json_each) or reading the
// catalog (pragma_table_info).
bool sqlite_table_function(const std::string& lower) {
  return lower == "json_each" || lower == "json_tree" || lower.starts_with("pragma_");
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

}  // namespace qel::portal::chat::detail
