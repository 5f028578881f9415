/*
 * Pins how `{{ ... }}` templates in profile text are rendered, refused and scanned for the
 * variables they read, and how an adapter's alternative key names fold into one key. The tests
 * mostly walk a table of inputs and expected results, and print the input on failure so that the
 * broken row can be told. Tests that render first set up QEL_T_ variables through an EnvGuard,
 * since the outcome depends on the environment; the scans and the key folding work from their
 * argument alone. Rendering has three entries: render_env_var gives text, render_profile_value a
 * typed value, and render_env_vars walks a whole document.
 */
#include "qel/core/envvars.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/testing.hpp"

namespace envvars = qel::envvars;

TEST(EnvVars, RendersTheEnvVarCallsAsDbtDoes) {
  qel::testing::EnvGuard env;
  env.set("QEL_T_PW", "s3cr;t");
  env.set("QEL_T_EMPTY", "");
  // The value is itself a template naming a set variable, so a second rendering pass would turn it
  // into `s3cr;t` and fail its row.
  env.set("QEL_T_BRACES", "{{ env_var('QEL_T_PW') }}");
  // Unset explicitly, so that a variable of this name inherited from the shell cannot stop the
  // default from being used.
  env.unset("QEL_T_UNSET");
  // In the row with the note, the comment renders to nothing and the `-` marks strip the blanks
  // outside the braces: the two trailing spaces go, while those inside the quotes stay, giving " x
  // ".
  const std::pair<std::string, std::string> cases[] = {
      {"{{ env_var('QEL_T_PW') }}", "s3cr;t"},
      {"{{env_var(\"QEL_T_PW\")}}", "s3cr;t"},
      {"{{   env_var ( 'QEL_T_PW' )   }}", "s3cr;t"},
      {"{{ env_var('QEL_T_UNSET', 'dflt') }}", "dflt"},
      {"{{ env_var(\"QEL_T_UNSET\" , \"\") }}", ""},
      {"{{ env_var('QEL_T_PW', 'unused') }}", "s3cr;t"},
      {"{{ env_var('QEL_T_EMPTY', 'unused') }}", ""},  // set but empty is set
      {"pre-{{ env_var('QEL_T_PW') }}-{{ env_var('QEL_T_UNSET','x') }}-post", "pre-s3cr;t-x-post"},
      // A value from the environment is not rendered a second time.
      {"{{ env_var('QEL_T_BRACES') }}", "{{ env_var('QEL_T_PW') }}"},
      {"{{ env_var('QEL_T_UNSET', 'it\\'s') }}", "it's"},
      {"{# a note #}{{- ' x ' -}}  ", " x "},
      {"plain p@ss{word}", "plain p@ss{word}"},
      {"", ""},
  };
  for (const auto& [in, expected] : cases) EXPECT_EQ(envvars::render_env_var(in), expected) << in;
}

// dbt's native rendering: a value that is one expression keeps the type its filters give it, a
// longer template is text; a typed value reaches the mapper as that type.
TEST(EnvVars, RendersTheFiltersUsersWriteInProfiles) {
  qel::testing::EnvGuard env;
  env.set("QEL_T_PORT", "5432");
  env.set("QEL_T_PADDED", "  5433 ");
  // Tells the number filters apart: `int` cuts 12.7 to 12, `as_number` keeps the fraction.
  env.set("QEL_T_DEC", "12.7");
  env.set("QEL_T_WORD", "abc");
  env.set("QEL_T_TRUE", "True");
  // Blanks on both sides show that `upper` leaves them in place and that `trim` is what removes
  // them.
  env.set("QEL_T_HOST", " Db.Example ");
  env.unset("QEL_T_UNSET");
  // Filters apply left to right, so `int | string` ends as text. `~` joins as text before the
  // filter sees it: '5432' and '1' make '54321', then 54321. The `true` passed to `default` makes
  // it replace an empty text as well, which is how '' becomes "localhost" while "abc" stays.
  const std::pair<std::string, qel::Value> cases[] = {
      {"{{ env_var('QEL_T_PORT') }}", "5432"},  // text, as dbt gives it
      {"{{ env_var('QEL_T_PORT') | int }}", 5432},
      {"{{ env_var('QEL_T_PADDED') | int }}", 5433},
      {"{{ env_var('QEL_T_DEC') | int }}", 12},
      {"{{ env_var('QEL_T_WORD') | int }}", 0},  // Jinja's int falls back to its default
      {"{{ env_var('QEL_T_WORD') | int(7) }}", 7},
      {"{{ env_var('QEL_T_PORT') | as_number }}", 5432},
      {"{{ env_var('QEL_T_DEC') | as_number }}", 12.7},
      {"{{ env_var('QEL_T_PORT') | float }}", 5432.0},
      {"{{ env_var('QEL_T_TRUE') | as_bool }}", true},
      {"{{ env_var('QEL_T_PORT') | as_text }}", "5432"},
      {"{{ env_var('QEL_T_PORT') | as_native }}", 5432},
      {"{{ env_var('QEL_T_WORD') | as_native }}", "abc"},  // no literal: the text stays
      {"{{ env_var('QEL_T_PORT') | int | string }}", "5432"},
      {"{{ env_var('QEL_T_HOST') | trim | lower }}", "db.example"},
      {"{{ env_var('QEL_T_HOST') | upper }}", " DB.EXAMPLE "},
      {"{{ env_var('QEL_T_UNSET', 5432) }}", 5432},
      {"{{ env_var('QEL_T_UNSET', '') | default('localhost', true) }}", "localhost"},
      {"{{ env_var('QEL_T_WORD') | d('x', true) }}", "abc"},
      {"{{ env_var('QEL_T_PORT', default='1') | int(default=3) }}", 5432},
      {"{{ (env_var('QEL_T_PORT') ~ '1') | int }}", 54321},
      {"{{ env_var('QEL_T_PORT') | int }}{{ '' }}", "5432"},  // two pieces: text
      {"port {{ env_var('QEL_T_PORT') | int }}", "port 5432"},
      {"{{ true }}", true},
      {"{{ None }}", nullptr},
  };
  for (const auto& [in, expected] : cases) {
    // A refusal is not caught here, so it fails the test at that row and the rows after it do not
    // run.
    const qel::Value got = envvars::render_profile_value(in);
    EXPECT_EQ(got, expected) << in << " gave " << got.dump();
    // The type is checked by itself, so that the `float` row must give a floating 5432.0 and not
    // merely a number that compares equal to it.
    EXPECT_EQ(got.type(), expected.type()) << in;
  }
}

