/*
 * Checks `qel init` at two levels. Some tests call sanitize, scaffold, profiles_dir and
 * merge_profile in this process, while others run the built binary and compare its exit code,
 * output and the files left on disk. The binary runs go through Home, a temporary tree with its
 * own home, work and profiles folders, so several runs in one test share one profiles.yml and
 * later checks build on what earlier runs added. Refusals are checked by what did not change as
 * well as by the message.
 */
#include "qel/cli/init.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "qel/core/duck.hpp"
#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/yaml.hpp"
#include "support/testing.hpp"

namespace init = qel::cli::init;
using qel::testing::read_file;
using qel::testing::TempDir;
using qel::testing::write_file;

namespace {

// Members initialise in the order they are declared, so tmp has to stay ahead of home and
// profiles, whose paths are built from it. The profiles folder is deliberately not among those
// created here: a first run has to create it, and a test that needs it earlier makes it itself.
struct Home {
  TempDir tmp;
  std::string home = tmp / "home";
  std::string profiles = tmp / "profiles";
  Home() {
    qel::paths::make_dirs(home);
    qel::paths::make_dirs(tmp / "work");
  }
  std::string work() const { return tmp / "work"; }
  // Runs `qel init` with args placed after the verb. HOME and DBT_PROFILES_DIR both point into the
  // temporary tree, which keeps the user's own profiles out of the run. Only an absent
  // profiles_dir falls back to profiles; an empty string counts as given and is passed on as it
  // is.
  qel::process::Result qel(const std::vector<std::string>& args, const std::string& cwd,
                           std::optional<std::string> profiles_dir = std::nullopt) const {
    qel::process::Options opts;
    opts.argv = {qel::testing::binary_dir() + "/bin/qel", "init"};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.cwd = cwd;
    opts.env = {{"HOME", home}, {"DBT_PROFILES_DIR", profiles_dir ? profiles_dir : profiles}};
    return qel::process::run(opts);
  }
};

// The path starts from the source folder, so the lookup does not depend on the directory the tests
// are started in.
std::string golden(const std::string& name) {
  return read_file(qel::testing::source_dir() + "/tests/cli/golden/init/" + name);
}

// Paths come back relative to root and in walk order, which the exact list comparisons rely on.
// Only files are listed, so an empty subfolder does not show, and a root that does not exist gives
// the same empty list as an empty one.
std::vector<std::string> files_under(const std::string& root) {
  std::vector<std::string> out;
  if (!qel::paths::is_dir(root)) return out;
  qel::paths::walk(root, [&](qel::paths::WalkStep& step) {
    for (const auto& f : step.files) out.push_back(qel::paths::relpath(qel::paths::join(step.dir, f), root));
  });
  return out;
}

}  // namespace

TEST(InitNames, Sanitize) {
  // Each character outside a-z and 0-9 becomes one underscore after lower-casing, and runs are not
  // collapsed, so "a--b" gives "a__b". Underscores at the ends are dropped: "../foo/bar" turns
  // into "___foo_bar" and then "foo_bar". A leading digit gets "p_" in front, and a name with
  // nothing left falls back to "qel_project". The two-byte "ï" yields a single underscore, so the
  // replacement works on characters, not bytes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"sales_dwh", "sales_dwh"},
      {"My Project", "my_project"},
      {"  Sales DWH  ", "sales_dwh"},
      {"2024-sales", "p_2024_sales"},
      {"9", "p_9"},
      {"a--b", "a__b"},
      {"_x_", "x"},
      {"data/sales", "data_sales"},
      {"../foo/bar", "foo_bar"},
      {"Café", "caf"},
      {"___", "qel_project"},
      {".", "qel_project"},
      {"", "qel_project"},
      {"Ünïcode Shop", "n_code_shop"},
      {"日本", "qel_project"},
      {"\u00a0x\u2003", "x"},
  };
  for (const auto& [given, want] : cases) EXPECT_EQ(init::sanitize(given), want) << given;
}

