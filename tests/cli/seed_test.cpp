#include "qel/cli/seed.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <atomic>

#include <chrono>
#include <thread>

#include "qel/core/args.hpp"
#include "qel/core/duck.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/text.hpp"
#include "qel/core/threads.hpp"
#include "qel/core/yaml.hpp"
#include "qel/integration/linkwright.hpp"
#include "qel/metadata/store.hpp"
#include "qel/utils/environment.hpp"
#include "qel/utils/errors.hpp"
#include "qel/utils/materialization_ledger.hpp"
#include "support/testing.hpp"

namespace qel::cli::seed {
namespace {

using namespace detail;

using testing::EnvGuard;
using testing::TempDir;
using testing::write_file;

// A project with a DuckDB output in its own folder.
void write_project(const TempDir& dir, const std::string& dbt_project = "name: p\nprofile: p\n",
                   const std::string& profiles = "") {
  write_file(dir / "dbt_project.yml", dbt_project);
  // An empty `profiles` selects the built-in profile, so this helper cannot write an empty
  // profiles.yml. The built-in one gives the database by its full path in the temporary folder, so
  // it does not depend on the working directory.
  write_file(dir / "profiles.yml", profiles.empty()
                                       ? "p:\n  target: dev\n  outputs:\n    dev:\n      type: duckdb\n      path: " +
                                             (dir / "wh.duckdb") + "\n      schema: main\n"
                                       : profiles);
}

// Messages name the project folder with symbolic links resolved, and a temporary folder may be
// reached through one, so expected texts are built from the real path.
std::string paths_real(const std::string& p) { return paths::realpath(p); }

// Gives "" when the folder cannot be read; the later chdir back to "" then fails, and the
// assertion on it stops the test.
std::string abs_cwd() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? buf : "";
}

// ------------------------------------------------------------------------------------ set-up

TEST(SeedRunnerSetup, FailuresInOrderWithExactTexts) {
  TempDir dir;
  EnvGuard env;
  // The profiles lookup ends at HOME/.dbt, so HOME points into the temporary folder and
  // DBT_PROFILES_DIR is cleared. Otherwise a developer's own profiles.yml could answer the row
  // that expects none to be found.
  env.set("HOME", dir / "home");
  env.unset("DBT_PROFILES_DIR");
  const std::string real = paths_real(dir.path());
  struct Case {
    std::string dbt_project;  // "" = no file
    std::string profiles;     // "" = no file
    std::optional<std::string> target;
    std::string text;
  };
  const std::string prof_dev = "p:\n  target: dev\n  outputs:\n    dev:\n      type: duckdb\n      path: x.duckdb\n";
  // Rows with two faults fix the order of the checks. With both files missing, dbt_project.yml is
  // reported; with no `profile` key and no profiles.yml, the key is. An empty document counts as a
  // mapping without the key, while a list at the top is refused as no mapping. A `target` of 3 is
  // no name and counts as absent, and an unknown profile `q` gets the same text as a profile
  // without a target.
  const std::vector<Case> cases = {
      {"", prof_dev, std::nullopt, "No dbt_project.yml found in " + real},
      {"name: p\n", "", std::nullopt, "No 'profile' in " + real + "/dbt_project.yml"},
      {"", "", std::nullopt, "No dbt_project.yml found in " + real},
      {"\n", prof_dev, std::nullopt, "No 'profile' in " + real + "/dbt_project.yml"},
      {"profile: p\n", "", std::nullopt,
       "profiles.yml not found at " + (dir / "home") + "/.dbt/profiles.yml. Create it at " + (dir / "home") +
           "/.dbt/profiles.yml or set DBT_PROFILES_DIR."},
      {"profile: p\n", "p:\n  outputs: {}\n", std::nullopt, "No default target for profile 'p'"},
      {"profile: p\n", "p:\n  target: 3\n  outputs: {}\n", std::nullopt, "No default target for profile 'p'"},
      {"profile: p\n", "p:\n", std::nullopt, "No default target for profile 'p'"},
      {"profile: p\n", prof_dev, std::string("prod"),
       "Output 'prod' not found in project 'p'. Available: ['dev']. If 'prod' is a SOURCE name, that source is "
       "missing meta.connection — add it, naming a real profiles.yml output."},
      {"profile: q\n", prof_dev, std::nullopt, "No default target for profile 'q'"},
      {"- profile: p\n", prof_dev, std::nullopt, real + "/dbt_project.yml: the top level is not a mapping"},
      {"profile: p\n# J\xf6rg\n", prof_dev, std::nullopt, real + "/dbt_project.yml: not valid UTF-8 text"},
  };
  // The folder is shared by the rows, so both files are removed first; a "" in a row then really
  // means no file, not the one left by the row before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ::unlink((dir / "dbt_project.yml").c_str());
    ::unlink((dir / "profiles.yml").c_str());
    if (!c.dbt_project.empty()) write_file(dir / "dbt_project.yml", c.dbt_project);
    if (!c.profiles.empty()) write_file(dir / "profiles.yml", c.profiles);
    // "." is shown as the absolute folder.
    const std::string keep = abs_cwd();
    // The working directory belongs to the whole process. The throw is caught below so that the
    // chdir back runs before the texts are compared, and a mismatch does not leave later tests in
    // a folder that is about to go.
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    std::string got;
    try {
      SeedRunner r(".", std::nullopt, c.target);
      // Reached only when nothing was thrown; the comparison then fails with a readable word
      // instead of an empty string.
      got = "constructed";
    } catch (const SeedSetupError& e) {
      got = e.what();
    } catch (const integration::linkwright::LinkwrightError& e) {
      got = e.what();
    } catch (const qel::Error& e) {
      got = e.what();
    }
    ASSERT_EQ(::chdir(keep.c_str()), 0);
    EXPECT_EQ(got, c.text);
  }
}