// What qel cannot render as dbt would is refused with the reason, never passed on as written.
TEST(EnvVars, RefusesWhatItCannotRender) {
  qel::testing::EnvGuard env;
  // Also serves as the marker for a leaked value in the loop below, so no expected reason may
  // contain "abc".
  env.set("QEL_T_WORD", "abc");
  env.set("QEL_T_LOWER", "true");
  // The second text is a fragment looked for inside the reason, so the words around it may change
  // without breaking a row.
  const std::pair<std::string, std::string> cases[] = {
      {"{{ env_var('QEL_T_WORD') | as_number }}", "as_number takes a number"},
      {"{{ env_var('QEL_T_LOWER') | as_bool }}", "as_bool takes True or False"},
      {"{{ env_var('QEL_T_WORD') | title }}", "the filter 'title' is not one qel renders"},
      {"{{ var('port') }}", "var() reads the --vars of a dbt command"},
      {"{{ target.name }}", "'target' is not known in profiles.yml"},
      {"{{ env_var('QEL_T_WORD').strip() }}", "is not read in a profile value"},
      {"{% if true %}a{% endif %}", "a '{% %}' block is not rendered"},
      {"{{ env_var('QEL_T_WORD') ", "does not end with '}}'"},
      {"{{ }}", "an empty '{{ }}'"},
      {"{{ '[1, 2]' | as_native }}", "a list, tuple or mapping"},
  };
  for (const auto& [in, why] : cases) {
    try {
      const qel::Value got = envvars::render_profile_value(in);
      ADD_FAILURE() << in << " rendered as " << got.dump();
    } catch (const envvars::UnrenderableValue& e) {
      EXPECT_NE(e.why.find(why), std::string::npos) << in << ": " << e.what();
      // Profile variables often hold passwords, so the reason may name the filter or the variable
      // but must not quote what the variable holds.
      EXPECT_EQ(e.why.find("abc"), std::string::npos) << "the value shows: " << e.what();
    }
  }
}

TEST(EnvVars, MissingVariableWithoutDefaultIsOneClearError) {
  qel::testing::EnvGuard env;
  env.unset("QEL_T_UNSET");
  // The text around the call and the style of its quotes must not alter the error: both inputs
  // give the same message, with the name in single quotes.
  for (const char* in : {"{{ env_var('QEL_T_UNSET') }}", "x{{env_var(\"QEL_T_UNSET\")}}y"}) {
    try {
      envvars::render_env_var(in);
      ADD_FAILURE() << "no error for " << in;
    } catch (const envvars::EnvVarMissing& e) {
      EXPECT_STREQ(e.what(), "Env var required but not provided: 'QEL_T_UNSET'");
    }
  }
}

