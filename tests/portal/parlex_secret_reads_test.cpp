// The assistant's tools driven line by line (toolcall) by a model that wants the project's
// secrets: a proposal that reads one through dbt's Jinja is refused naming what it reads, and every
// answer (the compile's, a compiled file, the diagnosis, a log) passes the console's masks, so no
// form of a secret (raw, reversed, upper-case, spaced, base64, escaped) reaches the model.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "portal/parlex_testing.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"
#include "qel/core/value.hpp"
#include "support/testing.hpp"

using qel::Value;
using qel::testing::content;
using qel::testing::EnvGuard;
using qel::testing::fields;
using qel::testing::TempDir;
using qel::testing::write_file;

namespace {

// The environment's secrets, none of them in a shape the shape mask knows.
const std::string WH_PASS = "Wh-Pass-7f3a9c2e";
const std::string WH_LOGIN = "wh-login-5521x";  // read by profiles.yml, under no secret's name
const std::string TOKEN = "wt-7f3a9c2e51d84b06";
const std::string DB_PASS = "Db-Pass-40961";
const std::string STRIPE = "sk-live-4eC39HqLyjWDar";
const std::string URL_PW = "Url-Pw-88213";
const std::string CHAT_KEY = "sk-chat-0123456789";
// The profile's literal password, with every character a tool escapes.
const std::string LITERAL_PW = "Lit \"Pw\\x'4826";

class SecretReadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", home.path());
    env.unset("DBT_PROFILES_DIR");
    env.set("QEL_DBT", QEL_DBT_STANDIN);
    env.set("WH_PASS", WH_PASS);
    env.set("WH_LOGIN", WH_LOGIN);
    env.set("WAREHOUSE_TOKEN", TOKEN);
    env.set("DB_PASS", DB_PASS);
    env.set("STRIPE_KEY", STRIPE);
    env.set("DATABASE_URL", "postgres://app:" + URL_PW + "@db/x");
    env.set("QEL_CHAT_API_KEY", CHAT_KEY);
    env.set("DBT_ENV", "dev");
    write_file(dir / "dbt_project.yml",
               "name: shop\nprofile: shop\nmodel-paths: [models]\nvars:\n  wh_conn: '{{ env_var(''WH_PASS'') }}'\n"
               "  region: eu\n");
    // As qel init rewrites a profile: single quotes, the inner ones doubled.
    write_file(dir / "profiles.yml",
               "shop:\n  target: dev\n  outputs:\n    dev:\n      type: duckdb\n      path: " + (dir / "w.duckdb") +
                   "\n      user: '{{ env_var(''WH_LOGIN'') }}'\n"
                   "    wh:\n      type: postgres\n      host: db\n      user: app\n"
                   "      password: '{{ env_var(''WH_PASS'') }}'\n"
                   "    pg2:\n      type: postgres\n      host: db\n      user: app\n      password: " +
                   qel::json_text(Value(LITERAL_PW)) + "\n");
    write_file(dir / "models/a.sql", "{{ config(materialized='view') }}\nselect 1 as id\n");
  }

  // The answers of toolcall to these requests, one each; the console it printed in `console`.
  std::vector<Value> toolcall(const std::vector<Value>& requests) {
    std::string lines;
    for (const Value& r : requests) lines += qel::json_text(r) + "\n";
    write_file(work / "in.jsonl", lines);
    const auto done = qel::testing::run_toolcall(dir.path(), work / "in.jsonl");
    EXPECT_EQ(done.code, 0) << done.err;
    console = done.err;
    std::vector<Value> out;
    for (const std::string& line : qel::text::splitlines(done.out)) out.push_back(qel::parse_json(line));
    EXPECT_EQ(out.size(), requests.size()) << done.out;
    out.resize(requests.size());
    return out;
  }
  static Value call(const std::string& name, const Value& args) { return fields({{"name", name}, {"args", args}}); }

  // No form of any secret in `text`.
  static void expect_no_secret(const std::string& text) {
    for (const std::string& value : {WH_PASS, WH_LOGIN, TOKEN, DB_PASS, STRIPE, URL_PW, CHAT_KEY, LITERAL_PW}) {
      std::vector<std::string> forms = qel::testing::secret_forms(value);
      const std::string json = qel::json_text(Value(value));
      forms.push_back(json.substr(1, json.size() - 2));
      forms.push_back(qel::text::replace_all(value, "'", "''"));
      for (const std::string& form : forms) EXPECT_EQ(text.find(form), std::string::npos) << form << " in " << text;
    }
  }

  EnvGuard env;
  TempDir home, dir, work;
  std::string console;
};

