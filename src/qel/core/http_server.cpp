// The HTTP server: the accept loop, one thread per connection, time-outs and the connection budget.
#include "qel/core/http.hpp"
#include "qel/core/http_detail.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "qel/core/html.hpp"
#include "qel/core/log.hpp"
#include "qel/core/threads.hpp"

namespace qel::http {

using namespace detail;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto l = qel::log::get("qel.core.http");
  return l;
}

bool contains_token(std::string_view value, std::string_view token) {
  // Comma-separated tokens, compared without case ("keep-alive, Close").
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = value.find(',', start);
    if (end == std::string_view::npos) end = value.size();
    std::string_view part = value.substr(start, end - start);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (iequals(part, token)) return true;
    start = end + 1;
  }
  return false;
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

std::string numeric_host(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
    return buf;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr)) {
      in_addr v4;
      std::memcpy(&v4, s6->sin6_addr.s6_addr + 12, 4);
      ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
      return buf;
    }
    ::inet_ntop(AF_INET6, &s6->sin6_addr, buf, sizeof buf);
    return buf;
  }
  return "";
}

int sock_port(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
  if (sa->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
  return 0;
}

// Writing the answer failed: the client has gone, nothing more can reach it.
struct ClientGone : NetError {
  using NetError::NetError;
};

// How long a connection that answered without reading the whole request body keeps draining it
// before it closes, so that the client, still sending, gets to read the answer instead of a reset.
constexpr std::chrono::milliseconds LINGER{5000};

// Connection time-outs: one thread for every server of the process closes (shuts down) the socket
// of a connection whose deadline on the process clock has passed; the connection's own thread,
// blocked on that socket, then ends. It sleeps until the earliest deadline, and without deadlines
// on nothing but its condition, so an idle server costs no CPU. Entries are keyed by descriptor:
// a connection disarms before it closes its socket, so a reused descriptor is never touched.
class Deadlines {
 public:
  // Never destroyed: its thread may outlive every static object.
  static Deadlines& get() {
    static Deadlines* d = new Deadlines;
    return *d;
  }
  void arm(int fd, std::optional<std::chrono::milliseconds> after) {
    if (!after) {
      disarm(fd);
      return;
    }
    arm_at(fd, threads::clock()->now() + std::chrono::duration<double>(*after).count());
  }
  // The same with the instant on the process clock.
  void arm_at(int fd, double at) {
    std::lock_guard lock(mutex_);
    by_fd_[fd] = at;
    if (!started_) {
      started_ = true;
      std::thread([this] { loop(); }).detach();
    }
    // The timer is woken for a deadline earlier than the one it sleeps until, and when the one it
    // sleeps until was dropped (a request's head came whole): it would wake for nothing then
    // anyway, and so it always sleeps until a deadline that stands, to the clock's tick.
    if (at < waking_at_ || !stands_locked(waking_at_)) {
      ++generation_;
      cv_.notify_all();
    }
  }
  // A dropped deadline needs no wake-up: the timer finds nothing due and sleeps again, or the next
  // arm wakes it.
  void disarm(int fd) {
    std::lock_guard lock(mutex_);
    by_fd_.erase(fd);
  }

 private:
  bool stands_locked(double at) const {
    if (at == std::numeric_limits<double>::infinity()) return true;  // no deadline, no sleep
    for (const auto& [fd, when] : by_fd_)
      if (when == at) return true;
    return false;
  }

  void loop() {
    pthread_setname_np(pthread_self(), "qel-http-timer");
    std::unique_lock lock(mutex_);
    for (;;) {
      const unsigned long seen = generation_;
      auto changed = [&] { return generation_ != seen; };
      if (by_fd_.empty()) {
        waking_at_ = std::numeric_limits<double>::infinity();
        cv_.wait(lock, changed);
        continue;
      }
      auto clock = threads::clock();
      const double now = clock->now();
      double next = std::numeric_limits<double>::infinity();
      for (auto it = by_fd_.begin(); it != by_fd_.end();) {
        if (it->second <= now) {
          ::shutdown(it->first, SHUT_RDWR);
          it = by_fd_.erase(it);
        } else {
          next = std::min(next, it->second);
          ++it;
        }
      }
      if (next == std::numeric_limits<double>::infinity()) continue;
      waking_at_ = next;
      clock->wait_for(lock, cv_, threads::Duration(next - now), {}, changed);
    }
  }

  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::map<int, double> by_fd_;
  unsigned long generation_ = 0;
  double waking_at_ = std::numeric_limits<double>::infinity();  // when the timer wakes next
  bool started_ = false;
};

// Descriptors open in this process now (the lowest free number when /proc cannot be listed).
std::size_t open_descriptors() {
  if (DIR* d = ::opendir("/proc/self/fd")) {
    std::size_t n = 0;
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n > 0 ? n - 1 : 0;  // less the one listing the folder
  }
  const int probe = ::dup(0);
  if (probe < 0) return 0;
  ::close(probe);
  return static_cast<std::size_t>(probe);
}

// How many connections a server may hold: its own limit, and a third of the descriptors left
// under the process's limit (a proxied request holds two more: its inner socket and the inner
// server's).
std::size_t connection_budget(std::size_t max_connections) {
  rlimit rl{};
  std::size_t budget = max_connections == 0 ? std::numeric_limits<std::size_t>::max() : max_connections;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    const std::size_t used = open_descriptors();
    const std::size_t left = rl.rlim_cur > used ? static_cast<std::size_t>(rl.rlim_cur) - used : 0;
    budget = std::min(budget, std::max<std::size_t>(left / 3, 1));
  }
  return budget;
}

}  // namespace