TEST(InitScaffold, StarterFilesMatchTheirGoldenTexts) {
  TempDir tmp;
  // The order of created matters, because the command prints its "+" lines in the same order.
  auto [created, kept] = init::detail::scaffold(tmp.path(), "sales_dwh");
  EXPECT_EQ(created, (std::vector<std::string>{"dbt_project.yml", "qel_project.yml", ".gitignore", "README.md",
                                               "seeds/sample_orders.csv", "models/revenue_by_region.sql",
                                               "models/sources.yml"}));
  EXPECT_TRUE(kept.empty());
  EXPECT_EQ(read_file(tmp / "dbt_project.yml"), golden("dbt_project.yml"));
  EXPECT_EQ(read_file(tmp / "qel_project.yml"), golden("qel_project.yml"));
  // The golden copy is stored without the leading dot; under its real name git would apply its
  // rules to the golden folder.
  EXPECT_EQ(read_file(tmp / ".gitignore"), golden("gitignore"));
  EXPECT_EQ(read_file(tmp / "README.md"), golden("README.md"));
  EXPECT_EQ(read_file(tmp / "seeds/sample_orders.csv"), golden("sample_orders.csv"));
  EXPECT_EQ(read_file(tmp / "models/revenue_by_region.sql"), golden("revenue_by_region.sql"));
  EXPECT_EQ(read_file(tmp / "models/sources.yml"), golden("sources.yml"));
  // The ref has to match the seed's file name without .csv, since dbt resolves a seed by that
  // name.
  EXPECT_NE(read_file(tmp / "models/revenue_by_region.sql").find("{{ ref('sample_orders') }}"), std::string::npos);
  // These two folders are made as well but do not appear in created, which lists files only.
  EXPECT_TRUE(qel::paths::is_dir(tmp / "macros"));
  EXPECT_TRUE(qel::paths::is_dir(tmp / "tests"));

  auto settings = qel::load_yaml(read_file(tmp / "qel_project.yml"));
  // Comparing the dumped text pins the key order and the value types along with the values: the
  // port must load as a number and the unset memory limit as null.
  EXPECT_EQ(settings.dump(), R"({"federation_direct":true,"suite_port":46100,"ai_enabled":true,)"
                             R"("telemetry_enabled":true,"federation_memory_limit":null})");
}

TEST(InitVerb, InPlaceAndFolderForms) {
  Home h;
  // The space and the capitals separate two things: the project name is the sanitized "sales_dwh",
  // while the database path in the profile must keep the folder exactly as it is on disk.
  const std::string dir = h.work() + "/Sales DWH";
  qel::paths::make_dirs(dir);
  auto r = h.qel({}, dir);
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string profiles = h.profiles + "/profiles.yml";
  EXPECT_EQ(r.out,
            "Initialized QEL project 'sales_dwh' in .\n"
            "  + dbt_project.yml\n  + qel_project.yml\n  + .gitignore\n  + README.md\n"
            "  + seeds/sample_orders.csv\n  + models/revenue_by_region.sql\n  + models/sources.yml\n"
            "  ✓ added profile 'sales_dwh' (duckdb) to " +
                profiles +
                "\n\n"
                "Your default target is DuckDB — no warehouse needed:\n  qel build\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(profiles), "sales_dwh:\n  target: dev\n  outputs:\n    dev:\n      type: duckdb\n      path: " +
                                     dir + "/sales_dwh.duckdb\n      schema: main\n      threads: 4\n");
  struct stat st {};
  ASSERT_EQ(::stat(profiles.c_str(), &st), 0);
  // A newly created profiles.yml is readable by its owner only, as such files can hold warehouse
  // passwords.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second run in place is an existing project: refused, nothing written.
  auto again = h.qel({}, dir);
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "qel init: dbt_project.yml already exists here — this is already a project\n");

  // Folder form with parents to create; the name comes from NAME as typed.
  auto nested = h.qel({"work/new-proj"}, h.work());
  ASSERT_EQ(nested.code, 0) << nested.err;
  // rfind with position 0 can match only at the very start, so this is a "starts with" test that
  // does not search the rest of the output.
  EXPECT_EQ(nested.out.rfind("Initialized QEL project 'work_new_proj' in work/new-proj\n", 0), 0u);
  // This run finds the profiles.yml written by the first one, so there is an earlier text to back
  // up. The first run had none, and its expected output has no such note.
  EXPECT_NE(nested.out.find("(previous kept at profiles.yml."), std::string::npos);
  const std::string tail = "needed:\n  cd work/new-proj\n  qel build\n";
  EXPECT_EQ(nested.out.substr(nested.out.size() - tail.size()), tail);
  EXPECT_TRUE(qel::paths::is_file(h.work() + "/work/new-proj/dbt_project.yml"));

  // A folder the shell would split or expand is named so that the line can be pasted.
  for (const auto& [typed, shown] :
       std::vector<std::pair<std::string, std::string>>{{"my shop", "'my shop'"}, {"it's", "'it'\\''s'"}}) {
    // A single quote cannot be escaped inside single quotes, so "it's" is shown as 'it', then an
    // escaped quote, then 's'.
    auto quoted = h.qel({typed}, h.work());
    ASSERT_EQ(quoted.code, 0) << quoted.err;
    const std::string end = "\n  cd " + shown + "\n  qel build\n";
    // std::min keeps the start offset from wrapping below zero when the output is shorter than the
    // expected end; substr would then throw instead of the comparison failing with both texts.
    EXPECT_EQ(quoted.out.substr(quoted.out.size() - std::min(end.size(), quoted.out.size())), end);
  }

  // An existing empty folder is used like a new one; the empty NAME is the in-place form.
  const std::string empty_dir = h.work() + "/empty";
  qel::paths::make_dirs(empty_dir);
  EXPECT_EQ(h.qel({"empty"}, h.work()).code, 0);
  const std::string blank = h.work() + "/blank";
  qel::paths::make_dirs(blank);
  auto in_place = h.qel({""}, blank);
  EXPECT_EQ(in_place.code, 0);
  EXPECT_EQ(in_place.out.rfind("Initialized QEL project 'blank' in .\n", 0), 0u);

  // Other profiles stay in order, each new one last, paths absolute.
  auto merged = qel::load_yaml(read_file(profiles));
  std::vector<std::string> names;
  for (auto it = merged.begin(); it != merged.end(); ++it) names.push_back(it.key());
  // Six successful runs give six names. The refused second run in "Sales DWH" must not add an
  // entry or move the first one.
  EXPECT_EQ(names, (std::vector<std::string>{"sales_dwh", "work_new_proj", "my_shop", "it_s", "empty", "blank"}));
  EXPECT_EQ(merged["work_new_proj"]["outputs"]["dev"]["path"], h.work() + "/work/new-proj/work_new_proj.duckdb");
}

