#include "qel/core/envvars.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/testing.hpp"

namespace envvars = qel::envvars;

TEST(EnvVars, RendersTheEnvVarCallsAndKeepsEverythingElse) {
  qel::testing::EnvGuard env;
  env.set("QEL_T_PW", "s3cr;t");
  env.set("QEL_T_EMPTY", "");
  env.set("QEL_T_BRACES", "{{ env_var('QEL_T_PW') }}");
  env.unset("QEL_T_UNSET");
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
      // Everything else stays as written.
      {"{{ env_var('QEL_T_PW') | as_number }}", "{{ env_var('QEL_T_PW') | as_number }}"},
      {"{{ var('x') }}", "{{ var('x') }}"},
      {"{% if true %}a{% endif %}", "{% if true %}a{% endif %}"},
      {"{{ env_var('QEL_T_\\'PW') }}", "{{ env_var('QEL_T_\\'PW') }}"},
      {"plain p@ss{word}", "plain p@ss{word}"},
      {"", ""},
  };
  for (const auto& [in, expected] : cases) EXPECT_EQ(envvars::render_env_var(in), expected) << in;
}

TEST(EnvVars, MissingVariableWithoutDefaultIsOneClearError) {
  qel::testing::EnvGuard env;
  env.unset("QEL_T_UNSET");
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
  const qel::Value in = qel::Value::parse(
      R"({"{{ env_var('QEL_T_PW') }}": ["{{ env_var('QEL_T_PW') }}", 5432, null, true],
          "outputs": {"dev": {"password": "{{ env_var('QEL_T_PW') }}"}}})");
  const qel::Value out = envvars::render_env_vars(in);
  EXPECT_EQ(out.dump(), R"({"{{ env_var('QEL_T_PW') }}":["pw",5432,null,true],"outputs":{"dev":{"password":"pw"}}})");
}

TEST(EnvVars, NamesEveryVariableATextReads) {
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
    bool unnamed;
  };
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
  const envvars::EnvVarReads reads = envvars::env_var_reads_of(doc);
  EXPECT_EQ(reads.named, (std::set<std::string>{"A"}));
  EXPECT_TRUE(reads.unnamed);
}
