/*
 * Reads a project's metadata store into four lists of rows and writes them inside the project as
 * CSV files, one JSON document or one workbook. export_() settles the target path and refuses
 * forbidden places, then has report() build all the rows in memory, and only then writes them in
 * the chosen format. The lower-cased part names tie the stages together: they are the keys of the
 * report, of the header table and of the counts. An existing file outside the export's own folder
 * is kept as a backup before it is replaced.
 */
#include "qel/metadata/export.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <xlsxwriter.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <tuple>

#include "qel/core/dynlib.hpp"
#include "qel/core/files.hpp"
#include "qel/core/hash.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"
#include "qel/metadata/store.hpp"
#include "qel/utils/siteprefs.hpp"

namespace qel::metadata::export_ {

// An entry also serves as the file extension. export_() handles csv and json by name and sends
// whatever else is listed here to the workbook writer, so a new format needs its own branch there.
const std::vector<std::string> FORMATS = {"csv", "xlsx", "json"};
// This order is the order of the sheets, the CSV files and the counts in the outcome line.
// Lower-cased, each entry must be a key of both HEADERS() and report(), because the writers look
// it up with at(), which throws on a missing key.
const std::vector<std::string> PARTS = {"Sources", "Columns", "Constraints", "Changes"};

namespace {

// libxlsxwriter is opened on first use (dynlib.hpp): only an xlsx export needs it.
// clang-format off
#define QEL_XLSX_FUNCTIONS(X) \
  X(workbook_new_opt) \
  X(workbook_add_worksheet) \
  X(workbook_close) \
  X(worksheet_write_string) \
  X(worksheet_write_number) \
  X(worksheet_write_boolean) \
  X(lxw_strerror)
// clang-format on
QEL_XLSX_FUNCTIONS(QEL_DYNLIB_POINTER)

void load_xlsxwriter() {
  // The load is tried once per process. The lambda catches the load error and stores its text, so
  // call_once counts as done even after a failure, and each later call throws the same message
  // without trying again.
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    try {
      void* lib = dynlib::open_first({"libxlsxwriter.so.4", "libxlsxwriter.so"}, "libxlsxwriter");
#define QEL_XLSX_BIND(name) dynlib::bind(name, lib, #name, "libxlsxwriter");
      // Expands to one bind per name in the list above, the same list that declares the pointers.
      // A library function used below has to be in that list.
      QEL_XLSX_FUNCTIONS(QEL_XLSX_BIND)
#undef QEL_XLSX_BIND
    } catch (const dynlib::LoadError& e) {
      failure = e.what();
    }
  });
  if (!failure.empty()) throw ExportError(failure + " — the xlsx export needs it (Debian: libxlsxwriter4)");
}

// The columns of each part, in order, so an empty part still has its header.
const std::map<std::string, std::vector<std::string>>& HEADERS() {
  // The CSV and workbook writers fetch each cell by these names, so they must match the keys that
  // report() sets on its rows. The JSON export writes the rows as they are and does not consult
  // this table.
  static const std::map<std::string, std::vector<std::string>> headers = {
      {"sources", {"connection", "database", "schema", "table", "columns", "version", "captured_at"}},
      {"columns", {"connection", "database", "schema", "table", "position", "column", "type"}},
      {"constraints", {"connection", "database", "schema", "table", "constraint", "columns"}},
      {"changes",
       {"connection", "database", "schema", "table", "version", "captured_at", "change", "added", "removed", "retyped",
        "incorporated"}}};
  return headers;
}

using Key = std::tuple<std::string, std::string, std::string, std::string>;  // connection, database, schema, table

// Takes rows as the store gives them, where the table's name is under "table_name"; the rows built
// by row_of() use "table" and would not fit. The match is exact, with no folding of case.
Key key_of(const Value& row) {
  return {value_text(member(row, "connection")), value_text(member(row, "database")), value_text(member(row, "schema")),
          value_text(member(row, "table_name"))};
}

