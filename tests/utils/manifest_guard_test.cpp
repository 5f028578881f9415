#include "qel/utils/manifest_guard.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/testing.hpp"

using qel::testing::TempDir;
using qel::testing::write_file;
namespace mg = qel::utils::manifest_guard;

namespace {

constexpr long BASE = 1'000'000'000;  // every file's time; the manifest's lies after it

void stamp(const std::string& path, long seconds, long nanoseconds = 0) {
  const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Every file and folder of the project written at BASE, the manifest at BASE + 100.
void settle(const TempDir& dir) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) stamp(entry.path(), BASE);
  stamp(dir.path(), BASE);
  stamp(dir / "target/manifest.json", BASE + 100);
}

}  // namespace

// Which change makes the manifest older than the project: a file dbt reads, or a folder whose
// files came or went, under any folder dbt reads the project from; never qel's or dbt's own
// folders, files dbt does not read, or a file of the manifest's own tick.
TEST(ManifestGuard, ChangedSinceManifestStatsTheFilesDbtReads) {
  TempDir dir;
  write_file(dir / "dbt_project.yml", "name: p\nprofile: p\n");
  for (const char* rel :
       {"models/a.sql", "models/sub/schema.yml", "seeds/s.csv", "snapshots/snap.sql", "macros/m.sql", "tests/t.sql",
        "analyses/x.sql", "models/.a.sql.swp", "models/notes.txt", "models/dbt_packages/p/x.sql",
        "target/run_results.json", ".qel/ledger.json", "logs/dbt.log", "marts/b.sql", "README.md"})
    write_file(dir / rel, "x\n");
  write_file(dir / "target/manifest.json", "{}");
  struct Case {
    const char* changed;  // the one path written after the manifest
    std::optional<std::string> answer;
  };
  const Case cases[] = {
      {"dbt_project.yml", "dbt_project.yml"},
      {"models/a.sql", "models/a.sql"},
      {"models/sub/schema.yml", "models/sub/schema.yml"},
      {"models/sub", "models/sub"},  // a file removed or added there
      {"models", "models"},
      {"seeds/s.csv", "seeds/s.csv"},
      {"snapshots/snap.sql", "snapshots/snap.sql"},
      {"macros/m.sql", "macros/m.sql"},
      {"tests/t.sql", "tests/t.sql"},
      {"analyses/x.sql", "analyses/x.sql"},
      {"models/.a.sql.swp", std::nullopt},
      {"models/notes.txt", std::nullopt},
      {"models/dbt_packages/p/x.sql", std::nullopt},
      {"target/run_results.json", std::nullopt},
      {".qel/ledger.json", std::nullopt},
      {"logs/dbt.log", std::nullopt},
      {"marts/b.sql", std::nullopt},  // no folder dbt reads, until model-paths names it (below)
      {"README.md", std::nullopt},
  };
  for (const auto& c : cases) {
    settle(dir);
    EXPECT_EQ(mg::changed_since_manifest(dir.path()), std::nullopt) << c.changed;
    stamp(dir / c.changed, BASE + 200);
    EXPECT_EQ(mg::changed_since_manifest(dir.path()), c.answer) << c.changed;
  }

  // Written in the manifest's own clock tick: read by it.
  settle(dir);
  stamp(dir / "models/a.sql", BASE + 100);
  EXPECT_EQ(mg::changed_since_manifest(dir.path()), std::nullopt);
  stamp(dir / "models/a.sql", BASE + 100, 1);
  EXPECT_EQ(mg::changed_since_manifest(dir.path()), "models/a.sql");

  // The folders dbt_project.yml names are the ones dbt reads.
  write_file(dir / "dbt_project.yml", "name: p\nprofile: p\nmodel-paths: [marts]\n");
  settle(dir);
  stamp(dir / "models/a.sql", BASE + 200);
  EXPECT_EQ(mg::changed_since_manifest(dir.path()), std::nullopt);
  stamp(dir / "marts/b.sql", BASE + 200);
  EXPECT_EQ(mg::changed_since_manifest(dir.path()), "marts/b.sql");

  // No manifest: nothing to be older than the project.
  std::filesystem::remove(dir / "target/manifest.json");
  EXPECT_EQ(mg::changed_since_manifest(dir.path()), std::nullopt);
}