// A qel_project.yml that is there but cannot be read is refused, naming it: its settings (whether
// telemetry is on among them) never fall back to their defaults in silence.
TEST(SeedRunnerSetup, AnUnreadableQelProjectFileIsRefused) {
  TempDir dir;
  write_project(dir, "profile: p\n");
  const std::string path = paths_real(dir.path()) + "/qel_project.yml";
  // The first text leaves a flow list open, which is a syntax error; the second is sound YAML but
  // for a byte in a comment that is not UTF-8. Both carry a readable `telemetry_enabled: false` on
  // the line before, the setting that must not be lost.
  const std::pair<const char*, const char*> cases[] = {
      {"telemetry_enabled: false\nsuite_port: [46100\n", ": "},
      {"telemetry_enabled: false\n# caf\xe9\n", ": not valid UTF-8 text"},
  };
  for (const auto& [text, why] : cases) {
    write_file(dir / "qel_project.yml", text);
    try {
      SeedRunner r(dir.path(), std::nullopt, std::nullopt);
      ADD_FAILURE() << text;
    } catch (const SeedSetupError& e) {
      // rfind with position 0 matches at the start or not at all, so this is a prefix test. What
      // follows the prefix is left open, since the syntax error's own wording comes after the ":
      // ".
      EXPECT_EQ(std::string(e.what()).rfind(path + why, 0), 0u) << e.what();
    }
  }
  // The same setting in a readable file is accepted, so the refusals above come from reading the
  // file and not from the key.
  write_file(dir / "qel_project.yml", "telemetry_enabled: false\n");
  EXPECT_NO_THROW(SeedRunner(dir.path(), std::nullopt, std::nullopt));
}

TEST(SeedRunnerSetup, ThreadsSchemaAndTarget) {
  TempDir dir;
  write_project(dir, "profile: p\n",
                "p:\n  outputs:\n    a:\n      type: duckdb\n      path: x.duckdb\n      threads: 6\n"
                "    b:\n      type: duckdb\n      path: y.duckdb\n      schema: ''\n");
  // --target given: a profile without `target` is fine.
  SeedRunner a(dir.path(), std::nullopt, std::string("a"), 0);
  // The thread count is taken from the argument, then the output's `threads`, then 4. Output `a`
  // has 6: an argument of 0 leaves 6, an argument of 3 wins over it, and output `b` has neither
  // and gets 4.
  EXPECT_EQ(a.threads, 6);             // 0 counts as not given
  EXPECT_EQ(a.target_schema, "main");  // no schema key: the DuckDB adapter's own
  SeedRunner a2(dir.path(), std::nullopt, std::string("a"), 3);
  EXPECT_EQ(a2.threads, 3);
  SeedRunner b(dir.path(), dir.path(), std::string("b"));
  EXPECT_EQ(b.threads, 4);
  EXPECT_EQ(b.target_schema, "main");  // an empty one counts as not set
}

TEST(SeedRunnerSetup, LoadWorkersAreBoundedByTheSeedsAndTheMachine) {
  // The worker count is the smallest of the threads asked for, the number of seeds and four per
  // processor, but at least 1. On 8 processors the cap is 32: 65536 threads give 3 workers for 3
  // seeds and 32 for a million. No seeds still gives 1, not 0.
  const int cap = 4 * threads::cpu_count();
  struct Case {
    int load_threads;
    std::size_t seeds;
    int workers;
  };
  for (const auto& c : std::vector<Case>{{4, 8, std::min(4, cap)},
                                         {4, 2, 2},
                                         {1, 8, 1},
                                         {65536, 3, std::min(3, cap)},
                                         {65536, 1000000, cap},
                                         {4, 0, 1}}) {
    SCOPED_TRACE(std::to_string(c.load_threads) + " threads, " + std::to_string(c.seeds) + " seeds");
    EXPECT_EQ(SeedRunner::load_workers(c.load_threads, c.seeds), c.workers);
  }
}

// ------------------------------------------------------------------------------------ discovery

