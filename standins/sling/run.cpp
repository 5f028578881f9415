// `run`: one stream from a source (a local file, a table or a query) to a target (a local file or
// a table). Rows always pass through one DuckDB database of the process (the hub): the target
// file itself when the target is DuckDB, so a Parquet load is DuckDB reading Parquet into its own
// table; the source file, read-only, when only the source is DuckDB; else an in-memory one.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "commands.hpp"
#include "connections.hpp"
#include "console.hpp"
#include "engines.hpp"
#include "script.hpp"
#include "source.hpp"
#include "qel/core/duck.hpp"
#include "qel/core/errors.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/text.hpp"
#include "qel/core/value.hpp"
#include "qel/core/yaml.hpp"

namespace sling_standin {

namespace text = qel::text;
namespace paths = qel::paths;
using qel::Value;

namespace {

const std::set<std::string> MODES = {"full-refresh", "truncate", "incremental", "snapshot", "backfill"};

struct Col {
  std::string name;
  std::string type;  // DuckDB type text
};

struct RunArgs {
  std::optional<std::string> src_conn, src_stream, tgt_conn, tgt_object, mode, primary_key, update_key;
  Value src_options = Value::object();
  Value tgt_options = Value::object();
  Value columns = Value::object();
};

bool truthy(std::string v) {
  v = text::ascii_lower(text::strip(v));
  return v == "true" || v == "1" || v == "yes" || v == "on" || v == "t";
}

bool env_truthy(const char* name) {
  const char* v = std::getenv(name);
  return v && truthy(v);
}

bool opt_bool(const Value& o, const char* key, bool dflt) {
  if (!o.is_object() || !o.contains(key) || o[key].is_null()) return dflt;
  const Value& v = o[key];
  if (v.is_boolean()) return v.get<bool>();
  return truthy(qel::text_form(v));
}

Value parse_options(const std::string& flag, const std::string& textv) {
  if (text::strip(textv).empty()) return Value::object();
  Value v;
  try {
    v = qel::parse_json(textv);
  } catch (const std::exception&) {
    try {
      v = qel::load_yaml(textv);
    } catch (const std::exception&) {
      throw Failure("invalid value for " + flag + ": not a JSON or YAML mapping");
    }
  }
  if (v.is_null()) return Value::object();
  if (!v.is_object()) throw Failure("invalid value for " + flag + ": not a JSON or YAML mapping");
  return v;
}

RunArgs parse_args(const std::vector<std::string>& args) {
  RunArgs a;
  static const std::map<std::string, std::string> ALIASES = {{"-m", "--mode"}};
  static const std::set<std::string> VALUED = {"--src-conn",    "--src-stream",  "--tgt-conn",    "--tgt-object",
                                               "--mode",        "--primary-key", "--update-key",  "--src-options",
                                               "--tgt-options", "--columns",     "--limit",       "--select",
                                               "--stream",      "--env"};
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i], value;
    bool has_value = false;
    auto eq = flag.find('=');
    if (text::starts_with(flag, "--") && eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
      has_value = true;
    }
    if (ALIASES.count(flag)) flag = ALIASES.at(flag);
    if (flag == "-d" || flag == "--debug" || flag == "--trace") {
      set_debug(true);
      continue;
    }
    if (!VALUED.count(flag)) throw Failure("unknown flag for run: " + flag);
    if (!has_value) {
      if (i + 1 >= args.size()) throw Failure("missing value for flag " + flag);
      value = args[++i];
    }
    if (flag == "--src-conn") a.src_conn = value;
    else if (flag == "--src-stream" || flag == "--stream") a.src_stream = value;
    else if (flag == "--tgt-conn") a.tgt_conn = value;
    else if (flag == "--tgt-object") a.tgt_object = value;
    else if (flag == "--mode") a.mode = value;
    else if (flag == "--primary-key") a.primary_key = value;
    else if (flag == "--update-key") a.update_key = value;
    else if (flag == "--src-options") a.src_options = parse_options(flag, value);
    else if (flag == "--tgt-options") a.tgt_options = parse_options(flag, value);
    else if (flag == "--columns") a.columns = parse_options(flag, value);
    else debug("flag " + flag + " is not used here");
  }
  return a;
}

std::string rate_text(long long rows, double secs) {
  long long r = secs > 0 ? static_cast<long long>(rows / secs) : rows;
  return text::thousands(r);
}

// ---- the hub -----------------------------------------------------------------------------

struct Hub {
  std::shared_ptr<qel::duck::Database> db;
  std::unique_ptr<qel::duck::Connection> con;
  std::unique_ptr<CancelHook> hook;
  // The hub's own catalog, set when a source database is attached beside it and made the default;
  // empty while the hub's catalog is the default one.
  std::string catalog;

  qel::duck::Result q(const std::string& sql) {
    debug("duckdb: " + one_line(sql));
    try {
      return con->query(sql);
    } catch (const qel::duck::DuckError& e) {
      check_interrupt();
      throw Failure(one_line(e.what()));
    }
  }
  duckdb_connection raw() const { return con->handle(); }
  ~Hub() {
    hook.reset();
    con.reset();
    db.reset();
  }
};

std::unique_ptr<Hub> open_hub(const std::string& path, bool read_only) {
  auto hub = std::make_unique<Hub>();
  std::map<std::string, std::string> cfg;
  if (read_only && path != ":memory:") cfg["access_mode"] = "READ_ONLY";
  // A file database read whole for an export, or filled from a large stream, would otherwise keep
  // the blocks it touched cached up to most of the machine's memory; the stream itself needs far
  // less, and a file database spills what is over beside its file.
  if (path != ":memory:") cfg["memory_limit"] = "256MB";
  try {
    hub->db = qel::duck::Database::open(path, cfg);
    hub->con = std::make_unique<qel::duck::Connection>(hub->db);
  } catch (const qel::duck::DuckError& e) {
    throw Failure(std::vector<std::string>{"execution failed",
                                           "could not open duckdb database " + path + ": " + one_line(e.what())});
  }
  qel::duck::Connection* con = hub->con.get();
  hub->hook = std::make_unique<CancelHook>([con]() { con->interrupt(); });
  return hub;
}

std::vector<Col> describe(Hub& hub, const std::string& select_sql) {
  auto r = hub.q("DESCRIBE " + select_sql);
  std::vector<Col> cols;
  for (const auto& row : r.rows) cols.push_back({row.at(0).get<std::string>(), row.at(1).get<std::string>()});
  return cols;
}

// ---- files -------------------------------------------------------------------------------

