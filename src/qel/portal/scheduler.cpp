#include "qel/portal/scheduler.hpp"

#include "qel/core/files.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"
#include "qel/core/threads.hpp"
#include "qel/core/value.hpp"

namespace qel::portal::scheduler {

std::string runs_dir(const std::string& project_dir) {
  return paths::join(project_dir, ".qel", "scheduler", "runs");
}

int sweep_interrupted(const std::string& project_dir) {
  int swept = 0;
  const std::string dir = runs_dir(project_dir);
  if (!paths::is_dir(dir)) return 0;
  paths::walk(dir, [&](paths::WalkStep& step) {
    step.dirs.clear();
    for (const auto& f : step.files) {
      if (!text::ends_with(f, ".json")) continue;
      const std::string path = paths::join(step.dir, f);
      try {
        Value run = parse_json(files::read_regular_text(path));
        if (!run.is_object() || run.value("status", Value()) != "running") continue;
        run["status"] = "interrupted";
        files::write_atomic(path, json_pretty(run));
        ++swept;
      } catch (const std::exception& e) {
        log::get("qel.portal.scheduler")->debug("run record {} skipped: {}", path, e.what());
      }
    }
  });
  return swept;
}

void _tick_loop(const std::string& project_dir, std::stop_token stop) {
  while (threads::interruptible_sleep(threads::Duration(TICK_SECONDS), stop)) {
    // No job is due in a project without schedules; a tick only keeps the loop alive.
  }
}

std::shared_ptr<http::Server> make_server(const std::string& host, int port,
                                          const std::string& project_dir,
                                          const std::optional<std::string>& profiles_dir) {
  return pages::make_page_server("scheduler", "QEL scheduler", host, port);
}

}  // namespace qel::portal::scheduler
