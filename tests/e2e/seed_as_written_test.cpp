// A seed's file is read as it is written, and its table as it stands, from the built binary with
// both stand-ins: a SQLite file whose writer was killed inside a transaction is rolled back by the
// engine and read on, by the seed's check and by show; a table dbt's seed made from the same file
// (SQLite's BOOLEAN and DATETIME) takes the file again, and one that no longer fits it is refused
// quoting the file's own type and text; a file in UTF-16 or UTF-32 without a byte-order mark is
// named as such in one line, and nothing it would refill changes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qel/core/duck.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/text.hpp"
#include "qel/core/value.hpp"
#include "qel/metadata/store.hpp"
#include "support/testing.hpp"

namespace {

using qel::testing::has_line;
using qel::testing::write_file;

struct Shop : qel::testing::ShopProject {
  Shop() { project().profile({{"duck", duckdb_output()}, {"lite", sqlite_output()}}, "duck").sling_home(); }
  qel::process::Result qel(const std::vector<std::string>& args) const {
    return qel::testing::run_qel(args, standins_env(QEL_DBT_STANDIN, QEL_SLING_STANDIN), dir);
  }
  qel::process::Result dbt(const std::vector<std::string>& args) const {
    qel::process::Options o;
    o.argv = {QEL_DBT_STANDIN, "--project-dir", dir, "--profiles-dir", dir};
    o.argv.insert(o.argv.begin() + 1, args.begin(), args.end());
    o.env = standins_env(QEL_DBT_STANDIN, QEL_SLING_STANDIN);
    o.cwd = dir;
    return qel::process::run(o);
  }
  std::vector<std::string> lite_rows(const std::string& sql) const {
    std::vector<std::string> out;
    for (const auto& row : qel::testing::SqliteFile(dir + "/ops.db").rows(sql))
      out.push_back(qel::text::join(row, "|"));
    return out;
  }
  // What a refused seed must leave as it was: the ledger's bytes and the store's records.
  std::string records() const {
    const std::string ledger = dir + "/.qel/materializations.json";
    std::string out = qel::paths::exists(ledger) ? qel::testing::read_file(ledger) : "";
    for (const auto& row : qel::metadata::store::MetadataStore(dir).table_rows("landed_relations"))
      out += "\n" + qel::json_text(row);
    return out;
  }
};

// Rows 1..n of "id,v", v a text long enough that the rows fill many pages.
std::string many_rows(int n) {
  std::string s = "id,v\n";
  for (int i = 1; i <= n; ++i) s += std::to_string(i) + ",r" + std::to_string(i) + std::string(60, 'x') + "\n";
  return s;
}

// A child that changes every row of `table` in `db` inside a transaction, with a cache too small
// to hold the change (so the engine writes the journal out and the file's own pages), killed there.
void kill_writer_inside_transaction(const std::string& db, const std::string& table) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) ::_exit(3);
    const std::string sql = "PRAGMA cache_size = 2; BEGIN; UPDATE " + table + " SET v = 'changed' || v;";
    if (sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) ::_exit(4);
    if (::write(ready[1], "x", 1) != 1) ::_exit(5);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char said = 0;
  const ssize_t n = ::read(ready[0], &said, 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(n, 1) << "the writer did not reach its change (status " << status << ")";
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

}  // namespace

