#include "qel/metadata/export.hpp"

#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/metadata/store.hpp"

namespace qel::metadata::export_ {

namespace {

std::string csv_cell(const Value& v) {
  std::string t;
  if (v.is_null()) return "";
  if (v.is_string()) {
    t = v.get<std::string>();
  } else if (v.is_boolean()) {
    t = v.get<bool>() ? "true" : "false";
  } else {
    t = json_text(v);
  }
  if (t.find_first_of(",\"\r\n") == std::string::npos) return t;
  std::string q = "\"";
  for (char c : t) {
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}

std::string csv_of(const std::vector<Value>& rows) {
  std::string out;
  if (rows.empty()) return out;
  bool first = true;
  for (const auto& [key, _] : rows.front().items()) {
    out += (first ? "" : ",") + csv_cell(Value(key));
    first = false;
  }
  out += "\n";
  for (const auto& row : rows) {
    first = true;
    for (const auto& [_, cell] : row.items()) {
      out += (first ? "" : ",") + csv_cell(cell);
      first = false;
    }
    out += "\n";
  }
  return out;
}

}  // namespace

Outcome export_(const std::string& project_dir, const std::string& fmt,
                const std::optional<std::string>& out, const std::optional<std::string>& connection,
                std::optional<double> since, const std::optional<std::string>& version_from,
                const std::optional<std::string>& version_to,
                const std::optional<std::string>& table) {
  if (fmt != "json" && fmt != "csv") throw ExportError("unknown export format '" + fmt + "' — json or csv");
  if ((version_from && !version_from->empty()) || (version_to && !version_to->empty()))
    throw ExportError("the metadata store records no versions — export without a version range");
  std::vector<std::string> tables;
  for (const auto& [name, _] : store::MetadataStore::TABLES())
    if (!table || table->empty() || *table == name) tables.push_back(name);
  if (tables.empty()) {
    std::string names;
    for (const auto& [name, _] : store::MetadataStore::TABLES()) names += (names.empty() ? "" : ", ") + name;
    throw ExportError("unknown metadata table '" + *table + "' — one of " + names);
  }

  const std::string root = paths::abspath(project_dir);
  const std::string folder =
      paths::normpath(paths::join(root, out && !out->empty() ? *out : std::string(DEFAULT_OUT)));
  // Checked before the folders are made (a link on the way must not carry them out) and after.
  if (!paths::is_within(folder, root)) throw ExportError("writes are confined to the project");
  try {
    paths::make_dirs(folder);
  } catch (const Error& e) {
    throw ExportError(std::string("cannot create the export folder: ") + e.what());
  }
  if (!paths::is_within(folder, root)) throw ExportError("writes are confined to the project");

  store::MetadataStore store(root);
  Outcome outcome;
  for (const auto& name : tables) {
    const std::vector<Value> rows = store.table_rows(name, connection, since);
    const std::string path = paths::join(folder, name + "." + fmt);
    std::string body;
    if (fmt == "json") {
      Value list = Value::array();
      for (const auto& r : rows) list.push_back(r);
      body = json_pretty(list) + "\n";
    } else {
      body = csv_of(rows);
    }
    files::write_atomic(path, body);
    outcome.paths.push_back(path);
    outcome.counts[name] = rows.size();
    if (!rows.empty()) outcome.empty = false;
    outcome.outcome_lines.push_back(name + ": " + std::to_string(rows.size()) + " rows -> " +
                                    paths::relpath(path, root));
  }
  store.close();
  if (outcome.empty) outcome.outcome_lines.push_back("the metadata store holds nothing to export yet");
  return outcome;
}

}  // namespace qel::metadata::export_
