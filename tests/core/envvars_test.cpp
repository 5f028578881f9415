#include "qel/core/envvars.hpp"

#include <gtest/gtest.h>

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