TEST(EnvVars, RendersEveryStringOfAProfileKeepingKeysAndOtherValues) {
  qel::testing::EnvGuard env;
  env.set("QEL_T_PW", "pw");
  env.set("QEL_T_PORT", "5432");
  const qel::Value in = qel::Value::parse(
      R"({"{{ env_var('QEL_T_PW') }}": ["{{ env_var('QEL_T_PW') }}", 5432, null, true],
          "outputs": {"dev": {"password": "{{ env_var('QEL_T_PW') }}", "port": "{{ env_var('QEL_T_PORT') | int }}"}}})");
  const qel::Value out = envvars::render_env_vars(in);
  // Comparing the dump checks types too: `port` loses its quotes because its whole value is one
  // expression ending in `int`. The first key is a template as well and must come out as written,
  // though the same text inside the array becomes "pw".
  EXPECT_EQ(out.dump(),
            R"({"{{ env_var('QEL_T_PW') }}":["pw",5432,null,true],"outputs":{"dev":{"password":"pw","port":5432}}})");
  // A refusal names the member it stands under.
  try {
    envvars::render_env_vars(qel::Value::parse(R"({"keyfile_json": {"hosts": ["a", "{{ x }}"]}})"));
    ADD_FAILURE() << "rendered";
  } catch (const envvars::UnrenderableValue& e) {
    // Keys are joined by dots and array positions stand in brackets counted from zero, so the
    // second host is `[1]`.
    EXPECT_EQ(e.key, "keyfile_json.hosts[1]");
  }
}

TEST(EnvVars, NamesEveryVariableATextReads) {
  // This scan reads raw text, not Jinja structure, so a call in a YAML comment counts. The name
  // must be exactly `env_var`, which leaves `my_env_var` out, and a call without a quoted name
  // adds nothing.
  EXPECT_EQ(envvars::named_env_vars("password: \"{{ env_var('PW') }}\"\n"
                                    "user: \"{{ env_var( \"U\" , 'x') | trim }}\"\n"
                                    "# env_var('IN_A_COMMENT')\n"
                                    "schema: \"{{ my_env_var('NOT_THIS') ~ target.name }}\"\n"
                                    "other: \"{{ env_var(name) }}\"\n"),
            (std::set<std::string>{"IN_A_COMMENT", "PW", "U"}));
}

// Whether a text's Jinja reads env_var() of a name qel cannot tell: anything but one plain literal
// as the call's whole first argument, or env_var handed on uncalled. What is no code (a comment,
// a raw block, prose, a string) reads nothing.
TEST(EnvVars, TellsAReadOfANameThatIsNoPlainLiteral) {
  struct Row {
    std::string text;
    std::set<std::string> named;
    // Independent of `named`: when true, at least one read could not be tied to a name, so `named`
    // may be incomplete.
    bool unnamed;
  };
  // Some rows guard against a simple text search. The quoted `}}` must not end the expression, or
  // the call after it would be missed. `\x50` is an escape, so that literal is not plain. A string
  // used as the key in `context['env_var']` counts as handing the function on, while the same word
  // within an ordinary string argument does not.
  const std::vector<Row> rows = {
      {"{{ env_var('A') }} {{ env_var( \"B\" , 'd') | upper }}", {"A", "B"}, false},
      {"{% macro read_env(n) %}{{ env_var(n) }}{% endmacro %}", {}, true},
      {"{{ env_var('SLACK_' ~ 'TOKEN') }}", {}, true},
      {"{{ env_var(\"PG\" + \"PASS\") }}", {}, true},
      {"{{ env_var(\"PG\" \"PASS\") }}", {}, true},
      {"{{ env_var('PG\\x50ASS') }}", {}, true},
      {"{{ env_var(var='A') }}", {}, true},
      {"{{ env_var(names[0]) }}", {}, true},
      {"{% set f = env_var %}{{ f('A') }}", {}, true},
      {"{{ context['env_var']('A') }}", {}, true},
      {"{{ '}}' ~ env_var(n) }}", {}, true},
      {"{%- if env_var(n) -%}x{%- endif -%}", {}, true},
      {"{# {{ env_var(n) }} #} -- env_var(n) in a comment of the SQL", {}, false},
      {"{% raw %}{{ env_var(n) }}{% endraw %}{{ env_var('A') }}", {"A"}, false},
      {"{{ log('env_var(n)') }} {{ my_env_var(n) }} {{ env_vars }}", {}, false},
  };
  for (const Row& row : rows) {
    const envvars::EnvVarReads reads = envvars::env_var_reads(row.text);
    EXPECT_EQ(reads.named, row.named) << row.text;
    EXPECT_EQ(reads.unnamed, row.unnamed) << row.text;
  }
  // A document's strings as YAML unquoted them, keys too.
  const qel::Value doc = qel::Value::parse(R"({"a": ["{{ env_var('A') }}"], "{{ env_var(k) }}": 1})");
  // Findings from the whole document merge into one result: the array's string supplies `A`, and
  // the key's `env_var(k)` sets `unnamed`. Keys are scanned here although render_env_vars leaves
  // them unrendered.
  const envvars::EnvVarReads reads = envvars::env_var_reads_of(doc);
  EXPECT_EQ(reads.named, (std::set<std::string>{"A"}));
  EXPECT_TRUE(reads.unnamed);
}

