// The hub of a `run` (one DuckDB database of the process that every row passes through) and the
// local files a run reads or writes through it.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include "qel/core/errors.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"
#include "run_detail.hpp"

namespace sling_standin::detail {

namespace text = qel::text;
namespace paths = qel::paths;

// Surrounding blanks and ASCII case don't matter, so " Yes " is true. Text outside this list is
// false, the empty string included.
bool truthy(std::string v) {
  v = text::ascii_lower(text::strip(v));
  return v == "true" || v == "1" || v == "yes" || v == "on" || v == "t";
}

// `dflt` covers only an absent or null key, or options that are no object. A value that is present
// but unrecognised is false even when `dflt` is true: `header: "maybe"` turns the header off.
bool opt_bool(const Value& o, const char* key, bool dflt) {
  if (!o.is_object() || !o.contains(key) || o[key].is_null()) return dflt;
  const Value& v = o[key];
  if (v.is_boolean()) return v.get<bool>();
  return truthy(qel::text_form(v));
}

// ---- the hub -----------------------------------------------------------------------------

std::unique_ptr<Hub> open_hub(const std::string& path, bool read_only) {
  auto hub = std::make_unique<Hub>();
  std::map<std::string, std::string> cfg;
  // DuckDB refuses to open an in-memory database read-only, so the flag is dropped for ":memory:".
  if (read_only && path != ":memory:") cfg["access_mode"] = "READ_ONLY";
  // A file database read whole for an export, or filled from a large stream, would otherwise keep
  // the blocks it touched cached up to most of the machine's memory; the stream itself needs far
  // less, and a file database spills what is over beside its file.
  if (path != ":memory:") cfg["memory_limit"] = "1GB";
  try {
    hub->db = qel::duck::Database::open(path, cfg);
    hub->con = std::make_unique<qel::duck::Connection>(hub->db);
  } catch (const qel::duck::DuckError& e) {
    throw Failure(std::vector<std::string>{"execution failed",
                                           "could not open duckdb database " + path + ": " + one_line(e.what())});
  }
  // The hook keeps a bare pointer to the connection, so it must be gone before the connection is;
  // Hub's destructor resets it first. Replacing `hub->con` while the hook lives would leave the
  // pointer dangling.
  qel::duck::Connection* con = hub->con.get();
  hub->hook = std::make_unique<CancelHook>([con]() { con->interrupt(); });
  return hub;
}

// DESCRIBE binds the query without running it, and its first two result columns are the name and
// the type.
std::vector<Col> describe(Hub& hub, const std::string& select_sql) {
  auto r = hub.q("DESCRIBE " + select_sql);
  std::vector<Col> cols;
  for (const auto& row : r.rows) cols.push_back({row.at(0).get<std::string>(), row.at(1).get<std::string>()});
  return cols;
}

namespace {

struct FileFormat {
  std::string name;         // parquet, csv, json, jsonlines
  std::string compression;  // "", gzip, zstd
};

// The path is a hint and the options override it. The compression suffix is cut off first so that
// the format's own extension shows: "a.CSV.gz" gives gzip, then "a.csv", then csv. `fallback` is
// used when neither option nor extension decides.
FileFormat file_format(const Value& options, const std::string& path, const char* fallback) {
  FileFormat f;
  std::string p = text::ascii_lower(path);
  if (text::ends_with(p, ".gz")) {
    f.compression = "gzip";
    p.resize(p.size() - 3);
  } else if (text::ends_with(p, ".zst")) {
    f.compression = "zstd";
    p.resize(p.size() - 4);
  }
  std::string opt = text::ascii_lower(text::strip(qel::value_text(qel::member(options, "format"))));
  std::string comp = text::ascii_lower(text::strip(qel::value_text(qel::member(options, "compression"))));
  // An empty or "auto" option keeps what the suffix said, while "none" clears it even for a ".gz"
  // path.
  if (!comp.empty() && comp != "auto" && comp != "none") f.compression = comp;
  if (comp == "none") f.compression.clear();
  if (!opt.empty()) {
    if (opt == "jsonl" || opt == "ndjson") opt = "jsonlines";
    if (opt != "parquet" && opt != "csv" && opt != "json" && opt != "jsonlines")
      throw Failure("unsupported file format '" + opt + "'");
    f.name = opt;
    return f;
  }
  if (text::ends_with(p, ".parquet"))
    f.name = "parquet";
  else if (text::ends_with(p, ".csv") || text::ends_with(p, ".tsv") || text::ends_with(p, ".txt"))
    f.name = "csv";
  else if (text::ends_with(p, ".jsonl") || text::ends_with(p, ".ndjson") || text::ends_with(p, ".jsonlines"))
    f.name = "jsonlines";
  else if (text::ends_with(p, ".json"))
    f.name = "json";
  else
    f.name = fallback;
  return f;
}

// An empty answer means no delimiter is known: file_reader then leaves it to DuckDB's detection,
// and write_file uses a comma.
std::string csv_delimiter(const Value& options, const std::string& path) {
  std::string d = qel::value_text(qel::member(options, "delimiter"));
  if (d.empty() && text::ends_with(text::ascii_lower(path), ".tsv")) d = "\t";
  return d;
}

bool env_truthy(const char* name) {
  const char* v = std::getenv(name);
  return v && truthy(v);
}

}  // namespace

std::string file_reader(const std::string& path, const Value& options) {
  std::string target = path;
  FileFormat f;
  if (paths::is_dir(path)) {
    // With no path and an empty fallback, only the `format` option can set the name, so an empty
    // name means the folder must be looked into.
    f = file_format(options, "", "");
    if (f.name.empty()) {
      // The folder's first file decides its format.
      std::string first;
      // The first name met in the walk sticks. Dot files are passed over, which also skips the
      // temporary files write_file makes.
      paths::walk(path, [&](paths::WalkStep& step) {
        for (const auto& name : step.files)
          if (first.empty() && name[0] != '.') first = name;
      });
      f = file_format(Value::object(), first, "csv");
    }
    // "**" also matches the folder itself, so files at every depth are read. "*.json*" takes in
    // .jsonl beside .json.
    std::string ext = f.name == "parquet" ? "*.parquet" : f.name == "csv" ? "*.csv" : "*.json*";
    target = paths::join(path, "**", ext);
  } else {
    if (!paths::exists(path)) throw Failure("file not found: " + path);
    f = file_format(options, path, "csv");
  }
  if (f.name == "parquet") return "SELECT * FROM read_parquet(" + quote_literal(target) + ")";
  if (f.name == "csv") {
    // Not strict: a file whose lines end in CRLF and LF both (a row appended by another editor)
    // is read whole, as the tool's own reader does, where DuckDB's strict reader refuses it.
    std::string s = "SELECT * FROM read_csv(" + quote_literal(target) + ", strict_mode = false" +
                    ", header = " + (opt_bool(options, "header", true) ? "true" : "false");
    std::string d = csv_delimiter(options, path);
    if (!d.empty()) s += ", delim = " + quote_literal(d);
    return s + ")";
  }
  // One reader serves json and jsonlines, as DuckDB detects whether the file holds an array or one
  // object per line.
  return "SELECT * FROM read_json_auto(" + quote_literal(target) + ")";
}

long long write_file(Hub& hub, const std::string& select_sql, const std::string& path, const Value& options,
                     bool& written) {
  FileFormat f = file_format(options, path, "csv");
  std::string dir = paths::dirname(path);
  if (!dir.empty()) {
    try {
      paths::make_dirs(dir);
    } catch (const std::exception& e) {
      throw Failure("could not create folder " + dir + ": " + one_line(e.what()));
    }
  }
  // Being in the target's own folder keeps the rename within one filesystem, so it replaces the
  // target in one step. The process id keeps concurrent runs from sharing a temporary file.
  std::string tmp = paths::join(dir, "." + paths::basename(path) + ".tmp-" + std::to_string(getpid()));
  std::string opts;
  if (f.name == "parquet") {
    opts = "FORMAT PARQUET";
    if (!f.compression.empty()) opts += ", COMPRESSION " + quote_literal(f.compression);
  } else if (f.name == "csv") {
    opts = std::string("FORMAT CSV, HEADER ") + (opt_bool(options, "header", true) ? "true" : "false");
    std::string d = csv_delimiter(options, path);
    opts += ", DELIMITER " + quote_literal(d.empty() ? "," : d);
    // Compression is always spelled out here, because the temporary name ends in the process id
    // and has no extension for DuckDB to infer it from.
    opts += ", COMPRESSION " + quote_literal(f.compression.empty() ? "none" : f.compression);
  } else {
    opts = "FORMAT JSON";
    // With ARRAY the rows form one JSON array; without it each row is an object on its own line,
    // which is jsonlines.
    if (f.name == "json") opts += ", ARRAY true";
    opts += ", COMPRESSION " + quote_literal(f.compression.empty() ? "none" : f.compression);
  }
  long long rows = 0;
  try {
    auto r = hub.q("COPY (" + select_sql + ") TO " + quote_literal(tmp) + " (" + opts + ")");
    // COPY answers a single row holding the count; an answer of another shape leaves `rows` at 0.
    if (!r.rows.empty() && !r.rows[0].empty() && r.rows[0][0].is_number_integer()) rows = r.rows[0][0].get<long long>();
    // Checked before the rename, so that an interrupt raised here leaves the existing target as it
    // was.
    check_interrupt();
    // In this case a file already at `path` stays untouched. Without the variable, an empty result
    // still replaces it.
    if (rows == 0 && env_truthy("SLING_ALLOW_EMPTY")) {
      std::remove(tmp.c_str());
      written = false;
      return 0;
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0)
      throw Failure("could not write " + path + ": " + qel::errno_text(errno));
  } catch (...) {
    // Reached from a failed COPY, an interrupt or a failed rename; removing a file that was never
    // created does no harm.
    std::remove(tmp.c_str());
    throw;
  }
  written = true;
  return rows;
}

}  // namespace sling_standin::detail
