// The data-moving half of the transfer layer: loads into database targets with their ladders, the
// bulk lane and declared shapes, direct transfers, writes to object stores and files, discovery,
// and queries to JSON lines (extraction to Parquet is haulwright_extraction.cpp). Every tool run
// goes through the runner (haulwright_runs.cpp): run_sling and its retry doors.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

#include "qel/core/duck.hpp"
#include "qel/core/files.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/text.hpp"
#include "qel/core/urls.hpp"
#include "qel/core/whole_number.hpp"
#include "qel/federation/bulkload.hpp"
#include "qel/federation/dialects.hpp"
#include "qel/federation/file_source.hpp"
#include "qel/federation/haulwright.hpp"
#include "qel/federation/haulwright_detail.hpp"
#include "qel/federation/retries.hpp"
#include "qel/federation/staging.hpp"
#include "qel/federation/teardown.hpp"
#include "qel/federation/types.hpp"
#include "qel/utils/errors.hpp"
#include "qel/utils/interrupt.hpp"

namespace qel::federation::haulwright {

using namespace detail;

namespace detail {

// Callers use this to decide whether an option flag goes on the tool's command line: null, text,
// an array or {} gives false, so the flag is left off instead of carrying an empty mapping.
bool non_empty_mapping(const Value& v) { return v.is_object() && !v.empty(); }

void sleep(double seconds) { threads::clock()->sleep_for(threads::Duration(seconds)); }

// Creates the missing levels of `dir` as folders private to the user (0700); existing folders keep
// their mode. Throws qel::Error naming the folder that could not be made.
void make_private_dirs(const std::string& dir) {
  // An empty path asks for nothing, and an existing folder is left as it is, so callers can pass
  // the dirname of any destination without looking first.
  if (dir.empty() || paths::is_dir(dir)) return;
  std::vector<std::string> missing;
  // Climbs from the deepest folder towards the root and collects what is absent. With just /a
  // present, /a/b/c gives the list /a/b/c, /a/b. The parent == p test ends the climb at a path
  // that is its own parent.
  for (std::string p = dir; !p.empty() && !paths::lexists(p);) {
    missing.push_back(p);
    const std::string parent = paths::dirname(p);
    if (parent == p) break;
    p = parent;
  }
  // The list is deepest first, so it is walked backwards: mkdir makes one level at a time and
  // needs the parent to be there.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may create the same folder between the look above
    // and this call. If what appeared is not a folder, the check after the loop reports it.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) throw Error(*it + ": " + errno_text(errno));
  }
  if (!paths::is_dir(dir)) throw Error(dir + ": Not a directory");
}

// A written result file is the user's alone; a failure to say so is not a failure of the move.
void make_private(const std::string& path) {
  if (::chmod(path.c_str(), 0600) != 0) logger()->debug("could not make {} private: {}", path, errno_text(errno));
}

// Removes a file when one is there; throws qel::Error when it stays.
void remove_file(const std::string& path) {
  if (!paths::lexists(path)) return;
  // ENOENT counts as success: the file went away between the look and the unlink, which is the
  // state the caller wanted.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw Error(path + ": " + errno_text(errno));
}

// For cleanup steps, where an exception about a leftover file would hide the result or the error
// that matters; the failure goes to the debug log instead.
void remove_file_quietly(const std::string& path) {
  try {
    remove_file(path);
  } catch (const std::exception& e) {
    logger()->debug("could not remove {}: {}", path, e.what());
  }
}

}  // namespace detail

namespace {

// The (connection fingerprint, decline reason) pairs whose bulk-lane refusal was explained in this
// process; guarded by g_bulk_explained_lock.
std::set<std::pair<std::string, std::string>> g_bulk_explained;
std::mutex g_bulk_explained_lock;

// Used just for the estimate in the bulk lane's log line; it does not set the size of any batch.
constexpr long long BULK_ROWS_PER_BATCH = 200;

// A whole number of a policy record: numbers as they are, text read as decimal digits; absent
// or empty counts as 0, and so does an infinite or NaN count (the largest of the hops' counts
// wins, so such a side adds nothing). Anything else is refused.
long long _policy_count(const Value& v) {
  if (is_empty(v)) return 0;
  // Booleans are taken before the number tests, so a record holding true asks for one retry and
  // false for none.
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_float() && !std::isfinite(v.get<double>())) return 0;
  if (const auto n = as_whole_number(v)) return *n;
  throw Error("retries: not a whole number: " + value_text(v));
}

// The delay counterpart of _policy_count: absent or empty is 0, booleans are 1 or 0, and text is
// stripped and parsed as a decimal, fractions included. Anything else throws, so a mistyped record
// stops the move instead of running with a guessed delay.
double _policy_seconds(const Value& v) {
  if (is_empty(v)) return 0.0;
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string s = text::strip(v.get<std::string>());
    try {
      std::size_t used = 0;
      const double d = std::stod(s, &used);
      // stod stops at the first character it cannot use, so the whole text must have been
      // consumed: "1.5" gives 1.5, while "2s" uses one of two characters and falls through to the
      // refusal.
      if (used == s.size()) return d;
    } catch (const std::exception&) {
      // not a number, or out of range: refused below
    }
  }
  throw Error("retry_delay: not a number: " + value_text(v));
}

