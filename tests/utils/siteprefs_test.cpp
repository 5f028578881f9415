#include "qel/utils/siteprefs.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "qel/core/files.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/secrets.hpp"
#include "qel/core/yaml.hpp"
#include "qel/utils/errors.hpp"
#include "support/testing.hpp"

using namespace qel::utils::siteprefs;
using qel::Value;
using qel::testing::EnvGuard;
using qel::testing::InFolder;
using qel::testing::TempDir;
using qel::testing::write_file;

namespace {

// A home, a project, a flag folder, an env folder and the current folder, each with or without
// profiles.yml.
struct Layout {
  TempDir tmp;
  EnvGuard env;
  std::string home = tmp / "home";
  std::string project = tmp / "project";
  std::string flag = tmp / "flag";
  std::string envdir = tmp / "envdir";
  std::string cwd = tmp / "cwd";
  std::optional<InFolder> here;
  Layout() {
    for (auto* d : {&home, &project, &flag, &envdir, &cwd}) std::filesystem::create_directories(*d);
    env.set("HOME", home);
    env.unset("DBT_PROFILES_DIR");
    here.emplace(cwd);
  }
  void put(const std::string& dir) { write_file(dir + "/profiles.yml", "x: 1\n"); }
};

}  // namespace

TEST(ResolveProfilesPath, LocationRuleTable) {
  struct Case {
    const char* name;
    bool use_flag, use_env, in_flag, in_env, in_project, in_home;
    const char* expect;  // flag, env, project, home
  };
  const Case cases[] = {
      {"nothing anywhere: home creation target", false, false, false, false, false, false, "home"},
      {"project only", false, false, false, false, true, false, "project"},
      {"home only", false, false, false, false, false, true, "home"},
      {"project beats home", false, false, false, false, true, true, "project"},
      // A folder the user named is final, its file there or not.
      {"env without file, the project's there", false, true, false, false, true, true, "env"},
      {"env without file is creation target", false, true, false, false, false, false, "env"},
      {"env with file beats project", false, true, false, true, true, true, "env"},
      {"flag with file beats all", true, true, true, true, true, true, "flag"},
      {"flag without file, env's there", true, true, false, true, true, false, "flag"},
      {"flag without file, home's there", true, false, false, false, true, true, "flag"},
      {"flag without file is creation target", true, true, false, false, false, false, "flag"},
  };
  for (const auto& c : cases) {
    Layout l;
    if (c.in_flag) l.put(l.flag);
    if (c.in_env) l.put(l.envdir);
    if (c.in_project) l.put(l.project);
    if (c.in_home) l.put(l.home + "/.dbt");
    if (c.use_env) l.env.set("DBT_PROFILES_DIR", l.envdir);
    std::optional<std::string> flag;
    if (c.use_flag) flag = l.flag;
    std::string want = std::string(c.expect) == "flag"      ? l.flag + "/profiles.yml"
                       : std::string(c.expect) == "env"     ? l.envdir + "/profiles.yml"
                       : std::string(c.expect) == "project" ? l.project + "/profiles.yml"
                                                            : l.home + "/.dbt/profiles.yml";
    EXPECT_EQ(resolve_profiles_path(l.project, flag), want) << c.name;
  }
}

// The current folder, where dbt looks first, comes after the project folder and before ~/.dbt, and
// is never where a missing file is made; dbt's own choice skips the project folder and stops at
// its flag or variable.
TEST(ResolveProfilesPath, TheCurrentFolderAfterTheProjectBeforeHome) {
  struct Case {
    const char* name;
    bool use_env, in_env, in_project, in_cwd, in_home;
    const char* ours;    // env, project, cwd, home
    const char* theirs;  // dbt's: env, cwd, home
  };
  const Case cases[] = {
      {"the root's file for a project below it", false, false, false, true, true, "cwd", "cwd"},
      {"the project's own file first", false, false, true, true, true, "project", "cwd"},
      {"home when neither holds one", false, false, false, false, true, "home", "home"},
      {"nothing anywhere: home is the creation target", false, false, false, false, false, "home", "home"},
      {"the variable's file first", true, true, true, true, true, "env", "env"},
      {"a variable without a file, the current folder's there", true, false, false, true, true, "env", "env"},
  };
  for (const auto& c : cases) {
    Layout l;
    const std::string& cwd = l.cwd;
    if (c.in_env) l.put(l.envdir);
    if (c.in_project) l.put(l.project);
    if (c.in_cwd) l.put(cwd);
    if (c.in_home) l.put(l.home + "/.dbt");
    if (c.use_env) l.env.set("DBT_PROFILES_DIR", l.envdir);
    auto path = [&](const std::string& which) {
      return which == "env"       ? l.envdir + "/profiles.yml"
             : which == "project" ? l.project + "/profiles.yml"
             : which == "cwd"     ? std::filesystem::canonical(cwd).string() + "/profiles.yml"
                                  : l.home + "/.dbt/profiles.yml";
    };
    EXPECT_EQ(resolve_profiles_path(l.project), path(c.ours)) << c.name;
    EXPECT_EQ(dbt_profiles_path(), path(c.theirs)) << c.name;
  }
  // A flag is dbt's choice whether or not its folder holds the file.
  Layout l;
  EXPECT_EQ(dbt_profiles_path(l.flag), l.flag + "/profiles.yml");
}

