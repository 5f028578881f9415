// What the tests of the assistant's tools share.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "qel/core/duck.hpp"
#include "qel/core/files.hpp"
#include "qel/core/process.hpp"
#include "qel/core/value.hpp"
#include "qel/portal/chat_common.hpp"
#include "qel/utils/materialization_ledger.hpp"
#include "support/testing.hpp"

namespace qel::testing {

// The status and message of the ChatError that `fn` raises; {0, ""} when it raises none.
template <typename Fn>
std::pair<int, std::string> refusal(Fn&& fn) {
  try {
    fn();
  } catch (const qel::portal::chat_common::ChatError& e) {
    return {e.status, e.message};
  }
  return {0, ""};
}

// A record (an object) with these fields in this order, as a proposing tool passes them.
inline Value fields(std::initializer_list<std::pair<const char*, Value>> kv) {
  Value v = Value::object();
  for (const auto& [k, val] : kv) v[k] = val;
  return v;
}

// The keys of an object, in order.
inline std::vector<std::string> keys(const Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.items()) out.push_back(k);
  return out;
}

// The answer of a tool result: its `content` text read as JSON.
inline Value content(const Value& result) { return parse_json(result.at("content").get<std::string>()); }

// Runs the statements on a DuckDB file, made when missing.
inline void run_duckdb(const std::string& path, const std::vector<std::string>& statements) {
  qel::duck::Connection con(qel::duck::Database::open(path));
  for (const auto& s : statements) con.query(s);
}

// Runs SQL on a SQLite file, made when missing; a failure fails the test with SQLite's words.
inline void run_sqlite(const std::string& path, const std::string& sql) {
  try {
    SqliteFile(path).exec(sql);
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
}

// Runs build/bin/toolcall on the project `dir` with the JSON lines of the file `input` on its
// standard input: one answer line per request line.
inline qel::process::Result run_toolcall(const std::string& dir, const std::string& input) {
  qel::process::Options opts;
  opts.argv = {"/bin/sh", "-c", "exec \"$0\" \"$1\" < \"$2\"", binary_dir() + "/bin/toolcall", dir, input};
  return qel::process::run(opts);
}

// Records in the project's materialization ledger that the seed `name` landed as the object
// `relation` of the file or bucket connection `connection` (engine `engine`).
inline void landed_object(const std::string& project_dir, const std::string& name, const std::string& connection,
                          const std::string& engine, const std::string& relation) {
  qel::utils::materialization_ledger::Landing l;
  l.name = name;
  l.connection = connection;
  l.engine = engine;
  l.relation = relation;
  l.kind = "object";
  l.lane = "seed";
  qel::utils::materialization_ledger::record(project_dir, l);
}

// Records in the project's materialization ledger that dbt landed the table `name` (alias
// `alias`) in schema marts of the DuckDB connection "wh".
inline void landed(const std::string& project_dir, const std::string& name, const std::string& alias = "") {
  qel::utils::materialization_ledger::Landing l;
  l.name = name;
  l.alias = alias;
  l.connection = "wh";
  l.engine = "duckdb";
  l.schema = "marts";
  l.relation = "marts." + name;
  l.kind = "table";
  l.lane = "dbt";
  qel::utils::materialization_ledger::record(project_dir, l);
}

#ifdef QEL_SLING_STANDIN
// The transfer stand-in as the transfer tool, with no failure script, and its DuckDB engine in
// place under `home`/sling-home so that the engine-fetch guard stays out of the way.
inline void use_sling_standin(EnvGuard& env, const std::string& home) {
  env.set("QEL_SLING_BINARY", QEL_SLING_STANDIN);
  env.set("SLING_HOME_DIR", home + "/sling-home");
  env.unset("QEL_SLING_STANDIN_SCRIPT");
  write_file(home + "/sling-home/bin/duckdb/v1/duckdb", "#!/bin/sh\nexit 0\n");
  ::chmod((home + "/sling-home/bin/duckdb/v1/duckdb").c_str(), 0755);
}

// Gives the transfer stand-in the failure script `text` (kept as `home`/script), from its first
// step: the script's state of an earlier one is removed.
inline void sling_script(EnvGuard& env, const std::string& home, const std::string& text) {
  write_file(home + "/script", text);
  ::unlink((home + "/script.state").c_str());
  env.set("QEL_SLING_STANDIN_SCRIPT", home + "/script");
}
#endif

#ifdef QEL_DBT_STANDIN
// The manifest that the dbt stand-in's `parse` writes for the project (profiles.yml in its folder);
// throws with dbt's output when the parse fails.
inline Value dbt_parse(const std::string& project_dir) {
  qel::process::Options opts;
  opts.argv = {QEL_DBT_STANDIN, "parse", "--profiles-dir", project_dir};
  opts.cwd = project_dir;
  opts.timeout = std::chrono::seconds(120);
  const auto run = qel::process::run(opts);
  if (run.code != 0) throw std::runtime_error("dbt parse failed: " + run.out + run.err);
  return qel::parse_json(
      qel::files::read_regular_text(project_dir + "/target/manifest.json", qel::files::MAX_LARGE_FILE_BYTES));
}
#endif

}  // namespace qel::testing
