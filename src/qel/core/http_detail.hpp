// What the HTTP server and client share: a socket as a Beast stream with time-outs, the parser
// that keeps header order, address look-up. Private to qel_core (http.cpp, http_server.cpp,
// http_client.cpp).
#pragma once

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "qel/core/errors.hpp"
#include "qel/core/http.hpp"

namespace qel::http::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

inline constexpr std::size_t HEADER_LIMIT = 64 * 1024;
// The kernel's buffer of a connection where an answer may wait for its reader (the kernel doubles
// it): a server's send side, a client's receive side. A few of loopback's 64 KiB segments keep a
// reader busy, and a crowd that never reads cannot take the machine's socket memory (the kernel
// resets connections, anyone's, once that runs out; on its own it grows each to megabytes).
inline constexpr int SOCKET_BUFFER = 64 * 1024;

// A time-out as poll(2) takes it: -1 for none, else milliseconds clamped to an int.
int wait_ms(const std::optional<std::chrono::milliseconds>& timeout);
void set_nodelay(int fd);

struct AddrInfo {
  addrinfo* list = nullptr;
  ~AddrInfo() {
    if (list) ::freeaddrinfo(list);
  }
};

// getaddrinfo for a stream socket; a failure throws NetError with the resolver's words.
void resolve(const std::string& host, int port, bool passive, AddrInfo& out);

// A socket as a Beast synchronous stream whose every read and write waits at most `timeout`.
class FdStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  int fd() const { return fd_; }
  std::optional<std::chrono::milliseconds> timeout;

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      for (;;) {
        ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) {
          ec = boost::asio::error::eof;
          return 0;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          ec = error_code(errno, boost::system::system_category());
          return 0;
        }
        if (!wait_for(POLLIN, ec)) return 0;
      }
    }
    return 0;
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    return checked(read_some(buffers, ec), ec);
  }

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      return send_some(b.data(), b.size(), ec);
    }
    return 0;
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    error_code ec;
    return checked(write_some(buffers, ec), ec);
  }

  void write_all(std::string_view data) {
    while (!data.empty()) {
      error_code ec;
      std::size_t n = send_some(data.data(), data.size(), ec);
      if (ec) throw net_error(ec);
      data.remove_prefix(n);
    }
  }

  static NetError net_error(const error_code& ec) {
    if (ec == boost::asio::error::timed_out) return NetError("timed out", ETIMEDOUT);
    if (ec.category() == boost::system::system_category()) return NetError(errno_text(ec.value()), ec.value());
    return NetError(ec.message(), 0);
  }

 private:
  // The throwing forms of Beast's stream concept: the count, or the failure as system_error.
  static std::size_t checked(std::size_t n, const error_code& ec) {
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  std::size_t send_some(const void* data, std::size_t size, error_code& ec) {
    for (;;) {
      ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = error_code(errno, boost::system::system_category());
        return 0;
      }
      if (!wait_for(POLLOUT, ec)) return 0;
    }
  }

  bool wait_for(short events, error_code& ec) {
    pollfd p{fd_, events, 0};
    for (;;) {
      int rc = ::poll(&p, 1, wait_ms(timeout));
      if (rc > 0) return true;  // ready, or an error/hang-up the next call reports
      if (rc == 0) {
        ec = boost::asio::error::timed_out;
        return false;
      }
      if (errno == EINTR) continue;
      ec = error_code(errno, boost::system::system_category());
      return false;
    }
  }

  int fd_;
};

// Whether a parse failed on the peer's bytes (rather than on the socket).
bool is_protocol_error(const error_code& ec);
// A failed read as the caller sees it: ProtocolError for the peer's bytes, else NetError.
[[noreturn]] void throw_read_error(const error_code& ec);