struct FileFormat {
  std::string name;         // parquet, csv, json, jsonlines
  std::string compression;  // "", gzip, zstd
};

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
  if (!comp.empty() && comp != "auto" && comp != "none") f.compression = comp;
  if (comp == "none") f.compression.clear();
  if (!opt.empty()) {
    if (opt == "jsonl" || opt == "ndjson") opt = "jsonlines";
    if (opt != "parquet" && opt != "csv" && opt != "json" && opt != "jsonlines")
      throw Failure("unsupported file format '" + opt + "'");
    f.name = opt;
    return f;
  }
  if (text::ends_with(p, ".parquet")) f.name = "parquet";
  else if (text::ends_with(p, ".csv") || text::ends_with(p, ".tsv") || text::ends_with(p, ".txt")) f.name = "csv";
  else if (text::ends_with(p, ".jsonl") || text::ends_with(p, ".ndjson") || text::ends_with(p, ".jsonlines"))
    f.name = "jsonlines";
  else if (text::ends_with(p, ".json")) f.name = "json";
  else f.name = fallback;
  return f;
}

std::string csv_delimiter(const Value& options, const std::string& path) {
  std::string d = qel::value_text(qel::member(options, "delimiter"));
  if (d.empty() && text::ends_with(text::ascii_lower(path), ".tsv")) d = "\t";
  return d;
}

std::string file_reader(const std::string& path, const Value& options) {
  std::string target = path;
  FileFormat f;
  if (paths::is_dir(path)) {
    f = file_format(options, "", "");
    if (f.name.empty()) {
      // The folder's first file decides its format.
      std::string first;
      paths::walk(path, [&](paths::WalkStep& step) {
        for (const auto& name : step.files)
          if (first.empty() && name[0] != '.') first = name;
      });
      f = file_format(Value::object(), first, "csv");
    }
    std::string ext = f.name == "parquet" ? "*.parquet" : f.name == "csv" ? "*.csv" : "*.json*";
    target = paths::join(path, "**", ext);
  } else {
    if (!paths::exists(path)) throw Failure("file not found: " + path);
    f = file_format(options, path, "csv");
  }
  if (f.name == "parquet") return "SELECT * FROM read_parquet(" + quote_literal(target) + ")";
  if (f.name == "csv") {
    std::string s = "SELECT * FROM read_csv(" + quote_literal(target) + ", header = " +
                    (opt_bool(options, "header", true) ? "true" : "false");
    std::string d = csv_delimiter(options, path);
    if (!d.empty()) s += ", delim = " + quote_literal(d);
    return s + ")";
  }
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
  std::string tmp = paths::join(dir, "." + paths::basename(path) + ".tmp-" + std::to_string(getpid()));
  std::string opts;
  if (f.name == "parquet") {
    opts = "FORMAT PARQUET";
    if (!f.compression.empty()) opts += ", COMPRESSION " + quote_literal(f.compression);
  } else if (f.name == "csv") {
    opts = std::string("FORMAT CSV, HEADER ") + (opt_bool(options, "header", true) ? "true" : "false");
    std::string d = csv_delimiter(options, path);
    opts += ", DELIMITER " + quote_literal(d.empty() ? "," : d);
    opts += ", COMPRESSION " + quote_literal(f.compression.empty() ? "none" : f.compression);
  } else {
    opts = "FORMAT JSON";
    if (f.name == "json") opts += ", ARRAY true";
    opts += ", COMPRESSION " + quote_literal(f.compression.empty() ? "none" : f.compression);
  }
  long long rows = 0;
  try {
    auto r = hub.q("COPY (" + select_sql + ") TO " + quote_literal(tmp) + " (" + opts + ")");
    if (!r.rows.empty() && !r.rows[0].empty() && r.rows[0][0].is_number_integer()) rows = r.rows[0][0].get<long long>();
    check_interrupt();
    if (rows == 0 && env_truthy("SLING_ALLOW_EMPTY")) {
      std::remove(tmp.c_str());
      written = false;
      return 0;
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0)
      throw Failure("could not write " + path + ": " + qel::errno_text(errno));
  } catch (...) {
    std::remove(tmp.c_str());
    throw;
  }
  written = true;
  return rows;
}

// ---- database targets ------------------------------------------------------------------------

struct Checkpoint {
  std::string value;
  bool numeric = false;
};

// What the mode logic needs of a target engine.
struct TargetOps {
  std::string engine;
  std::function<void(const std::string&)> exec;
  std::function<bool(const Ident&)> exists;
  std::function<std::vector<std::string>(const Ident&)> columns;
  std::function<std::string(const Ident&)> name;
  std::function<std::string(const std::string&)> ddl_type;
  // Max of a column as (text, type text); nullopt when the table holds no value.
  std::function<std::optional<std::pair<std::string, std::string>>(const Ident&, const std::string&)> max_of;
  // Creates an empty staging table marked as this tool's own, so that a table of the user's that
  // happens to bear a staging name is never taken for one (and dropped).
  std::function<void(const Ident&, const std::string& columns_ddl)> create_staging;
  std::function<bool(const Ident&)> is_staging;
  // Makes the filled staging table the target (which does not exist), without the mark.
  std::function<void(const Ident& stg, const Ident& tgt, const std::string& columns_ddl)> promote;
  std::string begin = "BEGIN TRANSACTION";
};

const char* const STAGING_MARK = "sling staging table";

// "("a" integer, "b" text)" for a table of these columns on this engine.
std::string columns_ddl(TargetOps& t, const std::vector<Col>& cols) {
  std::string s = "(";
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (i) s += ", ";
    s += quote_ident(cols[i].name) + " " + t.ddl_type(cols[i].type);
  }
  return s + ")";
}

std::optional<std::string> find_ci(const std::vector<std::string>& names, const std::string& want) {
  for (const auto& n : names)
    if (n == want) return n;
  for (const auto& n : names)
    if (text::ascii_lower(n) == text::ascii_lower(want)) return n;
  return std::nullopt;
}

std::optional<Checkpoint> checkpoint(TargetOps& t, const Ident& tgt, const std::string& column) {
  if (!t.exists(tgt)) return std::nullopt;
  auto col = find_ci(t.columns(tgt), column);
  if (!col) return std::nullopt;
  auto m = t.max_of(tgt, *col);
  if (!m) return std::nullopt;
  static const qel::Regex number(R"re(^-?\d+(\.\d+)?([eE][-+]?\d+)?$)re");
  static const qel::Regex numeric_type(R"re(int|dec|num|real|double|float)re", qel::Regex::IGNORECASE);
  Checkpoint cp;
  cp.value = m->first;
  cp.numeric = number.contains(cp.value) && numeric_type.contains(m->second);
  return cp;
}

