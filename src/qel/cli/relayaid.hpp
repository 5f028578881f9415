// qel's own help for the verbs it hands to dbt unchanged: the arguments still reach dbt as typed,
// so the help keeps dbt's option forms but says what qel does with the verb.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qel::cli::relayaid {

struct HelpEntry {
  std::string summary;                 // one line, no full stop
  std::string body;                    // no line break at the end
  std::vector<std::string> examples;   // two or three command lines
  std::optional<std::string> options;  // the verb's own option entries; empty or none: no part
};

// The eleven verbs with help, in their fixed order.
const std::vector<std::pair<std::string, HelpEntry>>& VERBS();
// Words typed for another verb's help ("list" is "ls").
const std::vector<std::pair<std::string, std::string>>& ALIASES();
// The twelve words that have help: the verbs and the aliases.
const std::set<std::string>& HELP_VERBS();
// The engine-wide option block every verb's help ends with (no final line break).
const std::string& COMMON_OPTIONS();

// Whether the arguments ask for help: an exact "-h" or "--help" before the first "--".
bool wants_help(const std::vector<std::string>& args);

// The whole help of the verb as typed, or none when the word has no help (case counts).
std::optional<std::string> render(const std::string& command);

// Prints the help followed by a line break and returns 0; 1 (nothing printed) without help.
int show(const std::string& command);

// One option entry of a verb's help: its names ("-s", "--select", "--no-introspect", ...) and
// whether it takes a value (the entry names one, such as TEXT or [json|text]).
struct ListedOption {
  std::vector<std::string> names;
  bool takes_value = false;
};
// The option entries the verb's help lists (its own, then the engine-wide ones), in order: what a
// verb that checks its arguments against its help accepts. Empty for a word without help.
std::vector<ListedOption> listed_options(const std::string& command);

}  // namespace qel::cli::relayaid
