// The federation lane's live query of one context: pushed down whole to the one engine that holds
// every relation it reads, or computed in DuckDB over Parquet extractions of each.

#include <memory>
#include <set>

#include "qel/core/duck.hpp"
#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/scratch.hpp"
#include "qel/core/secrets.hpp"
#include "qel/core/text.hpp"
#include "qel/federation/dialects.hpp"
#include "qel/utils/live.hpp"

namespace qel::utils::live {

namespace hw = federation::haulwright;
namespace dialects = federation::dialects;

namespace {

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // An empty `from` would match at every position and the loop would not end.
  if (from.empty()) return text;
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Skips the inserted text, so a replacement that contains the name is not replaced again:
    // "orders" to "shop.orders" would otherwise loop forever.
    pos += to.size();
  }
  return text;
}

// SELECT of the wanted columns of `sql`, capped and offset in the dialect's own spelling.
std::string shape(const std::string& dialect, const std::string& sql, const std::vector<std::string>& columns,
                  long long limit, long long offset) {
  if (offset < 0) throw LiveQueryError("offset must not be negative");
  // Refused because the offset is added below as a bare trailing OFFSET; an offset of 0 adds
  // nothing and passes on these dialects too.
  if (offset > 0 && (dialect == "tsql" || dialect == "oracle"))
    throw LiveQueryError("an offset is not supported on " + dialect);
  std::string body = dialects::trim_statement(sql);
  if (!columns.empty()) {
    std::string list;
    for (const auto& c : columns) {
      if (!list.empty()) list += ", ";
      list += dialects::quote_identifier(dialect, c);
    }
    // The line breaks around the body keep a "--" comment on its last line from swallowing the
    // closing parenthesis.
    body = "SELECT " + list + " FROM (\n" + body + "\n) AS qel_live";
  }
  std::string out = dialects::wrap_capped(dialect, body, limit);
  if (offset > 0) out += " OFFSET " + std::to_string(offset);
  return out;
}

// Column names come from the keys of the first row, and later rows add their values by position,
// so all rows need the same keys in the same order. [{"id":1,"n":"a"},{"id":2,"n":"b"}] gives
// columns id, n and rows [1,"a"], [2,"b"]; no objects give no columns.
hw::QueryRows rows_of_objects(const Value& objects) {
  hw::QueryRows out;
  for (const auto& row : objects) {
    if (out.columns.empty())
      for (auto it = row.begin(); it != row.end(); ++it) out.columns.push_back(it.key());
    std::vector<Value> values;
    for (auto it = row.begin(); it != row.end(); ++it) values.push_back(*it);
    out.rows.push_back(std::move(values));
  }
  return out;
}

// A private folder for one query's extractions, removed when the query is answered.
std::unique_ptr<files::ScratchDir> scratch_dir(const std::string& project_dir) {
  const std::string parent = paths::join(project_dir, ".qel", "tmp");
  try {
    return std::make_unique<files::ScratchDir>(parent, "live-");
  } catch (const files::FileError&) {
    throw LiveQueryError("cannot create a folder under " + parent);
  }
}

}  // namespace

