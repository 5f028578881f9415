#include "qel/federation/staging.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/text.hpp"
#include "qel/core/value.hpp"
#include "support/testing.hpp"

namespace staging = qel::federation::staging;
using qel::testing::TempDir;

namespace {

std::vector<std::string> json_files(const std::string& dir) {
  std::vector<std::string> out;
  if (!qel::paths::is_dir(dir)) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".json") out.push_back(e.path().string());
  }
  return out;
}

// The id of a process that has ended (a child that was reaped).
long long dead_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// Rewrites the owner of an intent, as if another process had written it.
void set_owner(const std::string& intent, long long pid) {
  qel::Value v = qel::parse_json(qel::testing::read_file(intent));
  v["owner"] = pid;
  v["owner_started"] = 0;
  qel::testing::write_file(intent, qel::json_text(v));
}

struct Recorder {
  std::vector<std::string> sql;
  bool ok = true;
  staging::Runner runner() {
    return [this](const std::string& s) {
      sql.push_back(s);
      return std::pair<bool, std::string>(ok, ok ? "ok" : "refused");
    };
  }
};

}  // namespace

TEST(Staging, EngineAndFingerprintOfConnectionStrings) {
  EXPECT_EQ(staging::connection_type_of("postgresql://u:p@h/db"), "postgres");
  EXPECT_EQ(staging::connection_type_of(" DuckDB:///tmp/w.duckdb"), "duckdb");
  EXPECT_EQ(staging::connection_type_of(R"({"type": "SQLite", "instance": "/p.db"})"), "sqlite");
  EXPECT_EQ(staging::connection_type_of("{broken"), "");
  EXPECT_EQ(staging::connection_type_of("/tmp/x.parquet"), "");

  const std::string fp = staging::connection_fingerprint("postgres://u:secret@h/db");
  EXPECT_EQ(fp, staging::connection_fingerprint("postgres://u:secret@h/db"));
  EXPECT_NE(fp, staging::connection_fingerprint("postgres://u:secret@h/db2"));
  EXPECT_EQ(fp.find("secret"), std::string::npos);
  // The password is masked before hashing: the fingerprint is no unsalted hash of it, so a
  // dictionary of passwords cannot be tried against it.
  EXPECT_EQ(fp, staging::connection_fingerprint("postgres://u:other@h/db"));
  EXPECT_EQ(staging::connection_fingerprint(R"({"type": "sqlserver", "password": "a"})"),
            staging::connection_fingerprint(R"({"type": "sqlserver", "password": "b"})"));
  // SHA-256 of the empty text, so the fingerprint is the same in every run and on every machine.
  EXPECT_EQ(staging::connection_fingerprint(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Staging, NamesAndRootsAreFreshAndQualifiedLikeTheTarget) {
  const qel::Regex name(R"(db\.sch\.qel_stg_[0-9a-f]{16})");
  const std::string a = staging::staging_object_for("db.sch.orders");
  EXPECT_TRUE(name.fullmatch(a)) << a;
  EXPECT_NE(a, staging::staging_object_for("db.sch.orders"));
  EXPECT_TRUE(qel::Regex(R"(qel_stg_[0-9a-f]{16})").fullmatch(staging::staging_object_for("orders")));
  EXPECT_TRUE(
      qel::Regex(R"("my.db"\.qel_stg_[0-9a-f]{16})").fullmatch(staging::staging_object_for(R"("my.db".orders)")));

  EXPECT_TRUE(qel::Regex(R"(cat\.sch\.qel_root_[0-9a-f]{16})").fullmatch(staging::staging_root_for("cat.sch.t", "")));
  EXPECT_EQ(staging::staging_root_for("sch.t", ""), "");
  EXPECT_EQ(staging::staging_root_for("a.b.c.d", ""), "");
}

TEST(Staging, EngineClassification) {
  EXPECT_EQ(staging::external_staging_property("snowflake"), "stage");
  EXPECT_EQ(staging::external_staging_property("databricks"), "volume");
  EXPECT_EQ(staging::external_staging_property("postgres"), "");
  EXPECT_TRUE(staging::stages_into_temp_table("postgres"));
  EXPECT_TRUE(staging::stages_into_temp_table("duckdb"));
  EXPECT_FALSE(staging::stages_into_temp_table("snowflake"));
  EXPECT_FALSE(staging::stages_into_temp_table("neverheardof"));
}

TEST(Staging, RecordWritesAnIntentAndCompleteRemovesIt) {
  TempDir dir;
  const std::string intent = staging::record(dir.path(), "public.qel_stg_1", "public.orders", "postgres://u:pw@h/db");
  EXPECT_EQ(qel::paths::dirname(intent), dir / ".qel/staging");
  const qel::Value v = qel::parse_json(qel::testing::read_file(intent));
  EXPECT_EQ(v["staging_object"], "public.qel_stg_1");
  EXPECT_EQ(v["target_object"], "public.orders");
  EXPECT_EQ(v["owner"], static_cast<long long>(::getpid()));
  EXPECT_TRUE(v["started_at"].is_number());
  EXPECT_EQ(v["engine"], "postgres");
  EXPECT_EQ(qel::testing::read_file(intent).find("pw@"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(intent.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // readable by its owner only

  staging::complete(intent);
  EXPECT_FALSE(qel::paths::exists(intent));
  staging::complete(intent);  // already gone: fine
}

TEST(Staging, SweepDropsOnlyWhatDeadOwnersLeftOnThisConnection) {
  TempDir dir;
  const std::string url = "postgres://u:pw@h/db";
  const std::string dead = staging::record(dir.path(), "public.qel_stg_dead", "public.orders", url);
  set_owner(dead, dead_pid());
  const std::string alive = staging::record(dir.path(), "public.qel_stg_alive", "public.orders", url);
  const std::string other = staging::record(dir.path(), "public.qel_stg_other", "public.orders", url + "2");
  set_owner(other, dead_pid());
  const std::string unsafe = staging::record(dir.path(), "a..b", "public.orders", url);
  set_owner(unsafe, dead_pid());
  // An intent that names a table not of our naming (edited or planted) drops nothing.
  const std::string users = staging::record(dir.path(), "public.orders", "public.orders", url);
  set_owner(users, dead_pid());
  const std::string quoted = staging::record(dir.path(), R"("public"."qel_stg_q")", "public.orders", url);
  set_owner(quoted, dead_pid());

  Recorder refused;
  refused.ok = false;
  EXPECT_EQ(staging::sweep(dir.path(), url, refused.runner()), 0);
  std::sort(refused.sql.begin(), refused.sql.end());
  EXPECT_EQ(refused.sql, (std::vector<std::string>{R"(DROP TABLE IF EXISTS "public"."qel_stg_dead")",
                                                   R"(DROP TABLE IF EXISTS "public"."qel_stg_q")"}));
  EXPECT_TRUE(qel::paths::exists(dead));  // kept for a later sweep

  Recorder rec;
  EXPECT_EQ(staging::sweep(dir.path(), url, rec.runner()), 2);
  std::sort(rec.sql.begin(), rec.sql.end());
  EXPECT_EQ(rec.sql, (std::vector<std::string>{R"(DROP TABLE IF EXISTS "public"."qel_stg_dead")",
                                               R"(DROP TABLE IF EXISTS "public"."qel_stg_q")"}));
  EXPECT_TRUE(qel::paths::exists(users));
  EXPECT_FALSE(qel::paths::exists(dead));
  EXPECT_TRUE(qel::paths::exists(alive));
  EXPECT_TRUE(qel::paths::exists(other));
  EXPECT_TRUE(qel::paths::exists(unsafe));  // a name that cannot be quoted is never dropped

  // Nothing to collect: no statement at all.
  Recorder idle;
  EXPECT_EQ(staging::sweep(dir.path(), url, idle.runner()), 0);
  EXPECT_TRUE(idle.sql.empty());
  EXPECT_EQ(json_files(dir / ".qel/staging").size(), 4u);
}

// A staging intent damaged after it was written (cut short, or of another shape) is set aside with
// its bytes and said once, naming it; the next sweep says nothing more and drops nothing for it.
TEST(Staging, ADamagedIntentIsSetAsideAndSaidOnce) {
  TempDir dir;
  const std::string url = "postgres://u:pw@h/db";
  const std::string folder = dir / ".qel/staging";
  const std::vector<std::pair<std::string, std::string>> damaged = {{"1-cut.json", "{\"staging_object\": \"pub"},
                                                                    {"2-list.json", "[1, 2]"}};
  for (const auto& [name, bytes] : damaged) qel::testing::write_file(folder + "/" + name, bytes);
  qel::log::Capture capture;
  for (int sweep = 0; sweep < 2; ++sweep) {
    Recorder rec;
    EXPECT_EQ(staging::sweep(dir.path(), url, rec.runner()), 0);
    EXPECT_TRUE(rec.sql.empty());
  }
  const auto lines = capture.texts("qel.utils.intents");
  EXPECT_TRUE(json_files(folder).empty());
  for (const auto& [name, bytes] : damaged) {
    SCOPED_TRACE(name);
    std::vector<std::string> aside;
    for (const auto& e : std::filesystem::directory_iterator(folder))
      if (qel::text::starts_with(e.path().filename().string(), name + ".damaged-")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(qel::testing::read_file(aside[0]), bytes);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) {
                              return qel::text::starts_with(
                                  l, "The staging intent " + folder + "/" + name + " cannot be read (");
                            }),
              1);
  }
}

TEST(Staging, SayOnceSaysEachKeyOnce) {
  std::vector<std::string> said;
  auto log = [&](const std::string& m) { said.push_back(m); };
  EXPECT_TRUE(staging::say_once("test:key-a", "first", log));
  EXPECT_FALSE(staging::say_once("test:key-a", "again", log));
  EXPECT_TRUE(staging::say_once("test:key-b", "other", log));
  EXPECT_EQ(said, (std::vector<std::string>{"first", "other"}));
}

TEST(Staging, RootsAreCreatedDroppedAndTrackedWhileActive) {
  Recorder rec;
  EXPECT_TRUE(staging::create_root(rec.runner(), "snowflake", "cat.sch.qel_root_1").first);
  EXPECT_TRUE(staging::drop_root(rec.runner(), "databricks", "cat.sch.qel_root_2").first);
  EXPECT_FALSE(staging::create_root(rec.runner(), "postgres", "cat.sch.r").first);
  EXPECT_EQ(rec.sql, (std::vector<std::string>{R"(CREATE STAGE IF NOT EXISTS "CAT"."SCH"."QEL_ROOT_1")",
                                               "DROP VOLUME IF EXISTS `cat`.`sch`.`qel_root_2`"}));

  EXPECT_EQ(staging::connection_with_root("snowflake://u:p@acct/db?warehouse=w&stage=old", "snowflake", "c.s.r"),
            "snowflake://u:p@acct/db?warehouse=w&stage=c.s.r");
  EXPECT_EQ(staging::connection_with_root(R"({"type": "databricks", "host": "h"})", "databricks", "c.s.r"),
            R"({"type": "databricks", "host": "h", "volume": "c.s.r"})");
  EXPECT_EQ(staging::connection_with_root("postgres://h/db", "postgres", "c.s.r"), "postgres://h/db");

  staging::register_root("snowflake://a", "snowflake", "c.s.r1");
  staging::register_root("snowflake://b", "snowflake", "c.s.r2");
  std::vector<std::string> dropped_on;
  bool refuse_b = true;
  auto dropper = [&](const std::string& url) -> staging::Runner {
    return [&, url](const std::string&) {
      dropped_on.push_back(url);
      return std::pair<bool, std::string>(!(refuse_b && url == "snowflake://b"), "");
    };
  };
  EXPECT_EQ(staging::drop_active_roots(dropper), 1);
  refuse_b = false;
  EXPECT_EQ(staging::drop_active_roots(dropper), 1);  // only the one still active
  EXPECT_EQ(staging::drop_active_roots(dropper), 0);
  EXPECT_EQ(dropped_on, (std::vector<std::string>{"snowflake://a", "snowflake://b", "snowflake://b"}));
}
