#include "qel/utils/materialization_ledger.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <thread>

#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/whole_number.hpp"
#include "qel/metadata/store.hpp"
#include "qel/utils/operations.hpp"
#include "support/small_disk.hpp"
#include "support/testing.hpp"

namespace fs = std::filesystem;
namespace ledger = qel::utils::materialization_ledger;
namespace ops = qel::utils::operations;
using qel::Value;
using qel::testing::TempDir;

namespace {

ledger::Landing seed(const std::string& name, const std::string& conn = "wh",
                     std::optional<std::string> schema = "analytics") {
  ledger::Landing l;
  l.name = name;
  l.alias = name;
  l.connection = conn;
  l.engine = "postgres";
  l.schema = schema;
  l.relation = (schema ? *schema + "." : std::string("bucket/seeds/")) + name;
  l.kind = "seed";
  l.lane = "seed";
  l.rows = 3;
  return l;
}

// The up-front check's refusal for `dir`, or "".
std::string refused_at(const std::string& dir) {
  try {
    ledger::check_writable(dir, false);
    return "";
  } catch (const ledger::LedgerError& e) {
    return e.what();
  }
}

std::vector<std::string> names(const std::vector<Value>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e["name"].get<std::string>() + "@" + e["connection"].get<std::string>());
  return out;
}

}  // namespace

TEST(MaterializationLedger, RecordWritesTheDocumentedFile) {
  TempDir t;
  const std::string dir = t / "project";
  EXPECT_EQ(ledger::ledger_path(dir), qel::paths::abspath(dir) + "/.qel/materializations.json");
  EXPECT_TRUE(ledger::read_entries(dir).empty()) << "no ledger yet";
  EXPECT_FALSE(fs::exists(ledger::ledger_path(dir)));

  ledger::record(dir, seed("orders"));
  auto unknown = seed("customers", "lake", std::nullopt);
  unknown.rows = -1;
  ledger::record(dir, unknown);
  Value doc = qel::parse_json(qel::files::read_text(ledger::ledger_path(dir)));
  EXPECT_EQ(doc["version"], 1);
  ASSERT_EQ(doc["entries"].size(), 2u);
  std::vector<std::string> keys;
  for (const auto& [k, _] : doc["entries"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "alias", "connection", "engine", "schema", "relation", "kind",
                                            "lane", "rows", "recorded_at", "seq"}));
  EXPECT_EQ(doc["sequence"], 2);
  EXPECT_EQ(doc["entries"][0]["relation"], "analytics.orders");
  EXPECT_TRUE(doc["entries"][1]["schema"].is_null());
  EXPECT_TRUE(doc["entries"][1]["rows"].is_null()) << "a negative count is unknown";

  // Same place again: the earlier entry gives way; another place keeps both, oldest first.
  ledger::record(dir, seed("orders"));
  ledger::record(dir, seed("orders", "wh", "staging"));
  auto entries = ledger::read_entries(dir);
  EXPECT_EQ(names(entries), (std::vector<std::string>{"customers@lake", "orders@wh", "orders@wh"}));
  EXPECT_EQ(entries[2]["schema"], "staging");
}

