// One connection of the HTTP server: the request the handler reads, the answer it writes, the
// standard error answer, and a worker's run of the handler on a complete request.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "qel/core/html.hpp"
#include "qel/core/http_server_detail.hpp"
#include "qel/core/log.hpp"

namespace qel::http {

using namespace detail;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  // Made at the first call, not at program start, and only once even when several workers get here
  // together.
  static auto l = qel::log::get("qel.core.http");
  return l;
}

bool contains_token(std::string_view value, std::string_view token) {
  // Comma-separated tokens, compared without case ("keep-alive, Close").
  std::size_t start = 0;
  // With <=, an empty value or one that ends in a comma still gives a last, empty part. For
  // "keep-alive, Close" (17 characters) the comma is at 10, so the second part runs from 11 to 17
  // and is trimmed to "Close"; start becomes 18 and the loop ends.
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

}  // namespace

Connection::Connection(Server::Impl* server, int fd, std::string peer, int peer_port, double opened_at)
    : server_(server), stream_(fd), peer_(std::move(peer)), peer_port_(peer_port), opened_at_(opened_at) {
  reset_request();
}

// The socket itself is not closed here: Loop::close does that under the server's lock.
Connection::~Connection() { drop_answer(); }

void Connection::drop_answer() {
  if (file_fd >= 0) ::close(file_fd);
  // Makes a second call harmless: by then the number could belong to another open file.
  file_fd = -1;
  file_offset = file_left = 0;
  source.reset();
  source_waits = false;
}

// Leaves `buffer` and `out` alone, since the client may already have sent the start of its next
// request, which Loop::next_request then parses from `buffer`.
void Connection::reset_request() {
  parser = std::make_unique<OrderedParser<true>>();
  method.clear();
  target.clear();
  version = "HTTP/1.1";
  headers.clear();
  std::string().swap(body);  // a large body's memory goes with it
  body_pos = 0;
  status = 0;
  started = headers_sent = close = keep = handed_over = false;
  head_block.clear();
}

std::optional<unsigned long long> Connection::content_length() const {
  auto len = parser->content_length();
  if (!len) return std::nullopt;
  return static_cast<unsigned long long>(*len);
}

// A chunked body has no length known from the head, so it counts as a body even if it turns out
// empty.
bool Connection::has_body() const { return parser->chunked() || (content_length().value_or(0) > 0); }

// Never waits on the socket: the loop gives a request to a worker only once its body is whole in
// `body`. With 10 bytes, body_pos at 8 and max 4, it returns 2 bytes; from then on it returns "".
std::string Connection::read_body_some(std::size_t max) {
  const std::size_t n = std::min(max, body.size() - body_pos);
  std::string out = body.substr(body_pos, n);
  body_pos += n;
  return out;
}

void Connection::log(const std::string& line) const { server_->log(line); }

void Connection::send_response(int code, std::string_view reason) {
  status = code;
  started = true;
  std::string phrase = reason.empty() ? reason_phrase(code) : std::string(reason);
  // Only collected here; nothing reaches the socket before end_headers.
  head_block = "HTTP/1.1 " + std::to_string(code) + " " + phrase + "\r\n";
  log("\"" + request_line() + "\" " + std::to_string(code) + " -");
}

void Connection::send_header(std::string_view name, std::string_view value) {
  head_block.append(name).append(": ").append(value).append("\r\n");
  if (iequals(name, "connection")) {
    // Only ever switched on: a later header with "keep-alive" does not take it back.
    if (contains_token(value, "close")) close = true;
  }
}

void Connection::end_headers() {
  if (headers_sent) return;
  if (!body_done() && !close) {
    // An answer given without reading the body is a refusal: the client hears it, and the
    // connection ends with it.
    send_header("Connection", "close");
  }
  head_block += "\r\n";
  // Set before the send, so that a call after a failed send does not send the head twice.
  headers_sent = true;
  // Never waits: what the socket does not take now goes ahead of the body.
  send_all(head_block, false);
  head_block.clear();
}

void Connection::write(std::string_view data) {
  if (handed_over) throw Error("the answer's body was handed over already");
  if (!headers_sent) end_headers();
  if (!data.empty()) send_all(data);
}

void Connection::hand_over() {
  if (handed_over) throw Error("the answer's body was handed over already");
  if (!headers_sent) end_headers();
  handed_over = true;
}

void Connection::send_body(std::string data) {
  // Comes first because it sends the head; whatever the socket refused of it is then in `out`, and
  // the body must queue behind it.
  hand_over();
  // What the socket takes now goes at once; the loop writes the rest, kept without a copy.
  if (!queue_out && out.empty()) data.erase(0, send_now(data));
  if (out.empty()) {
    out = std::move(data);
  } else {
    out.append(data);
  }
}

// Owns `file` from the call on: it is closed here if the hand-over throws, otherwise by
// drop_answer.
void Connection::send_file(int file, std::uint64_t offset, std::uint64_t length) {
  try {
    hand_over();
  } catch (...) {
    ::close(file);
    throw;
  }
  file_fd = file;
  file_offset = offset;
  file_left = length;
}

void Connection::send_stream(std::unique_ptr<BodySource> body) {
  hand_over();
  source = std::move(body);
}

// Returns the exception for the caller to throw. With `gone` set, every later send fails at once,
// and Loop::on_returned closes the connection without writing the rest.
ClientGone Connection::give_up(const std::string& why, int err) {
  close = true;
  gone = true;
  return ClientGone(why, err);
}

