// The HTTP server's event loop and its workers: every connection's request read as its bytes
// come, without a thread waiting on it; the time-outs on the process clock; the loop's own answers
// (the protocol's refusals, 408 for a body that did not come in time); complete requests handed to
// a worker, which runs the handler and gives the connection back; the rest of a worker's answer (a
// text, a file, a source) written as the client takes it.
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <limits>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "qel/core/http_server_detail.hpp"
#include "qel/core/threads.hpp"

namespace qel::http::detail {

namespace {

constexpr double NEVER = std::numeric_limits<double>::infinity();
// A request head is read in small pieces (an idle or slow connection keeps little memory), a body
// in large ones; each connection gets a few reads per turn, so that a fast sender keeps no other
// waiting.
constexpr std::size_t HEAD_PIECE = 4096;
constexpr std::size_t BODY_PIECE = 64 * 1024;
constexpr int READS_PER_TURN = 4;
// What the loop writes of one answer per turn before it turns to the other connections, and what
// it reads of a source at a time (and so holds of it, at most, for a client that reads slowly).
constexpr std::size_t SEND_PER_TURN = 1 << 20;
constexpr std::size_t SOURCE_PIECE = 64 * 1024;
// How long a worker without work waits for the next request before its thread ends.
constexpr std::chrono::seconds WORKER_KEEP{5};

void name_thread(const std::string& name) {
  if (!name.empty()) pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

// The last step of the loop's and each worker's thread: the server's end may go on.
void thread_ended(const std::shared_ptr<Server::Impl>& impl) {
  {
    std::lock_guard lock(impl->mutex);
    --impl->threads_live;
  }
  impl->cv.notify_all();
}

void worker_main(const std::shared_ptr<Server::Impl>& impl) {
  name_thread(impl->options.thread_name);
  std::unique_lock lock(impl->mutex);
  for (;;) {
    if (impl->ready.empty()) {
      if (impl->workers_quit) break;
      ++impl->idle_workers;
      const bool got =
          impl->work_cv.wait_for(lock, WORKER_KEEP, [&] { return !impl->ready.empty() || impl->workers_quit; });
      --impl->idle_workers;
      if (!got || impl->ready.empty()) break;
    }
    Connection* conn = impl->ready.front();
    impl->ready.pop_front();
    lock.unlock();
    conn->serve();
    lock.lock();
    impl->returned.push_back(conn);
    impl->wake_loop();
  }
  --impl->workers;
}

// Wakes the loop when its earliest deadline on the process clock has come. A thread of its own,
// since only a wait on the process clock sees a test's clock move. It sleeps until that very
// deadline (a test advances its clock once the deadline it looks for is armed) and without one on
// nothing but its condition, so an idle server costs no CPU.
class Alarm {
 public:
  explicit Alarm(const Server::Impl& impl) : impl_(impl), thread_([this] { run(); }) {}
  ~Alarm() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      ++generation_;
    }
    cv_.notify_all();
    thread_.join();
  }
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  void set(double at) {
    std::lock_guard lock(mutex_);
    if (at == at_) return;
    at_ = at;
    ++generation_;
    cv_.notify_all();
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "qel-http-timer");
    std::unique_lock lock(mutex_);
    while (!stop_) {
      const unsigned long seen = generation_;
      auto changed = [&] { return generation_ != seen; };
      if (at_ == NEVER) {
        cv_.wait(lock, changed);
        continue;
      }
      auto clock = threads::clock();
      const double now = clock->now();
      if (now >= at_) {
        at_ = NEVER;
        impl_.wake_loop();
        continue;
      }
      clock->wait_for(lock, cv_, threads::Duration(at_ - now), {}, changed);
    }
  }

  const Server::Impl& impl_;
  std::mutex mutex_;
  std::condition_variable_any cv_;
  double at_ = NEVER;
  unsigned long generation_ = 0;
  bool stop_ = false;
  std::thread thread_;  // last: it starts once the rest is set
};

class Loop {
 public:
  Loop(std::shared_ptr<Server::Impl> impl, int epoll_fd) : impl_(std::move(impl)), epoll_(epoll_fd), alarm_(*impl_) {}
  ~Loop() { ::close(epoll_); }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  void run();

 private:
  using Phase = Connection::Phase;