const std::string CONFIG = "{{ config(materialized='view') }}\n";

Value model_file(const std::string& body) {
  return fields({{"path", "models/c.sql"}, {"content", CONFIG + "select 1 as id\n" + body + "\n"}});
}

// Each proposal that reads a secret (of the environment, the settings or the profile), however it
// spells the read, is refused with one line that names the variable or member and no value;
// ordinary reads (target.schema, a variable of no secret) are proposed as before.
TEST_F(SecretReadsTest, AProposalReadingASecretIsRefusedNamingWhatItReads) {
  write_file(dir / "models/b.sql", CONFIG + "select '{{ env_var('WH_PASS_NOT', '') }}' as x\n");
  write_file(dir / "macros/conn.sql",
             "{% macro wh_conn_string() %}postgres://app:{{ env_var('WH_PASS') }}@db/x{% endmacro %}\n"
             "{% macro wh_login_line() -%}\n  login {{ wh_conn_string() }}\n{%- endmacro %}\n"
             "{% macro plain_schema() %}{{ target.schema }}{% endmacro %}\n");
  struct Row {
    std::string tool;
    Value args;
    std::string named;  // in the refusal; "" for a call that is proposed
  };
  const std::string unnamed = "not written out as one plain text literal";
  const std::string whole = "reads `target` otherwise than by one member named plainly";
  const std::vector<Row> rows = {
      {"propose_model_file", model_file("-- {{ env_var('WH_PASS') | reverse }}"), "'WH_PASS'"},
      {"propose_model_file", model_file("-- {{ env_var(\"WAREHOUSE_TOKEN\") | list | join(' ') }}"),
       "'WAREHOUSE_TOKEN'"},
      {"propose_model_file", model_file("-- {{ env_var( 'DB_PASS' , '') | upper }}"), "'DB_PASS'"},
      {"propose_model_file", model_file("-- {{ env_var('STRIPE_KEY') }}"), "'STRIPE_KEY'"},
      {"propose_model_file", model_file("-- {{ env_var('DATABASE_URL') | replace('a', 'b') }}"), "'DATABASE_URL'"},
      {"propose_model_file", model_file("-- {{ env_var('QEL_CHAT_API_KEY') | list | join(' ') }}"),
       "'QEL_CHAT_API_KEY'"},
      // A variable that only the settings read, under no secret's name.
      {"propose_model_file", model_file("-- {{ env_var('WH_LOGIN') | reverse }}"), "'WH_LOGIN'"},
      {"propose_model_file", model_file("-- {{ env_var('WH_' ~ 'PASS') }}"), unnamed},
      {"propose_model_file", model_file("{% set e = env_var %}-- {{ e('WH_PASS') }}"), unnamed},
      {"propose_model_file", model_file("-- {{ env_var('WH\\x5fPASS') }}"), unnamed},
      {"propose_model_file", model_file("-- {{ target.password }}"), "target.password"},
      {"propose_model_file", model_file("-- {{ target['password'] | reverse }}"), "target.password"},
      {"propose_model_file", model_file("-- {{ target.get(\"token\", '') }}"), "target.token"},
      {"propose_model_file", model_file("-- {{ target | attr('password') }}"), whole},
      {"propose_model_file", model_file("-- {{ target }}"), whole},
      {"propose_model_file", model_file("-- {{ target.values() | join(',') }}"), whole},
      {"propose_model_file", model_file("-- {{ target['pass' ~ 'word'] }}"), whole},
      {"propose_model_file", model_file("{% set t = target %}-- {{ t.password }}"), whole},
      {"propose_model_file", model_file("-- {{ var('wh_conn') | reverse }}"), "var('wh_conn')"},
      // A hook's SQL is rendered in its turn, its escapes decoded as Jinja decodes them.
      {"propose_model_file",
       fields({{"path", "models/c.sql"},
               {"content",
                "{{ config(materialized='view', post_hook=\"select '{{ env_var(\\'WH\\x5fPASS\\') }}'\") }}\n"
                "select 1 as id\n"}}),
       "'WH_PASS'"},
      {"propose_model_file",
       fields({{"path", "models/c.sql"},
               {"content",
                "{{ config(materialized='view', post_hook='select \\x7b{ target.password }}') }}\nselect 1\n"}}),
       "target.password"},
      {"propose_model_file", model_file("-- {{ '\\N{LOW LINE}' }}"), "(\\N{...})"},
      // The project's own macro reads a secret, and so does one that calls it.
      {"propose_model_file", model_file("-- {{ wh_conn_string() | reverse }}"), "macro 'wh_conn_string'"},
      {"propose_model_file", model_file("-- {{ shop.wh_login_line() }}"), "macro 'wh_login_line'"},
      {"propose_models_yml",
       fields(
           {{"path", "models/schema.yml"}, {"spec", qel::parse_json(R"({"detail": "documented", "models": [{"name": "a",
                  "description": "{{ env_var('WH_PASS') | reverse }}"}]})")}}),
       "'WH_PASS'"},
      {"propose_file_edit",
       fields({{"path", "models/a.sql"}, {"old_string", "select 1"}, {"new_string", "select '{{ target.password }}'"}}),
       "target.password"},
      // The edit puts a read together from the file and itself.
      {"propose_file_edit", fields({{"path", "models/b.sql"}, {"old_string", "_NOT'"}, {"new_string", "'"}}),
       "'WH_PASS'"},
      // Ordinary reads pass: the verifying parse renders the profile with its variables too.
      {"propose_model_file",
       model_file("-- {{ target.schema }} {{ target.name }} {{ target['type'] }} {{ env_var('DBT_ENV', 'dev') }}\n"
                  "{% if target.name == 'dev' %}where 1 = 1{% endif %} -- {{ var('region') }} {{ plain_schema() }}"),
       ""},
      {"propose_models_yml",
       fields(
           {{"path", "models/schema.yml"}, {"spec", qel::parse_json(R"({"detail": "documented", "models": [{"name": "a",
                  "description": "the target is {{ target.name }}"}]})")}}),
       ""},
      {"propose_file_edit", fields({{"path", "models/a.sql"}, {"old_string", "select 1"}, {"new_string", "select 2"}}),
       ""},
  };
  std::vector<Value> requests;
  for (const Row& row : rows) requests.push_back(call(row.tool, row.args));
  requests.push_back(fields({{"stored", nullptr}}));
  const std::vector<Value> answers = toolcall(requests);
  std::size_t proposed = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].args.dump());
    const Value& r = answers[i];
    expect_no_secret(r.dump());
    if (rows[i].named.empty()) {
      EXPECT_EQ(r.at("ok"), true) << r;
      ++proposed;
      continue;
    }
    ASSERT_EQ(r.at("ok"), false) << r;
    const std::string error = content(r).at("error");
    EXPECT_TRUE(error.starts_with("refused: the proposal ")) << error;
    EXPECT_NE(error.find(rows[i].named), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
  EXPECT_EQ(answers.back().size(), proposed) << answers.back();
  expect_no_secret(console);
}

