// The HTTP client: one connection, every operation under a time-out.
#include "qel/core/http.hpp"
#include "qel/core/http_detail.hpp"

#include <netinet/in.h>
#include <unistd.h>

#include <memory>

namespace qel::http {

using namespace detail;

// ----------------------------------------------------------------------------------------------
// Client

struct Client::Impl {
  // Takes over the descriptor, which the destructor closes.
  explicit Impl(int fd) : stream(fd) {}
  ~Impl() {
    if (stream.fd() >= 0) ::close(stream.fd());
  }
  FdStream stream;
  // Outlives the parser: bytes read past one answer's head stay here for its body or for the next
  // answer.
  beast::flat_buffer buffer;
  std::unique_ptr<OrderedParser<false>> parser;
  // The last request's method, which read_head needs to know whether a body follows.
  std::string method;
  bool closed = false;
};

namespace {

// Tries the resolved addresses in order and returns the first that connects, as a non-blocking
// descriptor the caller must close. The time-out applies to each address, so a host with two
// silent addresses can take twice as long; name resolution comes before it and is not covered.
int connect_with_timeout(const std::string& host, int port, std::chrono::milliseconds timeout) {
  AddrInfo ai;
  resolve(host, port, false, ai);
  // Reported if the loop ends without recording an error of its own.
  int last_err = ECONNREFUSED;
  bool timed_out = false;
  for (addrinfo* a = ai.list; a; a = a->ai_next) {
    // Non-blocking, so connect returns at once with EINPROGRESS and the poll below can bound the
    // wait.
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      last_err = errno;
      continue;
    }
    // What the kernel keeps of an answer this client has not read yet is bounded (set before the
    // connection, so the window is sized by it): a proxy that reads only as its own client takes
    // keeps little per connection.
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &SOCKET_BUFFER, sizeof SOCKET_BUFFER);
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int prc;
      do {
        prc = ::poll(&p, 1, wait_ms(timeout));
      } while (prc < 0 && errno == EINTR);
      if (prc == 0) {
        timed_out = true;
        ::close(fd);
        continue;
      }
      // A socket also turns writable when its connection failed; SO_ERROR tells the two apart.
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) {
        last_err = soerr;
        ::close(fd);
        continue;
      }
      rc = 0;
    } else if (rc != 0) {
      last_err = errno;
      ::close(fd);
      continue;
    }
    set_nodelay(fd);
    return fd;
  }
  // A time-out on one address takes precedence over errors from the others.
  if (timed_out) throw NetError("timed out", ETIMEDOUT);
  throw NetError(errno_text(last_err), last_err);
}

}  // namespace

Client::Client(const std::string& host, int port, std::chrono::milliseconds timeout) {
  int fd = connect_with_timeout(host, port, timeout);
  impl_ = std::make_unique<Impl>(fd);
  // The connection attempt had the time-out as an argument; from here on reads and writes take it
  // from the stream.
  impl_->stream.timeout = timeout;
}

// Defined here, where Impl is a complete type, as unique_ptr needs to delete it.
Client::~Client() = default;

void Client::set_timeout(std::chrono::milliseconds timeout) { impl_->stream.timeout = timeout; }

void Client::send_request(const std::string& method, const std::string& target, const Headers& headers,
                          std::string_view body) {
  impl_->method = method;
  std::string head = method + " " + target + " HTTP/1.1\r\n";
  bool has_host = false;
  bool has_length = false;
  for (const auto& h : headers) {
    has_host = has_host || iequals(h.name, "host");
    // Transfer-Encoding counts too, because a chunked body must not also get a Content-Length.
    has_length = has_length || iequals(h.name, "content-length") || iequals(h.name, "transfer-encoding");
  }
  if (!has_host) head += "Host: localhost\r\n";
  for (const auto& h : headers) head += h.name + ": " + h.value + "\r\n";
  if (!body.empty() && !has_length) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += "\r\n";
  // A body up to 64 KiB goes out in one write with the head; a larger one is written separately to
  // avoid copying it.
  if (body.size() <= 65536) {
    head.append(body);
    impl_->stream.write_all(head);
  } else {
    impl_->stream.write_all(head);
    impl_->stream.write_all(body);
  }
}

void Client::write_raw(std::string_view bytes) { impl_->stream.write_all(bytes); }

ResponseHead Client::read_head() {
  for (;;) {
    // A parser handles a single message, so each head, interim ones included, gets a new one.
    impl_->parser = std::make_unique<OrderedParser<false>>();
    // An answer to HEAD may announce a length but has no body; without this, reading the body
    // would wait for bytes that never come.
    if (impl_->method == "HEAD") impl_->parser->skip(true);
    error_code ec;
    bhttp::read_header(impl_->stream, impl_->buffer, *impl_->parser, ec);
    // Must come before the general case, which would report this code as a protocol error.
    if (ec == bhttp::error::end_of_stream) throw NetError("Remote end closed connection without response", 0);
    if (ec) throw_read_error(ec);
    const auto& p = *impl_->parser;
    // Skips all interim answers, 101 included, and reads the next head.
    if (p.status >= 100 && p.status < 200) continue;
    ResponseHead head;
    head.status = p.status;
    head.reason = p.reason;
    head.headers = p.headers;
    if (auto len = impl_->parser->content_length()) head.content_length = *len;
    head.chunked = impl_->parser->chunked();
    head.keep_alive = impl_->parser->keep_alive();
    return head;
  }
}

std::string Client::read_some(std::size_t max) {
  // Before the first read_head there is no body to read, which looks the same as its end.
  if (!impl_->parser) return {};
  return read_body_piece(impl_->stream, impl_->buffer, *impl_->parser, max);
}

std::size_t Client::read_now(char* out, std::size_t max, bool& again) {
  // Cleared first, so that the 0 returned without a parser means the end and not "nothing yet".
  again = false;
  if (!impl_->parser) return 0;
  return read_body_now(impl_->stream.fd(), impl_->buffer, *impl_->parser, out, max, again);
}

int Client::fd() const { return impl_->stream.fd(); }

std::string Client::read_body() {
  std::string out;
  for (;;) {
    std::string piece = read_some(65536);
    // An empty piece marks the end. The time-out applies to single reads, so a slow but steady
    // body can take far longer in total.
    if (piece.empty()) return out;
    out += piece;
  }
}

// Ends traffic both ways but keeps the descriptor open until the Client is destroyed, so its
// number cannot be reused meanwhile.
void Client::close() {
  if (impl_->stream.fd() >= 0) ::shutdown(impl_->stream.fd(), SHUT_RDWR);
}

FetchResult fetch(const std::string& host, int port, const std::string& method, const std::string& target,
                  const Headers& headers, std::string_view body, std::chrono::milliseconds timeout) {
  // Local, so the connection is closed on return and also when a step throws.
  Client client(host, port, timeout);
  client.send_request(method, target, headers, body);
  FetchResult out;
  out.head = client.read_head();
  out.body = client.read_body();
  return out;
}

// A name that does not resolve gives false too, since resolve throws NetError; other exceptions
// pass through.
bool probe(const std::string& host, int port, std::chrono::milliseconds timeout) {
  try {
    int fd = connect_with_timeout(host, port, timeout);
    ::close(fd);
    return true;
  } catch (const NetError&) {
    return false;
  }
}

}  // namespace qel::http
