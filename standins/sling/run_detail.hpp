// What the files of the `run` command share: the hub (run_files.cpp), file sources and targets
// (run_files.cpp), and the database targets with their modes and fills (run_targets.cpp). The
// command itself, in its stages, is run.cpp. Private to those files.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connections.hpp"
#include "console.hpp"
#include "engines.hpp"
#include "qel/core/duck.hpp"
#include "qel/core/value.hpp"

namespace sling_standin::detail {

using qel::Value;

struct Col {
  std::string name;
  std::string type;  // DuckDB type text
};

// ---- options ---------------------------------------------------------------------------------

bool truthy(std::string v);
// A flag of an options mapping: `dflt` when absent or null, else its truth.
bool opt_bool(const Value& o, const char* key, bool dflt);

// ---- the hub ---------------------------------------------------------------------------------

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

std::unique_ptr<Hub> open_hub(const std::string& path, bool read_only);
std::vector<Col> describe(Hub& hub, const std::string& select_sql);

// ---- files -----------------------------------------------------------------------------------

// The hub's query reading a local file, or every file of a folder, in its format.
std::string file_reader(const std::string& path, const Value& options);
// Writes the rows of `select_sql` to `path` through a temporary file beside it; answers the rows
// written. `written` is false when an empty result was not written (SLING_ALLOW_EMPTY).
long long write_file(Hub& hub, const std::string& select_sql, const std::string& path, const Value& options,
                     bool& written);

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

TargetOps duck_ops(Hub& hub);
TargetOps sqlite_ops(Sqlite& db);
TargetOps pg_ops(Pg& pg);

// "("a" integer, "b" text)" for a table of these columns on this engine.
std::string columns_ddl(TargetOps& t, const std::vector<Col>& cols);
// Runs `body` in a transaction of the target: committed by the body, rolled back when it throws.
void in_transaction(TargetOps& t, const std::function<void()>& body);

// The greatest value of `column` in the target; nullopt when there is no target, column or value.
std::optional<Checkpoint> checkpoint(TargetOps& t, const Ident& tgt, const std::string& column);
// The checkpoint as a SQL literal (bare when numeric).
std::string literal(const Checkpoint& cp);

// Lands the filled staging table on the target under the mode, in one transaction.
void apply_mode(TargetOps& t, const Ident& stg, const Ident& tgt, const std::vector<Col>& cols_in,
                const std::string& mode, const std::vector<std::string>& pk, bool add_new_columns);
// Whether a load writes its rows straight into the target inside one transaction (load_in_place).
bool loads_in_place(const std::string& mode, Kind kind);
// The in-place load: in one transaction the target is replaced (full refresh, or a target that
// does not exist yet) or emptied, then filled from the stream. Answers the rows written.
long long load_in_place(TargetOps& t, const Ident& tgt, const std::vector<Col>& cols_in, const std::string& mode,
                        bool add_new_columns,
                        const std::function<long long(const Ident&, const std::vector<Col>&)>& fill,
                        const std::function<void(const std::string&)>& hold);
// Runs the target's pre_sql / post_sql option as written.
void run_hook_sql(TargetOps& t, const Value& options, const char* key);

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

// Rows of `wrapped` (its columns `cols`) into the table `into`: on SQLite inside the caller's
// transaction, on PostgreSQL with one COPY.
long long fill_sqlite(Hub& hub, Sqlite& db, const std::string& wrapped, const std::vector<Col>& cols,
                      const Ident& into);
long long fill_pg(Hub& hub, Pg& pg, const std::string& wrapped, const std::vector<Col>& cols, TargetOps& t,
                  const Ident& into);

}  // namespace sling_standin::detail