// Beast's parser, keeping every header field in wire order (Beast's own fields container groups
// repeated names together) and putting body bytes straight into the caller's buffer.
template <bool isRequest>
class OrderedParser : public bhttp::basic_parser<isRequest> {
 public:
  OrderedParser() {
    this->header_limit(HEADER_LIMIT);
    // boost::none would be the natural "no limit", but Boost 1.74 mis-compares it.
    this->body_limit(std::numeric_limits<std::uint64_t>::max());
  }
  std::string method, target, reason;
  int version = 11;
  int status = 0;
  Headers headers;

  // Where the next body bytes go; `space` counts down as they arrive.
  void set_output(char* out, std::size_t space) {
    out_ = out;
    space_ = space;
  }
  // Every body byte from now on is appended to `sink` instead (a body read whole).
  void collect_into(std::string* sink) { sink_ = sink; }
  std::size_t space() const { return space_; }

 private:
  void on_request_impl(bhttp::verb, beast::string_view method_str, beast::string_view target_, int version_,
                       error_code&) override {
    method = std::string(method_str);
    target = std::string(target_);
    version = version_;
  }
  void on_response_impl(int code, beast::string_view reason_, int version_, error_code&) override {
    status = code;
    reason = std::string(reason_);
    version = version_;
  }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, error_code&) override {
    headers.push_back({std::string(name), std::string(value)});
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t take(beast::string_view body, error_code& ec) {
    if (sink_) {
      sink_->append(body.data(), body.size());
      return body.size();
    }
    if (space_ == 0) {
      ec = bhttp::error::need_buffer;
      return 0;
    }
    const std::size_t n = std::min(space_, body.size());
    std::memcpy(out_, body.data(), n);
    out_ += n;
    space_ -= n;
    return n;
  }
  char* out_ = nullptr;
  std::size_t space_ = 0;
  std::string* sink_ = nullptr;
};

// Reads the next piece of a body into `out` (at most `max` bytes, at most one socket read unless
// only framing arrived); "" at its end.
template <bool isRequest>
std::string read_body_piece(FdStream& stream, beast::flat_buffer& buffer, OrderedParser<isRequest>& parser,
                            std::size_t max) {
  if (parser.is_done() || max == 0) return {};
  std::string out(max, '\0');
  for (;;) {
    parser.set_output(out.data(), max);
    error_code ec;
    bhttp::read_some(stream, buffer, parser, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    const std::size_t n = max - parser.space();
    if (ec) throw_read_error(ec);
    if (n > 0 || parser.is_done()) {
      out.resize(n);
      return out;
    }
  }
}

// As read_body_piece, but never waits on the socket `fd`: the bytes that came (at most `max`, into
// `out`), 0 with `again` set when none has yet, 0 without it at the body's end.
template <bool isRequest>
std::size_t read_body_now(int fd, beast::flat_buffer& buffer, OrderedParser<isRequest>& parser, char* out,
                          std::size_t max, bool& again) {
  again = false;
  if (parser.is_done() || max == 0) return 0;
  for (;;) {
    if (buffer.size() > 0) {
      parser.set_output(out, max);
      error_code ec;
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == bhttp::error::need_buffer) ec = {};
      const std::size_t n = max - parser.space();
      if (ec && ec != bhttp::error::need_more) throw_read_error(ec);
      if (n > 0 || parser.is_done()) {
        // A reader that waits long between reads (a client that reads slowly) keeps no buffer.
        if (buffer.size() == 0) buffer.shrink_to_fit();
        return n;
      }
      if (used > 0 && !ec) continue;  // framing only (a chunk's size line): on to the next part
    }
    const auto space = buffer.prepare(65536);
    const ssize_t got = ::recv(fd, space.data(), space.size(), MSG_DONTWAIT);
    if (got > 0) {
      buffer.commit(static_cast<std::size_t>(got));
      continue;
    }
    if (got == 0) {
      error_code ec;
      parser.put_eof(ec);
      if (ec) throw_read_error(ec);
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (buffer.size() == 0) buffer.shrink_to_fit();
      again = true;
      return 0;
    }
    const int err = errno;
    throw NetError(errno_text(err), err);
  }
}

}  // namespace qel::http::detail
