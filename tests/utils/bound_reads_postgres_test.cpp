// What a statement reads and calls on PostgreSQL, as the server itself parses it: the dump of its
// rewritten tree read back whatever its depth or its lines, and beside scripts/with-postgres the
// server's own parse named by OID, nothing of the statement run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qel/core/pq.hpp"
#include "qel/core/text.hpp"
#include "qel/utils/bound_reads.hpp"
#include "qel/utils/bound_reads_detail.hpp"
#include "support/testing.hpp"

namespace br = qel::utils::bound_reads;

namespace {

// The server's display of a dump, as it cuts it for its log: lines of at most 78 bytes, each ended
// by a newline, cut at the byte after a full line when that is a blank (dropped), else at the last
// blank past the line's first byte (dropped), else inside a token.
std::string server_lines(const std::string& dump) {
  constexpr std::size_t LINE = 78;
  std::string out;
  std::size_t i = 0;
  while (i < dump.size()) {
    std::string line = dump.substr(i, LINE);
    i += line.size();
    if (i < dump.size()) {
      if (dump[i] == ' ') {
        ++i;
      } else if (const auto k = line.find_last_of(' '); k != std::string::npos && k > 0) {
        i -= line.size() - k - 1;
        line.resize(k);
      }
    }
    out += line + "\n";
  }
  return out;
}

// A name as the server writes it in a dump: a blank, newline, tab, bracket or backslash escaped
// anywhere, a few characters only at its start.
std::string escaped(const std::string& name) {
  if (name.empty()) return "<>";
  std::string out;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (name[0] == '<' || name[0] == '"' || digit(name[0]) ||
      ((name[0] == '+' || name[0] == '-') && name.size() > 1 && (digit(name[1]) || name[1] == '.')))
    out += '\\';
  for (char c : name) {
    if (std::string_view(" \n\t(){}\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

const char* const VIEW_DUMP =
    "({QUERY :commandType 1 :querySource 0 :canSetTag true :utilityStmt <> :resultRelation 0 :hasAggs false "
    ":cteList <> :rtable ({RANGETBLENTRY :alias <> :eref {ALIAS :aliasname vw :colnames (\"u\" \"id\")} "
    ":rtekind 1 :subquery {QUERY :commandType 1 :utilityStmt <> :cteList <> :rtable ({RANGETBLENTRY :alias "
    "<> :eref {ALIAS :aliasname old :colnames (\"u\" \"id\")} :rtekind 0 :relid 16389 :relkind v :inh false} "
    "{RANGETBLENTRY :alias <> :eref {ALIAS :aliasname t :colnames (\"id\" \"v\" \"n\")} :rtekind 0 :relid "
    "16384 :relkind r :inh true :selectedCols (b 8 9)}) :jointree {FROMEXPR :fromlist ({RANGETBLREF :rtindex 2}) "
    ":quals <>} :targetList ({TARGETENTRY :expr {FUNCEXPR :funcid 871 :funcresulttype 25 :funcretset false :args "
    "({VAR :varno 2 :varattno 2 :vartype 25 :varlevelsup 0})} :resno 1 :resname u :ressortgroupref 0 :resjunk "
    "false} {TARGETENTRY :expr {VAR :varno 2 :varattno 1 :vartype 23 :varlevelsup 0} :resno 2 :resname \\(odd\\ "
    "name\\) :ressortgroupref 0 :resjunk false}) :distinctClause <> :rowMarks <> :setOperations <>} :inh false}) "
    ":jointree {FROMEXPR :fromlist ({RANGETBLREF :rtindex 1}) :quals {OPEXPR :opno 521 :opfuncid 0 :opresulttype "
    "16 :opretset false :args ({VAR :varno 1 :varattno 2 :vartype 23 :varlevelsup 0} {CONST :consttype 23 "
    ":constlen 4 :constbyval true :constisnull false :location 52 :constvalue 4 [ 1 0 0 0 0 0 0 0 ]})}} "
    ":targetList ({TARGETENTRY :expr {VAR :varno 1 :varattno 2 :vartype 23 :varlevelsup 0} :resno 1 :resname id "
    ":ressortgroupref 0 :resjunk false}) :distinctClause <> :rowMarks <> :setOperations <>})";

// A dump read back from the server's lines: a view's output no one reads is a group of its own,
// left out of what is kept (its function and column with it); an escaped name and a constant's
// bytes are read past.
TEST(BoundReadsPostgres, TheServersDumpIsReadBackFromItsLines) {
  const std::string lines = server_lines(VIEW_DUMP);
  ASSERT_NE(lines.find('\n'), std::string::npos);
  EXPECT_EQ(br::detail::unwrapped_node_dump(lines), VIEW_DUMP);
  const br::detail::PgTree tree = br::detail::read_postgres_tree(br::detail::unwrapped_node_dump(lines), false);
  ASSERT_EQ(tree.relations.size(), 2u);
  EXPECT_EQ(tree.relations[0].oid, 16389u);
  EXPECT_EQ(tree.relations[0].relkind, 'v');
  EXPECT_TRUE(tree.relations[1].inherited);
  EXPECT_EQ(tree.types, (std::set<unsigned long>{16, 23, 25}));
  EXPECT_TRUE(tree.unknown.empty());
  // Group 0: the statement's own (the filter's operator, references to the view's second output);
  // then one group per output of the view, the first holding upper() and column 2 of t.
  ASSERT_EQ(tree.groups.size(), 3u);
  EXPECT_EQ(tree.groups[0].operators, std::vector<unsigned long>{521});
  EXPECT_EQ(tree.groups[0].refs, (std::vector<std::size_t>{2, 2}));
  EXPECT_EQ(tree.groups[1].functions, std::vector<unsigned long>{871});
  ASSERT_EQ(tree.groups[1].columns.size(), 1u);
  EXPECT_EQ(tree.groups[1].columns[0].attno, 2);
  EXPECT_EQ(tree.groups[2].columns[0].attno, 1);

  // A token that fills a whole line cannot be told from two, and is left unread; so is anything
  // that is no tree of one query.
  EXPECT_THROW(br::detail::unwrapped_node_dump(std::string(78, 'x') + "\nyz\n"), br::PlanError);
  for (const char* bad : {"({QUERY :commandType 1}", "{QUERY :commandType 1}", "({QUERY :commandType})",
                          "({QUERY :rtable ({VAR :varno 1})})", "({QUERY} {QUERY})"})
    EXPECT_THROW(br::detail::read_postgres_tree(bad, false), br::PlanError) << bad;
  // A node holding a field twice, a field holding a value of another kind, a subquery's entry
  // without its query.
  for (const char* bad : {"({QUERY :commandType 1 :rtable <> :rtable <>})",
                          "({QUERY :commandType 1 :rtable ({RANGETBLENTRY :rtekind 1 :subquery x})})",
                          "({QUERY :commandType 1 :rtable ({RANGETBLENTRY :rtekind 1 :subquery {ALIAS}})})",
                          "({QUERY :commandType 1 :rtable ({RANGETBLENTRY :rtekind 1 :subquery <>})})",
                          "({QUERY :commandType 1 :rtable ({RANGETBLENTRY :rtekind 0 :relid {ALIAS}})})",
                          "({QUERY :commandType 1 :rtable x})",
                          "({QUERY :commandType 1 :targetList ({TARGETENTRY :expr {FUNCEXPR :funcid {ALIAS}}})})",
                          "({QUERY :commandType 1 :jointree {FROMEXPR :quals {SUBLINK :subselect 7}}})"})
    EXPECT_THROW(br::detail::read_postgres_tree(bad, false), br::PlanError) << bad;
  // A node it does not know is named, not read past.
  EXPECT_EQ(br::detail::read_postgres_tree("({QUERY :commandType 1 :jointree {MERGEACTION :x 1}})", false).unknown,
            std::vector<std::string>{"PostgreSQL's MERGEACTION, which qel does not read"});
}

// However deep the statement nests, the readers hold no recursion.
TEST(BoundReadsPostgres, ADeepTreeIsReadWithoutRecursion) {
  constexpr int DEPTH = 60000;
  std::string dump = "({QUERY :commandType 1 :targetList ({TARGETENTRY :expr ";
  for (int i = 0; i < DEPTH; ++i) dump += "{BOOLEXPR :boolop 2 :args (";
  dump += "{FUNCEXPR :funcid 99999 :args <>}";
  for (int i = 0; i < DEPTH; ++i) dump += ")}";
  dump += " :resno 1})})";
  // Its display has whole lines of brackets, cut inside or beside a blank alike: one reading.
  ASSERT_EQ(br::detail::unwrapped_node_dump(server_lines(dump)), dump);
  const br::detail::PgTree tree = br::detail::read_postgres_tree(dump, false);
  EXPECT_EQ(tree.groups[0].functions, std::vector<unsigned long>{99999});
}

// A dump of a query over a subquery whose outputs the model named: their aliases in the entry's
// alias and eref, the subquery's outputs and the query's first output named the same. The
// subquery reads relation `inner`, the query `outer` beside it.
std::string query_dump(const std::vector<std::string>& names, unsigned long inner, unsigned long outer) {
  std::string colnames;
  std::string targets;
  for (std::size_t i = 0; i < names.size(); ++i) {
    colnames += std::string(i ? " " : "") + "\"" + (names[i].empty() ? "" : escaped(names[i])) + "\"";
    targets += std::string(i ? " " : "") +
               "{TARGETENTRY :expr {VAR :varno 1 :varattno 1 :vartype 25 :varlevelsup 0} :resno " +
               std::to_string(i + 1) + " :resname " + escaped(names[i]) + " :resjunk false}";
  }
  const std::string alias = "{ALIAS :aliasname t :colnames (" + colnames + ")}";
  return "({QUERY :commandType 1 :utilityStmt <> :rtable ({RANGETBLENTRY :alias " + alias + " :eref " + alias +
         " :rtekind 1 :subquery {QUERY :commandType 1 :rtable ({RANGETBLENTRY :alias <> :rtekind 0 :relid " +
         std::to_string(inner) + " :relkind r :inh false}) :targetList (" + targets +
         ")} :inh false} {RANGETBLENTRY :alias <> :rtekind 0 :relid " + std::to_string(outer) +
         " :relkind r :inh false}) :targetList ({TARGETENTRY :expr {VAR :varno 1 :varattno 1 :vartype 25 "
         ":varlevelsup 0} :resno 1 :resname " +
         escaped(names[0]) + " :resjunk false})})";
}

// Five aliases of a subquery built so that each of the first four has a newline in the line the
// server cuts inside it, and that cut falls between a backslash and the bracket it escapes; a
// carriage return between words. A reader that takes every newline for a cut and a carriage
// return for a blank reads brackets that close the aliases and a subquery that is a word.
const std::vector<std::string>& ALIGNED_ALIASES() {
  static const std::vector<std::string> names = {
      "a" + std::string(37, '\n') + ")\r:a", std::string(38, '\n') + "}\r:subquery\rx\r:b",
      "x\r:c" + std::string(36, '\n') + "{ALIAS\r:d", "y\r:e" + std::string(36, '\n') + "(\r", "c5"};
  return names;
}

// A display is read as the dump the server cut, or refused: never as another dump. Each dump is a
// query over a subquery named by hostile aliases (brackets, backslashes, carriage returns,
// newlines, tabs, blanks, quotes), long ones after a name of every length, so that each lands at
// every offset around a cut. A display with no newline of the dump's own and no line the server
// cut inside a token has one reading, and is read.
TEST(BoundReadsPostgres, EveryDisplayIsReadAsTheDumpItWasOrRefused) {
  const auto shown = [](const std::string& display) {
    return qel::text::replace_all(qel::text::replace_all(display, "\n", "\\n"), "\r", "\\r");
  };
  const auto check = [&](const std::vector<std::string>& names) {
    const std::string dump = query_dump(names, 16400, 16500);
    const std::string display = server_lines(dump);
    bool one_reading = dump.find('\n') == std::string::npos;
    for (const std::string& line : qel::text::split(display, "\n"))
      if (line.size() == 78 && line.find(' ', 1) == std::string::npos) one_reading = false;
    std::string read;
    try {
      read = br::detail::unwrapped_node_dump(display);
    } catch (const br::PlanError& e) {
      EXPECT_EQ(e.why, br::PlanError::Why::Unreadable);
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos);
      EXPECT_FALSE(one_reading) << "refused (" << e.what() << "): " << shown(display);
      return;
    }
    ASSERT_EQ(read, dump) << shown(display);
    std::set<unsigned long> relations;
    for (const br::detail::PgRelation& r : br::detail::read_postgres_tree(read, false).relations)
      relations.insert(r.oid);
    EXPECT_EQ(relations, (std::set<unsigned long>{16400, 16500}));
  };
  check(ALIGNED_ALIASES());
  const std::vector<std::string> long_names = {std::string(63, '\n'),
                                               std::string(63, '('),
                                               std::string(63, '\\'),
                                               std::string(63, '\r'),
                                               "Customer Name, the one the spreadsheet gave, Total Revenue",
                                               "a\\\n(b\r)c{\rd}\\ e\n\"f",
                                               std::string(31, ' ') + "x" + std::string(31, '\n'),
                                               "\"Total Revenue\"" + std::string(40, '}')};
  for (std::size_t pad = 1; pad <= 80; ++pad)
    for (const std::string& name : long_names) check({std::string(pad, 'p'), name, "z"});
  std::mt19937 random(20261218);
  const std::string bytes = "ab Z\n\r\t(){}\\\"<:0-";
  for (int tree = 0; tree < 3000; ++tree) {
    std::vector<std::string> names(1 + random() % 5);
    for (std::string& name : names) {
      name.resize(random() % 2 ? 1 + random() % 10 : 40 + random() % 24);
      for (char& c : name) c = bytes[random() % bytes.size()];
    }
    check(names);
  }
}

class PostgresParse : public ::testing::Test {
 protected:
  // Each test's relations in a schema of its own (the tests run side by side on one server).
  void SetUp() override {
    if (!qel::testing::have_postgres()) GTEST_SKIP() << "needs scripts/with-postgres";
    schema = "br_" + qel::text::ascii_lower(::testing::UnitTest::GetInstance()->current_test_info()->name());
    psql("DROP SCHEMA IF EXISTS " + schema + " CASCADE; CREATE SCHEMA " + schema +
         "; CREATE TABLE br_notes(v text); CREATE TABLE br_child() INHERITS (br_notes); CREATE VIEW br_view AS "
         "SELECT upper(v) AS u, v AS w FROM br_notes; CREATE VIEW br_const AS SELECT 'lit'::text AS c; CREATE "
         "FUNCTION br_fn(k text) RETURNS text IMMUTABLE LANGUAGE sql AS 'SELECT k'; CREATE VIEW br_calls AS SELECT "
         "br_fn('a') AS c; CREATE FUNCTION br_chk(x text) RETURNS bool IMMUTABLE LANGUAGE plpgsql AS 'BEGIN RETURN "
         "true; END'; CREATE DOMAIN br_dom AS text CHECK (br_chk(VALUE)); CREATE SEQUENCE br_seq");
    qel::pq::Params params;
    for (const auto& [key, var] : std::vector<std::pair<std::string, std::string>>{{"host", "PGHOST"},
                                                                                   {"port", "PGPORT"},
                                                                                   {"user", "PGUSER"},
                                                                                   {"password", "PGPASSWORD"},
                                                                                   {"dbname", "PGDATABASE"}})
      params.emplace_back(key, std::getenv(var.c_str()));
    params.emplace_back("options", "-c search_path=" + schema);
    session.emplace(params);
  }
  void TearDown() override {
    session.reset();
    if (!schema.empty()) psql("DROP SCHEMA " + schema + " CASCADE");
  }
  // psql in the test's schema.
  std::string psql(const std::string& sql) const {
    return qel::testing::psql("SET search_path = " + schema + "; " + sql);
  }

  br::BoundReads parse(const std::string& sql) {
    session->rows("BEGIN");
    try {
      br::BoundReads out = br::postgres_bound_reads(*session, sql, "br_" + std::to_string(++statements));
      session->rows("ROLLBACK");
      return out;
    } catch (...) {
      session->rows("ROLLBACK");
      throw;
    }
  }
  // "kind schema.name" of each relation.
  static std::set<std::string> relations(const br::BoundReads& r) {
    std::set<std::string> out;
    for (const br::Relation& rel : r.relations) out.insert(rel.kind + " " + rel.schema + "." + rel.name);
    return out;
  }
  // "schema.name language used|runs (via)" of each function.
  static std::set<std::string> functions(const br::BoundReads& r) {
    std::set<std::string> out;
    for (const br::Function& f : r.functions)
      out.insert(f.schema + "." + f.name + " " + f.language + (f.used ? " used" : " runs") +
                 (f.via.empty() ? "" : " (" + f.via + ")"));
    return out;
  }
  static const br::Relation* relation(const br::BoundReads& r, const std::string& name) {
    for (const br::Relation& rel : r.relations)
      if (rel.name == name) return &rel;
    return nullptr;
  }

  std::string schema;
  std::optional<qel::pq::Session> session;
  int statements = 0;
};

// The server resolves every name: a CTE of another scope hides no table, a view is expanded into
// what it reads (a view of constants too), a table is read with its inheritance children, an
// operator is its function, a function of the database is named wherever a view calls it, and a
// domain's check is what a value taking the domain runs.
TEST_F(PostgresParse, TheServersParseNamesWhatAStatementReachesByOid) {
  const std::string in = schema + ".";
  EXPECT_EQ(relations(parse("select reverse(v) from (with br_notes as (select 1) select 1) q, br_notes")),
            (std::set<std::string>{"table " + in + "br_notes", "table " + in + "br_child"}));
  const br::BoundReads view = parse("select reverse(u) from br_view");
  EXPECT_EQ(relations(view),
            (std::set<std::string>{"view " + in + "br_view", "table " + in + "br_notes", "table " + in + "br_child"}));
  EXPECT_EQ(functions(view),
            (std::set<std::string>{"pg_catalog.upper internal used", "pg_catalog.reverse internal used"}));
  EXPECT_EQ(relations(parse("select c from br_const")), (std::set<std::string>{"view " + in + "br_const"}));
  EXPECT_EQ(functions(parse("select 1 from only br_notes where v = 'a'")),
            (std::set<std::string>{"pg_catalog.texteq internal used (the operator pg_catalog.=)"}));
  EXPECT_EQ(functions(parse("select c from br_calls")), (std::set<std::string>{in + "br_fn sql used"}));
  EXPECT_EQ(functions(parse("select 'x'::br_dom")),
            (std::set<std::string>{in + "br_chk plpgsql runs (the domain " + in + "br_dom's check)"}));
  // A partition, however deep, is read with the partitioned table at the top of its tree, whose
  // rows its rows are; an inheritance child is no partition.
  psql(
      "CREATE TABLE br_parted(d int) PARTITION BY RANGE (d); CREATE TABLE br_part_a PARTITION OF br_parted FOR "
      "VALUES FROM (0) TO (10) PARTITION BY RANGE (d); CREATE TABLE br_part_aa PARTITION OF br_part_a FOR VALUES "
      "FROM (0) TO (5)");
  const br::BoundReads parted = parse("select d from br_parted");
  EXPECT_EQ(relations(parted), (std::set<std::string>{"table " + in + "br_parted", "table " + in + "br_part_a",
                                                      "table " + in + "br_part_aa"}));
  for (const char* part : {"br_part_a", "br_part_aa"}) {
    ASSERT_NE(relation(parted, part), nullptr) << part;
    EXPECT_EQ(relation(parted, part)->partition_of, (std::vector<std::string>{schema, "br_parted"})) << part;
  }
  EXPECT_TRUE(relation(parted, "br_parted")->partition_of.empty());
  EXPECT_TRUE(relation(view, "br_child")->partition_of.empty());
  EXPECT_EQ(br::postgres_reads_from(br::postgres_reads_value(parted)), parted);
  // The session's own names, by the server's own word for them.
  bool session_name = false;
  for (const br::Function& f : parse("select current_user").functions)
    session_name = session_name || (f.kind == "session" && f.name == "current_user");
  EXPECT_TRUE(session_name);
}

// A catalog's columns are those whose values reach what is computed: information_schema.columns
// reads pg_attrdef's expression only where its column_default is read, and the function that
// prints it runs only then; a whole row counts as every column.
TEST_F(PostgresParse, ACatalogGivesTheColumnsWhoseValuesAreComputed) {
  const auto attrdef = [](const br::BoundReads& r) {
    const br::Relation* d = relation(r, "pg_attrdef");
    return d ? qel::text::join(d->columns, ",") : std::string("none");
  };
  const br::BoundReads names =
      parse("select column_name from information_schema.columns where table_name = 'br_notes'");
  EXPECT_EQ(attrdef(names), "adnum,adrelid");
  EXPECT_EQ(functions(names).count("pg_catalog.pg_get_expr internal used"), 0u);
  const br::BoundReads defaults =
      parse("select column_default from information_schema.columns where table_name = 'br_notes'");
  EXPECT_EQ(attrdef(defaults), "adbin,adnum,adrelid");
  EXPECT_EQ(functions(defaults).count("pg_catalog.pg_get_expr internal used"), 1u);
  const br::BoundReads row = parse("select c from pg_class c");
  const br::Relation* whole = relation(row, "pg_class");
  ASSERT_NE(whole, nullptr);
  EXPECT_TRUE(whole->all_columns);
}

// The aliases aligned to the server's cuts, on the server itself: the subquery they name is read,
// or the query is refused in one line.
TEST_F(PostgresParse, AliasesAlignedToTheServersCutsHideNoSubquery) {
  std::string sql = "select t.c5 from (select 1, 2, 3, 4, reverse(v) from br_notes) as t(";
  for (std::size_t i = 0; i < ALIGNED_ALIASES().size(); ++i)
    sql += std::string(i ? ", " : "") + "\"" + ALIGNED_ALIASES()[i] + "\"";
  sql += ")";
  try {
    EXPECT_EQ(relations(parse(sql)).count("table " + schema + ".br_notes"), 1u);
  } catch (const br::PlanError& e) {
    EXPECT_EQ(e.why, br::PlanError::Why::Unreadable) << e.what();
    EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos);
  }
}

// A spreadsheet's column with a blank in its name, and an alias with one, answer wherever the
// server's cut falls in them.
TEST_F(PostgresParse, NamesWithBlanksAreReadWhereverTheCutFalls) {
  psql("CREATE TABLE br_sheet(\"Customer Name\" text)");
  for (std::size_t pad = 0; pad < 80; ++pad) {
    const std::string sql = "select \"Customer Name\" as \"" + std::string(pad, 'p') +
                            " Total Revenue\", \"Customer Name\" as \"Total Revenue\" from br_sheet";
    EXPECT_EQ(relations(parse(sql)), std::set<std::string>{"table " + schema + ".br_sheet"}) << pad;
  }
}

// Nothing of a statement runs as it is read; what does not parse as one SELECT says so.
TEST_F(PostgresParse, NothingRunsAndWhatIsNoOneSelectIsToldApart) {
  parse("select nextval('br_seq'), setval('br_seq', 100)");
  EXPECT_EQ(qel::testing::psql("select last_value || ' ' || is_called from " + schema + ".br_seq"), "1 false");
  EXPECT_EQ(parse("delete from br_notes").unknown, std::vector<std::string>{"a write"});
  EXPECT_EQ(parse("select v from br_notes for update").unknown, std::vector<std::string>{"a lock of rows"});
  for (const char* bad : {"select 1; select 2", "select nosuch from br_notes", "selec 1", ""}) {
    try {
      parse(bad);
      ADD_FAILURE() << bad;
    } catch (const br::PlanError& e) {
      EXPECT_EQ(e.why, br::PlanError::Why::Failed) << bad;
    }
  }
  // The reads cross a process as a value and back, unchanged.
  const br::BoundReads view = parse("select u from br_view");
  EXPECT_EQ(br::postgres_reads_from(br::postgres_reads_value(view)), view);
}

}  // namespace