TEST(ResolveProfilesPath, EmptyEnvAndEmptyFlagCountAsUnset) {
  Layout l;
  l.env.set("DBT_PROFILES_DIR", "");
  EXPECT_EQ(resolve_profiles_path(l.project, std::string("")), l.home + "/.dbt/profiles.yml");
  EXPECT_EQ(missing_named_profiles(std::string("")), std::nullopt);
}

// The one line that refuses a command whose named folder holds no profiles.yml names the path and
// what named it; a folder that holds one, or no folder named, refuses nothing.
TEST(ResolveProfilesPath, ANamedFolderWithoutTheFileIsRefusedInOneLine) {
  Layout l;
  l.put(l.home + "/.dbt");
  l.put(l.project);
  EXPECT_EQ(missing_named_profiles(std::nullopt), std::nullopt);
  EXPECT_EQ(missing_named_profiles(l.flag), "profiles.yml not found at " + l.flag +
                                                "/profiles.yml (--profiles-dir names that folder); qel reads no "
                                                "other profiles.yml in its place");
  l.env.set("DBT_PROFILES_DIR", l.envdir);
  EXPECT_EQ(missing_named_profiles(std::nullopt), "profiles.yml not found at " + l.envdir +
                                                      "/profiles.yml (DBT_PROFILES_DIR names that folder); qel "
                                                      "reads no other profiles.yml in its place");
  l.put(l.envdir);
  EXPECT_EQ(missing_named_profiles(std::nullopt), std::nullopt);
  // The flag outranks the variable, also when only the variable's folder holds the file.
  EXPECT_NE(missing_named_profiles(l.flag), std::nullopt);
  EXPECT_EQ(missing_named_profiles(std::string("~/.dbt")), std::nullopt);
}

TEST(ResolveProfilesPath, DefaultProjectIsRelativeDot) {
  Layout l;
  TempDir cwd;
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(cwd.path());
  write_file(cwd / "profiles.yml", "a: 1\n");
  EXPECT_EQ(resolve_profiles_path(), "./profiles.yml");
  std::filesystem::current_path(old);
}

TEST(ResolveProfilesPath, TildeExpandedAndDanglingLinkIgnored) {
  Layout l;
  std::filesystem::create_directories(l.home + "/conf");
  l.put(l.home + "/conf");
  EXPECT_EQ(resolve_profiles_path(l.project, std::string("~/conf")), l.home + "/conf/profiles.yml");
  // A dangling link in the project does not count as a file there.
  ::symlink((l.tmp / "missing.yml").c_str(), (l.project + "/profiles.yml").c_str());
  EXPECT_EQ(resolve_profiles_path(l.project), l.home + "/.dbt/profiles.yml");
}

TEST(ResolveProfilesPath, FlagNamingTheFileItselfIsTakenAsAFolder) {
  Layout l;
  l.put(l.flag);
  // The flag's candidate is <file>/profiles.yml, which cannot exist.
  EXPECT_EQ(resolve_profiles_path(l.project, l.flag + "/profiles.yml"), l.flag + "/profiles.yml/profiles.yml");
}

TEST(ReadSiteprefs, TolerantReadingTable) {
  struct Case {
    const char* text;  // nullptr: no file; "<dir>": a folder in its place
    bool expect_empty;
    const char* log_fragment;  // nullptr: no log line
  };
  const Case cases[] = {
      {nullptr, true, "Could not read dbt_project.yml at "},
      {"<dir>", true, "Could not read dbt_project.yml at "},
      {"name: [unclosed\n", true, "Could not read dbt_project.yml at "},
      {"a: 1\n---\nb: 2\n", true, "Could not read dbt_project.yml at "},
      {"x: !!python/object:os.system ls\n", true, "Could not read dbt_project.yml at "},
      {"# only a comment\n", true, nullptr},
      {"false\n", true, nullptr},
      {"[]\n", true, nullptr},
      {"- a\n- b\n", true, " is not a mapping"},
      {"just text\n", true, " is not a mapping"},
      {"name: demo\nunknown_key: 7\n", false, nullptr},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.text && std::string(c.text) == "<dir>")
      std::filesystem::create_directories(dir / "dbt_project.yml");
    else if (c.text)
      write_file(dir / "dbt_project.yml", c.text);
    qel::log::Capture cap;
    Value v = read_siteprefs(dir.path());
    ASSERT_TRUE(v.is_object()) << (c.text ? c.text : "(none)");
    EXPECT_EQ(v.empty(), c.expect_empty) << (c.text ? c.text : "(none)");
    auto lines = cap.texts("qel.utils.siteprefs");
    if (c.log_fragment) {
      ASSERT_EQ(lines.size(), 1u) << (c.text ? c.text : "(none)");
      EXPECT_NE(lines[0].find(c.log_fragment), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find(dir.path()), std::string::npos) << lines[0];
    } else {
      EXPECT_TRUE(lines.empty()) << (c.text ? c.text : "(none)");
    }
  }
}

