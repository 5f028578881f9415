/*
 * Holds the help texts of the dbt-style verbs and turns them into one printed page per command.
 * render resolves an alias, finds the verb's entry in VERBS and joins its parts with the common
 * options; show prints that page. listed_options goes the other way and reads the rendered page
 * back into option names and whether each takes a value, so the layout of the texts is data as
 * well as prose. The tables are built on first use and handed out as const references. wants_help
 * stands apart and only scans an argument list.
 */
#include "qel/cli/relayaid.hpp"

#include <iostream>

#include "qel/core/text.hpp"

namespace qel::cli::relayaid {

// Each entry pairs a verb with its summary, its body, its example lines and the text of its own
// options, in that order. Option lines have to start with four spaces and a dash, and their
// descriptions have to sit further right, because listed_options recognises an entry by that
// column alone. An empty options text, as for `retry`, makes render leave the section out.
const std::vector<std::pair<std::string, HelpEntry>>& VERBS() {
  // Initialised once, on the first call, and safely so when threads race for it. The table is
  // const, so pointers into it, such as the one render takes, stay good while it lives. The QEL
  // delimiter lets the texts hold quotes and closing parentheses, as in `--inline "select 1"`;
  // only a parenthesis followed by QEL and a quote ends one.
  static const std::vector<std::pair<std::string, HelpEntry>> table = {
      {"retry",
       {R"QEL(Re-run only the nodes that failed in the previous run)QEL",
        R"QEL(Picks up where the last run stopped: nodes that failed (and everything
skipped downstream of them) run again; nodes that already passed are
left alone. Fix the failing model first, then retry — the run's own
state file (target/run_results.json) remembers what failed.

The retry goes through qel's own dispatcher, so a federation model
(f_table / f_incremental, or one fed from a foreign source) retries on
the federation lane it ran on — never on the default adapter alone.
In this build `qel run` hands f_table and f_incremental models to the
engine, which has no such materialization, so their retry fails as their
run did.)QEL",
        {R"QEL(qel retry                         # re-run last run's failures)QEL",
         R"QEL(qel retry --project-dir app       # from outside the project)QEL"},
        std::string()}},
      {"test",
       {R"QEL(Run the tests defined in your project)QEL",
        R"QEL(Runs tests against data in models that are already built — so this is
what you run AFTER `qel run`. Federated models are tested where they
landed, on the target that materialized them, and a test of a source on
another connection (meta.connection) runs on that source's own engine,
through the federation lane. `qel build` runs its tests on the default
target only, where such a source is not: run those with `qel test`.)QEL",
        {R"QEL(qel test                          # every test in the project)QEL",
         R"QEL(qel test --select orders          # just this model's tests)QEL",
         R"QEL(qel test --store-failures         # keep the failing rows)QEL"},
        R"QEL(    --store-failures    Store test results (the failing rows) in the
                        database, so you can query what went wrong.)QEL"}},
      {"compile",
       {R"QEL(Compile models to executable SQL without running them)QEL",
        R"QEL(Generates executable SQL from your source, model, test, and analysis
files and writes it to the target/ directory. Nothing touches a
warehouse — this is the fastest way to see what QEL would actually
send, in each target's own dialect.)QEL",
        {R"QEL(qel compile                       # compile the whole project)QEL",
         R"QEL(qel compile --select orders       # one model)QEL",
         R"QEL(qel compile --inline "select 1"   # an ad-hoc snippet)QEL"},
        R"QEL(    --inline TEXT       Compile the SQL given here instead of a file.
    --output [json|text]
                        Output format for the compiled result.
    --introspect / --no-introspect
                        Whether to run introspective queries while
                        compiling.
    --empty / --no-empty
                        Compile against zero rows — a schema-only dry
                        run that is cheap on big tables.
    -f, --full-refresh  Treat incremental models as full rebuilds.)QEL"}},
      {"clean",
       {R"QEL(Remove the project's build artifacts)QEL",
        R"QEL(Deletes every folder in the project's clean-targets list — usually
target/ and dbt_packages/. QEL's own state in .qel/ (the journal, the
materialization ledger, the metadata store) is left as it is.

This command is about PROJECT ASSETS, never about data. Your warehouse
is untouched, and so is the incremental state in the DuckDB cache —
only `qel run --full-refresh` and `qel build --full-refresh` touch
that.)QEL",
        {R"QEL(qel clean                         # target/ and dbt_packages/)QEL",
         R"QEL(qel clean --clean-project-files-only)QEL"},
        R"QEL(    --clean-project-files-only / --no-clean-project-files-only
                        Restrict the sweep to files inside the project.)QEL"}},
      {"ls",
       {R"QEL(List the resources in your project)QEL",
        R"QEL(Resolves your selection exactly as a run would, then prints what it
matched instead of executing it. This is the safe way to check a
`--select` expression before you spend a warehouse on it.

`qel list` is the same command.)QEL",
        {R"QEL(qel ls                            # everything)QEL",
         R"QEL(qel ls --select orders+           # a model and its children)QEL",
         R"QEL(qel ls --resource-type model --output json)QEL"},
        R"QEL(    --output [name|path|selector|json]
                        How to print each matched resource.
    --output-keys TUPLE
                        With --output json, which keys to include.)QEL"}},
      {"snapshot",
       {R"QEL(Capture slowly-changing dimensions)QEL",
        R"QEL(Executes the snapshots defined in your project, recording how selected
rows change over time.)QEL",
        {R"QEL(qel snapshot)QEL", R"QEL(qel snapshot --select customers_snapshot)QEL"},
        R"QEL(    --empty / --no-empty
                        Run against zero rows — a schema-only dry run.)QEL"}},
      {"source",
       {R"QEL(Work with your project's sources)QEL",
        R"QEL(Manages the sources your project reads from.

    qel source freshness    Check how stale each source is, against the
                            freshness thresholds declared in your yml.
                            A source declared on a non-default connection
                            (meta.connection) is measured on THAT engine
                            and lands in target/sources.json with the rest.

Related: the assistant of `qel serve` (Chat with Ozmer) walks a
connection's information schema — or a bucket's data files — with its
generate_sources tool and proposes the sources.yml for you to APPLY.)QEL",
        {R"QEL(qel source freshness)QEL", R"QEL(qel source freshness --select source:raw)QEL"},
        R"QEL(    -o, --output PATH   Where source freshness writes its results,
                        instead of sources.json in the target path.)QEL"}},
      {"show",
       {R"QEL(Preview the results of a model or an inline query)QEL",
        R"QEL(Compiles a named resource or an inline query, RUNS it, and prints a
preview of the rows that came back. Nothing is materialized — this is a
look, not a build.

Every preview is qel's own query, wrapped by qel on the engine the node
lives on (TOP, FETCH FIRST or LIMIT as the engine spells it): a
default-target node is compiled by the engine and run by qel on the default
target; a federation model is read from where it LANDED — the relation
on its own engine (the direct path included). An inline query over
federated refs runs on their engine; one that spans engines is refused
by name — that is an f_table's job, and this build runs no f_table.)QEL",
        {R"QEL(qel show --select orders          # preview a model)QEL", R"QEL(qel show --inline "select 1 as n")QEL",
         R"QEL(qel show --select orders --limit 20)QEL"},
        R"QEL(    --inline TEXT       Show the results of this SQL instead of a file.
    --limit INTEGER     How many rows to preview (-1 for no limit).
    --output [json|text]
                        Output format for the preview.
    --introspect / --no-introspect
                        Whether to run introspective queries.
    -f, --full-refresh  Treat incremental models as full rebuilds.)QEL"}},
      {"clone",
       {R"QEL(Clone the relations of a prior state into this target)QEL",
        R"QEL(Given a --state manifest, creates the selected relations in the current
target's schema without rebuilding them: a zero-copy clone where the
engine has one (Databricks, Snowflake, BigQuery), a pointer view
elsewhere.

Federation models are NOT cloned and are named up front: each lives on
its own engine, and a clone made on the default adapter would point at a
relation that is not there. This build cannot land one: `qel run` hands
f_table and f_incremental models to the engine, which has no such
materialization.)QEL",
        {R"QEL(qel clone --state prod-artifacts --select orders+)QEL", R"QEL(qel clone --state target --target ci)QEL"},
        R"QEL(    --state PATH        The artifacts directory holding the manifest to
                        clone from (required).
    --resource-type     Restrict the clone to a resource type.
    -f, --full-refresh  Drop and re-create clones that already exist.)QEL"}},
      {"docs",
       {R"QEL(Build the project's documentation catalog)QEL",
        R"QEL(    qel docs generate       Build the catalog for this project.

The catalog is SERVED by the suite, not by this command: run
`qel serve` and open /catalog. There is one server per project and
every app is a path under it, so there is no separate docs port to
remember.)QEL",
        {R"QEL(qel docs generate)QEL", R"QEL(qel serve                         # then open /catalog)QEL"},
        R"QEL(    --no-compile        Build the catalog without recompiling first.
    --static            Emit a single self-contained HTML file.)QEL"}},
      {"run",
       {R"QEL(Build the project's models on the default target)QEL",
        R"QEL(Builds the selected models, each after what it depends on, on the
default target (or --target). The engine does the work; QEL journals
the run under .qel/executions/ and records what it landed in the
materialization ledger, which `qel retract` reads.

What it cannot do in this build:
- f_table and f_incremental models (QEL's federation materializations)
  do not run: the engine has no such materialization and reports each
  one as an error. `qel compile` and `qel vetmark` work on them.)QEL",
        {R"QEL(qel run                           # every model of the project)QEL",
         R"QEL(qel run --select orders+          # a model and everything after it)QEL",
         R"QEL(qel run --full-refresh            # rebuild incremental models)QEL"},
        R"QEL(    -f, --full-refresh  Treat incremental models as full rebuilds.
    --empty / --no-empty
                        Run against zero rows — a schema-only dry run.)QEL"}},
      {"build",
       {R"QEL(Seed, run, snapshot and test the project in the order of its DAG)QEL",
        R"QEL(Loads the seeds, builds the models and snapshots and runs the tests of
your selection, each after what it depends on, on the default target.
The engine does all of it; QEL journals the run under .qel/executions/.

What it cannot do in this build:
- f_table and f_incremental models (QEL's federation materializations)
  do not run: the engine has no such materialization and reports each
  one as an error. `qel compile` and `qel vetmark` work on them, and
  `qel show` and `qel test` read them once they have landed by other
  means.
- a data test of a source on another connection (meta.connection) runs
  on the default target, where that source is not, and fails there.
  `qel test` runs such tests on the source's own engine, through the
  federation lane: build with --exclude-resource-type test, then run
  `qel test`.)QEL",
        {R"QEL(qel build                         # the whole project, in DAG order)QEL",
         R"QEL(qel build --select orders+        # a model and everything after it)QEL",
         R"QEL(qel build --exclude-resource-type test)QEL"},
        R"QEL(    -f, --full-refresh  Treat incremental models as full rebuilds.
    --store-failures    Store test results (the failing rows) in the
                        database, so you can query what went wrong.
    --empty / --no-empty
                        Run against zero rows — a schema-only dry run.)QEL"}},
  };
  return table;
}

// Pairs run from the alias to the verb it stands for. The second word has to be a name in VERBS,
// or render finds no entry for the alias.
const std::vector<std::pair<std::string, std::string>>& ALIASES() {
  static const std::vector<std::pair<std::string, std::string>> table = {{"list", "ls"}};
  return table;
}

// The words that render can answer, derived from the two tables so that a new verb or alias is
// included without a second list to keep in step.
const std::set<std::string>& HELP_VERBS() {
  // The lambda is called on the spot, which lets the set be filled by loops and still be const. It
  // runs once, on the first call, and builds both tables if nothing has used them yet.
  static const std::set<std::string> words = [] {
    std::set<std::string> out;
    for (const auto& [verb, entry] : VERBS()) out.insert(verb);
    // The alias itself goes in, not its verb, so "list" stands beside "ls" in the set.
    for (const auto& [alias, verb] : ALIASES()) out.insert(alias);
    return out;
  }();
  return words;
}

// The options every dbt verb takes, as the help prints them.
constexpr const char* COMMON_OPTIONS_TEXT = R"QEL(SELECTING WHAT RUNS:
    -s, -m, --select, --models, --model TUPLE
                        Specify the nodes to include.
    --exclude TUPLE     Specify the nodes to exclude.
    --selector TEXT     The selector name to use, as defined in
                        selectors.yml
    --resource-types, --resource-type TYPE
                        Restrict the run to these resource types.
    --exclude-resource-types, --exclude-resource-type TYPE
                        Leave these resource types out.
    --indirect-selection [eager|cautious|buildable|empty]
                        Choose which tests to select that are adjacent
                        to selected resources. Eager is most inclusive,
                        cautious is most exclusive, buildable is in
                        between, and empty includes no tests at all.

PROJECT AND TARGET:
    --project-dir PATH  Which directory to look in for dbt_project.yml.
                        Default is the current working directory and its
                        parents.
    --profiles-dir PATH Which directory to look in for profiles.yml. If
                        not set, $DBT_PROFILES_DIR alone; else the project
                        directory, the current directory, then ~/.dbt/
    --profile TEXT      Which existing profile to load. Overrides the
                        profile named in dbt_project.yml, and with it
                        every connection of the run.
    -t, --target TEXT   Which target to load for the given profile.
                        Overrides the target named in profiles.yml.
    --target-path PATH  Where compiled files and artifacts go. Overrides
                        DBT_TARGET_PATH and the target-path in
                        dbt_project.yml.
    --vars YAML         Project variables as a YAML mapping, such as
                        '{my_var: 1}'. They override the vars of
                        dbt_project.yml.

EXECUTION:
    --threads INTEGER   How many nodes may run at once. Overrides the
                        threads of the target in profiles.yml;
                        federation transfers take the same cap.
    -x, --fail-fast / --no-fail-fast
                        Stop at the first failure instead of carrying on
                        with the nodes that do not depend on it.
    --cache-selected-only / --no-cache-selected-only
                        At the start of a run, cache the metadata of the
                        selected resources only, not of every schema.
    --populate-cache / --no-populate-cache
                        At the start of a run, read the relations that
                        already exist into the engine's cache.

STATE AND DEFERRAL:
    --state DIRECTORY   The directory of artifacts from an earlier run,
                        compared against for state: selectors. Its
                        manifest.json is the one that is read.
    --defer / --no-defer
                        Resolve references to unselected nodes against
                        the --state artifacts when they are not built in
                        this target.
    --defer-state DIRECTORY
                        Read deferred references from this directory
                        instead of the --state one.
    --favor-state / --no-favor-state
                        With --defer, take the --state relation even
                        when the node exists in this target.
    --maximum-seed-size-mib INTEGER
                        Seeds larger than this many MiB are compared by
                        their path only, not by their content.

OUTPUT AND LOGGING:
    -q, --quiet / --no-quiet
                        Print errors only, and what --print asks for.
                        Status lines and the run's summary are left out.
    --print / --no-print
                        Whether print() in the project's code writes to
                        the console. On unless turned off here.
    --printer-width INTEGER
                        The width of the console lines, in characters,
                        that the dotted status lines are padded to.
    --use-colors / --no-use-colors
                        Colour the console output. Colours are on unless
                        turned off here.
    --use-colors-file / --no-use-colors-file
                        Colour the lines written to the log file.
                        Colours are on unless turned off here.
    --log-format [text|debug|json|default]
                        The format of the console's log lines. json
                        writes one object per line.
    --log-format-file [text|debug|json|default]
                        The format of the log file's lines. debug, the
                        default, adds the time and thread of each line.
    --log-level [debug|info|warn|error|none]
                        The least level of event shown on the console.
                        none shows nothing at all.
    --log-level-file [debug|info|warn|error|none]
                        The least level of event written to the log
                        file. The default is debug.
    --log-path PATH     Where the log file goes. Overrides DBT_LOG_PATH;
                        the default is logs/ in the project.
    --log-cache-events / --no-log-cache-events
                        Also log the engine's relation cache events.
                        Very verbose: meant for tracking down a cache
                        fault.
    -d, --debug / --no-debug
                        Show debug events on the console: every query
                        the engine sends and how long it took.
    -r, --record-timing-info PATH
                        Write a profile of where the run spent its time
                        to this file, for a profiler to read.

PARSING:
    --partial-parse / --no-partial-parse
                        Re-parse only the files that changed since the
                        last parse. On unless turned off.
    --static-parser / --no-static-parser
                        Read simple models without rendering them, for a
                        faster parse. On unless turned off here.
    --use-experimental-parser / --no-use-experimental-parser
                        Try the experimental parser on every model. Off
                        unless turned on here.
    --use-v2-parser / --no-use-v2-parser
                        Delegate parsing to the fusion parser instead of
                        the standard parser.

WARNINGS AND CHECKS:
    --warn-error        Turn every warning into an error, so that a run
                        with warnings fails.
    --warn-error-options WARNERROROPTIONSTYPE
                        Turn only the warnings named here into errors,
                        as a mapping of include and exclude lists.
    --show-all-deprecations / --no-show-all-deprecations
                        Show every deprecation warning, not just the
                        first of each kind.
    --version-check / --no-version-check
                        Ensure the installed engine version matches the
                        require-dbt-version specified in dbt_project.yml
                        (if any). Otherwise, allow them to differ.
    --hints-enabled / --no-hints-enabled
                        Print hints about the next steps after a
                        command. On unless turned off here.

ARTIFACTS:
    --write-json / --no-write-json
                        Write the run's artifacts (manifest.json,
                        run_results.json) to the target path. On unless
                        turned off: `qel retry` reads them.
    --upload-to-artifacts-ingest-api / --no-upload-to-artifacts-ingest-api
                        Upload the run's artifacts to a hosted artifacts
                        service. Off unless asked for.
    --send-anonymous-usage-stats / --no-send-anonymous-usage-stats
                        The engine's own anonymous usage statistics. QEL
                        turns these OFF for you at `qel init`, so QEL's
                        disclosed telemetry is the only channel that
                        ever leaves your machine.

