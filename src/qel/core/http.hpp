// HTTP/1.1 server and client over Boost.Beast's parsers, for the portal and its tests.
//
// Server: bound and listening once constructed; one event loop reads every connection's request,
// head and body, as its bytes come, and hands a complete request to a worker thread that runs the
// handler, so that clients sending slowly (or never finishing) hold no thread; a bounded number of
// connections and of workers (ServerOptions); time-outs for slow requests and idle connections,
// a body that has not come whole in time answered 408; keep-alive; two Host headers are refused
// with 400; a refusal sent before the request body came whole drains it before closing, so the
// client reads the answer rather than a reset;
// the handler reads the request body (already received whole) and writes the status line, the
// headers (in its own order, repeats allowed) and the body itself, each body write flushed to the
// socket at once so that slow or endless answers reach the client as they come; or it hands the
// body (a text, an open file, a source such as another server's answer) to the event loop, which
// writes it as the client takes it, so that a client that reads slowly or never holds no worker.
//
//   http::Server server("127.0.0.1", 0, [](http::Request& req, http::Response& res) {
//     res.send_response(200);
//     res.send_header("Content-Length", "2");
//     res.end_headers();
//     res.write("ok");
//   });
//   std::thread t([&] { server.serve_forever(); });
//   ...
//   server.shutdown();
//
// Client: one connection, a time-out for every single operation (connect, each read, each
// write), the answer's body read as it arrives: at most one socket read per call, chunked
// transfer decoded.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/core/errors.hpp"

namespace qel::http {

// A socket-level failure (bind, connect, a read or write, a time-out): `err` is the errno value
// (ETIMEDOUT for a time-out, 0 when none applies) and the text the platform's words.
struct NetError : Error {
  NetError(const std::string& what, int err_) : Error(what), err(err_) {}
  int err = 0;
};
// The peer broke the protocol (a malformed status line, header or chunk).
struct ProtocolError : Error {
  using Error::Error;
};

struct Header {
  std::string name;
  std::string value;
};
// In the order they were sent or are to be sent; a name may repeat.
using Headers = std::vector<Header>;

// Case-insensitive ASCII comparison of header names.
bool iequals(std::string_view a, std::string_view b);
// The value of the first header called `name`, or nullopt.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);
// Every value of the headers called `name`, in order.
std::vector<std::string> find_headers(const Headers& headers, std::string_view name);

// The standard reason phrase of a status code ("Not Found"); "" for an unknown code.
std::string reason_phrase(int status);

// ----------------------------------------------------------------------------------------------
// Server

class Connection;

// The request being served. Valid during the handler call only.
class Request {
 public:
  const std::string& method() const;
  // The request target as the client sent it: path and query.
  const std::string& target() const;
  // "HTTP/1.1"
  const std::string& version() const;
  const Headers& headers() const;
  std::optional<std::string> header(std::string_view name) const;
  // The client's address ("127.0.0.1", "::1"; an IPv4 client of a dual-stack socket as IPv4).
  const std::string& peer_address() const;
  int peer_port() const;

  // Whether the request announced a body: chunked, or a Content-Length above 0.
  bool has_body() const;
  // The request's Content-Length as sent, or nullopt.
  std::optional<unsigned long long> content_length() const;
  // Reads (the rest of) the body, chunked transfer decoded. The server has received it whole
  // before the handler runs: a body over the server's limit (413), one that has not come whole by
  // the request's time-out (408) or a broken one (400) is answered without the handler.
  std::string read_body();
  // Reads up to `max` bytes of the body; "" at its end.
  std::string read_body_some(std::size_t max = 65536);
  // Whether the handler has read the whole body (true at once for a request without a body).
  bool body_done() const;

  // A handler may throw these for a body it refuses (answered 413 and 408).
  struct BodyTooLarge : Error {
    using Error::Error;
  };
  struct TimedOut : ProtocolError {
    using ProtocolError::ProtocolError;
  };