TEST(ReadSiteprefs, QelProjectFileKeepsUnknownKeysAndNeverOpensDbtProject) {
  TempDir dir;
  write_file(dir / "dbt_project.yml", "suite_port: 1\n");
  write_file(dir / "qel_project.yml", "suite_port: 46110\nfederation_direct: no\nnew_setting: x\n");
  Value v = read_qel_siteprefs(dir.path());
  EXPECT_EQ(v.dump(), R"({"suite_port":46110,"federation_direct":false,"new_setting":"x"})");
  write_file(dir / "qel_project.yml", "suite_port: [\n");
  qel::log::Capture cap;
  EXPECT_TRUE(read_qel_siteprefs(dir.path()).empty());
  auto lines = cap.texts("qel.utils.siteprefs");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Could not read qel_project.yml at " + dir.path() + "/qel_project.yml: ", 0), 0u);
}

TEST(ReadSiteprefs, TildeNotExpandedInProjectDir) {
  EnvGuard env;
  TempDir home;
  env.set("HOME", home.path());
  write_file(home / "dbt_project.yml", "name: x\n");
  EXPECT_TRUE(read_siteprefs("~").empty());
}

// The checked read gives the document as written and leaves missing files and other shapes to its
// caller; read_siteprefs_checked, on top of it, reads those as an empty mapping.
TEST(ReadDbtProjectChecked, TheDocumentAsWrittenOrARefusalNamingTheFile) {
  TempDir dir;
  const std::string path = dir / "dbt_project.yml";
  const auto refusal = [&](auto read) -> std::string {
    try {
      read();
    } catch (const qel::files::FileError& e) {
      return std::string("FileError ") + e.what();
    } catch (const qel::utils::errors::InvalidValue& e) {
      return std::string("InvalidValue ") + e.what();
    } catch (const qel::YamlError& e) {
      return std::string("YamlError ") + e.what();
    }
    return "";
  };
  EXPECT_EQ(refusal([&] { read_dbt_project_checked(dir.path()); }),
            "FileError " + path + ": No such file or directory");
  EXPECT_TRUE(read_siteprefs_checked(dir.path()).empty());

  write_file(path, "name: p\r\nmodel-paths: [m]\r\n");
  EXPECT_EQ(read_dbt_project_checked(dir.path()).dump(), R"({"name":"p","model-paths":["m"]})");
  write_file(path, "- a\n");
  EXPECT_EQ(read_dbt_project_checked(dir.path()).dump(), R"(["a"])");
  EXPECT_EQ(read_siteprefs_checked(dir.path()).dump(), "{}");
  write_file(path, "# nothing yet\n");
  EXPECT_TRUE(read_dbt_project_checked(dir.path()).is_null());

  write_file(path, "name: p\xff\n");
  EXPECT_EQ(refusal([&] { read_dbt_project_checked(dir.path()); }), "InvalidValue " + path + ": not valid UTF-8 text");
  EXPECT_EQ(refusal([&] { read_siteprefs_checked(dir.path()); }), "InvalidValue " + path + ": not valid UTF-8 text");
  write_file(path, "name: [p\n");
  EXPECT_EQ(refusal([&] { read_dbt_project_checked(dir.path()); }).rfind("YamlError " + path + ": ", 0), 0u);
  std::filesystem::remove(path);
  std::filesystem::create_directories(path);
  EXPECT_EQ(refusal([&] { read_siteprefs_checked(dir.path()); }).rfind("FileError " + path + ": ", 0), 0u);
}

TEST(MisplacedKeys, FindingsTable) {
  struct Case {
    const char* yaml;
    std::vector<Finding> expect;
  };
  const Case cases[] = {
      {"suite_port: 1\n", {{"suite_port", "suite_port"}}},
      {"+suite_port: 1\n", {{"suite_port", "+suite_port"}}},
      {"models:\n  jaffle:\n    +federation_direct: true\n",
       {{"federation_direct", "models.jaffle.+federation_direct"}}},
      {"models:\n  ++ai_enabled: 1\n  AI_ENABLED: 1\n  +: 1\n", {}},
      {"models:\n  suite_port:\n    ai_enabled: true\n", {{"suite_port", "models.suite_port"}}},
      {"models:\n  - ai_enabled: true\nvars:\n  ai_enabled: true\n", {}},
      {"seeds:\n  telemetry_enabled: 1\nmodels:\n  telemetry_enabled: 1\nai_enabled: 0\n",
       {{"ai_enabled", "ai_enabled"},
        {"telemetry_enabled", "models.telemetry_enabled"},
        {"telemetry_enabled", "seeds.telemetry_enabled"}}},
      {"snapshots:\n  a:\n    b:\n      c:\n        federation_memory_limit: 8GB\n",
       {{"federation_memory_limit", "snapshots.a.b.c.federation_memory_limit"}}},
      {"models:\n  1:\n    suite_port: 2\n", {{"suite_port", "models.1.suite_port"}}},
      {"", {}},
      {"- suite_port\n", {}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "dbt_project.yml", c.yaml);
    EXPECT_EQ(find_qel_keys_in_dbt_project(dir.path()), c.expect) << c.yaml;
  }
  TempDir missing;
  EXPECT_TRUE(find_qel_keys_in_dbt_project(missing.path()).empty());
  EXPECT_NO_THROW(check_dbt_project_has_no_qel_keys(missing.path()));
}