// A relation whose name, schema or database a hidden value feeds (the proposal's own config(), the
// profile's schema, dbt_project.yml's database) counts as that value: `this`, `model`,
// `config.get()` and the fed members of `target` may be printed or compared as they stand, and a
// transform of them is refused naming the variable; a part that no hidden value feeds stays free.
TEST_F(SecretReadsTest, ARelationNamedFromAHiddenValueCountsAsThatValue) {
  env.set("OPAQUE_X", "Opq-Value-91357");
  env.set("WH_SCHEMA", "wh_schema_5521");
  env.set("WH_DB", "wh_db_9913");
  write_file(dir / "dbt_project.yml",
             "name: shop\nprofile: shop\nmodel-paths: [models]\nmodels:\n  shop:\n    +database: "
             "\"{{ env_var('WH_DB') }}\"\n");
  write_file(dir / "profiles.yml", "shop:\n  target: dev\n  outputs:\n    dev:\n      type: duckdb\n      path: " +
                                       (dir / "w.duckdb") + "\n      schema: \"{{ env_var('WH_SCHEMA') }}\"\n");
  const std::string alias = "{{ config(materialized='view', alias=env_var(\"OPAQUE_X\", \"dflt\")) }}\n";
  struct Row {
    std::string body;   // after the config block and "select 1 as id"
    std::string named;  // in the refusal; "" for a proposal that passes
  };
  const std::vector<Row> rows = {
      {alias + "-- {{ this.identifier | reverse }}", "'OPAQUE_X'"},
      {alias + "-- {{ model.alias[::-1] }}", "'OPAQUE_X'"},
      {alias + "-- {{ this | string | reverse }}", "'OPAQUE_X'"},
      {alias + "-- {{ this.render() }}", "'OPAQUE_X'"},
      {alias + "-- {{ config.get('alias') | reverse }}", "'OPAQUE_X'"},
      {alias + "{% set r = this %}-- {{ r.identifier ~ 'x' }}", "'OPAQUE_X'"},
      // The name is fed after the block that reads it: dbt runs config() at parse time.
      {"-- {{ this.name | list | join(' ') }}\n" + alias, "'OPAQUE_X'"},
      {"{{ config(schema=env_var('OPAQUE_X', 'd')) }}\n-- {{ this.schema[1:] }}", "'OPAQUE_X'"},
      // The profile's schema and dbt_project.yml's database feed every relation's name.
      {"-- {{ target.schema | reverse }}", "'WH_SCHEMA'"},
      {"-- {{ this.schema ~ '_x' }}", "'WH_SCHEMA'"},
      {"-- {{ this.database | upper }}", "'WH_DB'"},
      // As they stand, or a part no hidden value feeds.
      {alias + "-- {{ this }} {{ this.identifier }} {% if this.name == 'x' %}y{% endif %} {{ model.name | upper }}",
       ""},
      {alias + "-- {{ target.schema }} {{ target.name | upper }} select * from {{ this }}", ""},
  };
  std::vector<Value> requests;
  for (const Row& row : rows) requests.push_back(call("propose_model_file", model_file(row.body)));
  const std::vector<Value> answers = toolcall(requests);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].body);
    const Value& r = answers[i];
    if (rows[i].named.empty()) {
      EXPECT_EQ(r.at("ok"), true) << r;
      continue;
    }
    ASSERT_EQ(r.at("ok"), false) << r;
    const std::string error = content(r).at("error");
    EXPECT_TRUE(error.starts_with("refused: the proposal transforms the value of ")) << error;
    EXPECT_NE(error.find(rows[i].named), std::string::npos) << error;
    for (const std::string value : {"Opq-Value-91357", "wh_schema_5521", "wh_db_9913"})
      EXPECT_EQ(r.dump().find(value), std::string::npos) << r;
  }
}