// A re-seed killed inside its transaction leaves a hot journal: the check before the next load and
// show's read roll it back as the engine does, and read the rows as they were.
TEST(SeedAsWritten, AHotJournalOfAKilledWriterIsRolledBackAndReadOn) {
  Shop shop;
  shop.seed("sb", many_rows(3000));
  auto r = shop.qel({"seed", "--target", "lite"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::string db = shop.dir + "/ops.db";
  const std::vector<std::string> before = shop.lite_rows("select count(*), min(v), max(v) from sb");
  kill_writer_inside_transaction(db, "sb");
  const std::string journal = db + "-journal";
  ASSERT_TRUE(qel::paths::exists(journal));
  ASSERT_NE(qel::testing::read_file(journal).substr(0, 1), std::string(1, '\0')) << "the journal is not hot";

  r = shop.qel({"show", "--select", "sb", "--target", "lite", "--limit", "1"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("r1xxx"), std::string::npos) << r.out << r.err;
  EXPECT_EQ((r.out + r.err).find("readonly"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(shop.lite_rows("select count(*), min(v), max(v) from sb"), before);

  kill_writer_inside_transaction(db, "sb");
  ASSERT_TRUE(qel::paths::exists(journal));
  shop.seed("sb", "id,v\n1,new\n2,newer\n");
  r = shop.qel({"seed", "--target", "lite"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(shop.lite_rows("select id, v from sb order by id"), (std::vector<std::string>{"1|new", "2|newer"}));
}

// Tables dbt's seed made on SQLite (BOOLEAN and DATETIME columns of the file's true/false and
// timestamps) take the same file again; one that no longer fits it is refused in the file's own
// terms, and nothing changes.
TEST(SeedAsWritten, ATableDbtMadeIsJudgedByTheFileAsWritten) {
  Shop shop;
  const std::string csv =
      "id,b,at,day\n1,true,2023-03-20 10:00:00,2023-03-20\n2,false,2023-03-21 11:30:00.25,2023-03-21\n";
  shop.seed("sb", csv);
  auto r = shop.dbt({"seed", "--target", "lite"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  ASSERT_EQ(shop.lite_rows("select type from pragma_table_info('sb') order by cid"),
            (std::vector<std::string>{"INT", "BOOLEAN", "DATETIME", "DATE"}));

  r = shop.qel({"seed", "--target", "lite", "--select", "sb"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("not loaded"), std::string::npos) << r.out;
  EXPECT_EQ(shop.lite_rows("select id, b from sb order by id"), (std::vector<std::string>{"1|1", "2|0"}));
  EXPECT_EQ(shop.lite_rows("select count(*) from sb where at like '2023-03-2%'"), std::vector<std::string>{"2"});

  // A day column that the file now gives times of day, and a boolean one a text: refused, quoting the
  // file's own type and text.
  struct Case {
    std::string file, said;
  };
  const std::vector<Case> cases = {
      {"id,b,at,day\n1,true,2023-03-20 10:00:00,2023-03-20 00:00:00\n2,false,2023-03-21 11:30:00,2023-03-21 "
       "08:15:00\n",
       "column 'day' of its file is now TIMESTAMP where main.sb holds DATE (seeds/sb.csv, line 3, column 'day': the "
       "value '2023-03-21 08:15:00')"},
      {"id,b,at,day\n1,true,2023-03-20 10:00:00,2023-03-20\n2,maybe,2023-03-21 11:30:00,2023-03-21\n",
       "column 'b' of its file is now VARCHAR where main.sb holds BOOLEAN (seeds/sb.csv, line 3, column 'b': the "
       "value 'maybe')"},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> rows = shop.lite_rows("select * from sb order by id");
    const std::string records = shop.records();
    shop.seed("sb", c.file);
    r = shop.qel({"seed", "--target", "lite", "--select", "sb"});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, "seed sb not loaded: " + c.said)) << r.out;
    EXPECT_EQ(shop.lite_rows("select * from sb order by id"), rows);
    EXPECT_EQ(shop.lite_rows("select type from pragma_table_info('sb') order by cid"),
              (std::vector<std::string>{"INT", "BOOLEAN", "DATETIME", "DATE"}));
    EXPECT_EQ(shop.records(), records);
  }
}

// A file in a wide encoding with no byte-order mark, small or large, one column or more, is named
// as such; the table it would refill keeps its rows, and the ledger and the store their records.
TEST(SeedAsWritten, AWideFileWithoutAMarkIsSaidAndChangesNothing) {
  Shop shop;
  // ASCII text with each character's NUL bytes beside it, no mark.
  const auto wide = [](const std::string& text, int width, bool big_endian) {
    std::string out;
    for (const char c : text) {
      std::string unit(static_cast<std::size_t>(width), '\0');
      unit[big_endian ? unit.size() - 1 : 0] = c;
      out += unit;
    }
    return out;
  };
  std::string large = "id,v\n";
  for (int i = 1; i <= 60000; ++i) large += std::to_string(i) + ",r" + std::to_string(i) + "\n";
  struct Case {
    std::string stem, text, encoding;
  };
  const std::vector<Case> cases = {
      {"w_le", wide("id,v\n1,a\n2,b\n", 2, false), "UTF-16"},
      {"w_one", wide("name\nAnna\n", 2, true), "UTF-16"},
      {"w_large", wide(large, 2, false), "UTF-16"},
      {"w_32", wide("id,v\n1,a\n", 4, false), "UTF-32"},
  };
  std::vector<std::string> select = {"seed", "--select"};
  for (const Case& c : cases) {
    shop.seed(c.stem, c.stem == "w_one" ? "name\nBert\n" : "id,v\n7,kept\n");
    select.push_back(c.stem);
  }
  auto r = shop.qel(select);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::string records = shop.records();
  for (const Case& c : cases) write_file(shop.dir + "/seeds/" + c.stem + ".csv", c.text);
  r = shop.qel(select);
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  qel::duck::Connection con(qel::duck::Database::open(shop.dir + "/shop.duckdb", {{"access_mode", "READ_ONLY"}}));
  for (const Case& c : cases) {
    EXPECT_TRUE(has_line(r.out, "seeds/" + c.stem + ".csv: the file is " + c.encoding +
                                    ", not UTF-8, so the seed is not loaded: save it as UTF-8"))
        << c.stem << "\n"
        << r.out;
    const auto kept = con.query("select * from main." + c.stem);
    ASSERT_EQ(kept.rows.size(), 1U) << c.stem;
    EXPECT_EQ(qel::value_text(kept.rows[0].back()), c.stem == "w_one" ? "Bert" : "kept") << c.stem;
  }
  EXPECT_EQ(r.out.find("unterminated"), std::string::npos) << r.out;
  EXPECT_EQ(shop.records(), records);
}

// A DuckDB column of a type of its own (an ENUM, a list) is judged by DuckDB's cast of each value:
// a file whose every value lands as written refills it, one that does not is refused naming the
// value's line, and nothing changes.
TEST(SeedAsWritten, ADuckDbTypeOfItsOwnIsJudgedByTheEnginesCast) {
  Shop shop;
  {
    qel::duck::Connection con(qel::duck::Database::open(shop.dir + "/shop.duckdb"));
    con.query("create type mood as enum ('sad', 'ok')");
    con.query("create table main.em (id bigint, m mood, tags varchar[])");
    con.query("insert into main.em values (1, 'sad', ['a'])");
  }
  const auto rows = [&] {
    qel::duck::Connection con(qel::duck::Database::open(shop.dir + "/shop.duckdb", {{"access_mode", "READ_ONLY"}}));
    std::vector<std::string> out;
    for (const auto& row : con.query("select id, m::varchar, tags::varchar, typeof(m) from main.em order by id").rows)
      out.push_back(qel::value_text(row[0]) + "|" + qel::value_text(row[1]) + "|" + qel::value_text(row[2]) + "|" +
                    qel::value_text(row[3]));
    return out;
  };
  shop.seed("em", "id,m,tags\n1,ok,\"[a, b]\"\n2,sad,[c]\n");
  auto r = shop.qel({"seed", "--select", "em"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::vector<std::string> landed = rows();
  EXPECT_EQ(landed, (std::vector<std::string>{"1|ok|[a, b]|ENUM('sad', 'ok')", "2|sad|[c]|ENUM('sad', 'ok')"}));

  const std::string records = shop.records();
  for (const auto& [file, said] : std::vector<std::pair<std::string, std::string>>{
           {"id,m,tags\n1,ok,[a]\n2,meh,[c]\n", "line 3, column 'm': the value 'meh')"},
           {"id,m,tags\n1,ok,[a]\n2,sad,\"[ c ,d]\"\n", "line 3, column 'tags': the value '[ c ,d]')"}}) {
    shop.seed("em", file);
    r = shop.qel({"seed", "--select", "em"});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, "(seeds/em.csv, " + said)) << r.out;
    EXPECT_EQ(rows(), landed);
    EXPECT_EQ(shop.records(), records);
  }
}

// A PostgreSQL column of a type of no kind of the file's (text[], json) is judged by the server's
// cast of each value, in a session of qel's own: values that read back as written refill it, one
// the cast refuses or spells otherwise is refused naming its line, and nothing changes.
TEST(SeedAsWritten, APostgresTypeOfItsOwnIsJudgedByTheServersCast) {
  if (!qel::testing::have_postgres()) GTEST_SKIP() << "PGHOST is not set";
  const std::string schema = "seed_as_written_" + std::to_string(::getpid());
  Shop shop;
  shop.profile({{"pg", qel::testing::postgres_output_yaml(6, schema)}}, "pg");
  struct DropSchema {
    std::string schema;
    ~DropSchema() { qel::testing::psql("drop schema if exists " + schema + " cascade"); }
  } drop{schema};
  qel::testing::psql("create schema " + schema + "; create table " + schema +
                     ".pj (id bigint, tags text[], doc json); insert into " + schema +
                     ".pj values (1, '{x}', '{\"k\": 0}')");
  const auto rows = [&] {
    return qel::testing::psql(
        "select string_agg(id || '|' || tags::text || '|' || doc::text || '|' || "
        "pg_typeof(tags)::text, ';' order by id) from " +
        schema + ".pj");
  };
  shop.seed("pj", "id,tags,doc\n1,\"{a,b}\",\"{\"\"k\"\": 1}\"\n2,{c},[1]\n");
  auto r = shop.qel({"seed", "--select", "pj"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::string landed = rows();
  EXPECT_EQ(landed, "1|{a,b}|{\"k\": 1}|text[];2|{c}|[1]|text[]");

  const std::string records = shop.records();
  for (const auto& [file, said] : std::vector<std::pair<std::string, std::string>>{
           {"id,tags,doc\n1,{a},[1]\n2,{b},[2]\n3,{c},not json\n", "line 4, column 'doc': the value 'not json')"},
           {"id,tags,doc\n1,{a},[1]\n2,\"{ b , c }\",[2]\n3,oops,[3]\n",
            "line 3, column 'tags': the value '{ b , c }')"}}) {
    shop.seed("pj", file);
    r = shop.qel({"seed", "--select", "pj"});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, "(seeds/pj.csv, " + said)) << r.out;
    EXPECT_EQ(rows(), landed);
    EXPECT_EQ(shop.records(), records);
  }
}
