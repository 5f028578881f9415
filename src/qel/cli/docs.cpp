#include "qel/cli/docs.hpp"

#include <optional>

#include "qel/core/files.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"

namespace qel::cli::docs {

namespace {

std::string content_type(const std::string& path) {
  const std::string ext = text::ascii_lower(paths::extension(path));
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".js") return "application/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".txt" || ext == ".sql") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

// The catalog before `qel docs generate` has written it: what to run, with the suite's bar of apps.
const char* const EMPTY_STATE = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Catalog</title>
<style>body { font-family: sans-serif; margin: 2em; } code { background: #f6f6f6; padding: 0 .2em; }</style>
</head>
<body data-app="catalog" data-empty="true">
<h1>Catalog</h1>
<p>There is no catalog yet. Run <code>qel docs generate</code> in the project folder, then refresh this page.</p>
<script src="/suite/pill.js"></script>
</body>
</html>
)HTML";

void answer(http::Response& res, int status, const std::string& type, const std::string& body) {
  res.send_response(status);
  res.send_header("Content-Type", type);
  res.send_header("Content-Length", std::to_string(body.size()));
  res.send_body(body);
}

}  // namespace

std::shared_ptr<http::Server> make_catalog_server(const std::string& host, int port, const std::string& target_dir) {
  const std::string root = target_dir;
  http::ServerOptions opts;
  opts.methods = {"GET"};
  opts.thread_name = "qel-catalog";
  auto logger = log::get("qel.cli.docs");
  opts.log = [logger](const std::string& line) { logger->debug(line); };
  return std::make_shared<http::Server>(
      host, port,
      [root](http::Request& req, http::Response& res) {
        std::string rel = text::percent_decode(req.target().substr(0, req.target().find('?')));
        while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
        if (rel.empty() || text::ends_with(rel, "/")) rel += "index.html";
        const std::string path = paths::join(root, rel);
        // The catalog's own page is missing until the docs are generated: say how to make it.
        if (rel == "index.html" && !paths::lexists(path)) {
          answer(res, 200, "text/html; charset=utf-8", EMPTY_STATE);
          return;
        }
        // A request names a file under target/ only: no "..", no link out of it.
        if (!paths::is_within(path, root) || !paths::is_file(path)) {
          answer(res, 404, "text/plain; charset=utf-8", "not found\n");
          return;
        }
        std::optional<files::RegularFile> file;
        try {
          file.emplace(files::open_regular(path, files::MAX_LARGE_FILE_BYTES));
        } catch (const files::FileError&) {
          answer(res, 404, "text/plain; charset=utf-8", "not found\n");
          return;
        }
        // The file opened is the one checked: a link put in its place meanwhile leads nowhere else.
        if (!paths::is_within("/proc/self/fd/" + std::to_string(file->fd()), root)) {
          answer(res, 404, "text/plain; charset=utf-8", "not found\n");
          return;
        }
        // Sent from the file as the client takes it: a large manifest is never copied per request,
        // and a client that reads slowly holds no worker.
        res.send_response(200);
        res.send_header("Content-Type", content_type(path));
        res.send_header("Content-Length", std::to_string(file->size()));
        const unsigned long long size = file->size();
        res.send_file(file->release(), 0, size);
      },
      opts);
}

}  // namespace qel::cli::docs
