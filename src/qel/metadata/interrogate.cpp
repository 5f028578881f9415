#include "qel/metadata/interrogate.hpp"

#include <fmt/format.h>

#include "qel/core/duck.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/text.hpp"
#include "qel/metadata/store.hpp"

namespace qel::metadata::interrogate {

const std::map<std::string, std::string> _METADATA_SQL = {
    {"duckdb",
     "select table_schema, table_name from information_schema.tables "
     "where table_catalog = coalesce({database}, current_database()) "
     "and table_schema not in ('information_schema', 'pg_catalog') order by 1, 2"},
    {"postgres",
     "select table_schema, table_name from information_schema.tables "
     "where table_catalog = coalesce({database}, current_database()) "
     "and table_schema not in ('information_schema', 'pg_catalog') and table_schema not like 'pg\\_%' "
     "order by 1, 2"},
    {"sqlite",
     "select 'main' as table_schema, name as table_name from sqlite_master "
     "where type in ('table', 'view') and name not like 'sqlite\\_%' escape '\\' order by 2"},
};

std::optional<std::string> output_database(const Value& output) {
  for (const char* key : {"database", "dbname", "catalog"}) {
    const Value& v = member(output, key);
    if (!is_empty(v)) return value_text(v);
  }
  return std::nullopt;
}

std::string format_sql(const std::string& sql_template, const Value& output) {
  const auto database = output_database(output);
  return text::replace_all(sql_template, "{database}", database ? duck::quote_literal(*database) : "null");
}

bool detect_litter(const std::string& schema, const std::string& table) {
  static const Regex stg(R"((?i)qel_stg_[0-9a-f]{16})");
  static const Regex root(R"((?i)qel_root_[0-9a-f]{16})");
  return stg.fullmatch(table) || root.fullmatch(schema);
}

std::pair<CaptureSummary, std::vector<std::string>> capture_connection(const portal::parlex::ToolIndex& index,
                                                                       const std::string& project_dir,
                                                                       const std::string& connection,
                                                                       const std::string& engine,
                                                                       const CaptureOptions& options) {
  CaptureSummary summary{connection, engine, options.captured_by, 0, 0, options.complete_sweep};
  const auto omitted = [&](const std::string& name) {
    return options.omit_names.count(text::lower(text::strip(name))) > 0;
  };
  std::vector<std::pair<std::optional<std::string>, std::string>> seen;
  std::set<std::pair<std::optional<std::string>, std::string>> once;
  if (options.known_tables) {
    for (const auto& [schema, table] : *options.known_tables) {
      if (omitted(table)) {
        ++summary.omitted;
        continue;
      }
      if (once.emplace(schema, table).second) seen.emplace_back(schema, table);
    }
  }
  if (options.objects) {
    for (const auto& path : *options.objects) {
      const std::string base = path.substr(path.find_last_of('/') + 1);
      const std::string stem = base.substr(0, base.find('.'));
      if (omitted(path) || omitted(stem)) {
        ++summary.omitted;
        continue;
      }
      if (once.emplace(std::nullopt, path).second) seen.emplace_back(std::nullopt, path);
    }
  }
  summary.recorded = static_cast<long long>(seen.size());
  store::MetadataStore metadata(project_dir);
  std::vector<std::string> forgotten = metadata.capture_relations(
      connection, output_database(member(index.outputs, connection)), seen, options.complete_sweep);
  return {summary, forgotten};
}

Value capture_lines(const CaptureSummary& summary, const std::vector<std::string>& forgotten) {
  Value lines = Value::array();
  lines.push_back(fmt::format("captured {} relation(s) of '{}' into the metadata store ({} qel-managed left out)",
                              summary.recorded, summary.connection, summary.omitted));
  if (!forgotten.empty()) {
    std::vector<std::string> shown(forgotten.begin(), forgotten.begin() + std::min<std::size_t>(10, forgotten.size()));
    lines.push_back(fmt::format("forgot {} relation(s) no longer on '{}': {}{}", forgotten.size(), summary.connection,
                                text::join(shown, ", "), forgotten.size() > 10 ? " …" : ""));
  }
  Value out = Value::object();
  out["recorded"] = summary.recorded;
  out["omitted"] = summary.omitted;
  out["forgotten"] = static_cast<long long>(forgotten.size());
  out["lines"] = std::move(lines);
  return out;
}

}  // namespace qel::metadata::interrogate
