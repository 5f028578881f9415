#include "qel/core/secrets.hpp"

#include <gtest/gtest.h>

#include "qel/core/value.hpp"
#include "support/testing.hpp"

namespace secrets = qel::secrets;

TEST(Secrets, MaskSecretsHidesCredentialsInFreeText) {
  const std::pair<std::string, std::string> cases[] = {
      {"fatal: could not connect to postgres://etl:s3cr%40t@db:5432/wh?sslmode=disable",
       "fatal: could not connect to postgres://etl:****@db:5432/wh?sslmode=disable"},
      {"dsn host=db user=u password=hunter2 dbname=x", "dsn host=db user=u password=**** dbname=x"},
      {"PGPASSWORD='a b' psql", "PGPASSWORD='****' psql"},
      {"snowflake://u:p@acct/db?warehouse=w&private_key=abc&token=t",
       "snowflake://u:****@acct/db?warehouse=w&private_key=****&token=****"},
      {R"(~ config {"type": "sqlserver", "password": "p\"w", "user": "u"})",
       R"(~ config {"type": "sqlserver", "password": "****", "user": "u"})"},
      {"Server=h;UID=u;PWD=x;", "Server=h;UID=u;PWD=****;"},
      // Azure account keys, SAS signatures, API keys and bearer tokens.
      {"fatal: bad conn "
       "DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=Zm9v+YmFy/cXV4==;EndpointSuffix=core.windows.net",
       "fatal: bad conn "
       "DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=****;EndpointSuffix=core.windows.net"},
      {"GET https://acct.blob.core.windows.net/c?sv=2022-11-02&ss=b&sig=AbC%2Bdef%3D 403",
       "GET https://acct.blob.core.windows.net/c?sv=2022-11-02&ss=b&sig=**** 403"},
      {"call api_key=k-123 apikey='k 456' API_KEY: x", "call api_key=**** apikey='****' API_KEY: ****"},
      // Header and YAML forms: "key: value" with a secret key, Authorization of any scheme.
      {"GET / x-api-key: k3y-123\nAccept: */*", "GET / x-api-key: ****\nAccept: */*"},
      {"password: v\nuser: u", "password: ****\nuser: u"},
      {"bad creds pwd:v port:5432", "bad creds pwd:**** port:5432"},
      {R"({"pwd": 12345, "port": 5432})", R"({"pwd": ****, "port": 5432})"},
      {"Authorization: Basic dTpw\r\nHost: h", "Authorization: Basic ****\r\nHost: h"},
      {R"(headers {"Authorization": "Token abc def", "Accept": "x"})",
       R"(headers {"Authorization": "Token ****", "Accept": "x"})"},
      {"proxy-authorization=Zm9vOmJhcg==", "proxy-authorization=****"},
      {"Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln==\n", "Authorization: Bearer ****\n"},
      {"authorization: bearer abcdefgh12345678", "authorization: bearer ****"},
      // PEM private keys, with or without their END line.
      {"key: -----BEGIN RSA PRIVATE KEY-----\nMIIEow\nIBAAK==\n-----END RSA PRIVATE KEY-----\nnext line",
       "key: -----BEGIN RSA PRIVATE KEY-----****-----END RSA PRIVATE KEY-----\nnext line"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNz\naC1rZXkt", "-----BEGIN OPENSSH PRIVATE KEY-----****"},
      {R"(private key "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----" rejected)",
       R"(private key "-----BEGIN PRIVATE KEY-----****-----END PRIVATE KEY-----" rejected)"},
      // A URL password holding a raw "@": masked up to the last "@" before the host.
      {"dial postgres://etl:p@ss@w0rd@db:5432/wh failed", "dial postgres://etl:****@db:5432/wh failed"},
      {"mysql://u:a/b@c@h/db, mail ops@example.com", "mysql://u:****@h/db, mail ops@example.com"},
      // ... and holding both "@" and "/", in either order.
      {"dial postgres://etl:p@ss/w0rd@db:5432/wh failed", "dial postgres://etl:****@db:5432/wh failed"},
      {"postgres://token:p/a@b@db/wh?x=1", "postgres://token:****@db/wh?x=1"},
      // Nothing secret: kept byte for byte.
      {"wrote 1,234 rows into analytics.orders (a=1, b=2)", "wrote 1,234 rows into analytics.orders (a=1, b=2)"},
      {"see https://docs.example.com/x@y and user@example.com",
       "see https://docs.example.com/x@y and user@example.com"},
      {"the bearer of news; a PUBLIC KEY-----", "the bearer of news; a PUBLIC KEY-----"},
      {"-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----",
       "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----"},
      {"", ""},
  };
  for (const auto& [in, expected] : cases) {
    EXPECT_EQ(secrets::mask_secrets(in), expected) << in;
    EXPECT_EQ(secrets::mask_secrets(expected), expected) << "masking twice: " << in;
  }
}

