// The HTTP server: binding, the accept loop and the connection budget. The event loop that reads
// requests and its workers are in http_loop.cpp, one connection's request and answer in
// http_connection.cpp.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "qel/core/best_effort.hpp"
#include "qel/core/http_server_detail.hpp"
#include "qel/core/threads.hpp"

namespace qel::http {

using namespace detail;

namespace {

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

// A server holds a descriptor for every client, and the soft limit is often kept at 1,024 for
// programs that still use select(2): a server raises it to the hard limit (at most 65,536) so
// that many clients, slow ones among them, cannot use up its descriptors.
void raise_descriptor_limit() {
  constexpr rlim_t ENOUGH = 65536;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return;
  const rlim_t want = rl.rlim_max == RLIM_INFINITY ? ENOUGH : std::min(rl.rlim_max, ENOUGH);
  if (rl.rlim_cur >= want) return;
  rl.rlim_cur = want;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

// How many connections a server may hold: its own limit, and what the descriptors left under the
// process's limit carry. A connection takes one; a worker may hold two more (a proxied request's
// socket and the inner server's) besides what the process opens meanwhile, so the server keeps
// those free; when little is left, it takes a third of that.
std::size_t connection_budget(const ServerOptions& options) {
  rlimit rl{};
  std::size_t budget = options.max_connections == 0 ? std::numeric_limits<std::size_t>::max() : options.max_connections;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    const std::size_t used = open_descriptors();
    const std::size_t left = rl.rlim_cur > used ? static_cast<std::size_t>(rl.rlim_cur) - used : 0;
    constexpr std::size_t SPARE = 64;
    const std::size_t reserve = options.max_workers == 0 ? left : 2 * options.max_workers + SPARE;
    const std::size_t carried = std::max(left / 3, left > reserve ? left - reserve : 0);
    budget = std::min(budget, std::max<std::size_t>(carried, 1));
  }
  return budget;
}

}  // namespace

// ----------------------------------------------------------------------------------------------
// The server's state

Server::Impl::~Impl() {
  for (int fd : {listen_fd, wake_rd, wake_wr, loop_wake})
    if (fd >= 0) ::close(fd);
}

void Server::Impl::wake_locked() {
  char c = 1;
  [[maybe_unused]] auto n = ::write(wake_wr, &c, 1);
}

void Server::Impl::wake_loop() const {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(loop_wake, &one, sizeof one);
}

// Under `mutex`: marks connection `fd` idle or busy. False when it was closed to make room (the
// loop then closes it).
bool Server::Impl::set_idle_locked(int fd, bool idle) {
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
// unread on its socket. A request that came while the loop had yet to read it (a connection just
// accepted, or a kept-alive one) would otherwise be dropped unanswered.
bool Server::Impl::evictable(int fd, const Conn& c) {
  if (!c.idle || c.evicted) return false;
  int unread = 0;
  return ::ioctl(fd, FIONREAD, &unread) != 0 || unread == 0;
}

// Under `mutex`: closes the connection idle longest to make room. False when none may go, or one
// is already being closed.
bool Server::Impl::evict_idle_locked() {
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

// The loop watches the socket and times the wait (the idle time, on the process clock).
bool Server::Impl::wait_for_room(Connection& c) {
  std::unique_lock lock(mutex);
  c.write_wait = Connection::WriteWait::Asked;
  stalled.push_back(&c);
  wake_loop();
  c.write_cv.wait(lock, [&] {
    return c.write_wait == Connection::WriteWait::Room || c.write_wait == Connection::WriteWait::TimedOut;
  });
  const bool room = c.write_wait == Connection::WriteWait::Room;
  c.write_wait = Connection::WriteWait::None;
  return room;
}

void Server::Impl::close_listener() {
  std::lock_guard lock(mutex);
  if (listen_fd >= 0) {
    ::close(listen_fd);
    listen_fd = -1;
  }
}

void Server::Impl::log(const std::string& line) const {
  if (!options.log) return;
  // The loop's and the workers' threads have no caller to hand an interrupt to: the process's
  // own drain ends it.
  std::exception_ptr held;
  best_effort(
      "qel.core.http", "the server's log line", [&] { options.log(line); }, held);
}

// ----------------------------------------------------------------------------------------------
// Server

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
  impl_->loop_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl_->loop_wake < 0) {
    int err = errno;
    throw NetError(errno_text(err), err);
  }
}

Server::~Server() {
  try {
    shutdown();
    close_connections();
    // The loop ends once the last connection has closed; idle workers end when told. Waiting for
    // both (a while at most: a handler may be what ends the server) keeps a thread of this server
    // from running on while the process exits.
    std::unique_lock lock(impl_->mutex);
    impl_->workers_quit = true;
    impl_->work_cv.notify_all();
    impl_->cv.wait_for(lock, std::chrono::seconds(2), [&] { return impl_->threads_live == 0; });
  } catch (...) {
  }
}

std::pair<std::string, int> Server::server_address() const { return {impl_->bound_host, impl_->bound_port}; }

void Server::serve_forever() {
  std::shared_ptr<Impl> impl = impl_;
  {
    std::lock_guard lock(impl->mutex);
    if (impl->stopped || impl->listen_fd < 0) return;
    start_loop_locked(impl);
    impl->serving = true;
  }
  raise_descriptor_limit();
  const std::size_t budget = connection_budget(impl->options);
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
      if (full) {
        for (const auto& [fd, c] : impl->connections) {
          idle_one = idle_one || Impl::evictable(fd, c);
          closing = closing || c.evicted;
        }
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
    // What the kernel holds of an answer the client does not read is bounded too.
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &SOCKET_BUFFER, sizeof SOCKET_BUFFER);
    // The first request is timed from here, however late the loop takes the connection up.
    Impl::Accepted accepted{fd, numeric_host(reinterpret_cast<sockaddr*>(&ss)),
                            sock_port(reinterpret_cast<sockaddr*>(&ss)), threads::clock()->now()};
    std::lock_guard lock(impl->mutex);
    if (!impl->loop_running) {
      ::close(fd);  // stopped meanwhile, and the loop has ended
      break;
    }
    Impl::Conn c;
    c.idle_order = ++impl->idle_turns;
    impl->connections[fd] = c;
    impl->accepted.push_back(std::move(accepted));
    impl->wake_loop();
  }
  std::lock_guard lock(impl->mutex);
  impl->serving = false;
  impl->cv.notify_all();
  impl->wake_loop();  // which ends once the last connection has closed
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
  impl_->wake_locked();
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
