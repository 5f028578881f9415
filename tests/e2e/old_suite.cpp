// An outdated portal suite for the serve tests, installed as bin/qel of a temporary folder and run
// as `qel suite --port P --project-dir D [--version V]`: it listens on P, answers every request
// with 404, registers itself as the suite of D (with version V, or none), prints "ready" and
// serves until a signal ends it.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "qel/cli/hostroll.hpp"
#include "qel/core/http.hpp"
#include "qel/core/paths.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  int port = 0;
  std::string project_dir;
  std::optional<std::string> version;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--port") port = std::stoi(args[i + 1]);
    if (args[i] == "--project-dir") project_dir = args[i + 1];
    if (args[i] == "--version") version = args[i + 1];
  }
  qel::http::Server server("127.0.0.1", port,
                           [](qel::http::Request&, qel::http::Response& res) { res.send_error(404); });
  const std::string abs = qel::paths::abspath(project_dir);
  qel::cli::hostroll::register_(server.server_address().second, qel::paths::basename(abs), "suite", abs, version);
  std::printf("ready\n");
  std::fflush(stdout);
  server.serve_forever();
}