    -h, --help          Show this message and exit.)QEL";

// render adds this block to the page of each verb, so an option written here is also reported by
// listed_options for all of them. The same column layout applies as for a verb's own options. The
// text ends without a line break; render supplies it.
const std::string& COMMON_OPTIONS() {
  // Copies the literal into a string once; later calls return the same object.
  static const std::string block = COMMON_OPTIONS_TEXT;
  return block;
}

// The first deciding word wins, reading from the left: {"--select", "orders", "-h"} asks for help,
// while {"--", "--help"} does not. An empty list gives false.
bool wants_help(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    // Everything after "--" is the user's data for dbt.
    if (a == "--") return false;
    // Words are compared whole, so "--help=x" or "-hq" does not count. The scan does not know
    // which options take values, so a "-h" standing in the place of a value counts too.
    if (a == "--help" || a == "-h") return true;
  }
  return false;
}

// Keeps two names apart: `command` is what the user typed and is what the page shows, while `verb`
// is the name the table is searched for. Names are matched exactly, so "Run" is unknown.
std::optional<std::string> render(const std::string& command) {
  std::string verb = command;
  for (const auto& [alias, target] : ALIASES()) {
    // Compares with the typed command and not with `verb`, so an alias is resolved one step only:
    // "list" becomes "ls", and an alias of an alias would not be followed. A command that is no
    // alias keeps its own name.
    if (alias == command) verb = target;
  }
  // Points into the static table instead of copying the long texts. The loop does not stop at a
  // match, so if a verb were listed twice, the later entry would be used.
  const HelpEntry* entry = nullptr;
  for (const auto& [name, e] : VERBS()) {
    if (name == verb) entry = &e;
  }
  // Leaves before any text is built. show turns this into status 1 and listed_options into an
  // empty list.
  if (entry == nullptr) return std::nullopt;

  // One element may hold many lines, as the body does; an empty element becomes a blank line once
  // they are joined.
  std::vector<std::string> lines;
  // The typed name is shown, so `qel list --help` says "usage: qel list [OPTIONS]" although the
  // text is that of `ls`.
  lines.push_back("usage: qel " + command + " [OPTIONS]");
  lines.emplace_back();
  lines.push_back("QEL " + command + " — " + entry->summary);
  lines.emplace_back();
  // listed_options scans this part too. Its bullets are not taken for options because their dash
  // stands in the first column, and the indented `qel docs generate` is not because no dash
  // follows the four spaces.
  lines.push_back(entry->body);
  lines.emplace_back();
  if (!entry->examples.empty()) {
    lines.emplace_back("EXAMPLES:");
    // The indent puts an example at the very column where an option would start. The examples
    // begin with "qel", which keeps them from being read as options; one that began with a dash
    // would be listed as an option.
    for (const auto& ex : entry->examples) lines.push_back("    " + ex);
    lines.emplace_back();
  }
  // Covers options that are unset as well as those set to an empty text; either way the heading is
  // left out too, so no bare title is printed.
  if (entry->options && !entry->options->empty()) {
    // The typed name again: `ls` gives "OPTIONS FOR LS:" and `list` gives "OPTIONS FOR LIST:".
    lines.push_back("OPTIONS FOR " + text::upper(command) + ":");
    lines.push_back(*entry->options);
    lines.emplace_back();
  }
  // The common block comes after the verb's own options, which fixes the order of listed_options
  // as well.
  lines.push_back(COMMON_OPTIONS());
  // This last empty element makes the page end in a line break.
  lines.emplace_back();
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The break goes before each element but the first, so {"a", "", "b"} joins to a, a blank line
    // and b, with nothing added after the last.
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// Returns an exit status. For an unknown command it is 1 and nothing is printed, so telling the
// user is left to the caller.
int show(const std::string& command) {
  auto text = render(command);
  if (!text) return 1;
  // The page already ends in a line break, so this one leaves a blank line below it. The flush
  // pushes the text out before the status is returned.
  std::cout << *text << "\n" << std::flush;
  return 0;
}

// Reads the options from the rendered page, so the help stays the single source and a changed text
// changes this list with it. The names come back with their dashes.
std::vector<ListedOption> listed_options(const std::string& command) {
  std::vector<ListedOption> out;
  const auto text = render(command);
  // Pages that exist carry the common options, so an empty result means that the command is
  // unknown.
  if (!text) return out;
  // The whole page is scanned, with its title, body and examples, and not just the option
  // sections; the column test below is what tells the entries apart.
  for (const auto& line : text::splitlines(*text)) {
    // An entry starts at the fourth column with its first name; its description follows the
    // names and their value, in words that are neither.
    if (line.size() < 5 || line.compare(0, 4, "    ") != 0 || line[4] != '-') continue;
    // The line has a dash at index 4 after four spaces, so its first word is a name and the entry
    // gets at least one. Wrapped description lines have a space at that index and never get this
    // far.
    ListedOption entry;
    // Takes names until the first word that is not one. "-s, -m, --select, --models, --model
    // TUPLE" yields five names, and TUPLE then decides that a value is taken.
    for (const auto& word : text::split_ws(line)) {
      // The slash separates an on/off pair, so "--empty / --no-empty" becomes one entry with two
      // names.
      if (word == "/") continue;
      if (word[0] == '-') {
        // Drops the comma that separates spellings: "-q," is stored as "-q".
        entry.names.push_back(text::ends_with(word, ",") ? word.substr(0, word.size() - 1) : word);
        continue;
      }
      // A bracket opens a list of choices, as in "[json|text]", and so stands for a value.
      bool metavar = word[0] == '[';
      if (!metavar) {
        // Otherwise the word has to consist of capitals and digits throughout. TEXT passes, while
        // "Compile" fails at its second letter. A description that begins on the option's own line
        // must therefore not open with a word such as "SQL" or "A", which would be read as a
        // value.
        metavar = true;
        for (char c : word) metavar = metavar && ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
      }
      entry.takes_value = metavar;
      // The first word after the names has settled the question. Without this stop, later words of
      // the description would be tested too, and a dashed one would be added as a name.
      break;
    }
    // When the line ends right after its names, as "--defer / --no-defer" does, the loop never
    // sets takes_value and the entry keeps its initial setting. Entries are not merged: for
    // `clone`, --state stands in the verb's own options and in the common ones, so it is returned
    // twice.
    out.push_back(std::move(entry));
  }
  // The order is that of the page, the verb's own options ahead of the common ones.
  return out;
}

}  // namespace qel::cli::relayaid