std::string literal(const Checkpoint& cp) { return cp.numeric ? cp.value : quote_literal(cp.value); }

// An existing target meets the stream's columns: the ones it lacks are added when the load asks
// for new columns, else the stream's extra columns are left out of the load.
void align_to_target(TargetOps& t, const Ident& tgt, std::vector<Col>& cols, bool add_new_columns) {
  auto existing = t.columns(tgt);
  if (add_new_columns) {
    for (const auto& c : cols)
      if (!find_ci(existing, c.name))
        t.exec("ALTER TABLE " + t.name(tgt) + " ADD COLUMN " + quote_ident(c.name) + " " + t.ddl_type(c.type));
  } else {
    std::erase_if(cols, [&](const Col& c) { return !find_ci(existing, c.name); });
  }
}

void apply_mode(TargetOps& t, const Ident& stg, const Ident& tgt, const std::vector<Col>& cols_in,
                const std::string& mode, const std::vector<std::string>& pk, bool add_new_columns) {
  std::vector<Col> cols = cols_in;
  t.exec(t.begin);
  try {
    bool exists = mode != "full-refresh" && t.exists(tgt);
    if (!exists) {
      if (mode == "full-refresh") t.exec("DROP TABLE IF EXISTS " + t.name(tgt));
      if (stg.schema == tgt.schema) {
        t.promote(stg, tgt, columns_ddl(t, cols));
      } else {
        t.exec("CREATE TABLE " + t.name(tgt) + " AS SELECT * FROM " + t.name(stg));
        t.exec("DROP TABLE " + t.name(stg));
      }
    } else {
      align_to_target(t, tgt, cols, add_new_columns);
      if (mode == "truncate") {
        t.exec("DELETE FROM " + t.name(tgt));
      } else if ((mode == "incremental" || mode == "backfill") && !pk.empty()) {
        std::string cond;
        for (const auto& k : pk) {
          if (!cond.empty()) cond += " AND ";
          cond += "qel_s." + quote_ident(k) + " = " + t.name(tgt) + "." + quote_ident(k);
        }
        t.exec("DELETE FROM " + t.name(tgt) + " WHERE EXISTS (SELECT 1 FROM " + t.name(stg) + " AS qel_s WHERE " +
               cond + ")");
      }
      std::string list;
      for (const auto& c : cols) list += (list.empty() ? "" : ", ") + quote_ident(c.name);
      t.exec("INSERT INTO " + t.name(tgt) + " (" + list + ") SELECT " + list + " FROM " + t.name(stg));
      t.exec("DROP TABLE " + t.name(stg));
    }
    t.exec("COMMIT");
  } catch (...) {
    try {
      t.exec("ROLLBACK");
    } catch (...) {
    }
    throw;
  }
}

// Whether a load writes its rows straight into the target inside one transaction, with no
// staging copy: a truncate everywhere (the old rows are deleted in the same transaction, so
// readers see either the old rows or the new ones), and a full refresh on DuckDB and SQLite, where
// the one writer's transaction makes the drop and the new table one change. A full refresh on
// PostgreSQL fills its staging table first and swaps names, so readers of the old table are not
// locked out while rows stream; incremental modes merge from staging.
bool loads_in_place(const std::string& mode, Kind kind) {
  return mode == "truncate" || (mode == "full-refresh" && kind != Kind::Postgres);
}

// The in-place load: in one transaction the target is replaced (full refresh, or a target that
// does not exist yet) or emptied, then filled from the stream. Answers the rows written.
long long load_in_place(TargetOps& t, const Ident& tgt, const std::vector<Col>& cols_in, const std::string& mode,
                        bool add_new_columns,
                        const std::function<long long(const Ident&, const std::vector<Col>&)>& fill,
                        const std::function<void(const std::string&)>& hold) {
  std::vector<Col> cols = cols_in;
  long long rows = 0;
  t.exec(t.begin);
  try {
    const bool exists = mode != "full-refresh" && t.exists(tgt);
    if (!exists) {
      if (mode == "full-refresh") t.exec("DROP TABLE IF EXISTS " + t.name(tgt));
      t.exec("CREATE TABLE " + t.name(tgt) + " " + columns_ddl(t, cols));
    } else {
      align_to_target(t, tgt, cols, add_new_columns);
      t.exec("DELETE FROM " + t.name(tgt));
    }
    rows = fill(tgt, cols);
    hold("table " + t.name(tgt));
    t.exec("COMMIT");
  } catch (...) {
    try {
      t.exec("ROLLBACK");
    } catch (...) {
    }
    throw;
  }
  return rows;
}

// Runs the target's pre_sql / post_sql option as written.
void run_hook_sql(TargetOps& t, const Value& options, const char* key) {
  std::string sql = qel::value_text(qel::member(options, key));
  if (!text::strip(sql).empty()) {
    info(std::string("executing ") + key);
    t.exec(sql);
  }
}

// Drops the staging table whatever happened, unless dismissed; never throws.
struct StagingGuard {
  TargetOps& t;
  Ident stg;
  bool armed = true;
  ~StagingGuard() {
    if (!armed) return;
    try {
      t.exec("DROP TABLE IF EXISTS " + t.name(stg));
      debug("dropped staging table " + t.name(stg));
    } catch (...) {
    }
  }
};