TEST(InitVerb, RefusalsWriteNothing) {
  Home h;
  write_file(h.work() + "/full/notes.txt", "mine\n");
  write_file(h.profiles + "/profiles.yml", "other:\n  target: x\n");
  // Taken before the run, so the later comparison is byte for byte and would also notice a rewrite
  // that kept the meaning but changed the layout.
  const std::string before = read_file(h.profiles + "/profiles.yml");
  auto r = h.qel({"full"}, h.work());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "qel init: full/ already exists and is not empty\n");
  EXPECT_EQ(files_under(h.work() + "/full"), std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(read_file(h.profiles + "/profiles.yml"), before);
  // A backup file here would show that the merge had started before the refusal.
  EXPECT_EQ(files_under(h.profiles), std::vector<std::string>{"profiles.yml"});

  auto help = h.qel({"-h"}, h.work());
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out.rfind("usage: qel init [-h] [name]\n\nScaffold a QEL project with a DuckDB default target — "
                           "`qel build` works immediately, no warehouse, no prompts.\n\n",
                           0),
            0u)
      << help.out;
  EXPECT_NE(help.out.find("Examples:\n  qel init              # this folder becomes the project\n"
                          "  qel init sales_dwh    # creates sales_dwh/ and scaffolds it"),
            std::string::npos);
  auto two = h.qel({"a", "b"}, h.work());
  // A usage error exits with 2 and prints to stderr, whereas a refusal exits with 1 and the
  // requested help with 0 on stdout. The first name must not have been acted on before the second
  // was rejected.
  EXPECT_EQ(two.code, 2);
  EXPECT_EQ(two.out, "");
  EXPECT_EQ(two.err.rfind("usage: qel init", 0), 0u);
  EXPECT_FALSE(qel::paths::lexists(h.work() + "/a"));
}

