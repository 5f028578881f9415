// What the files of qel.cli.spanworks share beyond its header: its logger, the dispatcher's nested
// entry and the complaint line. Private to the module.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <spdlog/spdlog.h>

#include "qel/cli/spanworks.hpp"
#include "qel/core/value.hpp"

namespace qel::cli::spanworks::detail {

std::shared_ptr<spdlog::logger> logger();
// One message on standard error, credentials masked.
void complain(const std::string& message);
// The dispatcher's `main` as bound (empty when unbound).
std::function<int(const Args&)> dispatched_main();

// While it lives, a dbt call that the system starts on its own (a parse, a preview's compile) may
// write target/run_results.json; when it goes, the user's file is put back as it was (or the new
// one removed), so that `qel retry` still repeats the user's last command.
struct RunResultsKept {
  explicit RunResultsKept(const std::string& project_dir);
  ~RunResultsKept();
  RunResultsKept(const RunResultsKept&) = delete;
  RunResultsKept& operator=(const RunResultsKept&) = delete;

  const std::string path;
  const std::optional<std::string> before;
};

}  // namespace qel::cli::spanworks::detail
