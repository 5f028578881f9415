#include "qel/core/secrets.hpp"

#include <gtest/gtest.h>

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
      // Nothing secret: kept byte for byte.
      {"wrote 1,234 rows into analytics.orders (a=1, b=2)", "wrote 1,234 rows into analytics.orders (a=1, b=2)"},
      {"see https://docs.example.com/x@y and user@example.com", "see https://docs.example.com/x@y and user@example.com"},
      {"", ""},
  };
  for (const auto& [in, expected] : cases) {
    EXPECT_EQ(secrets::mask_secrets(in), expected) << in;
    EXPECT_EQ(secrets::mask_secrets(expected), expected) << "masking twice: " << in;
  }
}

TEST(Secrets, MaskUrlAndSecretKeys) {
  EXPECT_EQ(secrets::mask_url("mysql://u:pw@h:3306/d?tls=true&Password=x#f"),
            "mysql://u:****@h:3306/d?tls=true&Password=****#f");
  EXPECT_EQ(secrets::mask_url("/tmp/file.parquet"), "/tmp/file.parquet");
  EXPECT_TRUE(secrets::is_secret_key("Client_Secret"));
  EXPECT_TRUE(secrets::is_secret_key("pwd"));
  EXPECT_FALSE(secrets::is_secret_key("user"));
}