hw::QueryRows execute_live(const tasks::model_runner::ModelExecutionContext& context,
                           const integration::linkwright::Linkwright& mapper, const std::string& project_dir,
                           const std::vector<std::string>& columns, const std::vector<std::string>& filters,
                           long long limit, long long offset, bool force_compute) {
  if (!filters.empty()) throw LiveQueryError("filters are not supported by the live query of a node");
  const auto& settings = context.settings;
  // Everything that touches a connection runs inside this try, so that its errors leave masked; an
  // interrupt is no std::exception and passes through.
  try {
    std::set<std::string> homes;
    for (const auto& dep : context.dependencies) homes.insert(dep.connection);
    // SQL that reads no relation still needs an engine, so it counts as living on the default
    // target and can be pushed down there.
    if (homes.empty()) homes.insert(settings.default_target);

    // The set drops repeats: relations on a, a and b leave two homes and are computed in DuckDB,
    // while a and a leave one and are pushed down.
    if (!force_compute && homes.size() == 1) {
      const std::string connection = *homes.begin();
      const auto mapped = mapper.map_to_sling_url(settings.profile_name, connection);
      const std::string engine = text::lower(mapped.metadata.value("type", ""));
      std::string sql = context.compiled_sql;
      for (const auto& dep : context.dependencies) {
        std::string relation = dep.relation;
        if (!dep.quoted) {
          auto quoted = dialects::quote_relation(engine, dep.relation);
          // Without a quoted form the query stops here, before any SQL runs with a name the engine
          // could misread.
          if (!quoted) throw LiveQueryError("cannot name the relation '" + dep.relation + "' on " + connection);
          relation = *quoted;
        }
        sql = replace_all(sql, dep.relation_name, relation);
      }
      // Shaped after the names are replaced, so the columns, cap and offset apply to the result of
      // the whole query.
      sql = shape(dialects::dialect_for(engine), sql, columns, limit, offset);
      // The output's other files are attached as a model run reads them: SQLite's schemas, the
      // databases a DuckDB output attaches.
      if (auto native = hw::Haulwright::query_file_db_native(mapped.url, sql, false,
                                                             mapper.attachments(settings.profile_name, connection))) {
        // An answer from the native lane is final: its failure is raised and not tried again
        // through the transfer tool, which is reached only when `native` is empty.
        if (!native->ok) throw LiveQueryError(native->message);
        return rows_of_objects(native->rows);
      }
      // The transfer tool is looked for only when a server engine needs it.
      return rows_via_sling(hw::Haulwright(), mapped.url, sql, project_dir, engine);
    }

    // Computed here: each relation extracted to Parquet, the SQL run in DuckDB over the files.
    const auto scratch = scratch_dir(project_dir);
    std::vector<hw::ExtractionTask> tasks;
    std::vector<std::pair<std::string, std::string>> files;  // relation_name -> parquet path
    for (std::size_t i = 0; i < context.dependencies.size(); ++i) {
      const auto& dep = context.dependencies[i];
      const auto mapped = mapper.map_to_sling_url(settings.profile_name, dep.connection);
      const std::string engine = text::lower(mapped.metadata.value("type", ""));
      std::string relation = dep.relation;
      if (!dep.quoted) {
        auto quoted = dialects::quote_relation(engine, dep.relation);
        if (!quoted) throw LiveQueryError("cannot name the relation '" + dep.relation + "' on " + dep.connection);
        relation = *quoted;
      }
      // Named by position, so the characters of a relation's name never reach the path and two
      // dependencies never share a file: the first is dep_0.parquet.
      const std::string parquet = paths::join(scratch->path(), "dep_" + std::to_string(i) + ".parquet");
      // The whole relation is extracted; the limit cannot be applied here, because the SQL may
      // join, filter or aggregate these rows before it is capped.
      tasks.emplace_back("live", "dep_" + std::to_string(i), mapped.url, parquet, "SELECT * FROM " + relation,
                         std::nullopt, std::nullopt, "", mapped.metadata);
      files.emplace_back(dep.relation_name, parquet);
    }
    const auto results = hw::Haulwright().extract(tasks);
    for (const auto& task : tasks) {
      const auto* r = results.find(task.result_key());
      // A task without any result counts as failed too. The substr(14) cuts the 14 characters of
      // "SELECT * FROM " so that the message names just the relation; it must change along with
      // that prefix above.
      if (r == nullptr || !r->success)
        throw LiveQueryError("extraction of " + task.extraction_sql.substr(14) +
                             " failed: " + (r ? r->message : std::string("no result")));
    }
    std::string sql = context.compiled_sql;
    // Each name becomes a table function call such as read_parquet('<folder>/dep_0.parquet'), with
    // the path quoted as a literal in case the project's folder has a quote in its name.
    for (const auto& [relation_name, parquet] : files)
      sql = replace_all(sql, relation_name, "read_parquet(" + duck::quote_literal(parquet) + ")");
    // Declared after `scratch`, so it is destroyed first: the connection is closed before the
    // folder with its Parquet files is removed.
    duck::Connection con(duck::Database::open(":memory:"));
    // The dialect is duckdb whatever engines the relations came from, so an offset refused on tsql
    // or oracle works in this lane.
    auto result = con.query(shape("duckdb", sql, columns, limit, offset));
    return {std::move(result.columns), std::move(result.rows), {}};
  } catch (const LiveQueryError& e) {
    // Messages thrown above may carry raw text from an engine or the transfer tool, so even a
    // LiveQueryError is masked again here.
    throw LiveQueryError(secrets::mask_secrets(e.what()));
  } catch (const std::exception& e) {
    throw LiveQueryError(secrets::mask_secrets(e.what()));
  }
}

}  // namespace qel::utils::live