// A ledger that is there but cannot be read is told in one line (the file, why, what to do and
// why moving it aside is no remedy), and every reader and writer refuses it alike, leaving its
// bytes as they are.
TEST(MaterializationLedger, AnUnreadableLedgerIsNeverReplaced) {
  TempDir t;
  const std::string dir = t / "project";
  const std::string path = ledger::ledger_path(dir);
  std::string random_bytes(4096, '\0');
  for (std::size_t i = 0; i < random_bytes.size(); ++i) random_bytes[i] = static_cast<char>((i * 2654435761u) >> 11);
  const struct {
    std::string bytes;
    std::string why;
  } cases[] = {
      {random_bytes, "it is not JSON"},
      {"", "it is empty"},
      {" \n\t\n", "it is empty"},
      {"{\"entries\": [", "it is not JSON"},
      {"[]", "it is JSON, but holds no \"entries\" list"},
      {"{\"version\": 1}", "it is JSON, but holds no \"entries\" list"},
      {"{\"entries\": {}}", "it is JSON, but holds no \"entries\" list"},
      {"{\"entries\": [{\"name\": \"a\"}, 7]}", "entry 2 of its \"entries\" is not an object"},
      // Numbers no run of qel gave, however large: never read cut to a number that overflows the next.
      {"{\"sequence\": 9223372036854775807, \"entries\": []}",
       "its \"sequence\" 9223372036854775807 is past the last number of the ledger's sequence (9007199254740991)"},
      {"{\"sequence\": 3, \"entries\": [{\"name\": \"a\", \"seq\": 99999999999999999999999}]}",
       "entry 1's \"seq\" 99999999999999999999999 is past the last number of the ledger's sequence "
       "(9007199254740991)"},
  };
  for (const auto& c : cases) {
    qel::testing::write_file(path, c.bytes);
    try {
      ledger::read_entries(dir);
      ADD_FAILURE() << c.why;
    } catch (const ledger::LedgerError& e) {
      const std::string what = e.what();
      EXPECT_EQ(what, path + " cannot be read as the materialization ledger (" + c.why +
                          "): mend it or put back a copy. It is where `qel retract` learns what landed on other "
                          "engines; moving it aside would forget those landings, so qel never moves it itself.");
    }
    EXPECT_THROW(ledger::record(dir, seed("a")), ledger::LedgerError) << c.why;
    EXPECT_THROW(ledger::remove_many(dir, {{"wh", std::nullopt, "a"}}), ledger::LedgerError) << c.why;
    EXPECT_EQ(qel::files::read_text(path), c.bytes) << c.why;
  }
  // Not a file at all: the reader's own words, after the file's name.
  fs::remove(path);
  fs::create_directories(path);
  try {
    ledger::read_entries(dir);
    ADD_FAILURE() << "a folder";
  } catch (const ledger::LedgerError& e) {
    EXPECT_EQ(std::string(e.what()).rfind(path + " cannot be read as the materialization ledger (Is a directory)", 0),
              0u)
        << e.what();
  }
  EXPECT_THROW(ledger::record(dir, seed("a")), ledger::LedgerError);
  EXPECT_TRUE(fs::is_directory(path));
}

// Landings are numbered under the ledger's lock and a drop's mark is the number so far: a removal
// takes only what was numbered at or below its mark, and names what came after it. Numbers only
// grow (a removal leaves the sequence), and a ledger written before numbers were kept reads with
// its entries older than every mark, whatever their times say.
TEST(MaterializationLedger, MarksOrderLandingsAndDropsWithoutTheClock) {
  TempDir t;
  const std::string dir = t / "project";
  EXPECT_EQ(ledger::mark(dir), 0) << "no ledger";
  const auto first = ledger::record(dir, seed("orders"));
  const long long drop_began = ledger::mark(dir);
  const auto second = ledger::record(dir, seed("customers"));
  EXPECT_EQ(first.seq, 1);
  EXPECT_EQ(drop_began, 1);
  EXPECT_EQ(second.seq, 2);
  EXPECT_EQ(ledger::entry_seq(ledger::read_entries(dir)[1]), 2);
  const std::vector<ledger::Removal> drops = {{"wh", std::nullopt, "orders", drop_began},
                                              {"wh", std::nullopt, "customers", drop_began}};
  EXPECT_EQ(ledger::remove_many(dir, drops), 1);
  const auto later = ledger::recorded_after_marks(dir, drops);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].first["name"], "customers");
  EXPECT_EQ(later[0].second, 1u);
  EXPECT_EQ(ledger::remove_many(dir, {{"wh", std::nullopt, "customers", std::nullopt}}), 1);
  EXPECT_EQ(ledger::mark(dir), 2) << "the sequence outlives its entries";
  EXPECT_EQ(ledger::record(dir, seed("orders")).seq, 3);

  // An entry of an older ledger has no number, and a time far ahead of the clock.
  qel::files::write_atomic(
      ledger::ledger_path(dir),
      R"({"version": 1, "entries": [{"name": "old", "alias": "old", "connection": "wh", "engine": "postgres",)"
      R"( "schema": "analytics", "relation": "analytics.old", "kind": "seed", "lane": "seed", "rows": 1,)"
      R"( "recorded_at": 9999999999.0}]})");
  EXPECT_EQ(ledger::mark(dir), 0);
  EXPECT_TRUE(ledger::recorded_after_marks(dir, {{"wh", std::nullopt, "old", 0}}).empty());
  EXPECT_EQ(ledger::record(dir, seed("orders")).seq, 1);
  EXPECT_EQ(ledger::remove_many(dir, {{"wh", std::nullopt, "old", 0}}), 1);
  EXPECT_EQ(names(ledger::read_entries(dir)), (std::vector<std::string>{"orders@wh"}));
}