// 32 lower-case hexadecimal characters of a random (version 4) UUID.
std::string _uuid4_hex() {
  // Each thread owns a generator, seeded once from eight random_device words on first use, so
  // parallel callers need no lock and do not share a sequence.
  static thread_local std::mt19937_64 gen([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }());
  unsigned char bytes[16];
  for (int i = 0; i < 16; i += 8) {
    const std::uint64_t r = gen();
    for (int k = 0; k < 8; ++k) bytes[i + k] = static_cast<unsigned char>(r >> (8 * k));
  }
  // These two bytes carry the UUID's fixed bits: the high half of byte 6 becomes 4 (0xAB turns
  // into 0x4B) and the top two bits of byte 8 become 10 (0xFF turns into 0xBF). The other bits
  // stay random.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// The pieces of one table line of the tool's output ("| a | b |" gives "", "a", "b", "").
std::vector<std::string> _cells(const std::string& line) {
  std::vector<std::string> cells = text::split(line, "|");
  for (auto& c : cells) c = text::strip(c);
  return cells;
}

// Tells data rows from headings and rulings in the tool's tables, whose data rows carry a row
// number. Empty text is not a number, and only ASCII digits count, whatever the locale.
bool _all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Bulk lane and declared column shapes

std::optional<TransferResult> Haulwright::_bulk_lane_outcome(const bulkload::BulkResult& result,
                                                             const std::string& connection_url) {
  if (result.declined) {
    // The reason is part of the key, so a connection declined for a new reason is explained again,
    // while a repeat of the same one stays silent. The connection is kept as its fingerprint, not
    // as the URL.
    const std::pair<std::string, std::string> key{staging::connection_fingerprint(connection_url), result.reason};
    bool first = false;
    {
      std::lock_guard lock(g_bulk_explained_lock);
      // insert reports whether the pair was new, so test and record are one step under the lock
      // and two threads cannot both be first. The log line is written after the lock is released.
      first = g_bulk_explained.insert(key).second;
    }
    if (first) logger()->info("Bulk load lane unavailable — {}. Using the per-batch load path.", result.reason);
    return std::nullopt;
  }
  if (result.success) {
    // 50,000 rows give an estimate of 250 statements; 120 rows divide to 0 and are raised to 1.
    const long long estimate = std::max<long long>(1, result.rows / BULK_ROWS_PER_BATCH);
    logger()->info(
        "⚡ Bulk lane: staged {} rows as parquet and committed them in {} statements (the per-batch path would have "
        "issued ~{})",
        result.rows, value_text(result.statements), text::thousands(estimate));
    return TransferResult{true, result.message, result.rows};
  }
  // A lane that started and failed is an answer, not a decline: load() returns this result and
  // does not try the per-batch path. Only nullopt sends the load on to that path.
  return TransferResult{false, result.message, 0};
}

std::optional<TransferResult> Haulwright::_try_bulk_lane(const LoadTask& task) const {
  // A task without a bulk stage never asks for the lane, so this leaves without a log line.
  if (task.bulk_stage.is_null()) return std::nullopt;
  bulkload::BulkResult result;
  try {
    const std::string engine = staging::connection_type_of(task.target_connection_url);
    result = bulkload::run(*this, task, task.bulk_stage, engine, task.column_types);
  } catch (const std::exception& e) {
    // An exception, whether from naming the engine or from the lane itself, is handled like a
    // decline: the warning says why, and load() carries on with the per-batch path.
    logger()->warn("Bulk load lane errored ({}) — falling back to the per-batch load path", e.what());
    return std::nullopt;
  }
  return _bulk_lane_outcome(result, task.target_connection_url);
}

// Runs once the rows have landed, and its troubles do not change the load's result. When the
// statements cannot be worked out the step is skipped with a debug line; a statement the engine
// refuses is warned about and the next one is still tried.
void Haulwright::_hold_declared_shapes(const LoadTask& task) const {
  std::vector<std::string> statements;
  try {
    const std::string engine = staging::connection_type_of(task.target_connection_url);
    statements = types::post_load_ddl(task.columns, engine, task.target_object);
  } catch (const std::exception& e) {
    logger()->debug("{}: shape-holding DDL skipped: {}", task.target_object, e.what());
    return;
  }
  for (const std::string& statement : statements) {
    const StatementResult r = exec_on_target(task.target_connection_url, statement);
    if (r.ok) {
      logger()->debug("{}: declared shapes held — {}", task.target_object, statement);
    } else {
      logger()->warn(
          "{}: the loader dropped a declared precision and the engine refused to restore it ({}) — the values are "
          "exact, the type is reported as the catalog holds it",
          task.target_object, tail(r.text, 160));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Loading Parquet into database targets

TransferResult Haulwright::load(const LoadTask& task) const {
  const std::string& handed = task.target_connection_url;
  const std::string& target = task.target_object;
  // Every tool run of the load takes the relation's turn: two loads of one relation never overlap.
  const RelationScope writes(task.relation ? relation_turn(*task.relation, handed) : nullptr);

  _sweep_staging(handed, task.bulk_stage);
  // The bulk lane has the first say, before any staging root is opened. Whatever it returns,
  // success or failure, ends the load here; the declared shapes are restored only when rows were
  // committed.
  if (auto bulk = _try_bulk_lane(task)) {
    if (bulk->ok) _hold_declared_shapes(task);
    return *bulk;
  }

  const LoadConnection load_conn = _open_staging_root(target, handed);
  // Two URLs are in play from here. The tool connects with conn_url, which belongs to the staging
  // root, while the sweep, the lock waits, the cleanup and the shape statements use the URL that
  // was handed in.
  const std::string conn_url = load_conn.connection_url;
  StagedTable staged;
  // This guard covers the gap before with_cleanup takes over: the root is already open, but
  // _finish_staged is not yet in charge of closing it.
  try {
    staged = _staged(target, handed, task.target_options);
  } catch (...) {
    // Nothing was staged under the root yet; it is not left behind.
    _close_staging_root(handed, load_conn.root);
    throw;
  }
  // The tool gets the options as _staged returned them, not the task's own. The retry cleanup
  // reads the same object, so it looks for staging where the tool was told to put it. The
  // reference needs `staged` to outlive the runs below.
  const Value& target_options = staged.target_options;

  std::vector<std::string> cmd = {sling_binary, "run",     "--src-stream", "file://" + task.parquet_path,
                                  "--tgt-conn", "QEL_TGT", "--tgt-object", target,
                                  "--mode",     task.mode};
  if (non_empty_mapping(task.source_options)) {
    cmd.push_back("--src-options");
    cmd.push_back(json_text(task.source_options));
  }
  if (task.primary_key && !task.primary_key->empty()) {
    cmd.push_back("--primary-key");
    cmd.push_back(text::join(*task.primary_key, ","));
  }
  if (task.update_key && !task.update_key->empty()) {
    cmd.push_back("--update-key");
    cmd.push_back(*task.update_key);
  }
  // Unlike the flags around it this one is added without a condition, and the plain-lane retry
  // below relies on finding it in the command.
  cmd.push_back("--tgt-options");
  cmd.push_back(json_text(target_options));
  if (non_empty_mapping(task.columns)) {
    cmd.push_back("--columns");
    cmd.push_back(json_text(task.columns));
  }
  // The connection URL travels in the environment and the command line carries just the name
  // QEL_TGT, so credentials in the URL do not show among the process's arguments.
  const SlingEnv env = {{"QEL_TGT", conn_url}};
  // Each rerun below calls this first, so that a new attempt does not start on top of what the
  // failed one had staged.
  auto clear_staging = [this, &conn_url, &target_options] { _clear_staging_for_retry(conn_url, target_options); };
  const std::optional<FileDatabase> file_db = file_database_of(handed);

  // Written by the body and read by the cleanup. It stays false when the body throws, so
  // _finish_staged is then told that nothing landed.
  bool landed = false;
  const RunResult last = with_cleanup(
      [&]() -> RunResult {
        // The tool waits for a SQLite lock on its own, unseen: qel waits for another program's lock
        // first, saying so, and never starts the tool once that wait has run out.
        if (file_db && file_db->kind == "sqlite")
          if (const auto held = wait_until_free(*file_db))
            return RunResult{false, "[rc=1] fatal: " + file_db->path + ": " + *held};
        Value meta = Value::object();
        meta["retries"] = task.retries;
        meta["retry_delay"] = task.retry_delay;
        // The task's retry count and delay are spent here, on connection trouble. The branches
        // below look at what is still failing afterwards, and just one of them is chosen, by the
        // reason of this result; a different failure in a rerun does not switch branch.
        RunResult result = _run_with_connect_retries(cmd, env, meta, target, clear_staging, handed);
        const std::string reason = result.ok ? std::string() : error_reason(result.output);

        // The deaths worth one immediate rerun: a broken pipe to the tool, a segfault, a Go
        // runtime panic, a column definition that lost its name, and a SQL*Loader error whose code
        // starts with 5. The last must also mention /dev/std, so an error of that group about an
        // ordinary file is not retried.
        const bool crashed =
            !result.ok &&
            (is_sling_pipe_failure(result.output) || reason.find("crashed (SIGSEGV)") != std::string::npos ||
             reason.find("panic: runtime error:") != std::string::npos ||
             (reason.find("SQL*Loader-5") != std::string::npos && reason.find("/dev/std") != std::string::npos) ||
             is_empty_column_ddl(reason));
        if (crashed) {
          logger()->warn("{}: the load died before the target answered ({}) — one retry", target,
                         text::cut(reason, 80));
          clear_staging();
          // The rerun calls run_sling directly, without the connection ladder, so a second death
          // is final.
          result = run_sling(cmd, env);
        } else if (!result.ok && is_accelerator_exec_failure(reason)) {
          logger()->warn(
              "{}: the engine's bulk accelerator cannot run on this machine ({}) — loading on the plain lane instead "
              "(slower). Fix: on Apple silicon install Rosetta (`softwareupdate --install-rosetta "
              "--agree-to-license`) or an arm64 build of the client tools.",
              target, text::cut(reason, 90));
          Value plain_options = target_options;
          plain_options["use_bulk"] = false;
          std::vector<std::string> plain_cmd = cmd;
          // The element after the flag is its JSON value, which is swapped in a copy of the
          // command. The result of find is used without a test, which holds because the flag is
          // always pushed above. The original command and options stay unchanged.
          const auto flag = std::find(plain_cmd.begin(), plain_cmd.end(), "--tgt-options");
          *(flag + 1) = json_text(plain_options);
          clear_staging();
          result = run_sling(plain_cmd, env);
          if (!result.ok) {
            const std::string plain_reason = error_reason(result.output);
            // The plain lane is a new attempt with its own single rerun for a crash or a lost
            // column name; it cannot come back through the crash branch above, which was decided
            // on the first result.
            if (is_sling_crash(result.output) || is_empty_column_ddl(plain_reason)) {
              logger()->warn("{}: the load died on the plain lane ({}) — one retry", target,
                             text::cut(plain_reason, 80));
              clear_staging();
              result = run_sling(plain_cmd, env);
            }
          }
        } else if (!result.ok && is_file_lock_refusal(reason) && file_db) {
          // The reruns, their pauses and the staging drops share the file's one wait: its bound is
          // the load's, and once it has run out no rerun follows. The wait's own lines say it on
          // the console, one wait in one voice; each rerun goes to the debug log. Past the
          // ladder's pauses a rerun that the holder refused again (it took the file back between
          // the look and the tool's open) starts at the file's next free moment, for as long as
          // the wait lasts: a holder that lets go now and then never ends the load before its
          // bound.
          for (std::size_t rerun = 0;; ++rerun) {
            // Reports the refusal and its holder against the file's shared wait. An answer of zero
            // or less means the wait is used up, and the load ends with the refusal it already has
            // in `result`.
            if (file_refused(file_db->path, lock_holder(result.output), file_lock_wait_s()) <= 0) break;
            const bool laddered = rerun < FILE_LOCK_RETRY_DELAYS_S.size();
            // The delays come from the table until it runs out; after that the delay is 0 and
            // wait_until_free alone decides when the next rerun starts.
            const double delay = laddered ? FILE_LOCK_RETRY_DELAYS_S.at(rerun) : 0.0;
            logger()->debug("{}: the target file is held by another process — retry in {}s ({})", target,
                            format_seconds(delay), error_reason(result.output));
            // Two ways out without a rerun: the laddered pause could not be completed, or
            // wait_until_free returned a text, which means the file did not come free in time.
            // Past the ladder the pause is not called at all.
            if ((laddered && !pause_for_file(file_db->path, delay)) || wait_until_free(*file_db)) break;
            clear_staging();
            result = run_sling(cmd, env);
            if (result.ok) break;
            // Past the ladder only the holder's refusal is waited out.
            if (rerun + 1 >= FILE_LOCK_RETRY_DELAYS_S.size() && !is_file_lock_refusal(error_reason(result.output)))
              break;
          }
        } else if (!result.ok && (is_cloud_wake_face(reason) || is_cloud_upload_face(reason)) &&
                   _is_cloud_transient_scope(handed)) {
          // At most two reruns, the second after twice the pause: a 10 second delay would mean
          // waits of 10 and 20 seconds, 30 in all. The first success ends the loop, and after the
          // last failure its result is the one reported.
          for (const double delay : {CLOUD_WAKE_DELAY_S, CLOUD_WAKE_DELAY_S * 2}) {
            logger()->warn("{}: cloud target request error — retry in {}s (warehouse wake window, ruling 399)", target,
                           format_seconds(delay));
            sleep(delay);
            clear_staging();
            result = run_sling(cmd, env);
            if (result.ok) break;
          }
        }
        // Set after all the branches, so it reflects the last rerun rather than the first attempt.
        landed = result.ok;
        // The file was had: a later holder is a new wait.
        if (landed && file_db) file_had(file_db->path);
        return result;
      },
      [&] { _finish_staged(handed, load_conn.root, staged, landed); });

  const long long rows = parse_rows(last.output);
  if (last.ok) {
    // By now with_cleanup has run _finish_staged, so the statements meet the table in its final
    // place. The relation's turn is still held, as `writes` lives until the function returns.
    _hold_declared_shapes(task);
    return {true, "Loaded " + std::to_string(rows) + " rows to " + target, rows};
  }
  return {false, "load failed: " + error_reason(last.output), 0};
}

// ---------------------------------------------------------------------------------------------
// Direct transfer

TransferResult Haulwright::direct_transfer(const std::string& source_connection_url, const std::string& extraction_sql,
                                           const std::string& target_connection_url, const std::string& target_object,
                                           const std::string& mode,
                                           const std::optional<std::vector<std::string>>& primary_key,
                                           const std::optional<std::string>& update_key, const Value& target_options,
                                           const Value& columns, const Value& origintag,
                                           const Value& target_meta) const {
  // The same frame as load(): sweep, open the root, stage, run under cleanup. The difference is
  // that one tool run reads the source query and writes the target, and connection retries are the
  // only ones made here.
  _sweep_staging(target_connection_url);
  const LoadConnection load_conn = _open_staging_root(target_object, target_connection_url);
  const std::string tgt_url = load_conn.connection_url;
  StagedTable staged;
  try {
    staged = _staged(target_object, target_connection_url, target_options);
  } catch (...) {
    _close_staging_root(target_connection_url, load_conn.root);
    throw;
  }
  const Value& options = staged.target_options;

  bool landed = false;
  const RunResult result = with_cleanup(
      [&]() -> RunResult {
        std::vector<std::string> cmd = {
            sling_binary,   "run",        "--src-conn",    "QEL_SRC",         "--src-stream",
            extraction_sql, "--tgt-conn", "QEL_TGT",       "--tgt-object",    target_object,
            "--mode",       mode,         "--tgt-options", json_text(options)};
        if (primary_key && !primary_key->empty()) {
          cmd.push_back("--primary-key");
          cmd.push_back(text::join(*primary_key, ","));
        }
        if (update_key && !update_key->empty()) {
          cmd.push_back("--update-key");
          cmd.push_back(*update_key);
        }
        if (non_empty_mapping(columns)) {
          cmd.push_back("--columns");
          cmd.push_back(json_text(columns));
        }

        // Each side's policy, resolved from its own engine where its record names none.
        auto side_policy = [](const Value& meta, const std::string& url) {
          Value side = meta.is_object() ? meta : Value::object();
          // A record that names its retries is taken as it stands, even at 0. Without that key
          // both count and delay come from the engine's defaults, and the engine is the record's
          // type or, failing that, the one read from the URL.
          if (!side.contains("retries")) {
            const std::string engine = side.contains("type") && !is_empty(side["type"]) ? value_text(side["type"])
                                                                                        : urls::connection_engine(url);
            Value lookup = side;
            lookup["type"] = engine;
            const auto [count, delay] = retries::connection_retries(lookup);
            side["retries"] = count;
            side["retry_delay"] = delay;
          }
          return side;
        };
        const std::vector<Value> sides = {side_policy(origintag, source_connection_url),
                                          side_policy(target_meta, target_connection_url)};
        Value hop_meta = Value::object();
        long long hop_retries = 0;
        double hop_delay = 0.0;
        // One run touches both ends, so the more patient value wins, separately for count and
        // delay: a source with 3 retries at 2 seconds and a target with 1 retry at 10 seconds give
        // 3 retries at 10 seconds.
        for (const Value& side : sides) {
          hop_retries = std::max(hop_retries, _policy_count(member(side, "retries")));
          hop_delay = std::max(hop_delay, _policy_seconds(member(side, "retry_delay")));
        }
        hop_meta["retries"] = hop_retries;
        hop_meta["retry_delay"] = hop_delay;
        // The merged record can carry one type, and the source's is used; the source URL is
        // likewise the one passed to the retry runner below.
        hop_meta["type"] = sides[0].contains("type") && !is_empty(sides[0]["type"])
                               ? value_text(sides[0]["type"])
                               : urls::connection_engine(source_connection_url);

        const SlingEnv env = {{"QEL_SRC", source_connection_url}, {"QEL_TGT", tgt_url}};
        RunResult run = _run_with_connect_retries(
            cmd, env, hop_meta, target_object,
            [this, &tgt_url, &options] { _clear_staging_for_retry(tgt_url, options); }, source_connection_url);
        landed = run.ok;
        return run;
      },
      [&] { _finish_staged(target_connection_url, load_conn.root, staged, landed); });

  if (!result.ok) return {false, "direct load failed: " + error_reason(result.output), 0};
  const long long rows = parse_rows(result.output);
  return {true, "Direct transfer: " + std::to_string(rows) + " rows to " + target_object, rows};
}

// ---------------------------------------------------------------------------------------------
// Writing to object stores and files

bool detail::is_csv_write(const LoadTask& task) {
  const Value& options = task.target_options;
  std::string format;
  if (options.is_object() && options.contains("format") && !is_empty(options["format"])) {
    format = text::lower(value_text(options["format"]));
  }
  // A named format outranks the file name, in either direction: format "parquet" on a.csv is not a
  // CSV write, and format "CSV" on a.txt is. The extension decides only when no format is given.
  if (!format.empty()) return format == "csv";
  return text::ends_with(text::lower(task.target_object), ".csv");
}

std::string detail::object_path_for_sling(const std::string& object_uri) {
  if (object_uri.find("://") == std::string::npos) return object_uri;
  const urls::SplitUrl parts = urls::split_url(object_uri);
  if (parts.netloc.empty()) return parts.path.empty() ? object_uri : parts.path;
  const std::string path = text::lstrip(parts.path, "/");
  if (!path.empty()) return path;
  return object_uri.substr(object_uri.rfind('/') + 1);
}

std::optional<std::string> detail::read_object_head(const std::string& object_uri,
                                                    const std::vector<std::pair<std::string, std::string>>& env,
                                                    std::size_t limit) {
  const urls::SplitUrl parts = urls::split_url(object_uri);
  if (parts.scheme.empty() || parts.scheme == "file") {
    try {
      teardown::LocalFileSystem local;
      auto file = local.open(parts.scheme.empty() ? object_uri : parts.path, "rb");
      return text::decode_utf8(file->read(limit));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  try {
    using Family =
        std::unique_ptr<teardown::FileSystem> (*)(const std::string&, const Value&, const Value&, const Value&);
    Family family = nullptr;
    const std::string& s = parts.scheme;
    if (s == "s3" || s == "s3a") family = teardown::fs_s3;
    if (s == "azure" || s == "az" || s == "abfs" || s == "abfss") family = teardown::fs_azure;
    if (s == "gs" || s == "gcs") family = teardown::fs_gcs;
    if (s == "sftp") family = teardown::fs_sftp;
    // A scheme with no reader here gives nullopt, the same answer as a failed read, so callers see
    // "could not look" and not an error.
    if (!family) return std::nullopt;
    // The connection is taken from the first environment entry, whatever its name; load_to_bucket
    // passes one entry, QEL_TGT. A caller with several entries must put the object store's first.
    const std::string connection = env.empty() ? std::string() : env.front().second;
    auto fs = family(connection, Value::object(), Value::object(), nullptr);
    auto file = fs->open(parts.netloc + parts.path, "rb");
    return text::decode_utf8(file->read(limit));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Answers in three states: true when each header name has text, false when one is blank, and
// nullopt when there was nothing to judge (unreadable, empty, or a blank first line). Only false
// is evidence of a damaged header.
std::optional<bool> Haulwright::_csv_header_intact(const std::string& object_uri, const SlingEnv& env) const {
  std::optional<std::string> head;
  try {
    head = read_object_head(object_uri, env);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!head || head->empty()) return std::nullopt;
  const std::vector<std::string> lines = text::splitlines(*head);
  const std::string first = lines.empty() ? std::string() : lines.front();
  if (text::strip(first).empty()) return std::nullopt;
  // A plain comma split that does not interpret quotes. "id,,name" gives an empty middle piece and
  // so false; a quoted "a,b" becomes two pieces that both have text and still passes.
  for (const std::string& name : text::split(first, ",")) {
    if (text::strip(name).empty()) return false;
  }
  return true;
}

std::string Haulwright::bucket_object_uri(const LoadTask& task) const {
  if (task.target_object.find("://") != std::string::npos) return task.target_object;
  // A relative object goes under the connection's object base; a URL connection string is its
  // own base, a JSON one (an object store's) is not a place.
  const std::string& connection = task.target_connection_url;
  std::string base;
  if (task.object_base && !task.object_base->empty()) {
    base = *task.object_base;
  } else if (!text::starts_with(text::strip(connection), "{")) {
    base = connection.substr(0, connection.find('?'));
  } else {
    // The empty string is the signal for "no base to place it under"; load_to_bucket turns it into
    // a failure before the tool is started.
    return "";
  }
  return text::rstrip(base, "/") + "/" + text::lstrip(task.target_object, "/");
}

TransferResult Haulwright::load_to_bucket(const LoadTask& task) const {
  const std::string& connection = task.target_connection_url;
  const std::string object_uri = bucket_object_uri(task);
  if (object_uri.empty())
    return {false,
            "bucket load failed: " + task.target_object +
                " is a relative object and the connection names no object base to place it under",
            0};
  // Two spellings of one object: the tool is given the path, while reading the header back and the
  // final messages use the full URI.
  const std::string object_path = object_path_for_sling(object_uri);
  const SlingEnv env = {{"QEL_TGT", connection}};

  std::vector<std::string> cmd = {sling_binary, "run",     "--src-stream", "file://" + task.parquet_path,
                                  "--tgt-conn", "QEL_TGT", "--tgt-object", object_path};
  if (non_empty_mapping(task.target_options)) {
    cmd.push_back("--tgt-options");
    cmd.push_back(json_text(task.target_options));
  }
  if (non_empty_mapping(task.columns)) {
    cmd.push_back("--columns");
    cmd.push_back(json_text(task.columns));
  }

  RunResult result = run_sling(cmd, env);
  if (!result.ok && is_empty_column_ddl(error_reason(result.output))) {
    logger()->warn("[bucket] {}: the writer lost a column name writing the object (ruling 383's class) — one retry",
                   object_path);
    // Repeats the same command against the same object path, once, and only for a lost column
    // name; other failures go straight to the result below.
    result = run_sling(cmd, env);
  }
  long long rows = parse_rows(result.output);

  if (result.ok && is_csv_write(task)) {
    // Stays true only when each pass found a damaged header and rewrote the object successfully.
    // In that case the last rewrite has not been looked at yet, hence one more check after the
    // loop. With 2 rewrites the order is write, look, rewrite, look, rewrite, look: three writes,
    // as the message counts them.
    bool passes_done = true;
    for (int pass = 0; pass < CSV_HEADER_REWRITES; ++pass) {
      const std::optional<bool> intact = _csv_header_intact(object_uri, env);
      // This compares an optional with a bool: both true and nullopt differ from false, so an
      // object that cannot be read back is accepted as written and not rewritten. Testing
      // `!intact` or `!*intact` would change that.
      if (intact != false) {
        passes_done = false;
        break;
      }
      logger()->warn("[bucket] {} came back with an unnamed column in its header — rewriting", object_uri);
      result = run_sling(cmd, env);
      // The row count has to follow the rewrite, because the success message reports the object as
      // it now stands.
      rows = parse_rows(result.output);
      if (!result.ok) {
        passes_done = false;
        break;
      }
    }
    if (passes_done && result.ok && _csv_header_intact(object_uri, env) == false) {
      return {false,
              "bucket load failed: " + object_uri + " kept losing a column name from its CSV header across " +
                  std::to_string(CSV_HEADER_REWRITES + 1) + " writes — refusing to report a corrupt object as written",
              0};
    }
  }

  if (result.ok) return {true, "Wrote " + std::to_string(rows) + " rows to " + object_uri, rows};
  return {false, "bucket load failed: " + error_reason(result.output), 0};
}

// ---------------------------------------------------------------------------------------------
// Discovery of streams and columns

std::optional<std::string> listing_row_name(const std::string& line) {
  std::vector<std::string> cells = _cells(line);
  // "| 3 | public.orders | table |" splits into "", "3", "public.orders", "table", "", so the
  // number is cell 1 and the name cell 2. Headings and rulings have no digits in cell 1 and give
  // nullopt.
  if (cells.size() >= 4 && _all_digits(cells[1]) && !cells[2].empty()) return std::move(cells[2]);
  return std::nullopt;
}

Discovery<std::string> Haulwright::discover_streams(const std::string& connection_url) const {
  const std::vector<std::string> cmd = {sling_binary, "conns", "discover", "QEL_SRC", "--recursive"};
  const RunResult result = run_sling(cmd, {{"QEL_SRC", connection_url}});
  if (!result.ok) return {false, {}, error_reason(result.output)};
  Discovery<std::string> out{true, {}, ""};
  // Lines that are not listing rows are passed over, so a successful run with no rows is ok with
  // an empty list; a failed run is told apart by ok and its reason.
  for (const std::string& line : text::splitlines(result.output))
    if (auto name = listing_row_name(line)) out.items.push_back(std::move(*name));
  return out;
}

Discovery<ColumnFact> Haulwright::discover_column_facts(const std::string& connection_url,
                                                        const std::optional<std::string>& schema,
                                                        const std::string& table) const {
  // Schema public and table orders ask for public.orders; with a missing or empty schema the table
  // name stands alone.
  const std::string pattern = schema && !schema->empty() ? *schema + "." + table : table;
  const std::vector<std::string> cmd = {sling_binary, "conns", "discover", "QEL_SRC",
                                        "--pattern",  pattern, "--columns"};
  const RunResult result = run_sling(cmd, {{"QEL_SRC", connection_url}});
  if (!result.ok) return {false, {}, error_reason(result.output)};
  Discovery<ColumnFact> out{true, {}, ""};
  // Colour codes inside a cell would make the digit test and the names wrong, so they are stripped
  // before the lines are split.
  const std::string plain = colour_re().sub("", result.output);
  for (const std::string& line : text::splitlines(plain)) {
    const std::vector<std::string> cells = _cells(line);
    // The row number sits in cell 4 here, followed by the column's name and its type: "| a | b | c
    // | 1 | id | bigint |" adds the pair id, bigint. At least seven cells are required, so reading
    // cell 6 stays in range.
    if (cells.size() >= 7 && _all_digits(cells[4]) && !cells[5].empty()) out.items.emplace_back(cells[5], cells[6]);
  }
  return out;
}

Discovery<std::string> Haulwright::discover_columns(const std::string& connection_url,
                                                    const std::optional<std::string>& schema,
                                                    const std::string& table) const {
  const Discovery<ColumnFact> facts = discover_column_facts(connection_url, schema, table);
  Discovery<std::string> out{facts.ok, {}, facts.reason};
  for (const auto& fact : facts.items) out.items.push_back(fact.first);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Queries to JSON lines and rows

StatementResult Haulwright::query_to_jsonl(const std::string& connection_url, const std::string& sql,
                                           const std::string& dest_path) const {
  make_private_dirs(paths::dirname(dest_path));
  // An old file must go first: after the run, the file's presence is what tells whether this query
  // wrote anything. When it cannot be removed this throws, and the query is not started.
  remove_file(dest_path);
  Value options = Value::object();
  options["format"] = "jsonlines";
  const std::vector<std::string> cmd = {
      sling_binary, "run",          "--src-conn",          "QEL_SRC",       "--src-stream",
      sql,          "--tgt-object", "file://" + dest_path, "--tgt-options", json_text(options)};
  const RunResult result = _run_sling_waking(cmd, {{"QEL_SRC", connection_url}}, connection_url);
  if (!result.ok) return {false, error_reason(result.output)};
  // The tool can succeed without leaving a file, and this still answers ok; query_rows reads a
  // missing file as a result without rows.
  if (paths::is_file(dest_path)) make_private(dest_path);
  return {true, "ok"};
}

QueryRows Haulwright::query_rows(const std::string& connection_url, const std::string& sql, const std::string& workdir,
                                 const std::string& connection_type, const readbound::Bound& bound) const {
  std::string engine = connection_type;
  if (engine.empty()) engine = urls::connection_engine(connection_url);
  engine = text::lower(engine);
  // Rows come back as JSON objects keyed by column name, so a projection without a name is given
  // one before the query runs.
  const std::string statement = dialects::alias_anonymous_projections(sql, dialects::dialect_for(engine));

  const std::string folder = paths::join(workdir, ".qel", "tmp", "api");
  make_private_dirs(folder);
  // A random name per call keeps queries that run at the same time in one workdir from overwriting
  // or deleting each other's file.
  const std::string file = paths::join(folder, _uuid4_hex() + ".jsonl");

  return with_cleanup(
      [&]() -> QueryRows {
        const StatementResult landed = query_to_jsonl(connection_url, statement, file);
        if (!landed.ok) throw std::runtime_error(landed.text);
        QueryRows out;
        if (!paths::is_file(file)) return out;
        // Any non-zero limit selects the bounded reader, which notes in out.cuts what it cut. With
        // all three at zero the file is read whole below, up to MAX_LARGE_FILE_BYTES.
        if (bound.max_rows != 0 || bound.max_value_bytes != 0 || bound.max_bytes != 0) {
          for (readbound::Record& record : readbound::read_json_lines(file, bound, out.cuts)) {
            // The first record fixes the columns and their order for the whole result. Later keys
            // it did not have are dropped, and missing ones stay null: after {"a":1,"b":2}, the
            // record {"b":3,"c":4} becomes the row null, 3.
            if (out.columns.empty())
              for (const auto& [key, value] : record) out.columns.push_back(key);
            std::vector<Value> row(out.columns.size());
            for (auto& [key, value] : record) {
              const auto at = std::find(out.columns.begin(), out.columns.end(), key);
              if (at != out.columns.end()) row[static_cast<std::size_t>(at - out.columns.begin())] = std::move(value);
            }
            out.rows.push_back(std::move(row));
          }
          return out;
        }
        const std::string content =
            text::universal_newlines(text::decode_utf8(files::read_regular_text(file, files::MAX_LARGE_FILE_BYTES)));
        for (const std::string& raw : text::split(content, "\n")) {
          const std::string line = text::strip(raw);
          // The newline that ends the file leaves an empty last piece after the split; it is
          // skipped rather than parsed as a record.
          if (line.empty()) continue;
          // A NUMERIC the tool wrote with more digits than a double keeps stays exact.
          const Value record = parse_json_exact(line);
          if (!record.is_object()) throw Error("query result line is not a JSON object: " + text::cut(line, 80));
          // The same rule as in the bounded branch, so both give rows of equal width: columns come
          // from the first record, and a key missing later becomes null.
          if (out.columns.empty()) {
            for (const auto& [key, value] : record.items()) out.columns.push_back(key);
          }
          std::vector<Value> row;
          row.reserve(out.columns.size());
          for (const std::string& column : out.columns) {
            row.push_back(record.contains(column) ? record[column] : Value(nullptr));
          }
          out.rows.push_back(std::move(row));
        }
        return out;
      },
      [&] { remove_file_quietly(file); });
}

}  // namespace qel::federation::haulwright
