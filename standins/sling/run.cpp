// `run`: one stream from a source (a local file, a table or a query) to a target (a local file or
// a table). Rows always pass through one DuckDB database of the process (the hub): the target
// file itself when the target is DuckDB, so a Parquet load is DuckDB reading Parquet into its own
// table; the source file, read-only, when only the source is DuckDB; else an in-memory one.
//
// This file holds the command line and the command in its stages; the hub and local files are in
// run_files.cpp, database targets in run_targets.cpp.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "commands.hpp"
#include "connections.hpp"
#include "console.hpp"
#include "engines.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/text.hpp"
#include "qel/core/value.hpp"
#include "qel/core/yaml.hpp"
#include "run_detail.hpp"
#include "script.hpp"
#include "source.hpp"

namespace sling_standin {

namespace text = qel::text;
namespace paths = qel::paths;
using qel::Value;
using namespace detail;

namespace {

const std::set<std::string> MODES = {"full-refresh", "truncate", "incremental", "snapshot", "backfill"};

struct RunArgs {
  std::optional<std::string> src_conn, src_stream, tgt_conn, tgt_object, mode, primary_key, update_key;
  Value src_options = Value::object();
  Value tgt_options = Value::object();
  Value columns = Value::object();
};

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
  static const std::set<std::string> VALUED = {
      "--src-conn",    "--src-stream",  "--tgt-conn", "--tgt-object", "--mode",   "--primary-key", "--update-key",
      "--src-options", "--tgt-options", "--columns",  "--limit",      "--select", "--stream",      "--env"};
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
    if (flag == "--src-conn")
      a.src_conn = value;
    else if (flag == "--src-stream" || flag == "--stream")
      a.src_stream = value;
    else if (flag == "--tgt-conn")
      a.tgt_conn = value;
    else if (flag == "--tgt-object")
      a.tgt_object = value;
    else if (flag == "--mode")
      a.mode = value;
    else if (flag == "--primary-key")
      a.primary_key = value;
    else if (flag == "--update-key")
      a.update_key = value;
    else if (flag == "--src-options")
      a.src_options = parse_options(flag, value);
    else if (flag == "--tgt-options")
      a.tgt_options = parse_options(flag, value);
    else if (flag == "--columns")
      a.columns = parse_options(flag, value);
    else
      debug("flag " + flag + " is not used here");
  }
  return a;
}

std::string rate_text(long long rows, double secs) {
  long long r = secs > 0 ? static_cast<long long>(rows / secs) : rows;
  return text::thousands(r);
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
  if (kind == Kind::Sqlite)
    id.schema.clear();
  else if (id.schema.empty())
    id.schema = pg ? "public" : "main";
  return {engine_name(id.schema, kind), engine_name(id.table, kind)};
}

