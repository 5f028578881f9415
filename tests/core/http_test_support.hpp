// What the HTTP server's tests share: a server serving on a thread of its own, a gate, a small
// answer, and a poll for a state that changes on another thread of the server.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "qel/core/http.hpp"

namespace http_test {

using namespace std::chrono_literals;
namespace http = qel::http;

// A server on 127.0.0.1 serving on a thread of its own for the test's lifetime.
class Running {
 public:
  explicit Running(http::Handler handler, http::ServerOptions options = {})
      : server("127.0.0.1", 0, std::move(handler), std::move(options)), thread([this] { server.serve_forever(); }) {}
  ~Running() {
    server.shutdown();
    thread.join();
    server.close_connections();
  }
  int port() const { return server.server_address().second; }
  http::Server server;
  std::thread thread;
};

// A one-shot gate: wait() blocks until open().
class Gate {
 public:
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

inline void answer(http::Response& res, int status, const std::string& body, const http::Headers& extra = {}) {
  res.send_response(status);
  for (const auto& h : extra) res.send_header(h.name, h.value);
  res.send_header("Content-Length", std::to_string(body.size()));
  res.end_headers();
  res.write(body);
}

// Polls `ready` every 2 ms for up to 10 s: for a state that changes on another thread of the server.
inline bool soon(const std::function<bool()>& ready) {
  for (int i = 0; i < 5000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return ready();
}

// Whether the server has closed this client's connection (an answer head cannot be read).
inline bool closed_by_server(http::Client& c) {
  try {
    c.read_head();
    return false;
  } catch (const std::exception&) {
    return true;
  }
}

}  // namespace http_test