TEST(InitVerb, AnExistingDbtProjectIsToldHowToAddQel) {
  Home h;
  const std::string dir = h.work() + "/legacy";
  // A dbt_project.yml with no qel_project.yml beside it is what brings out the second line of
  // advice.
  write_file(dir + "/dbt_project.yml", "name: legacy\nprofile: legacy\nmodel-paths: [models]\n");
  write_file(dir + "/models/a.sql", "select 1 as x\n");
  write_file(
      h.profiles + "/profiles.yml",
      "legacy:\n  target: dev\n  outputs:\n    dev:\n      type: duckdb\n      path: " + dir + "/legacy.duckdb\n");
  auto r = h.qel({}, dir);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "qel init: dbt_project.yml already exists here — this is already a project\n"
            "qel init: to add qel to it, `qel vetmark` reports what it lacks and `qel config-fix` writes "
            "qel_project.yml\n");
  EXPECT_EQ(files_under(dir), (std::vector<std::string>{"dbt_project.yml", "models/a.sql"}));

  // The step it names does what it says.
  qel::process::Options fix;
  // The options are built by hand because Home::qel puts "init" first in the arguments.
  fix.argv = {qel::testing::binary_dir() + "/bin/qel", "config-fix"};
  fix.cwd = dir;
  fix.env = {{"HOME", h.home}, {"DBT_PROFILES_DIR", h.profiles}};
  const auto fixed = qel::process::run(fix);
  EXPECT_EQ(fixed.code, 0) << fixed.out << fixed.err;
  // The golden text was made for "sales_dwh", nine characters long, and the name sits at offset 2.
  // Swapping those nine for "legacy" gives the expected file, so config-fix must write the same
  // settings text as init does. A change to the start of the golden file needs a matching change
  // here.
  EXPECT_EQ(read_file(dir + "/qel_project.yml"), golden("qel_project.yml").replace(2, 9, "legacy"));

  // With qel's settings file there too, it is a qel project already: nothing more to say.
  auto again = h.qel({}, dir);
  EXPECT_EQ(again.err, "qel init: dbt_project.yml already exists here — this is already a project\n");
}

TEST(InitVerb, KeptSettingsAndKeptStarterFiles) {
  Home h;
  const std::string dir = h.work() + "/shop";
  // The port differs from the starter value 46100 and the comment line would be lost in a parse
  // and rewrite, so either kind of overwriting shows up below.
  write_file(dir + "/qel_project.yml", "# mine\nsuite_port: 46107\n");
  write_file(dir + "/README.md", "my readme\n");
  auto r = h.qel({}, dir);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("  + dbt_project.yml\n  + .gitignore\n  + seeds/sample_orders.csv\n"
                       "  + models/revenue_by_region.sql\n  + models/sources.yml\n"
                       "  · qel_project.yml was already here — left exactly as you have it\n"
                       "  · README.md was already here — left exactly as you have it\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(read_file(dir + "/qel_project.yml"), "# mine\nsuite_port: 46107\n");
  EXPECT_EQ(read_file(dir + "/README.md"), "my readme\n");
}

TEST(InitMerge, ExistingProfileIsUsedAsIs) {
  Home h;
  const std::string path = h.profiles + "/profiles.yml";
  // The profile has to be called "shop", the name init derives from the folder used below;
  // otherwise init would add a new profile instead of meeting this one.
  write_file(path, "# comment\nshop:\n  target: pg\n  outputs: {pg: {type: postgres}}\n");
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  const std::string dir = h.work() + "/shop";
  qel::paths::make_dirs(dir);
  auto r = h.qel({}, dir);
  ASSERT_EQ(r.code, 0) << r.err;
  // Kept, but it is no warehouse of this project's: a warning that names where it points.
  EXPECT_NE(r.out.find("  ⚠ profile 'shop' already exists in " + path +
                       " and points at its 'pg' output, a postgres connection: this project will read and write "
                       "that warehouse; rename the project or edit the profile\n\n"
                       "Your default target is the 'pg' output of profile 'shop':\n  qel build\n"),
            std::string::npos)
      << r.out;
  // The README has to follow the profile that was found: it names the postgres output and drops
  // the DuckDB sentence of the normal starter text.
  const std::string readme = read_file(dir + "/README.md");
  EXPECT_NE(readme.find("A QEL project. Its default target is the 'pg' output of profile 'shop' — `qel build` "
                        "builds there:\n"),
            std::string::npos)
      << readme;
  EXPECT_NE(readme.find("and it points at its 'pg' output, a postgres connection.\n"), std::string::npos) << readme;
  EXPECT_EQ(readme.find("DuckDB is the default target"), std::string::npos);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // Rewriting the file with identical bytes would still move its modification time, so seconds and
  // nanoseconds together show that it was not written at all.
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(files_under(h.profiles), std::vector<std::string>{"profiles.yml"});
}

TEST(InitMerge, RefusalsLeaveTheFileAndKeepTheStarterFiles) {
  std::string yaml_reason;
  // The expected reason is taken from the parser itself, so this test does not fix the parser's
  // wording, only that init passes it on.
  try {
    qel::load_yaml("a: [1, 2\n");
  } catch (const qel::YamlError& e) {
    yaml_reason = e.what();
  }
  // Without this check, a load_yaml that stopped throwing would leave the reason empty and weaken
  // the comparison for the second case.
  ASSERT_FALSE(yaml_reason.empty());
  const std::string unparsed = " exists but could not be parsed (";
  // "{path}" stands for the file's path.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"- one\n", " is not a mapping — refusing to rewrite it\n"},
      {"a: [1, 2\n", unparsed + yaml_reason + ") — fix it first"},
      {"pg:\n  outputs: {dev: {type: postgres, user: \"J\xf6rg\"}}\n", unparsed + "{path}: not valid UTF-8 text) — "},
  };
  for (const auto& [text, pattern] : cases) {
    Home h;
    const std::string path = h.profiles + "/profiles.yml";
    std::string message = pattern;
    if (const auto at = message.find("{path}"); at != std::string::npos) message.replace(at, 6, path);
    write_file(path, text);
    const std::string dir = h.work() + "/p";
    qel::paths::make_dirs(dir);
    auto r = h.qel({}, dir);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("qel init: " + path + message, 0), 0u) << r.err;
    // Even when the reason comes from the parser, the error must stay on one line.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
    EXPECT_EQ(read_file(path), text);
    EXPECT_EQ(files_under(h.profiles), std::vector<std::string>{"profiles.yml"});
    // The starter files are written before the profile merge, so they remain although the command
    // exits with 1.
    EXPECT_TRUE(qel::paths::is_file(dir + "/dbt_project.yml"));
  }
}