// The up-front check of a run that lands or drops: a folder that cannot take the ledger's lock is
// refused in one line naming it; a missing `.qel` is made for a run that lands and left alone for
// one that only drops.
TEST(MaterializationLedger, CheckWritableBeforeAnyChange) {
  TempDir t;
  const std::string dir = t / "project";
  qel::paths::make_dirs(dir);
  EXPECT_TRUE(ledger::check_writable(dir, false).empty());
  EXPECT_FALSE(fs::exists(dir + "/.qel"));
  EXPECT_TRUE(ledger::check_writable(dir, true).empty());
  EXPECT_TRUE(fs::is_directory(dir + "/.qel"));
  ledger::record(dir, seed("orders"));
  EXPECT_EQ(ledger::check_writable(dir, false).size(), 1u);
  // Running as root, a folder where the lock file belongs is what refuses the write.
  fs::remove(ledger::ledger_path(dir) + ".lock");
  fs::create_directories(ledger::ledger_path(dir) + ".lock");
  try {
    ledger::check_writable(dir, false);
    ADD_FAILURE() << "not refused";
  } catch (const ledger::LedgerError& e) {
    const std::string what = e.what();
    EXPECT_EQ(what.rfind(qel::paths::abspath(dir) + "/.qel cannot be written (", 0), 0u) << what;
    EXPECT_NE(what.find("no landing or drop could be recorded"), std::string::npos) << what;
    EXPECT_EQ(what.find('\n'), std::string::npos) << what;
  }
}

// The check proves what the run's writes will need: room for the whole ledger and the entries the
// run adds on a disk nearly full, and the rename over a ledger that is immutable. Each refusal is
// one line, and the ledger is left as it was.
TEST(MaterializationLedger, CheckWritableProvesTheRoomAndTheRenameTheWritesNeed) {
  TempDir t;
  qel::testing::SmallDisk disk(t / "disk", 2200);
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  const std::string dir = disk.path() + "/project";
  std::vector<ledger::Landing> many;
  for (int i = 0; i < 2200; ++i) many.push_back(seed("seed_number_" + std::to_string(i) + std::string(40, 'x')));
  ledger::record_many(dir, many);
  const std::string before = qel::testing::read_file(ledger::ledger_path(dir));
  ASSERT_GT(before.size(), 700u * 1024) << "an 800 KB ledger";
  ASSERT_LT(before.size(), 950u * 1024) << "an 800 KB ledger";
  const auto refused = [&](std::size_t added) -> std::string {
    try {
      ledger::check_writable(dir, true, added);
      return "";
    } catch (const ledger::LedgerError& e) {
      return e.what();
    }
  };
  EXPECT_EQ(refused(0), "");
  disk.fill(disk.path() + "/filler", static_cast<long long>(before.size()) + 40 * 1024);
  EXPECT_EQ(refused(0), "") << "room for the ledger's own bytes";
  const std::string why = refused(200);
  EXPECT_NE(why.find("No space left on device"), std::string::npos) << why;
  EXPECT_EQ(why.find('\n'), std::string::npos) << why;
  disk.fill(disk.path() + "/filler", 248 * 1024);
  EXPECT_NE(refused(0), "") << "248 KB free for an 800 KB ledger";
  EXPECT_EQ(qel::testing::read_file(ledger::ledger_path(dir)), before);
  std::filesystem::remove(disk.path() + "/filler");

  TempDir plain;
  const std::string other = plain / "project";
  ledger::record(other, seed("orders"));
  qel::testing::Immutable frozen(ledger::ledger_path(other));
  if (!frozen.set()) GTEST_SKIP() << frozen.why_not();
  const std::string frozen_why = refused_at(other);
  EXPECT_NE(frozen_why.find("cannot be replaced: Operation not permitted"), std::string::npos) << frozen_why;
}