// ----------------------------------------------------------------------------------------------
// Server

struct Server::Impl {
  Handler handler;
  ServerOptions options;
  int listen_fd = -1;
  int wake_rd = -1;
  int wake_wr = -1;
  std::string bound_host;
  int bound_port = 0;

  mutable std::mutex mutex;
  std::condition_variable cv;
  bool serving = false;
  bool stopped = false;
  // A served connection: whether it waits for a request (from its accept, or its thread blocked
  // before the first byte of a head), when it turned idle (an order, so that the one idle longest
  // is known however its thread was scheduled), and whether it was closed to make room.
  struct Conn {
    bool idle = true;
    std::uint64_t idle_order = 0;
    bool evicted = false;
  };
  std::map<int, Conn> connections;
  std::uint64_t idle_turns = 0;
  // The accept loop waits for room: a connection that ends or turns idle wakes it.
  bool wants_room = false;

  void wake_locked() {
    char c = 1;
    [[maybe_unused]] auto n = ::write(wake_wr, &c, 1);
  }
  // Under `mutex`: marks connection `fd` idle or busy. False when it was closed to make room (its
  // thread then ends).
  bool set_idle_locked(int fd, bool idle) {
    auto it = connections.find(fd);
    if (it == connections.end() || it->second.evicted) return false;
    if (idle && !it->second.idle) {
      it->second.idle_order = ++idle_turns;
      if (wants_room) wake_locked();
    }
    it->second.idle = idle;
    return true;
  }
  // Under `mutex`: whether connection `c` may be closed to make room: idle, and no request waiting
  // unread on its socket. A request that came while its thread had yet to wake (a connection just
  // accepted, or a kept-alive one) would otherwise be dropped unanswered.
  static bool evictable(int fd, const Conn& c) {
    if (!c.idle || c.evicted) return false;
    int unread = 0;
    return ::ioctl(fd, FIONREAD, &unread) != 0 || unread == 0;
  }
  // Under `mutex`: closes the connection idle longest to make room. False when none may go, or one
  // is already being closed.
  bool evict_idle_locked() {
    int victim = -1;
    std::uint64_t order = 0;
    for (const auto& [fd, c] : connections) {
      if (c.evicted) return false;
      if (evictable(fd, c) && (victim < 0 || c.idle_order < order)) {
        victim = fd;
        order = c.idle_order;
      }
    }
    if (victim < 0) return false;
    connections[victim].evicted = true;
    ::shutdown(victim, SHUT_RDWR);
    return true;
  }

  ~Impl() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake_rd >= 0) ::close(wake_rd);
    if (wake_wr >= 0) ::close(wake_wr);
  }
  void close_listener() {
    std::lock_guard lock(mutex);
    if (listen_fd >= 0) {
      ::close(listen_fd);
      listen_fd = -1;
    }
  }
};