 private:
  friend class Connection;
  explicit Request(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

// A body that the server's event loop writes as the client takes it (Response::send_stream): the
// loop asks it for more once the client has taken what came before, and waits for its descriptor
// to turn readable when nothing has come yet. Used by the loop's thread alone once handed over.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The descriptor the loop waits on (readable) while read() has nothing yet.
  virtual int fd() const = 0;
  // Up to `max` bytes into `out`, answering their count: 0 at the body's end, or, with `again`
  // set, when nothing has come yet. Throws when the body cannot be read (the answer is cut off
  // there).
  virtual std::size_t read(char* out, std::size_t max, bool& again) = 0;
  // How long (on the process clock) the loop waits for the next bytes before it cuts the answer
  // off; none: as long as the client stays.
  virtual std::optional<std::chrono::milliseconds> stall_limit() const { return std::nullopt; }
  // Told once when the answer is cut off before the body's end: the source failed or stalled, or
  // the client went away or took nothing for the server's idle time. Must not throw.
  virtual void cut_off(const std::string& why) noexcept { (void)why; }
};

// The answer being written. The handler writes the status line, its headers, then the body.
class Response {
 public:
  // Starts the answer: the status line, with `reason` or the standard phrase.
  void send_response(int status, std::string_view reason = {});
  void send_header(std::string_view name, std::string_view value);
  // Ends the header block and sends the status line and headers, as far as the socket takes them
  // now (the rest goes before the body). An answer given before the handler read the request body
  // gets "Connection: close" here, and the connection closes after it.
  void end_headers();
  // Writes body bytes and flushes them, waiting while the client takes none (at most the idle
  // time). Throws NetError when the client has gone.
  void write(std::string_view data);
  // The rest of the answer handed to the server's event loop, which writes it as the client takes
  // it: the handler returns, and its worker serves others however slowly the client reads. The
  // header block ends here when it has not. Nothing is written after one of these three.
  //   send_body: a text, kept until the client has taken it.
  //   send_file: `length` bytes of the open file `fd` from `offset`, sent from the file itself
  //     (sendfile), never copied into memory; the descriptor is the answer's from here on, closed
  //     at its end. A file that ends short cuts the answer off.
  //   send_stream: whatever `source` gives, at most 64 KiB held at a time.
  // An answer the client takes nothing of for the idle time is cut off and its connection closed.
  void send_body(std::string body);
  void send_file(int fd, std::uint64_t offset, std::uint64_t length);
  void send_stream(std::unique_ptr<BodySource> source);
  // The standard error answer: status line with the standard reason phrase, "Connection: close",
  // and a small HTML page showing the code and `message` (the phrase when empty).
  void send_error(int status, std::string_view message = {});
  // Closes the connection after this answer (an answer whose end is the end of the connection).
  void close_connection();
  // Whether the status line has been sent (nothing can be taken back after it).
  bool started() const;
  // Whether the headers have been sent.
  bool headers_sent() const;
  int status() const;

