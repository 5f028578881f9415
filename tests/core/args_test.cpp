/*
 * Token lists go through argument parsers, and the tests check the exit status, the text on each
 * stream and the values parsed. Most of the work passes through run, which gives the parser fresh
 * string streams, turns a ParserExit into a status and hands everything back as one Outcome, so a
 * refused command line is checked like any other result. seed_like builds the parser that the
 * first three tests share; the later ones build smaller parsers of their own. Tests that compare
 * wrapped usage or help text set COLUMNS first, because the layout follows that width.
 */
#include "qel/core/args.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "qel/core/text.hpp"
#include "support/testing.hpp"

namespace qel::args {
namespace {

// The seed verb's options: a parser with every kind of option the verbs use.
std::unique_ptr<ArgumentParser> seed_like() {
  // The second argument is the program name that opens the usage text and the error lines, as in
  // "qel: error: ...".
  auto p = std::make_unique<ArgumentParser>("QEL Seed: Sling-based bulk seed loading", "qel");
  add_project_dir(*p, ProjectDir::Here, "Project directory");
  add_profiles_dir(*p, "Profiles directory (default: ~/.dbt)");
  // Extend with one or more values gathers across repeats and across both spellings: "--select a b
  // -s c" leaves a, b, c under the key "select".
  p->add_argument({"--select", "-s"}).nargs(ONE_OR_MORE).action(Action::Extend).help("Selection");
  p->add_argument({"--exclude"}).nargs(ONE_OR_MORE).action(Action::Extend).help("Leave out");
  p->add_argument({"--target", "-t"}).help("Target output to load into");
  p->add_argument({"--threads"}).type(Type::Int).help("Parallel loads");
  p->add_argument({"--full-refresh"}).action(Action::StoreTrue).help("Drop and recreate");
  // The choices are matched with their case, so "snake" passes and "Snake" is refused.
  p->add_argument({"--column-casing"})
      .choices({"source", "snake", "upper", "lower"})
      .help("Normalize column names on load");
  p->add_argument({"--fail-fast", "-x"}).action(Action::StoreTrue).help("Stop at the first");
  p->add_argument({"--debug"}).action(Action::StoreTrue).help("Debug logging");
  return p;
}

// What one parse left behind. When the parser exits, ns stays default constructed, so its values
// mean something only while status is -1.
struct Outcome {
  int status = -1;  // -1: parsed without exiting
  std::string out, err;
  Namespace ns;
};

// Sets the streams anew for each parse, so text from one command line never mixes with that of the
// next, even when a test reuses its parser.
Outcome run(const ArgumentParser& p_const, const std::vector<std::string>& argv) {
  auto& p = const_cast<ArgumentParser&>(p_const);
  std::ostringstream out, err;
  p.set_streams(&out, &err);
  Outcome o;
  try {
    // A ParserExit thrown here skips the assignment, and the handler then records its code in
    // status.
    o.ns = p.parse_args(argv);
  } catch (const ParserExit& e) {
    o.status = e.code;
  }
  // Read after the handler, so that text written just before an exit is caught as well.
  o.out = out.str();
  o.err = err.str();
  return o;
}

TEST(Args, SeedCasesStatusAndStreams) {
  testing::EnvGuard env;
  env.set("COLUMNS", "80");
  auto p = seed_like();
  // Taken after COLUMNS is set, so it wraps exactly as the usage text printed ahead of each error
  // below.
  const std::string usage = p->format_usage();
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string err_line;  // the error line after the usage line; empty when parsed
  };
  // A long option may be shortened while it stays unique: --full finds --full-refresh, but --pro
  // fits two options and is refused. A following option is not taken as a value, which is why
  // "--threads --debug" lacks its argument.
  const std::vector<Case> cases = {
      {{"--full"}, -1, ""},
      {{"--pro", "x"}, 2, "qel: error: ambiguous option: --pro could match --project-dir, --profiles-dir"},
      {{"--threads", "x"}, 2, "qel: error: argument --threads: invalid int value: 'x'"},
      {{"--column-casing", "Snake"},
       2,
       "qel: error: argument --column-casing: invalid choice: 'Snake' (choose from 'source', "
       "'snake', 'upper', 'lower')"},
      {{"leftover"}, 2, "qel: error: unrecognized arguments: leftover"},
      {{"--nosuch=1", "a"}, 2, "qel: error: unrecognized arguments: --nosuch=1 a"},
      {{"--threads"}, 2, "qel: error: argument --threads: expected one argument"},
      {{"--threads", "--debug"}, 2, "qel: error: argument --threads: expected one argument"},
      {{"--select", "-x"}, 2, "qel: error: argument --select/-s: expected at least one argument"},
      {{"--debug=1"}, 2, "qel: error: argument --debug: ignored explicit argument '1'"},
      {{"--threads", "0"}, -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.front());
    const Outcome o = run(*p, c.argv);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, "");
    // An error is the usage text, the error line and a newline, all on the error stream; a parse
    // that succeeds writes nothing.
    EXPECT_EQ(o.err, c.err_line.empty() ? "" : usage + c.err_line + "\n");
  }
  // The key is the full option name with its dashes turned into underscores, even when the option
  // was given shortened.
  EXPECT_TRUE(run(*p, {"--full"}).ns.flag("full_refresh"));
  const Outcome zero = run(*p, {"--threads", "0"});
  EXPECT_EQ(zero.ns.opt_int("threads"), 0);
  // opt_int keeps an explicit 0 apart from an absent option, which holds no value.
  EXPECT_FALSE(run(*p, {}).ns.opt_int("threads").has_value());
}