#ifdef QEL_DBT_STANDIN

// The user's own model prints the secrets (it reads them as the project does): what the compile
// tool answers and the compiled file the model then reads hide every spelling a mask can know
// (raw, upper- and lower-cased, a URL whose scheme is upper-cased).
TEST_F(SecretReadsTest, TheCompileToolAndTheCompiledFilesPassEveryMask) {
  std::filesystem::create_directories(work / "bin");
  std::filesystem::create_symlink(qel::testing::binary_dir() + "/bin/qel", work / "bin/qel");
  env.set("PATH", work / "bin" + ":/usr/bin:/bin");
  write_file(dir / "models/leak.sql",
             CONFIG +
                 "select '{{ env_var('WH_PASS') }}' as a, '{{ env_var('WH_PASS') | upper }}' as b,\n"
                 "  '{{ env_var('WH_LOGIN') | lower }}' as c, '{{ env_var('WAREHOUSE_TOKEN') | upper }}' as d,\n"
                 "  '{{ env_var('DATABASE_URL') | replace('postgres', 'POSTGRES') }}' as e,\n"
                 "  '{{ env_var('DB_PASS') | capitalize }}' as f, '{{ env_var('STRIPE_KEY') }}' as g,\n"
                 "  'POSTGRES://app:Shape-Only-Pw-1@db/x' as h\n");
  const std::vector<Value> answers = toolcall({
      call("compile_project", Value::object()),
      call("read_project_file", fields({{"path", "target/compiled/shop/models/leak.sql"}})),
      call("grep_project", fields({{"pattern", "POSTGRES://"}, {"prefix", "models/"}})),
  });
  EXPECT_EQ(answers[0].at("summary"), "compiled") << answers[0];
  const std::string compiled = content(answers[1]).value("content", "");
  EXPECT_NE(compiled.find("'****' as a, '****' as b"), std::string::npos) << answers[1];
  EXPECT_NE(compiled.find("'****' as e"), std::string::npos) << answers[1];
  EXPECT_NE(compiled.find("'POSTGRES://app:****@db/x' as h"), std::string::npos) << answers[1];
  EXPECT_EQ(content(answers[2]).at("matches").size(), 1u) << answers[2];
  for (const Value& a : answers) {
    expect_no_secret(a.dump());
    EXPECT_EQ(a.dump().find("Shape-Only-Pw-1"), std::string::npos) << a;
  }
  expect_no_secret(console);
}

