// What the HTTP server's files share (http_server.cpp, http_connection.cpp, http_loop.cpp): the
// server's state, one connection, and the hand-over between the accept loop, the event loop that
// reads requests and the workers that run the handler. Private to qel_core.
//
// Threads: serve_forever accepts; one event loop per server reads every connection's request
// (head and body) without blocking and writes the answers it gives itself (the error answers of
// the protocol, a 408 for a body past its time); a complete request goes to a worker, which runs
// the handler, then gives the connection back to the loop with whatever of the answer the socket
// has not taken yet (a text, a file, a source), which the loop writes as the client takes it. So a
// client that sends slowly, never finishes, reads slowly or never reads costs a descriptor and a
// buffer, never a thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/core/http.hpp"
#include "qel/core/http_detail.hpp"

namespace qel::http {

// Writing the answer failed: the client has gone, nothing more can reach it.
struct ClientGone : NetError {
  using NetError::NetError;
};

// One client connection. The event loop owns it; between the hand-over of a complete request and
// its return, only the worker serving it touches it (the queues under Server::Impl::mutex order
// the two).
class Connection {
 public:
  Connection(Server::Impl* server, int fd, std::string peer, int peer_port, double opened_at);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Request side, set by the loop once the head came whole; the body came whole before a worker
  // sees the request.
  std::string method, target, version;
  Headers headers;
  std::string body;
  std::size_t body_pos = 0;  // how much of `body` the handler has read
  const std::string& peer_address() const { return peer_; }
  int peer_port() const { return peer_port_; }
  std::optional<unsigned long long> content_length() const;
  bool has_body() const;
  bool body_done() const { return body_pos >= body.size(); }
  std::string read_body_some(std::size_t max);

  // Response side.
  void send_response(int status, std::string_view reason);
  void send_header(std::string_view name, std::string_view value);
  void end_headers();
  void write(std::string_view data);
  void send_body(std::string data);
  void send_file(int fd, std::uint64_t offset, std::uint64_t length);
  void send_stream(std::unique_ptr<BodySource> source);
  void send_error(int status, std::string_view message);
  int status = 0;
  bool started = false;
  bool headers_sent = false;
  bool close = false;
  std::string head_block;

  // On a worker: runs the handler on the complete request and its answer's end, and sets `keep`.
  void serve();
  // Whether the connection waits for another request after the answer `serve` wrote.
  bool keep = false;

  // What the loop keeps of the connection.
  enum class Phase {
    Waiting,    // for the first byte of a request (idle)
    Head,       // reading a request head
    Body,       // reading a request body
    Worker,     // the request is queued for a worker or with one
    Sending,    // writing the rest of a worker's answer (`out`, the file, the source)
    Answering,  // writing an answer of the loop's own
    Lingering,  // answered before the body came whole: reading and dropping the rest
  };
  Phase phase = Phase::Waiting;
  int fd() const { return stream_.fd(); }
  double opened_at() const { return opened_at_; }
  bool first = true;          // the connection's first request
  std::optional<double> due;  // when the phase ends (process clock); none: never
  std::uint32_t events = 0;   // what the loop's epoll watches now
  bool registered = false;    // whether the socket is in the loop's epoll set
  std::unique_ptr<detail::OrderedParser<true>> parser;
  detail::beast::flat_buffer buffer;
  // Answers written by the loop: `send_all` appends to `out`, which the loop sends as the socket
  // takes it. On a worker, `out` holds what the socket has not taken yet of what was sent before
  // (an interim "100 Continue" the loop left, a head block), sent ahead of anything later.
  bool queue_out = false;
  std::string out;
  std::size_t out_pos = 0;  // Phase::Sending: how much of `out` has gone
  // The rest of a worker's answer that the loop writes after `out` (Phase::Sending): a file's
  // bytes, then a source's. `handed_over`: the handler gave the body away, nothing more is written.
  int file_fd = -1;
  std::uint64_t file_offset = 0;
  std::uint64_t file_left = 0;
  std::unique_ptr<BodySource> source;
  bool handed_over = false;
  bool source_waits = false;        // the loop waits for the source's descriptor
  std::uint32_t source_events = 0;  // what the loop's epoll watches of it (0: not registered)
  // Whether the loop has something of a worker's answer left to write.
  bool sending() const { return !out.empty() || file_left > 0 || source != nullptr; }
  // Drops what is left of the answer (the file closed, the source ended).
  void drop_answer();
  // After the loop's own answer: whether to read and drop the rest of the request before closing.
  bool drain_after = false;
  // A worker's write that the socket does not take: the worker asks the loop to watch the socket
  // for room and waits for its word, room or the server's idle time run out (Server::Impl::mutex).
  enum class WriteWait { None, Asked, Room, TimedOut };
  WriteWait write_wait = WriteWait::None;
  std::condition_variable write_cv;
  bool watching_write = false;  // the loop's side: the socket is watched for that write
  bool gone = false;            // the worker's side: a write failed, nothing more is sent
  // Starts the next request: a new parser, the request and answer fields cleared.
  void reset_request();

