// Paired measurement for the benchmarks: a warm-up of each side, then alternating pairs (A then B,
// then B then A, ...), and the ratio of the medians of A over B with the least and largest ratio
// of one pair. Header-only; each benchmark includes it.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace bench {

struct Paired {
  std::vector<double> a, b;  // one measure per pair, in pair order

  static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  double ratio() const { return median(a) / median(b); }
  double min_ratio() const {
    double r = a[0] / b[0];
    for (std::size_t i = 1; i < a.size(); ++i) r = std::min(r, a[i] / b[i]);
    return r;
  }
  double max_ratio() const {
    double r = a[0] / b[0];
    for (std::size_t i = 1; i < a.size(); ++i) r = std::max(r, a[i] / b[i]);
    return r;
  }
  // "<what>: A median 1.23 s, B median 0.98 s; ratio 1.26 (pairs 1.10..1.41; aim <= 1.5)"
  void print(const std::string& what, const std::string& name_a, const std::string& name_b, const char* unit,
             double aim) const {
    std::printf("%s: %s median %.3f %s, %s median %.3f %s; ratio %.2f (pairs %.2f..%.2f; aim <= %.2f) %s\n",
                what.c_str(), name_a.c_str(), median(a), unit, name_b.c_str(), median(b), unit, ratio(), min_ratio(),
                max_ratio(), aim, ratio() <= aim ? "met" : "MISSED");
    std::fflush(stdout);
  }
};

// Runs `side_a` and `side_b` once each to warm up, then `pairs` pairs, alternating which side goes
// first. Each side answers its own measure (seconds, MiB, ...).
inline Paired run_pairs(int pairs, const std::function<double()>& side_a, const std::function<double()>& side_b) {
  side_a();
  side_b();
  Paired p;
  for (int i = 0; i < pairs; ++i) {
    if (i % 2 == 0) {
      p.a.push_back(side_a());
      p.b.push_back(side_b());
    } else {
      p.b.push_back(side_b());
      p.a.push_back(side_a());
    }
  }
  return p;
}

// One whole child process: wall seconds, peak resident MiB of it and the children it waited for
// (the largest of them), and its exit status.
struct ProcessRun {
  double seconds = 0;
  double peak_mib = 0;
  int status = -1;
};

// Runs `argv` with `env` added to this process's environment, standard output and error to
// `log` (appended; /dev/null when empty).
inline ProcessRun run_process(const std::vector<std::string>& argv,
                              const std::vector<std::pair<std::string, std::string>>& env = {},
                              const std::string& log = "") {
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    const int out = ::open(log.empty() ? "/dev/null" : log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(out, 1);
    ::dup2(out, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ProcessRun r;
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  r.peak_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;
  return r;
}

}  // namespace bench