TargetOps duck_ops(Hub& hub) {
  TargetOps t;
  t.engine = "duckdb";
  std::string cat = hub.catalog;
  t.exec = [&hub](const std::string& sql) { hub.q(sql); };
  t.name = [cat](const Ident& id) { return (cat.empty() ? "" : quote_ident(cat) + ".") + quote_ident(id.schema) + "." + quote_ident(id.table); };
  // duckdb_tables() and its kin answer in a millisecond; information_schema binds a large view.
  auto where = [cat](const Ident& id, const char* name_col) {
    return "database_name = " + (cat.empty() ? std::string("current_database()") : quote_literal(cat)) +
           " AND lower(schema_name) = lower(" + quote_literal(id.schema) + ") AND lower(" + name_col + ") = lower(" +
           quote_literal(id.table) + ")";
  };
  t.exists = [&hub, where](const Ident& id) {
    auto r = hub.q("SELECT (SELECT count(*) FROM duckdb_tables() WHERE " + where(id, "table_name") +
                   ") + (SELECT count(*) FROM duckdb_views() WHERE " + where(id, "view_name") + ")");
    return r.rows.at(0).at(0).get<long long>() > 0;
  };
  t.columns = [&hub, where](const Ident& id) {
    auto r = hub.q("SELECT column_name FROM duckdb_columns() WHERE " + where(id, "table_name") +
                   " ORDER BY column_index");
    std::vector<std::string> out;
    for (const auto& row : r.rows) out.push_back(row.at(0).get<std::string>());
    return out;
  };
  t.ddl_type = [](const std::string& ty) { return ty; };
  t.max_of = [&hub, t](const Ident& id, const std::string& col) -> std::optional<std::pair<std::string, std::string>> {
    auto r = hub.q("SELECT CAST(max(" + quote_ident(col) + ") AS VARCHAR), typeof(max(" + quote_ident(col) + ")) FROM " + t.name(id));
    if (r.rows.empty() || r.rows[0][0].is_null()) return std::nullopt;
    return std::make_pair(r.rows[0][0].get<std::string>(), r.rows[0][1].get<std::string>());
  };
  t.create_staging = [&hub, t](const Ident& id, const std::string& ddl) {
    try {
      hub.q("BEGIN TRANSACTION; CREATE TABLE " + t.name(id) + " " + ddl + "; COMMENT ON TABLE " + t.name(id) +
            " IS " + quote_literal(STAGING_MARK) + "; COMMIT");
    } catch (...) {
      try {
        hub.q("ROLLBACK");
      } catch (...) {
      }
      throw;
    }
  };
  t.is_staging = [&hub, where](const Ident& id) {
    auto r = hub.q("SELECT comment FROM duckdb_tables() WHERE " + where(id, "table_name"));
    return !r.rows.empty() && r.rows[0][0].is_string() && r.rows[0][0].get<std::string>() == STAGING_MARK;
  };
  t.promote = [&hub, t](const Ident& stg, const Ident& tgt, const std::string&) {
    hub.q("ALTER TABLE " + t.name(stg) + " RENAME TO " + quote_ident(tgt.table));
    hub.q("COMMENT ON TABLE " + t.name(tgt) + " IS NULL");
  };
  return t;
}

TargetOps sqlite_ops(Sqlite& db) {
  TargetOps t;
  t.engine = "sqlite";
  t.begin = "BEGIN IMMEDIATE";
  t.exec = [&db](const std::string& sql) {
    debug("sqlite: " + one_line(sql));
    db.exec(sql);
  };
  t.name = [](const Ident& id) { return quote_ident(id.table); };
  t.exists = [&db](const Ident& id) {
    auto r = db.rows("SELECT count(*) FROM sqlite_master WHERE type IN ('table', 'view') AND lower(name) = lower(" +
                     quote_literal(id.table) + ")");
    return r.at(0).at(0).value_or("0") != "0";
  };
  t.columns = [&db](const Ident& id) {
    std::vector<std::string> out;
    for (const auto& row : db.rows("SELECT name FROM pragma_table_info(" + quote_literal(id.table) + ")"))
      out.push_back(row.at(0).value_or(""));
    return out;
  };
  t.ddl_type = [](const std::string& ty) { return sqlite_type_for(ty); };
  t.max_of = [&db](const Ident& id, const std::string& col) -> std::optional<std::pair<std::string, std::string>> {
    auto r = db.rows("SELECT max(" + quote_ident(col) + "), typeof(max(" + quote_ident(col) + ")) FROM " + quote_ident(id.table));
    if (r.empty() || !r[0][0]) return std::nullopt;
    return std::make_pair(*r[0][0], r[0][1].value_or(""));
  };
  // SQLite keeps a table's CREATE text, comments included, so the mark lives there; a rename
  // would carry it to the target, so the target is made afresh instead.
  t.create_staging = [&db](const Ident& id, const std::string& ddl) {
    db.exec("CREATE TABLE " + quote_ident(id.table) + " (/* " + STAGING_MARK + " */ " + ddl.substr(1));
  };
  t.is_staging = [&db](const Ident& id) {
    auto r = db.rows("SELECT sql FROM sqlite_master WHERE type = 'table' AND lower(name) = lower(" + quote_literal(id.table) + ")");
    return !r.empty() && r[0][0] && r[0][0]->find(std::string("/* ") + STAGING_MARK + " */") != std::string::npos;
  };
  t.promote = [&db](const Ident& stg, const Ident& tgt, const std::string& ddl) {
    db.exec("CREATE TABLE " + quote_ident(tgt.table) + " " + ddl);
    db.exec("INSERT INTO " + quote_ident(tgt.table) + " SELECT * FROM " + quote_ident(stg.table));
    db.exec("DROP TABLE " + quote_ident(stg.table));
  };
  return t;
}

TargetOps pg_ops(Pg& pg) {
  TargetOps t;
  t.engine = "postgres";
  t.begin = "BEGIN";
  t.exec = [&pg](const std::string& sql) {
    debug("postgres: " + one_line(sql));
    pg.exec(sql);
  };
  t.name = [](const Ident& id) { return quote_ident(id.schema) + "." + quote_ident(id.table); };
  auto where = [](const Ident& id) {
    return "table_schema = " + quote_literal(id.schema) + " AND table_name = " + quote_literal(id.table);
  };
  t.exists = [&pg, where](const Ident& id) {
    auto r = pg.rows("SELECT count(*) FROM information_schema.tables WHERE " + where(id));
    return r.at(0).at(0).value_or("0") != "0";
  };
  t.columns = [&pg, where](const Ident& id) {
    std::vector<std::string> out;
    for (const auto& row :
         pg.rows("SELECT column_name FROM information_schema.columns WHERE " + where(id) + " ORDER BY ordinal_position"))
      out.push_back(row.at(0).value_or(""));
    return out;
  };
  t.ddl_type = [](const std::string& ty) { return pg_type_for(ty); };
  t.max_of = [&pg, t](const Ident& id, const std::string& col) -> std::optional<std::pair<std::string, std::string>> {
    auto r = pg.rows("SELECT max(" + quote_ident(col) + ")::text, pg_typeof(max(" + quote_ident(col) + "))::text FROM " + t.name(id));
    if (r.empty() || !r[0][0]) return std::nullopt;
    return std::make_pair(*r[0][0], r[0][1].value_or(""));
  };
  t.create_staging = [&pg, t](const Ident& id, const std::string& ddl) {
    debug("postgres: create staging table " + t.name(id));
    try {
      pg.exec("BEGIN; CREATE TABLE " + t.name(id) + " " + ddl + "; COMMENT ON TABLE " + t.name(id) + " IS " +
              quote_literal(STAGING_MARK) + "; COMMIT");
    } catch (...) {
      try {
        pg.exec("ROLLBACK");
      } catch (...) {
      }
      throw;
    }
  };
  t.is_staging = [&pg](const Ident& id) {
    auto r = pg.rows("SELECT obj_description(c.oid, 'pg_class') FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n "
                     "ON n.oid = c.relnamespace WHERE n.nspname = " + quote_literal(id.schema) + " AND c.relname = " + quote_literal(id.table));
    return !r.empty() && r[0][0] && *r[0][0] == STAGING_MARK;
  };
  t.promote = [t](const Ident& stg, const Ident& tgt, const std::string&) {
    t.exec("ALTER TABLE " + t.name(stg) + " RENAME TO " + quote_ident(tgt.table));
    t.exec("COMMENT ON TABLE " + t.name(tgt) + " IS NULL");
  };
  return t;
}