// No filter, or an empty one, matches every row. Case is ignored and the schema is optional:
// "Orders" matches the table orders in any schema, "Sales.Orders" only the one in sales. The
// database is not compared.
bool table_matches(const std::optional<std::string>& table, const Value& row) {
  if (!table || table->empty()) return true;
  const std::string want = text::lower(*table);
  const std::string t = text::lower(value_text(member(row, "table_name")));
  const std::string s = text::lower(value_text(member(row, "schema")));
  return want == t || want == s + "." + t;
}

// The four identifying cells of a row.
Value row_of(const Value& src) {
  Value row = Value::object();
  row["connection"] = member(src, "connection");
  row["database"] = member(src, "database");
  row["schema"] = member(src, "schema");
  row["table"] = member(src, "table_name");
  return row;
}

// Null and the empty string both become an empty cell. Text with a comma, a quote or a line break
// is wrapped in quotes and its own quotes are doubled: a "b", c becomes "a ""b"", c". Values that
// are neither text nor truth values go out as their JSON text.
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

// Cells follow the header's order, not the order of keys in a row, and keys absent from the header
// are not written. With no rows the result is the header line alone.
std::string csv_of(const std::vector<std::string>& header, const Value& rows) {
  std::vector<std::string> cells;
  for (const auto& h : header) cells.push_back(csv_cell(Value(h)));
  std::string out = text::join(cells, ",") + "\n";
  for (const Value& row : rows) {
    cells.clear();
    for (const auto& h : header) cells.push_back(csv_cell(member(row, h)));
    out += text::join(cells, ",") + "\n";
  }
  return out;
}