class Connection {
 public:
  Connection(std::shared_ptr<Server::Impl> server, int fd, std::string peer, int peer_port, double opened_at)
      : server_(std::move(server)), stream_(fd), peer_(std::move(peer)), peer_port_(peer_port), opened_at_(opened_at) {}

  void run();

  // Request side.
  std::string method, target, version;
  Headers headers;
  const std::string& peer_address() const { return peer_; }
  int peer_port() const { return peer_port_; }
  std::optional<unsigned long long> content_length() const {
    auto len = parser_->content_length();
    if (!len) return std::nullopt;
    return static_cast<unsigned long long>(*len);
  }
  bool has_body() const { return parser_->chunked() || (content_length().value_or(0) > 0); }
  bool body_done() const { return parser_->is_done(); }
  std::string read_body_some(std::size_t max);

  // Response side.
  void send_response(int status, std::string_view reason);
  void send_header(std::string_view name, std::string_view value);
  void end_headers();
  void write(std::string_view data);
  void send_error(int status, std::string_view message);
  int status = 0;
  bool started = false;
  bool headers_sent = false;
  bool close = false;
  std::string head_block;

 private:
  void log(const std::string& line) {
    if (server_->options.log) {
      try {
        server_->options.log(line);
      } catch (...) {
      }
    }
  }
  std::string request_line() const { return method + " " + target + " " + version; }
  void send_all(std::string_view data);
  bool await_request(bool first);
  void linger();

  std::shared_ptr<Server::Impl> server_;
  FdStream stream_;
  std::string peer_;
  int peer_port_;
  double opened_at_;  // when the connection was accepted (process clock)
  beast::flat_buffer buffer_;
  std::unique_ptr<OrderedParser<true>> parser_;
  unsigned long long body_read_ = 0;
  // When the request under way must have come whole (process clock); none without a time-out.
  std::optional<double> request_due_;
};

std::string Connection::read_body_some(std::size_t max) {
  std::string out;
  if (request_due_ && !parser_->is_done()) {
    // Only the wait for the client's bytes is timed, never the handler's work between reads.
    const auto timed_out = [&] { return threads::clock()->now() >= *request_due_; };
    if (timed_out()) throw Request::TimedOut("request body not received in time");
    Deadlines::get().arm_at(stream_.fd(), *request_due_);
    try {
      out = read_body_piece(stream_, buffer_, *parser_, max);
    } catch (const std::exception&) {
      Deadlines::get().disarm(stream_.fd());
      // The deadline shut the socket: the read failed because the time was up.
      if (timed_out()) throw Request::TimedOut("request body not received in time");
      throw;
    }
    Deadlines::get().disarm(stream_.fd());
  } else {
    out = read_body_piece(stream_, buffer_, *parser_, max);
  }
  body_read_ += out.size();
  if (body_read_ > server_->options.max_body)
    throw Request::BodyTooLarge("request body larger than " + std::to_string(server_->options.max_body) + " bytes");
  return out;
}

void Connection::send_response(int code, std::string_view reason) {
  status = code;
  started = true;
  std::string phrase = reason.empty() ? reason_phrase(code) : std::string(reason);
  head_block = "HTTP/1.1 " + std::to_string(code) + " " + phrase + "\r\n";
  log("\"" + request_line() + "\" " + std::to_string(code) + " -");
}

void Connection::send_header(std::string_view name, std::string_view value) {
  head_block.append(name).append(": ").append(value).append("\r\n");
  if (iequals(name, "connection")) {
    if (contains_token(value, "close")) close = true;
  }
}

void Connection::end_headers() {
  if (headers_sent) return;
  if (!parser_->is_done() && !close) {
    // An unread body would be read as the next request: this answer ends the connection.
    send_header("Connection", "close");
  }
  head_block += "\r\n";
  headers_sent = true;
  send_all(head_block);
  head_block.clear();
}

void Connection::write(std::string_view data) {
  if (!headers_sent) end_headers();
  if (!data.empty()) send_all(data);
}