TEST(MaterializationLedger, RemoveManyMatchesConnectionSchemaAndName) {
  TempDir t;
  const std::string dir = t / "project";
  EXPECT_EQ(ledger::remove_many(dir, {{"wh", std::nullopt, "a"}}), 0) << "no ledger, nothing removed";
  EXPECT_FALSE(fs::exists(ledger::ledger_path(dir)));

  auto aliased = seed("raw_orders");
  aliased.alias = "orders_v2";
  aliased.relation = "analytics.orders_v2";
  ledger::record(dir, aliased);                              // 0
  ledger::record(dir, seed("customers"));                    // 1
  ledger::record(dir, seed("customers", "other"));           // 2
  ledger::record(dir, seed("items", "wh", "staging"));       // 3
  ledger::record(dir, seed("files", "lake", std::nullopt));  // 4
  ledger::record(dir, seed("events"));                       // 5

  struct Case {
    ledger::Removal removal;
    long long removed;
  } cases[] = {
      {{"wh", "ANALYTICS", "customers"}, 1},              // schema ignores case; other connection stays
      {{"wh", "analytics", "items"}, 0},                  // recorded in staging
      {{"wh", std::nullopt, "orders_v2"}, 1},             // by alias (and relation's last part)
      {{"lake", std::nullopt, "bucket/seeds/files"}, 1},  // an object by its path
      {{"wh", std::nullopt, ""}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ledger::remove_many(dir, {c.removal}), c.removed) << c.removal.name;
  EXPECT_EQ(names(ledger::read_entries(dir)), (std::vector<std::string>{"customers@other", "items@wh", "events@wh"}));
  EXPECT_EQ(ledger::remove_many(dir, {{"wh", "staging", "items"}, {"wh", std::nullopt, "analytics.events"}}), 2);
  EXPECT_EQ(names(ledger::read_entries(dir)), (std::vector<std::string>{"customers@other"}));
}

// PostgreSQL keeps 63 bytes of a name, so a name and its cut form are one relation there (and only
// there); a two-byte character across byte 63 goes whole.
TEST(MaterializationLedger, NamesAreComparedAsTheEngineKeepsThem) {
  const std::string long_name = std::string(70, 'a');
  const std::string split = std::string(62, 'b') + "\u00e9_tail";  // é is bytes 63 and 64
  EXPECT_EQ(ledger::stored_name("postgres", long_name), std::string(63, 'a'));
  EXPECT_EQ(ledger::stored_name("PostgreSQL", split), std::string(62, 'b'));
  EXPECT_EQ(ledger::stored_name("postgres", std::string(63, 'c')), std::string(63, 'c'));
  EXPECT_EQ(ledger::stored_name("duckdb", long_name), long_name);

  TempDir t;
  const std::string dir = t / "project";
  ledger::record(dir, seed(long_name));
  auto duck = seed(long_name, "duck");
  duck.engine = "duckdb";
  ledger::record(dir, duck);
  EXPECT_EQ(ledger::remove_many(dir, {{"wh", "analytics", std::string(63, 'a')}}), 1);
  EXPECT_EQ(ledger::remove_many(dir, {{"duck", "analytics", std::string(63, 'a')}}), 0);
  ledger::record(dir, seed(split));
  EXPECT_EQ(ledger::remove_many(dir, {{"wh", "analytics", std::string(62, 'b') + "\u00e9_other"}}), 1);
}

// The names a landing hands the transfer tool as each catalog tells them apart: ASCII case folds on
// DuckDB and SQLite, letters beyond ASCII keep theirs; PostgreSQL keeps the case of a name handed
// quoted and its first 63 bytes; other engines compare as stored.
TEST(MaterializationLedger, CatalogNamesFoldAsTheEngineDoes) {
  const struct {
    const char* engine;
    std::string name;
    std::string catalog;
  } cases[] = {
      {"duckdb", "UPPER", "upper"},
      {"MotherDuck", "Mixed_Case", "mixed_case"},
      {"sqlite", "Upper", "upper"},
      {"postgres", "UPPER", "UPPER"},  // handed quoted, so it keeps its case
      {"postgres", std::string(70, 'A'), std::string(63, 'A')},
      {"duckdb", "\u00c4rger", "\u00c4rger"},
      {"postgresql", "\u00c4rger", "\u00c4rger"},
      {"snowflake", "UPPER", "UPPER"},
      {"bigquery", "Mixed", "Mixed"},
  };
  for (const auto& c : cases) EXPECT_EQ(ledger::catalog_name(c.engine, c.name), c.catalog) << c.engine << " " << c.name;
}

TEST(MaterializationLedger, ChangesAreReportedToTheJournal) {
  TempDir t;
  const std::string dir = t / "project";
  qel::testing::write_file(dir + "/dbt_project.yml", "name: shop\n");
  ledger::record(dir, seed("before"));  // nobody journals: only the ledger changes
  auto op = std::make_shared<ops::Operation>("seed", dir);
  op->start();
  ledger::record(dir, seed("orders"));
  EXPECT_EQ(ledger::remove_many(dir, {{"wh", "analytics", "before"}}), 1);
  op->finish("ok", 0);
  Value rec = qel::parse_json(qel::files::read_text(op->path));
  EXPECT_EQ(rec["relation_count"], 2);
  const Value& rels = rec["detail"]["relations"];
  ASSERT_EQ(rels.size(), 2u);
  EXPECT_EQ(rels[0]["action"], "landed");
  EXPECT_EQ(rels[0]["name"], "orders");
  EXPECT_EQ(rels[0]["relation"], "analytics.orders");
  EXPECT_EQ(rels[0]["lane"], "seed");
  EXPECT_EQ(rels[0]["rows"], 3);
  EXPECT_EQ(rels[1]["action"], "dropped");
  EXPECT_EQ(rec["detail"]["relations_dropped"], 1);
  EXPECT_EQ(rec["detail"]["connections"][0], (Value{{"connection", "wh"},
                                                    {"engine", "postgres"},
                                                    {"relations", 1},
                                                    {"dropped", 1},
                                                    {"rows", 3},
                                                    {"rows_known", 1},
                                                    {"lanes", {{"seed", 1}}}}));
}

TEST(MaterializationLedger, ConcurrentRecordsLoseNothing) {
  TempDir t;
  const std::string dir = t / "project";
  std::vector<std::thread> threads;
  for (int w = 0; w < 6; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < 10; ++i) ledger::record(dir, seed("m" + std::to_string(w) + "_" + std::to_string(i)));
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ledger::read_entries(dir).size(), 60u);
}