TEST(MisplacedKeys, RefusalTextIsExact) {
  std::vector<Finding> findings = {{"federation_direct", "models.jaffle.+federation_direct"},
                                   {"suite_port", "suite_port"}};
  const std::string expected =
      "Configuration Error in dbt_project.yml (./dbt_project.yml)\n"
      "  'federation_direct' is a QEL setting, found at: models.jaffle.+federation_direct\n"
      "  'suite_port' is a QEL setting, found at: suite_port\n"
      "  dbt_project.yml is byte-pure dbt and QEL never reads its own keys from it (ruling 83).\n"
      "  Move it to qel_project.yml beside it \u2014 one flat key at the top level of QEL's own "
      "project file:\n"
      "\n"
      "      # qel_project.yml\n"
      "      federation_direct: <value>\n"
      "\n"
      "  Left in dbt_project.yml the key is not ignored \u2014 dbt's own config inheritance "
      "merges it into every model, which is exactly the silent behaviour this refusal removes.";
  EXPECT_EQ(format_misplaced_qel_keys(findings), expected);
}

TEST(MisplacedKeys, GateRaisesWithEveryFinding) {
  TempDir dir;
  write_file(dir / "dbt_project.yml", "suite_port: 46100\nmodels:\n  p:\n    +federation_direct: false\n");
  try {
    check_dbt_project_has_no_qel_keys(dir.path());
    FAIL() << "expected a refusal";
  } catch (const MisplacedQELKeyError& e) {
    std::string text = e.what();
    EXPECT_EQ(text.rfind("Configuration Error in dbt_project.yml (" + dir.path() + "/dbt_project.yml)\n", 0), 0u);
    EXPECT_NE(text.find("found at: suite_port\n"), std::string::npos);
    EXPECT_NE(text.find("found at: models.p.+federation_direct\n"), std::string::npos);
    EXPECT_NE(text.find("      suite_port: <value>\n"), std::string::npos);
  }
  write_file(dir / "dbt_project.yml", "name: clean\nmodels:\n  p:\n    +materialized: table\n");
  EXPECT_NO_THROW(check_dbt_project_has_no_qel_keys(dir.path()));
}

TEST(MisplacedKeys, AliasedMappingsEndAndStillFindKeys) {
  TempDir dir;
  write_file(dir / "dbt_project.yml", "base: &b\n  +suite_port: 1\nmodels:\n  a: *b\n  c: *b\n");
  EXPECT_EQ(find_qel_keys_in_dbt_project(dir.path()),
            (std::vector<Finding>{{"suite_port", "models.a.+suite_port"}, {"suite_port", "models.c.+suite_port"}}));
}

TEST(DefaultTarget, ReadsTheProfilesTargetAsDbtRendersIt) {
  TempDir tmp;
  EnvGuard env;
  env.set("QEL_T_SET", "prod");
  env.unset("QEL_T_UNSET");
  env.unset("DBT_PROFILES_DIR");
  const std::string dir = tmp.path();
  struct Case {
    std::string profile;  // the profile entry's YAML, below "shop:"
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"  target: dev\n", "dev"},
      {"  target: \"{{ env_var('QEL_T_SET', 'dev') }}\"\n", "prod"},
      {"  target: \"{{ env_var('QEL_T_UNSET', 'dev') }}\"\n", "dev"},
      {"  outputs: {}\n", std::nullopt},
      {"  target: ~\n", std::nullopt},
  };
  for (const auto& c : cases) {
    write_file(dir + "/profiles.yml", "shop:\n" + c.profile);
    EXPECT_EQ(default_target(dir, std::nullopt, "shop"), c.want) << c.profile;
    EXPECT_EQ(default_target(dir, std::nullopt, "other"), std::nullopt) << c.profile;
  }
  // The flag's folder wins; an empty flag counts as not given.
  write_file(dir + "/profiles.yml", "shop: {target: dev}\n");
  write_file(dir + "/flag/profiles.yml", "shop: {target: flagged}\n");
  EXPECT_EQ(default_target(dir, dir + "/flag", "shop"), "flagged");
  EXPECT_EQ(default_target(dir, std::string(), "shop"), "dev");

  write_file(dir + "/profiles.yml", "shop: {target: 3}\n");
  EXPECT_THROW(default_target(dir, std::nullopt, "shop"), ProfileTargetError);
  write_file(dir + "/profiles.yml", "shop: {target: \"{{ env_var('QEL_T_UNSET') }}\"}\n");
  EXPECT_THROW(default_target(dir, std::nullopt, "shop"), qel::Error);
  write_file(dir + "/profiles.yml", "shop: [\n");
  EXPECT_THROW(default_target(dir, std::nullopt, "shop"), qel::Error);
}

