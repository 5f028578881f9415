// Extraction to Parquet: source tables through the tool, in parallel on a pool, each with its
// ladder of reruns; and the readers of a Parquet file's columns.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qel/core/duck.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"
#include "qel/federation/file_source.hpp"
#include "qel/federation/haulwright.hpp"
#include "qel/federation/haulwright_detail.hpp"
#include "qel/utils/errors.hpp"
#include "qel/utils/interrupt.hpp"

namespace qel::federation::haulwright {

using namespace detail;

namespace {

// Extraction fans the tasks out over a thread pool, one output path per task, and gathers the
// outcomes as they finish into results looked up by task key. A task with a file stream is read
// in-process. Any other task runs the transfer tool and, when that fails, climbs a ladder of
// reruns in which each step judges only the latest run. Ordinary exceptions become failed results,
// so one bad table doesn't stop the others, while an interrupt passes through and ends the whole
// extraction. The column readers at the end stand apart: they ask DuckDB to describe a finished
// Parquet file and answer with an empty value when it cannot be read.
constexpr double EXTRACTION_CRASH_DELAY_S = 2.0;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Parallel extraction to Parquet

ExtractionResults Haulwright::extract(const std::vector<ExtractionTask>& tasks) const {
  ExtractionResults results;
  if (tasks.empty()) return results;

  // Each worker reports which task it ran, so that a failure still finds its key.
  struct Outcome {
    std::size_t index = 0;
    // Empty exactly when the extraction threw; `error` then holds the exception's text. A failure
    // that was returned rather than thrown still arrives here as a result.
    std::optional<ExtractionResult> result;
    std::string error;
  };
  // A limit of 0 or below is raised to 1, so there is a worker to run the queue.
  threads::ThreadPool pool(static_cast<std::size_t>(std::max<long long>(max_workers, 1)));
  std::vector<threads::Future<Outcome>> futures;
  futures.reserve(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    // The task list is captured by reference, so it must outlive the workers; only the index is
    // copied.
    futures.push_back(pool.submit([this, &tasks, i] {
      // A queued task that the interrupt drain overtook starts no tool.
      // NOLINTNEXTLINE(hicpp-exception-baseclass): an interrupt passes every catch of std::exception.
      if (utils::interrupt::draining()) throw Interrupted{};
      Outcome outcome;
      outcome.index = i;
      try {
        outcome.result = _execute_extraction(tasks[i]);
      } catch (const std::exception& e) {
        outcome.error = e.what();
      }
      return outcome;
    }));
  }
  // Futures arrive in order of completion, not of submission, which is why the key is found
  // through the outcome's own index.
  for (auto& future : threads::as_completed(futures)) {
    // A cancelled task leaves no entry in the results, neither success nor failure.
    if (future.cancelled()) continue;
    const Outcome* got = nullptr;
    try {
      got = &future.get();
    } catch (const Interrupted&) {
      pool.cancel_pending();  // the interrupt passes through; queued tasks never start
      throw;
    }
    const Outcome& outcome = *got;
    const std::string key = tasks[outcome.index].result_key();
    if (outcome.result) {
      results.put(key, *outcome.result);
    } else {
      // Only thrown exceptions are logged here; a result returned with a failed status is stored
      // above without a log line.
      results.put(key, ExtractionResult{false, outcome.error, 0, ""});
      logger()->error("Extraction failed for {}: {}", key, outcome.error);
    }
  }
  return results;
}

// Produces one Parquet file and answers with status, message, row count and path. Failures of the
// source come back as results, whereas a folder that cannot be made or an old file that cannot be
// removed throws, and extract turns that into a failed result.
ExtractionResult Haulwright::_execute_extraction(const ExtractionTask& task) const {
  const std::string& path = task.parquet_path;
  make_private_dirs(paths::dirname(path));
  // An old file must go first: further down, a successful run with no file at this path is read as
  // zero rows, and a leftover would pass for fresh data.
  remove_file(path);

  // File sources end inside this branch, so none of the tool's reruns apply to them.
  if (task.file_stream && !task.file_stream->empty()) {
    const bool tagged = non_empty_mapping(task.origintag);
    const std::string connection_type = tagged && task.origintag.contains("type") && !is_empty(task.origintag["type"])
                                            ? value_text(task.origintag["type"])
                                            : std::string();
    Value meta = task.origintag;
    if (!tagged) {
      // Without a usable origin tag the reader still gets an object, with `object_base` set to
      // null when the task has none.
      meta = Value::object();
      meta["object_base"] = task.object_base ? Value(*task.object_base) : Value(nullptr);
    }
    const std::string subject = "source '" + task.source_name + "." + task.table_name + "'";
    try {
      const auto [rows, written] = file_source::read_file_source(connection_type, task.source_connection_url, meta,
                                                                 *task.file_stream, path, subject);
      // The reader names the file it wrote, and that name, not the requested path, is what the
      // result carries.
      if (!written.empty() && paths::is_file(written)) make_private(written);
      return {true, "Extracted " + task.cache_table + " (" + std::to_string(rows) + " rows)", rows, written};
    } catch (const utils::errors::QELError& e) {
      // An error that carries its own code keeps its text unchanged; only uncoded ones get the
      // general prefix. The handler below does the same for coded exceptions outside the QELError
      // family.
      if (e.code && !e.code->empty()) return {false, e.what(), 0, ""};
      return {false, std::string("file source read failed: ") + e.what(), 0, ""};
    } catch (const std::exception& e) {
      if (const auto* coded = dynamic_cast<const utils::errors::CarriesErrorCode*>(&e)) {
        const auto code = coded->error_code();
        if (code && !code->empty()) return {false, e.what(), 0, ""};
      }
      return {false, std::string("file source read failed: ") + e.what(), 0, ""};
    }
  }

  std::vector<std::string> cmd = {sling_binary,        "run",          "--src-conn",    "QEL_SRC", "--src-stream",
                                  task.extraction_sql, "--tgt-object", "file://" + path};
  if (non_empty_mapping(task.columns)) {
    cmd.push_back("--columns");
    cmd.push_back(json_text(task.columns));
  }
  // The command names the connection only as QEL_SRC; the URL itself travels in the environment
  // and stays out of the argument list.
  const SlingEnv env = {{"QEL_SRC", task.source_connection_url}};
  auto drop_partial = [&path] { remove_file_quietly(path); };

  RunResult result =
      _run_with_connect_retries(cmd, env, task.origintag, task.cache_table, drop_partial, task.source_connection_url);
  long long rows = parse_rows(result.output);

  // One rerun for a crash or broken pipe, straight through run_sling without the connect retries.
  // The row count is parsed again because it belongs to the run that produced it.
  if (!result.ok && (is_sling_crash(result.output) || is_sling_pipe_failure(result.output))) {
    logger()->warn("{}: the extraction died before the source answered ({}) — one retry", task.cache_table,
                   text::cut(error_reason(result.output), 90));
    sleep(EXTRACTION_CRASH_DELAY_S);
    remove_file_quietly(path);
    result = run_sling(cmd, env);
    rows = parse_rows(result.output);
  }

  // The scope alone decides here, whatever the error says. A crash that survived its rerun can
  // thus still get two more runs, the first after CLOUD_RETRY_DELAY_S, the second after twice
  // CLOUD_WAKE_DELAY_S.
  if (!result.ok && _is_cloud_transient_scope(task.source_connection_url, task.origintag)) {
    const double waits[] = {CLOUD_RETRY_DELAY_S, CLOUD_WAKE_DELAY_S * 2};
    for (int attempt = 1; attempt <= 2; ++attempt) {
      const double wait = waits[attempt - 1];
      logger()->warn("{}: cloud extraction failed ({}) — retry {}/2 in {}s (ruling 355)", task.cache_table,
                     error_reason(result.output), attempt, format_seconds(wait));
      sleep(wait);
      // Unlike the crash rerun, this removal throws when the partial file stays, which ends the
      // retries.
      remove_file(path);
      result = run_sling(cmd, env);
      rows = parse_rows(result.output);
      if (result.ok) break;
    }
    if (!result.ok) {
      return {false, "extraction failed (after 2 cloud retries): " + error_reason(result.output), 0, ""};
    }
  }

  // Success with no file means an empty extraction: the status is true but the path is empty, so a
  // caller must check the path before reading it.
  if (result.ok && !paths::is_file(path)) return {true, task.cache_table + ": 0 rows (no file written)", 0, ""};
  if (result.ok) {
    make_private(path);
    return {true, "Extracted " + task.cache_table + " (" + std::to_string(rows) + " rows)", rows, path};
  }
  return {false, "extraction failed: " + error_reason(result.output), 0, ""};
}

// ---------------------------------------------------------------------------------------------
// Parquet column readers

namespace {

// (name, type) of each column of a Parquet file, read on `con`.
std::vector<std::pair<std::string, std::string>> _parquet_schema(duck::Connection& con, const std::string& path) {
  std::vector<std::pair<std::string, std::string>> out;
  // The path is bound as a parameter, so quotes in a file name need no escaping.
  const duck::Result r =
      con.execute("select column_name, column_type from (describe select * from read_parquet(?))", {Value(path)});
  for (const auto& row : r.rows) {
    if (row.size() < 2) continue;
    out.emplace_back(value_text(row[0]), value_text(row[1]));
  }
  return out;
}

// The same, on a private in-memory database.
std::vector<std::pair<std::string, std::string>> _parquet_schema(const std::string& path) {
  duck::Connection con(duck::Database::open(":memory:"));
  return _parquet_schema(con, path);
}

}  // namespace

// The catch here covers opening the in-memory database; the overload it calls handles a failed
// read itself.
Value parquet_column_types(const std::string& path) {
  try {
    duck::Connection con(duck::Database::open(":memory:"));
    return parquet_column_types(con, path);
  } catch (const std::exception& e) {
    logger()->debug("parquet schema of {} not read: {}", path, e.what());
    return Value::object();
  }
}

// Maps column name to DuckDB type. An unreadable file gives an empty object and a debug line, so
// callers cannot tell it from a file without columns by the value alone.
Value parquet_column_types(duck::Connection& con, const std::string& path) {
  Value types = Value::object();
  try {
    for (const auto& [name, type] : _parquet_schema(con, path)) types[name] = type;
  } catch (const std::exception& e) {
    logger()->debug("parquet schema of {} not read: {}", path, e.what());
    return Value::object();
  }
  return types;
}

std::vector<std::string> parquet_string_columns(const std::string& path) {
  std::vector<std::string> names;
  try {
    for (const auto& [name, type] : _parquet_schema(path)) {
      // Matches the start of the type name in any case: "varchar" is taken, "STRUCT(a VARCHAR)" is
      // not. Names keep the order in which DuckDB lists them.
      if (text::starts_with(text::upper(type), "VARCHAR")) names.push_back(name);
    }
  } catch (const std::exception& e) {
    logger()->debug("parquet schema of {} not read: {}", path, e.what());
    return {};
  }
  return names;
}

}  // namespace qel::federation::haulwright
