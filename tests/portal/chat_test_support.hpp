// What the tests of the chat loop share: the chat app on loopback with a project of its own, and
// the scripted model program it asks.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qel/core/duck.hpp"
#include "qel/core/files.hpp"
#include "qel/core/http.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/text.hpp"
#include "qel/core/value.hpp"
#include "qel/portal/chat.hpp"
#include "qel/portal/parlex.hpp"
#include "support/testing.hpp"

namespace chat = qel::portal::chat;
namespace http = qel::http;
namespace parlex = qel::portal::parlex;
using qel::Value;
using qel::testing::EnvGuard;
using qel::testing::read_file;
using qel::testing::TempDir;
using qel::testing::write_file;
using namespace std::chrono_literals;

// SetUp hands this to the chat as its API key, and expect_key_nowhere searches answers and project
// files for it. Being long and distinctive, it cannot turn up there by chance.
inline const std::string KEY = "sk-test-0123456789-SECRET";

// One reply of the chat app. The body is the parsed JSON, or the raw text as a string when the
// reply is not JSON, so a test can still print it.
struct Answer {
  int status = 0;
  Value body;
};

// Serves the chat from a thread of the test's own process, so the environment and
// parlex::PROPOSALS are shared between test and server, and both have to be prepared before the
// server starts.
class ChatLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    parlex::PROPOSALS.clear();
    write_file(dir / "dbt_project.yml", "name: shop\nprofile: shop\nmodel-paths: [models]\n");
    write_file(dir / "profiles.yml",
               "shop:\n  target: dev\n  outputs:\n    dev: {type: duckdb, path: " + (dir / "w.duckdb") + "}\n");
    write_file(dir / "models/a.sql", "select 1 as id -- the first model\n");
    env.set("DBT_PROFILES_DIR", dir.path());
    env.set("QEL_DBT", QEL_DBT_STANDIN);
    env.set("QEL_CHAT_MODEL", "scripted-7b");
    env.set("QEL_CHAT_API_KEY", KEY);
    env.unset("QEL_CHAT_MODEL_URL");
    // Port 0 lets the system choose a free port, which the next line reads back for call().
    server = chat::make_server("127.0.0.1", 0, dir.path(), std::nullopt);
    port = server->server_address().second;
    serving = std::thread([this] { server->serve_forever(); });
  }
  void TearDown() override {
    // serve_forever has to return before join can end, and the thread must be joined before the
    // fixture goes, since destroying a joinable std::thread terminates the program. The model
    // outlives the serving thread.
    server->shutdown();
    serving.join();
    model.reset();
    parlex::PROPOSALS.clear();
  }

  // Starts the scripted model with these script lines and points the chat at it.
  std::string start_model(const std::vector<std::string>& lines) {
    std::string script;
    for (const auto& l : lines) script += l + "\n";
    write_file(work / "script.jsonl", script);
    qel::process::Options opts;
    opts.argv = {QEL_MODEL_STANDIN, "--script", work / "script.jsonl", "--record", work / "record.jsonl"};
    opts.group = qel::process::Group::NewGroup;
    // Blocks until the model prints its first line, which is taken as its base URL.
    auto [child, line] = qel::testing::start_until_first_line(opts);
    model = std::move(child);
    // EXPECT, since gtest's ASSERT macros cannot be used in a function that returns a value.
    EXPECT_TRUE(line.has_value());
    const std::string base = line.value_or("");
    env.set("QEL_CHAT_MODEL_URL", base);
    return base;
  }
  // The requests the model got, in order.
  std::vector<Value> records() {
    std::vector<Value> out;
    const auto text = qel::files::try_read_text(work / "record.jsonl");
    // No record file means no recorded request, so the list is empty.
    if (!text) return out;
    for (const auto& line : qel::text::splitlines(*text)) out.push_back(qel::parse_json(line));
    return out;
  }

  Answer call(const std::string& method, const std::string& path, const std::string& body = "",
              const http::Headers& headers = {}) {
    const auto r = http::fetch("127.0.0.1", port, method, path, headers, body, 60s);
    Answer a{r.head.status, Value()};
    // Gathered for expect_key_nowhere. A request a test sends with http::fetch itself is not
    // covered.
    responses += r.body;
    try {
      a.body = qel::parse_json(r.body);
    } catch (const std::exception&) {
      a.body = r.body;
    }
    return a;
  }
  Answer ask(const std::string& question, const std::string& mode, const Value& conversation = Value::array()) {
    Value body = Value::object();
    body["question"] = question;
    body["mode"] = mode;
    body["conversation"] = conversation;
    return call("POST", "/chat/api/ask", qel::json_text(body), {{"Content-Type", "application/json"}});
  }

  // Every file under the project folder and every answer of the chat app: none holds the key.
  void expect_key_nowhere() {
    // Covers only the answers received so far, so this belongs at the end of a test.
    EXPECT_EQ(responses.find(KEY), std::string::npos);
    qel::paths::walk(dir.path(), [&](qel::paths::WalkStep& step) {
      for (const auto& f : step.files) {
        const auto text = qel::files::try_read_text(qel::paths::join(step.dir, f));
        EXPECT_TRUE(!text || text->find(KEY) == std::string::npos) << step.dir << "/" << f;
      }
    });
  }

  EnvGuard env;
  // The model's script and record stay in work, outside the project folder that is searched for
  // the key.
  TempDir dir, work;
  std::shared_ptr<http::Server> server;
  int port = 0;
  std::thread serving;
  std::unique_ptr<qel::process::Child> model;
  std::string responses;
};