// The workbook at `path`: one sheet per part, a header row, then the rows; null cells left empty.
// Written beside the target and moved over it; an old file at `path` is first moved to its
// backup when `keep_old`. Returns the backup's path, if one was made.
std::optional<std::string> write_workbook(const std::string& path, const Value& report, bool keep_old) {
  // Must come before any workbook call: the library's functions are pointers that hold nothing
  // until this has bound them.
  load_xlsxwriter();
  // Lies in the target's own folder so that the final rename stays on one file system and replaces
  // the file in one step. The random part keeps two exports running at once from sharing a
  // temporary file.
  const std::string tmp = path + "." + hash::uuid4().substr(0, 8) + ".tmp";
  lxw_workbook_options options{};
  // In this mode the library cannot go back to an earlier row, so the cells have to be written row
  // by row from the top, as the loops below do.
  options.constant_memory = LXW_TRUE;  // rows go out as they are written
  lxw_workbook* book = workbook_new_opt(tmp.c_str(), &options);
  if (!book) throw ExportError("cannot create the workbook " + path);
  std::string failure;
  // Keeps the first error only and lets the writing go on, so that control always reaches
  // workbook_close, which also frees the workbook.
  const auto check = [&](lxw_error e) {
    if (e != LXW_NO_ERROR && failure.empty()) failure = lxw_strerror(e);
  };
  for (const auto& part : PARTS) {
    const std::string key = text::lower(part);
    lxw_worksheet* sheet = workbook_add_worksheet(book, part.c_str());
    const auto& header = HEADERS().at(key);
    for (std::size_t c = 0; c < header.size(); ++c)
      check(worksheet_write_string(sheet, 0, static_cast<lxw_col_t>(c), header[c].c_str(), nullptr));
    // Row 0 holds the header. A sheet ends at row index 1048575, so a part with more rows than
    // that makes the write return an error and the whole export fails.
    lxw_row_t r = 1;
    for (const Value& row : report.at(key)) {
      for (std::size_t c = 0; c < header.size(); ++c) {
        const Value& v = member(row, header[c]);
        const auto col = static_cast<lxw_col_t>(c);
        if (v.is_null()) continue;
        if (v.is_boolean()) {
          check(worksheet_write_boolean(sheet, r, col, v.get<bool>() ? 1 : 0, nullptr));
        } else if (v.is_number()) {
          check(worksheet_write_number(sheet, r, col, v.get<double>(), nullptr));
        } else {
          // A cell holds at most 32767 characters.
          check(worksheet_write_string(sheet, r, col, text::cut(value_text(v), 32767).c_str(), nullptr));
        }
      }
      ++r;
    }
  }
  // The file is put together here, so a full disk may show only now. The temporary file can be
  // removed or moved only after this call.
  check(workbook_close(book));
  if (!failure.empty()) {
    std::remove(tmp.c_str());
    throw ExportError("cannot write the workbook " + path + ": " + failure);
  }
  std::optional<std::string> backup;
  try {
    // Done only once the new workbook is complete, so an error while writing leaves the old file
    // in its place. lexists also counts a link whose target is gone.
    if (keep_old && paths::lexists(path)) backup = files::move_to_backup(path, false);
  } catch (const files::FileError& e) {
    std::remove(tmp.c_str());
    throw ExportError("cannot keep the old workbook: " + std::string(e.what()));
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    // The old file has already been moved away at this point, so it is moved back.
    // RENAME_NOREPLACE keeps this from overwriting a file that has appeared at the path in the
    // meantime.
    if (backup) ::renameat2(AT_FDCWD, backup->c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    throw ExportError("cannot write the workbook " + path);
  }
  return backup;
}

// The project's own areas, relative to the project folder, that an export never writes into:
// qel's private folder, dbt's artifacts (where dbt writes them now, and the default folder),
// packages and logs, and the folders of the project's
// models, seeds, snapshots, macros and tests (as dbt_project.yml names them, else dbt's defaults).
std::vector<std::string> kept_areas(const std::string& root) {
  const Value prefs = utils::siteprefs::read_siteprefs(root);
  // The default folders stay listed even when the settings name others. Repeated entries do no
  // harm, since refuse_kept_area tests each one by itself.
  std::vector<std::string> out = {".qel", "target", "dbt_packages", "logs", utils::siteprefs::dbt_target_path(root)};
  for (const char* key : {"packages-install-path", "modules-path", "log-path"})
    if (const std::string v = nonempty_text(member(prefs, key)); !v.empty()) out.push_back(v);
  for (const char* key : {"model-paths", "seed-paths", "snapshot-paths", "macro-paths", "test-paths"})
    for (auto& folder : utils::siteprefs::project_paths(prefs, key)) out.push_back(std::move(folder));
  return out;
}

// Refuses a target inside one of the project's own areas (links followed), in one line naming it.
// The export's own folder under .qel is its home.
void refuse_kept_area(const std::string& root, const std::string& target) {
  const std::string home = paths::join(root, DEFAULT_OUT);
  // Three conditions must hold: the path as written lies under the export folder, that folder is
  // not reached through a link, and the target with its links followed is still inside it. The
  // added "/" lets the folder itself match but not a sibling whose name merely begins the same
  // way.
  const bool in_home = text::starts_with(target + "/", home + "/") &&
                       paths::realpath(home) == paths::join(paths::realpath(root), DEFAULT_OUT) &&
                       paths::is_within(target, home);
  for (const std::string& area : kept_areas(root)) {
    const std::string full = paths::normpath(paths::join(root, area));
    // Being in the export folder lifts only the ban on .qel; the other areas are still tested. An
    // area that resolves to the project folder itself is passed over, as it would otherwise refuse
    // every target.
    if (full == root || (area == ".qel" && in_home)) continue;
    // The first test catches the path as written, the second a path that leads into the area
    // through a link. With the "/" added, "models_old/x" is not taken to be inside "models".
    if (text::starts_with(target + "/", full + "/") || paths::is_within(target, full))
      throw ExportError("'" + paths::relpath(target, root) + "' is inside " + paths::relpath(full, root) +
                        "/, which an export never writes");
  }
}

}  // namespace