// The one reader of profiles.yml: what every caller gets, and each refusal with its text.
TEST(ReadProfilesChecked, ReadsOnceRendersPerOutputAndRefusesWithThePath) {
  TempDir tmp;
  EnvGuard env;
  env.set("QEL_P_SET", "secret");
  env.unset("QEL_P_UNSET");
  const std::string path = tmp / "profiles.yml";
  write_file(path,
             "shop:\r\n  target: \"{{ env_var('QEL_P_UNSET') }}\"\r\n  outputs:\r\n"
             "    good: {type: postgres, password: \"{{ env_var('QEL_P_SET') }}\"}\r\n"
             "    bad: {type: postgres, password: \"{{ env_var('QEL_P_UNSET') }}\"}\r\n");
  const ProfilesFile file = read_profiles_checked(path);
  EXPECT_EQ(file.path, path);
  // The document as written beside the rendered one; an output whose variable is missing stays
  // as written with its refusal, and so does a profile-level value.
  EXPECT_EQ(file.doc["shop"]["outputs"]["good"]["password"], "{{ env_var('QEL_P_SET') }}");
  EXPECT_EQ(file.rendered["shop"]["outputs"]["good"]["password"], "secret");
  EXPECT_EQ(file.rendered["shop"]["outputs"]["bad"], file.doc["shop"]["outputs"]["bad"]);
  EXPECT_EQ(file.rendered["shop"]["target"], file.doc["shop"]["target"]);
  ASSERT_EQ(file.unrendered.size(), 1u);
  EXPECT_EQ(file.unrendered.at({"shop", "bad"}), "Env var required but not provided: 'QEL_P_UNSET'");
  // The held file answers the default target as the file's path does.
  EXPECT_THROW(default_target(file, "shop"), qel::Error);
  write_file(path, "shop: {target: dev}\r");
  EXPECT_EQ(default_target(read_profiles_checked(path), "shop"), "dev");
  EXPECT_EQ(default_target(read_profiles_checked(path), "other"), std::nullopt);
  write_file(path, "");
  EXPECT_TRUE(read_profiles_checked(path).doc.is_null());
  EXPECT_EQ(default_target(read_profiles_checked(path), "shop"), std::nullopt);

  write_file(path, "shop: {target: \"d\xff\"}\n");
  try {
    read_profiles_checked(path);
    ADD_FAILURE() << "text that is not UTF-8 must be refused";
  } catch (const qel::utils::errors::InvalidValue& e) {
    EXPECT_EQ(std::string(e.what()), path + ": not valid UTF-8 text");
  }
  write_file(path, "shop: [\n");
  try {
    read_profiles_checked(path);
    ADD_FAILURE() << "a syntax error must be refused";
  } catch (const ProfilesYamlError& e) {
    EXPECT_EQ(std::string(e.what()), path + ": " + e.reason);
    EXPECT_FALSE(e.reason.empty());
  }
  EXPECT_THROW(read_profiles_checked(tmp / "missing.yml"), qel::files::FileError);
  std::filesystem::create_directories(tmp / "folder.yml");
  EXPECT_THROW(read_profiles_checked(tmp / "folder.yml"), qel::files::FileError);
}

// A value qel cannot render as dbt would refuses its output in one line that names the file, the
// key, the output and the profile, before anything connects; the other outputs render, typed as
// their filters make them; a target qel cannot render is refused the same way.
TEST(ReadProfilesChecked, RendersFiltersAndRefusesWhatItCannotRenderNamingKeyAndFile) {
  TempDir tmp;
  EnvGuard env;
  env.set("QEL_P_PORT", "5432");
  const std::string path = tmp / "profiles.yml";
  write_file(path,
             "shop:\n  target: good\n  outputs:\n"
             "    good: {type: postgres, port: \"{{ env_var('QEL_P_PORT') | int }}\", sslmode: \"{{ 'require' }}\"}\n"
             "    bad:\n      type: postgres\n      port: \"{{ env_var('QEL_P_PORT') | as_port }}\"\n");
  const ProfilesFile file = read_profiles_checked(path);
  EXPECT_EQ(file.rendered["shop"]["outputs"]["good"]["port"], 5432);
  EXPECT_EQ(file.rendered["shop"]["outputs"]["good"]["sslmode"], "require");
  EXPECT_EQ(file.rendered["shop"]["outputs"]["bad"], file.doc["shop"]["outputs"]["bad"]);
  ASSERT_EQ(file.unrendered.count({"shop", "bad"}), 1u);
  const std::string refusal = file.unrendered.at({"shop", "bad"});
  EXPECT_EQ(refusal.rfind(path + ": cannot render port of output 'bad' in profile 'shop': the filter 'as_port'", 0), 0u)
      << refusal;
  EXPECT_EQ(refusal.find('\n'), std::string::npos);

  write_file(path, "shop: {target: \"{{ target_name }}\"}\n");
  try {
    default_target(read_profiles_checked(path), "shop");
    ADD_FAILURE() << "a target qel cannot render must be refused";
  } catch (const ProfileTargetError& e) {
    EXPECT_EQ(std::string(e.what()).rfind(path + ": cannot render the target of profile 'shop': ", 0), 0u) << e.what();
  }
}