TEST(Args, ValuesListsAndDefaults) {
  auto p = seed_like();
  Outcome o = run(*p, {"--select", "a", "b", "-s", "c", "--select", "d", "--exclude=e f"});
  ASSERT_EQ(o.status, -1) << o.err;
  EXPECT_EQ(o.ns.list("select"), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(o.ns.list("exclude"), (std::vector<std::string>{"e f"}));  // one quoted value stays one

  // Mixes the spellings: --thr=4 is a unique prefix with its value attached, and -tdev is a short
  // option with its value joined on.
  o = run(*p, {"-s", "a b", "--thr=4", "-tdev", "--target", "prod", "-x", "--project-dir", "p"});
  ASSERT_EQ(o.status, -1) << o.err;
  EXPECT_EQ(o.ns.list("select"), (std::vector<std::string>{"a b"}));
  EXPECT_EQ(o.ns.opt_int("threads"), 4);
  EXPECT_EQ(o.ns.opt_str("target"), "prod");  // a later one-value option replaces the earlier
  EXPECT_TRUE(o.ns.flag("fail_fast"));
  EXPECT_EQ(o.ns.str("project_dir"), "p");

  // With no tokens, the project folder falls back to its default, options with values stay unset
  // and flags read false.
  o = run(*p, {});
  EXPECT_EQ(o.ns.str("project_dir"), ".");
  EXPECT_FALSE(o.ns.opt_list("select").has_value());
  EXPECT_FALSE(o.ns.opt_str("column_casing").has_value());
  EXPECT_FALSE(o.ns.flag("debug"));

  // A negative number is a value, not an option.
  o = run(*p, {"--threads", "-3"});
  EXPECT_EQ(o.ns.opt_int("threads"), -3);
  // Integer text may carry spaces around it and underscores between digits, so " 1_000 " reads as
  // 1000.
  o = run(*p, {"--threads", " 1_000 "});
  EXPECT_EQ(o.ns.opt_int("threads"), 1000);
}

TEST(Args, HelpGoesToStdoutWithStatusZero) {
  testing::EnvGuard env;
  env.set("COLUMNS", "80");
  auto p = seed_like();
  // Help wins over a later unknown argument; an earlier bad value wins over help.
  Outcome o = run(*p, {"--bogus", "--help"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  // A backward search from position 0 can match only there, so this asks whether the help starts
  // with the usage text.
  EXPECT_EQ(o.out.rfind("usage: qel [-h] [--project-dir PROJECT_DIR]", 0), 0u) << o.out;
  EXPECT_NE(o.out.find("\nQEL Seed: Sling-based bulk seed loading\n\noptions:\n"
                       "  -h, --help            show this help message and exit\n"
                       "  --project-dir PROJECT_DIR\n"
                       "                        Project directory\n"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("  --select SELECT [SELECT ...], -s SELECT [SELECT ...]\n"), std::string::npos);
  EXPECT_NE(o.out.find("  --fail-fast, -x       Stop at the first\n"), std::string::npos) << o.out;
  // Tokens are handled in order: the bad --threads value ends the parse with status 2 before -h is
  // reached.
  EXPECT_EQ(run(*p, {"--threads", "x", "-h"}).status, 2);

  // The usage line wraps under the program name at the terminal width.
  for (const auto& line : text::splitlines(p->format_usage())) EXPECT_LE(line.size(), 78u) << line;
  // Continuation lines are indented by 11 columns, the length of "usage: qel ".
  EXPECT_NE(p->format_usage().find("\n           [--select SELECT [SELECT ...]]"), std::string::npos)
      << p->format_usage();
}

TEST(Args, RawDescriptionAndEpilogKeepTheirLines) {
  testing::EnvGuard env;
  // Forty columns is narrower than the first line of the description, so normal formatting has to
  // break it and only raw text can survive unchanged.
  env.set("COLUMNS", "40");
  const std::string description = "A first line that is longer than forty columns by far.\n  indented";
  const std::string epilog = "Examples:\n  qel x              # a comment that runs long";
  for (const bool raw : {false, true}) {
    ArgumentParser p(description, "qel x");
    p.epilog(epilog);
    if (raw) p.raw_description();
    const std::string help = p.format_help();
    // Comparing with raw checks both directions at once: the description appears word for word
    // with raw set and must not without it.
    EXPECT_EQ(help.find("\n" + description + "\n\n") != std::string::npos, raw) << help;
    // The length is tested first because the unsigned subtraction would wrap around if the help
    // were shorter than the epilog.
    EXPECT_EQ(help.size() >= epilog.size() + 1 && help.substr(help.size() - epilog.size() - 1) == epilog + "\n", raw)
        << help;
  }
}

TEST(Args, PositionalsCountsAppendAndRequired) {
  ArgumentParser p("", "qel init");
  // An optional positional takes at most one token and falls back to "here" when none is left for
  // it.
  p.add_argument({"name"}).nargs(OPTIONAL).default_value("here");
  p.add_argument({"--tag"}).action(Action::Append);
  p.add_argument({"-v"}).action(Action::Count);
  p.add_argument({"--mode"}).required().choices({"a", "b"});
  Outcome o = run(p, {"--mode", "a", "proj", "--tag", "x", "--tag", "y", "-vv"});
  ASSERT_EQ(o.status, -1) << o.err;
  EXPECT_EQ(o.ns.str("name"), "proj");
  EXPECT_EQ(o.ns.list("tag"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(o.ns.integer("v"), 2);
  o = run(p, {"--mode=b"});
  EXPECT_EQ(o.ns.str("name"), "here");
  // The single token fills name, which leaves the required --mode missing.
  o = run(p, {"p"});
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("qel init: error: the following arguments are required: --mode\n"), std::string::npos);
  o = run(p, {"--mode", "a", "one", "two"});
  EXPECT_NE(o.err.find("error: unrecognized arguments: two\n"), std::string::npos) << o.err;

  std::vector<std::string> rest;
  std::ostringstream sink;
  p.set_streams(&sink, &sink);
  // An unknown option does not claim the token after it: --other goes to rest, x fills name, and y
  // is left over because name is already taken. The leftovers keep their order.
  Namespace ns = p.parse_known_args({"--mode", "a", "--other", "x", "y"}, rest);
  EXPECT_EQ(ns.str("name"), "x");
  EXPECT_EQ(rest, (std::vector<std::string>{"--other", "y"}));
}

TEST(Args, ProjectFoldersTheVerbsShare) {
  testing::EnvGuard env;
  env.set("COLUMNS", "80");
  struct Case {
    ProjectDir when_absent;
    int status;                              // of a command line without --project-dir
    std::optional<std::string> project_dir;  // what it then holds
  };
  for (const Case& c : {Case{ProjectDir::Here, -1, "."}, Case{ProjectDir::Unset, -1, std::nullopt},
                        Case{ProjectDir::Required, 2, std::nullopt}}) {
    ArgumentParser p("", "qel verb");
    add_project_dir(p, c.when_absent);
    // Declared between the two shared folders, so the checks below can tell whether usage and help
    // follow the order of declaration.
    p.add_argument({"--port"});
    add_profiles_dir(p);
    SCOPED_TRACE(p.format_usage());
    const Outcome absent = run(p, {});
    EXPECT_EQ(absent.status, c.status);
    EXPECT_EQ(absent.ns.opt_str("project_dir"), c.project_dir);
    EXPECT_FALSE(absent.ns.opt_str("profiles_dir").has_value());
    if (c.status == 2) {
      EXPECT_EQ(absent.err,
                p.format_usage() + "qel verb: error: the following arguments are required: --project-dir\n");
    }
    const Outcome given = run(p, {"--project-dir", "d", "--profiles-dir", "q"});
    EXPECT_EQ(given.status, -1) << given.err;
    EXPECT_EQ(given.ns.opt_str("project_dir"), "d");
    EXPECT_EQ(given.ns.opt_str("profiles_dir"), "q");
    // Each is declared where the verb's usage line lists it, with no help line of its own here.
    EXPECT_NE(p.format_usage().find("--project-dir PROJECT_DIR"), std::string::npos);
    EXPECT_LT(p.format_usage().find("--port"), p.format_usage().find("--profiles-dir"));
    EXPECT_NE(p.format_help().find("  --project-dir PROJECT_DIR\n  --port PORT"), std::string::npos) << p.format_help();
  }
}

}  // namespace
}  // namespace qel::args
