// What the suite's front costs in front of an app, side by side in one run on loopback:
//
//  1. 4 keep-alive clients asking for a 2 KiB answer through the front, against 4 clients asking
//     the app directly, each request on a connection of its own (the front opens one inner
//     connection per request, so that is the like-for-like baseline); the ratio to direct
//     keep-alive clients is printed too. Aim: proxied at least 0.6 of direct-per-connection.
//  2. A 512 MiB answer without a length, streamed through the front and directly. Aim: proxied at
//     least 0.25 of direct speed, peak resident memory up by under 16 MiB.
//
//   build/bench/suite_proxy_bench [requests-per-client] [stream-mib]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "qel/core/http.hpp"
#include "qel/core/paths.hpp"
#include "qel/portal/suite.hpp"

namespace http = qel::http;
namespace suite = qel::portal::suite;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// A suite whose apps are the bench's own two servers.
class BenchSuite : public suite::SuiteServer {
 public:
  BenchSuite(const std::string& dir, suite::AppServer small, suite::AppServer stream)
      : SuiteServer(dir, 0), small_(std::move(small)), stream_(std::move(stream)) {}
  suite::FactoryTable _factories() override {
    return {{"api-portal", [this] { return small_; }}, {"explorer", [this] { return stream_; }}};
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

}  // namespace

int main(int argc, char** argv) {
  const int per_client = argc > 1 ? std::atoi(argv[1]) : 3000;
  const std::size_t stream_mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 512;
  const int clients = 4;
  const std::string small_body(2048, 'x');
  const std::string block(1 << 20, 'y');

  auto small = std::make_shared<http::Server>(
      "127.0.0.1", 0, [&](http::Request&, http::Response& res) {
        res.send_response(200);
        res.send_header("Content-Type", "text/plain");
        res.send_header("Content-Length", std::to_string(small_body.size()));
        res.end_headers();
        res.write(small_body);
      });
  auto stream = std::make_shared<http::Server>(
      "127.0.0.1", 0, [&](http::Request&, http::Response& res) {
        res.send_response(200);
        res.send_header("Connection", "close");
        res.end_headers();
        for (std::size_t i = 0; i < stream_mib; ++i) res.write(block);
      });
  const std::string dir = qel::paths::abspath(".");
  BenchSuite front(dir, small, stream);
  front.start();
  std::thread serving([&] { front.serve_forever(); });
  const int inner_port = small->server_address().second;
  const int stream_port = stream->server_address().second;
  const int front_port = front.port;

  auto keep_alive = [&](int port, const std::string& target) {
    return [&, port, target](int) {
      http::Client c("127.0.0.1", port, std::chrono::seconds(30));
      for (int i = 0; i < per_client; ++i) {
        c.send_request("GET", target, {{"Host", "localhost"}});
        c.read_head();
        c.read_body();
      }
    };
  };
  auto per_connection = [&](int port) {
    return [&, port](int) {
      for (int i = 0; i < per_client; ++i)
        http::fetch("127.0.0.1", port, "GET", "/", {{"Host", "localhost"}});
    };
  };

  // Warm-up, then the three measurements.
  rate(clients, per_client / 10 + 1, keep_alive(front_port, "/api/x"));
  const double proxied = rate(clients, per_client, keep_alive(front_port, "/api/x"));
  const double direct_conn = rate(clients, per_client, per_connection(inner_port));
  const double direct_keep = rate(clients, per_client, keep_alive(inner_port, "/"));
  std::printf("2 KiB answers, %d clients x %d requests\n", clients, per_client);
  std::printf("  proxied (keep-alive clients)     %9.0f req/s\n", proxied);
  std::printf("  direct, a connection per request %9.0f req/s   ratio %.2f (aim >= 0.60)\n",
              direct_conn, proxied / direct_conn);
  std::printf("  direct, keep-alive clients       %9.0f req/s   ratio %.2f\n", direct_keep,
              proxied / direct_keep);

  const std::size_t bytes = stream_mib << 20;
  const long rss0 = peak_rss_kib();
  const double via_front = stream_rate(front_port, "/explorer/big", bytes);
  const long rss1 = peak_rss_kib();
  const double direct = stream_rate(stream_port, "/", bytes);
  std::printf("%zu MiB answer without a length\n", stream_mib);
  std::printf("  proxied %8.1f MiB/s, direct %8.1f MiB/s   ratio %.2f (aim >= 0.25)\n", via_front,
              direct, via_front / direct);
  std::printf("  peak resident memory up by %.1f MiB while proxying (aim < 16)\n",
              (rss1 - rss0) / 1024.0);

  front.shutdown();
  serving.join();
  return 0;
}