// `connection` and `table` narrow all four parts, while `since` and the version range narrow only
// the changes. Sources, columns and constraints therefore show the store's present state whatever
// range is asked for.
Value report(const std::string& project_dir, const std::optional<std::string>& connection, std::optional<double> since,
             std::optional<long long> version_from, std::optional<long long> version_to,
             const std::optional<std::string>& table) {
  const store::MetadataStore store(project_dir);
  Value sources = Value::array();
  Value columns = Value::array();
  Value constraints = Value::array();
  Value changes = Value::array();

  // The newest version of each relation, and each relation's column count.
  std::map<Key, long long> newest;
  // Read without `since`, because the newest version of a relation may be older than that moment
  // and must still appear in the sources. The changes loop uses this list again when no `since` is
  // given.
  const std::vector<Value> versions = store.table_rows("relation_versions", connection);
  for (const Value& v : versions) {
    // A new key starts at 0, and taking the maximum makes the order of the rows irrelevant:
    // versions 1, 3, 2 give 3.
    long long& n = newest[key_of(v)];
    n = std::max(n, member(v, "version_n").is_number() ? member(v, "version_n").get<long long>() : 0LL);
  }
  std::map<Key, long long> column_count;
  // Has to run before the relations loop, which takes each relation's column count from this pass.
  // Both loops apply the same table filter, so no listed relation loses its count to it.
  for (const Value& c : store.table_rows("relation_columns", connection)) {
    if (!table_matches(table, c)) continue;
    ++column_count[key_of(c)];
    Value row = row_of(c);
    row["position"] = member(c, "position");
    row["column"] = member(c, "column_name");
    row["type"] = member(c, "data_type");
    columns.push_back(std::move(row));
  }
  for (const Value& rel : store.table_rows("relations", connection)) {
    if (!table_matches(table, rel)) continue;
    Value row = row_of(rel);
    row["columns"] = column_count[key_of(rel)];
    const auto n = newest.find(key_of(rel));
    // Null, not 0, when the store has no version row for the relation; the count above is 0 when
    // it has no columns.
    row["version"] = n == newest.end() ? Value(nullptr) : Value(n->second);
    row["captured_at"] = member(rel, "captured_at");
    sources.push_back(std::move(row));
    const Value& pk = member(rel, "primary_key");
    // A key of several columns makes one row, not one per column: id and line become "id, line". A
    // relation without a recorded key adds no row.
    if (pk.is_array() && !pk.empty()) {
      std::vector<std::string> names;
      for (const Value& k : pk) names.push_back(value_text(k));
      Value c = row_of(rel);
      c["constraint"] = "PRIMARY KEY";
      c["columns"] = text::join(names, ", ");
      constraints.push_back(std::move(c));
    }
  }
  for (const Value& v : since ? store.table_rows("relation_versions", connection, since) : versions) {
    if (!table_matches(table, v)) continue;
    const long long n = member(v, "version_n").is_number() ? member(v, "version_n").get<long long>() : 0;
    // Both bounds are inclusive and either may be absent: from 2 to 4 keeps versions 2, 3 and 4. A
    // row without a numeric version counts as 0.
    if ((version_from && n < *version_from) || (version_to && n > *version_to)) continue;
    const Value& ch = member(v, "changes");
    Value row = row_of(v);
    row["version"] = n;
    row["captured_at"] = member(v, "captured_at");
    // Version 1 has no earlier capture to be compared with, so it gets a fixed text instead of a
    // summary of differences.
    row["change"] = n == 1 ? std::string("first capture") : store::summarize(ch);
    for (const char* kind : {"added", "removed", "retyped"}) row[kind] = store::change_names(ch, kind);
    row["incorporated"] = !member(v, "incorporated_at").is_null();
    changes.push_back(std::move(row));
  }
  store.close();
  Value out = Value::object();
  out["sources"] = std::move(sources);
  out["columns"] = std::move(columns);
  out["constraints"] = std::move(constraints);
  out["changes"] = std::move(changes);
  return out;
}

