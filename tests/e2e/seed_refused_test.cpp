// A seed either lands whole and says so, or is refused with its table, rows, ledger and store as
// they were: a declared type the column already has needs no change, whatever view stands over the
// table; a refusal by the table itself (a view of the seed's name, NOT NULL, CHECK, UNIQUE, a
// foreign key, a trigger, PostgreSQL's row size) names the seed's file, the file's line and the
// column where known, and what stands in the way; and an interrupt as a re-seed's load ends is said
// as it happened, with ledger, store and table in agreement. `qel seed` from the built binary,
// through the local transfer tool, on DuckDB, SQLite and PostgreSQL.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "qel/core/duck.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/text.hpp"
#include "qel/metadata/store.hpp"
#include "qel/utils/materialization_ledger.hpp"
#include "seed_engines.hpp"
#include "support/testing.hpp"

namespace {

using qel::testing::has_line;
using qel::testing::write_file;

class SeedRefused : public qel::testing::SeedOnEngines {
 protected:
  SeedRefused() : SeedOnEngines("seed_refused_") {}

  // The first cell of the query's first row as text ("" when none).
  std::string scalar(const std::string& target, const std::string& sql) {
    const std::string s = qel::text::replace_all(sql, "S.", schema(target) + ".");
    if (target == "duck") {
      qel::duck::Connection con(qel::duck::Database::open(dir / "wh.duckdb"));
      const auto r = con.query(s);
      return r.rows.empty() || r.rows[0][0].is_null() ? "" : qel::value_text(r.rows[0][0]);
    }
    if (target == "lite") return qel::testing::SqliteFile(dir / "wh.sqlite", true).scalar(s);
    return qel::testing::psql(s);
  }
  // The table's columns and their types, as its catalog has them.
  std::string columns(const std::string& target, const std::string& table) {
    if (target == "lite")
      return scalar(target, "select group_concat(name || ' ' || type, ',') from pragma_table_info('" + table + "')");
    if (target == "duck")
      return scalar(target,
                    "select string_agg(column_name || ' ' || data_type, ',' order by ordinal_position) from "
                    "information_schema.columns where table_name = '" +
                        table + "'");
    return scalar(target,
                  "select string_agg(attname || ' ' || format_type(atttypid, atttypmod), ',' order by attnum) "
                  "from pg_attribute where attrelid = 'S." +
                      table + "'::regclass and attnum > 0 and not attisdropped");
  }
  // Every row of the relation, each as text, in order.
  std::string rows(const std::string& target, const std::string& table) {
    if (target == "lite") {
      std::string out;
      for (const auto& row :
           qel::testing::SqliteFile(dir / "wh.sqlite", true).rows("select * from " + table + " order by 1"))
        out += qel::text::join(row, ",") + "|";
      return out;
    }
    if (target == "duck")
      return scalar(target,
                    "select string_agg(cast(t as varchar), '|' order by cast(t as varchar)) from S." + table + " t");
    return scalar(target, "select string_agg(t::text, '|' order by t::text) from S." + table + " t");
  }
  // All that a refused seed must leave as it was: the relation's columns and rows, the ledger's
  // entries of the seed and the store's records of its relation.
  std::string kept(const std::string& target, const std::string& table) {
    std::string out = columns(target, table) + "\n" + rows(target, table) + "\n";
    for (const auto& e : ledger(table)) out += qel::json_text(e) + "\n";
    for (const auto& r : store_records(table)) out += qel::json_text(r) + "\n";
    return out;
  }