TEST(Secrets, MaskSecretsHidesEverySecretKeyWhateverComesBefore) {
  // Go-style errors put any number of "word:" prefixes before the pair that holds the secret;
  // each prefix is a pair of its own whose value must not swallow the secret's key.
  const char* const prefixes[] = {"", "a: ", "a b: ", "a: b: ", "dial tcp: ", "fatal: load failed: "};
  const char* const keys[] = {"password",
                              "pwd",
                              "passwd",
                              "client_secret",
                              "oauth_client_secret",
                              "PGPASSWORD",
                              "token",
                              "AWS_SECRET_ACCESS_KEY",
                              "private_key_passphrase",
                              "Password",
                              "api-key",
                              "x-api-key",
                              "secret"};
  const std::string value = "Zq7=Vx/9";
  // Each form as a function of the key; {} stands for the value.
  const std::vector<std::pair<std::string, std::string>> forms = {
      {"=", "{k}={v}"},
      {"colon", "{k}: {v}"},
      {"tight colon", "{k}:{v} next"},
      {"keyword string", "Server=h;{k}={v};Database=d"},
      {"double-quoted", "{k}=\"{v} w\" next"},
      {"single-quoted", "{k}: '{v} w'"},
      {"URL query", "GET https://h/p?x=1&{k}={v}&y=2 403"},
      {"URL user information", "postgres://{k}:{v}@db:5432/wh"},
      {"header", "{k}: {v}\r\nAccept: */*"},
      {"JSON", "{\"{k}\": \"{v}\", \"port\": 1}"},
      {"parenthesised", "(while connecting) ({k}: {v})"},
  };
  const auto fill = [](std::string form, const std::string& key, const std::string& v) {
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"{k}", key}, {"{v}", v}}) {
      for (std::size_t at; (at = form.find(from)) != std::string::npos;) form.replace(at, from.size(), to);
    }
    return form;
  };
  for (const char* prefix : prefixes) {
    for (const char* key : keys) {
      for (const auto& [name, form] : forms) {
        const std::string in = prefix + fill(form, key, value);
        const std::string out = secrets::mask_secrets(in);
        EXPECT_EQ(out.find("Zq7"), std::string::npos) << name << ": " << in << " -> " << out;
        EXPECT_EQ(out.find("Vx/9"), std::string::npos) << name << ": " << in << " -> " << out;
        EXPECT_EQ(secrets::mask_secrets(out), out) << "masking twice: " << in;
        EXPECT_EQ(out.rfind(prefix, 0), 0u) << name << ": " << out;
      }
    }
  }
  // What surrounds the secret is kept.
  EXPECT_EQ(secrets::mask_secrets("fatal: load failed: password=SECRETD4"), "fatal: load failed: password=****");
  EXPECT_EQ(secrets::mask_secrets("dial tcp: (password: X) refused"), "dial tcp: (password: ****) refused");
  EXPECT_EQ(secrets::mask_secrets("a: b: Password=x;Host=h"), "a: b: Password=****;Host=h");
  EXPECT_EQ(secrets::mask_secrets("pq: token=(a)b) x"), "pq: token=****) x");
  EXPECT_EQ(secrets::mask_secrets("dial tcp: 127.0.0.1:5432: connect: refused"),
            "dial tcp: 127.0.0.1:5432: connect: refused");
}

