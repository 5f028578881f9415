// scripts/lint on a small tree of its own: the script and .clang-tidy copied beside planted
// sources, with a compile database naming them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "qel/core/process.hpp"
#include "qel/core/value.hpp"
#include "support/testing.hpp"

namespace {

using qel::testing::TempDir;
using qel::testing::write_file;

// The three texts that one lint() call plants. The compile database names the two .cpp files
// alone, so the header is reached only through the source that includes it.
struct Planted {
  std::string header;   // src/qel/planted/planted.hpp
  std::string source;   // src/qel/planted/planted.cpp
  std::string standin;  // standins/planted/planted.cpp
};

qel::process::Result lint(const TempDir& root, const Planted& p) {
  const std::string src = qel::testing::source_dir();
  write_file(root / "scripts/lint", qel::testing::read_file(src + "/scripts/lint"));
  write_file(root / "scripts/cpus", qel::testing::read_file(src + "/scripts/cpus"));
  // write_file sets no execute permission, so the copy gets it here; scripts/lint can do without,
  // as it is started through bash.
  std::filesystem::permissions(root / "scripts/cpus", std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  write_file(root / ".clang-tidy", qel::testing::read_file(src + "/.clang-tidy"));
  write_file(root / "src/qel/planted/planted.hpp", p.header);
  write_file(root / "src/qel/planted/planted.cpp", p.source);
  write_file(root / "standins/planted/planted.cpp", p.standin);
  qel::Value db = qel::Value::array();
  // Each source needs an entry of its own. The -I on the planted src folder is what lets
  // planted.cpp find its header.
  for (const std::string file : {"src/qel/planted/planted.cpp", "standins/planted/planted.cpp"}) {
    db.push_back({{"directory", std::string(root / "")},
                  {"file", std::string(root / file)},
                  {"command", "c++ -std=c++20 -I" + std::string(root / "src") + " -c " + std::string(root / file)}});
  }
  write_file(root / "build/compile_commands.json", qel::json_text(db));
  qel::process::Options opts;
  opts.argv = {"bash", root / "scripts/lint"};
  opts.out = qel::process::Output::Capture;
  opts.err = qel::process::Output::Capture;
  return qel::process::run(opts);
}

// The private members carry an underscore and pass; `twice` and the public static `count` go
// without one. The failing case puts the underscore on just those two.
const char* const CLEAN_HEADER = R"(#pragma once
namespace qel::planted {
constexpr int twice(int v) { return 2 * v; }
struct Holder {
  static int count;
 private:
  int _field = 0;
  int _own() const { return _field; }
};
}  // namespace qel::planted
)";

// `_local` may keep its underscore because it sits in an anonymous namespace.
const char* const CLEAN_SOURCE = R"(#include "qel/planted/planted.hpp"
#include <stdexcept>
namespace qel::planted {
namespace {
constexpr int _local(int v) { return v; }
}  // namespace
int Holder::count = _local(twice(1));
}  // namespace qel::planted
)";

const char* const CLEAN_STANDIN = R"(#include <stdexcept>
void fail() { throw std::runtime_error("no"); }
)";

TEST(Lint, FindsThePlantedBreachesAndPassesTheirMends) {
  if (qel::process::which("run-clang-tidy").empty()) GTEST_SKIP() << "run-clang-tidy is not installed";
  {
    TempDir root;
    Planted p{CLEAN_HEADER, CLEAN_SOURCE, CLEAN_STANDIN};
    auto r = lint(root, p);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "lint: clean\n");
  }
  {
    TempDir root;
    Planted p{R"(#pragma once
namespace qel::planted {
constexpr int _twice(int v) { return 2 * v; }
struct Holder {
  static int _count;
};
}  // namespace qel::planted
)",
              R"(#include "qel/planted/planted.hpp"
namespace qel::planted {
int Holder::_count = _twice(1);
}  // namespace qel::planted
)",
              R"(#include <string>
void fail() { throw std::string("no"); }
)"};
    auto r = lint(root, p);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    // Findings are sought on standard error, while the clean verdict above is read from standard
    // output.
    for (const std::string finding :
         {"invalid case style for global function '_twice'", "invalid case style for global variable '_count'",
          "throwing an exception whose type 'std::string'"}) {
      EXPECT_NE(r.err.find(finding), std::string::npos) << finding << "\n" << r.err;
    }
  }
}

}  // namespace