namespace {

TEST(MaterializationLedgerNames, NamesAndAliasesLowerCasedOnceEachAndAnUnreadableLedgerFails) {
  TempDir dir;
  EXPECT_TRUE(ledger::ledger_names(dir.path()).empty());
  ledger::Landing a = seed("Orders");
  a.alias = " ORDERS_V2 ";
  ledger::Landing b = seed("orders", "lake", std::nullopt);
  b.alias = "";
  ledger::record_many(dir.path(), {a, b, seed("Customers")});
  EXPECT_EQ(ledger::ledger_names(dir.path()), (std::vector<std::string>{"orders", "orders_v2", "customers"}));

  qel::files::write_atomic(ledger::ledger_path(dir.path()), "not json");
  EXPECT_THROW(ledger::ledger_names(dir.path()), ledger::LedgerError);
}

}  // namespace

// One output name over two databases (its path edited, another profiles folder): a landing in
// each is an entry of its own, and a drop in one takes only that one's entries and those written
// before entries said where they landed.
TEST(MaterializationLedger, EntriesAreKeyedByWhatTheirOutputReached) {
  TempDir t;
  const std::string dir = t / "project";
  const auto in = [](const std::string& name, const std::optional<std::string>& landed_in) {
    auto l = seed(name);
    l.landed_in = landed_in;
    return l;
  };
  ledger::record(dir, in("orders", std::nullopt));   // written before entries kept it
  ledger::record(dir, in("orders", "/w/a.duckdb"));  // replaces the entry that could not tell
  ledger::record(dir, in("orders", "/w/b.duckdb"));  // another database: both stay
  ledger::record(dir, in("orders", "/w/b.duckdb"));  // the same place again replaces its entry
  ledger::record(dir, in("lines", std::nullopt));
  std::vector<std::string> places;
  for (const auto& e : ledger::read_entries(dir))
    places.push_back(e["name"].get<std::string>() + "@" + ledger::entry_landed_in(e).value_or("?"));
  EXPECT_EQ(places, (std::vector<std::string>{"orders@/w/a.duckdb", "orders@/w/b.duckdb", "lines@?"}));
  EXPECT_EQ(ledger::read_entries(dir)[0]["landed_in"], "/w/a.duckdb");  // written as the file documents

  ledger::Removal in_b{"wh", "analytics", "orders"};
  in_b.landed_in = "/w/b.duckdb";
  ledger::Removal lines_in_c{"wh", "analytics", "lines"};
  lines_in_c.landed_in = "/w/c.duckdb";
  EXPECT_EQ(ledger::remove_many(dir, {in_b, lines_in_c}), 2);
  ASSERT_EQ(ledger::read_entries(dir).size(), 1u);
  EXPECT_EQ(ledger::entry_landed_in(ledger::read_entries(dir)[0]), "/w/a.duckdb");
  EXPECT_EQ(ledger::remove_many(dir, {in_b}), 0);
}

