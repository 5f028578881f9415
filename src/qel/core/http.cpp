// What the HTTP server and client share beyond their header: header look-ups, reason phrases, and
// the socket and parser helpers of http_detail.hpp.
#include "qel/core/http.hpp"
#include "qel/core/http_detail.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

namespace qel::http {

namespace detail {

// Converts a time-out to the form poll takes, where a negative number means waiting without limit.
int wait_ms(const std::optional<std::chrono::milliseconds>& timeout) {
  if (!timeout) return -1;
  auto ms = timeout->count();
  // A negative span must not reach poll as "forever"; it becomes a check that returns at once.
  if (ms < 0) ms = 0;
  // The count is wider than an int; the cap, about 24.8 days, keeps the cast from changing the
  // value.
  if (ms > 0x7fffffff) ms = 0x7fffffff;
  return static_cast<int>(ms);
}

// Lets small writes leave at once instead of waiting for earlier data to be acknowledged. The
// result is ignored: a failure costs only delay.
void set_nodelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void resolve(const std::string& host, int port, bool passive, AddrInfo& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port is passed as digits, so no service name is looked up.
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  const std::string service = std::to_string(port);
  // With no host, getaddrinfo gives the wildcard address when passive is set, and the loopback
  // address otherwise.
  const char* node = host.empty() ? nullptr : host.c_str();
  int rc = ::getaddrinfo(node, service.c_str(), &hints, &out.list);
  if (rc != 0) {
    // errno means something only for EAI_SYSTEM; for other resolver failures the error carries 0.
    int err = rc == EAI_SYSTEM ? errno : 0;
    throw NetError(::gai_strerror(rc), err);
  }
}

// Compares categories, not codes: bad_version merely stands for its whole category. That category
// also holds end_of_stream, so a caller that treats a plain close differently must test for it
// first.
bool is_protocol_error(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_version).category();
}

// Does not return: a parser error becomes ProtocolError, anything else the stream's own error.
void throw_read_error(const error_code& ec) {
  if (is_protocol_error(ec)) throw ProtocolError(ec.message());
  throw FdStream::net_error(ec);
}

}  // namespace detail

namespace {

// Independent of the locale; bytes outside A to Z, non-ASCII ones included, stay as they are.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Gives a copy. A header present with an empty value yields "", which differs from nullopt.
std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return h.value;
  return std::nullopt;
}

// Empty when no header matches; the values stay separate and are not joined with commas.
std::vector<std::string> find_headers(const Headers& headers, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& h : headers)
    if (iequals(h.name, name)) out.push_back(h.value);
  return out;
}

std::string reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Long";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

}  // namespace qel::http
