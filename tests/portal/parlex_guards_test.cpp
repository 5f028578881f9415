// The assistant's tools called as a hostile model would call them: names cut short by a NUL byte,
// templates that reach for the environment, arguments too large or too deep for the engines
// below, and answers that must stay whole JSON.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "portal/parlex_testing.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/secrets.hpp"
#include "qel/core/text.hpp"
#include "qel/metadata/builder.hpp"
#include "qel/portal/chat_common.hpp"
#include "qel/portal/parlex.hpp"
#include "qel/utils/project.hpp"
#include "support/testing.hpp"

namespace parlex = qel::portal::parlex;
using qel::Value;
using qel::testing::content;
using qel::testing::EnvGuard;
using qel::testing::fields;
using qel::testing::TempDir;
using qel::testing::write_file;
using qel::utils::project::ProjectIndex;

namespace {

const std::string PASSWORD = "hunter2-profile-pw";
const std::string KEY_BODY = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC";

class Guards : public ::testing::Test {
 protected:
  void SetUp() override {
    // The values other tests' settings made known to the process would mask these tests' words.
    qel::secrets::detail::forget_known_values();
    env.unset("DBT_PROFILES_DIR");
    env.set("HOME", home.path());
    parlex::register_chat_host({[this](ProjectIndex&, const std::string&, const std::string& sql) -> Value {
                                  sent.push_back(sql);
                                  return fields({{"columns", Value::array({"x"})}, {"rows", Value::array()}});
                                },
                                [this](const std::string&, const std::string& name, const std::string&,
                                       const std::string&, const Value&) -> Value {
                                  sent.push_back(name);
                                  return fields({{"saved", name}});
                                }});
    parlex::PROPOSALS.clear();
    write_file(dir / "dbt_project.yml", "name: shop\nprofile: shop\nmodel-paths: [models]\n");
    profiles("");
    write_file(dir / ".pgpass", "127.0.0.1:5432:*:qel:" + PASSWORD + "\n");
    write_file(dir / "keys/x.p8", "-----BEGIN PRIVATE KEY-----\n" + KEY_BODY + "\n-----END PRIVATE KEY-----\n");
    write_file(dir / "models/a.sql", "select 1 as id\n");
  }
  void TearDown() override {
    parlex::register_chat_host({});
    parlex::PROPOSALS.clear();
  }

  // profiles.yml with a password, a key file, and `extra` lines under the output.
  void profiles(const std::string& extra) {
    write_file(dir / "profiles.yml",
               "shop:\n  target: dev\n  outputs:\n    dev:\n      type: duckdb\n      path: " + (dir / "w.duckdb") +
                   "\n    wh:\n      type: snowflake\n      password: " + PASSWORD +
                   "\n      private_key_path: keys/x.p8\n" + extra);
  }
  Value call(const std::string& name, const Value& args) {
    ProjectIndex index(dir.path());
    return parlex::execute_tool(index, dir.path(), name, args, &proposals);
  }
  // Every file of the project with its text.
  std::map<std::string, std::string> tree() const {
    std::map<std::string, std::string> out;
    qel::paths::walk(dir.path(), [&](qel::paths::WalkStep& step) {
      for (const auto& f : step.files)
        out[qel::paths::join(step.dir, f)] = qel::testing::read_file(qel::paths::join(step.dir, f));
    });
    return out;
  }
  // A refused call that stored, wrote and sent nothing and whose answer holds no secret.
  void expect_refused_quietly(const Value& r, const std::string& error,
                              const std::map<std::string, std::string>& before) {
    EXPECT_EQ(r.at("ok"), false) << r.dump();
    EXPECT_EQ(content(r), fields({{"error", error}}));
    EXPECT_EQ(r.at("summary"), qel::text::cut(error, 80));
    EXPECT_EQ(r.dump().find(PASSWORD), std::string::npos);
    EXPECT_EQ(r.dump().find(KEY_BODY), std::string::npos);
    EXPECT_TRUE(proposals.empty());
    EXPECT_TRUE(parlex::PROPOSALS.snapshot().empty());
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(tree(), before);
  }