Outcome export_(const std::string& project_dir, const std::string& fmt, const std::optional<std::string>& out,
                const std::optional<std::string>& connection, std::optional<double> since,
                std::optional<long long> version_from, std::optional<long long> version_to,
                const std::optional<std::string>& table) {
  // Checked first because the format becomes part of file names below.
  if (std::find(FORMATS.begin(), FORMATS.end(), fmt) == FORMATS.end())
    throw ExportError("the metadata export writes " + text::join(FORMATS, ", ") + " — '" + fmt +
                      "' is not one of them");
  const std::string root = paths::abspath(project_dir);
  // An absent or empty `out` means the default folder. Normalising folds any ".." before the path
  // is tested or used.
  const std::string target = paths::normpath(paths::join(root, out && !out->empty() ? *out : std::string(DEFAULT_OUT)));
  // A json or xlsx export may name its file; everything else names the folder.
  const bool names_file = fmt != "csv" && text::ends_with(text::lower(target), "." + fmt);
  // For json, "out/Meta.JSON" is the file and "out" its folder. For xlsx the same path is taken as
  // a folder, and metadata.xlsx goes inside it. For csv the target is always a folder, since that
  // format writes one file per part.
  const std::string folder = names_file ? paths::dirname(target) : target;
  // Checked before the folders are made (a link on the way must not carry them out) and after.
  if (!paths::is_within(target, root)) throw ExportError("writes are confined to the project");
  refuse_kept_area(root, target);
  try {
    paths::make_dirs(folder);
  } catch (const Error& e) {
    throw ExportError(std::string("cannot create the export folder: ") + e.what());
  }
  if (!paths::is_within(target, root) || !paths::is_within(folder, root))
    throw ExportError("writes are confined to the project");
  refuse_kept_area(root, target);
  // The user's files elsewhere keep their old text in a backup; the export's own folder holds
  // nothing but earlier exports.
  const bool keep_old = !paths::is_within(target, paths::join(root, DEFAULT_OUT));
  // Serves the CSV and JSON files and returns the backup's path, if there is one. The workbook
  // cannot use it, because the library writes its file itself; write_workbook follows the same
  // `keep_old` rule.
  const auto put = [&](const std::string& path, const std::string& data) -> std::optional<std::string> {
    if (!keep_old) {
      files::write_atomic(path, data);
      return std::nullopt;
    }
    return files::replace_with_backup(path, data, false);
  };

  // All rows are in memory before the first file is touched, so a store that cannot be read leaves
  // earlier exports as they were.
  const Value rows = report(root, connection, since, version_from, version_to, table);
  Outcome outcome;
  for (const auto& part : PARTS) {
    const std::string key = text::lower(part);
    outcome.counts[key] = rows.at(key).size();
    if (!rows.at(key).empty()) outcome.empty = false;
  }
  // Records a file only after it has been written, adding one path and one line for it.
  const auto written = [&](const std::string& path, const std::string& what, const std::optional<std::string>& backup) {
    outcome.paths.push_back(path);
    outcome.outcome_lines.push_back(what + " -> " + paths::relpath(path, root) +
                                    (backup ? " (the old file kept as " + paths::relpath(*backup, root) + ")" : ""));
  };
  if (fmt == "csv") {
    for (const auto& part : PARTS) {
      const std::string key = text::lower(part);
      const std::string path = paths::join(folder, key + ".csv");
      const auto backup = put(path, csv_of(HEADERS().at(key), rows.at(key)));
      written(path, key + ": " + std::to_string(rows.at(key).size()) + " row(s)", backup);
    }
  } else {
    const std::string path = names_file ? target : paths::join(folder, "metadata." + fmt);
    const auto backup = fmt == "json" ? put(path, json_pretty(rows) + "\n") : write_workbook(path, rows, keep_old);
    std::vector<std::string> counts;
    for (const auto& part : PARTS)
      counts.push_back(std::to_string(rows.at(text::lower(part)).size()) + " " + text::lower(part));
    written(path, text::join(counts, ", "), backup);
  }
  // The files are written even when there are no rows: headers alone in CSV and workbook, empty
  // arrays in JSON. This extra line has no matching entry in the paths.
  if (outcome.empty) outcome.outcome_lines.push_back("the metadata store holds nothing to export yet");
  return outcome;
}

}  // namespace qel::metadata::export_