std::string export_select(const std::string& wrapped, const std::vector<Col>& cols, std::vector<ValueKind>& kinds) {
  std::string s = "SELECT ";
  kinds.clear();
  for (std::size_t i = 0; i < cols.size(); ++i) {
    ValueKind k = value_kind(cols[i].type);
    kinds.push_back(k);
    if (i) s += ", ";
    s += export_expr(quote_ident(cols[i].name), k);
  }
  return s + " FROM (" + wrapped + ") AS qel_x";
}

// Rows of `wrapped` (its columns `cols`) into the table `into`, inside the caller's transaction.
long long fill_sqlite(Hub& hub, Sqlite& db, const std::string& wrapped, const std::vector<Col>& cols,
                      const Ident& into) {
  std::vector<ValueKind> kinds;
  std::string sql = export_select(wrapped, cols, kinds);
  std::string list, marks;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    list += (i ? ", " : "") + quote_ident(cols[i].name);
    marks += i ? ", ?" : "?";
  }
  std::string insert = "INSERT INTO " + quote_ident(into.table) + " (" + list + ") VALUES (" + marks + ")";
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db.handle(), insert.c_str(), -1, &st, nullptr) != SQLITE_OK) db.fail("could not prepare insert");
  struct StmtGuard {
    sqlite3_stmt* s;
    ~StmtGuard() { sqlite3_finalize(s); }
  } guard{st};
  long long rows = 0;
  duck_stream(hub.raw(), sql, [&](const Cells& cells) {
    for (std::size_t i = 0; i < cells.size(); ++i) {
      int idx = static_cast<int>(i) + 1;
      const auto& c = cells[i];
      if (!c) {
        sqlite3_bind_null(st, idx);
        continue;
      }
      std::string v(*c);
      switch (kinds[i]) {
        case ValueKind::Integer:
          sqlite3_bind_int64(st, idx, std::stoll(v));
          break;
        case ValueKind::Real:
          sqlite3_bind_double(st, idx, std::strtod(v.c_str(), nullptr));
          break;
        case ValueKind::Boolean:
          sqlite3_bind_int(st, idx, v == "true" ? 1 : 0);
          break;
        case ValueKind::Blob: {
          std::string bytes;
          for (std::size_t j = 0; j + 1 < v.size(); j += 2) bytes += static_cast<char>(std::stoi(v.substr(j, 2), nullptr, 16));
          sqlite3_bind_blob(st, idx, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
          break;
        }
        default:
          sqlite3_bind_text(st, idx, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
      }
    }
    if (sqlite3_step(st) != SQLITE_DONE) db.fail("could not insert into " + quote_ident(into.table));
    sqlite3_reset(st);
    ++rows;
  });
  return rows;
}

void copy_escape(std::string& out, std::string_view v) {
  for (char ch : v) {
    switch (ch) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += ch;
    }
  }
}

// Rows of `wrapped` (its columns `cols`) into the table `into` with one COPY.
long long fill_pg(Hub& hub, Pg& pg, const std::string& wrapped, const std::vector<Col>& cols, TargetOps& t,
                  const Ident& into) {
  std::vector<ValueKind> kinds;
  std::string sql = export_select(wrapped, cols, kinds);
  std::string list;
  for (const auto& c : cols) list += (list.empty() ? "" : ", ") + quote_ident(c.name);
  PgResult r(pq().PQexec(pg.handle(), ("COPY " + t.name(into) + " (" + list + ") FROM STDIN").c_str()));
  if (!r || pq().PQresultStatus(r.get()) != PGRES_COPY_IN) pg.fail("could not start copy", r.get());
  long long rows = 0;
  std::string buf;
  auto flush = [&]() {
    if (!buf.empty() && pq().PQputCopyData(pg.handle(), buf.data(), static_cast<int>(buf.size())) != 1)
      pg.fail("could not send rows");
    buf.clear();
  };
  try {
    duck_stream(hub.raw(), sql, [&](const Cells& cells) {
      for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i) buf += '\t';
        if (!cells[i]) {
          buf += "\\N";
        } else if (kinds[i] == ValueKind::Blob) {
          buf += "\\\\x";
          buf += *cells[i];
        } else {
          copy_escape(buf, *cells[i]);
        }
      }
      buf += '\n';
      ++rows;
      if (buf.size() > (1u << 20)) flush();
    });
    flush();
  } catch (...) {
    pq().PQputCopyEnd(pg.handle(), "aborted");
    while (PGresult* rest = pq().PQgetResult(pg.handle())) pq().PQclear(rest);
    throw;
  }
  if (pq().PQputCopyEnd(pg.handle(), nullptr) != 1) pg.fail("could not finish copy");
  bool failed = false;
  std::string err;
  while (PGresult* res = pq().PQgetResult(pg.handle())) {
    if (pq().PQresultStatus(res) != PGRES_COMMAND_OK) {
      failed = true;
      err = pq().PQresultErrorMessage(res);
    }
    pq().PQclear(res);
  }
  if (failed) {
    check_interrupt();
    throw Failure(one_line(err));
  }
  return rows;
}

// ---- the stream's SQL ------------------------------------------------------------------------

