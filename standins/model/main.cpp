// A language model of our own for tests and the demo: a loopback server of the chat-completions
// protocol with function tools that answers each request with the next line of a script and
// records every request it got. Test and demo scaffolding, never more.
//
//   model --script FILE [--record FILE] [--port N]
//
// It prints its base URL ("http://127.0.0.1:PORT/v1") as its first line once it serves, then
// serves until it is stopped. The script syntax is in standins/model/README.md.

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qel/core/args.hpp"
#include "qel/core/files.hpp"
#include "qel/core/http.hpp"
#include "qel/core/stdout_check.hpp"
#include "qel/core/text.hpp"
#include "qel/core/value.hpp"

namespace {

using qel::Value;

struct Script {
  std::mutex mutex;
  std::vector<Value> lines;
  std::size_t next = 0;
  std::string record_path;
  std::size_t served = 0;
};

std::mutex g_stop_mutex;
std::condition_variable g_stop;

std::vector<Value> read_script(const std::string& path) {
  std::vector<Value> lines;
  for (const std::string& raw : qel::text::splitlines(qel::files::read_regular_text(path, 64u << 20))) {
    const std::string line = qel::text::strip(raw);
    if (line.empty() || line.front() == '#') continue;
    Value v = qel::parse_json(line);
    if (!v.is_object()) throw qel::Error("a script line is a JSON object: " + line);
    lines.push_back(std::move(v));
  }
  return lines;
}

void send(qel::http::Response& res, int status, const std::string& body) {
  res.send_response(status);
  res.send_header("Content-Type", "application/json");
  res.send_header("Content-Length", std::to_string(body.size()));
  res.end_headers();
  res.write(body);
}

Value error_body(const std::string& message) {
  Value error = Value::object();
  error["message"] = message;
  error["type"] = "standin_error";
  Value body = Value::object();
  body["error"] = error;
  return body;
}

// One tool call as the protocol sends it: arguments are a JSON text (a text in the script is sent
// as it stands, so a script can send arguments that are no JSON object).
Value tool_call(const Value& step, std::size_t n) {
  Value call = Value::object();
  call["id"] = "call_" + std::to_string(n);
  call["type"] = "function";
  call["function"] = Value::object();
  call["function"]["name"] = qel::member(step, "tool");
  const Value& args = qel::member(step, "arguments");
  call["function"]["arguments"] =
      args.is_string() ? args : Value(qel::json_text(args.is_null() ? Value::object() : args));
  return call;
}

Value completion(const Value& request, const Value& step, std::size_t n) {
  Value message = Value::object();
  message["role"] = "assistant";
  message["content"] = nullptr;
  std::string finish = "stop";
  if (step.contains("text")) message["content"] = step["text"];
  std::vector<Value> steps;
  if (step.contains("tool")) steps.push_back(step);
  if (qel::member(step, "calls").is_array())
    for (const Value& c : step["calls"]) steps.push_back(c);
  if (!steps.empty()) {
    message["tool_calls"] = Value::array();
    for (const Value& s : steps) message["tool_calls"].push_back(tool_call(s, n * 10 + message["tool_calls"].size()));
    finish = "tool_calls";
  }
  Value choice = Value::object();
  choice["index"] = 0;
  choice["message"] = message;
  choice["finish_reason"] = finish;
  Value out = Value::object();
  out["id"] = "chatcmpl-standin-" + std::to_string(n);
  out["object"] = "chat.completion";
  out["created"] = 0;
  out["model"] = qel::member(request, "model");
  out["choices"] = Value::array({choice});
  return out;
}

void handle(Script& script, qel::http::Request& req, qel::http::Response& res) {
  const std::string path = req.target().substr(0, req.target().find('?'));
  if (req.method() != "POST" || !qel::text::ends_with(path, "/chat/completions")) {
    send(res, 404, qel::json_text(error_body("only POST .../chat/completions is served here")));
    return;
  }
  const std::string body = req.read_body();
  Value request;
  try {
    request = qel::parse_json(body);
  } catch (const std::exception&) {
    request = body;
  }
  Value step;
  std::size_t n = 0;
  {
    const std::lock_guard<std::mutex> lock(script.mutex);
    n = ++script.served;
    // Recorded before the answer, so whoever got the answer finds the request in the file.
    if (!script.record_path.empty()) {
      Value record = Value::object();
      record["path"] = path;
      const std::size_t q = req.target().find('?');
      record["query"] = q == std::string::npos ? Value(nullptr) : Value(req.target().substr(q + 1));
      const auto auth = req.header("Authorization");
      record["authorization"] = auth ? Value(*auth) : Value(nullptr);
      record["request"] = request;
      const std::string old = qel::files::try_read_text(script.record_path).value_or("");
      qel::files::write_atomic(script.record_path, old + qel::json_text(record) + "\n");
    }
    if (script.next < script.lines.size()) step = script.lines[script.next++];
  }
  if (step.is_null()) {
    send(res, 500, qel::json_text(error_body("the stand-in's script has no more answers")));
    return;
  }
  if (qel::member(step, "hang") == Value(true)) {
    // Never answers: the client's time-out ends the exchange.
    std::unique_lock<std::mutex> lock(g_stop_mutex);
    g_stop.wait(lock, [] { return false; });
  }
  if (step.contains("status")) {
    send(res, step["status"].get<int>(),
         step.contains("body") ? qel::value_text(step["body"]) : qel::json_text(error_body("scripted failure")));
    return;
  }
  if (step.contains("raw")) {
    send(res, 200, qel::value_text(step["raw"]));
    return;
  }
  send(res, 200, qel::json_text(completion(request, step, n)));
}

}  // namespace

int main(int argc, char** argv) {
  qel::open_standard_fds();
  qel::args::ArgumentParser parser("A scripted chat-completions server on loopback, for tests and the demo.");
  parser.add_argument({"--script"}).required().help("JSON lines: the answers, in order");
  parser.add_argument({"--record"}).help("appends one JSON line per request received");
  parser.add_argument({"--port"}).type(qel::args::Type::Int).default_value(0).help("0: a free port");
  try {
    const auto args = parser.parse_args(std::vector<std::string>(argv + 1, argv + argc));
    Script script;
    script.lines = read_script(args.str("script"));
    script.record_path = args.str("record");
    qel::http::ServerOptions opts;
    opts.thread_name = "model-standin";
    qel::http::Server server(
        "127.0.0.1", static_cast<int>(args.integer("port")),
        [&script](qel::http::Request& req, qel::http::Response& res) { handle(script, req, res); }, opts);
    std::printf("http://127.0.0.1:%d/v1\n", server.server_address().second);
    std::fflush(stdout);
    server.serve_forever();
  } catch (const qel::args::ParserExit& e) {
    return e.code;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "model stand-in: %s\n", e.what());
    return 1;
  }
  return qel::finish_stdout(0, "model");
}