// On the console a host, a port or a database is no secret, even read through env_var(): a
// connection error shows where it failed; the password's variable, one that profiles.yml also
// reads for another member, and one that dbt_project.yml reads stay masked.
TEST(SettingsEnvVars, WhereAnOutputConnectsIsNoSecretOnTheConsole) {
  TempDir tmp;
  EnvGuard env;
  env.unset("DBT_PROFILES_DIR");
  env.set("QEL_T_HOST", "db-host.example");
  env.set("QEL_T_PORT", "65432");
  env.set("QEL_T_DB", "analytics_db");
  env.set("QEL_T_PASS", "pass-value-77");
  env.set("QEL_T_SHARED", "shared-value-88");
  env.set("QEL_T_PROJECT_DB", "project-db-99");
  write_file(tmp / "dbt_project.yml",
             "name: shop\nprofile: shop\nvars:\n  where: \"{{ env_var('QEL_T_PROJECT_DB') }}\"\n");
  write_file(tmp / "profiles.yml",
             "shop:\n  target: dev\n  outputs:\n    dev:\n      type: postgres\n"
             "      host: \"{{ env_var('QEL_T_HOST') }}\"\n      port: \"{{ env_var('QEL_T_PORT') | int }}\"\n"
             "      dbname: \"{{ env_var('QEL_T_DB') }}\"\n      password: \"{{ env_var('QEL_T_PASS') }}\"\n"
             "      schema: \"{{ env_var('QEL_T_SHARED') }}\"\n      user: \"{{ env_var('QEL_T_SHARED') }}\"\n"
             "    other: {type: postgres, database: \"{{ env_var('QEL_T_PROJECT_DB') }}\"}\n");
  const std::string line =
      "could not connect to db-host.example:65432/analytics_db as shared-value-88 (pass-value-77) in project-db-99";
  for (int via_read = 0; via_read < 2; ++via_read) {
    SCOPED_TRACE(via_read);
    qel::secrets::detail::forget_known_values();
    if (via_read) {
      read_profiles_checked(tmp / "profiles.yml");
    } else {
      // The assistant's masks still hide every variable the settings read.
      EXPECT_EQ(remember_settings_secrets(tmp.path()),
                (std::set<std::string>{"QEL_T_DB", "QEL_T_HOST", "QEL_T_PASS", "QEL_T_PORT", "QEL_T_PROJECT_DB",
                                       "QEL_T_SHARED"}));
    }
    const std::string masked = qel::secrets::mask_secrets(line);
    EXPECT_NE(masked.find("to db-host.example:65432/analytics_db as **** (****)"), std::string::npos) << masked;
    // read_profiles_checked alone does not know what dbt_project.yml reads.
    if (!via_read) {
      EXPECT_NE(masked.find("in ****"), std::string::npos) << masked;
    }
  }
  qel::secrets::detail::forget_known_values();
}

