// Paired timing for the benchmarks that compare two whole processes (or two whole calls): a warm-up
// of each side, then the sides alternate, first one then the other, for at least five pairs; the
// report gives each side's median with min and max, the ratio of the medians, and the least and
// greatest ratio of one pair.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace bench {

struct Times {
  std::vector<double> ms;
  double median() const {
    std::vector<double> s = ms;
    std::sort(s.begin(), s.end());
    const std::size_t n = s.size();
    return n == 0 ? 0 : n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
  }
  double min() const { return ms.empty() ? 0 : *std::min_element(ms.begin(), ms.end()); }
  double max() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
};

inline double time_ms(const std::function<void()>& run) {
  const auto t0 = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// What one whole child process took: wall time, and the peak resident memory of it or of the
// largest of the children it waited for. The child shares this process's memory until it execs, and
// the kernel counts that in its peak: a benchmark that compares peaks keeps its own memory small
// (a large preparation runs in a child of its own).
struct Usage {
  double ms = 0;
  double peak_mib = 0;
};

// Runs `argv` to its end with its output sent to /dev/null (stderr too unless `keep_stderr`, or
// appended to `err_log` when one is named) and its input read from `in_file` when one is named;
// `env` entries ("NAME=value") are added to this process's environment. Exits the benchmark when
// the program fails (an exit status above `max_status`), since a failed run measures nothing.
inline Usage run_quiet(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                       bool keep_stderr = false, int max_status = 0, const std::string& err_log = "",
                       const std::string& in_file = "") {
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.insert(env_text.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (!in_file.empty()) posix_spawn_file_actions_addopen(&fa, 0, in_file.c_str(), O_RDONLY, 0);
  if (!err_log.empty()) {
    posix_spawn_file_actions_addopen(&fa, 2, err_log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  } else if (!keep_stderr) {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  struct rusage ru {};
  if (rc != 0 || wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) > max_status) {
    std::fprintf(stderr, "benchmark: %s failed (spawn %d, status %d)%s%s\n", argv[0].c_str(), rc, status,
                 err_log.empty() ? "" : "; see ", err_log.c_str());
    std::exit(1);
  }
  return {std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count(),
          static_cast<double>(ru.ru_maxrss) / 1024.0};
}

// Warms each side up, then takes `pairs` (at least five) alternating pairs, the first side first
// in even pairs, the second side first in odd ones; answers what each side's runs answered.
template <class M>
std::pair<std::vector<M>, std::vector<M>> alternate(int pairs, const std::function<M()>& a, const std::function<M()>& b,
                                                    int warmup) {
  for (int i = 0; i < warmup; ++i) {
    a();
    b();
  }
  std::vector<M> ra, rb;
  for (int i = 0; i < std::max(pairs, 5); ++i) {
    if (i % 2 == 0) {
      ra.push_back(a());
      rb.push_back(b());
    } else {
      rb.push_back(b());
      ra.push_back(a());
    }
  }
  return {ra, rb};
}

// Alternating pairs of a measure that each side answers itself (peak MiB, ...), kept in `ms`.
inline std::pair<Times, Times> measured_pairs(int pairs, const std::function<double()>& a,
                                              const std::function<double()>& b, int warmup = 1) {
  auto [ra, rb] = alternate<double>(pairs, a, b, warmup);
  return {Times{ra}, Times{rb}};
}

// Alternating pairs of whole processes: each side's wall times and peak memory, from the same runs.
struct UsageTimes {
  Times ms, mib;
};
inline std::pair<UsageTimes, UsageTimes> usage_pairs(int pairs, const std::function<Usage()>& a,
                                                     const std::function<Usage()>& b, int warmup = 1) {
  auto [ra, rb] = alternate<Usage>(pairs, a, b, warmup);
  auto split = [](const std::vector<Usage>& runs) {
    UsageTimes out;
    for (const Usage& u : runs) {
      out.ms.ms.push_back(u.ms);
      out.mib.ms.push_back(u.peak_mib);
    }
    return out;
  };
  return {split(ra), split(rb)};
}

// The same for time: each side is timed.
inline std::pair<Times, Times> pairs(int pairs, const std::function<void()>& a, const std::function<void()>& b,
                                     int warmup = 2) {
  return measured_pairs(
      pairs, [&] { return time_ms(a); }, [&] { return time_ms(b); }, warmup);
}

// Prints `subject` against `base`: medians, min and max (in `unit`), the ratio of medians and the
// range of the pairs' own ratios, and the goal (none when `goal` is 0: an aim of the subject's own
// then follows). Answers the ratio of medians.
inline double report(const std::string& label, const std::string& base_name, const Times& base,
                     const std::string& subject_name, const Times& subject, double goal, const char* unit = "ms") {
  double lo = 1e300, hi = 0;
  for (std::size_t i = 0; i < base.ms.size() && i < subject.ms.size(); ++i) {
    const double r = subject.ms[i] / base.ms[i];
    lo = std::min(lo, r);
    hi = std::max(hi, r);
  }
  const double ratio = subject.median() / base.median();
  char verdict[64] = ")";
  if (goal > 0) std::snprintf(verdict, sizeof verdict, "; goal <= %g) %s", goal, ratio <= goal ? "ok" : "OVER");
  std::printf(
      "%s\n  %-28s median %9.2f %s (min %.2f, max %.2f)\n  %-28s median %9.2f %s (min %.2f, max %.2f)\n"
      "  ratio of medians %.2f (pairs %.2f..%.2f over %zu pairs%s\n",
      label.c_str(), base_name.c_str(), base.median(), unit, base.min(), base.max(), subject_name.c_str(),
      subject.median(), unit, subject.min(), subject.max(), ratio, lo, hi, base.ms.size(), verdict);
  std::fflush(stdout);
  return ratio;
}

}  // namespace bench