  std::optional<double> request_due(double from) const {
    const auto& timeout = impl_->options.request_timeout;
    if (!timeout) return std::nullopt;
    return from + std::chrono::duration<double>(*timeout).count();
  }
  static double now() { return threads::clock()->now(); }

  // Each of these answers false when it closed the connection (which is then gone).
  void add(Server::Impl::Accepted a);
  bool on_event(Connection& c, std::uint32_t events);
  bool on_readable(Connection& c);
  bool begin_request(Connection& c);
  bool on_eof(Connection& c);
  bool parse(Connection& c);
  bool on_head(Connection& c);
  bool to_worker(Connection& c);
  bool answer(Connection& c, int code, const std::string& message, bool drain);
  bool flush(Connection& c);
  bool on_returned(Connection& c);
  bool next_request(Connection& c);
  bool send(Connection& c);
  bool cut(Connection& c, const std::string& why);
  std::optional<double> sending_due(const Connection& c) const;
  bool watch_source(Connection& c);
  void release_source(Connection& c);
  void on_stalled(Connection& c);
  void end_write_wait(Connection& c, bool room);
  void expire();
  void close(Connection& c);

  void set_due(Connection& c, std::optional<double> due);
  bool watch(Connection& c);

  std::shared_ptr<Server::Impl> impl_;
  int epoll_;
  std::unordered_map<int, std::unique_ptr<Connection>> conns_;
  std::unordered_map<int, int> sources_;     // a source's descriptor -> its connection's
  std::set<std::pair<double, int>> timers_;  // (due, fd) of every connection with a deadline
  std::array<char, BODY_PIECE> drain_{};
  Alarm alarm_;
};

void Loop::run() {
  pthread_setname_np(pthread_self(), "qel-http-loop");
  std::array<epoll_event, 128> events{};
  std::vector<Server::Impl::Accepted> accepted;
  std::vector<Connection*> returned;
  std::vector<Connection*> stalled;
  for (;;) {
    const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
    for (int i = 0; i < n; ++i) {
      const int fd = events[static_cast<std::size_t>(i)].data.fd;
      if (fd == impl_->loop_wake) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto r = ::read(fd, &count, sizeof count);
        continue;
      }
      // A connection closed earlier in this turn is gone, and its number is not reused before
      // the accepted ones are taken up below.
      auto it = conns_.find(fd);
      if (it != conns_.end()) {
        on_event(*it->second, events[static_cast<std::size_t>(i)].events);
        continue;
      }
      // A source whose answer waits for its next bytes.
      if (auto src = sources_.find(fd); src != sources_.end()) {
        auto owner = conns_.find(src->second);
        if (owner != conns_.end() && owner->second->phase == Phase::Sending) send(*owner->second);
      }
    }
    {
      std::lock_guard lock(impl_->mutex);
      accepted.swap(impl_->accepted);
      returned.swap(impl_->returned);
      stalled.swap(impl_->stalled);
    }
    for (auto& a : accepted) add(std::move(a));
    accepted.clear();
    for (Connection* c : stalled) on_stalled(*c);
    stalled.clear();
    for (Connection* c : returned) on_returned(*c);
    returned.clear();
    expire();
    {
      std::lock_guard lock(impl_->mutex);
      if (impl_->stopped && impl_->connections.empty()) {
        impl_->loop_running = false;
        impl_->workers_quit = true;
        impl_->work_cv.notify_all();
        return;
      }
    }
    alarm_.set(timers_.empty() ? NEVER : timers_.begin()->first);
  }
}

void Loop::set_due(Connection& c, std::optional<double> due) {
  if (c.due) timers_.erase({*c.due, c.fd()});
  c.due = due;
  if (due) timers_.insert({*due, c.fd()});
}