// The variables the settings read are named by their values as YAML unquotes them: a call spelled
// so that its raw text no longer reads as one (qel init's own rewrite writes the single-quoted
// form) still names its variable, for the masks and the verifying parse alike; and the process's
// mask learns its value.
TEST(SettingsEnvVars, NamesTheVariablesOfEveryYamlSpelling) {
  TempDir tmp;
  EnvGuard env;
  env.unset("DBT_PROFILES_DIR");
  env.set("WH_LOGIN", "wh-login-value-5521");
  struct Row {
    std::string profiles;  // the output's members, under "dev:"
    std::string dbt_project;
    std::set<std::string> named;
  };
  const std::vector<Row> rows = {
      {"      user: '{{ env_var(''WH_LOGIN'') }}'\n", "", {"WH_LOGIN"}},
      {"      user: \"{{ env_var(\\\"WH_LOGIN\\\") }}\"\n", "", {"WH_LOGIN"}},
      {"      user: \"{{ env_var(\\x27WH_LOGIN\\x27, \\x27x\\x27) }}\"\n", "", {"WH_LOGIN"}},
      {"      user: |\n        {{ env_var('WH_LOGIN') }}\n", "", {"WH_LOGIN"}},
      {"      user: >-\n        {{ env_var(\n        'WH_LOGIN') }}\n", "", {"WH_LOGIN"}},
      {"      extra: {a: \"{{ env_var(\\\"WH_LOGIN\\\") }}\", b: ['{{ env_var(''WH_B'') }}']}\n",
       "",
       {"WH_B", "WH_LOGIN"}},
      // A comment reads nothing; dbt_project.yml's values are read the same way.
      {"      # {{ env_var('IN_A_COMMENT') }}\n", "vars:\n  region: '{{ env_var(''WH_REGION'') }}'\n", {"WH_REGION"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.profiles);
    write_file(tmp / "profiles.yml", "shop:\n  target: dev\n  outputs:\n    dev:\n      type: duckdb\n" + row.profiles);
    write_file(tmp / "dbt_project.yml", "name: shop\nprofile: shop\n" + row.dbt_project);
    EXPECT_EQ(settings_env_vars(tmp.path()), row.named);
  }
  // Settings that are no YAML still name what their text plainly names.
  write_file(tmp / "dbt_project.yml", "name: shop\nprofile: shop\n");
  write_file(tmp / "profiles.yml", "shop: [\n  \"{{ env_var('WH_LOGIN') }}\"\n");
  EXPECT_EQ(settings_env_vars(tmp.path()), (std::set<std::string>{"WH_LOGIN"}));

  qel::secrets::detail::forget_known_values();
  write_file(tmp / "profiles.yml",
             "shop:\n  target: dev\n  outputs:\n    dev: {type: duckdb, user: '{{ env_var(''WH_LOGIN'') }}'}\n");
  EXPECT_EQ(remember_settings_secrets(tmp.path()), (std::set<std::string>{"WH_LOGIN"}));
  EXPECT_EQ(qel::secrets::mask_secrets("as wh-login-value-5521"), "as ****");
  qel::secrets::detail::forget_known_values();
}

// The variables the project's own files read wherever they stand (a model, a macro, a test, a
// YAML string however quoted, an installed package), never those of folders nobody renders; and
// the process's mask learns their values but a plain word.
TEST(ProjectEnvVars, NamesWhatEveryRenderedFileReadsAndTheMaskLearnsItsValues) {
  TempDir tmp;
  EnvGuard env;
  env.unset("DBT_PROFILES_DIR");
  env.set("QEL_T_PAT", "ghp_Value-5521");
  env.set("QEL_T_STAGE", "staging");
  write_file(tmp / "dbt_project.yml", "name: shop\nprofile: shop\npackages-install-path: pkgs\n");
  write_file(tmp / "models/a.sql", "select '{{ env_var(\"QEL_T_PAT\", \"\") }}' as p\n");
  write_file(tmp / "models/deep/b.sql", "{{ env_var( 'QEL_T_STAGE' ) }}\n");
  write_file(tmp / "macros/m.sql", "{% macro m() %}{{ env_var('QEL_T_MACRO') }}{% endmacro %}\n");
  write_file(tmp / "tests/t.sql", "select {{ env_var('QEL_T_TEST', '1') }}\n");
  write_file(tmp / "models/schema.yml", "models:\n  - name: a\n    description: '{{ env_var(''QEL_T_YAML'') }}'\n");
  write_file(tmp / "pkgs/util/macros/u.sql", "{{ env_var('QEL_T_PACKAGE') }}\n");
  write_file(tmp / "target/compiled/x.sql", "{{ env_var('QEL_T_TARGET') }}\n");
  write_file(tmp / "seeds/s.csv", "a\n{{ env_var('QEL_T_SEED') }}\n");
  const qel::envvars::EnvVarReads reads = project_env_vars(tmp.path());
  EXPECT_EQ(reads.named, (std::set<std::string>{"QEL_T_MACRO", "QEL_T_PACKAGE", "QEL_T_PAT", "QEL_T_STAGE",
                                                "QEL_T_TEST", "QEL_T_YAML"}));
  EXPECT_FALSE(reads.unnamed);
  qel::secrets::detail::forget_known_values();
  remember_settings_secrets(tmp.path());
  EXPECT_EQ(qel::secrets::mask_secrets("ghp_Value-5521 on staging"), "**** on staging");
  qel::secrets::detail::forget_known_values();
}

// A file that reads env_var() of a name qel cannot tell (a helper macro's parameter, a name built
// with "~"), in the project, an installed package or the profile, may read any variable: every
// value that is no plain word joins the process's mask, but the machine's set-up and the places on
// it (the project's own path stays whole); a YAML string that reads a plain literal in quotes
// doubled for YAML is no such read.
TEST(ProjectEnvVars, AReadOfAnUntoldNameMasksEveryValueButPlainWordsAndPlaces) {
  TempDir tmp;
  EnvGuard env;
  env.unset("DBT_PROFILES_DIR");
  env.set("QEL_T_OPAQUE", "opaque-Xv-5521");
  env.set("QEL_T_STAGE", "staging");
  env.set("QEL_T_HERE", tmp.path());
  const std::string line = "opaque-Xv-5521 on staging at " + tmp.path() + "/models/a.sql";
  const std::string masked = "**** on staging at " + tmp.path() + "/models/a.sql";
  write_file(tmp / "dbt_project.yml", "name: shop\nprofile: shop\npackages-install-path: pkgs\n");
  write_file(tmp / "models/schema.yml", "models:\n  - name: a\n    description: '{{ env_var(''QEL_T_STAGE'') }}'\n");
  struct Row {
    std::string file;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"macros/read_env.sql", "{% macro read_env(n) %}{{ env_var(n, '') }}{% endmacro %}\n"},
      {"models/b.sql", "select '{{ env_var('QEL_T_' ~ 'OPAQUE') }}' as o\n"},
      {"pkgs/util/macros/u.sql", "{% set f = env_var %}{{ f('QEL_T_OPAQUE') }}\n"},
      {"models/props.yml", "models:\n  - name: b\n    description: '{{ env_var(''QEL_T_'' ~ x) }}'\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    qel::secrets::detail::forget_known_values();
    EXPECT_FALSE(project_env_vars(tmp.path()).unnamed);
    remember_settings_secrets(tmp.path());
    EXPECT_EQ(qel::secrets::mask_secrets(line), line);
    write_file(tmp / row.file, row.text);
    EXPECT_TRUE(project_env_vars(tmp.path()).unnamed);
    remember_settings_secrets(tmp.path());
    EXPECT_EQ(qel::secrets::mask_secrets(line), masked);
    std::filesystem::remove(tmp / row.file);
  }
  // The profile that a verb reads, wherever it lies.
  TempDir profiles;
  write_file(profiles / "profiles.yml",
             "shop:\n  target: dev\n  outputs:\n    dev: {type: duckdb, path: \"{{ env_var('QEL_T_' ~ 'DB') }}\"}\n");
  qel::secrets::detail::forget_known_values();
  remember_settings_secrets(tmp.path(), profiles.path());
  EXPECT_EQ(qel::secrets::mask_secrets(line), masked);
  qel::secrets::detail::forget_known_values();
}

// A var holds a secret by its name or by its value's shape, a package's vars too; a var that
// reads the environment is no value of its own; the mask learns them from dbt_project.yml and
// from a --vars mapping.
TEST(SecretVars, ByNameOrShapeAndTheMaskLearnsThem) {
  const Value vars = qel::load_yaml(
      "stripe_api_key: sk_live_4eC39\n"
      "db_password: 12345678\n"
      "partition_key: order_date\n"
      "region: eu\n"
      "warehouse_dsn: 'postgres://app:Dsn-Pw-1@db/x'\n"
      "from_env: \"{{ env_var('X') }}\"\n"
      "access_token: \"{{ env_var('Y') }}\"\n"
      "my_package: {client_secret: Cs-Value-9, schema: analytics}\n");
  EXPECT_EQ(secret_var_names(vars),
            (std::set<std::string>{"client_secret", "db_password", "stripe_api_key", "warehouse_dsn"}));
  std::vector<std::string> values = secret_var_values(vars);
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values,
            (std::vector<std::string>{"12345678", "Cs-Value-9", "postgres://app:Dsn-Pw-1@db/x", "sk_live_4eC39"}));

  TempDir tmp;
  EnvGuard env;
  env.unset("DBT_PROFILES_DIR");
  write_file(tmp / "dbt_project.yml", "name: shop\nvars:\n  stripe_api_key: sk_live_4eC39\n  region: europe-west\n");
  qel::secrets::detail::forget_known_values();
  remember_settings_secrets(tmp.path(), std::nullopt, std::string("{cli_token: Cli-Tok-551}"));
  EXPECT_EQ(qel::secrets::mask_secrets("sk_live_4eC39 Cli-Tok-551 europe-west"), "**** **** europe-west");
  // A --vars that is no YAML takes nothing else from the mask.
  write_file(tmp / "profiles.yml",
             "shop:\n  target: dev\n  outputs:\n    dev: {type: postgres, password: Prof-Pw-881}\n");
  qel::secrets::detail::forget_known_values();
  remember_settings_secrets(tmp.path(), std::nullopt, std::string("{cli_token: [unclosed"));
  EXPECT_EQ(qel::secrets::mask_secrets("sk_live_4eC39 Prof-Pw-881"), "**** ****");
  qel::secrets::detail::forget_known_values();
}