void Connection::send_all(std::string_view data) {
  try {
    stream_.write_all(data);
  } catch (const NetError& e) {
    close = true;
    throw ClientGone(e.what(), e.err);
  }
}

void Connection::send_error(int code, std::string_view message) {
  std::string phrase = reason_phrase(code);
  std::string text = message.empty() ? phrase : std::string(message);
  log("code " + std::to_string(code) + ", message " + text);
  if (started) {
    close = true;
    return;
  }
  std::string page =
      "<!DOCTYPE HTML>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>Error response</title>\n</head>\n<body>\n<h1>Error response</h1>\n"
      "<p>Error code: " +
      std::to_string(code) + "</p>\n<p>Message: " + html::escape(text) + "</p>\n</body>\n</html>\n";
  send_response(code, phrase);
  send_header("Connection", "close");
  const bool with_body = code >= 200 && code != 204 && code != 304 && method != "HEAD";
  if (with_body) {
    send_header("Content-Type", "text/html;charset=utf-8");
    send_header("Content-Length", std::to_string(page.size()));
  }
  end_headers();
  if (with_body) write(page);
  close = true;
}

// Waits for the next request's first byte with the connection marked idle (the first request's
// time-out runs from the start, a later one's idle time-out until that byte, then its request
// time-out) and sets when the request must have come whole. False when the connection was closed
// to make room meanwhile.
bool Connection::await_request(bool first) {
  const auto& opts = server_->options;
  const int fd = stream_.fd();
  auto& deadlines = Deadlines::get();
  const auto due_from = [&](double start) -> std::optional<double> {
    if (!opts.request_timeout) return std::nullopt;
    return start + std::chrono::duration<double>(*opts.request_timeout).count();
  };
  request_due_.reset();
  if (first) request_due_ = due_from(opened_at_);
  if (buffer_.size() == 0) {
    {
      std::lock_guard lock(server_->mutex);
      if (!server_->set_idle_locked(fd, true)) return false;
    }
    if (first && request_due_)
      deadlines.arm_at(fd, *request_due_);
    else
      deadlines.arm(fd, first ? std::nullopt : opts.idle_timeout);
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(server_->mutex);
    if (!server_->set_idle_locked(fd, false)) return false;
  }
  if (!first) {
    request_due_ = due_from(threads::clock()->now());
    if (request_due_)
      deadlines.arm_at(fd, *request_due_);
    else
      deadlines.disarm(fd);
  }
  return true;
}

// The answer is out but the request body was not read whole: stop sending, and read and drop what
// the client still sends (for LINGER at most) before the socket closes, since closing a socket
// with unread bytes resets the connection and the client would lose the answer.
void Connection::linger() {
  const int fd = stream_.fd();
  ::shutdown(fd, SHUT_WR);
  Deadlines::get().arm(fd, LINGER);
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    break;
  }
  Deadlines::get().disarm(fd);
}

