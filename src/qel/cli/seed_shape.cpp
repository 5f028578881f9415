// A seed's file shaped for its target: the Parquet copy's columns cast where the engine would not
// hold their type as it is, and the header of a seed without rows as its object on a file target.
#include <unistd.h>

#include <string>
#include <vector>

#include "qel/cli/seed.hpp"
#include "qel/cli/seed_detail.hpp"
#include "qel/core/duck.hpp"
#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"
#include "qel/federation/dialects.hpp"
#include "qel/federation/types.hpp"

namespace qel::cli::seed::detail {

namespace dialects = federation::dialects;

// Writes a Parquet object that has the seed's columns but no rows. The names come from describing
// the seed relation, are recased for the target, and go through a scratch file before landing at
// object_path. Errors propagate to the caller, unlike in the shaping functions below, which turn
// them into an empty result.
void write_header_object(const std::string& seed, const std::string& fmt, const std::optional<char>& delimiter,
                         const std::string& casing, const std::string& object_path, const std::string& tmp_dir,
                         duck::Connection* given, bool long_records) {
  if (tmp_dir.empty()) throw Error("no scratch folder to write " + object_path + " in");
  const std::string rel = seed_relation(seed, fmt, delimiter, long_records);
  ConversionConnection con(given);
  std::vector<std::string> columns;
  for (const auto& row : con->query("describe select * from " + rel).rows) {
    const std::string name = value_text(row.at(0));
    const std::string landed = dialects::sling_column_casing(name, casing);
    // An empty recased name means the column keeps its own, so the alias is never blank.
    columns.push_back(duck::quote_ident(name) + " AS " + duck::quote_ident(landed.empty() ? name : landed));
  }
  const std::string scratch = paths::join(tmp_dir, "qel_empty_" + path_mark(seed) + ".parquet");
  // LIMIT 0 drops any rows while the Parquet schema still records each column's name and type.
  con->query("COPY (SELECT " + text::join(columns, ", ") + " FROM " + rel + " LIMIT 0) TO " +
             duck::quote_literal(scratch) + " (FORMAT PARQUET)");
  // The finished bytes are moved over in one atomic write, so a reader of object_path does not
  // meet a half-written file.
  files::write_atomic(object_path, files::read_text(scratch));
  ::unlink(scratch.c_str());
}

// Returns the path of a recast copy in tmp_dir, or nullopt when there is nothing to cast or the
// cast failed. Only the log tells the two apart.
std::optional<std::string> shape_with(const std::string& parquet_path, const std::string& target_type,
                                      const Value& types, const Value& shape, const std::string& tmp_dir,
                                      duck::Connection* given) {
  try {
    // No casts needed is a normal outcome, so it returns before the scratch folder is checked and
    // without a warning.
    if (shape.is_null() || (shape.is_object() && shape.empty())) return std::nullopt;
    if (!shape.is_object()) throw Error("the shaping is not a mapping");
    if (tmp_dir.empty()) throw Error("no scratch folder for the shaped copy");
    // For target type "mysql", "orders.parquet" becomes "orders_mysql.parquet".
    const std::string out = paths::join(
        tmp_dir, text::replace_all(paths::basename(parquet_path), ".parquet", "_" + target_type + ".parquet"));
    std::vector<std::string> parts;
    // The select list follows types, not shape, so unshaped columns are carried along too; a
    // column absent from types would be missing from the copy.
    if (types.is_object())
      for (auto it = types.begin(); it != types.end(); ++it) {
        const std::string I = duck::quote_ident(it.key());
        // The shape value is spliced in as a SQL expression, unquoted, and aliased back to the
        // column's name: CAST(a AS DOUBLE) for column a yields CAST(a AS DOUBLE) AS "a", while an
        // unshaped b yields just "b".
        parts.push_back(shape.contains(it.key()) ? value_text(shape[it.key()]) + " AS " + I : I);
      }
    ConversionConnection con(given);
    con->query("COPY (SELECT " + text::join(parts, ", ") + " FROM read_parquet(" + duck::quote_literal(parquet_path) +
               ")) TO " + duck::quote_literal(out) + " (FORMAT PARQUET)");
    std::vector<std::string> described;
    for (auto it = shape.begin(); it != shape.end(); ++it)
      described.push_back(it.key() + " -> " + value_text(it.value()));
    module_logger()->info("{}", "seed parquet: " + std::to_string(shape.size()) + " column(s) shaped for " +
                                    target_type + ": " + text::join(described, ", "));
    return out;
  } catch (const std::exception& e) {
    // The throws above land here as well, so a missing scratch folder costs a warning, not the
    // seed run.
    module_logger()->warn("{}", "seed parquet: shaping for " + target_type + " skipped (" + e.what() +
                                    "); the landed world will name the crossing");
    return std::nullopt;
  }
}

std::optional<std::string> shape_seed_parquet(const std::string& parquet_path, const std::string& target_type,
                                              const Value& types, const std::string& tmp_dir, duck::Connection* given) {
  Value shape;
  try {
    // Working out the casts can itself throw, so it has its own handler with the same outcome as a
    // failed copy.
    shape = federation::types::result_shaping(types, target_type);
  } catch (const std::exception& e) {
    module_logger()->warn("{}", "seed parquet: shaping for " + target_type + " skipped (" + e.what() +
                                    "); the landed world will name the crossing");
    return std::nullopt;
  }
  return shape_with(parquet_path, target_type, types, shape, tmp_dir, given);
}

}  // namespace qel::cli::seed::detail
