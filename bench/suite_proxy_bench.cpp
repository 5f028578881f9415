// What the suite's front costs in front of an app, side by side in one run on loopback. Each side
// is warmed up first, then the sides alternate for `pairs` rounds (the order flipping each round),
// and every comparison prints the ratio of the medians with the lowest and highest ratio of one
// round.
//
//  1. 4 keep-alive clients asking for a 2 KiB answer through the front, against 4 clients asking
//     the app directly, each request on a connection of its own (the front opens one inner
//     connection per request, so that is the like-for-like baseline), and against 4 direct
//     keep-alive clients. Both ratios are printed. Aim: proxied at least 0.6 of
//     direct-per-connection.
//  2. A large answer without a length, streamed through the front and directly. Aim: proxied at
//     least 0.25 of direct speed, peak resident memory up by under 16 MiB.
//  3. One request at a time through the front while 1,000 clients hold connections to it and never
//     finish their requests (silent, a head cut short or trickling a byte between probes, a body
//     that stops coming). Aim: every probe answered within a second.
//  4. Ten probes through the front while 1,000 clients have asked the catalog for an 8 MiB
//     manifest.json and never read it, against ten probes with none of them, alternated: the
//     slowest probe of each side, the process's resident memory (against the same process before
//     the first crowd) and its threads (the workers a burst of requests started end after a few
//     idle seconds). Aim: every probe within a second; memory up by at most 128 KiB per
//     never-reading client (the front holds at most one 64 KiB read of each answer; the catalog
//     sends the file from disk).
//
//   build/bench/suite_proxy_bench [requests-per-client] [stream-mib] [pairs]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pairs.hpp"
#include "qel/cli/docs.hpp"
#include "qel/core/http.hpp"
#include "qel/core/paths.hpp"
#include "qel/portal/suite.hpp"
#include "support/testing.hpp"

namespace http = qel::http;
namespace suite = qel::portal::suite;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A number of this process's /proc status ("VmHWM:", "VmRSS:", "Threads:").
long status_field(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + name.size());
  return 0;
}

long peak_rss_kib() { return status_field("VmHWM:"); }

// A suite whose apps are the bench's own two servers and the catalog of `dir`.
class BenchSuite : public suite::SuiteServer {
 public:
  BenchSuite(const std::string& dir, suite::AppServer small, suite::AppServer stream)
      : SuiteServer(dir, 0), small_(std::move(small)), stream_(std::move(stream)) {}
  suite::FactoryTable _factories() override {
    const std::string dir = project_dir;
    return {{"api-portal", [this] { return small_; }},
            {"explorer", [this] { return stream_; }},
            {"catalog", [dir] { return qel::cli::docs::make_catalog_server("127.0.0.1", 0, dir); }}};
  }

 private:
  suite::AppServer small_, stream_;
};

// Requests per second of `clients` threads making `n` requests each.
template <class Fn>
double rate(int clients, int n, Fn one_client) {
  std::vector<std::thread> threads;
  const auto t0 = Clock::now();
  for (int c = 0; c < clients; ++c) threads.emplace_back([&, c] { one_client(c); });
  for (auto& t : threads) t.join();
  return clients * n / since(t0);
}

// MiB/s of one answer read to its end.
double stream_rate(int port, const std::string& target, std::size_t expect_bytes) {
  http::Client c("127.0.0.1", port, std::chrono::seconds(60));
  const auto t0 = Clock::now();
  c.send_request("GET", target, {{"Host", "localhost"}});
  c.read_head();
  std::size_t got = 0;
  for (;;) {
    std::string piece = c.read_some(65536);
    if (piece.empty()) break;
    got += piece.size();
  }
  const double s = since(t0);
  if (got != expect_bytes) std::fprintf(stderr, "short stream: %zu of %zu bytes\n", got, expect_bytes);
  return got / 1048576.0 / s;
}

double median(const std::vector<double>& v) { return bench::Times{v}.median(); }