// Returns how many bytes the socket took. With may_wait that is all of them, or it throws; without
// it, a full socket gives a smaller count and the caller must keep the rest.
std::size_t Connection::send_now(std::string_view data, bool may_wait) {
  if (gone) throw give_up("the client is gone", EPIPE);
  std::size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a signal that would end the process.
    // MSG_DONTWAIT keeps the wait for room out of the kernel, so that wait_for_room can limit it.
    const ssize_t n = ::send(fd(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!may_wait) break;
      // A client that does not read must not hold this worker for good.
      if (server_->wait_for_room(*this)) continue;
      throw give_up("the client took none of the answer for the idle time", ETIMEDOUT);
    }
    // errno says nothing about a send that returned 0, so EPIPE stands in for it.
    const int err = n < 0 ? errno : EPIPE;
    throw give_up(errno_text(err), err);
  }
  return sent;
}

void Connection::send_all(std::string_view data, bool may_wait) {
  // Set by Loop::answer, which runs on the loop's thread and must not wait; it flushes `out`
  // itself afterwards.
  if (queue_out) {
    out.append(data);
    return;
  }
  // What the socket has not taken yet goes first.
  if (!out.empty()) {
    if (!may_wait) {
      out.append(data);
      // With 300 bytes left over and 200 new ones, a socket that takes 350 leaves 150 in `out`,
      // still in order.
      out.erase(0, send_now(out, false));
      return;
    }
    send_now(out, true);
    out.clear();
  }
  // After a waiting send the count equals data.size(), so the substr is empty and nothing is
  // added.
  out.append(data.substr(send_now(data, may_wait)));
}

void Connection::send_error(int code, std::string_view message) {
  std::string phrase = reason_phrase(code);
  std::string text = message.empty() ? phrase : std::string(message);
  log("code " + std::to_string(code) + ", message " + text);
  // A second status line would corrupt the answer already begun, so the error is only logged and
  // the connection ends.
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
  // These answers may carry no body; a client would take the page for the start of the next
  // answer. If the head never parsed, `method` is empty and the page is sent.
  const bool with_body = code >= 200 && code != 204 && code != 304 && method != "HEAD";
  if (with_body) {
    send_header("Content-Type", "text/html;charset=utf-8");
    send_header("Content-Length", std::to_string(page.size()));
  }
  if (with_body) {
    send_body(std::move(page));
  } else {
    end_headers();
  }
  close = true;
}

// Lets no exception out into the worker's loop; the outcome is left in `close`, `gone` and `keep`,
// which the event loop reads once the connection is returned.
void Connection::serve() {
  Request req(this);
  Response res(this);
  try {
    // An interim "100 Continue" the loop had yet to send stays in `out`, ahead of the answer.
    try {
      server_->handler(req, res);
    } catch (const Request::BodyTooLarge& e) {
      // send_error can itself throw ClientGone. The handlers beside this one would not catch that,
      // which is why a second try encloses them.
      send_error(413, e.what());
    } catch (const Request::TimedOut& e) {
      send_error(408, e.what());
    } catch (const ProtocolError& e) {
      send_error(400, std::string("Bad request body (") + e.what() + ")");
    } catch (const ClientGone&) {
      // Passed on before the general case below, which would try to send a 500 to a client that
      // has left.
      throw;
    } catch (const std::exception& e) {
      logger()->debug("handler failed on {} {}: {}", method, target, e.what());
      send_error(500, "Internal server error");
    }
    // A handler may set a status and return without ending the head; it still goes out.
    if (started && !headers_sent) end_headers();
    if (!started) close = true;  // nothing was answered: the client must not wait
  } catch (const ClientGone&) {
    close = true;  // the client went away mid-answer
  } catch (...) {
    // Not best_effort: this is a worker's thread, with no caller to hand an interrupt to; the
    // connection closes and the process's own drain ends the process.
    close = true;
  }
  // The parser decides from the request's version and Connection header. Loop::next_request acts
  // on `keep` only after the rest of the answer has been written.
  keep = !close && parser->keep_alive();
}

// ----------------------------------------------------------------------------------------------
// What the handler sees

const std::string& Request::method() const { return conn_->method; }
const std::string& Request::target() const { return conn_->target; }
const std::string& Request::version() const { return conn_->version; }
const Headers& Request::headers() const { return conn_->headers; }
std::optional<std::string> Request::header(std::string_view name) const { return find_header(conn_->headers, name); }
const std::string& Request::peer_address() const { return conn_->peer_address(); }
int Request::peer_port() const { return conn_->peer_port(); }
bool Request::has_body() const { return conn_->has_body(); }
std::optional<unsigned long long> Request::content_length() const { return conn_->content_length(); }
// Returns what is left, so after a partial read it is not the whole body.
std::string Request::read_body() { return conn_->read_body_some(std::string::npos); }
std::string Request::read_body_some(std::size_t max) { return conn_->read_body_some(max); }
bool Request::body_done() const { return conn_->body_done(); }

void Response::send_response(int status, std::string_view reason) { conn_->send_response(status, reason); }
void Response::send_header(std::string_view name, std::string_view value) { conn_->send_header(name, value); }
void Response::end_headers() { conn_->end_headers(); }
void Response::write(std::string_view data) { conn_->write(data); }
void Response::send_body(std::string body) { conn_->send_body(std::move(body)); }
void Response::send_file(int fd, std::uint64_t offset, std::uint64_t length) { conn_->send_file(fd, offset, length); }
void Response::send_stream(std::unique_ptr<BodySource> source) { conn_->send_stream(std::move(source)); }
void Response::send_error(int status, std::string_view message) { conn_->send_error(status, message); }
// Takes effect only after the answer: serve then leaves `keep` false.
void Response::close_connection() { conn_->close = true; }
bool Response::started() const { return conn_->started; }
bool Response::headers_sent() const { return conn_->headers_sent; }
int Response::status() const { return conn_->status; }

}  // namespace qel::http