TEST(SeedDiscovery, OrderOverlapCaseAndRefusal) {
  TempDir dir;
  // `seeds/a` lies inside `seeds`, so x.csv is reachable by two of the paths and must be listed
  // once; `extra` does not exist and is passed over without an error.
  write_project(dir, "profile: p\nseed-paths: [seeds, seeds/a, extra]\n");
  write_file(dir / "seeds/a/x.csv", "i\n1\n");
  write_file(dir / "seeds/a-b.csv", "i\n1\n");
  write_file(dir / "seeds/DATA.CSV", "i\n1\n");
  write_file(dir / "seeds/notes.md", "x");
  write_file(dir / "seeds/schema.yml", "x");
  write_file(dir / "seeds/b.parquet", "");
  SeedRunner r(dir.path());
  const std::string s = r.project_dir + "/seeds/";
  // The order goes folder by folder: `a` comes before `a-b.csv`. Comparing whole paths as strings
  // would turn the two round, because '-' sorts before '/'. DATA.CSV is left out since the
  // extension is matched by case, and the .md and .yml files are skipped silently.
  EXPECT_EQ(r.discover_seeds(), (std::vector<std::string>{s + "a/x.csv", s + "a-b.csv", s + "b.parquet"}));

  // A spreadsheet is refused rather than skipped like notes.md, and it is found three folders
  // down, so the search has no shallow limit. The first call above passed, so this file alone
  // causes the refusal.
  write_file(dir / "seeds/a/deep/deeper/book.xlsx", "x");
  try {
    r.discover_seeds();
    FAIL() << "no refusal";
  } catch (const utils::errors::QELError& e) {
    EXPECT_EQ(e.code, "QEL004");
    EXPECT_NE(std::string(e.what()).find("seed file 'book.xlsx'"), std::string::npos) << e.what();
  }

  // A project without a seeds folder gives an empty list, not an error.
  TempDir none;
  write_project(none);
  EXPECT_TRUE(SeedRunner(none.path()).discover_seeds().empty());
}

TEST(SeedStatusLine, WidthInCodePoints) {
  const std::string line = SeedRunner::status_line("1 of 2 START", "seed file main.ü✅", "RUN");
  // ü takes two bytes and ✅ three, yet each counts as one here. Padding by bytes would leave this
  // line three short of 112.
  EXPECT_EQ(text::length(line), 112u);
  EXPECT_TRUE(text::ends_with(line, ". [RUN]"));
  const std::string longer = SeedRunner::status_line("1 of 2 START", std::string(200, 'x'), "RUN");
  EXPECT_NE(longer.find(std::string(200, 'x') + " . [RUN]"), std::string::npos);
  // A text too long to pad keeps one dot, and the line grows instead of being cut: 10 code points
  // ahead of the label, 13 for the label and its space, 201 for the text and its space, 3 for `.
  // [` and 4 for `RUN]`, 231 together.
  EXPECT_EQ(text::length(longer), 10 + 13 + 201 + 3 + 4u);
}

// ------------------------------------------------------------------------------------ selection

TEST(SeedSelection, PlainNamesInProcess) {
  // `orders` is there twice on purpose: the answer must name it once. The list is unsorted as
  // well, while the answers come back sorted.
  const std::vector<std::string> known = {"countries", "orders", "rates", "my-seed", "2024_rates", "orders"};
  using L = std::vector<std::string>;
  struct Case {
    OptList select, exclude;
    std::optional<L> answer;
  };
  // No answer (nullopt) and an empty list mean different things: nullopt says no selection was
  // made, the empty list says one was made and matched nothing. Blank tokens count as no
  // selection. One token may hold several names split by whitespace, an exclude alone starts from
  // the known names, and `Orders` does not match `orders`. A caller that mixed the two up would
  // load everything for a misspelt name.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt},
      {L{" ", ""}, L{"\t"}, std::nullopt},
      {L{"orders countries"}, std::nullopt, L{"countries", "orders"}},
      {L{"orders", "orders"}, std::nullopt, L{"orders"}},
      {std::nullopt, L{"rates"}, L{"2024_rates", "countries", "my-seed", "orders"}},
      {std::nullopt, L{"nosuch"}, L{"2024_rates", "countries", "my-seed", "orders", "rates"}},
      {L{"Orders"}, std::nullopt, L{}},
      {L{"orders nosuch"}, std::nullopt, L{"orders"}},
      {L{"2024_rates"}, std::nullopt, L{"2024_rates"}},
  };
  for (const auto& c : cases) {
    // The project folder does not exist, so these answers must come from `known` alone.
    auto got = resolve_seed_selection("/nonexistent", std::nullopt, c.select, c.exclude, known);
    EXPECT_EQ(got, c.answer);
  }
  // The debug line only when no select token is known.
  log::Capture cap;
  auto logger = log::get("qel.test.seed");
  resolve_seed_selection("/x", std::nullopt, L{"Orders b"}, std::nullopt, known, logger);
  resolve_seed_selection("/x", std::nullopt, L{"orders nosuch"}, std::nullopt, known, logger);
  EXPECT_EQ(cap.texts("qel.test.seed"), (L{"selection names no seeds: Orders, b"}));
}

