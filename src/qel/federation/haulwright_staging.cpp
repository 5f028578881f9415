// Staging on targets: the staging table a load names and journals, the private staging root of
// a run on engines that stage outside the target (created, registered, dropped), and the sweeps
// of what earlier runs left.
#include <optional>
#include <string>
#include <utility>

#include "qel/federation/dialects.hpp"
#include "qel/federation/haulwright.hpp"
#include "qel/federation/haulwright_detail.hpp"
#include "qel/federation/staging.hpp"
#include "qel/utils/interrupt.hpp"

namespace qel::federation::haulwright {

using namespace detail;

namespace {

// Adapts exec_on_target to the form the staging functions call. The connection string is copied
// into the closure but hw is held by reference, so a runner must not outlive its Haulwright.
staging::Runner _runner_for(const Haulwright& hw, const std::string& connection_url) {
  return [&hw, connection_url](const std::string& sql) {
    const StatementResult r = hw.exec_on_target(connection_url, sql);
    return std::pair<bool, std::string>(r.ok, r.text);
  };
}

}  // namespace

// Picks the staging name, hands it to the tool as table_tmp (replacing any the caller set) and
// journals it. The entry is made before the caller has the name to load with, so a process that
// dies midway leaves a trace for the sweep. _finish_staged settles it.
StagedTable Haulwright::_staged(const std::string& target_object, const std::string& connection_url,
                                const Value& target_options) const {
  StagedTable out;
  out.target_options = target_options.is_object() ? target_options : Value::object();
  std::string name = staging::staging_object_for(target_object);
  const std::string engine = staging::connection_type_of(connection_url);
  // These engines get the last part of the name: "main.orders_tmp" becomes "orders_tmp". Without a
  // dot rfind gives npos, npos + 1 wraps to 0, and the name stays whole. The journal and the later
  // drop use this same form.
  if (engine == "duckdb" || engine == "motherduck") name = name.substr(name.rfind('.') + 1);
  out.target_options["table_tmp"] = name;
  out.staging_table = name;
  out.intent = staging::record(utils::interrupt::project_dir(), name, target_object, connection_url);
  return out;
}

// Returns the connection to load through and the root to hand to _close_staging_root later. Each
// fallback returns the original connection with no root, so a load goes on without private staging
// instead of failing.
LoadConnection Haulwright::_open_staging_root(const std::string& target_object,
                                              const std::string& connection_url) const {
  const std::string engine = staging::connection_type_of(connection_url);
  auto warn = [](const std::string& message) { logger()->warn("{}", message); };
  auto info = [](const std::string& message) { logger()->info("{}", message); };
  if (engine.empty()) {
    staging::say_once("root:unknown-engine",
                      "Staging root: could not identify this connection's engine, so this load stages into the shared "
                      "area and may leave litter behind. Please report this — QEL should recognise every engine it "
                      "can load into.",
                      warn);
    return {connection_url, std::nullopt};
  }
  // No external staging property means there is nothing to point at a private root. Engines known
  // to stage into a temp table pass silently; others are mentioned once for each engine.
  if (staging::external_staging_property(engine).empty()) {
    if (!staging::stages_into_temp_table(engine)) {
      staging::say_once("root:unclassified:" + engine,
                        "Staging root: '" + engine +
                            "' is not classified as staging into a temp table or an external area, so this load "
                            "stages wherever its loader defaults to.",
                        info);
    }
    return {connection_url, std::nullopt};
  }
  const std::string root = staging::staging_root_for(target_object, connection_url);
  if (root.empty()) {
    staging::say_once("root:unqualified:" + engine,
                      "Staging root: '" + target_object + "' is not fully qualified (catalog.schema.object), which " +
                          engine +
                          " requires to give this run private staging — falling back to the shared staging area.",
                      warn);
    return {connection_url, std::nullopt};
  }
  const auto [ok, detail] = staging::create_root(_runner_for(*this, connection_url), engine, root);
  if (!ok) {
    logger()->warn(
        "Staging root {} could not be created ({}) — falling back to the shared staging area. Grant CREATE {} to keep "
        "each run's staging separable.",
        root, detail, engine == "snowflake" ? "STAGE" : "VOLUME");
    return {connection_url, std::nullopt};
  }
  // From here the root exists on the engine: it is dropped again if anything below fails.
  try {
    staging::register_root(connection_url, engine, root);
    return {staging::connection_with_root(connection_url, engine, root), root};
  } catch (...) {
    // Catches everything, an interrupt included, because the caller has not yet received the root
    // and could not drop it. The original exception then goes on.
    _close_staging_root(connection_url, root);
    throw;
  }
}

void Haulwright::_close_staging_root(const std::string& connection_url, const std::optional<std::string>& root) const {
  // Makes the call harmless for loads that fell back to shared staging, so callers need not tell
  // the two cases apart.
  if (!root || root->empty()) return;
  const std::string engine = staging::connection_type_of(connection_url);
  try {
    const auto [ok, detail] = staging::drop_root(_runner_for(*this, connection_url), engine, *root);
    if (!ok) logger()->warn("Could not drop staging root {}: {}", *root, detail);
  } catch (const std::exception& e) {
    logger()->warn("Could not drop staging root {}: {}", *root, e.what());
  }
  // Runs whether or not the drop succeeded; an ordinary failure above ends in a warning and does
  // not reach the caller.
  staging::unregister_root(connection_url, engine, *root);
}

void Haulwright::_complete_intent(const std::string& intent) {
  // An unreadable interrupt state counts as not draining here, so the entry is completed.
  // _finish_staged starts from true instead, because there the doubt concerns a table that may
  // still exist.
  bool draining = false;
  try {
    draining = utils::interrupt::draining();
  } catch (const std::exception& e) {
    logger()->debug("interrupt state unreadable: {}", e.what());
  }
  if (draining) return;  // the drain cut the tool short: the next load sweeps what it left
  try {
    staging::complete(intent);
  } catch (const std::exception& e) {
    // Rows that landed are never reported as a failure for want of a journal entry removed.
    logger()->warn("could not complete staging intent {}: {}", intent, e.what());
  }
}

// Closes the root whatever the outcome, then settles the journal. After a landed load the intent
// is completed at once; after a failed one only when the staging table is known to be gone, since
// the intent is what leads a later sweep to it.
void Haulwright::_finish_staged(const std::string& connection_url, const std::optional<std::string>& root,
                                const StagedTable& staged, bool landed) const {
  const Housekeeping keeping;
  _close_staging_root(connection_url, root);
  if (!landed) {
    bool draining = true;
    try {
      draining = utils::interrupt::draining();
    } catch (const std::exception& e) {
      logger()->debug("interrupt state unreadable: {}", e.what());
    }
    // The drain leaves the intent as it is: the next load sweeps once this process is gone.
    if (draining) return;
    const std::string engine = staging::connection_type_of(connection_url);
    const auto quoted = dialects::quote_relation(engine, staged.staging_table);
    // A name that cannot be quoted for this engine is not put into SQL; the intent stays in the
    // journal.
    if (!quoted) return;
    // Oracle before 23c has no IF EXISTS; its "does not exist" answer means the table is gone.
    const bool oracle = engine == "oracle";
    const std::string sql = (oracle ? "DROP TABLE " : "DROP TABLE IF EXISTS ") + *quoted;
    bool dropped = false;
    try {
      // One try, no waits for a server to come back: what is not dropped now the next run sweeps.
      StatementResult r;
      // A file database is handled natively where possible; an empty answer sends the statement
      // through the tool. There run_sling is called directly, without the retry doors, and the
      // connection string travels in the environment variable QEL_EXEC, not on the command line.
      if (auto native = _exec_file_db_native(connection_url, sql)) {
        r = *native;
      } else {
        const RunResult run =
            run_sling({sling_binary, "conns", "exec", "-l", "0", "QEL_EXEC", sql}, {{"QEL_EXEC", connection_url}});
        r = {run.ok, tail(run.output, STATEMENT_TEXT_MAX)};
      }
      // On Oracle a failed drop that answers ORA-00942 counts as dropped, so the intent is
      // completed just as after a real drop.
      dropped = r.ok || (oracle && r.text.find("ORA-00942") != std::string::npos);
      if (!dropped)
        logger()->debug("staging table {} not dropped after the failed load: {}", staged.staging_table, r.text);
    } catch (const std::exception& e) {
      logger()->debug("staging table {} not dropped after the failed load: {}", staged.staging_table, e.what());
    }
    if (!dropped) return;  // its intent stays: the next load on this connection sweeps it
  }
  _complete_intent(staged.intent);
}

void Haulwright::_sweep_staging(const std::string& connection_url, const Value& stage) const {
  const Housekeeping keeping;
  // Tidying up after earlier runs must not stop the present one, so an ordinary failure is logged
  // at debug level and dropped.
  try {
    staging::sweep(utils::interrupt::project_dir(), connection_url, _runner_for(*this, connection_url), stage);
  } catch (const std::exception& e) {
    logger()->debug("staging sweep skipped: {}", e.what());
  }
}

void Haulwright::_clear_staging_for_retry(const std::string& connection_url, const Value& target_options) const {
  // Without a table_tmp, the name _staged puts there, there is nothing to clear. The key is
  // checked first because a lookup on a const value cannot add a missing one.
  if (!target_options.is_object() || !target_options.contains("table_tmp")) return;
  const Value& name = target_options["table_tmp"];
  if (is_empty(name)) return;
  const std::string engine = staging::connection_type_of(connection_url);
  const auto quoted = dialects::quote_relation(engine, value_text(name));
  if (!quoted) {
    logger()->debug("staging table {} cannot be named safely; not dropped before the rerun", value_text(name));
    return;
  }
  try {
    const Housekeeping keeping;
    // The answer is ignored on purpose of the rerun: a table that was not there to drop is no
    // obstacle. The journal entry is left alone, as the rerun uses the same name.
    exec_on_target(connection_url, "DROP TABLE " + *quoted);
  } catch (const std::exception& e) {
    logger()->debug("staging table {} not dropped before the rerun: {}", value_text(name), e.what());
  }
}
}  // namespace qel::federation::haulwright