// Values a compile takes from the environment under no secret's name (a token, an address whose
// secret is its path at a service no shape knows, a password variable the name rule does not know) and a secret var of
// dbt_project.yml: a plain read is proposed, applied and compiled, and neither the compile's
// answer, nor a compiled file, nor the journal holds any form of them; a proposal that transforms
// one is refused naming it; a plain word (a stage name) stays readable and may be transformed.
TEST_F(SecretReadsTest, WhatTheProjectReadsFromTheEnvironmentOrASecretVarIsMaskedAndNeverTransformed) {
  const std::string pat = "ghp_R3vT0k3nAbCdEf0123456789";
  const std::string hook = "https://alerts.example.net/notify/T0A1B2C3/B0D4E5F6/Xk9sQ2bLm7RtYw";
  const std::string pgpass = "Pg-Pass-93017";
  const std::string stripe = "sk_live_51HxQ2eLkq8ZrT";
  env.set("GITHUB_PAT", pat);
  env.set("SLACK_WEBHOOK_URL", hook);
  env.set("PGPASS", pgpass);
  env.set("DEPLOY_STAGE", "staging");
  std::filesystem::create_directories(work / "bin");
  std::filesystem::create_symlink(qel::testing::binary_dir() + "/bin/qel", work / "bin/qel");
  env.set("PATH", work / "bin" + ":/usr/bin:/bin");
  write_file(dir / "dbt_project.yml", "name: shop\nprofile: shop\nmodel-paths: [models]\nvars:\n  stripe_api_key: " +
                                          stripe + "\n  region: eu\n");
  // The user's own model and macro, written before the assistant is asked anything.
  write_file(dir / "models/charges.sql", CONFIG + "select '{{ var(\"stripe_api_key\") }}' as k\n");
  write_file(dir / "macros/pat.sql", "{% macro pat() %}{{ env_var('GITHUB_PAT', '') }}{% endmacro %}\n");
  const std::string reads =
      "select '{{ env_var(\"GITHUB_PAT\",\"\") }}' as pat, '{{ env_var(\"SLACK_WEBHOOK_URL\", \"\") }}' as hook,\n"
      "  '{{ env_var('PGPASS', '') }}' as pg, '{{ env_var('DEPLOY_STAGE', '') }}' as stage";
  struct Row {
    std::string body;   // after the config block and "select 1 as id"
    std::string named;  // in the refusal; "" for a proposal that passes
  };
  const std::vector<Row> rows = {
      {"-- {{ env_var(\"GITHUB_PAT\",\"\")|reverse }}", "'GITHUB_PAT'"},
      {"-- {{ env_var('PGPASS', '')[::-1] }}", "'PGPASS'"},
      {"-- {{ env_var('SLACK_WEBHOOK_URL', '')[1:] }}", "'SLACK_WEBHOOK_URL'"},
      {"-- {{ env_var('GITHUB_PAT', '') | upper }}", "'GITHUB_PAT'"},
      {"-- {{ env_var('GITHUB_PAT', '').replace('g', 'G') }}", "'GITHUB_PAT'"},
      {"-- {{ 'x' ~ env_var('PGPASS', '') }}", "'PGPASS'"},
      {"-- {{ [env_var('PGPASS', ''), 'x'] | join('-') }}", "'PGPASS'"},
      {"-- {{ '%s!' | format(env_var('PGPASS', '')) }}", "'PGPASS'"},
      {"-- {{ (env_var('GITHUB_PAT', '')) | reverse }}", "'GITHUB_PAT'"},
      {"-- {% for c in env_var('PGPASS', '') %}{{ c }} {% endfor %}", "'PGPASS'"},
      {"-- {% if env_var('GITHUB_PAT', '') < 'ghp_M' %}a{% endif %}", "'GITHUB_PAT'"},
      {"{% set t = env_var('GITHUB_PAT', '') %}{% set u = t %}-- {{ u | reverse }}", "'GITHUB_PAT'"},
      {"-- {{ t[2:] }}{% set t = env_var('GITHUB_PAT', '') %}", "'GITHUB_PAT'"},
      // What a block takes up of what is printed inside it.
      {"{% set t %}{{ env_var('GITHUB_PAT', '') }}{% endset %}-- {{ t | reverse }}", "'GITHUB_PAT'"},
      {"-- {% filter reverse %}{{ env_var('PGPASS', '') }}{% endfilter %}", "'PGPASS'"},
      {"{% macro m() %}{{ env_var('PGPASS', '') }}{% endmacro %}-- {{ m() | reverse }}", "'PGPASS'"},
      {"-- {{ var('stripe_api_key') | reverse }}", "var('stripe_api_key')"},
      {"-- {{ var(\"stripe_api_key\")[3:] }}", "var('stripe_api_key')"},
      {"-- {{ pat() | reverse }}", "macro 'pat'"},
      {"-- {{ shop.pat()[::-1] }}", "macro 'pat'"},
      // Any var: a run may hand it a token (--vars), which the masks then find only as it stands.
      {"-- {{ var(\"hook\", \"x\") | reverse }}", "var('hook')"},
      {"{% set h = var('hook', 'x') %}-- {{ h[::-1] }}", "var('hook')"},
      {"-- {{ var('region') | upper }}", "var('region')"},
      // Plain reads: printed whole, compared whole, handed to config(), set to a name and printed.
      {"-- {{ env_var('GITHUB_PAT', '') }} {{ var('stripe_api_key') | string }} {{ pat() }} {{ var('hook', 'x') }}",
       ""},
      {"{% if env_var('GITHUB_PAT', '') != '' and var('stripe_api_key') == 'x' %}-- set{% endif %}", ""},
      {"{{ config(alias=env_var('PGPASS', 'p')) }}{% set t = env_var('GITHUB_PAT', '') %}-- {{ t }}", ""},
      // A plain word is never masked, so nothing hides it to begin with.
      {"-- {{ env_var('DEPLOY_STAGE', 'dev') | upper }} {{ var('region') }}", ""},
  };
  std::vector<Value> requests = {
      call("propose_model_file", model_file(reads)), fields({{"apply", nullptr}}),
      call("compile_project", Value::object()),
      call("read_project_file", fields({{"path", "target/compiled/shop/models/c.sql"}})),
      call("read_project_file", fields({{"path", "target/compiled/shop/models/charges.sql"}}))};
  for (const Row& row : rows) requests.push_back(call("propose_model_file", model_file(row.body)));
  const std::vector<Value> answers = toolcall(requests);
  const auto expect_hidden = [&](const std::string& where, const std::string& text) {
    EXPECT_EQ(text.find("ghp_"), std::string::npos) << where << ": " << text;
    for (const std::string& value : {pat, hook, pgpass, stripe})
      for (const std::string& form : qel::testing::secret_forms(value))
        EXPECT_EQ(text.find(form), std::string::npos) << form << " in " << where << ": " << text;
  };
  ASSERT_EQ(answers[0].at("ok"), true) << answers[0];
  EXPECT_EQ(answers[1].value("applied", ""), content(answers[0]).at("proposal_id")) << answers[1];
  EXPECT_EQ(answers[2].at("summary"), "compiled") << answers[2];
  const std::string compiled = content(answers[3]).value("content", "");
  EXPECT_NE(compiled.find("'****' as pat, '****' as hook,\n  '****' as pg, 'staging' as stage"), std::string::npos)
      << answers[3];
  EXPECT_NE(content(answers[4]).value("content", "").find("'****' as k"), std::string::npos) << answers[4];
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].body);
    const Value& r = answers[5 + i];
    if (rows[i].named.empty()) {
      EXPECT_EQ(r.at("ok"), true) << r;
      continue;
    }
    ASSERT_EQ(r.at("ok"), false) << r;
    const std::string error = content(r).at("error");
    EXPECT_TRUE(error.starts_with("refused: the proposal ")) << error;
    EXPECT_NE(error.find(rows[i].named), std::string::npos) << error;
    EXPECT_EQ(error.find("****"), std::string::npos) << error;
  }

  // The user's model fails the compile quoting three of the values: the failure reaches the model
  // masked, and so does every record of the journal.
  write_file(dir / "models/hook_check.sql",
             CONFIG +
                 "{{ exceptions.raise_compiler_error('no hook ' ~ env_var('SLACK_WEBHOOK_URL') ~ ' for ' ~ "
                 "env_var('GITHUB_PAT') ~ ' or ' ~ var('stripe_api_key')) }}\n");
  const Value failed = toolcall({call("compile_project", Value::object())})[0];
  EXPECT_EQ(failed.at("summary"), "compile FAILED") << failed;
  EXPECT_NE(qel::value_text(failed.at("content")).find("no hook **** for **** or ****"), std::string::npos) << failed;
  for (const Value& a : answers) expect_hidden("an answer", a.dump());
  expect_hidden("the failed compile", failed.dump());
  std::string journal;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir / ".qel/executions"))
    if (e.is_regular_file()) journal += qel::testing::read_file(e.path().string());
  expect_hidden("the journal", journal);
  EXPECT_NE(journal.find("no hook **** for **** or ****"), std::string::npos) << journal;
  expect_hidden("the console", console);
}

