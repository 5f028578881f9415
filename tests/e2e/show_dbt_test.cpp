// `qel show` from the built binary with the dbt stand-in: the nested compile leaves the user's
// run_results.json alone, a model whose file is gone is refused whatever stale compiled file is
// left, compiled files are found under any model path, and a seed is read where it was loaded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qel/core/duck.hpp"
#include "qel/core/files.hpp"
#include "qel/core/process.hpp"
#include "support/testing.hpp"

using qel::testing::read_file;
using qel::testing::TempDir;
using qel::testing::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

struct Shop : qel::testing::ShopProject {
  explicit Shop(const std::string& model_paths = "[models]") {
    project("model-paths: " + model_paths + "\n").profile({{"dev", duckdb_output()}});
    auto db = qel::duck::Database::open(dir + "/shop.duckdb");
    qel::duck::Connection(db).query("CREATE TABLE raw_orders AS SELECT range AS id FROM range(3)");
  }
  qel::process::Result qel(const std::vector<std::string>& args) const {
    qel::process::Options o;
    o.argv = {qel::testing::binary_dir() + "/bin/qel"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = dir;
    o.env = {{"QEL_DBT", QEL_DBT_STANDIN}, {"DBT_PROFILES_DIR", dir}};
    o.timeout = std::chrono::milliseconds(60000);
    return qel::process::run(o);
  }
};

}  // namespace

TEST(ShowWithDbt, PreviewsLeaveRunResultsAndRefuseAModelThatIsGone) {
  Shop shop;
  write_file(shop.dir + "/models/orders.sql", "select 7 as id\n");
  write_file(shop.dir + "/models/other.sql", "select 8 as id\n");
  // The user's last command, which `qel retry` repeats.
  const std::string last =
      R"({"args": {"which": "build"}, "results": [{"unique_id": "model.shop.other", "status": "error"}]})";
  write_file(shop.dir + "/target/run_results.json", last);

  auto r = shop.qel({"show", "-s", "orders"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // (The parse that comes first speaks only when it fails.)
  EXPECT_THAT(r.out, StartsWith("Previewing node 'orders' on dev (compiled SQL), 1 row(s) in "));
  EXPECT_EQ(read_file(shop.dir + "/target/run_results.json"), last);
  r = shop.qel({"show", "--inline", "select 1 as n"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(read_file(shop.dir + "/target/run_results.json"), last);

  // The model's file deleted: its compiled file is stale and is not previewed; the project has no
  // such model any more.
  std::remove((shop.dir + "/models/orders.sql").c_str());
  r = shop.qel({"show", "-s", "orders"});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_EQ(r.err, "Nothing to show: no model or seed matches the selection 'orders'\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(shop.dir + "/target/run_results.json"), last);
}

TEST(ShowWithDbt, CompiledModelsUnderAnyModelPathAndSeedsFromTheirRelation) {
  Shop shop("[transforms]");
  write_file(shop.dir + "/transforms/orders.sql", "select 7 as id\n");
  write_file(shop.dir + "/seeds/raw_orders.csv", "id\n0\n1\n2\n");
  auto r = shop.qel({"show", "-s", "orders", "--output", "json"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "{\"node\": \"orders\", \"connection\": \"dev\", \"show\": [{\"id\": 7}]}\n");

  // dbt never compiles a seed: it is read where it was loaded.
  r = shop.qel({"show", "-s", "raw_orders", "--limit", "2"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, StartsWith("Previewing node 'raw_orders' on dev (main.raw_orders), 2 row(s) in "));
  EXPECT_THAT(r.out, HasSubstr("id\n0\n1\n"));
}
