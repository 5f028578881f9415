/*
 * Builds the HTTP server behind a portal app: one HTML page, the app's optional routes and a JSON
 * 404 for the rest. The handler offers each request to the routes first and then answers GET /
 * itself. Its own replies go through send, which sets status, headers and body in that order.
 */
#include "qel/portal/pages.hpp"

#include "qel/core/log.hpp"

namespace qel::portal::pages {

namespace {

std::string page_of(const std::string& app, const std::string& title) {
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + title +
         "</title>\n</head>\n<body data-app=\"" + app + "\">\n<h1>" + title +
         "</h1>\n<script src=\"/suite/pill.js\"></script>\n</body>\n</html>\n";
}

}  // namespace

void send(http::Response& res, int status, const std::string& content_type, const std::string& body) {
  res.send_response(status);
  res.send_header("Content-Type", content_type);
  // Counts bytes, not characters, as Content-Length requires.
  res.send_header("Content-Length", std::to_string(body.size()));
  // Written by the server's loop as the client takes it: no worker waits on a slow reader.
  res.send_body(body);
}

void send_json(http::Response& res, int status, const std::string& json) {
  send(res, status, "application/json", json);
}

std::shared_ptr<http::Server> make_page_server(const std::string& app, const std::string& title,
                                               const std::string& host, int port, Routes routes) {
  // Rendered once and copied into the handler, so requests reuse the same text.
  const std::string page = page_of(app, title);
  http::ServerOptions opts;
  opts.thread_name = "qel-app";
  auto logger = log::get("qel.portal." + app);
  opts.log = [logger](const std::string& line) { logger->debug(line); };
  return std::make_shared<http::Server>(
      host, port,
      [page, routes](http::Request& req, http::Response& res) {
        // True means the route has answered; one that returns false must leave the response
        // untouched, since a reply is written below.
        if (routes && routes(req, res)) return;
        const std::string path = req.target().substr(0, req.target().find('?'));
        if (path == "/" && req.method() == "GET") {
          send(res, 200, "text/html; charset=utf-8", page);
        } else {
          send_json(res, 404, "{\"error\": \"not found\"}");
        }
      },
      opts);
}

}  // namespace qel::portal::pages