// Watches what the connection's phase waits for: its bytes while a request is read or drained,
// the socket's room while an answer waits to go, nothing while a worker has it but the room its
// stalled write waits for. An answer that waits for its source stays in the set, watching nothing,
// so that a client that breaks the connection meanwhile is seen.
bool Loop::watch(Connection& c) {
  std::uint32_t want = 0;
  switch (c.phase) {
    case Phase::Waiting:
    case Phase::Head:
    case Phase::Body:
    case Phase::Lingering: want = EPOLLIN; break;
    case Phase::Answering: break;
    case Phase::Sending: want = c.source_waits ? 0U : static_cast<std::uint32_t>(EPOLLOUT); break;
    case Phase::Worker: want = c.watching_write ? static_cast<std::uint32_t>(EPOLLOUT) : 0U; break;
  }
  if (!c.out.empty() && c.phase != Phase::Worker && c.phase != Phase::Sending) want |= EPOLLOUT;
  const bool stay = want != 0 || c.phase == Phase::Sending;
  if (c.registered == stay && (!stay || want == c.events)) return true;
  epoll_event ev{};
  ev.events = want;
  ev.data.fd = c.fd();
  int rc = 0;
  if (!c.registered)
    rc = ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd(), &ev);
  else if (!stay)
    rc = ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd(), nullptr);
  else
    rc = ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd(), &ev);
  if (rc == 0) c.registered = stay;
  if (rc != 0) {
    // A worker's connection is the worker's to end: its write, if it waits, hears it cannot go on.
    if (c.phase == Phase::Worker) {
      if (c.watching_write) end_write_wait(c, false);
      return true;
    }
    close(c);
    return false;
  }
  c.events = want;
  return true;
}

void Loop::add(Server::Impl::Accepted a) {
  auto owned = std::make_unique<Connection>(impl_.get(), a.fd, std::move(a.peer), a.peer_port, a.opened_at);
  Connection& c = *owned;
  conns_[a.fd] = std::move(owned);
  // The first request is due whole this long after the accept, however late the loop got to it.
  set_due(c, request_due(c.opened_at()));
  watch(c);
}

bool Loop::on_event(Connection& c, std::uint32_t events) {
  // A worker has the connection: only the room its stalled write waits for is the loop's.
  if (c.phase == Phase::Worker) {
    if (c.watching_write && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) end_write_wait(c, true);
    return true;
  }
  if (c.phase == Phase::Sending) {
    if (events & (EPOLLERR | EPOLLHUP)) return cut(c, "the client is gone");
    if (events & EPOLLOUT) return send(c);
    return true;
  }
  if (!c.out.empty() && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
    if (!flush(c)) return false;
  }
  if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
    if (c.phase == Phase::Waiting || c.phase == Phase::Head || c.phase == Phase::Body || c.phase == Phase::Lingering)
      return on_readable(c);
  }
  return true;
}

bool Loop::on_readable(Connection& c) {
  for (int turn = 0; turn < READS_PER_TURN; ++turn) {
    if (c.phase == Phase::Lingering) {
      const ssize_t n = ::recv(c.fd(), drain_.data(), drain_.size(), 0);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      close(c);  // the client has read the answer and closed, or is gone
      return false;
    }
    auto space = c.buffer.prepare(c.phase == Phase::Body ? BODY_PIECE : HEAD_PIECE);
    const ssize_t n = ::recv(c.fd(), space.data(), space.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      close(c);
      return false;
    }
    if (n == 0) return on_eof(c);
    c.buffer.commit(static_cast<std::size_t>(n));
    if (c.phase == Phase::Waiting && !begin_request(c)) return false;
    if (!parse(c)) return false;
    if (c.phase != Phase::Head && c.phase != Phase::Body) return true;
  }
  return true;
}

// The first bytes of a request came: the connection is no longer idle, and a later request is due
// whole from now on.
bool Loop::begin_request(Connection& c) {
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->set_idle_locked(c.fd(), false)) {
      close(c);  // it was closed to make room meanwhile
      return false;
    }
  }
  if (!c.first) set_due(c, request_due(now()));
  c.phase = Phase::Head;
  return true;
}

bool Loop::on_eof(Connection& c) {
  auto& parser = *c.parser;
  if (c.phase == Phase::Waiting || !parser.got_some()) {
    close(c);  // the client went away between requests
    return false;
  }
  error_code ec;
  parser.put_eof(ec);
  if (!ec) ec = bhttp::error::partial_message;
  // The client may have closed only its sending side: it still reads the refusal.
  if (c.phase == Phase::Head) return answer(c, 400, "Bad request (" + ec.message() + ")", false);
  return answer(c, 400, "Bad request body (" + ec.message() + ")", false);
}

