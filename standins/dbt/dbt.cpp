// A dbt of our own for machines without dbt: the subset of its command line that qel calls,
// printing lines in dbt's style. Unknown verbs fail the way dbt fails on a bad command.
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "qel/core/paths.hpp"
#include "qel/core/value.hpp"
#include "qel/core/yaml.hpp"
#include "qel/core/files.hpp"
#include "qel/utils/clock.hpp"
#include "qel/utils/siteprefs.hpp"

namespace {

const char* const VERSION = "1.8.0";

void say(const std::string& line) {
  std::cout << qel::utils::clock::stamp() << "  " << line << "\n";
}

std::optional<std::string> flag_value(const std::vector<std::string>& args, const std::string& name) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == name && i + 1 < args.size()) return args[i + 1];
    if (args[i].rfind(name + "=", 0) == 0) return args[i].substr(name.size() + 1);
  }
  return std::nullopt;
}

int debug(const std::vector<std::string>& args) {
  std::string project = flag_value(args, "--project-dir").value_or(".");
  say(std::string("Running with dbt=") + VERSION + " (qel stand-in)");
  std::string profiles = qel::utils::siteprefs::resolve_profiles_path(project, flag_value(args, "--profiles-dir"));
  say("Using profiles.yml file at " + profiles);
  say("Using dbt_project.yml file at " + qel::paths::join(project, "dbt_project.yml"));
  qel::Value proj = qel::utils::siteprefs::read_siteprefs(project);
  if (proj.empty()) {
    say("project file [ERROR not found]");
    return 1;
  }
  std::string profile = proj.value("profile", std::string());
  qel::Value prof;
  try {
    prof = qel::load_yaml(qel::files::read_text(profiles));
  } catch (const std::exception& e) {
    say(std::string("profiles.yml file [ERROR invalid]: ") + e.what());
    return 1;
  }
  if (!prof.is_object() || !prof.contains(profile) || !prof[profile].is_object()) {
    say("profiles.yml file [ERROR invalid]: profile '" + profile + "' not found");
    return 1;
  }
  const qel::Value& p = prof[profile];
  std::string target = flag_value(args, "--target").value_or(p.value("target", std::string()));
  if (!p.contains("outputs") || !p["outputs"].contains(target)) {
    say("profiles.yml file [ERROR invalid]: target '" + target + "' not found");
    return 1;
  }
  const qel::Value& out = p["outputs"][target];
  say("profiles.yml file [OK found and valid]");
  say("dbt_project.yml file [OK found and valid]");
  say("Connection:");
  for (const auto& [k, v] : out.items()) {
    if (k == "password" || k == "token") continue;
    say("  " + k + ": " + qel::text_form(v));
  }
  say("All checks passed!");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    std::cout << "Usage: dbt [OPTIONS] COMMAND [ARGS]...\n\n  qel's stand-in for dbt.\n";
    return args.empty() ? 2 : 0;
  }
  if (args[0] == "--version") {
    std::cout << "Core:\n  - installed: " << VERSION << " (qel stand-in)\n";
    return 0;
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "debug") return debug(rest);
  say("Encountered an error:");
  std::cout << "The qel stand-in for dbt does not implement '" << args[0] << "'\n";
  return 2;
}
