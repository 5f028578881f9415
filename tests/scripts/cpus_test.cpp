// scripts/cpus, which sizes the build's, the lint's and the tests' parallelism: the CPUs of the
// caller's affinity, fewer where a CPU quota of its cgroup or of one above it allows fewer.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qel/core/process.hpp"
#include "support/testing.hpp"

namespace {

namespace fs = std::filesystem;

cpu_set_t affinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) CPU_ZERO(&set);
  return set;
}

int allowed_cpus() {
  const cpu_set_t set = affinity();
  return CPU_COUNT(&set);
}

// One CPU this process may use, as taskset names it.
std::string one_cpu() {
  const cpu_set_t set = affinity();
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) return std::to_string(cpu);
  return "0";
}

// The script's answer; with `cgroup`, run from a shell that first moves itself into that folder of
// the cgroup v1 CPU hierarchy; with `cpus`, under that affinity.
std::string cpus(const std::string& cgroup = "", const std::string& affinity = "") {
  std::string line;
  if (!cgroup.empty()) line += "echo $$ > '" + cgroup + "/cgroup.procs' && ";
  line += "exec ";
  if (!affinity.empty()) line += "taskset -c " + affinity + " ";
  line += "'" + qel::testing::source_dir() + "/scripts/cpus'";
  qel::process::Options opts;
  opts.argv = {"bash", "-c", line};
  const auto r = qel::process::run(opts);
  EXPECT_EQ(r.code, 0) << r.err;
  return r.out;
}

TEST(CpusScript, FollowsTheAffinity) {
  const int all = allowed_cpus();
  ASSERT_GT(all, 0);
  EXPECT_EQ(cpus(), std::to_string(all) + "\n");
  EXPECT_EQ(cpus("", one_cpu()), "1\n");
}

// A cgroup of the test's own under the v1 CPU hierarchy (a runner that is root on cgroup v1, as
// CI's is); a machine that offers none skips. The quota of a folder counts for the folders under
// it, rounded up to whole CPUs, and never raises what the affinity allows.
TEST(CpusScript, FollowsTheCgroupQuotaAboveIt) {
  const fs::path hierarchy = "/sys/fs/cgroup/cpu";
  const fs::path outer = hierarchy / ("qel-cpus-test-" + std::to_string(::getpid()));
  std::error_code ec;
  if (!fs::exists(hierarchy / "cpu.cfs_quota_us") || !fs::create_directory(outer, ec))
    GTEST_SKIP() << "no writable cgroup v1 CPU hierarchy here";
  const fs::path inner = outer / "inner";
  fs::create_directory(inner, ec);
  struct Cleanup {
    fs::path outer, inner;
    ~Cleanup() {
      ::rmdir(inner.c_str());
      ::rmdir(outer.c_str());
    }
  } cleanup{outer, inner};
  ASSERT_FALSE(ec) << ec.message();

  const int all = allowed_cpus();
  struct Case {
    long quota;  // microseconds per 100 ms period; -1 for none
    std::string affinity;
    int expected;
  };
  const std::vector<Case> cases = {
      {-1, "", all}, {150000, "", std::min(all, 2)}, {100000, "", 1}, {20000, "", 1}, {400000, one_cpu(), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("quota " + std::to_string(c.quota) + " affinity '" + c.affinity + "'");
    std::ofstream(outer / "cpu.cfs_quota_us") << c.quota << "\n";
    EXPECT_EQ(cpus(inner.string(), c.affinity), std::to_string(c.expected) + "\n");
  }
}

}  // namespace