TEST(Secrets, MaskUrlAndSecretKeys) {
  EXPECT_EQ(secrets::mask_url("mysql://u:pw@h:3306/d?tls=true&Password=x#f"),
            "mysql://u:****@h:3306/d?tls=true&Password=****#f");
  EXPECT_EQ(secrets::mask_url("/tmp/file.parquet"), "/tmp/file.parquet");
  EXPECT_EQ(secrets::mask_url("postgres://etl:p@ss/w0rd@db:5432/wh?sslmode=disable"),
            "postgres://etl:****@db:5432/wh?sslmode=disable");
  EXPECT_EQ(secrets::mask_url("postgres://db:5432/wh"), "postgres://db:5432/wh");
  EXPECT_TRUE(secrets::is_secret_key("Client_Secret"));
  EXPECT_TRUE(secrets::is_secret_key("pwd"));
  EXPECT_FALSE(secrets::is_secret_key("user"));
  // The one list covers what a tool's debug listing must never show.
  for (const char* key : {"private_key", "private_key_passphrase", "client_secret", "keyfile_json", "password", "token",
                          "access_key", "sas_token", "api_key"}) {
    EXPECT_TRUE(secrets::is_secret_key(key)) << key;
  }
  EXPECT_TRUE(secrets::is_secret_like("DB_PASSWORD"));
  EXPECT_TRUE(secrets::is_secret_like("api_secret"));
  for (const char* key : {"oauth_client_secret", "X-Api-Key", "github_token", "db_pwd"}) {
    EXPECT_TRUE(secrets::is_secret_like(key)) << key;
  }
  EXPECT_FALSE(secrets::is_secret_like("private_key_path"));
  EXPECT_FALSE(secrets::is_secret_like("port"));
  EXPECT_FALSE(secrets::is_secret_like("host"));
  EXPECT_FALSE(secrets::is_secret_like("keyfile"));
}

TEST(Secrets, TheEnvironmentMaskHidesNamedAndSecretLikeValuesAndKeepsJsonWhole) {
  qel::testing::EnvGuard env;
  env.set("QEL_T_NAMED", "named-value");
  env.set("QEL_T_API_TOKEN", "tok\"en\\é1");
  env.set("QEL_T_PORT", "54329");
  env.set("QEL_T_SHORT_SECRET", "abc");  // too short to mask
  env.set("QEL_T_PLAIN", "plain-value");
  env.set("PWD", "/work/shop-folder");  // a folder, though "pwd" names a password elsewhere
  const secrets::EnvironmentMask mask({"QEL_T_NAMED", "QEL_T_PORT"});
  EXPECT_FALSE(mask.empty());
  EXPECT_EQ(mask.in_text("a named-value b plain-value c abc /work/shop-folder/x"),
            "a **** b plain-value c abc /work/shop-folder/x");
  // A text cut inside a value loses the part that is left, when asked to look for one.
  EXPECT_EQ(mask.in_text("cut at named-va", true), "cut at ****");
  EXPECT_EQ(mask.in_text("cut at named-va"), "cut at named-va");

  qel::Value v = qel::Value::object();
  v["tok\"en\\é1"] = qel::Value::array({"x named-value y", 54329, 1543290, "tok\"en\\é1", "plain-value"});
  v["n"] = 5432;
  const std::string masked = mask.in_json(qel::json_text(v));
  EXPECT_EQ(masked, R"({"****": ["x **** y", "****", "****", "****", "plain-value"], "n": 5432})");
  EXPECT_NO_THROW(qel::parse_json(masked));
  // Text that holds no value comes back as it was.
  EXPECT_EQ(mask.in_json(R"({"a": "b\u00e9"})"), R"({"a": "b\u00e9"})");
  EXPECT_TRUE(secrets::EnvironmentMask({}).in_json("[1]") == "[1]");
}

