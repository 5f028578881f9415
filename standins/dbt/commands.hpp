// The verbs of the dbt stand-in. Each returns the process exit code: 0, 1 when a node failed, 2
// when the call stopped before nodes ran.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "project.hpp"
#include "qel/core/errors.hpp"

namespace dbt_standin {

int cmd_parse(const Flags& f);
int cmd_ls(const Flags& f);
int cmd_compile(const Flags& f);
int cmd_debug(const Flags& f);
// seed, run, test, build, snapshot, clone, show, source freshness
int cmd_execute(const Flags& f);
int cmd_clean(const Flags& f);
int cmd_deps(const Flags& f);
int cmd_docs_generate(const Flags& f);

// Ends the call with this exit code (an interrupted run, after its artifacts are written): qel's
// ExitRequest, which no catch of a failure takes.
using ExitCode = qel::ExitRequest;

// Shared by the verbs.
// Loads and parses the project, printing dbt's header lines; DbtError when it cannot.
Project open_project(const Flags& f, bool header = true);
void write_manifest(const Project& p);
std::string target_file(const Project& p, const std::string& rel);
// Writes `data` to the target folder's `rel` (atomically, its folders made first).
void write_target_file(const Project& p, const std::string& rel, const std::string& data);
// The blank line, "Concurrency: 4 threads (target='dev')" and the blank line before the nodes.
void concurrency_header(const Project& p);
// A run_results.json result of a node that compiled (and ran) well, without adapter details.
qel::Value success_result(const std::string& uid, double started, double compiled, double finished,
                          const std::string& sql, const std::optional<std::string>& relation);
// The "Found 2 models, 1 seed, ..." line.
std::string found_line(const Project& p);
// run_results.json "args": which, then the flags given under dbt's names.
qel::Value run_args(const Flags& f, const Project* p);
// Writes target/run_results.json.
void write_run_results(const Project& p, const Flags& f, const qel::Value& results, double elapsed);
// dbt's ISO form of an instant: "2024-01-02T03:04:05.123456Z".
std::string iso_z(double t);
// Whether is_incremental() holds for a model now: incremental, not refreshed in full, and its
// relation on the target is a table. A target that cannot be opened (another process holds the
// DuckDB file) counts as a first run.
bool is_incremental_now(const Project& p, const Node& n, bool full_refresh);
// The rows of a CSV text (the header first), as dbt reads seeds: quotes, doubled quotes, CRLF, a
// byte-order mark.
std::vector<std::vector<std::string>> read_csv(const std::string& text, char delim);
// --resource-type (else `dflt`), then --exclude-resource-type taken away, as dbt applies them;
// DbtError for a type dbt does not know.
std::set<std::string> resource_filter(const Flags& f, const std::set<std::string>& dflt);
// SQL without its trailing semicolons and white space, to be wrapped in another statement.
std::string strip_semicolons(const std::string& sql);
// Compiles one node and writes it under target/compiled; the compiled SQL.
std::string compile_node(Project& p, Node& n, bool incremental);

}  // namespace dbt_standin
