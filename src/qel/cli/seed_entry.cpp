// The seed verb's entry: its options, the project's health, and the runner that does the run.
#include <future>
#include <iostream>
#include <memory>
#include <optional>

#include "qel/cli/parse.hpp"
#include "qel/cli/seed.hpp"
#include "qel/core/args.hpp"
#include "qel/core/duck.hpp"
#include "qel/core/threads.hpp"
#include "qel/integration/linkwright.hpp"
#include "qel/utils/logging.hpp"
#include "qel/utils/operations.hpp"
#include "qel/utils/siteprefs.hpp"

namespace qel::cli::seed {

using integration::linkwright::LinkwrightError;

// Turns the verb's arguments into a single SeedRunner run and returns its exit code. The arguments
// are parsed first, then the project passes a health gate, and only then is the runner built, so
// an unhealthy project ends with the gate's own exit code. A runner that cannot be set up ends
// with an error line on stderr and 1.
int seed_cli(const std::vector<std::string>& argv) {
  // The usage line names the verb too, as every other verb's does.
  args::ArgumentParser parser("QEL Seed: Sling-based bulk seed loading", args::program_name() + " seed");
  args::add_project_dir(parser, args::ProjectDir::Unset,
                        "Project directory (default: the nearest folder at or above this one with dbt_project.yml)");
  args::add_profiles_dir(parser,
                         "Profiles directory (default: $DBT_PROFILES_DIR when set, else the first of the project "
                         "folder, the current folder and ~/.dbt that holds profiles.yml)");
  // Extend gathers repeated uses into one list: `-s a b --select c` selects a, b and c.
  parser.add_argument({"--select", "-s"})
      .nargs(args::ONE_OR_MORE)
      .action(args::Action::Extend)
      .help("Selection — seed names or selection syntax (space-separated and/or repeatable)");
  parser.add_argument({"--exclude"})
      .nargs(args::ONE_OR_MORE)
      .action(args::Action::Extend)
      .help("Selection — which seeds to leave out (space-separated and/or repeatable)");
  parser.add_argument({"--target", "-t"}).help("Target output to load into");
  parser.add_argument({"--threads"}).type(args::Type::Int).help("Parallel loads");
  parser.add_argument({"--full-refresh"})
      .action(args::Action::StoreTrue)
      .help("Drop and recreate seed tables (default: truncate + reload)");
  // No default is declared here, because the casing used when the option is left out depends on
  // the target's engine.
  parser.add_argument({"--column-casing"})
      .choices({"source", "snake", "upper", "lower"})
      .help(
          "Normalize column names on load (default: the header's own names on DuckDB, SQLite and PostgreSQL, "
          "as dbt lands a seed there; snake elsewhere. snake recommended for Oracle with spaced/special headers)");
  parser.add_argument({"--fail-fast", "-x"})
      .action(args::Action::StoreTrue)
      .help("Stop at the first failed seed instead of loading the rest");
  parser.add_argument({"--debug"}).action(args::Action::StoreTrue).help("Debug logging");
  parse::add_dbt_options(parser, "Print errors only: no START, OK or summary lines");
  const args::Namespace ns = parser.parse_args(argv);
  const std::vector<std::string> dbt_flags = parse::dbt_options(parser, ns);

  // DuckDB's library loads while the project is read: the first seed's conversion opens it.
  const std::future<void> preloading = threads::start_or_defer([] {
    // Nothing calls get() on preloading, so an exception that left this task would reach nobody.
    try {
      duck::preload();
    } catch (const std::exception&) {
      // The first open tells it, in its own words.
    }
  });
  // The gate and the runner are given this same folder, profiles directory and target, so what is
  // checked is what is then loaded.
  const std::string project_dir = utils::siteprefs::find_project_dir(ns.opt_str("project_dir"));
  const std::optional<std::string> profiles_dir = ns.opt_str("profiles_dir");
  const std::optional<std::string> target = ns.opt_str("target");
  parse::GateResult gate;
  {
    // The guard's scope covers the health check alone; gate is declared outside the braces so its
    // result outlives them.
    utils::operations::phase guard("parse");
    gate = parse::require_healthy(project_dir, profiles_dir, target);
  }
  if (!gate.ok) return gate.exit_code;

  // Declared before the try so it outlives it: the handlers cover construction only, and an
  // exception from run() goes on to the caller.
  std::unique_ptr<SeedRunner> runner;
  try {
    runner = std::make_unique<SeedRunner>(project_dir, profiles_dir, target, ns.opt_int("threads"), ns.flag("debug"));
  } catch (const SeedSetupError& e) {
    std::cerr << "Error: " << e.what() << std::endl;
    return 1;
  } catch (const LinkwrightError& e) {
    std::cerr << "Error: " << e.what() << std::endl;
    return 1;
  }
  // The constructor takes neither quiet nor dbt_flags, so both must be set before run().
  runner->quiet = ns.flag("quiet");
  runner->dbt_flags = dbt_flags;
  // With both --debug and --quiet, this later assignment replaces the runner's logger, so the
  // ERROR level applies to it.
  if (runner->quiet) runner->logger = utils::logging::QELLoggerSetup::configure_logging("ERROR", true);
  return runner->run(ns.opt_list("select"), ns.flag("full_refresh"), ns.opt_str("column_casing"),
                     ns.opt_list("exclude"), ns.flag("fail_fast"));
}

}  // namespace qel::cli::seed
