#include "qel/core/http.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "core/http_test_support.hpp"
#include "qel/core/threads.hpp"
#include "support/testing.hpp"

using namespace std::chrono_literals;
using namespace http_test;

TEST(Http, KeepAliveServesSeveralRequestsOnOneConnection) {
  std::atomic<int> calls{0};
  std::mutex m;
  std::set<int> peer_ports;
  Running srv([&](http::Request& req, http::Response& res) {
    {
      std::lock_guard lock(m);
      peer_ports.insert(req.peer_port());
    }
    ++calls;
    answer(res, 200, req.method() + " " + req.target() + " from " + req.peer_address());
  });
  http::Client client("127.0.0.1", srv.port(), 5s);
  for (int i = 0; i < 3; ++i) {
    client.send_request("GET", "/a?x=" + std::to_string(i), {});
    auto head = client.read_head();
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.reason, "OK");
    EXPECT_TRUE(head.keep_alive);
    EXPECT_EQ(client.read_body(), "GET /a?x=" + std::to_string(i) + " from 127.0.0.1");
  }
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(peer_ports.size(), 1u);
  EXPECT_EQ(srv.server.server_address().first, "127.0.0.1");
  EXPECT_NE(srv.port(), 0);
}

TEST(Http, HeaderOrderAndRepeatsTravelBothWays) {
  Running srv([&](http::Request& req, http::Response& res) {
    std::string seen;
    for (const auto& h : req.headers()) seen += h.name + "=" + h.value + ";";
    answer(res, 200, seen, {{"Set-Cookie", "a=1"}, {"X-Mid", "m"}, {"Set-Cookie", "b=2"}, {"x-lower", "l"}});
  });
  auto r = http::fetch("127.0.0.1", srv.port(), "GET", "/",
                       {{"Host", "localhost:1"}, {"X-B", "1"}, {"x-a", "2"}, {"X-B", "3"}});
  EXPECT_EQ(r.body, "Host=localhost:1;X-B=1;x-a=2;X-B=3;");
  ASSERT_GE(r.head.headers.size(), 4u);
  EXPECT_EQ(r.head.headers[0].name, "Set-Cookie");
  EXPECT_EQ(r.head.headers[1].name, "X-Mid");
  EXPECT_EQ(r.head.headers[3].name, "x-lower");
  EXPECT_EQ(http::find_headers(r.head.headers, "set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
}

TEST(Http, ChunkedAndCloseDelimitedBodies) {
  Running srv([&](http::Request& req, http::Response& res) {
    if (req.target() == "/chunked") {
      res.send_response(200);
      res.send_header("Transfer-Encoding", "chunked");
      res.end_headers();
      res.write("5\r\nhello\r\n");
      res.write("6\r\n world\r\n0\r\n\r\n");
    } else if (req.target() == "/close") {
      res.send_response(200);
      res.send_header("Connection", "close");
      res.end_headers();
      res.write("until ");
      res.write("the end");
    } else {  // echo a request body, chunked or not
      std::string body = req.read_body();
      answer(res, 200, body);
    }
  });
  auto chunked = http::fetch("127.0.0.1", srv.port(), "GET", "/chunked");
  EXPECT_TRUE(chunked.head.chunked);
  EXPECT_EQ(chunked.body, "hello world");

  auto closed = http::fetch("127.0.0.1", srv.port(), "GET", "/close");
  EXPECT_FALSE(closed.head.content_length.has_value());
  EXPECT_FALSE(closed.head.keep_alive);
  EXPECT_EQ(closed.body, "until the end");

  http::Client client("127.0.0.1", srv.port(), 5s);
  client.send_request("POST", "/echo", {{"Transfer-Encoding", "chunked"}});
  client.write_raw("3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n");
  auto head = client.read_head();
  EXPECT_EQ(client.read_body(), "abcdefg");
  EXPECT_TRUE(head.keep_alive);
}

TEST(Http, SlowStreamArrivesPieceByPieceBeforeItEnds) {
  Gate first_seen;
  Running srv([&](http::Request&, http::Response& res) {
    res.send_response(200);
    res.send_header("Connection", "close");
    res.end_headers();
    res.write("first");
    first_seen.wait();  // the client must have this piece while the answer is still open
    res.write("second");
  });
  http::Client client("127.0.0.1", srv.port(), 5s);
  client.send_request("GET", "/", {});
  client.read_head();
  EXPECT_EQ(client.read_some(), "first");
  first_seen.open();
  EXPECT_EQ(client.read_body(), "second");
}

TEST(Http, OtherMethodsGetTheStandard501Answer) {
  std::atomic<int> calls{0};
  std::vector<std::string> log;
  std::mutex m;
  http::ServerOptions opts;
  opts.log = [&](const std::string& line) {
    std::lock_guard lock(m);
    log.push_back(line);
  };
  Running srv(
      [&](http::Request&, http::Response& res) {
        ++calls;
        answer(res, 200, "x");
      },
      opts);
  for (const char* method : {"HEAD", "OPTIONS", "TRACE"}) {
    http::Client client("127.0.0.1", srv.port(), 5s);
    client.send_request(method, "/", {});
    auto head = client.read_head();
    EXPECT_EQ(head.status, 501) << method;
    EXPECT_EQ(head.reason, "Not Implemented");
    EXPECT_EQ(http::find_header(head.headers, "Connection"), "close");
    EXPECT_FALSE(head.keep_alive);
  }
  EXPECT_EQ(calls, 0);
  auto r = http::fetch("127.0.0.1", srv.port(), "OPTIONS", "/");
  EXPECT_NE(r.body.find("Error code: 501"), std::string::npos);
  EXPECT_NE(r.body.find("Unsupported method (&#x27;OPTIONS&#x27;)"), std::string::npos);
  std::lock_guard lock(m);
  EXPECT_NE(std::find(log.begin(), log.end(), "code 501, message Unsupported method ('HEAD')"), log.end());
}

TEST(Http, BodyLimitsAndUnreadBodiesCloseTheConnection) {
  http::ServerOptions opts;
  opts.max_body = 10;
  Running srv(
      [&](http::Request& req, http::Response& res) {
        if (req.target() == "/read") {
          auto body = req.read_body();
          answer(res, 200, body);
        } else {
          answer(res, 403, "no");  // leaves the body unread
        }
      },
      opts);
  struct Case {
    std::string raw;
    int status;
    bool keep_alive;
  };
  const std::vector<Case> cases = {
      {"POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 200, true},
      {"POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nhello world", 413, false},
      {"POST /read HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "6\r\nhello \r\n5\r\nworld\r\n0\r\n\r\n",
       413, false},
      {"POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n", 400, false},
      {"POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: -3\r\n\r\n", 400, false},
      {"POST /other HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 403, false},
      {"GET /other HTTP/1.1\r\nHost: x\r\n\r\n", 403, true},
  };
  for (const auto& c : cases) {
    http::Client client("127.0.0.1", srv.port(), 5s);
    client.write_raw(c.raw);
    auto head = client.read_head();
    EXPECT_EQ(head.status, c.status) << c.raw;
    EXPECT_EQ(head.keep_alive, c.keep_alive) << c.raw;
    client.read_body();
  }
}

TEST(Http, TimeOutsOnEveryOperation) {
  Gate release;
  Running srv([&](http::Request&, http::Response& res) {
    release.wait();
    answer(res, 200, "late");
  });
  {
    http::Client client("127.0.0.1", srv.port(), 5s);
    client.set_timeout(100ms);
    client.send_request("GET", "/", {});
    try {
      client.read_head();
      FAIL() << "no time-out";
    } catch (const http::NetError& e) {
      EXPECT_EQ(e.err, ETIMEDOUT);
      EXPECT_STREQ(e.what(), "timed out");
    }
  }
  release.open();
  // Nothing listens on a port the server just gave back.
  int free_port;
  {
    http::Server probe_server("127.0.0.1", 0, [](http::Request&, http::Response&) {});
    free_port = probe_server.server_address().second;
  }
  EXPECT_FALSE(http::probe("127.0.0.1", free_port, 200ms));
  EXPECT_TRUE(http::probe("127.0.0.1", srv.port(), 200ms));
  try {
    http::Client refused("127.0.0.1", free_port, 1s);
    FAIL() << "connected";
  } catch (const http::NetError& e) {
    EXPECT_EQ(e.err, ECONNREFUSED);
  }
}

TEST(Http, ConnectionsAreServedConcurrently) {
  constexpr int N = 6;
  std::latch all_in(N);
  Running srv([&](http::Request& req, http::Response& res) {
    all_in.count_down();
    all_in.wait();  // only returns when every connection is inside the handler at once
    answer(res, 200, req.target());
  });
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < N; ++i) {
    clients.emplace_back([&, i] {
      auto r = http::fetch("127.0.0.1", srv.port(), "GET", "/" + std::to_string(i), {}, {}, 10s);
      if (r.head.status == 200 && r.body == "/" + std::to_string(i)) ++ok;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok, N);
}

TEST(Http, ShutdownStopsServingAndReturnsAtOnceWhenNeverServed) {
  {
    http::Server idle("127.0.0.1", 0, [](http::Request&, http::Response&) {});
    idle.shutdown();       // never served: must not wait
    idle.serve_forever();  // after shutdown: returns at once
  }
  auto server = std::make_unique<http::Server>("127.0.0.1", 0,
                                               [](http::Request&, http::Response& res) { answer(res, 200, "up"); });
  const int port = server->server_address().second;
  std::thread t([&] { server->serve_forever(); });
  EXPECT_EQ(http::fetch("127.0.0.1", port, "GET", "/").body, "up");
  server->shutdown();
  t.join();
  EXPECT_FALSE(http::probe("127.0.0.1", port, 200ms));
}

TEST(Http, BindingAHeldPortFails) {
  http::Server first("127.0.0.1", 0, [](http::Request&, http::Response&) {});
  try {
    http::Server second("127.0.0.1", first.server_address().second, [](http::Request&, http::Response&) {});
    FAIL() << "bound twice";
  } catch (const http::NetError& e) {
    EXPECT_EQ(e.err, EADDRINUSE);
    EXPECT_STREQ(e.what(), "Address already in use");
  }
}

TEST(Http, HandlerFailureBeforeTheAnswerGives500) {
  Running srv([&](http::Request& req, http::Response& res) {
    if (req.target() == "/late") {
      res.send_response(200);
      res.send_header("Connection", "close");
      res.end_headers();
      res.write("partial");
    }
    throw std::runtime_error("boom");
  });
  auto early = http::fetch("127.0.0.1", srv.port(), "GET", "/early");
  EXPECT_EQ(early.head.status, 500);
  auto late = http::fetch("127.0.0.1", srv.port(), "GET", "/late");
  EXPECT_EQ(late.head.status, 200);
  EXPECT_EQ(late.body, "partial");
}

// Slow requests and idle connections are closed on the process clock: a head that is not complete
// 10 s after the connection opened (a client sending one byte a second), a connection idle for
// 60 s between requests, and a later request whose head has not come whole 10 s after its first
// byte.
TEST(Http, SlowHeadsAndIdleConnectionsAreClosedOnTheClock) {
  auto clock = std::make_shared<qel::threads::ManualClock>();
  qel::threads::ScopedClock scoped(clock);
  Running srv([](http::Request& req, http::Response& res) { answer(res, 200, req.target()); });
  // Moves the clock once the server's time-out `after` seconds from now is armed: an advance
  // before the server got there would start its time-out late and prove nothing.
  auto advance_armed = [&](double after, double seconds) {
    ASSERT_TRUE(clock->wait_for_sleeper_until(clock->now() + after, 60s)) << "no time-out " << after << " s ahead";
    clock->advance(qel::threads::Duration(seconds));
  };

  http::Client slow("127.0.0.1", srv.port(), 10s);
  const std::string head = "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int second = 0; second < 9; ++second) {
    slow.write_raw(head.substr(second, 1));
    advance_armed(10 - second, 1);  // timed from the start, not from the last byte
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(srv.server.open_connections(), 1u);
  advance_armed(1, 1);
  EXPECT_TRUE(soon([&] { return srv.server.open_connections() == 0; }));
  slow.set_timeout(5s);
  EXPECT_TRUE(closed_by_server(slow));

  // Idle between requests: 59 s is fine, 60 s closes.
  http::Client idle("127.0.0.1", srv.port(), 10s);
  idle.send_request("GET", "/one", {});
  EXPECT_EQ(idle.read_head().status, 200);
  EXPECT_EQ(idle.read_body(), "/one");
  advance_armed(60, 59);
  idle.send_request("GET", "/two", {});
  EXPECT_EQ(idle.read_head().status, 200);
  EXPECT_EQ(idle.read_body(), "/two");
  // A later head is timed from its first byte: 9 s of a trickle is fine.
  idle.write_raw("GET /three HTTP/1.1\r\n");
  advance_armed(10, 9);
  idle.write_raw("Host: x\r\n\r\n");
  EXPECT_EQ(idle.read_head().status, 200);
  EXPECT_EQ(idle.read_body(), "/three");
  advance_armed(60, 60);
  EXPECT_TRUE(soon([&] { return srv.server.open_connections() == 0; }));
  EXPECT_TRUE(closed_by_server(idle));
}

// Clients that never finish their requests (a head cut short, a body that stops coming) hold every
// connection the server may keep: 10 s after each began, a head is closed, a body answered 408, and
// the client waiting in the backlog is answered. A handler's own work after the request came whole
// is never timed.
TEST(Http, ClientsThatNeverFinishTheirRequestsAreClosedAndOthersAnswered) {
  auto clock = std::make_shared<qel::threads::ManualClock>();
  qel::threads::ScopedClock scoped(clock);
  http::ServerOptions opts;
  opts.max_connections = 3;
  Gate working;
  Gate release;
  std::atomic<int> calls{0};
  Running srv(
      [&](http::Request& req, http::Response& res) {
        ++calls;
        const std::string body = req.read_body();
        if (req.target() == "/work") {
          working.open();
          release.wait();
        }
        answer(res, 200, req.target() + ":" + body);
      },
      opts);

  std::vector<std::unique_ptr<http::Client>> stuck;
  for (const std::string raw :
       {"GET /a HTTP/1.1\r\nHo", "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nab", "GET /c HTTP/1.1\r\n"}) {
    stuck.push_back(std::make_unique<http::Client>("127.0.0.1", srv.port(), 30s));
    stuck.back()->write_raw(raw);
  }
  // Accepted: each one's request is due 10 s from now.
  ASSERT_TRUE(soon([&] { return srv.server.open_connections() == 3; }));
  ASSERT_TRUE(clock->wait_for_sleeper_until(clock->now() + 10, 60s));
  // Every connection is taken by a client still sending: the next one waits in the backlog.
  auto waiting = std::async(std::launch::async,
                            [&] { return http::fetch("127.0.0.1", srv.port(), "GET", "/next", {}, {}, 30s).body; });
  clock->advance(qel::threads::Duration(9.5));
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(srv.server.open_connections(), 3u);
  clock->advance(qel::threads::Duration(0.5));
  EXPECT_EQ(waiting.get(), "/next:");
  for (std::size_t i = 0; i < stuck.size(); ++i) {
    stuck[i]->set_timeout(5s);
    if (i == 1) {
      EXPECT_EQ(stuck[i]->read_head().status, 408);
    } else {
      EXPECT_TRUE(closed_by_server(*stuck[i])) << i;
    }
  }
  EXPECT_EQ(calls, 1);  // the unfinished requests never reached the handler

  // A request that came whole in time is answered however long its handler works.
  auto worked = std::async(std::launch::async,
                           [&] { return http::fetch("127.0.0.1", srv.port(), "POST", "/work", {}, "body", 30s).body; });
  working.wait();
  clock->advance(qel::threads::Duration(60));
  release.open();
  EXPECT_EQ(worked.get(), "/work:body");
}

// A body that trickles past its time is answered 408 (the standard error answer, then the end of
// the connection), whether it is the connection's first request (timed from the accept) or a later
// one (timed from its first byte), and whether the client asked for "100 Continue" first. The
// handler never sees such a request.
TEST(Http, ABodyThatTricklesPastItsTimeIsAnswered408) {
  auto clock = std::make_shared<qel::threads::ManualClock>();
  qel::threads::ScopedClock scoped(clock);
  std::atomic<int> bodies{0};
  Running srv([&](http::Request& req, http::Response& res) {
    if (req.has_body()) ++bodies;
    answer(res, 200, req.read_body());
  });
  struct Case {
    const char* name;
    bool later;  // after a first request on the same connection
    bool expect_continue;
  };
  for (const Case& c : {Case{"first", false, false}, Case{"later", true, false}, Case{"100-continue", false, true}}) {
    http::Client client("127.0.0.1", srv.port(), 10s);
    if (c.later) {
      client.send_request("GET", "/first", {});
      ASSERT_EQ(client.read_head().status, 200) << c.name;
      client.read_body();
      clock->advance(qel::threads::Duration(30));  // idle time does not count against the next request
    }
    const double started = clock->now();
    client.write_raw(std::string("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n") +
                     (c.expect_continue ? "Expect: 100-continue\r\n" : "") + "\r\n");
    for (int second = 0; second < 9; ++second) {
      client.write_raw("x");
      ASSERT_TRUE(clock->wait_for_sleeper_until(started + 10, 60s)) << c.name << " at " << second;
      clock->advance(qel::threads::Duration(1));
    }
    client.write_raw("x");
    ASSERT_TRUE(clock->wait_for_sleeper_until(started + 10, 60s)) << c.name;
    clock->advance(qel::threads::Duration(1));
    auto head = client.read_head();
    EXPECT_EQ(head.status, 408) << c.name;
    EXPECT_FALSE(head.keep_alive) << c.name;
    const std::string page = client.read_body();
    EXPECT_NE(page.find("Error code: 408"), std::string::npos) << page;
    EXPECT_NE(page.find("request body not received in time"), std::string::npos) << page;
  }
  EXPECT_EQ(bodies, 0);
  EXPECT_TRUE(soon([&] { return srv.server.open_connections() == 0; }));
}

// A thousand clients that never finish their requests (silent, a head cut short, a head trickling a
// byte at a time, a body that stops coming) hold no worker: with two workers, complete requests are
// answered while all of them stay open. At their time, the heads are closed in silence and the
// bodies answered 408, all at once.
TEST(Http, AThousandSlowClientsLeaveCompleteRequestsAnswered) {
  constexpr int SLOW = 1000;
  if (auto why = qel::testing::too_few_descriptors(2 * SLOW + 256, "a thousand loopback clients and their server");
      !why.empty())
    GTEST_SKIP() << why;
  auto clock = std::make_shared<qel::threads::ManualClock>();
  qel::threads::ScopedClock scoped(clock);
  http::ServerOptions opts;
  opts.max_workers = 2;
  std::atomic<int> calls{0};
  Running srv(
      [&](http::Request& req, http::Response& res) {
        ++calls;
        answer(res, 200, req.target() + ":" + req.read_body());
      },
      opts);
  qel::testing::SlowClients slow(srv.port(), SLOW);
  ASSERT_TRUE(soon([&] { return srv.server.open_connections() == SLOW; }));
  for (int round = 0; round < 3; ++round) {
    slow.trickle();
    // Generous: an answer that comes at all while they stay open is what counts here.
    EXPECT_EQ(http::fetch("127.0.0.1", srv.port(), "GET", "/probe", {}, {}, 60s).body, "/probe:") << round;
    EXPECT_EQ(http::fetch("127.0.0.1", srv.port(), "POST", "/probe", {}, "b", 60s).body, "/probe:b") << round;
  }
  EXPECT_EQ(slow.still_open(), static_cast<std::size_t>(SLOW));
  EXPECT_EQ(calls, 6);

  ASSERT_TRUE(clock->wait_for_sleeper_until(10, 60s));
  clock->advance(qel::threads::Duration(10));
  using Kind = qel::testing::SlowClients::Kind;
  for (const auto& got : slow.answers(Kind::CutBody))
    EXPECT_EQ(got.rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u) << got;
  for (Kind kind : {Kind::Silent, Kind::CutHead, Kind::Trickle})
    for (const auto& got : slow.answers(kind)) EXPECT_EQ(got, "");
  EXPECT_EQ(slow.still_open(), 0u);
  EXPECT_EQ(calls, 6);
}

// At most max_connections are served. A client beyond them takes the place of the connection idle
// longest; when every served connection is busy it waits in the backlog until one ends.
TEST(Http, ConnectionLimitMakesRoomFromIdleConnections) {
  http::ServerOptions opts;
  opts.max_connections = 2;
  Gate release;
  std::atomic<int> inside{0};
  Running srv(
      [&](http::Request& req, http::Response& res) {
        if (req.target() == "/wait") {
          ++inside;
          release.wait();
        }
        answer(res, 200, req.target());
      },
      opts);
  http::Client first("127.0.0.1", srv.port(), 10s);
  ASSERT_TRUE(soon([&] { return srv.server.open_connections() == 1; }));
  http::Client second("127.0.0.1", srv.port(), 10s);
  ASSERT_TRUE(soon([&] { return srv.server.open_connections() == 2; }));
  auto third = http::fetch("127.0.0.1", srv.port(), "GET", "/third", {}, {}, 10s);
  EXPECT_EQ(third.body, "/third");
  EXPECT_TRUE(closed_by_server(first));  // the longest idle gave way
  second.send_request("GET", "/still", {});
  EXPECT_EQ(second.read_head().status, 200);
  EXPECT_EQ(second.read_body(), "/still");

  // Two busy connections: a third waits until one of them ends.
  auto busy = [&] {
    return std::async(std::launch::async,
                      [&] { return http::fetch("127.0.0.1", srv.port(), "GET", "/wait", {}, {}, 10s).body; });
  };
  second.close();
  ASSERT_TRUE(soon([&] { return srv.server.open_connections() == 0; }));
  auto a = busy();
  auto b = busy();
  ASSERT_TRUE(soon([&] { return inside == 2; }));
  auto waiting = std::async(std::launch::async,
                            [&] { return http::fetch("127.0.0.1", srv.port(), "GET", "/after", {}, {}, 10s).body; });
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(srv.server.open_connections(), 2u);
  release.open();
  EXPECT_EQ(a.get(), "/wait");
  EXPECT_EQ(b.get(), "/wait");
  EXPECT_EQ(waiting.get(), "/after");
}

// Two Host headers are refused: a proxy and the app behind it could each believe another one.
// A refusal given before a large body came still reaches a client that is still sending it. The
// clock stands still: the time a loaded machine takes to move the body is not what is tested.
TEST(Http, TwoHostHeadersAndAnAnswerBeforeTheBody) {
  auto clock = std::make_shared<qel::threads::ManualClock>();
  qel::threads::ScopedClock scoped(clock);
  http::ServerOptions opts;
  opts.max_body = 1 << 20;
  Running srv([](http::Request&, http::Response& res) { answer(res, 200, "unseen"); }, opts);
  http::Client twice("127.0.0.1", srv.port(), 5s);
  twice.write_raw("GET / HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n");
  auto head = twice.read_head();
  EXPECT_EQ(head.status, 400);
  EXPECT_FALSE(head.keep_alive);

  http::Client big("127.0.0.1", srv.port(), 10s);
  big.send_request("POST", "/upload", {}, std::string(32 << 20, 'x'));
  head = big.read_head();
  EXPECT_EQ(head.status, 413);
  EXPECT_FALSE(head.keep_alive);
  EXPECT_NE(big.read_body().find("Error code: 413"), std::string::npos);
}