// "ratio R (min A, max B)" of side `a` over side `b`, one measurement per round on each side.
std::string ratio_text(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> per_round;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) per_round.push_back(a[i] / b[i]);
  char buf[128];
  std::snprintf(buf, sizeof buf, "ratio %.2f (min %.2f, max %.2f)", median(a) / median(b),
                *std::min_element(per_round.begin(), per_round.end()),
                *std::max_element(per_round.begin(), per_round.end()));
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  const int per_client = argc > 1 ? std::atoi(argv[1]) : 2000;
  const std::size_t stream_mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 128;
  const int pairs = std::max(5, argc > 3 ? std::atoi(argv[3]) : 5);
  const int clients = 4;
  const std::string small_body(2048, 'x');
  const std::string block(1 << 20, 'y');

  auto small = std::make_shared<http::Server>("127.0.0.1", 0, [&](http::Request&, http::Response& res) {
    res.send_response(200);
    res.send_header("Content-Type", "text/plain");
    res.send_header("Content-Length", std::to_string(small_body.size()));
    res.end_headers();
    res.write(small_body);
  });
  auto stream = std::make_shared<http::Server>("127.0.0.1", 0, [&](http::Request&, http::Response& res) {
    res.send_response(200);
    res.send_header("Connection", "close");
    res.end_headers();
    for (std::size_t i = 0; i < stream_mib; ++i) res.write(block);
  });
  const qel::testing::TempDir dir;
  qel::testing::write_file(dir / "dbt_project.yml", "name: bench\n");
  qel::testing::write_file(dir / "target/manifest.json", "{\"nodes\": \"" + std::string((8 << 20) - 14, 'm') + "\"}");
  BenchSuite front(dir.path(), small, stream);
  front.start();
  std::thread serving([&] { front.serve_forever(); });
  const int inner_port = small->server_address().second;
  const int stream_port = stream->server_address().second;
  const int front_port = front.port;

  auto keep_alive = [&](int port, const std::string& target, int n) {
    return [&, port, target, n](int) {
      http::Client c("127.0.0.1", port, std::chrono::seconds(30));
      for (int i = 0; i < n; ++i) {
        c.send_request("GET", target, {{"Host", "localhost"}});
        c.read_head();
        c.read_body();
      }
    };
  };
  auto per_connection = [&](int port, int n) {
    return [&, port, n](int) {
      for (int i = 0; i < n; ++i) http::fetch("127.0.0.1", port, "GET", "/", {{"Host", "localhost"}});
    };
  };

  // 1. Warm every side up, then alternate them.
  const int warm = per_client / 10 + 1;
  rate(clients, warm, keep_alive(front_port, "/api/x", warm));
  rate(clients, warm, per_connection(inner_port, warm));
  rate(clients, warm, keep_alive(inner_port, "/", warm));
  std::vector<double> proxied, direct_conn, direct_keep;
  for (int round = 0; round < pairs; ++round) {
    auto run_proxied = [&] {
      proxied.push_back(rate(clients, per_client, keep_alive(front_port, "/api/x", per_client)));
    };
    auto run_direct = [&] {
      direct_conn.push_back(rate(clients, per_client, per_connection(inner_port, per_client)));
      direct_keep.push_back(rate(clients, per_client, keep_alive(inner_port, "/", per_client)));
    };
    if (round % 2 == 0) {
      run_proxied();
      run_direct();
    } else {
      run_direct();
      run_proxied();
    }
  }
  std::printf("2 KiB answers, %d clients x %d requests, %d rounds (medians)\n", clients, per_client, pairs);
  std::printf("  proxied (keep-alive clients)     %9.0f req/s\n", median(proxied));
  std::printf("  direct, a connection per request %9.0f req/s   proxied/direct %s (aim >= 0.60)\n", median(direct_conn),
              ratio_text(proxied, direct_conn).c_str());
  std::printf("  direct, keep-alive clients       %9.0f req/s   proxied/direct %s\n", median(direct_keep),
              ratio_text(proxied, direct_keep).c_str());

  // 2. The stream, warmed up and alternated the same way.
  const std::size_t bytes = stream_mib << 20;
  stream_rate(front_port, "/explorer/big", bytes);
  stream_rate(stream_port, "/", bytes);
  const long rss0 = peak_rss_kib();
  const auto [via_front, direct] = bench::alternate<double>(
      pairs, [&] { return stream_rate(front_port, "/explorer/big", bytes); },
      [&] { return stream_rate(stream_port, "/", bytes); }, 0);
  const long rss1 = peak_rss_kib();
  std::printf("%zu MiB answer without a length, %d rounds (medians)\n", stream_mib, pairs);
  std::printf("  proxied %8.1f MiB/s, direct %8.1f MiB/s   proxied/direct %s (aim >= 0.25)\n", median(via_front),
              median(direct), ratio_text(via_front, direct).c_str());
  std::printf("  peak resident memory up by %.1f MiB while streaming (aim < 16)\n", (rss1 - rss0) / 1024.0);

  // 3. Probes among slow clients.
  constexpr int SLOW = 1000;
  if (auto why = qel::testing::too_few_descriptors(2 * SLOW + 512, "the slow clients"); !why.empty()) {
    std::printf("%d slow clients: skipped, %s\n", SLOW, why.c_str());
  } else {
    qel::testing::SlowClients slow(front_port, SLOW);
    std::vector<double> probe_ms;
    for (int i = 0; i < 10 * pairs; ++i) {
      slow.trickle();
      const auto t0 = Clock::now();
      http::fetch("127.0.0.1", front_port, "GET", "/api/x", {{"Host", "localhost"}});
      probe_ms.push_back(since(t0) * 1000);
    }
    const bench::Times probes{probe_ms};
    std::printf("%d slow clients, %zu of them still open: %zu probes, median %.1f ms, max %.1f ms (aim max < 1000)\n",
                SLOW, slow.still_open(), probe_ms.size(), probes.median(), probes.max());
  }

  // 4. Probes beside clients that never read an 8 MiB file, against probes alone.
  if (auto why = qel::testing::too_few_descriptors(5 * SLOW + 512, "the never-reading clients"); !why.empty()) {
    std::printf("%d never-reading clients: skipped, %s\n", SLOW, why.c_str());
  } else {
    struct Sample {
      double slowest_ms = 0;
      double rss_mib = 0;
      long threads = 0;
    };
    const auto probes = [&] {
      double slowest = 0;
      for (int i = 0; i < 10; ++i) {
        const auto t0 = Clock::now();
        http::fetch("127.0.0.1", front_port, "GET", "/api/x", {{"Host", "localhost"}}, {}, std::chrono::seconds(60));
        slowest = std::max(slowest, since(t0) * 1000);
      }
      return slowest;
    };
    const auto settle = [&] {
      while (front.front->open_connections() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    const auto with_crowd = [&] {
      Sample out;
      {
        qel::testing::NeverReaders crowd(front_port, SLOW, "/catalog/manifest.json", "localhost");
        while (crowd.answered() < static_cast<std::size_t>(SLOW))
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        out.slowest_ms = probes();
        out.rss_mib = status_field("VmRSS:") / 1024.0;
        out.threads = status_field("Threads:");
      }
      settle();
      return out;
    };
    const auto alone = [&] {
      Sample out;
      settle();
      out.slowest_ms = probes();
      out.rss_mib = status_field("VmRSS:") / 1024.0;
      out.threads = status_field("Threads:");
      return out;
    };
    // Memory is measured against this process before any crowd came (the allocator keeps what a
    // crowd took, so a quiet round after one measures it too).
    settle();
    const double rss_before = status_field("VmRSS:") / 1024.0;
    const auto [crowded, quiet] = bench::alternate<Sample>(pairs, with_crowd, alone, 1);
    std::vector<double> slow_ms, quiet_ms, rss_up, threads;
    for (std::size_t i = 0; i < crowded.size(); ++i) {
      slow_ms.push_back(crowded[i].slowest_ms);
      quiet_ms.push_back(quiet[i].slowest_ms);
      rss_up.push_back(crowded[i].rss_mib - rss_before);
      threads.push_back(static_cast<double>(crowded[i].threads));
    }
    const bench::Times up{rss_up}, crowd_threads{threads};
    std::printf("%d clients never reading an 8 MiB manifest.json, %d rounds (medians)\n", SLOW, pairs);
    std::printf("  slowest of 10 probes %7.1f ms (max %.1f), alone %7.1f ms   crowd/alone %s (aim max < 1000 ms)\n",
                median(slow_ms), *std::max_element(slow_ms.begin(), slow_ms.end()), median(quiet_ms),
                ratio_text(slow_ms, quiet_ms).c_str());
    std::printf("  resident memory up by %.1f MiB (min %.1f, max %.1f) (aim < %.0f MiB); threads %.0f (max %.0f)\n",
                up.median(), up.min(), up.max(), SLOW * 128 / 1024.0, crowd_threads.median(), crowd_threads.max());
  }

  front.shutdown();
  serving.join();
  return 0;
}