bool Loop::parse(Connection& c) {
  auto& parser = *c.parser;
  const auto max_body = impl_->options.max_body;
  while (c.buffer.size() > 0) {
    error_code ec;
    const std::size_t n = parser.put(c.buffer.data(), ec);
    c.buffer.consume(n);
    if (c.phase == Phase::Head) {
      if (ec == bhttp::error::need_more) return true;
      if (ec == bhttp::error::header_limit) return answer(c, 431, "Request header fields too large", false);
      if (ec) return answer(c, 400, "Bad request (" + ec.message() + ")", false);
      if (!parser.is_header_done()) {
        if (n == 0) return true;
        continue;
      }
      if (!on_head(c)) return false;
      if (c.phase != Phase::Body) return true;
      continue;
    }
    if (ec && ec != bhttp::error::need_more) return answer(c, 400, "Bad request body (" + ec.message() + ")", true);
    if (c.body.size() > max_body)
      return answer(c, 413, "request body larger than " + std::to_string(max_body) + " bytes", true);
    if (parser.is_done()) return to_worker(c);
    if (ec || n == 0) return true;
  }
  return true;
}

// The head came whole: what the protocol refuses is answered here, a request without a body goes
// to a worker, and one with a body waits for it.
bool Loop::on_head(Connection& c) {
  auto& parser = *c.parser;
  const auto& opts = impl_->options;
  c.method = parser.method;
  c.target = parser.target;
  c.version = parser.version == 10 ? "HTTP/1.0" : "HTTP/1.1";
  c.headers = parser.headers;
  bool allowed = false;
  for (const auto& m : opts.methods) allowed = allowed || m == c.method;
  // Which of two Host headers names the site is anyone's guess; a proxy and the app behind it
  // could differ.
  if (find_headers(c.headers, "Host").size() > 1)
    return answer(c, 400, "Bad request (more than one Host header)", true);
  if (!allowed) return answer(c, 501, "Unsupported method ('" + c.method + "')", true);
  if (c.content_length().value_or(0) > opts.max_body)
    return answer(c, 413, "Request body larger than " + std::to_string(opts.max_body) + " bytes", true);
  if (parser.is_done()) return to_worker(c);
  if (parser.version >= 11) {
    if (auto expect = find_header(c.headers, "Expect"); expect && iequals(*expect, "100-continue"))
      c.out += "HTTP/1.1 100 Continue\r\n\r\n";
  }
  parser.collect_into(&c.body);
  parser.eager(true);
  c.phase = Phase::Body;
  if (!c.out.empty()) return flush(c);
  return true;
}

bool Loop::to_worker(Connection& c) {
  c.phase = Phase::Worker;
  set_due(c, std::nullopt);  // the handler's own work is never timed
  if (!watch(c)) return false;
  bool handed = false;
  {
    std::lock_guard lock(impl_->mutex);
    hand_to_worker_locked(impl_, &c);
    handed = impl_->workers > 0;
    if (!handed) impl_->ready.pop_back();
  }
  if (handed) return true;
  // No worker runs and none could start: the client hears so rather than waiting.
  return answer(c, 503, "No thread to serve the request", false);
}

// Writes an error answer of the loop's own, then closes, or first reads and drops the rest of the
// request (`drain`) so that a client still sending reads the answer rather than a reset.
bool Loop::answer(Connection& c, int code, const std::string& message, bool drain) {
  c.queue_out = true;
  c.send_error(code, message);
  c.queue_out = false;
  c.phase = Phase::Answering;
  c.drain_after = drain && !c.parser->is_done();
  set_due(c, now() + std::chrono::duration<double>(LINGER).count());
  return flush(c);
}

bool Loop::flush(Connection& c) {
  while (!c.out.empty()) {
    const ssize_t n = ::send(c.fd(), c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.out.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return watch(c);
    close(c);
    return false;
  }
  if (c.phase != Phase::Answering) return watch(c);
  if (!c.drain_after) {
    close(c);
    return false;
  }
  ::shutdown(c.fd(), SHUT_WR);
  c.phase = Phase::Lingering;
  return watch(c);
}

// A worker has answered: what the socket has not taken of the answer is written from here on;
// then the connection closes, or waits for the next request.
bool Loop::on_returned(Connection& c) {
  if (c.gone) {
    close(c);
    return false;
  }
  if (c.sending()) {
    c.phase = Phase::Sending;
    c.out_pos = 0;
    set_due(c, sending_due(c));
    return send(c);
  }
  return next_request(c);
}

// The answer has gone whole: the connection closes, or waits for the next request (idle, unless
// the client already sent some of it).
bool Loop::next_request(Connection& c) {
  if (!c.keep) {
    close(c);
    return false;
  }
  c.reset_request();
  c.first = false;
  if (c.buffer.size() == 0) c.buffer.shrink_to_fit();
  if (c.buffer.size() > 0) {
    c.phase = Phase::Head;
    set_due(c, request_due(now()));
    if (!watch(c)) return false;
    return parse(c);
  }
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->set_idle_locked(c.fd(), true)) {
      close(c);
      return false;
    }
  }
  c.phase = Phase::Waiting;
  const auto& idle = impl_->options.idle_timeout;
  set_due(c, idle ? std::optional<double>(now() + std::chrono::duration<double>(*idle).count()) : std::nullopt);
  return watch(c);
}