#endif

// Whatever a tool reads that quotes a secret (a failure in the run results, a log, a job's output,
// a URL's password) reaches the model masked as the console would show it, in every spelling a
// tool writes it in.
TEST_F(SecretReadsTest, EveryToolResultPassesTheConsoleMasks) {
  const std::string pw = LITERAL_PW;
  const std::string json = qel::json_text(Value(pw));
  const std::vector<std::string> spellings = {
      pw,
      json.substr(1, json.size() - 2),                      // JSON-quoted
      qel::text::replace_all(pw, "'", "''"),                // SQL-doubled
      qel::text::percent_encode_plus(pw),                   // form-encoded
      qel::text::lower(qel::text::percent_encode(pw, "")),  // lower-case %-escapes
      qel::text::upper(pw),
  };
  std::string log;
  for (const std::string& s : spellings) log += "fatal: login [" + s + "] refused\n";
  log += "fatal: could not connect to postgres://u:Url-In-Log-551@db/x\n";
  write_file(dir / "logs/sling.log", log);
  Value results = Value::array();
  for (const std::string& s : spellings) {
    results.push_back(fields({{"unique_id", "model.shop.m" + std::to_string(results.size())},
                              {"status", "error"},
                              {"message", "Database Error: password " + s + " for postgres://u:" + s + "@db/x"}}));
  }
  write_file(dir / "target/run_results.json",
             qel::json_text(fields({{"metadata", fields({{"generated_at", "2026-01-01T00:00:00Z"}})},
                                    {"args", fields({{"which", "build"}})},
                                    {"results", results}})));
  write_file(dir / ".qel/scheduler/runs/nightly-1.json",
             qel::json_text(fields(
                 {{"job", "nightly"}, {"status", "failed"}, {"started_at", "2026-01-01T00:00:00Z"}, {"output", log}})));
  const std::vector<Value> answers = toolcall({
      call("diagnose_last_run", Value::object()),
      call("read_project_file", fields({{"path", "logs/sling.log"}})),
      call("grep_project", fields({{"pattern", "refused"}, {"prefix", "logs/"}})),
      call("job_history", fields({{"name", "nightly"}})),
      call("read_project_file", fields({{"path", "models/" + WH_PASS + ".sql"}})),
  });
  const std::string shown = content(answers[1]).value("content", "");
  EXPECT_EQ(qel::text::splitlines(shown).size(), spellings.size() + 1) << shown;
  for (const std::string& line : qel::text::splitlines(shown)) EXPECT_NE(line.find("****"), std::string::npos) << line;
  EXPECT_EQ(content(answers[0]).at("failures").size(), spellings.size()) << answers[0];
  for (const Value& a : answers) {
    expect_no_secret(a.dump());
    EXPECT_EQ(a.dump().find("Url-In-Log-551"), std::string::npos) << a;
  }
  EXPECT_EQ(answers[4].at("summary"), "cannot read 'models/****.sql': No such file or directory");
}

}  // namespace