TEST(InitMerge, QuotedValuesModesBackupsAndTheProfilesFolder) {
  qel::testing::EnvGuard env;
  TempDir tmp;
  // profiles_dir and merge_profile run inside the test process here, so the variables are set in
  // its own environment and not passed through process options.
  env.set("HOME", tmp / "home");
  // An empty DBT_PROFILES_DIR counts as unset: ~/.dbt, created on the way.
  env.set("DBT_PROFILES_DIR", "");
  EXPECT_EQ(init::detail::profiles_dir(), tmp / "home/.dbt");
  const std::string path = tmp / "home/.dbt/profiles.yml";
  // A value read through env_var is written back as written, never as the value it renders to.
  env.set("QEL_INIT_TOKEN", "tok-from-env");
  // "0123" and "yes" are strings only because of their quotes. If the rewrite dropped them, a YAML
  // reader could take the first for a number and the second for a boolean.
  write_file(path,
             "pg:\n  outputs:\n    dev:\n      password: \"0123\"\n      flag: \"yes\"\n"
             "      token: \"{{ env_var('QEL_INIT_TOKEN') }}\"\n");
  ::chmod(path.c_str(), 0640);
  auto note = init::detail::merge_profile("shop", "rel/proj");
  auto merged = qel::load_yaml(read_file(path));
  EXPECT_EQ(merged["pg"]["outputs"]["dev"]["password"], "0123");
  EXPECT_EQ(merged["pg"]["outputs"]["dev"]["flag"], "yes");
  EXPECT_EQ(merged["pg"]["outputs"]["dev"]["token"], "{{ env_var('QEL_INIT_TOKEN') }}");
  // The relative folder is resolved before it is stored, because the profile may later be used
  // from another directory.
  EXPECT_EQ(merged["shop"]["outputs"]["dev"]["path"], qel::paths::abspath("rel/proj") + "/shop.duckdb");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // An existing file keeps its own mode; the 0600 seen for a new file is not forced on it.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // Two merges in one second keep both old texts: the note names the backup actually written.
  auto note2 = init::detail::merge_profile("shop2", "p2");
  auto backups = files_under(tmp / "home/.dbt");
  // Three files are profiles.yml and one backup from each merge. Two would mean that the second
  // backup had overwritten the first.
  EXPECT_EQ(backups.size(), 3u);
  const auto at = note2.find("(previous kept at ");
  ASSERT_NE(at, std::string::npos);
  // The searched phrase is 18 characters long, so the name starts at at + 18. The length takes off
  // one more than that to drop the closing parenthesis, which means the note has to end right
  // there.
  const std::string named = note2.substr(at + 18, note2.size() - at - 19);
  // The second backup holds the text from just before the second merge, so it has "shop:" but not
  // yet "shop2".
  EXPECT_EQ(read_file(tmp / ("home/.dbt/" + named)).find("shop2"), std::string::npos);
  EXPECT_NE(read_file(tmp / ("home/.dbt/" + named)).find("shop:"), std::string::npos);
  (void)note;
}