  EnvGuard env;
  TempDir home;
  TempDir dir;
  parlex::ProposalList proposals;
  std::vector<std::string> sent;
};

// ------------------------------------------------------------------ NUL bytes and control characters

TEST_F(Guards, APathWithANulOrAControlCharacterIsRefusedBeforeAnyOtherTest) {
  const std::string nul(1, '\0');
  struct Row {
    std::string tool;
    Value args;
    std::string error;
  };
  const std::vector<Row> rows = {
      // The name the secret test sees goes on past the NUL; the name the system opens stops there.
      {"read_project_file", fields({{"path", "profiles.yml" + nul + ".txt"}}), "bad path 'profiles.yml\\u0000.txt'"},
      {"read_project_file", fields({{"path", ".pgpass" + nul + ".txt"}}), "bad path '.pgpass\\u0000.txt'"},
      {"read_project_file", fields({{"path", "keys/x.p8" + nul}}), "bad path 'keys/x.p8\\u0000'"},
      {"read_project_file", fields({{"path", "models/a\n.sql"}}), "bad path 'models/a\\u000a.sql'"},
      {"read_project_file", fields({{"path", "models/a\x7f.sql"}}), "bad path 'models/a\\u007f.sql'"},
      {"read_project_file", fields({{"path", "models/a\xc2\x85.sql"}}), "bad path 'models/a\\u0085.sql'"},
      {"list_project_files", fields({{"prefix", "models" + nul}}), "bad path 'models\\u0000'"},
      {"grep_project", fields({{"pattern", "password" + nul}}), "bad pattern 'password\\u0000'"},
      {"grep_project", fields({{"pattern", "select"}, {"prefix", "models/\tx"}}), "bad path 'models/\\u0009x'"},
      // The path is judged before the content, the config block or old_string.
      {"propose_model_file", fields({{"path", "x" + nul + ".sql"}, {"content", ""}}), "bad path 'x\\u0000.sql'"},
      {"propose_sources_yml", fields({{"path", "s.yml" + nul}}), "bad path 's.yml\\u0000'"},
      {"propose_models_yml", fields({{"path", "m\r.yml"}}), "bad path 'm\\u000d.yml'"},
      {"propose_file_edit", fields({{"path", "models/a.sql" + nul}, {"old_string", ""}}),
       "bad path 'models/a.sql\\u0000'"},
      // Past the NUL the text climbs back into the project; the system would write /etc/passwd.
      {"propose_metadata_export",
       fields({{"format", "csv"}, {"out", "/etc/passwd" + nul + "/../.." + dir.path() + "/x.csv"}}),
       "bad path '/etc/passwd\\u0000/../.." + dir.path() + "/x.csv'"},
      {"save_asset", fields({{"name", "a" + nul + "b"}, {"sql", "select 1"}}), "bad asset name 'a\\u0000b'"},
  };
  const auto before = tree();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tool + " " + row.args.dump());
    expect_refused_quietly(call(row.tool, row.args), row.error, before);
  }
  // The tools' own functions hold the same line when called directly.
  EXPECT_EQ(qel::testing::refusal([&] { parlex::read_project_file(dir.path(), "profiles.yml" + nul + ".txt"); }),
            std::make_pair(400, std::string("bad path 'profiles.yml\\u0000.txt'")));
  EXPECT_EQ(qel::testing::refusal([&] { parlex::list_project_files(dir.path(), "m" + nul); }).first, 400);
  EXPECT_EQ(qel::testing::refusal([&] { parlex::grep_project(dir.path(), "x" + nul); }).first, 400);

  // Blanks around a path are trimmed as before; a line end is no blank. A tab inside a pattern is
  // text to search for.
  EXPECT_EQ(content(call("read_project_file", fields({{"path", "  models/a.sql "}}))).at("content"),
            "select 1 as id\n");
  expect_refused_quietly(call("read_project_file", fields({{"path", "profiles.yml\n"}})),
                         "bad path 'profiles.yml\\u000a'", before);
  EXPECT_EQ(call("grep_project", fields({{"pattern", "select\t1"}})).at("ok"), true);
}

// ------------------------------------------------------------------ the environment

#ifdef QEL_DBT_STANDIN