// The process's known values: what the settings hold secret is hidden wherever a tool's words put
// it, raw or percent-encoded as a connection URL carries it, before the shapes are looked for; the
// shape mask alone (a connection's fingerprint) does not depend on what the process knows.
TEST(Secrets, KnownValuesAreHiddenInEveryMaskedTextButNotInTheShapeMask) {
  secrets::detail::forget_known_values();
  const std::string url = "postgres://u:s3cr%40t-Pw/1@h:5432/db";
  const std::string shape_only = secrets::mask_shapes(url);
  secrets::remember_secret_values({"s3cr@t-Pw/1", "Tok-5512-x", "abc"});
  const std::pair<std::string, std::string> cases[] = {
      {"fatal: auth token - Tok-5512-x", "fatal: auth token - ****"},
      {"conn: Password s3cr@t-Pw/1 rejected", "conn: Password **** rejected"},
      {"login u:s3cr%40t-Pw%2F1 refused", "login u:**** refused"},
      {"a value too short to hide: abc", "a value too short to hide: abc"},
      // Whole before the shapes: a value with a blank would otherwise leave its second half.
      {"password=Tok-5512-x tail", "password=**** tail"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(secrets::mask_secrets(in), out) << in;
    EXPECT_EQ(secrets::mask_secrets(secrets::mask_secrets(in)), out) << in;
  }
  EXPECT_EQ(secrets::mask_shapes(url), shape_only);
  // Of the environment, the values of the variables the settings read: a secret-like variable
  // they never read is no value of theirs.
  qel::testing::EnvGuard env;
  env.set("QEL_T_READ", "read-value");
  env.set("QEL_T_UNREAD_PASSWORD", "postgres");
  secrets::remember_environment({"QEL_T_READ"});
  EXPECT_EQ(secrets::mask_secrets("read-value on postgres"), "**** on postgres");
  EXPECT_EQ(secrets::mask_shapes("auth token - Tok-5512-x"), "auth token - Tok-5512-x");
  secrets::detail::forget_known_values();
  EXPECT_EQ(secrets::mask_secrets("auth token - Tok-5512-x"), "auth token - Tok-5512-x");
}

// Secret variables: the names that mark a secret, and connection strings that carry one.
TEST(Secrets, SecretVariablesByNameAndByWhatAConnectionStringCarries) {
  struct Row {
    const char* name;
    const char* value;
    bool secret;
  };
  const Row rows[] = {
      {"WH_PASS", "x", true},
      {"DB_PASSWD", "x", true},
      {"MY_PWD", "x", true},
      {"STRIPE_KEY", "x", true},
      {"KEY", "x", true},
      {"api-key", "x", true},
      {"APP_SECRET", "x", true},
      {"GCP_CREDENTIALS", "x", true},
      {"WAREHOUSE_TOKEN", "x", true},
      {"W5_DB_PASSWORD", "x", true},
      {"PGPASSWORD", "x", true},
      {"DATABASE_URL", "postgres://app:pw@db/x", true},
      {"WH_DSN", "POSTGRES://app:pw@db/x", true},
      {"SOME_URI", "mysql://h/db?password=x", true},
      {"DATABASE_URL", "postgres://db:5432/x", false},
      {"HOMEPAGE_URL", "https://example.com/a@b", false},
      {"PWD", "/work/shop", false},
      {"OLDPWD", "/work", false},
      {"PASSAGE", "x", false},
      {"KEYBOARD", "x", false},
      {"SORT_KEYS", "x", false},
      {"DBT_ENV", "x", false},
      {"PGHOST", "x", false},
      {"DB_URL_PASS_HINT", "x", false},
      // A token by its own shape, whatever its name.
      {"SLACK_HOOK", "xoxb-123456789012-abcdefABCDEF", true},
      {"DEPLOY", "ghp_0123456789abcdefABCDEF0123456789abcd", true},
      {"DEPLOY", "ghp_short", false},
      {"ALERTS", "https://hooks.slack.com/services/T0A1B2C3D/B4E5F6G7H/AbCdEfGhIjKl", true},
      {"ALERTS", "https://alerts.example.net/notify/AbCdEfGhIjKl", false},
  };
  for (const Row& row : rows) EXPECT_EQ(secrets::is_secret_variable(row.name, row.value), row.secret) << row.name;
}

// A known value is hidden in every spelling that a tool's words carry it in: escaped for JSON or
// SQL, percent- or form-encoded with either case of hex, and in another letter case.
TEST(Secrets, KnownValuesAreHiddenInTheirEscapedAndCasedSpellings) {
  secrets::detail::forget_known_values();
  const std::string pw = "Pa\"ss\\wo'rd é/9";
  secrets::remember_secret_values({pw});
  const std::vector<std::string> spellings = {
      pw,
      "Pa\\\"ss\\\\wo'rd \\u00e9/9",     // JSON, non-ASCII escaped
      "Pa\\\"ss\\\\wo'rd é/9",           // JSON
      "Pa\"ss\\wo''rd é/9",              // SQL literal
      "Pa%22ss%5Cwo%27rd%20%C3%A9%2F9",  // percent-encoded
      "pa%22ss%5cwo%27rd%20%c3%a9%2f9",  // lower-case hex
      "Pa%22ss%5Cwo%27rd%20%C3%A9/9",    // "/" kept
      "Pa%22ss%5Cwo%27rd+%C3%A9%2F9",    // form-encoded
      "PA\"SS\\WO'RD É/9",               // upper-cased
      "pa\"ss\\wo'rd é/9",               // lower-cased
      "pA\"sS\\wO'Rd é/9",               // any mix of ASCII letters
  };
  for (const std::string& s : spellings)
    EXPECT_EQ(secrets::mask_secrets("fatal: [" + s + "] refused"), "fatal: [****] refused") << s;
  secrets::detail::forget_known_values();
}

// A credential whose own shape says what it is is masked whole wherever it stands and whatever
// name it sits under (a job's command, a journaled argv, JSON, a URL's query); a text that only
// looks alike is kept.
TEST(Secrets, TokensAreMaskedByTheirShapeWhateverTheirName) {
  const std::string ghp = "ghp_" + std::string("0123456789abcdefABCDEF0123456789abcd");
  const std::string pat = "github_pat_11ABCDEFG0123456789_abcdefghijklmnopqrstuvwxyz0123456789";
  const std::string slack = "xoxb-123456789012-1234567890123-AbCdEfGhIjKlMnOpQrStUvWx";
  const std::string stripe = "sk_live_51HxQ2eLkq8ZrTaBcDeFgHiJk";
  const std::string aws = "AKIAIOSFODNN7EXAMPLE";
  const std::pair<std::string, std::string> cases[] = {
      {"run --vars '{hook: " + slack + "}'", "run --vars '{hook: ****}'"},
      {"DEPLOY=" + ghp + " qel run", "DEPLOY=**** qel run"},
      {R"([")" + pat + R"(", ")" + stripe + R"("])", R"(["****", "****"])"},
      {"id " + aws + ", session ASIAIOSFODNN7EXAMPLE.", "id ****, session ****."},
      {"rk_test_4eC39HqLyjWDarjtT1zdp7dc gho_" + std::string(36, 'x') + " ghs_" + std::string(36, 'Q'),
       "**** **** ****"},
      {"https://h/x?t=%22" + ghp + "%22", "https://h/x?t=%22****%22"},
      {"xoxe.xoxp-1-Mi0yLTExMjM0NTY3ODkw", "xoxe.****"},
      // Glued to a word before or after it.
      {"token" + ghp + " my" + slack + "_x task" + stripe.substr(2) + " keyAKIAIOSFODNN7EXAMPLE",
       "token**** my****_x ta**** key****"},
      // Look-alikes: too short, a publishable key, a kiss, an AWS id inside a longer run of capitals.
      {"ghp_short pk_live_0123456789abcdefABCD xoxo-gossip AKIA123 AKIAIOSFODNN7EXAMPLEX",
       "ghp_short pk_live_0123456789abcdefABCD xoxo-gossip AKIA123 AKIAIOSFODNN7EXAMPLEX"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(secrets::mask_shapes(in), want) << in;
    EXPECT_EQ(secrets::mask_shapes(want), want) << in;
  }
  EXPECT_TRUE(secrets::is_token_shaped(slack));
  EXPECT_FALSE(secrets::is_token_shaped("xoxo-gossip-party"));
}

// A chat service's webhook address is a credential by its shape too, whatever name it stands
// under: its secret path is masked, the service's host kept; a path of another service, or one
// too short to be a key, is kept.
TEST(Secrets, WebhookAddressesAreMaskedByTheirShape) {
  const std::pair<std::string, std::string> cases[] = {
      {"alerts: https://hooks.slack.com/services/T0A1B2C3D/B4E5F6G7H/AbCdEfGhIjKlMnOpQrStUvWx",
       "alerts: https://hooks.slack.com/services/****"},
      {"hooks.slack.com/workflows/T0A1B2C3D/A0B1C2/123456/aBcDeF", "hooks.slack.com/workflows/****"},
      {"url=https://discord.com/api/webhooks/112233445566778899/Ab-Cd_Ef0123456789 ok",
       "url=https://discord.com/api/webhooks/**** ok"},
      {"https://canary.discordapp.com/api/v10/webhooks/1122334455/tok3n-xyz",
       "https://canary.discordapp.com/api/v10/webhooks/****"},
      {"https://acme.webhook.office.com/webhookb2/4f1d2c3b-aaaa@72f9/IncomingWebhook/abc123/def",
       "https://acme.webhook.office.com/webhookb2/****"},
      {"https://chat.googleapis.com/v1/spaces/AAAAbbbb/messages?key=AIzaSyDd&token=Zz9",
       "https://chat.googleapis.com/v1/spaces/****"},
      {"https://api.telegram.org/bot123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw/sendMessage",
       "https://api.telegram.org/bot****"},
      {"https://chat.example.org/hooks/xq7rbm3zifr8zkyw1n5h6a9u4c", "https://chat.example.org/hooks/****"},
      // Look-alikes: a repository's git hooks, another service's page, a short word.
      {"see .git/hooks/pre-commit and https://github.com/o/r/hooks/pre-commit-config", ""},
      {"https://hooks.slack.com/services/ and https://example.org/api/webhooks/guide", ""},
  };
  for (const auto& [in, want] : cases) {
    const std::string expected = want.empty() ? in : want;
    EXPECT_EQ(secrets::mask_shapes(in), expected) << in;
    EXPECT_EQ(secrets::mask_shapes(expected), expected) << in;
    EXPECT_EQ(secrets::is_token_shaped(in), !want.empty()) << in;
  }
}

// A value written with the escapes of a JSON (or YAML, or a program's) string, one character or
// every one ("xoxb\u002d...", "https:\/\/..."), is masked as the plain value is: the line is
// read decoded, and shown decoded where a mask finds something in it. An escape that spells no
// character, and a line that hides nothing behind its escapes, stay as written.
TEST(Secrets, ValuesSpelledWithEscapesAreMaskedAsThePlainOnes) {
  secrets::detail::forget_known_values();
  secrets::remember_secret_values({"LitP-ass-7731"});
  const std::pair<std::string, std::string> cases[] = {
      {R"({"slack": "xoxb\u002d123456789012\u002dAbCdEfGhIjKl"})", R"({"slack": "****"})"},
      {R"({"gh": "\u0067\u0068\u0070\u005f0123456789abcdefABCDEF0123456789abcd"})", R"({"gh": "****"})"},
      {R"({"hook": "https:\/\/hooks.slack.com\/services\/T0A1B2C3D\/B4E5F6G7H\/AbCdEfGh"})",
       R"({"hook": "https://hooks.slack.com/services/****"})"},
      {R"(pw: "LitP\x2dass\u002D7731")", R"(pw: "****")"},
      {R"(note = "LitP\ud83d\ude00" "Lit\U00000050-ass-7731")", R"(note = "LitP😀" "****")"},
      {R"(a\u0000b line one
kept \n \\u002d \u00e9 plain
last)",
       R"(a\u0000b line one
kept \n \\u002d \u00e9 plain
last)"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(secrets::mask_secrets(in), want) << in;
    EXPECT_EQ(secrets::mask_secrets(in, secrets::ValueMask(), false), want) << in;
  }
  secrets::detail::forget_known_values();
}

// What the process's mask learns of the environment: the values of the variables the settings
// read, and of every secret variable but a plain word of up to eight letters (a local PGPASSWORD
// of "postgres" would otherwise hide a common word in every line).
TEST(Secrets, TheProcessMaskTakesSecretVariablesButPlainShortWords) {
  secrets::detail::forget_known_values();
  qel::testing::EnvGuard env;
  const std::pair<const char*, const char*> vars[] = {
      {"QEL_T_W5_DB_PASSWORD", "Pw-W5-9931"},
      {"QEL_T_PGPASSWORD", "postgres"},
      {"QEL_T_LONG_KEY", "abcdefghi"},
      {"QEL_T_NAMED", "named"},
      {"QEL_T_OTHER", "plain-value"},
      {"QEL_T_STAGE", "staging"},
      {"QEL_T_PAT", "ghp_Tok771"},
  };
  for (const auto& [name, value] : vars) env.set(name, value);
  // What the project's files read is taken as a secret variable is: but a plain word.
  secrets::remember_environment({"QEL_T_NAMED"}, {"QEL_T_STAGE", "QEL_T_PAT"});
  EXPECT_EQ(secrets::mask_secrets("Pw-W5-9931 postgres abcdefghi named plain-value staging ghp_Tok771"),
            "**** postgres **** **** plain-value staging ****");
  // The masks of what goes to the model take every secret variable, plain words too.
  EXPECT_EQ(secrets::EnvironmentMask({}).in_text("postgres abcdefghi named"), "**** **** named");
  secrets::detail::forget_known_values();
}

// A project that reads env_var() of a name qel cannot tell may read any variable: every value
// counts, but a plain word, the machine's set-up (home, search path, locale, ...) and a value that
// names places on this machine, so the paths qel shows stay whole.
TEST(Secrets, ReadsOfUntoldNamesMaskEveryValueButPlainWordsSetUpAndPlaces) {
  secrets::detail::forget_known_values();
  qel::testing::TempDir dir;
  qel::testing::EnvGuard env;
  const std::string places = dir.path() + ":/usr/bin:";
  const std::pair<std::string, std::string> vars[] = {
      {"QEL_T_OPAQUE", "opaque-Xv-9017"},
      {"QEL_T_PORT", "54321"},
      {"QEL_T_STAGE", "staging"},
      {"QEL_T_WHERE", dir.path()},
      {"QEL_T_PLACES", places},
      {"QEL_T_GONE", "/no/such/place-4471"},
      {"LC_IDENTIFICATION", "qel-locale-7719"},
      {"TERM", "qel-term-6640"},
  };
  for (const auto& [name, value] : vars) env.set(name, value);
  const std::string line = "opaque-Xv-9017 54321 staging " + dir.path() + "/models " + places +
                           " /no/such/place-4471 qel-locale-7719 qel-term-6640";
  secrets::remember_environment({}, {"QEL_T_OTHER"});
  EXPECT_EQ(secrets::mask_secrets(line), line);
  secrets::remember_environment({}, {}, true);
  EXPECT_EQ(secrets::mask_secrets(line),
            "**** **** staging " + dir.path() + "/models " + places + " **** qel-locale-7719 qel-term-6640");
  secrets::detail::forget_known_values();
}

// A tool's answer masked as the console masks text, and still the same JSON: escaped spellings are
// found as the text they stand for, shapes inside strings, secret members, bare numbers.
TEST(Secrets, JsonIsMaskedStringByStringAndStaysJson) {
  secrets::detail::forget_known_values();
  secrets::remember_secret_values({"Lit-Pw\"4826"});
  const secrets::ValueMask also({"env-value-31", "54329"});
  const qel::Value in = qel::parse_json(
      R"({"message": "login Lit-Pw\"4826 failed at POSTGRES://u:pw-in-url@db/x", "rows": [["ENV-VALUE-31", 54329, 1]],
          "token": "tok-abc-1", "text": "{\"password\": \"inner\"}"})");
  const std::string masked = secrets::mask_secrets_in_json(qel::json_text(in), also);
  EXPECT_EQ(qel::parse_json(masked),
            qel::parse_json(R"({"message": "login **** failed at POSTGRES://u:****@db/x", "rows": [["****", "****", 1]],
                "token": "****", "text": "{\"password\": \"****\"}"})"))
      << masked;
  EXPECT_EQ(secrets::mask_secrets_in_json("cut {\"a\": \"Lit-Pw\\\"4826", also), "cut {\"a\": \"****");
  secrets::detail::forget_known_values();
}

// may_mask answers yes for every text the masks change, whatever hides in it and wherever it
// stands among plain rows, and no for rows of plain values (numbers, dates and times, quoted text),
// where the masking is then left out.
TEST(Secrets, MayMaskAnswersYesWheneverTheMasksChangeTheText) {
  const secrets::ValueMask also({"s3cr3t-value"});
  const std::string rows =
      "id,day,at,label,note\n1,2024-01-02,10:00:00,\"a, b\",x=1\n2,2024-01-03,11:30:00,c,\"d: e\"\n";
  const std::string secret_bearing[] = {
      "postgres://etl:s3cr%40t@db:5432/wh",
      "password=hunter2",
      "PWD = x",
      "x-api-key: k3y-123",
      "\"pwd\": 12345",
      "\"token\" : \"abc\"",
      "Authorization: Basic dTpw",
      "bearer abcdefgh12345678",
      "-----BEGIN RSA PRIVATE KEY-----\nMIIEow",
      "ghp_0123456789abcdefABCDEF0123456789abcd",
      "xoxb-123456789012-1234567890123-AbCdEfGhIjKlMnOpQrStUvWx",
      "sk_live_51HxQ2eLkq8ZrTaBcDeFgHiJk",
      "AKIAIOSFODNN7EXAMPLE",
      "https://hooks.slack.com/services/T0A1B2C3D/B4E5F6G7H/AbCdEfGhIjKlMnOpQrStUvWx",
      "https://chat.example.org/hooks/xq7rbm3zifr8zkyw1n5h6a9u4c",
      "xoxb\\u002d123456789012-1234567890123-AbCdEfGhIjKlMnOpQrStUvWx",
      "Schl\xc3\xbc"
      "ssel_password=x",
      "the value S3CR3T-VALUE here",
      "https://hoo\xe2\x84\xaa"
      "s.slack.com/services/T0A1B2C3D/B4E5F6G7H/AbCdEfGhIjKlMnOpQrStUvWx",
  };
  for (const std::string& secret : secret_bearing) {
    for (const std::string& text : {secret, rows + "3,2024-01-04,12:00:00," + secret + ",z\n" + rows}) {
      ASSERT_NE(secrets::mask_secrets(text, also), text) << text;
      EXPECT_TRUE(secrets::may_mask(text, also)) << text;
    }
  }
  std::string plain = rows;
  for (int i = 0; i < 1000; ++i)
    plain += std::to_string(i) + ",2024-03-05 10:00:00.5+02:00,\"He said \"\"hi\"\"\",label_" + std::to_string(i) +
             ",Zo\xc3\xab \xe2\x98\x83,a = 4\n";
  EXPECT_EQ(secrets::mask_secrets(plain, also), plain);
  EXPECT_FALSE(secrets::may_mask(plain, also));
  EXPECT_FALSE(secrets::may_mask("", also));
}
