/*
 * Settles which profile and default target a project uses, then reads stored watermarks from its
 * compute cache on request. Construction fails without a profile name but tolerates an unknown
 * default target. The lookup uses only the project folder, so it depends on neither profile nor
 * target.
 */
#include "qel/cli/run.hpp"

#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/federation/haulwright.hpp"
#include "qel/utils/siteprefs.hpp"

namespace qel::cli::run {

QELRunner::QELRunner(std::string project_dir_, std::optional<std::string> profiles_dir_)
    : project_dir(std::move(project_dir_)), profiles_dir(std::move(profiles_dir_)) {
  const Value project = utils::siteprefs::read_siteprefs(project_dir);
  auto profile = project.find("profile");
  if (profile == project.end() || is_empty(*profile)) {
    throw Error("no dbt project with a profile at " + paths::join(project_dir, "dbt_project.yml"));
  }
  profile_name = text_form(*profile);
  try {
    // A missing target and a failed lookup both end as an empty string; only the failure is
    // logged.
    default_target = utils::siteprefs::default_target(project_dir, profiles_dir, profile_name).value_or("");
  } catch (const std::exception& e) {
    log::get("qel.cli.run")->debug("no default target for {}: {}", project_dir, e.what());
  }
}

Value QELRunner::incremental_state(const std::string& /*target*/) const {
  using federation::haulwright::Haulwright;
  Value state = Value::object();
  const std::string cache = paths::join(project_dir, ".qel", "cache.duckdb");
  if (!paths::is_file(cache)) return state;
  try {
    // The lock is taken before the open and declared before conn, so the connection is destroyed
    // before the lock is released.
    const auto lock = federation::haulwright::db_file_lock(cache);
    std::lock_guard hold(*lock);
    auto conn = Haulwright::open_file_db("duckdb", cache, true, INCREMENTAL_STATE_WAIT_S);
    auto exists = conn->execute("SELECT count(*) FROM information_schema.tables WHERE table_name = '__qel_watermarks'");
    // Without this return, a cache lacking the table would fail the next query and be reported as
    // unreadable.
    if (exists.rows.empty() || exists.rows[0][0] == 0) return state;
    auto rows = conn->execute(
        "SELECT model_name, watermark_column, watermark_value FROM __qel_watermarks "
        "WHERE model_name IS NOT NULL ORDER BY model_name");
    for (const auto& row : rows.rows) {
      // The key must be text, hence the query's NULL filter; a repeated model name would keep its
      // last row.
      state[row[0].get<std::string>()] = Value{{"watermark_column", row[1]}, {"watermark_value", row[2]}};
    }
  } catch (const std::exception& e) {
    throw IncrementalStateUnavailable("cannot read the incremental state in " + cache + ": " + e.what());
  }
  return state;
}

}  // namespace qel::cli::run