 private:
  friend class Connection;
  explicit Response(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

using Handler = std::function<void(Request&, Response&)>;

struct ServerOptions {
  // Methods handed to the handler; any other gets the 501 error answer.
  std::vector<std::string> methods = {"GET", "POST", "PUT", "PATCH", "DELETE"};
  // A request body larger than this is refused with 413 (and the connection closed).
  unsigned long long max_body = 64ull * 1024 * 1024;
  // Per-request log lines ("\"GET / HTTP/1.1\" 200 -", "code 501, message ..."); none when empty.
  std::function<void(const std::string&)> log;
  // Name of every worker thread (cut to the platform's limit); empty leaves them unnamed.
  std::string thread_name;
  // Time-outs on the process clock (threads::clock()). A request, its head and its body, must have
  // come whole this long after the connection opened (the first request) or after its first byte
  // (a later one), so that clients that never finish sending cannot hold every connection: a head
  // that has not is closed in silence, a body answered 408; the handler's own work is not timed.
  // A connection idle between requests is closed after idle_timeout, and so is one whose client
  // takes none of the handler's answer for that long (the handler's write fails as the client gone,
  // and its worker is free again; an answer the loop writes is cut off). None waits forever.
  std::optional<std::chrono::milliseconds> request_timeout = std::chrono::seconds(10);
  std::optional<std::chrono::milliseconds> idle_timeout = std::chrono::seconds(60);
  // At most this many connections are open at once, fewer when the descriptors left under the
  // process's limit would not carry that many (its soft limit is raised to the hard one, up to
  // 65,536, when serving starts). Later clients wait in the listen backlog, unless a connection
  // sits idle waiting for a request: the longest idle one is then closed to make room. 0: no limit
  // of our own.
  std::size_t max_connections = 4096;
  // At most this many handlers run at once, each on a worker thread of its own (started when a
  // request comes and none is free, ended after a few seconds without work); a complete request
  // beyond them waits for the next free worker. 0: no limit.
  std::size_t max_workers = 256;
};

class Server {
 public:
  // Binds `host` ("127.0.0.1", "::1", "localhost", "0.0.0.0", ...) and `port` (0: a free one) and
  // listens. Throws NetError ("Address already in use", ...).
  Server(const std::string& host, int port, Handler handler, ServerOptions options = {});
  // Stops serving (as shutdown), closes the listener, and closes the connections still open.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // (host as bound, port actually bound)
  std::pair<std::string, int> server_address() const;
  // Accepts and serves connections on this thread until shutdown(). Returns at once when
  // shutdown() came first.
  void serve_forever();
  // Stops serve_forever and waits until it has returned; returns at once when it never ran.
  // The listener is closed; open connections keep being served until their clients close them.
  void shutdown();
  // Asks serve_forever to stop and returns at once (for a signal thread that must not wait).
  void request_shutdown();
  // Shuts the sockets of the open connections down (a handler running goes on until it returns)
  // and waits up to `wait` for them to be closed. Answers whether they were.
  bool close_connections(std::chrono::milliseconds wait = std::chrono::milliseconds(2000));
  // How many connections are being served now.
  std::size_t open_connections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// ----------------------------------------------------------------------------------------------
// Client

struct ResponseHead {
  int status = 0;
  std::string reason;
  Headers headers;
  // The answer's Content-Length, when it has one.
  std::optional<unsigned long long> content_length;
  bool chunked = false;
  // Whether the server keeps the connection open after this answer.
  bool keep_alive = false;
};

// One client connection. Every operation waits at most `timeout` (connect, each read, each write).
class Client {
 public:
  // Connects to `host`:`port`. Throws NetError ("Connection refused", "timed out", ...).
  Client(const std::string& host, int port, std::chrono::milliseconds timeout);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request: the request line, `headers` in order, then the body. A Host header is added
  // when `headers` has none; a Content-Length when there is a body and none is given.
  void send_request(const std::string& method, const std::string& target, const Headers& headers,
                    std::string_view body = {});
  // Reads the answer's status line and headers (skipping "100 Continue" answers).
  ResponseHead read_head();
  // Reads the next piece of the body, at most `max` bytes and at most one socket read; "" at the
  // end of the body (for an answer without length, when the server closes the connection).
  std::string read_some(std::size_t max = 65536);
  // As read_some into `out`, but never waits: the count of the bytes that have come, 0 with
  // `again` set when none has yet (wait for fd() to turn readable), 0 without it at the body's
  // end. Throws as read_some.
  std::size_t read_now(char* out, std::size_t max, bool& again);
  // The connection's socket.
  int fd() const;
  // The rest of the body.
  std::string read_body();
  // Sends raw bytes as they are (for tests of malformed requests).
  void write_raw(std::string_view bytes);
  void set_timeout(std::chrono::milliseconds timeout);
  void close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

struct FetchResult {
  ResponseHead head;
  std::string body;
};

// One request on a connection of its own, the whole body read.
FetchResult fetch(const std::string& host, int port, const std::string& method, const std::string& target,
                  const Headers& headers = {}, std::string_view body = {},
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Whether something accepts a TCP connection at `host`:`port` within `timeout`. Socket failures
// (refused, unreachable, timed out) give false.
bool probe(const std::string& host, int port, std::chrono::milliseconds timeout);

}  // namespace qel::http