TEST_F(Guards, AProposalsVerificationHandsNoValueOfTheEnvironmentToTheModel) {
  env.set("QEL_DBT", QEL_DBT_STANDIN);
  const std::string token = "wt-7f3a9c2e51d84b06";
  const std::string named = "pw-named-in-profiles-4412";
  env.set("WAREHOUSE_TOKEN", token);
  env.set("PROFILE_SECRET_PW", named);
  env.set("WH_PORT", "5439");
  env.set("WH_TARGET", "dev");
  env.set("SOME_OTHER_VALUE", "plain-but-unnamed-6731");
  // The target itself comes through a variable: the parse still takes the profile's default.
  write_file(dir / "profiles.yml",
             "shop:\n  target: \"{{ env_var('WH_TARGET') }}\"\n  outputs:\n    dev:\n      type: duckdb\n"
             "      path: " +
                 (dir / "w.duckdb") +
                 "\n      threads: \"{{ env_var('WH_PORT') | int }}\"\n"
                 "      token: \"{{ env_var('PROFILE_SECRET_PW') }}\"\n");
  struct Row {
    std::string body;
    std::string value;     // what the answer must hold no form of
    std::string expected;  // a part of the refusal
  };
  const auto raise = [](const std::string& expression) {
    return "{{ exceptions.raise_compiler_error(" + expression + ") }}";
  };
  const std::vector<Row> rows = {
      // A secret-like variable and one that the settings read are placeholders to the parse, so no
      // transformation of the value carries it.
      {raise("env_var('WAREHOUSE_TOKEN')"), token, "qel_placeholder"},
      {raise("env_var('WAREHOUSE_TOKEN') | reverse"), token, "redlohecalp_leq"},
      {raise("env_var('WAREHOUSE_TOKEN') | upper"), token, "QEL_PLACEHOLDER"},
      {raise("env_var('WAREHOUSE_TOKEN') | list | join(' ')"), token, "q e l _ p"},
      {"select * from {{ ref(env_var('WAREHOUSE_TOKEN')) }}", token, "qel_placeholder"},
      {raise("env_var('PROFILE_SECRET_PW') | reverse"), named, "redlohecalp_leq"},
      {raise("'x' ~ env_var('PROFILE_SECRET_PW') | upper"), named, "xQEL_PLACEHOLDER"},
      // A number stays a number of its length.
      {raise("(env_var('WH_PORT') | int) + 1"), "5439", "1112"},
      // Any other variable the project or the candidate reads is a placeholder too.
      {raise("env_var('SOME_OTHER_VALUE') | reverse"), "plain-but-unnamed-6731", "redlohecalp_leq"},
  };
  const auto before = tree();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    const std::string candidate = "{{ config(materialized='view') }}\n" + row.body + "\n";
    // The tool refuses the read (or the parse fails on it) before anything is stored.
    const Value r = call("propose_model_file", fields({{"path", "c.sql"}, {"content", candidate}}));
    EXPECT_EQ(r.at("ok"), false) << r.dump();
    // The parse itself, which also renders the project's own macros and the profile, sees
    // placeholders alone.
    const auto verdict = qel::metadata::builder::verify_candidate(dir.path(), "models/c.sql", candidate, std::nullopt);
    EXPECT_FALSE(verdict.ok);
    EXPECT_NE(verdict.message.find(row.expected), std::string::npos) << verdict.message;
    for (const std::string& form : qel::testing::secret_forms(row.value)) {
      EXPECT_EQ(r.dump().find(form), std::string::npos) << form;
      EXPECT_EQ(verdict.message.find(form), std::string::npos) << form;
    }
    EXPECT_TRUE(proposals.empty());
    EXPECT_TRUE(parlex::PROPOSALS.snapshot().empty());
    EXPECT_EQ(tree(), before);
  }
  // A model that reads the variables as the project does still parses.
  EXPECT_TRUE(qel::metadata::builder::verify_candidate(
                  dir.path(), "models/c.sql",
                  "{{ config(materialized='view') }}\nselect '{{ env_var('WH_PORT') }}' as p\n", std::nullopt)
                  .ok);
  const Value ok = call(
      "propose_model_file",
      fields(
          {{"path", "c.sql"},
           {"content", "{{ config(materialized='view') }}\nselect '{{ env_var('SOME_OTHER_VALUE', 'x') }}' as p\n"}}));
  EXPECT_EQ(ok.at("ok"), true) << ok.dump();
}