// Gives a test a scripted dbt. `dbt` may be called again within a test to swap the script, and the
// environment guard covers the variable it sets.
class DbtScript : public ::testing::Test {
 protected:
  TempDir dir;
  EnvGuard env;
  std::shared_ptr<spdlog::logger> logger = log::get("qel.test.seed");
  // A dbt that records its arguments and runs `body`.
  void dbt(const std::string& body) {
    // Arguments are written one per line before `body` runs, so they are recorded even when the
    // body fails or replaces the shell. The file is overwritten on each run and holds the latest
    // call only.
    write_file(dir / "dbt.sh", "printf '%s\\n' \"$@\" > " + (dir / "argv.txt") + "\n" + body);
    // The variable holds a command with an argument, not just a path; running the script through
    // /bin/sh spares it the execute permission.
    env.set("QEL_DBT", "/bin/sh " + (dir / "dbt.sh"));
  }
};

TEST_F(DbtScript, RichSelectionAsksDbtAndReadsNames) {
  using L = std::vector<std::string>;
  const L known = {"countries", "orders", "my-seed", "7up"};
  dbt("printf '\\033[0m12:00:01  Running with dbt=1.8.0\\n\\033[32mcountries\\033[0m\\n  my-seed  \\n"
      "7up\\n1.8.0\\npackage_seed\\n\\n'\n");
  // `+orders` is a graph selector and not a name, so it cannot be matched in process and dbt is
  // run. `orders` itself is known but absent from the listing, and so absent from the answer:
  // dbt's list decides, not the token.
  auto got = resolve_seed_selection("/proj", std::string("/prof"), L{"+orders"}, L{"a b"}, known, logger);
  // Every listed name that is a seed, spelled as listed (a hyphen, a leading digit); package_seed
  // is no seed file here, and the log and version lines are no names.
  EXPECT_EQ(got, (L{"7up", "countries", "my-seed"}));
  // The single token "a b" reaches dbt as two arguments, split as on the in-process path.
  EXPECT_EQ(testing::read_file(dir / "argv.txt"),
            "ls\n--resource-type\nseed\n--output\nname\n--project-dir\n/proj\n--profiles-dir\n/prof\n"
            "--select\n+orders\n--exclude\na\nb\n");
  // An empty profiles folder is not passed.
  resolve_seed_selection("/proj", std::string(""), L{"my-seed"}, std::nullopt, known, logger);
  // The record was rewritten, so dbt was run for `my-seed` alone: a hyphen is enough to take a
  // name off the in-process path, while a leading digit as in `2024_rates` is not.
  EXPECT_EQ(testing::read_file(dir / "argv.txt"),
            "ls\n--resource-type\nseed\n--output\nname\n--project-dir\n/proj\n--select\nmy-seed\n");
}

TEST_F(DbtScript, FailedDbtFallsBackToExactNames) {
  using L = std::vector<std::string>;
  const L known = {"countries", "my-seed"};
  // dbt's own words say why, not a guess.
  dbt("printf '\\033[0m12:00:00  Encountered an error:\\nRuntime Error\\n  Could not find adapter type "
      "postgres!\\n\\n'\n"
      "exit 2\n");
  log::Capture cap;
  EXPECT_EQ(resolve_seed_selection("/p", std::nullopt, L{"my-seed +x"}, std::nullopt, known, logger), (L{"my-seed"}));
  // `+x` names no seed exactly, and the fallback answers with an empty list. Answering nullopt
  // instead would mean no selection and widen the run to all seeds.
  EXPECT_EQ(resolve_seed_selection("/p", std::nullopt, L{"+x"}, std::nullopt, known, logger), L{});
  // The reason is built from dbt's output: colour codes, the stamped "Encountered an error:" line
  // and blank lines go, and the two lines left are joined with ": ".
  EXPECT_EQ(cap.texts("qel.test.seed").at(0),
            "Could not resolve the selection exactly (dbt: Runtime Error: Could not find adapter type postgres!); "
            "matching seed names directly instead.");

  // Here the command cannot be started at all, so there is no dbt text to quote. The fallback is
  // the same, and only the start of the warning is fixed.
  env.set("QEL_DBT", dir / "no-such-dbt");
  log::Capture cap2;
  EXPECT_EQ(resolve_seed_selection("/p", std::nullopt, L{"my-seed"}, std::nullopt, known, logger), (L{"my-seed"}));
  ASSERT_EQ(cap2.texts("qel.test.seed").size(), 1u);
  EXPECT_TRUE(text::starts_with(cap2.texts("qel.test.seed")[0], "Could not resolve the selection exactly ("));
}