// When the answer being written gives up: the idle time after the client last took some of it,
// or, while it waits for its source, the source's own limit.
std::optional<double> Loop::sending_due(const Connection& c) const {
  const std::optional<std::chrono::milliseconds> limit =
      c.source_waits && c.source ? c.source->stall_limit() : impl_->options.idle_timeout;
  if (!limit) return std::nullopt;
  return now() + std::chrono::duration<double>(*limit).count();
}

// Writes the rest of a worker's answer as the socket takes it: what `out` holds, the file, then the
// source's bytes, read only once what came before has gone. A turn writes at most SEND_PER_TURN,
// so a fast client keeps no other waiting.
bool Loop::send(Connection& c) {
  std::size_t budget = SEND_PER_TURN;
  for (;;) {
    if (c.out_pos < c.out.size()) {
      const std::size_t size = std::min(c.out.size() - c.out_pos, budget);
      const ssize_t n = ::send(c.fd(), c.out.data() + c.out_pos, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        c.out_pos += static_cast<std::size_t>(n);
        budget -= static_cast<std::size_t>(n);
        set_due(c, sending_due(c));
        if (c.out_pos == c.out.size()) {
          c.out.clear();
          c.out_pos = 0;
        }
        if (budget == 0) return watch(c);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return watch(c);
      return cut(c, n < 0 ? errno_text(errno) : "the client is gone");
    }
    if (c.file_left > 0) {
      off_t offset = static_cast<off_t>(c.file_offset);
      const ssize_t n = ::sendfile(c.fd(), c.file_fd, &offset, std::min<std::uint64_t>(c.file_left, budget));
      if (n > 0) {
        c.file_offset += static_cast<std::uint64_t>(n);
        c.file_left -= static_cast<std::uint64_t>(n);
        budget -= static_cast<std::size_t>(n);
        set_due(c, sending_due(c));
        if (budget == 0) return watch(c);
        continue;
      }
      if (n == 0) return cut(c, "the file ended before its length");
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return watch(c);
      return cut(c, errno_text(errno));
    }
    if (c.source) {
      bool again = false;
      std::size_t n = 0;
      try {
        n = c.source->read(drain_.data(), std::min(SOURCE_PIECE, drain_.size()), again);
      } catch (const std::exception& e) {
        return cut(c, e.what());
      }
      const bool waited = c.source_waits;
      c.source_waits = n == 0 && again;
      if (n > 0) {
        c.out.assign(drain_.data(), n);
        c.out_pos = 0;
      } else if (!again) {
        release_source(c);  // its end
      }
      if (c.source_waits != waited || n > 0) set_due(c, sending_due(c));
      if (c.source_waits) return watch_source(c) && watch(c);
      if (!watch_source(c)) return false;
      continue;
    }
    // The answer has gone whole.
    c.drop_answer();
    std::string().swap(c.out);
    c.out_pos = 0;
    return next_request(c);
  }
}

// Cuts off the answer being written: the source hears why, and the connection closes.
bool Loop::cut(Connection& c, const std::string& why) {
  if (c.source) c.source->cut_off(why);
  close(c);
  return false;
}

// Watches the source's descriptor while the answer waits for it, and nothing otherwise.
bool Loop::watch_source(Connection& c) {
  if (!c.source) return true;
  const int fd = c.source->fd();
  const std::uint32_t want = c.source_waits ? static_cast<std::uint32_t>(EPOLLIN) : 0U;
  if (want == c.source_events) return true;
  epoll_event ev{};
  ev.events = want;
  ev.data.fd = fd;
  int rc = 0;
  if (c.source_events == 0) {
    rc = ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    if (rc == 0) sources_[fd] = c.fd();
  } else if (want == 0) {
    rc = ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    sources_.erase(fd);
  } else {
    rc = ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev);
  }
  if (rc != 0) return cut(c, "the answer's source cannot be watched: " + errno_text(errno));
  c.source_events = want;
  return true;
}