// A ledger deleted, or put back from a copy, numbers its landings after every number the metadata
// store holds: from the number the store keeps beside it, or, that file gone, from the store
// itself. A drop's mark without a ledger is that number too.
TEST(MaterializationLedger, NumbersGoOnPastTheStoresWhenTheLedgerIsDeletedOrPutBack) {
  struct Case {
    const char* form;
    bool copy_back;    // the ledger as it was after its first landing is put back, else it is deleted
    bool number_gone;  // the number kept beside the store goes too
  } cases[] = {{"deleted", false, false},
               {"put back from a copy", true, false},
               {"deleted, the store asked", false, true},
               {"put back, the store asked", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    TempDir t;
    const std::string dir = t / "project";
    ledger::record(dir, seed("orders"));
    const std::string copy = qel::testing::read_file(ledger::ledger_path(dir));
    ledger::record(dir, seed("customers"));
    const auto last = ledger::record(dir, seed("lines"));
    ASSERT_EQ(last.seq, 3);
    // The store recorded the last landing under its number.
    qel::metadata::store::LandedRecord rec;
    rec.connection = "wh";
    rec.relation = rec.model_name = "lines";
    rec.seq = last.seq;
    ASSERT_TRUE(qel::metadata::store::MetadataStore(dir).record_landed(rec));

    if (c.copy_back)
      qel::files::write_atomic(ledger::ledger_path(dir), copy);
    else
      fs::remove(ledger::ledger_path(dir));
    if (c.number_gone) fs::remove(qel::metadata::store::sequence_path(dir));
    EXPECT_EQ(ledger::mark(dir), 3);
    EXPECT_EQ(ledger::record(dir, seed("lines")).seq, 4);
    EXPECT_EQ(ledger::mark(dir), 4);
  }
}

// Numbers never run past the last one: a landing that would is refused in one line naming the
// file, before anything is written, while a drop's mark (no new number) still reads; a store whose
// rows hold a number past it refuses every numbering and mark alike, naming the store.
TEST(MaterializationLedger, NumbersNeverRunPastTheLast) {
  TempDir t;
  const std::string dir = t / "project";
  const std::string path = ledger::ledger_path(dir);
  const long long last = qel::SEQUENCE_MAX;
  qel::testing::write_file(path, "{\"version\": 1, \"sequence\": " + std::to_string(last - 2) + ", \"entries\": []}");
  EXPECT_THROW(ledger::record_many(dir, {seed("a"), seed("b"), seed("c")}), ledger::LedgerError);
  EXPECT_EQ(ledger::record_many(dir, {seed("a"), seed("b")}).seq, last - 1);
  EXPECT_EQ(ledger::entry_seq(ledger::read_entries(dir)[1]), last);
  const std::string full = qel::testing::read_file(path);
  try {
    ledger::record(dir, seed("c"));
    ADD_FAILURE() << "numbered past the last";
  } catch (const ledger::LedgerError& e) {
    const std::string what = e.what();
    EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    EXPECT_EQ(what.rfind(path + ": 1 more landing(s) cannot be numbered after " + std::to_string(last), 0), 0u) << what;
  }
  EXPECT_THROW(ledger::check_writable(dir, true, 1), ledger::LedgerError);
  EXPECT_EQ(qel::testing::read_file(path), full) << "nothing written";
  EXPECT_EQ(ledger::mark(dir), last) << "a drop takes no new number";
  EXPECT_EQ(ledger::check_writable(dir, false).size(), 2u);
  EXPECT_EQ(ledger::remove_many(dir, {{"wh", std::nullopt, "a", last}}), 1);

  TempDir other;
  const std::string project = other / "project";
  ledger::record(project, seed("a"));
  {
    // A drop's mark a store kept before numbers had a last one.
    qel::metadata::store::MetadataStore store(project);
    qel::metadata::store::LandedRecord rec;
    rec.connection = "wh";
    rec.relation = rec.model_name = "a";
    rec.seq = 1;
    ASSERT_TRUE(store.record_landed(rec));
    ASSERT_EQ(store.remove_landed({{"wh", std::nullopt, "a", INT64_MAX}}), 1);
  }
  for (const auto& step :
       std::vector<std::function<void()>>{[&] { ledger::record(project, seed("b")); }, [&] { ledger::mark(project); },
                                          [&] { ledger::check_writable(project, false); }}) {
    try {
      step();
      ADD_FAILURE() << "numbered after the store's number";
    } catch (const ledger::LedgerError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(
                    qel::metadata::store::store_path(project) + " holds the number 9223372036854775807", 0),
                0u)
          << e.what();
    }
  }
  EXPECT_EQ(names(ledger::read_entries(project)), (std::vector<std::string>{"a@wh"}));
}