TEST(OutputSchema, TheOutputsOwnElseTheAdaptersDefault) {
  struct Case {
    const char* output;
    std::optional<std::string> type;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"type": "duckdb", "path": "x.duckdb"})", std::nullopt, "main"},
      {R"({"type": "SQLite", "database": "x.db"})", std::nullopt, "main"},
      {R"({"type": "postgres"})", std::nullopt, "public"},
      {R"({"type": "snowflake"})", std::nullopt, "public"},
      {R"({})", std::nullopt, "public"},
      {R"({"type": "duckdb", "schema": "raw"})", std::nullopt, "raw"},
      {R"({"type": "postgres", "schema": "analytics"})", std::nullopt, "analytics"},
      // null and empty count as not set; a number is read as its text
      {R"({"type": "duckdb", "schema": null})", std::nullopt, "main"},
      {R"({"type": "postgres", "schema": ""})", std::nullopt, "public"},
      {R"({"type": "duckdb", "schema": 7})", std::nullopt, "7"},
      // the caller's engine wins over the output's own type
      {R"({"path": "x.duckdb"})", std::string("duckdb"), "main"},
      {R"({"type": "duckdb"})", std::string("postgres"), "public"},
  };
  for (const auto& c : cases) EXPECT_EQ(output_schema(qel::parse_json(c.output), c.type), c.want) << c.output;
  EXPECT_EQ(output_schema(Value("not a mapping")), "public");
}

// The folders dbt reads: the key, else its name before dbt 1.0, else dbt's default.
TEST(ProjectPaths, TheKeyElseItsOldNameElseTheDefault) {
  using L = std::vector<std::string>;
  struct Case {
    std::string yml, key;
    L folders;
    std::string used;
  } cases[] = {
      {"seed-paths: [a, b]\n", "seed-paths", {"a", "b"}, "seed-paths"},
      {"data-paths: [data]\n", "seed-paths", {"data"}, "data-paths"},
      {"seed-paths: [seeds2]\ndata-paths: [data]\n", "seed-paths", {"seeds2"}, "seed-paths"},
      {"seed-paths: []\ndata-paths: data\n", "seed-paths", {"data"}, "data-paths"},
      {"", "seed-paths", {"seeds"}, ""},
      {"source-paths: [src]\n", "model-paths", {"src"}, "source-paths"},
      {"data-paths: [data]\n", "model-paths", {"models"}, ""},
      {"macro-paths: lib\n", "macro-paths", {"lib"}, "macro-paths"},
      {"", "snapshot-paths", {"snapshots"}, ""},
      {"", "analysis-paths", {"analyses"}, ""},
      {"", "test-paths", {"tests"}, ""},
  };
  for (const auto& c : cases) {
    const Value project = c.yml.empty() ? Value::object() : qel::load_yaml(c.yml);
    EXPECT_EQ(project_paths(project, c.key), c.folders) << c.yml << c.key;
    EXPECT_EQ(project_paths_key(project, c.key), c.used) << c.yml << c.key;
  }
}

// A seed's columns keep the header's names where dbt's adapter quotes them, unless the seed turns
// quoting off on an engine that folds plain names.
TEST(DefaultColumnCasing, AsDbtsAdaptersLandASeed) {
  struct Case {
    std::string engine;
    bool quoted;
    std::string casing;
  } cases[] = {
      {"duckdb", true, "source"},   {"duckdb", false, "source"},   {"SQLite", true, "source"},
      {"postgres", true, "source"}, {"postgres", false, "lower"},  {"redshift", false, "lower"},
      {"oracle", true, "snake"},    {"snowflake", false, "snake"},
  };
  for (const auto& c : cases) EXPECT_EQ(default_column_casing(c.engine, c.quoted), c.casing) << c.engine << c.quoted;
}
