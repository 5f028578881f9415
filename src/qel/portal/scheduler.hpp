// The scheduler app of the portal, its tick loop and the clean-up of runs that a stopped suite
// left "running".
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "qel/portal/pages.hpp"

namespace qel::portal::scheduler {

// The folder of the scheduler's run records: <project>/.qel/scheduler/runs.
std::string runs_dir(const std::string& project_dir);

// Marks every run record still "running" as "interrupted" (their suite is gone). Answers how many.
int sweep_interrupted(const std::string& project_dir);

// The scheduler's loop: wakes every TICK_SECONDS on the process clock until `stop` is requested
// (for the suite: never; it ends with the process).
inline constexpr double TICK_SECONDS = 30.0;
void _tick_loop(const std::string& project_dir, std::stop_token stop = {});

std::shared_ptr<http::Server> make_server(const std::string& host, int port,
                                          const std::string& project_dir,
                                          const std::optional<std::string>& profiles_dir);

}  // namespace qel::portal::scheduler