// Two paths of one file are one database: a hard link's entries are replaced and removed as the
// file's own.
TEST(MaterializationLedger, AHardLinkOfTheFileIsTheSameDatabase) {
  TempDir t;
  const std::string dir = t / "project";
  const std::string file = t / "a.duckdb", link = t / "linked.duckdb", other = t / "b.duckdb";
  qel::testing::write_file(file, "");
  qel::testing::write_file(other, "");
  fs::create_hard_link(file, link);
  EXPECT_TRUE(ledger::same_landed_in(file, link));
  EXPECT_FALSE(ledger::same_landed_in(file, other));
  EXPECT_FALSE(ledger::same_landed_in(file, t / "gone.duckdb"));
  EXPECT_TRUE(ledger::same_landed_in("postgres://h:5432/db", "postgres://h:5432/db"));
  auto in = [](const std::string& name, const std::string& landed_in) {
    auto l = seed(name);
    l.landed_in = landed_in;
    return l;
  };
  ledger::record(dir, in("orders", file));
  ledger::record(dir, in("orders", link));  // the same place: one entry, the last
  ledger::record(dir, in("orders", other));
  ASSERT_EQ(ledger::read_entries(dir).size(), 2u);
  ledger::Removal through_link{"wh", "analytics", "orders"};
  through_link.landed_in = link;
  EXPECT_EQ(ledger::remove_many(dir, {through_link}), 1);
  ASSERT_EQ(ledger::read_entries(dir).size(), 1u);
  EXPECT_EQ(ledger::entry_landed_in(ledger::read_entries(dir)[0]), other);
}