// Ends the source: out of the epoll set, then closed.
void Loop::release_source(Connection& c) {
  if (!c.source) return;
  if (c.source_events != 0) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.source->fd(), nullptr);
    sources_.erase(c.source->fd());
    c.source_events = 0;
  }
  c.source_waits = false;
  c.source.reset();
}

// A worker's answer waits for room in the socket: the loop watches for it, for at most the idle
// time (the client reads nothing meanwhile).
void Loop::on_stalled(Connection& c) {
  c.watching_write = true;
  const auto& idle = impl_->options.idle_timeout;
  set_due(c, idle ? std::optional<double>(now() + std::chrono::duration<double>(*idle).count()) : std::nullopt);
  watch(c);
}

// Tells the worker whose write waits whether the socket has room now (or was cut, which its next
// write finds) or the idle time ran out.
void Loop::end_write_wait(Connection& c, bool room) {
  c.watching_write = false;
  set_due(c, std::nullopt);
  watch(c);
  {
    std::lock_guard lock(impl_->mutex);
    c.write_wait = room ? Connection::WriteWait::Room : Connection::WriteWait::TimedOut;
  }
  c.write_cv.notify_one();
}

// Closes what is past its time: a connection idle too long or whose head did not come whole (in
// silence), a body that did not come whole (408), an answer of the loop's the client does not
// take; a worker's write that made no progress is told so, and the worker ends the connection.
void Loop::expire() {
  const double at = now();
  while (!timers_.empty() && timers_.begin()->first <= at) {
    const int fd = timers_.begin()->second;
    auto it = conns_.find(fd);
    if (it == conns_.end()) {
      timers_.erase(timers_.begin());
      continue;
    }
    Connection& c = *it->second;
    set_due(c, std::nullopt);
    if (c.phase == Phase::Worker)
      end_write_wait(c, false);
    else if (c.phase == Phase::Sending)
      cut(c, c.source_waits ? "timed out" : "the client took none of the answer for the idle time");
    else if (c.phase == Phase::Body)
      answer(c, 408, "request body not received in time", true);
    else
      close(c);
  }
}

void Loop::close(Connection& c) {
  const int fd = c.fd();
  set_due(c, std::nullopt);
  release_source(c);
  {
    // Under the server's lock, so that nobody shuts a reused descriptor down: the accept loop and
    // close_connections look a connection up there first.
    std::lock_guard lock(impl_->mutex);
    impl_->connections.erase(fd);
    ::close(fd);  // which leaves the epoll set too
    if (impl_->wants_room) impl_->wake_locked();
    impl_->cv.notify_all();
  }
  conns_.erase(fd);
}

}  // namespace

void start_loop_locked(const std::shared_ptr<Server::Impl>& impl) {
  if (impl->loop_running) return;
  const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) {
    const int err = errno;
    throw NetError(errno_text(err), err);
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = impl->loop_wake;
  if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, impl->loop_wake, &ev) != 0) {
    const int err = errno;
    ::close(epoll_fd);
    throw NetError(errno_text(err), err);
  }
  std::shared_ptr<Loop> loop;
  try {
    loop = std::make_shared<Loop>(impl, epoll_fd);
  } catch (...) {
    ::close(epoll_fd);
    throw;
  }
  std::thread([loop, impl]() mutable {
    loop->run();
    loop.reset();  // its alarm's thread joined, its descriptors closed
    thread_ended(impl);
  }).detach();
  impl->loop_running = true;
  ++impl->threads_live;
}

void hand_to_worker_locked(const std::shared_ptr<Server::Impl>& impl, Connection* conn) {
  impl->ready.push_back(conn);
  if (impl->ready.size() <= impl->idle_workers) {
    impl->work_cv.notify_one();
    return;
  }
  const std::size_t limit = impl->options.max_workers;
  if (limit != 0 && impl->workers >= limit) return;  // the next worker to finish takes it
  try {
    std::thread([impl] {
      worker_main(impl);
      thread_ended(impl);
    }).detach();
    ++impl->workers;
    ++impl->threads_live;
  } catch (const std::system_error&) {
    // No thread now: a running worker takes it when it is done.
  }
}

}  // namespace qel::http::detail
