// What the tests of the federated verbs' shared half use: dbt programs made of shell scripts, the
// project on disk and its DuckDB files, and the fixture that binds the dispatcher's entries.
#pragma once

#include "qel/cli/spanworks.hpp"
#include "qel/cli/spanworks_detail.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <future>
#include <limits>

#include "qel/cli/main.hpp"
#include "qel/cli/relayaid.hpp"
#include "qel/core/duck.hpp"
#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/text.hpp"
#include "qel/core/threads.hpp"
#include "qel/core/timefmt.hpp"
#include "qel/federation/haulwright.hpp"
#include "qel/federation/pondstash.hpp"
#include "qel/integration/linkwright.hpp"
#include "qel/utils/materialization_ledger.hpp"
#include "support/testing.hpp"

namespace sw = qel::cli::spanworks;
namespace swd = qel::cli::spanworks::detail;
using qel::Value;
using qel::testing::EnvGuard;
using qel::testing::read_file;
using qel::testing::TempDir;
using qel::testing::write_file;
using ::testing::HasSubstr;
using Args = std::vector<std::string>;
using O = std::optional<std::string>;
// A dbt program made of a shell script: it appends its arguments (each followed by "|") as one
// line to <dir>/calls, then runs `body`.
inline std::string script_dbt(const TempDir& dir, const std::string& body) {
  const std::string path = dir / "fake-dbt";
  write_file(path, "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\"; done >> '" + (dir / "calls") + "'\necho >> '" +
                       (dir / "calls") + "'\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

inline std::string calls(const TempDir& dir) {
  auto text = qel::files::try_read_text(dir / "calls");
  return text ? *text : "";
}

// A project with a DuckDB default target "dev", a SQLite output "side", an s3 output "lake", an
// sftp output "box" and a postgres output "pg" (from PG* when set).
inline void write_project(const TempDir& dir) {
  write_file(dir / "dbt_project.yml", "name: shop\nprofile: shop\n");
  const std::string pg = qel::testing::have_postgres() ? "    pg:\n" + qel::testing::postgres_output_yaml(6) : "";
  write_file(dir / "profiles.yml",
             "shop:\n  target: dev\n  outputs:\n"
             "    dev:\n      type: duckdb\n      path: " +
                 (dir / "dev.duckdb") +
                 "\n"
                 "    side:\n      type: sqlite\n      database: " +
                 (dir / "side.db") +
                 "\n"
                 "    lake:\n      type: S3\n      bucket: b\n      region: us-east-1\n"
                 "    box:\n      type: sftp\n      host: h\n      user: u\n" +
                 pg);
}

inline void duck_exec(const std::string& path, const std::string& sql) {
  auto db = qel::duck::Database::open(path);
  qel::duck::Connection c(db);
  c.query(sql);
}

class SpanworksTest : public ::testing::Test {
 protected:
  void SetUp() override { qel::cli::main::verbs(); }  // binds the dispatcher's entries
  EnvGuard env;
};