// A profiles.yml that is a link to a shared file: the merge rewrites the shared file, the link
// stays, and the backup beside the link holds the old bytes.
TEST(InitMerge, ALinkedProfilesFileStaysALink) {
  Home h;
  const std::string shared = h.tmp / "dotfiles/profiles.yml";
  const std::string old_text = "# mine\npg:\n  outputs:\n    dev: {type: postgres}\n";
  write_file(shared, old_text);
  ::chmod(shared.c_str(), 0640);
  // Home does not create this folder, and symlink fails if the parent of the link is absent.
  qel::paths::make_dirs(h.profiles);
  ASSERT_EQ(::symlink(shared.c_str(), (h.profiles + "/profiles.yml").c_str()), 0);
  const auto r = h.qel({"shop"}, h.work());
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  struct stat st {};
  // lstat describes the link itself. The stat call further down follows links and so reports the
  // mode of a real file.
  ASSERT_EQ(::lstat((h.profiles + "/profiles.yml").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // Reading the target by its own path proves that the new profile arrived there and not in a
  // separate copy beside the link.
  const auto merged = qel::load_yaml(read_file(shared));
  EXPECT_TRUE(merged.contains("pg"));
  EXPECT_TRUE(merged.contains("shop"));
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  std::vector<std::string> backups;
  for (const auto& f : files_under(h.profiles))
    if (f.size() > 4 && f.substr(f.size() - 4) == ".bak") backups.push_back(f);
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(read_file(h.profiles + "/" + backups[0]), old_text);
}

TEST(InitVerb, ANewProjectBuildsAtOnce) {
  Home h;
  // Inside this test the variable hides the namespace alias of the same name.
  auto init = h.qel({"shop"}, h.work());
  ASSERT_EQ(init.code, 0) << init.err;
  qel::process::Options build;
  build.argv = {qel::testing::binary_dir() + "/bin/qel", "build"};
  build.cwd = h.work() + "/shop";
  // HOME and DBT_PROFILES_DIR match those of the init run, so the build finds the "shop" profile
  // that was just added.
  build.env = {{"HOME", h.home}, {"DBT_PROFILES_DIR", h.profiles}, {"QEL_DBT", QEL_DBT_STANDIN}};
  auto r = qel::process::run(build);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // This is the path the new profile names. It is opened after the build process has ended, since
  // DuckDB does not let a second process open a database while another holds it for writing.
  qel::duck::Connection con(qel::duck::Database::open(h.work() + "/shop/shop.duckdb"));
  // The ORDER BY fixes the row order, which SQL otherwise leaves open and the list comparison
  // below depends on.
  auto rows = con.query("SELECT region, orders, revenue FROM main.revenue_by_region ORDER BY region").rows;
  ASSERT_EQ(rows.size(), 3u);
  std::vector<std::string> seen;
  for (const auto& row : rows)
    seen.push_back(row[0].get<std::string>() + " " + qel::text_form(row[1]) + " " + qel::text_form(row[2]));
  // Each entry joins region, order count and revenue with spaces, so "west 1 410.1" is one order
  // worth 410.1 with no padding zero.
  EXPECT_EQ(seen, (std::vector<std::string>{"north 2 208.75", "south 2 490.75", "west 1 410.1"}));
}