void Connection::run() {
  const auto& opts = server_->options;
  for (bool first = true;; first = false) {
    parser_ = std::make_unique<OrderedParser<true>>();
    method.clear();
    target.clear();
    version = "HTTP/1.1";
    headers.clear();
    status = 0;
    started = headers_sent = close = false;
    head_block.clear();
    body_read_ = 0;

    if (!await_request(first)) return;
    error_code ec;
    bhttp::read_header(stream_, buffer_, *parser_, ec);
    Deadlines::get().disarm(stream_.fd());
    if (ec) {
      if (ec == bhttp::error::end_of_stream || ec == boost::asio::error::eof || !is_protocol_error(ec))
        return;  // the client went away (or stayed idle too long) between requests
      try {
        if (ec == bhttp::error::header_limit)
          send_error(431, "Request header fields too large");
        else
          send_error(400, "Bad request (" + ec.message() + ")");
      } catch (...) {
      }
      return;
    }
    method = parser_->method;
    target = parser_->target;
    version = parser_->version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    headers = parser_->headers;
    const bool keep_alive = parser_->keep_alive();

    Request req(this);
    Response res(this);
    try {
      bool allowed = false;
      for (const auto& m : opts.methods) allowed = allowed || m == method;
      if (find_headers(headers, "Host").size() > 1) {
        // Which one names the site is anyone's guess; a proxy and the app behind it could differ.
        send_error(400, "Bad request (more than one Host header)");
      } else if (!allowed) {
        send_error(501, "Unsupported method ('" + method + "')");
      } else if (content_length().value_or(0) > opts.max_body) {
        send_error(413, "Request body larger than " + std::to_string(opts.max_body) + " bytes");
      } else {
        if (parser_->version >= 11) {
          if (auto expect = find_header(headers, "Expect"); expect && iequals(*expect, "100-continue"))
            send_all("HTTP/1.1 100 Continue\r\n\r\n");
        }
        try {
          server_->handler(req, res);
        } catch (const Request::BodyTooLarge& e) {
          send_error(413, e.what());
        } catch (const Request::TimedOut& e) {
          send_error(408, e.what());
        } catch (const ProtocolError& e) {
          send_error(400, std::string("Bad request body (") + e.what() + ")");
        } catch (const ClientGone&) {
          throw;
        } catch (const std::exception& e) {
          logger()->debug("handler failed on {} {}: {}", method, target, e.what());
          send_error(500, "Internal server error");
        }
        if (started && !headers_sent) end_headers();
        if (!started) close = true;  // nothing was answered: the client must not wait
      }
    } catch (const ClientGone&) {
      return;  // the client went away mid-answer
    } catch (...) {
      return;
    }
    if (!parser_->is_done()) {
      linger();
      return;
    }
    if (close || !keep_alive) return;
  }
}

const std::string& Request::method() const { return conn_->method; }
const std::string& Request::target() const { return conn_->target; }
const std::string& Request::version() const { return conn_->version; }
const Headers& Request::headers() const { return conn_->headers; }
std::optional<std::string> Request::header(std::string_view name) const { return find_header(conn_->headers, name); }
const std::string& Request::peer_address() const { return conn_->peer_address(); }
int Request::peer_port() const { return conn_->peer_port(); }
bool Request::has_body() const { return conn_->has_body(); }
std::optional<unsigned long long> Request::content_length() const { return conn_->content_length(); }
std::string Request::read_body() {
  std::string out;
  for (;;) {
    std::string piece = conn_->read_body_some(65536);
    if (piece.empty()) break;
    out += piece;
  }
  return out;
}
std::string Request::read_body_some(std::size_t max) { return conn_->read_body_some(max); }
bool Request::body_done() const { return conn_->body_done(); }

void Response::send_response(int status, std::string_view reason) { conn_->send_response(status, reason); }
void Response::send_header(std::string_view name, std::string_view value) { conn_->send_header(name, value); }
void Response::end_headers() { conn_->end_headers(); }
void Response::write(std::string_view data) { conn_->write(data); }
void Response::send_error(int status, std::string_view message) { conn_->send_error(status, message); }
void Response::close_connection() { conn_->close = true; }
bool Response::started() const { return conn_->started; }
bool Response::headers_sent() const { return conn_->headers_sent; }
int Response::status() const { return conn_->status; }

Server::Server(const std::string& host, int port, Handler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->options = std::move(options);
  AddrInfo ai;
  resolve(host, port, true, ai);
  int last_err = 0;
  for (addrinfo* a = ai.list; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last_err = errno;
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 1024) != 0) {
      last_err = errno;
      ::close(fd);
      continue;
    }
    impl_->listen_fd = fd;
    break;
  }
  if (impl_->listen_fd < 0) throw NetError(errno_text(last_err), last_err);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&ss), &len);
  impl_->bound_host = numeric_host(reinterpret_cast<sockaddr*>(&ss));
  impl_->bound_port = sock_port(reinterpret_cast<sockaddr*>(&ss));
  set_nonblocking(impl_->listen_fd);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    int err = errno;
    throw NetError(errno_text(err), err);
  }
  impl_->wake_rd = fds[0];
  impl_->wake_wr = fds[1];
}

Server::~Server() {
  try {
    shutdown();
    close_connections();
  } catch (...) {
  }
}

std::pair<std::string, int> Server::server_address() const { return {impl_->bound_host, impl_->bound_port}; }