bool is_sql(const std::string& stream) {
  std::string s = text::strip(stream);
  static const qel::Regex ident(R"re(^("([^"]|"")*"|[A-Za-z0-9_$]+)(\.("([^"]|"")*"|[A-Za-z0-9_$]+)){0,2}$)re");
  return !ident.contains(s);
}

std::string strip_semicolons(std::string s) {
  s = text::strip(s);
  while (!s.empty() && s.back() == ';') s = text::rstrip(s.substr(0, s.size() - 1));
  return s;
}

std::string substitute(std::string sql, const std::optional<std::string>& uk, const std::optional<Checkpoint>& cp,
                       bool with_pk) {
  std::string cond = "1=1", value = "null";
  if (uk && cp) {
    cond = quote_ident(*uk) + (with_pk ? " >= " : " > ") + literal(*cp);
    value = literal(*cp);
  }
  sql = text::replace_all(sql, "{incremental_where_cond}", cond);
  sql = text::replace_all(sql, "{incremental_value}", value);
  return sql;
}

std::string loaded_at_expr() {
  const char* v = std::getenv("SLING_LOADED_AT_COLUMN");
  if (!v) return "";
  std::string s = text::ascii_lower(text::strip(v));
  if (s == "unix") return "CAST(epoch(now()) AS BIGINT)";
  if (truthy(s) || s == "timestamp") return "CAST(now() AS TIMESTAMP)";
  return "";
}

std::string text_form_seconds(double s) { return std::to_string(static_cast<long long>(s)) + "s"; }

// ---- target and staging names ---------------------------------------------------------------

// PostgreSQL keeps the first 63 bytes of an identifier (cut at a character boundary); the other
// engines keep names whole.
constexpr std::size_t PG_NAME_BYTES = 63;

// At most `max` bytes of UTF-8 text, never half a character.
std::string cut_utf8(const std::string& s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

std::string engine_name(const std::string& name, Kind kind) {
  return kind == Kind::Postgres ? cut_utf8(name, PG_NAME_BYTES) : name;
}

// Whether two names reach one relation: PostgreSQL compares names exactly (unquoted ones are
// folded when parsed), DuckDB and SQLite without regard to case.
bool same_relation(const Ident& a, const Ident& b, Kind kind) {
  if (kind == Kind::Postgres) return a.schema == b.schema && a.table == b.table;
  return text::ascii_lower(a.schema) == text::ascii_lower(b.schema) &&
         text::ascii_lower(a.table) == text::ascii_lower(b.table);
}

Ident target_ident(const std::string& object, Kind kind) {
  bool pg = kind == Kind::Postgres;
  Ident id = parse_ident(object, pg);
  if (kind == Kind::Sqlite) id.schema.clear();
  else if (id.schema.empty()) id.schema = pg ? "public" : "main";
  return {engine_name(id.schema, kind), engine_name(id.table, kind)};
}

// The staging table: `table_tmp` when given (refused when the engine would take it for the
// target), else "<table>_tmp", shortened with a hash of the table name where the engine would cut
// it, so that it can never be the target itself.
Ident staging_ident(const std::string& table_tmp, const Ident& tid, Kind kind) {
  bool pg = kind == Kind::Postgres;
  if (!text::strip(table_tmp).empty()) {
    Ident stg = parse_ident(table_tmp, pg);
    if (kind == Kind::Sqlite) stg.schema.clear();
    else if (stg.schema.empty()) stg.schema = pg ? tid.schema : "main";
    stg = {engine_name(stg.schema, kind), engine_name(stg.table, kind)};
    if (same_relation(stg, tid, kind))
      throw Failure(std::vector<std::string>{
          "invalid target options",
          "table_tmp '" + one_line(table_tmp) + "' names the target table itself; the staging table must be another table"});
    return stg;
  }
  std::string name = tid.table + "_tmp";
  if (kind == Kind::Postgres && name.size() > PG_NAME_BYTES) {
    std::uint32_t h = 2166136261u;  // FNV-1a of the full table name
    for (unsigned char c : tid.table) h = (h ^ c) * 16777619u;
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", h);
    name = cut_utf8(tid.table, PG_NAME_BYTES - 13) + "_" + hex + "_tmp";  // 13: "_", 8 digits, "_tmp"
  }
  return {tid.schema, name};
}

// A failure of the source while DuckDB pulled its rows is raised in the source engine's words
// (or as the interrupt it was), not in DuckDB's wrapping of them.
void rethrow_source_error(const RowSource* source) {
  if (source && source->error) std::rethrow_exception(source->error);
}

std::string describe_conn(const Conn& c) { return c.kind == Kind::Files ? "file system (file)" : "database (" + c.engine + ")"; }

}  // namespace

std::string cased(const std::string& name, const std::string& casing_in) {
  std::string casing = text::ascii_lower(text::strip(casing_in));
  if (casing == "lower") return text::ascii_lower(name);
  if (casing == "upper") return text::ascii_upper(name);
  if (casing != "snake") return name;
  auto is_lower = [](unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  auto is_upper = [](unsigned char c) { return c >= 'A' && c <= 'Z'; };
  auto is_word = [&](unsigned char c) { return is_lower(c) || is_upper(c) || c >= 0x80; };
  std::string spaced;
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned char c = name[i];
    if (i > 0 && is_upper(c)) {
      unsigned char p = name[i - 1];
      bool next_lower = i + 1 < name.size() && name[i + 1] >= 'a' && name[i + 1] <= 'z';
      if (is_lower(p) || (is_upper(p) && next_lower)) spaced += '_';
    }
    spaced += is_word(c) ? static_cast<char>(c) : '_';
  }
  std::string out;
  for (char c : text::ascii_lower(spaced)) {
    if (c == '_' && (out.empty() || out.back() == '_')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out.empty() ? "col" : out;
}

int run_command(const std::vector<std::string>& args) {
  RunArgs a = parse_args(args);
  auto start = std::chrono::steady_clock::now();

  // Source and target connections, refused before anything is opened when they cannot be served.
  Conn src;
  if (a.src_conn) {
    src = resolve_connection(*a.src_conn);
    if (src.kind == Kind::Unsupported) unreachable(src);
  } else {
    src.kind = Kind::Files;
    src.engine = "file";
  }
  if (!a.src_stream || text::strip(*a.src_stream).empty()) throw Failure("no source stream given (--src-stream)");
  if (!a.src_conn && !text::starts_with(text::ascii_lower(*a.src_stream), "file://"))
    throw Failure("no source connection given (--src-conn) for stream " + *a.src_stream);
  if (!a.tgt_object || text::strip(*a.tgt_object).empty()) throw Failure("no target object given (--tgt-object)");
  Conn tgt;
  if (a.tgt_conn) {
    tgt = resolve_connection(*a.tgt_conn);
    if (tgt.kind == Kind::Unsupported) unreachable(tgt);
  } else {
    if (!text::starts_with(text::ascii_lower(*a.tgt_object), "file://"))
      throw Failure("no target connection given (--tgt-conn) for object " + *a.tgt_object);
    tgt.kind = Kind::Files;
    tgt.engine = "file";
  }
  std::string mode = text::ascii_lower(text::strip(a.mode.value_or("full-refresh")));
  if (mode.empty()) mode = "full-refresh";
  if (!MODES.count(mode)) throw Failure("invalid mode '" + mode + "' (full-refresh, truncate, incremental, snapshot or backfill)");

  std::string casing = qel::value_text(qel::member(a.tgt_options, "column_casing"));
  std::optional<std::string> uk;
  if (a.update_key && !text::strip(*a.update_key).empty()) uk = text::strip(*a.update_key);
  std::vector<std::string> pk;
  if (a.primary_key)
    for (const auto& k : text::split(*a.primary_key, ","))
      if (!text::strip(k).empty()) pk.push_back(text::strip(k));

  // Column types: the source options' "columns" (a type that is not a plain type name is passed
  // over with a warning), then the declared --columns over them (such a type fails the run).
  std::map<std::string, std::string> casts;  // column -> DuckDB type
  if (a.src_options.contains("columns") && a.src_options["columns"].is_object())
    for (const auto& [k, v] : a.src_options["columns"].items()) {
      if (!v.is_string() || text::strip(v.get<std::string>()).empty()) continue;
      try {
        casts[k] = duck_type_for_declared(v.get<std::string>());
      } catch (const Failure& f) {
        warn(std::string(f.what()) + " for column " + k + " in the source options: type left as read");
      }
    }
  for (const auto& [k, v] : a.columns.items())
    if (v.is_string() && !text::strip(v.get<std::string>()).empty()) casts[k] = duck_type_for_declared(v.get<std::string>());

  bool db_target = tgt.kind != Kind::Files;
  bool incremental = (mode == "incremental" || mode == "backfill") && uk.has_value();

  // Target and staging names, settled before anything is opened.
  Ident tid, stg;
  if (db_target) {
    tid = target_ident(*a.tgt_object, tgt.kind);
    stg = staging_ident(qel::value_text(qel::member(a.tgt_options, "table_tmp")), tid, tgt.kind);
  }

  // The hub.
  std::unique_ptr<Hub> hub;
  bool src_duck = src.kind == Kind::DuckDb;
  if (tgt.kind == Kind::DuckDb) {
    if (tgt.path != ":memory:") paths::make_dirs(paths::dirname(tgt.path));
    info("connecting to target database (duckdb)");
    hub = open_hub(tgt.path, false);
    if (src_duck && src.path != tgt.path) {
      info("connecting to source database (duckdb)");
      hub->catalog = hub->q("SELECT current_database()").rows.at(0).at(0).get<std::string>();
      hub->q("ATTACH " + quote_literal(src.path) + " AS qel_src" + (src.path == ":memory:" ? "" : " (READ_ONLY)"));
      hub->q("USE qel_src");
    }
  } else if (src_duck) {
    info("connecting to source database (duckdb)");
    hub = open_hub(src.path, true);
  } else {
    hub = open_hub(":memory:", false);
  }
  // Text forms of instants leave the hub in UTC (files, SQLite, PostgreSQL).
  if (tgt.kind != Kind::DuckDb) hub->q("SET TimeZone = 'UTC'");
  check_interrupt();

  // Source engines read row by row (these outlive every use of the hub's qel_source()).
  std::unique_ptr<Sqlite> ssq;
  std::unique_ptr<Pg> spg;
  std::unique_ptr<RowSource> source;

  // Target engines reached through their own libraries.
  std::unique_ptr<Sqlite> tsq;
  std::unique_ptr<Pg> tpg;
  std::optional<TargetOps> ops;
  if (db_target) {
    if (tgt.kind == Kind::Sqlite) {
      info("connecting to target database (sqlite)");
      paths::make_dirs(paths::dirname(tgt.path));
      tsq = std::make_unique<Sqlite>(tgt.path, true);
      ops = sqlite_ops(*tsq);
    } else if (tgt.kind == Kind::Postgres) {
      info("connecting to target database (postgres)");
      tpg = std::make_unique<Pg>(tgt);
      ops = pg_ops(*tpg);
    } else {
      ops = duck_ops(*hub);
    }
  }
  check_interrupt();

  // The checkpoint of an incremental load.
  std::optional<Checkpoint> cp;
  if (incremental && db_target) {
    info("getting checkpoint value (" + *uk + ")");
    cp = checkpoint(*ops, tid, cased(*uk, casing));
  }

  // The source as a query of the hub.
  std::string rel;
  bool custom = false;
  if (src.kind == Kind::Files) {
    std::string path = local_path(*a.src_stream, src.path);
    info("reading from source file system (file)");
    rel = file_reader(path, a.src_options);
  } else {
    if (!src_duck) info("connecting to source " + describe_conn(src));
    custom = is_sql(*a.src_stream);
    std::string sql;
    if (custom) {
      sql = substitute(strip_semicolons(*a.src_stream), uk, incremental ? cp : std::nullopt, !pk.empty());
    } else {
      Ident sid = parse_ident(*a.src_stream, src.kind == Kind::Postgres);
      sql = "SELECT * FROM " + (sid.schema.empty() || src.kind == Kind::Sqlite ? "" : quote_ident(sid.schema) + ".") + quote_ident(sid.table);
    }
    info("reading from source database");
    if (src_duck) {
      rel = sql;
    } else if (src.kind == Kind::Sqlite) {
      ssq = std::make_unique<Sqlite>(src.path, false);
      source = sqlite_source(*ssq, sql, hub->raw());
      rel = source->typed_select();
    } else {
      spg = std::make_unique<Pg>(src);
      source = pg_source(*spg, sql, hub->raw());
      rel = source->typed_select();
    }
    // Rows stream from the source to the target, except within one SQLite file, where the open
    // read would keep the write from ever committing: there they are read whole first.
    if (source && src.kind == Kind::Sqlite && tgt.kind == Kind::Sqlite && src.path == tgt.path) {
      try {
        hub->q("CREATE TEMP TABLE qel_src_rows AS " + rel);
      } catch (...) {
        rethrow_source_error(source.get());
        throw;
      }
      source.reset();
      ssq.reset();
      rel = "SELECT * FROM temp.main.qel_src_rows";
    }
  }
  check_interrupt();

  // Casing, declared types and the incremental filter.
  std::vector<Col> src_cols = describe(*hub, "SELECT * FROM (" + rel + ") AS qel_q");
  std::string where;
  if (incremental) {
    // A key that the stream lacks would let every run append everything again.
    std::optional<Col> key;
    for (const auto& c : src_cols)
      if (c.name == *uk || text::ascii_lower(c.name) == text::ascii_lower(*uk) || cased(c.name, casing) == cased(*uk, casing)) {
        key = c;
        break;
      }
    if (!key)
      throw Failure(std::vector<std::string>{"execution failed",
                                             "update key column '" + one_line(*uk) + "' is not in the stream"});
    if (cp && !custom) where = " WHERE " + quote_ident(key->name) + (pk.empty() ? " > " : " >= ") + "CAST(" + quote_literal(cp->value) + " AS " + key->type + ")";
  }
  std::string proj;
  std::vector<Col> cols;
  bool retyped = false;
  std::set<std::string> out_names;
  for (const auto& c : src_cols) {
    std::string out = cased(c.name, casing);
    if (!out_names.insert(text::ascii_lower(out)).second) throw Failure("duplicate column name '" + out + "' in the stream");
    std::optional<std::string> cast;
    if (casts.count(c.name)) cast = casts[c.name];
    else {
      for (const auto& [k, v] : casts)
        if (text::ascii_lower(k) == text::ascii_lower(c.name)) cast = v;
      if (!cast && casts.count("*")) cast = casts["*"];
    }
    if (!proj.empty()) proj += ", ";
    proj += (cast ? "CAST(" + quote_ident(c.name) + " AS " + *cast + ")" : quote_ident(c.name)) + " AS " + quote_ident(out);
    cols.push_back({out, c.type});
    retyped |= cast.has_value();
  }
  std::string loaded_at = db_target ? loaded_at_expr() : "";
  if (!loaded_at.empty()) proj += std::string(proj.empty() ? "" : ", ") + loaded_at + " AS \"_sling_loaded_at\"";
  if (proj.empty()) throw Failure("the stream has no columns");
  std::string wrapped = "SELECT " + proj + " FROM (" + rel + ") AS qel_q" + where;
  if (retyped || !loaded_at.empty()) cols = describe(*hub, wrapped);
  std::vector<std::string> pk_out;
  for (const auto& k : pk) pk_out.push_back(cased(k, casing));
  check_interrupt();

  long long rows = 0;
  if (!db_target) {
    std::string path = a.tgt_conn ? local_path(*a.tgt_object, tgt.path) : local_path(*a.tgt_object);
    if (path.back() == '/') throw Failure("target object " + *a.tgt_object + " names a folder, not a file");
    info("writing to target file system (file)");
    bool written = false;
    try {
      rows = write_file(*hub, wrapped, path, a.tgt_options, written);
    } catch (...) {
      rethrow_source_error(source.get());
      throw;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!written) info("no data or records found in stream. Nothing to do.");
    else
      info("wrote " + text::thousands(rows) + " rows [" + rate_text(rows, secs) + " r/s] to file://" + path);
  } else {
    TargetOps& t = *ops;
    info("writing to target database [mode: " + mode + "]");
    if (tgt.kind != Kind::Sqlite) {
      for (const auto& s : std::set<std::string>{tid.schema, stg.schema})
        if (!(tgt.kind == Kind::DuckDb && s == "main"))
          t.exec("CREATE SCHEMA IF NOT EXISTS " + (hub->catalog.empty() || tgt.kind != Kind::DuckDb ? "" : quote_ident(hub->catalog) + ".") + quote_ident(s));
    }
    // A table at the staging name that this tool did not make is the user's: it is refused, never
    // dropped. One of ours is a leftover of a run that was killed.
    if (t.exists(stg) && !t.is_staging(stg))
      throw Failure(std::vector<std::string>{
          "execution failed", "staging table " + t.name(stg) +
                                  " already exists and is not a staging table of this tool; it was left as it is "
                                  "(name another table in table_tmp)"});
    run_hook_sql(t, a.tgt_options, "pre_sql");
    info("streaming data");
    // Rows of the stream into `into`, as its columns `fill` (a subset of the stream's, by name).
    auto fill = [&](const Ident& into, const std::vector<Col>& fill_cols) -> long long {
      try {
        if (tgt.kind == Kind::Sqlite) return fill_sqlite(*hub, *tsq, wrapped, fill_cols, into);
        if (tgt.kind == Kind::Postgres) return fill_pg(*hub, *tpg, wrapped, fill_cols, t, into);
        std::string list;
        for (const auto& c : fill_cols) list += (list.empty() ? "" : ", ") + quote_ident(c.name);
        auto r = hub->q("INSERT INTO " + t.name(into) + " (" + list + ") SELECT " + list + " FROM (" + wrapped +
                        ") AS qel_w");
        if (r.rows.empty() || r.rows[0].empty() || !r.rows[0][0].is_number_integer())
          r = hub->q("SELECT count(*) FROM " + t.name(into));
        return r.rows.at(0).at(0).get<long long>();
      } catch (...) {
        rethrow_source_error(source.get());
        throw;
      }
    };
    auto hold = [&](const std::string& what) {
      if (hold_seconds() > 0) {
        info(what + " filled; holding " + text_form_seconds(hold_seconds()));
        sleep_interruptible(hold_seconds());
      }
      check_interrupt();
    };
    const bool add_new_columns = opt_bool(a.tgt_options, "add_new_columns", true);
    if (loads_in_place(mode, tgt.kind)) {
      // A leftover staging table of ours (a run that was killed) is cleared as ever.
      t.exec("DROP TABLE IF EXISTS " + t.name(stg));
      rows = load_in_place(t, tid, cols, mode, add_new_columns, fill, hold);
      source.reset();
    } else {
      StagingGuard guard{t, stg};
      t.exec("DROP TABLE IF EXISTS " + t.name(stg));
      t.create_staging(stg, columns_ddl(t, cols));
      if (tgt.kind == Kind::Sqlite) {
        t.exec(t.begin);
        try {
          rows = fill(stg, cols);
          t.exec("COMMIT");
        } catch (...) {
          try {
            t.exec("ROLLBACK");
          } catch (...) {
          }
          throw;
        }
      } else {
        rows = fill(stg, cols);
      }
      source.reset();  // read to its end: its connection is free again
      debug("created staging table " + t.name(stg));
      hold("staging table " + t.name(stg));
      apply_mode(t, stg, tid, cols, mode, pk_out, add_new_columns);
      guard.armed = false;
    }
    run_hook_sql(t, a.tgt_options, "post_sql");
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string where_to = tgt.kind == Kind::Sqlite ? quote_ident(tid.table) : quote_ident(tid.schema) + "." + quote_ident(tid.table);
    info("inserted " + text::thousands(rows) + " rows into " + where_to + " in " +
         std::to_string(static_cast<long long>(secs)) + " secs [" + rate_text(rows, secs) + " r/s]");
  }
  info("execution succeeded");
  return 0;
}

}  // namespace sling_standin