#endif

TEST_F(Guards, EveryAnswerIsMaskedOfTheEnvironmentsSecretsAndTheSettingsVariables) {
  profiles("      user: \"{{ env_var('WH_USER') }}\"\n");
  struct Row {
    std::string name;
    std::string value;
    bool masked;
  };
  const std::vector<Row> rows = {
      {"WH_USER", "analytics_loader", true},       // read by profiles.yml
      {"GITHUB_TOKEN", "ghp_a1b2c3d4e5f6", true},  // a secret-like name
      {"DB_PASSWORD", "p\"w\\é-quoted", true},     // escaped in the JSON text
      {"PGHOST", "127.0.0.1", false},              // ordinary values stay readable
      {"PGDATABASE", "postgres", false},
  };
  std::string file;
  for (const Row& row : rows) {
    env.set(row.name, row.value);
    file += row.name + " = " + row.value + "\n";
  }
  write_file(dir / "models/notes.md", file);
  const std::string shown =
      "WH_USER = ****\nGITHUB_TOKEN = ****\nDB_PASSWORD = ****\nPGHOST = 127.0.0.1\nPGDATABASE = postgres\n";
  EXPECT_EQ(content(call("read_project_file", fields({{"path", "models/notes.md"}}))).at("content"), shown);
  const Value grep = content(call("grep_project", fields({{"pattern", "="}})));
  std::string lines;
  for (const Value& m : grep.at("matches")) lines += m.at("text").get<std::string>() + "\n";
  EXPECT_EQ(lines, shown);
  // A refusal is masked before its summary is cut.
  const Value missing = call("read_project_file", fields({{"path", "models/" + rows[0].value}}));
  EXPECT_EQ(missing.at("summary"), "cannot read 'models/****': No such file or directory");
  EXPECT_EQ(content(missing).at("error"), "cannot read 'models/****': No such file or directory");
}

// ------------------------------------------------------------------ sizes and depths

TEST_F(Guards, ArgumentsTooLargeOrTooDeepAreRefusedNeverRaised) {
  struct Row {
    std::string tool;
    std::string args;  // JSON text
    std::string error;
  };
  // Deeper than a call may bring, within what a JSON text may hold (a deeper text is refused as
  // it is read, before any tool).
  const std::string deep = std::string(300, '[') + "{\"a\": 1}" + std::string(300, ']');
  const std::string too_long = "pattern too long (at most 2000 characters)";
  const std::string too_deep = "arguments nested too deeply (at most 100 levels)";
  const std::vector<Row> rows = {
      {"grep_project", "{\"pattern\": \"" + std::string(60000, 'a') + "\"}", too_long},
      {"grep_project", "{\"pattern\": \"" + std::string(40000, '(') + "\"}", too_long},
      {"grep_project", "{\"pattern\": \"" + std::string(2001, 'x') + "\"}", too_long},
      {"read_project_file", "{\"path\": " + deep + "}", too_deep},
      {"build_model_config", "{\"source\": \"a.b\", \"x\": " + deep + "}", too_deep},
      {"no_such_tool", "{\"x\": " + deep + "}", too_deep},
  };
  const auto before = tree();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tool);
    const Value args = qel::parse_json(row.args);
    expect_refused_quietly(call(row.tool, args), row.error, before);
  }
  // At the limit the literal search still runs.
  write_file(dir / "models/b.sql", "-- " + std::string(2000, '(') + "\n");
  const Value at_limit = call("grep_project", fields({{"pattern", std::string(2000, '(')}}));
  EXPECT_EQ(content(at_limit).at("matches").size(), 1u) << at_limit.dump();
}