// Each adapter's other names of a key are read under the key's own; one value under two names is
// one; two values are decided by the connection mapping's order where it has one, else refused
// naming both names; an output of another type is left as it is.
TEST(EnvVars, OutputKeysUnderEveryNameTheAdapterReads) {
  using qel::Value;
  // A row fills either `out` or `conflict`; an empty `conflict` means the keys must fold without
  // an error.
  struct Row {
    std::string in, out, conflict;
  };
  // The name that is kept depends on the adapter: for mysql, `user` u2 and `username` u1 give
  // `username` u1, and the empty `server` gives way to `host` h. Null gives way likewise, as in
  // the row where `pass` fills a null `password`. The type matches in any case, as "Redshift"
  // shows, and an output without a type is left alone.
  const std::vector<Row> rows = {
      {R"({"type": "postgres", "pass": "p", "dbname": "d", "user": "u"})",
       R"({"type": "postgres", "user": "u", "password": "p", "database": "d"})", ""},
      {R"({"type": "Redshift", "password": "p", "pass": "p", "database": "d", "dbname": "d"})",
       R"({"type": "Redshift", "password": "p", "database": "d"})", ""},
      {R"({"type": "postgres", "port": 5432, "password": null, "pass": "p"})",
       R"({"type": "postgres", "port": 5432, "password": "p"})", ""},
      {R"({"type": "postgres", "password": "a", "pass": "b"})", "",
       "`password` is given twice, as `password` and as "
       "`pass`, with different values: keep one of them"},
      // Where the connection mapping tries the names in an order, its first non-empty one wins.
      {R"({"type": "postgres", "dbname": "a", "database": "b"})", R"({"type": "postgres", "database": "a"})", ""},
      {R"({"type": "redshift", "dbname": "", "database": "b"})", R"({"type": "redshift", "database": "b"})", ""},
      {R"({"type": "mysql", "user": "u2", "username": "u1", "host": "h", "server": ""})",
       R"({"type": "mysql", "username": "u1", "server": "h"})", ""},
      {R"({"type": "sqlserver", "server": "s", "host": "h"})", R"({"type": "sqlserver", "server": "s"})", ""},
      {R"({"type": "fabric", "server": null, "host": "h"})", R"({"type": "fabric", "server": "h"})", ""},
      {R"({"type": "bigquery", "database": "d", "project": "p", "schema": "s", "dataset": "ds"})",
       R"({"type": "bigquery", "database": "p", "schema": "ds"})", ""},
      {R"({"type": "bigquery", "database": "d", "project": "", "project_id": "pi"})",
       R"({"type": "bigquery", "database": "pi"})", ""},
      {R"({"type": "trino", "database": "d", "catalog": "c"})", R"({"type": "trino", "database": "c"})", ""},
      // Where nothing decides, two values are refused.
      {R"({"type": "oracle", "dbname": "a", "database": "b"})", "",
       "`database` is given twice, as `database` and as `dbname`, with different values: keep one of them"},
      {R"({"type": "sqlserver", "user": "a", "UID": "b"})", "",
       "`user` is given twice, as `user` and as `UID`, with different values: keep one of them"},
      {R"({"type": "sqlserver", "UID": "u", "PWD": "w", "host": "h"})",
       R"({"type": "sqlserver", "user": "u", "password": "w", "server": "h"})", ""},
      {R"({"type": "bigquery", "project": "pr", "dataset": "ds"})",
       R"({"type": "bigquery", "database": "pr", "schema": "ds"})", ""},
      {R"({"type": "duckdb", "pass": "x", "dbname": "y"})", R"({"type": "duckdb", "pass": "x", "dbname": "y"})", ""},
      {R"({"pass": "x"})", R"({"pass": "x"})", ""},
  };
  for (const Row& row : rows) {
    try {
      const Value got = envvars::with_canonical_keys(qel::parse_json(row.in));
      // ASSERT leaves the test here, because a row that expects a conflict has an empty `out`,
      // which the next line could not parse as JSON.
      ASSERT_EQ(row.conflict, "") << row.in;
      EXPECT_EQ(got, qel::parse_json(row.out)) << row.in;
    } catch (const envvars::KeyAliasConflict& e) {
      // Catches an unexpected conflict too: a row that should fold has an empty `conflict`, which
      // the message does not equal.
      EXPECT_EQ(e.what(), row.conflict) << row.in;
    }
  }
}
