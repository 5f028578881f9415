/*
 * Exercises the help texts that qel prints itself for words it otherwise hands to dbt. The
 * binary's output is compared with golden files, and the strings from render and COMMON_OPTIONS
 * are held to fixed wording and column rules. The option entries are then read back out of the
 * text as data, so the layout is an input format as well as a matter of looks. The last test puts
 * a recording shell script in dbt's place to show which command lines are answered with help and
 * which are passed on.
 */
#include "qel/cli/relayaid.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/text.hpp"
#include "support/testing.hpp"

using qel::testing::run_qel;

namespace ra = qel::cli::relayaid;
using qel::testing::TempDir;
using qel::testing::write_file;

namespace {

// Splits on each newline and keeps empty pieces, so "a\n\nb" gives "a", "", "b" and a text ending
// in a newline gives a last empty piece. The line count and the look at the last two lines in
// CommonBlockLayout depend on that.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (;;) {
    auto nl = s.find('\n', pos);
    out.push_back(s.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

}  // namespace

// Goes through the built binary rather than ra::render, so the dispatcher's choice to answer the
// help itself is covered along with the text.
TEST(RelayAid, EveryVerbsHelpFromTheBinaryMatchesItsGoldenFile) {
  for (const std::string verb : {"retry", "test", "compile", "clean", "ls", "list", "snapshot", "source", "show",
                                 "clone", "docs", "build", "run"}) {
    SCOPED_TRACE(verb);
    auto r = run_qel({verb, "--help"});
    EXPECT_EQ(r.code, 0);
    // The comparison is byte for byte: a changed word or space in a help text needs its golden
    // file changed in the same step.
    EXPECT_EQ(r.out, qel::testing::read_file(qel::testing::source_dir() + "/tests/cli/golden/help/" + verb + ".txt"));
    EXPECT_EQ(r.err, "");
    // The printed help ends with an empty line.
    EXPECT_EQ(r.out.substr(r.out.size() - 2), "\n\n");
  }
}

// An alias is rendered under the word that was typed: list must head its own options with LIST and
// not with LS, although both words list resources.
TEST(RelayAid, AliasesAndPartsWithoutOwnOptions) {
  auto list = *ra::render("list");
  EXPECT_EQ(list.rfind("usage: qel list [OPTIONS]\n\nQEL list — List the resources in your project\n", 0), 0u);
  EXPECT_NE(list.find("OPTIONS FOR LIST:\n"), std::string::npos);
  EXPECT_EQ(list.find("OPTIONS FOR LS"), std::string::npos);
  auto retry = *ra::render("retry");
  EXPECT_EQ(retry.find("OPTIONS FOR"), std::string::npos);
  // The common block follows the empty line after the examples.
  EXPECT_NE(retry.find("\n\nSELECTING WHAT RUNS:\n"), std::string::npos);
  // source freshness's own -o, which its check of the arguments takes, is listed for it.
  EXPECT_NE(ra::render("source")->find("OPTIONS FOR SOURCE:\n    -o, --output PATH"), std::string::npos);
  // None of these three words has a text here: seed is answered by another part of qel, "LS" shows
  // that case matters, and the empty word must not match anything. For them show returns 1 and
  // prints nothing, which leaves the caller free to act.
  for (const std::string word : {"seed", "LS", ""}) {
    EXPECT_FALSE(ra::render(word).has_value()) << word;
    testing::internal::CaptureStdout();
    EXPECT_EQ(ra::show(word), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
  // The words qel answers the help of are the ones with a golden text, aliases included, and each
  // renders.
  std::set<std::string> golden;
  // The folder of golden files serves as the list of words, with "ls.txt" giving "ls". A word
  // added to HELP_VERBS without a file, or a file without a word, makes the two sets differ.
  for (const auto& entry : std::filesystem::directory_iterator(qel::testing::source_dir() + "/tests/cli/golden/help"))
    golden.insert(entry.path().stem().string());
  EXPECT_EQ(ra::HELP_VERBS(), golden);
  for (const auto& word : ra::HELP_VERBS()) EXPECT_TRUE(ra::render(word).has_value()) << word;
}

// Pins the columns of the shared options block: headings at column 0, option forms at column 4,
// descriptions at column 24, and no line longer than 74.
TEST(RelayAid, CommonBlockLayout) {
  const std::string& block = ra::COMMON_OPTIONS();
  ASSERT_NE(block.back(), '\n');
  auto lines = lines_of(block);
  // An exact count, so adding or removing one line of the block has to be matched here.
  EXPECT_EQ(lines.size(), 154u);
  std::vector<std::string> headings;
  for (const auto& l : lines) {
    EXPECT_LE(qel::text::length(l), 74u) << l;
    if (l.empty()) continue;
    if (l[0] != ' ') {
      headings.push_back(l);
      continue;
    }
    ASSERT_EQ(l.rfind("    ", 0), 0u) << l;
    // Eight leading spaces mark a line that carries on a description; a line with option forms has
    // just four.
    if (l.rfind("        ", 0) == 0) {
      // A description's own line starts at column 24.
      EXPECT_EQ(l.find_first_not_of(' '), 24u) << l;
    } else {
      // A forms line: a description on it starts at column 24.
      const auto gap = l.find("  ", 4);
      // The first double space after column 4 ends the forms. In "    --exclude TUPLE     Specify"
      // it is found at column 19 and the text after it starts at 24. Where the forms reach column
      // 23, as with "--profiles-dir PATH", a single space separates them, no gap is found and the
      // column goes unchecked here; the quoted passages below cover that entry.
      if (gap != std::string::npos) {
        EXPECT_EQ(l.find_first_not_of(' ', gap), 24u) << l;
      }
    }
  }
  EXPECT_EQ(headings, (std::vector<std::string>{
                          "SELECTING WHAT RUNS:", "PROJECT AND TARGET:", "EXECUTION:", "STATE AND DEFERRAL:",
                          "OUTPUT AND LOGGING:", "PARSING:", "WARNINGS AND CHECKS:", "ARTIFACTS:"}));
  EXPECT_EQ(lines[lines.size() - 2], "");
  EXPECT_EQ(lines.back(), "    -h, --help          Show this message and exit.");
  // Each passage is searched for as one string with its line breaks, so the wrapping and the order
  // of neighbouring entries are pinned too.
  for (const char* quoted : {
           "    --project-dir PATH  Which directory to look in for dbt_project.yml.\n"
           "                        Default is the current working directory and its\n"
           "                        parents.\n",
           "    --profiles-dir PATH Which directory to look in for profiles.yml. If\n"
           "                        not set, $DBT_PROFILES_DIR alone; else the project\n"
           "                        directory, the current directory, then ~/.dbt/\n",
           "    --use-v2-parser / --no-use-v2-parser\n"
           "                        Delegate parsing to the fusion parser instead of\n"
           "                        the standard parser.\n",
           "    --version-check / --no-version-check\n"
           "                        Ensure the installed engine version matches the\n"
           "                        require-dbt-version specified in dbt_project.yml\n"
           "                        (if any). Otherwise, allow them to differ.\n",
           "    --send-anonymous-usage-stats / --no-send-anonymous-usage-stats\n"
           "                        The engine's own anonymous usage statistics. QEL\n"
           "                        turns these OFF for you at `qel init`, so QEL's\n"
           "                        disclosed telemetry is the only channel that\n"
           "                        ever leaves your machine.\n",
           "SELECTING WHAT RUNS:\n"
           "    -s, -m, --select, --models, --model TUPLE\n"
           "                        Specify the nodes to include.\n"
           "    --exclude TUPLE     Specify the nodes to exclude.\n"
           "    --selector TEXT     The selector name to use, as defined in\n"
           "                        selectors.yml\n"
           "    --resource-types, --resource-type TYPE\n"
           "                        Restrict the run to these resource types.\n"
           "    --exclude-resource-types, --exclude-resource-type TYPE\n"
           "                        Leave these resource types out.\n"
           "    --indirect-selection [eager|cautious|buildable|empty]\n"
           "                        Choose which tests to select that are adjacent\n"
           "                        to selected resources. Eager is most inclusive,\n"
           "                        cautious is most exclusive, buildable is in\n"
           "                        between, and empty includes no tests at all.\n\n"
           "PROJECT AND TARGET:\n",
       }) {
    EXPECT_NE(block.find(quoted), std::string::npos) << quoted;
  }
}

TEST(RelayAid, NoTextNamesDbtOutsideTheNamesUsersType) {
  // Only the names of files, folders, settings and variables may carry the engine's name.
  static const qel::Regex allowed(
      R"(dbt_project\.yml|dbt_packages/|~/\.dbt/|require-dbt-version|DBT_TARGET_PATH|DBT_LOG_PATH|DBT_PROFILES_DIR)");
  for (const auto& word : ra::HELP_VERBS()) {
    // The permitted names are cut out before the search, so one of them does not excuse another
    // mention on the same line. Lowering the rest makes "DBT" count as well.
    std::string text = allowed.sub("", *ra::render(word));
    EXPECT_EQ(qel::text::lower(text).find("dbt"), std::string::npos) << word;
  }
}

// The option entries of a verb's help, read back as a verb that checks its arguments reads them.
TEST(RelayAid, ListedOptionsAndWhetherTheyTakeAValue) {
  // Maps each spelling to whether it takes a value; spellings listed in one entry, such as -s and
  // --select, share that entry's answer.
  std::map<std::string, bool> takes;
  std::size_t entries = 0;
  for (const auto& entry : ra::listed_options("show")) {
    ++entries;
    ASSERT_FALSE(entry.names.empty());
    for (const auto& name : entry.names) {
      EXPECT_EQ(name[0], '-') << name;
      EXPECT_EQ(name.find(','), std::string::npos) << name;
      takes[name] = entry.takes_value;
    }
  }
  // A lower bound rather than an exact number: it fails if reading stops after the verb's own
  // options and misses the common block.
  EXPECT_GT(entries, 50u);
  const std::vector<std::pair<std::string, bool>> cases = {
      {"--inline", true},
      {"--limit", true},
      {"--output", true},
      {"--introspect", false},
      {"--no-introspect", false},
      {"-f", false},
      {"--full-refresh", false},
      {"-s", true},
      {"--model", true},
      {"--resource-type", true},
      {"-t", true},
      {"--vars", true},
      {"--warn-error-options", true},
      {"--warn-error", false},
      {"-q", false},
      {"--no-quiet", false},
      {"-r", true},
      {"-h", false},
      {"--help", false},
      {"--indirect-selection", true},
  };
  // Presence is asserted first because operator[] would insert a missing name as false, and every
  // case that expects false would then pass.
  for (const auto& [name, value] : cases) {
    ASSERT_TRUE(takes.count(name)) << name;
    EXPECT_EQ(takes[name], value) << name;
  }
  EXPECT_TRUE(ra::listed_options("no-such-verb").empty());
}

// The search for -h or --help stops at "--", wants the exact spelling, and does not care what
// stands before the flag: in "--select --help" it still counts, though it sits where a value
// would.
TEST(RelayAid, WantsHelp) {
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{}, false},
      {{"--", "--help"}, false},
      {{"orders", "--", "-h"}, false},
      {{"-s", "orders", "-h"}, true},
      {{"--select", "--help"}, true},
      {{"--help=yes"}, false},
      {{"--HELP"}, false},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(ra::wants_help(args), want) << ::testing::PrintToString(args);
}

TEST(RelayAid, DispatcherShowsHelpInsteadOfRunningDbt) {
  TempDir tmp;
  // The script appends, so the record gathers the arguments of each dbt run in this test, one per
  // line.
  write_file(tmp / "dbt.sh", "printf '%s\\n' \"$@\" >> \"$RECORD\"\necho dbt-ran\n");
  const std::map<std::string, std::optional<std::string>> env = {{"QEL_DBT", "/bin/sh " + tmp.path() + "/dbt.sh"},
                                                                 {"RECORD", tmp / "calls.txt"}};

  auto help = run_qel({"test", "--select", "x", "--help"}, env);
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out.rfind("usage: qel test [OPTIONS]\n", 0), 0u);
  EXPECT_FALSE(qel::paths::lexists(tmp / "calls.txt"));  // dbt did not run

  auto source = run_qel({"source", "freshness", "--help"}, env);
  EXPECT_EQ(source.code, 0);
  EXPECT_EQ(source.out.rfind("usage: qel source [OPTIONS]\n", 0), 0u);

  auto run = run_qel({"run", "--help"}, env);
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out.rfind("usage: qel run [OPTIONS]\n", 0), 0u);

  // Two ways past the help: "--" before -h, and a word in capitals that is not among the known
  // ones.
  for (const auto& args : std::vector<std::vector<std::string>>{{"ls", "--", "-h"}, {"LS", "--help"}}) {
    auto r = run_qel(args, env);
    EXPECT_EQ(r.out, "dbt-ran\n");
  }
  // The whole record is compared, which also proves that the source and run calls above did not
  // start dbt.
  EXPECT_EQ(qel::testing::read_file(tmp / "calls.txt"), "ls\n--\n-h\nLS\n--help\n");
}