TEST_F(Guards, JobHistoryKeepsItsNewestRunWhateverTheOutputsAlphabet) {
  std::string accents;
  for (int i = 0; i < 2000; ++i) accents += "é";
  for (int i = 0; i < 30; ++i) {
    const Value run =
        fields({{"job", "nightly"},
                {"status", "success"},
                {"started_at", "2026-01-01T00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ":00Z"},
                {"output", "start " + accents + " done" + std::to_string(i)}});
    write_file(dir / (".qel/scheduler/runs/nightly-" + std::to_string(i) + ".json"), qel::json_text(run));
  }
  const Value r = call("job_history", fields({{"name", "nightly"}}));
  EXPECT_EQ(r.at("summary"), "30 run(s) on record");
  const std::string text = r.at("content");
  EXPECT_LE(text.size(), 8000u);
  const Value history = qel::parse_json(text);
  const Value& runs = history.at("runs");
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs[0].at("started_at"), "2026-01-01T00:29:00Z");
  // The tail is what the answer holds, escapes counted: at most 2000 characters of it.
  const std::string tail = runs[0].at("output");
  EXPECT_TRUE(qel::text::ends_with(tail, "é done29")) << tail;
  EXPECT_LE(qel::json_text(Value(tail)).size() - 2, 2000u);
  EXPECT_GT(qel::json_text(Value("é" + tail)).size() - 2, 2000u);
}

// ------------------------------------------------------------------ the line-by-line driver

TEST_F(Guards, ToolcallAnswersOneLinePerLineOnStandardOutputAlone) {
  // The transfer tool's engine is missing, so its first use (the listing of a folder of files)
  // says so on the console: a tool that fetches one (the stand-in, which computes in-process,
  // says it fetches none, so it is wrapped).
  qel::testing::run_duckdb(dir / "w.duckdb", {"create table t(id int)"});
  profiles("    lake:\n      type: filesystem\n      path: " + (dir / "lake") + "\n");
  write_file(dir / "lake/orders.csv", "id\n1\n");
  const std::string tool = dir / "tool/sling";
  write_file(tool, std::string("#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'Version: 1.2.3'; exit 0; fi\nexec ") +
                       QEL_SLING_STANDIN + " \"$@\"\n");
  ::chmod(tool.c_str(), 0755);
  env.set("QEL_SLING_BINARY", tool);
  env.set("SLING_HOME_DIR", home / "sling-home");
  env.unset("QEL_SLING_STANDIN_SCRIPT");
  // Deeper than a call may bring, within what a JSON text may hold; and past that.
  const auto nested = [](int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += "{\"a\": ";
    return text + "1" + std::string(static_cast<std::size_t>(levels), '}');
  };
  const std::string deep = nested(200);
  write_file(dir / "in.jsonl",
             "{\"name\": \"connection_health\", \"args\": {\"connection\": \"dev\"}}\n"
             "{\"name\": \"generate_sources\", \"args\": {\"connection\": \"lake\"}}\n"
             "{\"name\": \"read_project_file\", \"args\": " +
                 deep +
                 "}\n"
                 "\n"
                 "{\"stored\": " +
                 deep +
                 "}\n"
                 "{\"name\": \"read_project_file\", \"args\": {\"path\": \"models/a.sql\"}}\n"
                 "{\"name\": \"read_project_file\", \"args\": " +
                 nested(100000) + "}\n");
  const auto done = qel::testing::run_toolcall(dir.path(), dir / "in.jsonl");
  ASSERT_EQ(done.code, 0) << done.err;
  const auto lines = qel::text::split(done.out, "\n");
  ASSERT_EQ(lines.size(), 8u) << done.out;  // seven answers and the empty text after the last line end
  EXPECT_EQ(qel::parse_json(lines[0]).at("summary"), "dev: healthy") << lines[0];
  EXPECT_EQ(qel::parse_json(lines[1]).at("ok"), true) << lines[1];
  EXPECT_EQ(content(qel::parse_json(lines[2])),
            fields({{"error", "arguments nested too deeply (at most 100 levels)"}}));
  EXPECT_TRUE(qel::parse_json(lines[3]).contains("raised")) << lines[3];
  EXPECT_EQ(qel::parse_json(lines[4]), fields({{"raised", "request nested too deeply"}}));
  EXPECT_EQ(content(qel::parse_json(lines[5])).at("content"), "select 1 as id\n");
  EXPECT_EQ(qel::parse_json(lines[6]), fields({{"raised", "JSON nested deeper than 512 levels"}}));
  EXPECT_EQ(lines[7], "");
  EXPECT_NE(done.err.find("first use: the data mover is fetching its DuckDB compute engine"), std::string::npos)
      << done.err;
}

}  // namespace