  void expect_declared_type_held(const std::string& target);
  void expect_table_refusals_named(const std::string& target);
};

// The column has its declared type already, and a view (dbt's everyday staging view) stands over
// the table: the refill lands whole. A full refresh lands whole where the engine lets it drop the
// table, the declared type given to the new one and the view reading it; on PostgreSQL, where the
// view forbids the drop, it is refused before anything changes, naming the view.
void SeedRefused::expect_declared_type_held(const std::string& target) {
  const bool pg = target == "pg";
  shop.project("seeds:\n  shop:\n    ct_view_dep:\n      +column_types: {v: 'decimal(5,2)'}\n");
  if (pg) qel::testing::psql("create schema " + pg_schema);
  // DuckDB's view keeps the types it was made over, and its full refresh lands the file's ids as
  // BIGINT: the table there is made so.
  exec(target, std::string("create table S.ct_view_dep (id ") + (target == "duck" ? "bigint" : "integer") +
                   ", v decimal(5,2))");
  exec(target, "insert into S.ct_view_dep values (1, 9.99)");
  exec(target, "create view S.ct_view_dep_v as select id, v from S.ct_view_dep");
  const std::string made = columns(target, "ct_view_dep");
  write_file(shop.dir + "/seeds/ct_view_dep.csv", "id,v\n1,1.5\n2,2.25\n");
  const std::string landed = target == "lite" ? "1,1.5|2,2.25|"
                             : pg             ? "(1,1.50)|(2,2.25)"
                                              : "{'id': 1, 'v': 1.50}|{'id': 2, 'v': 2.25}";

  auto r = qel_seed(target, {"--select", "ct_view_dep"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(has_line(r.out, "OK loaded seed file " + schema(target) + ".ct_view_dep")) << r.out;
  EXPECT_EQ(columns(target, "ct_view_dep"), made);
  EXPECT_EQ(rows(target, "ct_view_dep"), landed);
  EXPECT_EQ(scalar(target, "select count(*) from S.ct_view_dep_v"), "2");
  ASSERT_EQ(ledger("ct_view_dep").size(), 1u);
  EXPECT_EQ(store_records("ct_view_dep").size(), 1u);

  const std::string before = kept(target, "ct_view_dep");
  // On PostgreSQL the view is found before the load: the transfer tool is never asked to load.
  auto full = seed_options(target, {"--full-refresh", "--select", "ct_view_dep"});
  write_file(dir / "script", "@run fail 1 the load was started\n");
  if (pg) full.env["QEL_SLING_STANDIN_SCRIPT"] = dir / "script";
  r = qel::process::run(full);
  if (pg) {
    EXPECT_EQ(r.out.find("the load was started"), std::string::npos) << r.out;
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, "seeds/ct_view_dep.csv: --full-refresh would drop " + pg_schema +
                                    ".ct_view_dep, which the view " + pg_schema +
                                    ".ct_view_dep_v stands on; nothing is loaded"))
        << r.out;
    EXPECT_EQ(kept(target, "ct_view_dep"), before);
  } else {
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(qel::text::lower(columns(target, "ct_view_dep")).find("v decimal(5,2)"), std::string::npos)
        << columns(target, "ct_view_dep");
    EXPECT_EQ(scalar(target, "select count(*) from S.ct_view_dep_v"), "2");
    // The values as numbers of the declared type, never the file's text.
    EXPECT_EQ(rows(target, "ct_view_dep"), landed);
    if (target == "lite") {
      EXPECT_EQ(scalar(target, "select group_concat(typeof(v)) from ct_view_dep"), "real,real");
    }
    EXPECT_EQ(ledger("ct_view_dep").size(), 1u);
  }
}

// Each table refuses the file's rows for what stands on it; each seed stops with everything as it
// was, in one line naming its file, the line and column where known, and what refused it.
void SeedRefused::expect_table_refusals_named(const std::string& target) {
  const bool pg = target == "pg";
  struct Case {
    std::string seed;
    std::vector<std::string> made;  // the statements that make the table and what stands on it
    std::string file;
    std::string said;             // the line's start after "seeds/<seed>.csv"; "{S}" the seeds' schema
    std::vector<std::string> on;  // the engines where the table refuses
  };
  // A value no compression shrinks below an index entry's bound.
  std::string noise;
  for (unsigned x = 1; noise.size() < 20000;) {
    x = x * 1103515245u + 12345u;
    noise += static_cast<char>('a' + (x >> 16) % 26);
  }
  const std::vector<Case> cases = {
      {"v_seed",
       {"create table S.v_base (id integer)", "create view S.v_seed as select id from S.v_base"},
       "id\n1\n",
       ": cannot seed to {S}.v_seed, it is a view; nothing is loaded",
       {"duck", "lite", "pg"}},
      // One whose columns are not the file's: the view is named, not --full-refresh.
      {"v_cols",
       {"create table S.v_base2 (a integer)", "create view S.v_cols as select a from S.v_base2"},
       "id\n1\n",
       ": cannot seed to {S}.v_cols, it is a view; nothing is loaded",
       {"duck", "lite", "pg"}},
      {"nn",
       {"create table S.nn (id integer, v varchar(10) not null)", "insert into S.nn values (1, 'a')"},
       "id,v\n1,a\n2,\n",
       ": line 3, column 'v': the row is refused by the NOT NULL constraint of {S}.nn; nothing is loaded",
       {"duck", "lite", "pg"}},
      {"chk",
       {"create table S.chk (id integer, n integer check (n > 0))", "insert into S.chk values (1, 1)"},
       "id,n\n1,5\n2,-1\n",
       pg ? ": line 3, column 'n': the row is refused by the CHECK constraint chk_n_check of {S}.chk"
          : ": a row is refused by the CHECK constraint of {S}.chk",
       {"duck", "lite", "pg"}},
      {"unq",
       {"create table S.unq (id integer primary key, v varchar(10))", "insert into S.unq values (7, 'z')"},
       "id,v\n1,a\n2,b\n1,c\n",
       ": line 4, column 'id': the row is refused by a unique key of {S}.unq",
       {"duck", "lite", "pg"}},
      {"fkp",
       {"create table S.fkp (id integer primary key)", "create table S.fkc (pid integer references S.fkp (id))",
        "insert into S.fkp values (1)", "insert into S.fkc values (1)"},
       "id\n2\n",
       pg ? ": a foreign key of table fkc refers to {S}.fkp, which the load would empty"
          : ": a foreign key of another table refers to {S}.fkp, which the load would empty",
       {"duck", "pg"}},
      {"kid",
       {"create table S.par (id integer primary key)", "insert into S.par values (1)",
        "create table S.kid (id integer, pid integer references S.par (id))", "insert into S.kid values (1, 1)"},
       "id,pid\n1,1\n2,9\n",
       pg ? ": line 3, column 'pid': the row is refused by a foreign key of {S}.kid"
          : ": a row is refused by a foreign key of {S}.kid",
       {"duck", "pg"}},
      {"trg",
       {pg ? "create table S.trg (id integer, v text); create function S.trg_refuse() returns trigger language plpgsql "
             "as $$ begin if new.v = 'bad' then raise exception 'no bad rows'; end if; return new; end $$; create "
             "trigger trg_guard before insert on S.trg for each row execute function S.trg_refuse()"
           : "create table S.trg (id integer, v text); create trigger trg_guard before insert on trg when new.v = "
             "'bad' "
             "begin select raise(abort, 'no bad rows'); end",
        "insert into S.trg values (1, 'ok')"},
       "id,v\n1,ok\n2,bad\n",
       pg ? ": line 3: the row is refused by a trigger of {S}.trg"
          : ": a row is refused by a trigger of {S}.trg (trg_guard)",
       {"lite", "pg"}},
      {"wide",
       {"create table S.wide (id integer, v text)", "create index wide_v on S.wide (v)",
        "insert into S.wide values (1, 'a')"},
       "id,v\n1,a\n2," + noise + "\n",
       ": line 3: the row is refused by PostgreSQL's limit on the size of a row (or of an index entry) of {S}.wide",
       {"pg"}},
  };
  if (pg) qel::testing::psql("create schema " + pg_schema);
  std::vector<std::string> select = {"--select"};
  std::map<std::string, std::string> before;
  for (const Case& c : cases) {
    if (std::find(c.on.begin(), c.on.end(), target) == c.on.end()) continue;
    for (const auto& sql : c.made) exec(target, sql);
    write_file(shop.dir + "/seeds/" + c.seed + ".csv", c.file);
    select.push_back(c.seed);
    before[c.seed] = kept(target, c.seed);
  }
  const auto r = qel_seed(target, select);
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  for (const Case& c : cases) {
    if (std::find(c.on.begin(), c.on.end(), target) == c.on.end()) continue;
    const std::string said = "seeds/" + c.seed + ".csv" + qel::text::replace_all(c.said, "{S}", schema(target));
    EXPECT_TRUE(has_line(r.out, said)) << c.seed << ": " << said << "\n" << r.out;
    EXPECT_EQ(kept(target, c.seed), before[c.seed]) << c.seed;
  }
  // A full refresh replaces the table and what it holds, but not a view of the seed's name, nor a
  // table another table's foreign key refers to (SQLite keeps no foreign key unless asked).
  std::vector<std::string> full = {"--full-refresh", "--select", "v_seed"};
  if (target != "lite") full.push_back("fkp");
  const auto f = qel_seed(target, full);
  EXPECT_EQ(f.code, 1) << f.out << f.err;
  EXPECT_TRUE(has_line(f.out, "seeds/v_seed.csv: cannot seed to " + schema(target) + ".v_seed, it is a view")) << f.out;
  EXPECT_EQ(kept(target, "v_seed"), before["v_seed"]);
  if (target != "lite") {
    EXPECT_TRUE(has_line(f.out, "seeds/fkp.csv: a foreign key of " +
                                    (pg ? "table " + pg_schema + ".fkc" : std::string("table fkc")) + " refers to " +
                                    schema(target) + ".fkp, which the load would drop"))
        << f.out;
    EXPECT_EQ(kept(target, "fkp"), before["fkp"]);
  }
}

TEST_F(SeedRefused, ADeclaredTypeTheColumnHasNeedsNoChangeOnDuckDb) { expect_declared_type_held("duck"); }

TEST_F(SeedRefused, ADeclaredTypeTheColumnHasNeedsNoChangeOnSqlite) { expect_declared_type_held("lite"); }

TEST_F(SeedRefused, ADeclaredTypeTheColumnHasNeedsNoChangeOnPostgres) {
  if (!qel::testing::have_postgres()) GTEST_SKIP() << "PGHOST is not set";
  expect_declared_type_held("pg");
}

TEST_F(SeedRefused, ARefusalByTheTableNamesTheFileLineOnDuckDb) { expect_table_refusals_named("duck"); }

TEST_F(SeedRefused, ARefusalByTheTableNamesTheFileLineOnSqlite) { expect_table_refusals_named("lite"); }

TEST_F(SeedRefused, ARefusalByTheTableNamesTheFileLineOnPostgres) {
  if (!qel::testing::have_postgres()) GTEST_SKIP() << "PGHOST is not set";
  expect_table_refusals_named("pg");
}

// SIGINT once the re-seed's load has committed, before the transfer tool has ended: the line names
// the seed that landed, and the ledger and the store record the rows the table holds.
TEST_F(SeedRefused, AnInterruptAsTheLoadEndsIsSaidAsItHappenedOnPostgres) {
  if (!qel::testing::have_postgres()) GTEST_SKIP() << "PGHOST is not set";
  const auto rows_of = [](int n) {
    std::string s = "id,v\n";
    for (int i = 1; i <= n; ++i) s += std::to_string(i) + ",r" + std::to_string(i) + "\n";
    return s;
  };
  write_file(shop.dir + "/seeds/big.csv", rows_of(2000));
  ASSERT_EQ(qel_seed("pg", {"--select", "big"}).code, 0);
  write_file(shop.dir + "/seeds/big.csv", rows_of(3000));
  const std::string gate = dir / "gate";
  // The first run is the look at the table's columns; the second the load.
  write_file(dir / "script", "@run ok\n@run linger " + gate + "\n");
  auto opts = seed_options("pg", {"--select", "big"});
  opts.env["QEL_SLING_STANDIN_SCRIPT"] = dir / "script";
  opts.env["QEL_SLING_INTERRUPT_GRACE"] = "120";  // the tool ends when the test opens the gate
  auto seed = qel::process::Child::start(opts);
  ASSERT_TRUE(
      qel::testing::wait_until([&] { return qel::paths::exists(gate + ".lingering"); }, std::chrono::seconds(120)));
  ASSERT_TRUE(seed->signal(SIGINT));
  // The drain has finished the run's record before the tool ends: the hardest order for the records.
  const auto interrupted = [&] {
    const std::string folder = shop.dir + "/.qel/executions";
    if (!qel::paths::exists(folder)) return false;
    for (const auto& e : std::filesystem::directory_iterator(folder))
      if (e.path().extension() == ".json" &&
          qel::testing::read_file(e.path().string()).find("\"interrupted\"") != std::string::npos)
        return true;
    return false;
  };
  EXPECT_TRUE(qel::testing::wait_until(interrupted, std::chrono::seconds(60)));
  write_file(gate, "");
  const auto r = seed->wait();
  EXPECT_EQ(r.code, 130) << r.out << r.err;
  EXPECT_NE(r.err.find("qel: interrupted: kept 1 seed (" + pg_schema + ".big), loaded and recorded before the stop"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("before any seed"), std::string::npos) << r.err;
  EXPECT_EQ(scalar("pg", "select count(*) from S.big"), "3000");
  const auto entries = ledger("big");
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back()["rows"], 3000);
  const auto records = store_records("big");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["rows"], 3000);
}

}  // namespace
