// A verb that may write the warehouse first takes its DuckDB and SQLite files back from the
// assistant's live queries (yieldlock): a question that holds a file never makes the user's run
// fail. And the files dbt opens for a command, and what dbt said when another program held one.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <set>

#include "qel/cli/main.hpp"
#include "qel/cli/spanworks.hpp"
#include "qel/core/files.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/text.hpp"
#include "qel/core/yieldlock.hpp"
#include "qel/federation/haulwright.hpp"
#include "qel/integration/linkwright.hpp"
#include "qel/utils/siteprefs.hpp"

namespace qel::cli::main {

// Decides whether a command may open the warehouse, names the files its run claims, and works out
// from dbt's output whether a held file stopped it. Both file lists resolve the profile from the
// command's flags first and the project second; one covers every output of the profile, the other
// a single target. Failures to read the profile, the results or the log go to the debug log and
// leave a shorter answer instead of ending the run. DbtConsole holds back lines that look like a
// stop until its owner calls drop or flush, while stopped_on_held_file reads the results and the
// log for the cause.
const std::set<std::string> detail::NO_WAREHOUSE_VERBS = {
    "init",  "serve", "suite", "kill", "vetmark", "config-fix", "clean-bak-files",
    "parse", "ls",    "list",  "deps", "clean"};

// Anything not listed counts as opening the warehouse, so an unknown verb errs towards claiming.
// "docs" depends on its second word: {"docs", "serve"} gives false, while {"docs", "generate"} or
// "docs" alone gives true.
bool detail::opens_warehouse(const std::vector<std::string>& args) {
  if (args.empty() || NO_WAREHOUSE_VERBS.count(args[0]) != 0) return false;
  return !(args[0] == "docs" && args.size() > 1 && args[1] == "serve");
}

// Starts from the project's own lock files and adds one for each file-backed output of the
// profile, whichever target the command names.
std::vector<std::string> detail::warehouse_lock_files(const std::string& project_dir,
                                                      const std::vector<std::string>& args) {
  const auto logger = log::get("qel.cli.main");
  std::vector<std::string> out = yieldlock::lock_files(project_dir);
  try {
    std::optional<std::string> profiles_dir = spanworks::profiles_dir(args);
    // An empty directory value counts as no flag, so the resolver below applies its own choice.
    if (profiles_dir && profiles_dir->empty()) profiles_dir.reset();
    std::string profile = spanworks::flag(args, {"--profile"}).value_or("");
    if (profile.empty()) profile = spanworks::profile_name(project_dir);
    const integration::linkwright::Linkwright mapper(
        paths::dirname(utils::siteprefs::resolve_profiles_path(project_dir, profiles_dir)));
    const Value& outputs = member(member(mapper.profiles(), profile), "outputs");
    if (outputs.is_object()) {
      for (const auto& [name, output] : outputs.items()) {
        // Caught per output, so one that cannot be mapped costs only its own file and the loop
        // goes on to the rest.
        try {
          const auto file =
              federation::haulwright::Haulwright::file_database_of(mapper.map_to_sling_url(profile, name).url);
          if (file && !file->path.empty() && file->path != ":memory:")
            out.push_back(yieldlock::lock_file(project_dir, file->path));
        } catch (const std::exception& e) {
          logger->debug("output {} left out of the files this run claims: {}", name, e.what());
        }
      }
    }
  } catch (const std::exception& e) {
    logger->debug("the profile's files were not read for this run's claim: {}", e.what());
  }
  // std::unique removes only adjacent repeats, so the sort must come first. Two outputs on one
  // file then yield one entry, and the order no longer depends on the profile's.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Returns database paths, not lock files, for the one target dbt runs on: its own file first, then
// those it attaches. A target that is not a file, or is in memory, gives an empty list without
// looking at attachments.
std::vector<std::string> detail::dbt_target_files(const std::string& project_dir,
                                                  const std::vector<std::string>& args) {
  const auto logger = log::get("qel.cli.main");
  std::vector<std::string> out;
  try {
    std::optional<std::string> profiles_dir = spanworks::profiles_dir(args);
    if (profiles_dir && profiles_dir->empty()) profiles_dir.reset();
    std::string profile = spanworks::flag(args, {"--profile"}).value_or("");
    if (profile.empty()) profile = spanworks::profile_name(project_dir);
    std::string target = spanworks::flag(args, {"--target", "-t"}).value_or("");
    if (target.empty()) target = utils::siteprefs::default_target(project_dir, profiles_dir, profile).value_or("");
    if (target.empty()) return out;
    const integration::linkwright::Linkwright mapper(
        paths::dirname(utils::siteprefs::resolve_profiles_path(project_dir, profiles_dir)));
    const auto file =
        federation::haulwright::Haulwright::file_database_of(mapper.map_to_sling_url(profile, target).url);
    if (!file || file->path.empty() || file->path == ":memory:") return out;
    // Added before the attachments are read: should that throw, the target's own file is still
    // returned.
    out.push_back(file->path);
    for (const auto& attached : mapper.attachments(profile, target)) out.push_back(attached.second);
  } catch (const std::exception& e) {
    logger->debug("dbt's run takes no turn of its target's files: {}", e.what());
  }
  return out;
}

std::string detail::dbt_log_file(const std::vector<std::string>& args) {
  return paths::join(
      utils::siteprefs::dbt_log_path(spanworks::project_dir(args), spanworks::flag(args, {"--log-path"})), "dbt.log");
}

// A missing or unreadable log counts as 0 bytes, and 0 as `log_from` makes stopped_on_held_file
// read the whole log.
std::uintmax_t detail::log_size(const std::string& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

// Absent means either that dbt built something or that no refusal was found. The two sources have
// separate handlers, so unreadable results still leave the log to search.
std::optional<std::string> detail::stopped_on_held_file(const std::vector<std::string>& args, const std::string& token,
                                                        std::uintmax_t log_from) {
  const auto logger = log::get("qel.cli.main");
  std::string words;
  try {
    // Results of its own with a node that succeeded, of a command that builds: dbt built something,
    // and the run goes on as run. Another command's successes (the nodes docs generate compiled, a
    // show's preview) changed nothing that a start anew would make twice.
    static const std::set<std::string> BUILDS = {"run", "build", "snapshot", "seed", "clone"};
    const bool builds = !args.empty() && BUILDS.count(args.front()) != 0;
    const std::string results_path = paths::join(dbt_target_path(args), "run_results.json");
    if (const auto text = files::try_read_regular_text(results_path, files::MAX_LARGE_FILE_BYTES)) {
      const Value results = parse_json(*text);
      // The folder may still hold an earlier command's results; only those carrying this run's
      // token count.
      if (value_text(member(member(member(results, "metadata"), "env"), RUN_TOKEN_KEY)) == token) {
        for (const auto& r : member(results, "results")) {
          if (builds && value_text(member(r, "status")) == "success") return std::nullopt;
          words += value_text(member(r, "message")) + "\n";
        }
      }
    }
  } catch (const std::exception& e) {
    logger->debug("dbt's results were not read for what stopped it: {}", e.what());
  }
  try {
    const std::string log = dbt_log_file(args);
    if (const auto text = files::try_read_regular_text(log, files::MAX_LARGE_FILE_BYTES)) {
      // A log that rotated while dbt ran starts anew: all of it is dbt's.
      words += text->size() >= log_from ? text->substr(log_from) : *text;
    }
  } catch (const std::exception& e) {
    logger->debug("dbt's log was not read for what stopped it: {}", e.what());
  }
  return federation::haulwright::file_lock_refusal(words);
}

// The callbacks keep a bare `this`, so the console must outlive the process run with these
// options.
void detail::DbtConsole::attach(process::Options& opts) {
  opts.out = process::Output::Capture;
  opts.err = process::Output::Capture;
  opts.on_out_line = [this](std::string_view l) { line(l, false); };
  opts.on_err_line = [this](std::string_view l) { line(l, true); };
}

// Both streams' callbacks come here, and the lock keeps their lines whole and the held list
// consistent.
void detail::DbtConsole::line(std::string_view text, bool to_stderr) {
  std::lock_guard lock(mutex_);
  // Sticky: after this marker, every later line of either stream is held until drop or flush. A
  // refusal line alone holds only itself, so lines after it may be printed before it.
  stopping_ = stopping_ || text.find("Encountered an error:") != std::string_view::npos;
  if (stopping_ || federation::haulwright::file_lock_refusal(text)) {
    // Copied because the view is only lent for the callback, while the line is kept until drop or
    // flush.
    kept_.emplace_back(to_stderr, std::string(text));
    return;
  }
  (to_stderr ? std::cerr : std::cout) << text << '\n' << std::flush;
}

// Discards the held lines unprinted and clears the stop mark, so the next lines pass through
// again.
void detail::DbtConsole::drop() {
  std::lock_guard lock(mutex_);
  kept_.clear();
  stopping_ = false;
}

// Prints the held lines in arrival order, each to the stream it came from, then resets as drop
// does.
void detail::DbtConsole::flush() {
  std::lock_guard lock(mutex_);
  for (const auto& [to_stderr, text] : kept_) (to_stderr ? std::cerr : std::cout) << text << '\n';
  std::cout << std::flush;
  kept_.clear();
  stopping_ = false;
}

}  // namespace qel::cli::main