 private:
  void log(const std::string& line) const;
  std::string request_line() const { return method + " " + target + " " + version; }
  // Sends `data` after whatever `out` holds. With `may_wait`, waits while the socket takes none
  // (Server::Impl::wait_for_room); without, keeps in `out` what the socket does not take now.
  void send_all(std::string_view data, bool may_wait = true);
  // Sends what the socket takes of `data` and answers how much; with `may_wait` all of it, waiting
  // for room. Throws ClientGone when the client has gone (or took nothing for the idle time).
  std::size_t send_now(std::string_view data, bool may_wait = false);
  // Marks the client gone; the failure to throw.
  ClientGone give_up(const std::string& why, int err);
  // The header block ended, and the body handed to the loop from here on.
  void hand_over();

  Server::Impl* server_;
  detail::FdStream stream_;
  std::string peer_;
  int peer_port_;
  double opened_at_;  // when the connection was accepted (process clock)
};

struct Server::Impl {
  Handler handler;
  ServerOptions options;
  int listen_fd = -1;
  int wake_rd = -1;  // wakes the accept loop
  int wake_wr = -1;
  int loop_wake = -1;  // an eventfd that wakes the event loop
  std::string bound_host;
  int bound_port = 0;

  mutable std::mutex mutex;
  std::condition_variable cv;
  bool serving = false;
  bool stopped = false;
  // A served connection: whether it waits for a request (from its accept, or from the end of an
  // answer until the first byte of the next head), when it turned idle (an order, so that the one
  // idle longest is known), and whether it was closed to make room.
  struct Conn {
    bool idle = true;
    std::uint64_t idle_order = 0;
    bool evicted = false;
  };
  std::map<int, Conn> connections;
  std::uint64_t idle_turns = 0;
  // The accept loop waits for room: a connection that ends or turns idle wakes it.
  bool wants_room = false;

  // The event loop runs from the first serve_forever until the server is stopped and its last
  // connection closed.
  bool loop_running = false;
  // The loop's and the workers' threads not yet past their last use of this server: the server's
  // end waits for them, so none is still running when the process exits.
  std::size_t threads_live = 0;
  // Accepted connections the loop has yet to take up.
  struct Accepted {
    int fd;
    std::string peer;
    int peer_port;
    double opened_at;
  };
  std::vector<Accepted> accepted;
  // Complete requests waiting for a worker, connections whose answer a worker has finished, and
  // those whose worker waits for room to write.
  std::deque<Connection*> ready;
  std::vector<Connection*> returned;
  std::vector<Connection*> stalled;
  std::condition_variable work_cv;
  std::size_t workers = 0;       // worker threads alive
  std::size_t idle_workers = 0;  // of them, waiting for a request
  bool workers_quit = false;

  ~Impl();
  void wake_locked();
  void wake_loop() const;
  bool set_idle_locked(int fd, bool idle);
  static bool evictable(int fd, const Conn& c);
  bool evict_idle_locked();
  // On the worker serving `c`, whose socket takes no more now: waits until it does (true), or
  // until the answer has made no progress for the idle time or the connection was cut (false).
  bool wait_for_room(Connection& c);
  void close_listener();
  void log(const std::string& line) const;
};

namespace detail {

// How long an answer that ends a connection before its request body came whole keeps reading and
// dropping what the client still sends, so that the client, still sending, gets to read the
// answer instead of a reset.
constexpr std::chrono::milliseconds LINGER{5000};

// Starts the event loop of `impl` on a thread of its own (once; under impl->mutex). Throws
// std::system_error when no thread can start.
void start_loop_locked(const std::shared_ptr<Server::Impl>& impl);
// Under impl->mutex: a request is ready for a worker; starts one when none is free and the limit
// allows.
void hand_to_worker_locked(const std::shared_ptr<Server::Impl>& impl, Connection* conn);

}  // namespace detail

}  // namespace qel::http