TEST_F(DbtScript, TimeOutOfDbtCommandsOnTheProcessClock) {
  using L = std::vector<std::string>;
  // `exec` replaces the shell with sleep, so the process that gets killed is the sleeping one and
  // no child of the shell is left behind. Its 30 seconds are real time, far longer than the test
  // needs to move the manual clock past the limit.
  dbt("exec sleep 30\n");
  auto clock = std::make_shared<threads::ManualClock>();
  threads::ScopedClock scoped(clock);
  log::Capture cap;
  std::optional<std::vector<std::string>> got;
  std::atomic<bool> done{false};
  // The call blocks until the timeout, so it runs on its own thread while this one moves the
  // clock.
  std::thread t([&] {
    got = resolve_seed_selection("/p", std::nullopt, L{"my-seed"}, std::nullopt, {"my-seed"}, logger);
    done = true;
  });
  // Waits until the call is sleeping on the manual clock. Advancing earlier could move the time
  // before the deadline was taken from it, and the steps below would then fall short of the limit.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // Stops one second short of the limit: with the 600 seconds named at the end, the clock has
  // moved 599. The short real pause gives a timeout that fires too early the chance to show in the
  // log; the next 5 seconds take it to 604.
  clock->advance(std::chrono::seconds(utils::environment::DBT_CAPTURE_TIMEOUT_S - 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(cap.texts("qel.test.seed").empty());
  clock->advance(std::chrono::seconds(5));
  // The kill grace also runs on this clock: keep it moving until the call returns (up to a minute of
  // real time on a loaded machine).
  for (int i = 0; i < 6000 && !done; ++i) {
    clock->advance(std::chrono::seconds(3));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // `got` is a plain optional written by the other thread, so it may be read only after the join;
  // `done` is atomic because the loop above polls it.
  t.join();
  EXPECT_EQ(got, (L{"my-seed"}));
  ASSERT_EQ(cap.texts("qel.test.seed").size(), 1u);
  EXPECT_NE(cap.texts("qel.test.seed")[0].find("timed out after 600 seconds"), std::string::npos);
}

// Which projects ask dbt about their seeds, and whether only dbt can say where they land: configs
// that move a seed or switch it off, or an override of dbt's naming macros, place it; configs that
// declare how its file reads and its columns land only shape it (qel reads those itself), in
// dbt_project.yml or properties YAML (under the folders dbt_project.yml names, old names included).
// A column named like a config is no config.
TEST(SeedPlacement, ConfigsThatPlaceOrShapeASeedAskDbt) {
  using C = SeedConfigs;
  // `project` is appended to a minimal dbt_project.yml, and an empty `file` means no further file.
  // Placing outranks Reading when both occur, as in the row with column types in the project and
  // an alias in models/props.yml. `data-paths` counts only while `seed-paths` is absent, which is
  // why the same data/_schema.yml gives Reading in one row and None in the next. Macros are looked
  // for by the three naming names, with or without the `{%-` dash, and `cents` is ignored.
  struct Case {
    std::string project, file, text;
    C want;
  } cases[] = {
      {"seeds:\n  p:\n    +column_types: {a: int}\n", "", "", C::Reading},
      {"seeds:\n  p:\n    +column_types: {schema: text, alias: int, enabled: int}\n", "", "", C::Reading},
      {"seeds:\n  p:\n    +persist_docs: {relation: true}\n", "", "", C::None},
      {"", "seeds/_schema.yml", "seeds:\n  - name: kunden\n    config: {delimiter: ';'}\n", C::Reading},
      {"", "seeds/_schema.yml", "seeds:\n  - name: kunden\n    config: {quote_columns: false}\n", C::Reading},
      {"data-paths: [data]\n", "data/_schema.yml", "seeds:\n  - name: k\n    config: {column_types: {a: text}}\n",
       C::Reading},
      {"seed-paths: [seeds]\ndata-paths: [data]\n", "data/_schema.yml",
       "seeds:\n  - name: k\n    config: {column_types: {a: text}}\n", C::None},
      {"seeds:\n  p:\n    raw:\n      +schema: raw\n", "", "", C::Placing},
      {"seeds:\n  p:\n    orders:\n      enabled: false\n", "", "", C::Placing},
      {"seeds:\n  p:\n    +column_types: {a: int}\n", "models/props.yml",
       "seeds:\n  - name: orders\n    config: {alias: sales}\n", C::Placing},
      {"", "seeds/props.yml", "version: 2\nseeds:\n  - name: orders\n    description: d\n", C::None},
      {"", "models/props.yaml", "version: 2\nseeds:\n  - name: orders\n    config: {alias: sales}\n", C::Placing},
      {"seeds:\n  p:\n    ref:\n      +database: Referensdata\n", "", "", C::Placing},
      {"", "macros/naming.sql", "{% macro generate_alias_name(custom_alias_name, node) %}x{% endmacro %}", C::Placing},
      {"", "macros/db.sql", "{% macro generate_database_name(name, node) %}x{% endmacro %}", C::Placing},
      {"", "macros/other.sql", "{% macro cents(c) %}{{ c }}{% endmacro %}", C::None},
      {"macro-paths: [lib]\n", "lib/n.sql", "{%- macro generate_schema_name(s, node) -%}x{%- endmacro %}", C::Placing},
  };
  for (const auto& c : cases) {
    // A new folder for each row, so a macro or properties file from one row cannot decide the
    // next.
    TempDir dir;
    write_file(dir / "dbt_project.yml", "name: p\nprofile: p\n" + c.project);
    if (!c.file.empty()) write_file(dir / c.file, c.text);
    const Value prefs = load_yaml(testing::read_file(dir / "dbt_project.yml"));
    EXPECT_EQ(seed_configs(dir.path(), prefs), c.want) << c.project << c.file;
  }
}

// A file dbt reads for configs that qel cannot read stops the run, naming it and why: what it says
// of a seed (an alias, `enabled: false`) would otherwise be missed, and dbt stops at it too.
TEST(SeedPlacement, AConfigFileThatCannotBeReadStopsTheRun) {
  struct Case {
    std::string file, text, why;
  } cases[] = {
      {"seeds/props.yml", "version: 2\nseeds:\n  - name: orders\n    config: {alias: sales\n", " at line "},
      {"seeds/props.yml", "version: 2\nseeds:\n  - name: orders\n    config:\n      enabled: false\n     x: [\n",
       " at line "},
      {"models/props.yml", "- just\n- a list\n", "its top level is not a mapping"},
      {"macros/naming.sql", "", "not a regular file"},  // a FIFO where the macro file should be
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    write_file(dir / "dbt_project.yml", "name: p\nprofile: p\n");
    // An empty text marks the FIFO row. Opening a FIFO for reading blocks until something writes
    // to it, so the kind of file has to be checked before it is opened; a plain read would hang
    // the test instead of failing it.
    if (c.text.empty()) {
      qel::paths::make_dirs(dir / "macros");
      ASSERT_EQ(::mkfifo((dir / c.file).c_str(), 0600), 0);
    } else {
      write_file(dir / c.file, c.text);
    }
    const Value prefs = load_yaml(testing::read_file(dir / "dbt_project.yml"));
    try {
      seed_configs(dir.path(), prefs);
      ADD_FAILURE() << "not refused";
    } catch (const SeedSetupError& e) {
      const std::string what = e.what();
      // The message gives the file relative to the project, followed by the reason in brackets.
      // The checks below keep the temporary folder's path and the YAML library's name out of what
      // the user reads.
      EXPECT_EQ(what.rfind("Nothing loaded: " + c.file + " cannot be read (", 0), 0u) << what;
      EXPECT_NE(what.find(c.why), std::string::npos) << what;
      EXPECT_EQ(what.find(dir.path()), std::string::npos) << what;  // the file is named once, as the project knows it
      EXPECT_EQ(what.find("yaml-cpp"), std::string::npos) << what;
    }
  }
}

// Builds an expected value for the comparisons below. The defaults stand for nothing declared: no
// column types, an empty delimiter, and quote_columns unset, which differs from false. The
// database is not a parameter; a test that expects one sets it afterwards.
SeedPlace place_of(const std::string& schema, const std::string& alias, const Value& types = Value::object(),
                   const std::string& delimiter = "", std::optional<bool> quote_columns = std::nullopt) {
  SeedPlace p;
  p.schema = schema;
  p.alias = alias;
  p.column_types = types;
  p.delimiter = delimiter;
  p.quote_columns = quote_columns;
  return p;
}

// dbt's answer, by the seed file's path (an empty list included), the seed's settings from the
// same answer's config; a dbt that fails is no answer.
TEST_F(DbtScript, SeedPlacesFromDbtLs) {
  dbt("echo '12:00:00  Running with dbt'\n"
      "echo '{\"name\": \"orders\", \"original_file_path\": \"seeds/orders.csv\", \"schema\": \"main_raw\", \"alias\": "
      "\"sales\", \"config\": {\"column_types\": {\"Plz\": \"varchar(500)\"}, \"delimiter\": \";\", "
      "\"quote_columns\": false, \"enabled\": true}}'\n"
      "echo '{\"name\": \"rates\", \"original_file_path\": \"seeds/sub/../rates.csv\", \"schema\": \"main\", "
      "\"config\": {\"column_types\": {}, \"delimiter\": \",\", \"quote_columns\": null}}'\n");
  std::string why;
  const auto got = dbt_seed_places("/proj", std::string("/prof"), "dev", why);
  ASSERT_TRUE(got.has_value()) << why;
  // The stamped log line is no JSON and is skipped. Keys are the project folder joined with the
  // file's path and normalised, so `seeds/sub/../rates.csv` becomes /proj/seeds/rates.csv. A row
  // without an alias takes its name, `rates`, and a null quote_columns stays unset. Column names
  // keep their case, as `Plz` shows.
  EXPECT_EQ(*got, (std::map<std::string, SeedPlace>{
                      {"/proj/seeds/orders.csv",
                       place_of("main_raw", "sales", Value::parse(R"j({"Plz": "varchar(500)"})j"), ";", false)},
                      {"/proj/seeds/rates.csv", place_of("main", "rates", Value::object(), ",")}}));
  EXPECT_EQ(testing::read_file(dir / "argv.txt"),
            "ls\n--resource-type\nseed\n--output\njson\n--output-keys\nname\noriginal_file_path\ndatabase\nschema\n"
            "alias\nconfig\n--quiet\n--project-dir\n/proj\n--profiles-dir\n/prof\n--target\ndev\n");
  // dbt answered and lists no seed: every seed is disabled.
  dbt("echo 'No nodes selected!'\n");
  const auto none = dbt_seed_places("/proj", std::nullopt, "dev", why);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // A failure without any output still needs a reason, so the exit code stands in for dbt's words.
  dbt("exit 2\n");
  EXPECT_FALSE(dbt_seed_places("/proj", std::nullopt, "dev", why).has_value());
  EXPECT_EQ(why, "dbt ls failed with exit code 2 and said nothing");
  // The error text comes on stderr here, and on stdout in the next script; it has to be picked up
  // from either.
  dbt("echo 'Encountered an error:' >&2; echo 'Compilation Error in seed x' >&2; exit 2\n");
  EXPECT_FALSE(dbt_seed_places("/proj", std::nullopt, "dev", why).has_value());
  EXPECT_EQ(why, "dbt: Compilation Error in seed x");
  // dbt's whole error block, stamped and coloured as it prints it, on one line.
  dbt("printf '\\033[0m12:00:01  Running with dbt=1.8.0\\n\\033[31m12:00:02  Encountered an error:\\033[0m\\n"
      "Compilation Error\\n  Model '\\''model.p.m'\\'' (models/m.sql) depends on a node named '\\''ordrs'\\'' "
      "which was not found\\n'; exit 2\n");
  EXPECT_FALSE(dbt_seed_places("/proj", std::nullopt, "dev", why).has_value());
  EXPECT_EQ(why,
            "dbt: Compilation Error: Model 'model.p.m' (models/m.sql) depends on a node named 'ordrs' which was not "
            "found");
}

// The dbt stand-in lists a PostgreSQL target's seeds without a server, as dbt-postgres places
// them (each in its database, `dbname` read as dbt-postgres reads it); an output that dbt-postgres
// refuses is dbt's reason: a missing schema, two names of one key with different values.
TEST_F(DbtScript, TheStandInPlacesSeedsOnPostgres) {
  // The expected place joins several files: the target's schema `s` and the configured `raw` give
  // `s_raw`, the alias comes from props.yml, and the database from the profile's `dbname`. The
  // delimiter is "," although none is configured, because the answer carries the default.
  write_file(dir / "shop/dbt_project.yml", "name: shop\nprofile: shop\nseeds:\n  shop:\n    +schema: raw\n");
  write_file(dir / "shop/seeds/Lieferung.csv", "id\n1\n");
  write_file(dir / "shop/seeds/props.yml", "seeds:\n  - name: Lieferung\n    config: {alias: pd_Lieferung}\n");
  // `pg` gives its password as `pass` and is accepted, so the two spellings are one key. `twice`
  // gives both with different values, p and q, and is refused; `noschema` differs by its missing
  // schema.
  write_file(dir / "shop/profiles.yml",
             "shop:\n  target: pg\n  outputs:\n    pg: {type: postgres, host: 127.0.0.1, port: 1, user: u, pass: p, "
             "dbname: d, schema: s}\n    noschema: {type: postgres, host: 127.0.0.1, port: 1, user: u, password: p, "
             "dbname: d}\n    twice: {type: postgres, host: 127.0.0.1, port: 1, user: u, password: p, pass: q, "
             "database: d, schema: s}\n");
  env.set("QEL_DBT", QEL_DBT_STANDIN);
  std::string why;
  const auto got = dbt_seed_places(dir / "shop", dir / "shop", "pg", why);
  ASSERT_TRUE(got.has_value()) << why;
  SeedPlace lieferung = place_of("s_raw", "pd_Lieferung", Value::object(), ",");
  lieferung.database = "d";
  EXPECT_EQ(*got, (std::map<std::string, SeedPlace>{{dir / "shop/seeds/Lieferung.csv", lieferung}}));
  EXPECT_FALSE(dbt_seed_places(dir / "shop", dir / "shop", "noschema", why).has_value());
  EXPECT_EQ(why,
            "dbt: Runtime Error: Credentials in profile \"shop\", target \"noschema\" invalid: 'schema' is a required "
            "property");
  EXPECT_FALSE(dbt_seed_places(dir / "shop", dir / "shop", "twice", why).has_value());
  EXPECT_EQ(why,
            "dbt: Runtime Error: Credentials in profile \"shop\", target \"twice\" invalid: `password` is given "
            "twice, as `password` and as `pass`, with different values: keep one of them");
}

// ------------------------------------------------------------------------------------ declared types

TEST(SeedColumnTypes, FirstEntryInDocumentOrder) {
  TempDir dir;
  write_project(dir,
                "profile: p\nseeds:\n  first:\n    orders:\n      +enabled: true\n      inner:\n        orders:\n"
                "          +column_types: {a: int}\n    rates:\n      column_types: {r: text}\n"
                "      +column_types: {r: varchar(9)}\n  second:\n    orders:\n      +column_types: {b: date}\n"
                "    rates:\n      +column_types: {z: int}\n    misc:\n      deep:\n        +column_types: {x: int}\n");
  SeedRunner r(dir.path());
  // orders: the first entry declares none, its deeper one is not visited; the sibling wins.
  EXPECT_EQ(r.seed_column_types("orders"), Value::parse(R"j({"b": "date"})j"));
  // Two rules at once: `+column_types` wins over the plain `column_types` in the same entry,
  // giving varchar(9) and not text, and the later `{z: int}` under `second` is neither used nor
  // merged in.
  EXPECT_EQ(r.seed_column_types("rates"), Value::parse(R"j({"r": "varchar(9)"})j"));
  EXPECT_EQ(r.seed_column_types("nosuch"), Value::object());
}

// Without dbt's answer: dbt_project.yml's entry, the properties YAML entry's config over it (its
// column types added); one seed described twice is refused, as dbt refuses it.
TEST(SeedColumnTypes, LocalSettingsFromBothFiles) {
  TempDir dir;
  write_project(dir,
                "profile: p\ndata-paths: [data]\nseeds:\n  p:\n    kunden:\n      +column_types: {Preis: varchar}\n"
                "      +delimiter: '|'\n");
  write_file(dir / "data/_schema.yml",
             "version: 2\nseeds:\n  - name: kunden\n    config:\n      delimiter: ';'\n      quote_columns: false\n"
             "      column_types: {Plz: varchar(500)}\n  - name: other\n");
  const Value prefs = load_yaml(testing::read_file(dir / "dbt_project.yml"));
  auto got = local_seed_settings(dir.path(), prefs, {"kunden", "plain"});
  // The delimiter `;` from the properties file replaces `|` from dbt_project.yml, but the column
  // types of both are kept: Preis from one, Plz from the other. Schema and alias stay empty, as
  // these settings say nothing of where a seed lands.
  EXPECT_EQ(got.at("kunden"),
            place_of("", "", Value::parse(R"j({"Preis": "varchar", "Plz": "varchar(500)"})j"), ";", false));
  // A seed that no file mentions still gets an entry, with nothing set, so a lookup by name does
  // not fail.
  EXPECT_EQ(got.at("plain"), place_of("", ""));

  // The second entry has only a description and no config to conflict with; being described again
  // is enough for the refusal.
  write_file(dir / "data/more.yml", "seeds:\n  - name: kunden\n    description: again\n");
  try {
    local_seed_settings(dir.path(), prefs, {"kunden"});
    ADD_FAILURE() << "a seed described twice was taken";
  } catch (const SeedSetupError& e) {
    // Either order of the two files is accepted, since a folder listing has no fixed order.
    EXPECT_THAT(e.what(), ::testing::AnyOf(::testing::HasSubstr("(data/_schema.yml and data/more.yml)"),
                                           ::testing::HasSubstr("(data/more.yml and data/_schema.yml)")));
    EXPECT_THAT(e.what(), ::testing::StartsWith("seed 'kunden' is described twice in properties YAML"));
  }

  // Declared text, whatever its length or spelling, keeps the file's text.
  for (const std::string t : {"varchar(500)", "TEXT", "string", " Character Varying (20) ", "char(2)", "nvarchar"})
    EXPECT_TRUE(is_text_type(t)) << t;
  // `varchar_ish` begins with the name of a text type but is a different word, so matching by
  // prefix alone would be wrong. An empty type is not text either.
  for (const std::string t : {"date", "integer", "numeric(10,2)", "varchar_ish", ""})
    EXPECT_FALSE(is_text_type(t)) << t;
}

// ------------------------------------------------------------------------------------ the verb

struct MainRun {
  int code = 0;
  std::string out, err;
};

// Runs the verb in this process and returns its exit code with both streams.
MainRun run_main(const std::vector<std::string>& argv) {
  MainRun r;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The parser may end the run by throwing ParserExit with a code. Catching it here turns that
  // into a result and makes sure the captures below are ended; googletest allows one capture per
  // stream at a time, so one left open would break the next call.
  try {
    r.code = seed_cli(argv);
  } catch (const args::ParserExit& e) {
    r.code = e.code;
  }
  r.out = ::testing::internal::GetCapturedStdout();
  r.err = ::testing::internal::GetCapturedStderr();
  return r;
}

TEST(SeedMain, OptionErrorsGateAndSetUp) {
  TempDir dir;
  EXPECT_EQ(run_main({"--help"}).code, 0);
  // Four kinds of bad usage give exit code 2 with the message on stderr: a shortened option name,
  // a value that is no number, a choice in the wrong case, and a stray positional argument. Set-up
  // failures below give 1, so scripts can tell the two apart.
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {"--pro", "x"}, {"--threads", "x"}, {"--column-casing", "Snake"}, {"leftover"}}) {
    MainRun r = run_main(bad);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("error: "), std::string::npos);
  }
  // No profile: one "Error: " line, exit 1, nothing on stdout.
  write_file(dir / "dbt_project.yml", "name: p\n");
  MainRun r = run_main({"--project-dir", dir.path()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: No 'profile' in " + paths_real(dir.path()) + "/dbt_project.yml\n");
  // qel's own keys in dbt_project.yml: the gate's refusal only, its exit code.
  write_file(dir / "dbt_project.yml", "name: p\nprofile: p\nsuite_port: 4000\n");
  r = run_main({"--project-dir", dir.path()});
  EXPECT_EQ(r.code, 1);
  // An "Error: " line would mean the run had gone on to set-up. Its absence shows that the gate
  // ended the run with its own text, which names the offending key.
  EXPECT_EQ(r.err.find("Error: "), std::string::npos);
  EXPECT_NE(r.err.find("suite_port"), std::string::npos);
}

}  // namespace
}  // namespace qel::cli::seed
