// What the files of the verbs that run nodes share (run.cpp, run_interrupt.cpp, run_results.cpp,
// run_freshness.cpp, run_show.cpp, seed_csv.cpp): the interrupt, the engine that SIGINT interrupts,
// a node's outcome.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "commands.hpp"
#include "engine.hpp"
#include "project.hpp"
#include "qel/core/errors.hpp"

namespace dbt_standin::run_detail {

using qel::Value;

// Set by the signal thread when SIGINT came.
extern std::atomic<bool> g_interrupted;

// Blocks SIGINT in the calling thread (and the threads it starts) and starts the thread that waits
// for it, sets g_interrupted and interrupts the engine in its slot.
void start_signal_thread();

// The engine the signal thread may interrupt, for the life of this object.
class EngineSlot {
 public:
  explicit EngineSlot(Engine* e);
  ~EngineSlot();
  EngineSlot(const EngineSlot&) = delete;
  EngineSlot& operator=(const EngineSlot&) = delete;
};

// A commit under way, which the signal thread leaves alone: a node's change is committed whole
// (and the node reported built, as dbt reports a node that ended) or rolled back, never committed
// and reported cancelled. Throws Interrupted when SIGINT came before it began.
class CommitSlot {
 public:
  CommitSlot();
  ~CommitSlot();
  CommitSlot(const CommitSlot&) = delete;
  CommitSlot& operator=(const CommitSlot&) = delete;
};

// Thrown once SIGINT came: qel's Interrupted, no std::exception, so a node's handlers of errors let
// it pass (and turn an error that the interrupt caused into it).
using Interrupted = qel::Interrupted;

// Throws Interrupted once SIGINT came.
void check_interrupt();

// Seconds as dbt prints them (two decimals).
std::string secs(double s);

struct Outcome {
  std::string status;   // success, error, skipped, pass, fail, warn
  std::string message;  // empty: null
  Value adapter_response = Value::object();
  Value failures;  // tests
  double started = 0, compiled = 0, finished = 0;
  std::optional<std::string> compiled_code;
  std::optional<std::string> relation_name;
};

// A node's entry of run_results.json.
Value result_json(const Node& n, const Outcome& o);
// How many results have one of `statuses`.
std::size_t count_status(const Value& results, const std::set<std::string>& statuses);
// The lines that close a run (finished, completed, each error and warning, fail-fast, done); the
// exit code.
int summary(const Project& p, const Value& results, const std::vector<std::string>& order, double elapsed,
            const std::string& fail_fast_node);

// `source freshness` and `show`.
int run_freshness(Project& p, const Flags& f, double t0);
int run_show(Project& p, const Flags& f, double t0);

// The kind of a CSV column as dbt's type inference reads it: integer, bigint, number, boolean,
// date, datetime or text. Empty cells are null and do not decide.
std::string infer_kind(const std::vector<std::vector<std::string>>& rows, std::size_t col);
// A seed cell as the value bound for its column's kind.
Value cell_value(const std::string& raw, const std::string& kind);

}  // namespace dbt_standin::run_detail