// The staging table: `table_tmp` when given (refused when the engine would take it for the
// target), else "<table>_tmp", shortened with a hash of the table name where the engine would cut
// it, so that it can never be the target itself.
Ident staging_ident(const std::string& table_tmp, const Ident& tid, Kind kind) {
  bool pg = kind == Kind::Postgres;
  if (!text::strip(table_tmp).empty()) {
    Ident stg = parse_ident(table_tmp, pg);
    if (kind == Kind::Sqlite)
      stg.schema.clear();
    else if (stg.schema.empty())
      stg.schema = pg ? tid.schema : "main";
    stg = {engine_name(stg.schema, kind), engine_name(stg.table, kind)};
    if (same_relation(stg, tid, kind))
      throw Failure(std::vector<std::string>{
          "invalid target options", "table_tmp '" + one_line(table_tmp) +
                                        "' names the target table itself; the staging table must be another table"});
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

std::string describe_conn(const Conn& c) {
  return c.kind == Kind::Files ? "file system (file)" : "database (" + c.engine + ")";
}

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

// ---- the command, in stages ----------------------------------------------------------------

namespace {

// Stage 1: what the command line settles before anything is opened.
struct Plan {
  RunArgs a;
  Conn src, tgt;
  std::string mode;
  std::string casing;
  std::optional<std::string> uk;
  std::vector<std::string> pk;
  std::map<std::string, std::string> casts;  // column -> DuckDB type
  bool db_target = false;
  bool incremental = false;
  Ident tid, stg;  // a database target's table and its staging table
};

// Stage 1: source and target connections, refused before anything is opened when they cannot be
// served.
void _connections(Plan& p) {
  const RunArgs& a = p.a;
  if (a.src_conn) {
    p.src = resolve_connection(*a.src_conn);
    if (p.src.kind == Kind::Unsupported) unreachable(p.src);
  } else {
    p.src.kind = Kind::Files;
    p.src.engine = "file";
  }
  if (!a.src_stream || text::strip(*a.src_stream).empty()) throw Failure("no source stream given (--src-stream)");
  if (!a.src_conn && !text::starts_with(text::ascii_lower(*a.src_stream), "file://"))
    throw Failure("no source connection given (--src-conn) for stream " + *a.src_stream);
  if (!a.tgt_object || text::strip(*a.tgt_object).empty()) throw Failure("no target object given (--tgt-object)");
  if (a.tgt_conn) {
    p.tgt = resolve_connection(*a.tgt_conn);
    if (p.tgt.kind == Kind::Unsupported) unreachable(p.tgt);
  } else {
    if (!text::starts_with(text::ascii_lower(*a.tgt_object), "file://"))
      throw Failure("no target connection given (--tgt-conn) for object " + *a.tgt_object);
    p.tgt.kind = Kind::Files;
    p.tgt.engine = "file";
  }
}

// Stage 1: column types: the source options' "columns" (a type that is not a plain type name is
// passed over with a warning), then the declared --columns over them (such a type fails the run).
std::map<std::string, std::string> _declared_casts(const RunArgs& a) {
  std::map<std::string, std::string> casts;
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
    if (v.is_string() && !text::strip(v.get<std::string>()).empty())
      casts[k] = duck_type_for_declared(v.get<std::string>());
  return casts;
}

Plan _plan(RunArgs a) {
  Plan p;
  p.a = std::move(a);
  _connections(p);
  p.mode = text::ascii_lower(text::strip(p.a.mode.value_or("full-refresh")));
  if (p.mode.empty()) p.mode = "full-refresh";
  if (!MODES.count(p.mode))
    throw Failure("invalid mode '" + p.mode + "' (full-refresh, truncate, incremental, snapshot or backfill)");

  p.casing = qel::value_text(qel::member(p.a.tgt_options, "column_casing"));
  if (p.a.update_key && !text::strip(*p.a.update_key).empty()) p.uk = text::strip(*p.a.update_key);
  if (p.a.primary_key)
    for (const auto& k : text::split(*p.a.primary_key, ","))
      if (!text::strip(k).empty()) p.pk.push_back(text::strip(k));
  p.casts = _declared_casts(p.a);

  p.db_target = p.tgt.kind != Kind::Files;
  p.incremental = (p.mode == "incremental" || p.mode == "backfill") && p.uk.has_value();
  // Target and staging names, settled before anything is opened.
  if (p.db_target) {
    p.tid = target_ident(*p.a.tgt_object, p.tgt.kind);
    p.stg = staging_ident(qel::value_text(qel::member(p.a.tgt_options, "table_tmp")), p.tid, p.tgt.kind);
  }
  return p;
}

// The open parts of a run. Members end in reverse order: the target's engines, then the source's
// (which outlive every use of the hub's qel_source()), then the hub.
struct Open {
  std::unique_ptr<Hub> hub;
  // Source engines read row by row.
  std::unique_ptr<Sqlite> ssq;
  std::unique_ptr<Pg> spg;
  std::unique_ptr<RowSource> source;
  // Target engines reached through their own libraries.
  std::unique_ptr<Sqlite> tsq;
  std::unique_ptr<Pg> tpg;
  std::optional<TargetOps> ops;
};

// Stage 2: the hub.
void _open_hub(const Plan& p, Open& o) {
  const Conn& src = p.src;
  const Conn& tgt = p.tgt;
  bool src_duck = src.kind == Kind::DuckDb;
  if (tgt.kind == Kind::DuckDb) {
    if (tgt.path != ":memory:") paths::make_dirs(paths::dirname(tgt.path));
    info("connecting to target database (duckdb)");
    o.hub = open_hub(tgt.path, false);
    if (src_duck && src.path != tgt.path) {
      info("connecting to source database (duckdb)");
      o.hub->catalog = o.hub->q("SELECT current_database()").rows.at(0).at(0).get<std::string>();
      o.hub->q("ATTACH " + quote_literal(src.path) + " AS qel_src" + (src.path == ":memory:" ? "" : " (READ_ONLY)"));
      o.hub->q("USE qel_src");
    }
  } else if (src_duck) {
    info("connecting to source database (duckdb)");
    o.hub = open_hub(src.path, true);
  } else {
    o.hub = open_hub(":memory:", false);
  }
  // Text forms of instants leave the hub in UTC (files, SQLite, PostgreSQL).
  if (tgt.kind != Kind::DuckDb) o.hub->q("SET TimeZone = 'UTC'");
  check_interrupt();
}

// Stage 3: the target's engine.
void _open_target(const Plan& p, Open& o) {
  if (p.db_target) {
    if (p.tgt.kind == Kind::Sqlite) {
      info("connecting to target database (sqlite)");
      paths::make_dirs(paths::dirname(p.tgt.path));
      o.tsq = std::make_unique<Sqlite>(p.tgt.path, true);
      o.ops = sqlite_ops(*o.tsq);
    } else if (p.tgt.kind == Kind::Postgres) {
      info("connecting to target database (postgres)");
      o.tpg = std::make_unique<Pg>(p.tgt);
      o.ops = pg_ops(*o.tpg);
    } else {
      o.ops = duck_ops(*o.hub);
    }
  }
  check_interrupt();
}

// Stage 4: the source as a query of the hub (`rel`), and whether it is the user's own query.
struct Relation {
  std::string rel;
  bool custom = false;
};

Relation _source_relation(const Plan& p, Open& o, const std::optional<Checkpoint>& cp) {
  const Conn& src = p.src;
  Relation r;
  if (src.kind == Kind::Files) {
    std::string path = local_path(*p.a.src_stream, src.path);
    info("reading from source file system (file)");
    r.rel = file_reader(path, p.a.src_options);
  } else {
    bool src_duck = src.kind == Kind::DuckDb;
    if (!src_duck) info("connecting to source " + describe_conn(src));
    r.custom = is_sql(*p.a.src_stream);
    std::string sql;
    if (r.custom) {
      sql = substitute(strip_semicolons(*p.a.src_stream), p.uk, p.incremental ? cp : std::nullopt, !p.pk.empty());
    } else {
      Ident sid = parse_ident(*p.a.src_stream, src.kind == Kind::Postgres);
      sql = "SELECT * FROM " + (sid.schema.empty() || src.kind == Kind::Sqlite ? "" : quote_ident(sid.schema) + ".") +
            quote_ident(sid.table);
    }
    info("reading from source database");
    if (src_duck) {
      r.rel = sql;
    } else if (src.kind == Kind::Sqlite) {
      o.ssq = std::make_unique<Sqlite>(src.path, false);
      o.source = sqlite_source(*o.ssq, sql, o.hub->raw());
      r.rel = o.source->typed_select();
    } else {
      o.spg = std::make_unique<Pg>(src);
      o.source = pg_source(*o.spg, sql, o.hub->raw());
      r.rel = o.source->typed_select();
    }
    // Rows stream from the source to the target, except within one SQLite file, where the open
    // read would keep the write from ever committing: there they are read whole first.
    if (o.source && src.kind == Kind::Sqlite && p.tgt.kind == Kind::Sqlite && src.path == p.tgt.path) {
      try {
        o.hub->q("CREATE TEMP TABLE qel_src_rows AS " + r.rel);
      } catch (...) {
        rethrow_source_error(o.source.get());
        throw;
      }
      o.source.reset();
      o.ssq.reset();
      r.rel = "SELECT * FROM temp.main.qel_src_rows";
    }
  }
  check_interrupt();
  return r;
}

// Stage 5: the stream as it lands: the query over the source (`wrapped`) with its casing,
// declared types and incremental filter, its columns, and the primary key in the output's casing.
struct Shaped {
  std::string wrapped;
  std::vector<Col> cols;
  std::vector<std::string> pk_out;
};

// Stage 5: the incremental filter. A key that the stream lacks would let every run append
// everything again.
std::string _incremental_where(const Plan& p, const std::vector<Col>& src_cols, const Relation& r,
                               const std::optional<Checkpoint>& cp) {
  const std::string& uk = *p.uk;
  std::optional<Col> key;
  for (const auto& c : src_cols)
    if (c.name == uk || text::ascii_lower(c.name) == text::ascii_lower(uk) ||
        cased(c.name, p.casing) == cased(uk, p.casing)) {
      key = c;
      break;
    }
  if (!key)
    throw Failure(
        std::vector<std::string>{"execution failed", "update key column '" + one_line(uk) + "' is not in the stream"});
  if (cp && !r.custom)
    return " WHERE " + quote_ident(key->name) + (p.pk.empty() ? " > " : " >= ") + "CAST(" + quote_literal(cp->value) +
           " AS " + key->type + ")";
  return "";
}

Shaped _shape(const Plan& p, Open& o, const Relation& r, const std::optional<Checkpoint>& cp) {
  std::vector<Col> src_cols = describe(*o.hub, "SELECT * FROM (" + r.rel + ") AS qel_q");
  std::string where;
  if (p.incremental) where = _incremental_where(p, src_cols, r, cp);
  Shaped s;
  std::string proj;
  bool retyped = false;
  std::set<std::string> out_names;
  for (const auto& c : src_cols) {
    std::string out = cased(c.name, p.casing);
    if (!out_names.insert(text::ascii_lower(out)).second)
      throw Failure("duplicate column name '" + out + "' in the stream");
    std::optional<std::string> cast;
    if (p.casts.count(c.name))
      cast = p.casts.at(c.name);
    else {
      for (const auto& [k, v] : p.casts)
        if (text::ascii_lower(k) == text::ascii_lower(c.name)) cast = v;
      if (!cast && p.casts.count("*")) cast = p.casts.at("*");
    }
    if (!proj.empty()) proj += ", ";
    proj +=
        (cast ? "CAST(" + quote_ident(c.name) + " AS " + *cast + ")" : quote_ident(c.name)) + " AS " + quote_ident(out);
    s.cols.push_back({out, c.type});
    retyped |= cast.has_value();
  }
  std::string loaded_at = p.db_target ? loaded_at_expr() : "";
  if (!loaded_at.empty()) proj += std::string(proj.empty() ? "" : ", ") + loaded_at + " AS \"_sling_loaded_at\"";
  if (proj.empty()) throw Failure("the stream has no columns");
  s.wrapped = "SELECT " + proj + " FROM (" + r.rel + ") AS qel_q" + where;
  if (retyped || !loaded_at.empty()) s.cols = describe(*o.hub, s.wrapped);
  for (const auto& k : p.pk) s.pk_out.push_back(cased(k, p.casing));
  check_interrupt();
  return s;
}

double _seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Stage 6: a file target.
void _write_to_file(const Plan& p, Open& o, const Shaped& s, std::chrono::steady_clock::time_point start) {
  std::string path = p.a.tgt_conn ? local_path(*p.a.tgt_object, p.tgt.path) : local_path(*p.a.tgt_object);
  if (path.back() == '/') throw Failure("target object " + *p.a.tgt_object + " names a folder, not a file");
  info("writing to target file system (file)");
  bool written = false;
  long long rows = 0;
  try {
    rows = write_file(*o.hub, s.wrapped, path, p.a.tgt_options, written);
  } catch (...) {
    rethrow_source_error(o.source.get());
    throw;
  }
  double secs = _seconds_since(start);
  if (!written)
    info("no data or records found in stream. Nothing to do.");
  else
    info("wrote " + text::thousands(rows) + " rows [" + rate_text(rows, secs) + " r/s] to file://" + path);
}

// Stage 6: a database target made ready for the load: its schemas, a refusal of a table of the
// user's at the staging name (never dropped; one of ours is a leftover of a run that was killed),
// and its pre_sql.
void _prepare_target(const Plan& p, Open& o) {
  TargetOps& t = *o.ops;
  const Kind kind = p.tgt.kind;
  if (kind != Kind::Sqlite) {
    for (const auto& sch : std::set<std::string>{p.tid.schema, p.stg.schema})
      if (!(kind == Kind::DuckDb && sch == "main"))
        t.exec("CREATE SCHEMA IF NOT EXISTS " +
               (o.hub->catalog.empty() || kind != Kind::DuckDb ? "" : quote_ident(o.hub->catalog) + ".") +
               quote_ident(sch));
  }
  if (t.exists(p.stg) && !t.is_staging(p.stg))
    throw Failure(std::vector<std::string>{
        "execution failed", "staging table " + t.name(p.stg) +
                                " already exists and is not a staging table of this tool; it was left as it is "
                                "(name another table in table_tmp)"});
  run_hook_sql(t, p.a.tgt_options, "pre_sql");
}

// Stage 6: the rows of the stream into `into`, as its columns `fill_cols` (a subset of the
// stream's, by name).
long long _fill(const Plan& p, Open& o, const Shaped& s, const Ident& into, const std::vector<Col>& fill_cols) {
  TargetOps& t = *o.ops;
  try {
    if (p.tgt.kind == Kind::Sqlite) return fill_sqlite(*o.hub, *o.tsq, s.wrapped, fill_cols, into);
    if (p.tgt.kind == Kind::Postgres) return fill_pg(*o.hub, *o.tpg, s.wrapped, fill_cols, t, into);
    std::string list;
    for (const auto& c : fill_cols) list += (list.empty() ? "" : ", ") + quote_ident(c.name);
    auto r = o.hub->q("INSERT INTO " + t.name(into) + " (" + list + ") SELECT " + list + " FROM (" + s.wrapped +
                      ") AS qel_w");
    if (r.rows.empty() || r.rows[0].empty() || !r.rows[0][0].is_number_integer())
      r = o.hub->q("SELECT count(*) FROM " + t.name(into));
    return r.rows.at(0).at(0).get<long long>();
  } catch (...) {
    rethrow_source_error(o.source.get());
    throw;
  }
}

// Stage 6: a filled table held for the failure script's `hold`, then the interrupt checked.
void _hold(const std::string& what) {
  if (hold_seconds() > 0) {
    info(what + " filled; holding " + text_form_seconds(hold_seconds()));
    sleep_interruptible(hold_seconds());
  }
  check_interrupt();
}

// Stage 6: the load into a database table, in place or through the staging table; answers the
// rows written.
long long _load(const Plan& p, Open& o, const Shaped& s) {
  TargetOps& t = *o.ops;
  auto fill = [&](const Ident& into, const std::vector<Col>& fill_cols) { return _fill(p, o, s, into, fill_cols); };
  const bool add_new_columns = opt_bool(p.a.tgt_options, "add_new_columns", true);
  long long rows = 0;
  if (loads_in_place(p.mode, p.tgt.kind)) {
    // A leftover staging table of ours (a run that was killed) is cleared as ever.
    t.exec("DROP TABLE IF EXISTS " + t.name(p.stg));
    rows = load_in_place(t, p.tid, s.cols, p.mode, add_new_columns, fill, _hold);
    o.source.reset();
    return rows;
  }
  StagingGuard guard{t, p.stg};
  t.exec("DROP TABLE IF EXISTS " + t.name(p.stg));
  t.create_staging(p.stg, columns_ddl(t, s.cols));
  if (p.tgt.kind == Kind::Sqlite) {
    in_transaction(t, [&] {
      rows = fill(p.stg, s.cols);
      t.exec("COMMIT");
    });
  } else {
    rows = fill(p.stg, s.cols);
  }
  o.source.reset();  // read to its end: its connection is free again
  debug("created staging table " + t.name(p.stg));
  _hold("staging table " + t.name(p.stg));
  apply_mode(t, p.stg, p.tid, s.cols, p.mode, s.pk_out, add_new_columns);
  guard.armed = false;
  return rows;
}

// Stage 6: a database target.
void _write_to_database(const Plan& p, Open& o, const Shaped& s, std::chrono::steady_clock::time_point start) {
  TargetOps& t = *o.ops;
  info("writing to target database [mode: " + p.mode + "]");
  _prepare_target(p, o);
  info("streaming data");
  long long rows = _load(p, o, s);
  run_hook_sql(t, p.a.tgt_options, "post_sql");
  double secs = _seconds_since(start);
  const Ident& tid = p.tid;
  std::string where_to =
      p.tgt.kind == Kind::Sqlite ? quote_ident(tid.table) : quote_ident(tid.schema) + "." + quote_ident(tid.table);
  info("inserted " + text::thousands(rows) + " rows into " + where_to + " in " +
       std::to_string(static_cast<long long>(secs)) + " secs [" + rate_text(rows, secs) + " r/s]");
}

}  // namespace

int run_command(const std::vector<std::string>& args) {
  RunArgs a = parse_args(args);
  const auto start = std::chrono::steady_clock::now();
  const Plan p = _plan(std::move(a));
  Open o;
  _open_hub(p, o);
  _open_target(p, o);
  // The checkpoint of an incremental load.
  std::optional<Checkpoint> cp;
  if (p.incremental && p.db_target) {
    info("getting checkpoint value (" + *p.uk + ")");
    cp = checkpoint(*o.ops, p.tid, cased(*p.uk, p.casing));
  }
  const Relation r = _source_relation(p, o, cp);
  const Shaped s = _shape(p, o, r, cp);
  if (p.db_target)
    _write_to_database(p, o, s, start);
  else
    _write_to_file(p, o, s, start);
  info("execution succeeded");
  return 0;
}

}  // namespace sling_standin