void Server::serve_forever() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped || impl_->listen_fd < 0) return;
    impl_->serving = true;
  }
  std::shared_ptr<Impl> impl = impl_;
  const std::size_t budget = connection_budget(impl->options.max_connections);
  // Descriptors ran out (EMFILE and kin): accept again only after a short pause, never at once.
  constexpr int STARVED_PAUSE_MS = 100;
  bool starved = false;
  for (;;) {
    // Listen only when there is room, or when a waiting client may take an idle connection's.
    bool listen = false;
    {
      std::lock_guard lock(impl->mutex);
      if (impl->stopped) break;
      const bool full = impl->connections.size() >= budget;
      bool idle_one = false;
      bool closing = false;
      for (const auto& [fd, c] : impl->connections) {
        idle_one = idle_one || Impl::evictable(fd, c);
        closing = closing || c.evicted;
      }
      listen = !starved && (!full || (idle_one && !closing));
      impl->wants_room = full || starved;
    }
    pollfd fds[2] = {{listen ? impl->listen_fd : -1, POLLIN, 0}, {impl->wake_rd, POLLIN, 0}};
    const int rc = ::poll(fds, 2, starved ? STARVED_PAUSE_MS : -1);
    starved = false;
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) {
      char drain[64];
      while (::read(impl->wake_rd, drain, sizeof drain) > 0) {
      }
      continue;  // stop, or a connection ended or turned idle: look again
    }
    if (!(fds[0].revents & POLLIN)) continue;
    {
      // A client waits and every slot is taken: the connection idle longest gives way.
      std::lock_guard lock(impl->mutex);
      if (impl->connections.size() >= budget) {
        impl->evict_idle_locked();
        continue;
      }
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(impl->listen_fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        std::lock_guard lock(impl->mutex);
        impl->evict_idle_locked();
        starved = true;
      }
      continue;  // otherwise the client gave up already
    }
    set_nodelay(fd);
    std::string peer = numeric_host(reinterpret_cast<sockaddr*>(&ss));
    int peer_port = sock_port(reinterpret_cast<sockaddr*>(&ss));
    // The first request is timed from here, however late its thread starts.
    const double opened_at = threads::clock()->now();
    {
      std::lock_guard lock(impl->mutex);
      Impl::Conn c;
      c.idle_order = ++impl->idle_turns;
      impl->connections[fd] = c;
    }
    auto forget = [impl, fd] {
      Deadlines::get().disarm(fd);
      std::lock_guard lock(impl->mutex);
      impl->connections.erase(fd);
      ::close(fd);
      if (impl->wants_room) impl->wake_locked();
      impl->cv.notify_all();
    };
    try {
      std::thread([impl, fd, peer, peer_port, opened_at, forget] {
        if (!impl->options.thread_name.empty())
          pthread_setname_np(pthread_self(), impl->options.thread_name.substr(0, 15).c_str());
        try {
          Connection conn(impl, fd, peer, peer_port, opened_at);
          conn.run();
        } catch (...) {
        }
        forget();
      }).detach();
    } catch (const std::system_error&) {
      forget();
    }
  }
  std::lock_guard lock(impl->mutex);
  impl->serving = false;
  impl->cv.notify_all();
}

void Server::shutdown() {
  {
    std::unique_lock lock(impl_->mutex);
    impl_->stopped = true;
    if (impl_->serving) {
      char c = 1;
      [[maybe_unused]] auto n = ::write(impl_->wake_wr, &c, 1);
      impl_->cv.wait(lock, [&] { return !impl_->serving; });
    }
  }
  impl_->close_listener();
}

void Server::request_shutdown() {
  std::lock_guard lock(impl_->mutex);
  impl_->stopped = true;
  char c = 1;
  [[maybe_unused]] auto n = ::write(impl_->wake_wr, &c, 1);
}

bool Server::close_connections(std::chrono::milliseconds wait) {
  std::unique_lock lock(impl_->mutex);
  for (const auto& [fd, conn] : impl_->connections) ::shutdown(fd, SHUT_RDWR);
  return impl_->cv.wait_for(lock, wait, [&] { return impl_->connections.empty(); });
}

std::size_t Server::open_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections.size();
}

}  // namespace qel::http
