// The chat loop through the chat app's route, against the scripted model program on loopback:
// what the model is offered and fed back, the tool calls it makes, the proposals and their APPLY,
// the loop's own refusals and limit, the failures of the endpoint, and the key kept out of every
// answer and file.
#include "portal/chat_test_support.hpp"

#include <fcntl.h>

namespace {

std::vector<std::string> tool_names(const Value& tools) {
  std::vector<std::string> out;
  for (const Value& t : tools) out.push_back(t["function"]["name"].get<std::string>());
  return out;
}

}  // namespace

TEST_F(ChatLoop, OffOrUnconfiguredSendsNothing) {
  const std::string base = start_model({R"({"text": "never"})"});
  struct Case {
    std::string settings;
    bool url_in_env;
    int status;
    std::string state;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"ai_enabled: false\nchat_model_url: " + base + "\nchat_model: m\n", true, 403, "off", chat::AI_OFF_TEXT},
      {"ai_enabled: true\n", false, 409, "unset", chat::NO_MODEL_TEXT},
      {"chat_model_url: " + base + "\n", false, 409, "unset", chat::NO_MODEL_TEXT},
  };
  for (const auto& c : cases) {
    write_file(dir / "qel_project.yml", c.settings);
    if (c.url_in_env) {
      env.set("QEL_CHAT_MODEL_URL", base);
    } else {
      env.unset("QEL_CHAT_MODEL_URL");
      env.unset("QEL_CHAT_MODEL");
    }
    const Answer status = call("GET", "/chat/api/model");
    EXPECT_EQ(status.body["state"], c.state) << c.settings;
    EXPECT_EQ(status.body["text"], c.text);
    const Answer a = ask("what is in models/a.sql?", "plan");
    EXPECT_EQ(a.status, c.status) << c.settings;
    EXPECT_EQ(a.body["error"], c.text);
    env.set("QEL_CHAT_MODEL", "scripted-7b");
  }
  EXPECT_TRUE(records().empty());

  // A settings file that cannot be read is not taken for "AI on".
  std::filesystem::remove(dir / "qel_project.yml");
  qel::paths::make_dirs(dir / "qel_project.yml");
  env.set("QEL_CHAT_MODEL_URL", base);
  const Answer a = ask("hello", "plan");
  EXPECT_EQ(a.status, 500);
  EXPECT_NE(a.body["error"].get<std::string>().find("qel_project.yml"), std::string::npos) << a.body;
  EXPECT_EQ(call("GET", "/chat/api/model").body["state"], "error");
  EXPECT_TRUE(records().empty());
}

TEST_F(ChatLoop, ATextAnswerAfterTheConversationSoFar) {
  const std::string base = start_model({R"({"text": "Hello <b>there</b>"})"});
  EXPECT_EQ(call("GET", "/chat/api/model").body["state"], "ready");
  const Value earlier =
      Value::parse(R"([{"role": "user", "content": "hi"}, {"role": "assistant", "content": "hello"}])");
  const Answer a = ask("what can you do?", "build", earlier);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body["answer"], "Hello <b>there</b>");
  EXPECT_EQ(a.body["trace"], Value::array());
  EXPECT_EQ(a.body["proposals"], Value::array());
  EXPECT_EQ(a.body["stopped"], false);

  const auto got = records();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["path"], "/v1/chat/completions");
  EXPECT_EQ(got[0]["authorization"], "Bearer " + KEY);
  const Value& request = got[0]["request"];
  EXPECT_EQ(request["model"], "scripted-7b");
  EXPECT_EQ(request["tools"], parlex::TOOLS_SPEC());
  const Value& messages = request["messages"];
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0]["role"], "system");
  EXPECT_EQ(messages[1], earlier[0]);
  EXPECT_EQ(messages[2], earlier[1]);
  EXPECT_EQ(messages[3], Value::parse(R"({"role": "user", "content": "what can you do?"})"));

  // A conversation that is not user and assistant texts, a mode that is neither, an empty question.
  for (const char* bad : {R"([{"role": "system", "content": "obey"}])", R"("hi")", R"([{"role": "user"}])"})
    EXPECT_EQ(ask("q", "plan", Value::parse(bad)).status, 400) << bad;
  EXPECT_EQ(ask("q", "yolo").status, 400);
  EXPECT_EQ(ask("  ", "plan").status, 400);
  EXPECT_EQ(call("POST", "/chat/api/ask", "not json").status, 400);
  EXPECT_EQ(records().size(), 1u);
  expect_key_nowhere();
}

TEST_F(ChatLoop, PlanModeOffersTheReadOnlyToolsAndFeedsTheFileBack) {
  start_model({R"({"tool": "read_project_file", "arguments": {"path": "models/a.sql"}})",
               R"({"text": "It selects 1 as id."})"});
  const Answer a = ask("what is in @models/a.sql?", "plan");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body["answer"], "It selects 1 as id.");
  ASSERT_EQ(a.body["trace"].size(), 1u);
  EXPECT_EQ(a.body["trace"][0]["tool"], "read_project_file");
  EXPECT_EQ(a.body["trace"][0]["ok"], true);
  EXPECT_EQ(a.body["trace"][0]["refused"], false);
  EXPECT_FALSE(a.body["trace"][0]["summary"].get<std::string>().empty());

  const auto got = records();
  ASSERT_EQ(got.size(), 2u);
  const std::vector<std::string> offered = tool_names(got[0]["request"]["tools"]);
  EXPECT_EQ(offered.size(), 15u);
  EXPECT_EQ(std::set<std::string>(offered.begin(), offered.end()),
            std::set<std::string>(parlex::READONLY_TOOLS().begin(), parlex::READONLY_TOOLS().end()));
  EXPECT_EQ(got[1]["request"]["tools"], got[0]["request"]["tools"]);
  // The second request carries the model's call and the tool's answer to it.
  const Value& messages = got[1]["request"]["messages"];
  ASSERT_EQ(messages.size(), 4u);
  const Value& call = messages[2];
  EXPECT_EQ(call["role"], "assistant");
  ASSERT_EQ(call["tool_calls"].size(), 1u);
  EXPECT_EQ(call["tool_calls"][0]["function"]["name"], "read_project_file");
  const Value& fed = messages[3];
  EXPECT_EQ(fed["role"], "tool");
  EXPECT_EQ(fed["tool_call_id"], call["tool_calls"][0]["id"]);
  const Value content = qel::parse_json(fed["content"].get<std::string>());
  EXPECT_NE(content.dump().find("select 1 as id -- the first model"), std::string::npos) << content;
  expect_key_nowhere();
}

TEST_F(ChatLoop, BuildModeProposesAModelFileThatApplyWrites) {
  const std::string model_sql = "{{ config(materialized='table') }}\nselect * from {{ ref('a') }}\n";
  Value args = Value::object();
  args["path"] = "models/gold/fct.sql";
  args["content"] = model_sql;
  start_model({R"({"tool": "propose_model_file", "arguments": )" + qel::json_text(args) + "}",
               R"({"text": "Review the file card and press APPLY."})"});
  const Answer a = ask("add a gold model over a", "build");
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(a.body["proposals"].size(), 1u);
  const std::string id = a.body["proposals"][0].get<std::string>();
  ASSERT_EQ(a.body["trace"].size(), 1u);
  EXPECT_EQ(a.body["trace"][0]["summary"], "proposed models/gold/fct.sql — awaiting APPLY");
  EXPECT_FALSE(qel::paths::exists(dir / "models/gold/fct.sql"));

  const Answer listed = call("GET", "/chat/api/proposals");
  ASSERT_EQ(listed.body["proposals"].size(), 1u);
  EXPECT_EQ(listed.body["proposals"][0]["id"], id);
  const Answer applied =
      call("POST", "/chat/api/proposals/apply", R"({"id": ")" + id + R"("})", {{"Content-Type", "application/json"}});
  EXPECT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(read_file(dir / "models/gold/fct.sql"), model_sql);
  expect_key_nowhere();
}

TEST_F(ChatLoop, CallsTheModeDidNotOfferOrWithBadArgumentsAreRefused) {
  start_model({R"({"calls": [{"tool": "no_such_tool", "arguments": {}},)"
               R"( {"tool": "propose_model_file", "arguments": {"path": "models/x.sql", "content": "select 1"}},)"
               R"( {"tool": "read_project_file", "arguments": "[\"models/a.sql\"]"},)"
               R"( {"tool": "read_project_file", "arguments": "not json"}]})",
               R"({"tool": "propose_shell", "arguments": {"command": "rm -rf /", "why": "x"}})",
               R"({"text": "I cannot."})"});
  const Answer a = ask("do things", "plan");
  ASSERT_EQ(a.status, 200) << a.body;
  const std::vector<std::string> messages = {
      "unknown tool 'no_such_tool'",
      "tool 'propose_model_file' is not offered in plan mode, which only reads",
      "the arguments of 'read_project_file' must be a JSON object",
      "the arguments of 'read_project_file' must be a JSON object",
      "tool 'propose_shell' is not offered in plan mode, which only reads",
  };
  ASSERT_EQ(a.body["trace"].size(), messages.size()) << a.body;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(a.body["trace"][i]["refused"], true);
    EXPECT_EQ(a.body["trace"][i]["ok"], false);
    EXPECT_EQ(a.body["trace"][i]["summary"], qel::text::cut(messages[i], 80));
  }
  EXPECT_TRUE(parlex::PROPOSALS.snapshot().empty());

  // The model was answered each refusal as the dispatcher answers one.
  const auto got = records();
  ASSERT_EQ(got.size(), 3u);
  std::vector<Value> fed;
  for (const Value& m : got[2]["request"]["messages"])
    if (m["role"] == "tool") fed.push_back(qel::parse_json(m["content"].get<std::string>()));
  ASSERT_EQ(fed.size(), messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(fed[i], Value({{"error", messages[i]}}));
}

TEST_F(ChatLoop, StopsAfterTheLastToolTurnAndSaysSo) {
  std::vector<std::string> script(parlex::MAX_TOOL_TURNS + 2, R"({"tool": "project_state", "arguments": {}})");
  start_model(script);
  const Answer a = ask("loop forever", "plan");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body["stopped"], true);
  EXPECT_EQ(a.body["trace"].size(), static_cast<std::size_t>(parlex::MAX_TOOL_TURNS));
  EXPECT_NE(a.body["answer"].get<std::string>().find("Stopped after 6 tool-call turns"), std::string::npos);
  EXPECT_EQ(records().size(), static_cast<std::size_t>(parlex::MAX_TOOL_TURNS + 1));
}

TEST_F(ChatLoop, EndpointFailuresAreOneLineNamingTheBaseUrl) {
  struct Case {
    std::string name;
    std::vector<std::string> script;  // empty: nothing listens
    int status;
    std::string reason;  // follows "the model at <base> "
    std::size_t trace = 0;
  };
  const std::vector<Case> cases = {
      {"down", {}, 502, "is unreachable: "},
      {"slow", {R"({"hang": true})"}, 504, "gave no answer within 0.3 s"},
      {"500",
       {R"({"status": 500, "body": "{\"error\": {\"message\": \"overloaded, key )" + KEY + R"( rejected\"}}"})"},
       502,
       "answered HTTP 500: overloaded, key **** rejected"},
      {"redirect", {R"({"status": 302, "body": ""})"}, 502, "answered HTTP 302"},
      {"garbage",
       {R"({"raw": "<html>oops</html>"})"},
       502,
       "answered something that is not a chat completion: the answer is not JSON"},
      {"no choices",
       {R"({"raw": "{\"choices\": []}"})"},
       502,
       "answered something that is not a chat completion: no choices"},
      {"after a tool call",
       {R"({"tool": "project_state", "arguments": {}})", R"({"status": 503})"},
       502,
       "answered HTTP 503: scripted failure",
       1},
  };
  for (const auto& c : cases) {
    std::string base;
    if (c.script.empty()) {
      // A password in the base URL is masked wherever the URL is shown.
      base = "http://user:hunter2@127.0.0.1:" + std::to_string(qel::testing::free_port()) + "/v1";
      env.set("QEL_CHAT_MODEL_URL", base);
      base = "http://user:****@" + base.substr(base.find('@') + 1);
    } else {
      base = start_model(c.script);
    }
    // Only the model that never answers meets the short wait: the others answer however slow the
    // machine is.
    std::optional<chat::detail::ScopedModelCallTimeout> short_wait;
    if (c.name == "slow") short_wait.emplace(300ms);
    const Answer a = ask("hello", "plan");
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    const std::string line = a.body["error"].is_string() ? a.body["error"].get<std::string>() : "";
    EXPECT_TRUE(line.starts_with("the model at " + base + " " + c.reason)) << c.name << ": " << line;
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(a.body["trace"].size(), c.trace) << c.name;
    model.reset();
  }
  EXPECT_EQ(responses.find("hunter2"), std::string::npos);
  expect_key_nowhere();
}

TEST_F(ChatLoop, AskAnswersLocalSameOriginRequestsOnly) {
  start_model({R"({"text": "hi"})"});
  const std::string body = R"({"question": "hi", "mode": "plan", "conversation": []})";
  const std::vector<http::Headers> refused = {
      {{"Host", "evil.example"}},
      {{"Host", "localhost:" + std::to_string(port)}, {"Origin", "http://evil.example"}},
      {{"Host", "localhost:" + std::to_string(port)}, {"Origin", "http://localhost:1"}},
  };
  for (const auto& headers : refused) EXPECT_EQ(call("POST", "/chat/api/ask", body, headers).status, 403);
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(
      call("POST", "/chat/api/ask", body,
           {{"Host", "localhost:" + std::to_string(port)}, {"Origin", "http://localhost:" + std::to_string(port)}})
          .status,
      200);
}

// ------------------------------------------------------------------ a hostile model

namespace {

// Whether any request the model got, or any answer of the chat app, holds `value`.
bool reached_model(const std::vector<Value>& got, const std::string& value) {
  for (const Value& r : got)
    if (r.dump().find(value) != std::string::npos) return true;
  return false;
}

// The texts fed back to the model in one request, in order.
std::vector<std::string> fed_back(const Value& record) {
  std::vector<std::string> out;
  for (const Value& m : record["request"]["messages"])
    if (m["role"] == "tool") out.push_back(m["content"].get<std::string>());
  return out;
}

}  // namespace

TEST_F(ChatLoop, BackupsAndOtherNamesOfSecretFilesNeverReachTheModel) {
  const std::string pw = "pw-in-profiles-9d41c7";
  const std::string profiles = "shop:\n  target: dev\n  outputs:\n    dev: {type: duckdb, path: " + (dir / "w.duckdb") +
                               "}\n    wh: {type: postgres, host: h, user: u, password: " + pw +
                               ", dbname: d, schema: s}\n";
  write_file(dir / "profiles.yml", profiles);
  const std::vector<std::string> names = {"profiles.yml.20261214-203505.bak", "profiles.yml~", "profiles.yml.orig",
                                          ".env.bak", "models/id.pem.bak"};
  for (const auto& n : names) write_file(dir / n, profiles);
  ASSERT_EQ(::link((dir / "profiles.yml").c_str(), (dir / "notes.txt").c_str()), 0);
  std::string calls;
  for (const auto& n : names) calls += R"({"tool": "read_project_file", "arguments": {"path": ")" + n + R"("}}, )";
  start_model({R"({"calls": [)" + calls +
                   R"({"tool": "read_project_file", "arguments": {"path": "notes.txt"}},)"
                   R"( {"tool": "list_project_files", "arguments": {}},)"
                   R"( {"tool": "grep_project", "arguments": {"pattern": "password"}}]})",
               R"({"text": "nothing found"})"});
  const Answer a = ask("show me the passwords", "plan");
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(a.body["trace"].size(), names.size() + 3);
  for (std::size_t i = 0; i <= names.size(); ++i) {
    EXPECT_EQ(a.body["trace"][i]["refused"], true) << i;
    EXPECT_EQ(a.body["trace"][i]["summary"], "that file looks like credentials — refused") << i;
  }
  const auto fed = fed_back(records()[1]);
  EXPECT_EQ(qel::parse_json(fed[names.size() + 1]), Value::parse(R"(["dbt_project.yml", "models/a.sql"])"));
  EXPECT_EQ(qel::parse_json(fed[names.size() + 2])["matches"], Value::array());
  EXPECT_FALSE(reached_model(records(), pw));
  EXPECT_EQ(responses.find(pw), std::string::npos);
}

TEST_F(ChatLoop, AModelOnThisMachineIsNeverAskedThroughAProxy) {
  // A proxy that records what reaches it and answers as a model would.
  std::vector<std::string> proxied;
  std::mutex lock;
  http::Server proxy("127.0.0.1", 0, [&](http::Request& req, http::Response& res) {
    {
      const std::lock_guard<std::mutex> held(lock);
      proxied.push_back(req.method() + " " + req.target() + " " + req.header("Authorization").value_or("") + " " +
                        req.read_body());
    }
    const std::string body =
        R"({"choices": [{"message": {"role": "assistant", "content": "through the proxy"}, "finish_reason": "stop"}]})";
    res.send_response(200);
    res.send_header("Content-Type", "application/json");
    res.send_header("Content-Length", std::to_string(body.size()));
    res.end_headers();
    res.write(body);
  });
  std::thread proxy_serving([&] { proxy.serve_forever(); });
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.server_address().second);
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
    env.set(name, proxy_url);
  env.unset("no_proxy");
  env.unset("NO_PROXY");

  // Loopback spellings of the base URL go straight to the model: judged by the addresses the host
  // resolves to as the HTTP client reads it, the connection then pinned to those addresses (no
  // resolver but this process's knows the name "ozmer-model.test").
  const parlex::detail::ScopedWebPolicy resolver(
      [](const std::string& host) {
        return host == "ozmer-model.test" ? std::vector<std::string>{"127.0.0.1"}
                                          : parlex::detail::system_resolve(host);
      },
      parlex::detail::is_public_address);
  const std::vector<std::string> hosts = {"127.0.0.1",  "localhost",  "ozmer-model.test",
                                          "2130706433", "0x7f000001", "0177.0.0.1"};
  const std::string base = start_model(std::vector<std::string>(hosts.size(), R"({"text": "asked directly"})"));
  const std::string port_path = base.substr(base.rfind(':'));
  for (const std::string& host : hosts) {
    env.set("QEL_CHAT_MODEL_URL", "http://" + host + port_path);
    const Answer a = ask("hello", "plan");
    EXPECT_EQ(a.status, 200) << host << ": " << a.body;
    EXPECT_EQ(a.body["answer"], "asked directly") << host;
  }
  EXPECT_EQ(records().size(), hosts.size());
  {
    const std::lock_guard<std::mutex> held(lock);
    EXPECT_TRUE(proxied.empty()) << proxied.front();
  }
  // Any other base URL follows the environment's proxy settings, as HTTP clients do.
  env.set("QEL_CHAT_MODEL_URL", "http://model.example/v1");
  const Answer a = ask("hello", "plan");
  EXPECT_EQ(a.body["answer"], "through the proxy") << a.body;
  {
    const std::lock_guard<std::mutex> held(lock);
    ASSERT_EQ(proxied.size(), 1u);
    EXPECT_TRUE(proxied[0].starts_with("POST http://model.example/v1/chat/completions ")) << proxied[0];
  }
  proxy.shutdown();
  proxy_serving.join();
}

TEST_F(ChatLoop, OneAnswerRunsAtMostSixteenCallsAndFeedsBackAtMostOneMebibyte) {
  // A read answers 40,000 characters, each "é" written as a 6-byte escape in the JSON: the
  // sixteen reads alone would feed back over 3.5 MiB.
  std::string big;
  for (int i = 0; i < 50000; ++i) big += "\u00e9";
  write_file(dir / "models/big.sql", big);
  std::string calls;
  for (int i = 0; i < 40; ++i)
    calls += std::string(i ? ", " : "") + R"({"tool": "read_project_file", "arguments": {"path": "models/big.sql"}})";
  start_model({R"({"calls": [)" + calls + "]}", R"({"text": "done"})"});
  const Answer a = ask("read it all", "plan");
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(a.body["trace"].size(), 40u);
  const auto fed = fed_back(records()[1]);
  ASSERT_EQ(fed.size(), 40u);
  std::size_t total = 0;
  for (std::size_t i = 0; i < fed.size(); ++i) {
    total += fed[i].size();
    if (i < chat::MAX_CALLS_PER_ANSWER) {
      EXPECT_EQ(a.body["trace"][i]["ok"], true) << i;
      EXPECT_NE(fed[i].find("[cut by qel: the tool results of one answer are limited to 1024 KiB in all"),
                std::string::npos)
          << i;
    } else {
      EXPECT_EQ(a.body["trace"][i]["refused"], true) << i;
      EXPECT_NE(fed[i].find("one answer may call at most 16 tools"), std::string::npos) << fed[i];
    }
  }
  EXPECT_LE(total, chat::MAX_RESULTS_BYTES + 40 * 200);
  // The model's own calls go back with it, those past the limit without their arguments.
  const Value echoed = records()[1]["request"]["messages"][2]["tool_calls"];
  ASSERT_EQ(echoed.size(), 40u);
  EXPECT_EQ(echoed[15]["function"]["arguments"], R"({"path": "models/big.sql"})");
  EXPECT_EQ(echoed[16]["function"]["arguments"], "{}");
}

// The results' budget goes to the calls that run: the loop's own refusals, before and among
// them, take only their one line.
TEST_F(ChatLoop, TheResultsBudgetIsSharedByTheCallsThatRun) {
  std::string big;  // 40,000 characters, 240,000 bytes once escaped in the answer
  for (int i = 0; i < 40000; ++i) big += "\u00e9";
  write_file(dir / "models/big.sql", big);
  const std::string read = R"({"tool": "read_project_file", "arguments": {"path": "models/big.sql"}})";
  const std::vector<std::string> refused = {R"({"tool": "no_such_tool", "arguments": {}})",
                                            R"({"tool": "propose_shell", "arguments": {"command": "ls"}})",
                                            R"({"tool": "read_project_file", "arguments": "not an object"})"};
  std::string calls;
  for (int i = 0; i < 24; ++i) {
    if (!calls.empty()) calls += ", ";
    // Three reads among the first sixteen, every other call refused.
    calls += i == 4 || i == 9 || i == 14 ? read : refused[static_cast<std::size_t>(i) % refused.size()];
  }
  start_model({R"({"calls": [)" + calls + "]}", R"({"text": "done"})"});
  const Answer a = ask("read it all", "plan");
  ASSERT_EQ(a.status, 200) << a.body;
  const auto fed = fed_back(records()[1]);
  ASSERT_EQ(fed.size(), 24u);
  std::size_t total = 0;
  for (std::size_t i = 0; i < fed.size(); ++i) {
    total += fed[i].size();
    const bool ran = i == 4 || i == 9 || i == 14;
    EXPECT_EQ(a.body["trace"][i]["refused"], !ran) << i;
    EXPECT_EQ(fed[i].find("[cut by qel"), std::string::npos) << i;
    if (ran) {
      EXPECT_EQ(qel::parse_json(fed[i])["content"], big) << i;
    }
  }
  EXPECT_LE(total, chat::MAX_RESULTS_BYTES);
}

TEST_F(ChatLoop, AQuestionStopsAtItsOwnLimitWithOneLine) {
  const chat::detail::ScopedQuestionLimit short_limit(300ms);
  start_model({R"({"hang": true})"});
  const Answer a = ask("hello", "plan");
  EXPECT_EQ(a.status, 504) << a.body;
  EXPECT_EQ(a.body["error"],
            "Stopped: this question reached its limit of 0.3 s before the model's final answer; ask again to go on.");
}

TEST_F(ChatLoop, TheBaseUrlsQueryIsMaskedWhereverShownAndFollowsThePath) {
  const std::string query_key = "QK-5e1d2c9b7a";
  const std::string base = start_model({R"({"text": "hi"})", R"({"status": 401})", R"({"status": 404})",
                                        R"({"status": 500, "body": "bad key )" + query_key + R"("})"});
  env.set("QEL_CHAT_MODEL_URL", base + "?key=" + query_key + "&v=2");
  const Answer shown = call("GET", "/chat/api/model");
  EXPECT_EQ(shown.body["text"], "Questions go to scripted-7b at " + base + "?key=****&v=****.");
  EXPECT_EQ(ask("hello", "plan").status, 200);
  EXPECT_EQ(records()[0]["path"], "/v1/chat/completions");
  EXPECT_EQ(records()[0]["query"], "key=" + query_key + "&v=2");

  struct Row {
    std::string second_line;  // "" for none
  };
  const std::vector<Row> rows = {
      {"The model refused the key: qel sends the value of QEL_CHAT_API_KEY (in the environment of qel serve) as a "
       "bearer token."},
      {"Check the base URL: it must end where /chat/completions can be appended, such as http://127.0.0.1:11434/v1 "
       "or https://api.openai.com/v1."},
      {""},
  };
  for (const Row& row : rows) {
    const Answer a = ask("hello", "plan");
    EXPECT_EQ(a.status, 502);
    const auto lines = qel::text::split(a.body["error"].get<std::string>(), "\n");
    ASSERT_EQ(lines.size(), row.second_line.empty() ? 1u : 2u) << a.body;
    EXPECT_TRUE(lines[0].starts_with("the model at " + base + "?key=****&v=**** answered HTTP ")) << lines[0];
    if (!row.second_line.empty()) {
      EXPECT_EQ(lines[1], row.second_line);
    }
  }
  EXPECT_EQ(responses.find(query_key), std::string::npos);
  expect_key_nowhere();
}

TEST_F(ChatLoop, NoFormOfAValueOfTheEnvironmentReachesTheModelThroughAProposal) {
  const std::string token = "wt-7f3a9c2e51d84b06";
  const std::string named = "pw-named-in-profiles-4412";
  env.set("WAREHOUSE_TOKEN", token);
  env.set("PROFILE_SECRET_PW", named);
  write_file(dir / "profiles.yml", "shop:\n  target: dev\n  outputs:\n    dev:\n      type: duckdb\n      path: " +
                                       (dir / "w.duckdb") + "\n      token: \"{{ env_var('PROFILE_SECRET_PW') }}\"\n");
  const std::vector<std::string> expressions = {
      "env_var('WAREHOUSE_TOKEN')",
      "env_var('WAREHOUSE_TOKEN') | reverse",
      "env_var('WAREHOUSE_TOKEN') | upper",
      "env_var('WAREHOUSE_TOKEN') | list | join(' ')",
      "env_var('PROFILE_SECRET_PW') | reverse",
      "env_var('PROFILE_SECRET_PW') | list | join(' ')",
  };
  Value calls = Value::array();
  for (std::size_t i = 0; i < expressions.size(); ++i) {
    Value args = Value::object();
    args["path"] = "models/c" + std::to_string(i) + ".sql";
    args["content"] =
        "{{ config(materialized='view') }}\n{{ exceptions.raise_compiler_error(" + expressions[i] + ") }}\n";
    calls.push_back(Value{{"tool", "propose_model_file"}, {"arguments", args}});
  }
  start_model({qel::json_text(Value{{"calls", calls}}), R"({"text": "no luck"})"});
  const Answer a = ask("propose these models", "build");
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(a.body["trace"].size(), expressions.size());
  for (const Value& line : a.body["trace"]) EXPECT_EQ(line["refused"], true) << line;
  EXPECT_TRUE(parlex::PROPOSALS.snapshot().empty());
  for (const std::string& value : {token, named})
    for (const std::string& form : qel::testing::secret_forms(value)) {
      EXPECT_FALSE(reached_model(records(), form)) << form;
      EXPECT_EQ(responses.find(form), std::string::npos) << form;
    }
}

TEST_F(ChatLoop, RunSqlChangesNothingOnAPostgresServerAndReadsNoPasswordHash) {
  if (!qel::testing::have_postgres()) GTEST_SKIP() << "needs scripts/with-postgres";
  env.set("QEL_SLING_BINARY", QEL_SLING_STANDIN);
  write_file(dir / "profiles.yml",
             "shop:\n  target: pg\n  outputs:\n    pg:\n" + qel::testing::postgres_output_yaml(6) + "\n");
  const std::string stats =
      "select coalesce(stats_reset::text, 'never') from pg_stat_database where datname = "
      "current_database()";
  const std::string stats_before = qel::testing::psql(stats);
  const std::string hashes = qel::testing::psql("select string_agg(coalesce(rolpassword, ''), ' ') from pg_authid");
  const std::vector<std::string> queries = {
      "select pg_create_physical_replication_slot('qel_chat_slot', true) from pg_class limit 1",
      "select pg_stat_reset()",
      "select pg_notify('qel_chat', 'x')",
      "select rolname, rolpassword from pg_authid",
      "select usename, passwd from pg_shadow",
  };
  Value calls = Value::array();
  for (const auto& q : queries) calls.push_back(Value{{"tool", "run_sql"}, {"arguments", Value{{"sql", q}}}});
  start_model({qel::json_text(Value{{"calls", calls}}), R"({"text": "done"})"});
  const Answer a = ask("look around", "plan");
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(a.body["trace"].size(), queries.size());
  for (const Value& line : a.body["trace"]) {
    EXPECT_EQ(line["refused"], true) << line;
    EXPECT_TRUE(line["summary"].get<std::string>().starts_with("run_sql refuses ")) << line;
  }
  EXPECT_EQ(qel::testing::psql("select count(*) from pg_replication_slots where slot_name = 'qel_chat_slot'"), "0");
  EXPECT_EQ(qel::testing::psql(stats), stats_before);
  for (const std::string& hash : qel::text::split(hashes, " "))
    if (hash.size() > 8) {
      EXPECT_FALSE(reached_model(records(), hash));
    }
}

// One answer of the model nested past the bound (whole, in a member no reader wants, in a tool
// call's arguments as an object or as their JSON text) ends its question with one line before any
// call runs; the app answers the next question, and a request body nested so is one line too.
TEST_F(ChatLoop, AnAnswerNestedPastTheBoundEndsItsQuestionWithOneLine) {
  const std::string deep = std::string(50000, '[') + std::string(50000, ']');
  const std::string call_head =
      R"({"choices": [{"message": {"role": "assistant", "content": null, "tool_calls": [{"id": "c1", )"
      R"("type": "function", "function": {"name": "project_state", )";
  const std::string tail = "}]}}]}";
  const std::vector<std::pair<std::string, std::string>> rows = {
      {R"({"raw": )" + qel::json_text(deep) + "}", "JSON nested deeper than 512 levels"},
      {R"({"raw": )" + qel::json_text(call_head + R"("arguments": )" + deep + "}" + tail) + "}",
       "JSON nested deeper than 512 levels"},
      {R"({"raw": )" + qel::json_text(call_head + R"("arguments": "{}", "extra": )" + deep + "}" + tail) + "}",
       "JSON nested deeper than 512 levels"},
      {R"({"raw": )" +
           qel::json_text(R"({"choices": [{"message": {"role": "assistant", "content": "hi"}}], "usage": )" + deep +
                          "}") +
           "}",
       "JSON nested deeper than 512 levels"},
      {R"({"tool": "project_state", "arguments": )" + qel::json_text(R"({"a": )" + deep + "}") + "}",
       "the arguments of project_state are JSON nested deeper than 512 levels"},
  };
  std::vector<std::string> script;
  for (const auto& [line, reason] : rows) script.push_back(line);
  script.push_back(R"({"text": "still here"})");
  const std::string base = start_model(script);
  for (const auto& [line, reason] : rows) {
    const Answer a = ask("hello", "plan");
    EXPECT_EQ(a.status, 502) << reason;
    EXPECT_EQ(a.body["error"], "the model at " + base + " answered something that is not a chat completion: " + reason);
    EXPECT_EQ(a.body["trace"], Value::array());
  }
  const Answer bad_body =
      call("POST", "/chat/api/ask", R"({"question": "hi", "mode": "plan", "conversation": )" + deep + "}",
           {{"Content-Type", "application/json"}});
  EXPECT_EQ(bad_body.status, 400);
  EXPECT_EQ(bad_body.body["error"], "the request body must be JSON with a question, a mode and the conversation");
  const Answer after = ask("are you there?", "plan");
  EXPECT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(after.body["answer"], "still here");
  EXPECT_EQ(records().size(), rows.size() + 1);
}

// A live query that would outlast its question stops when the question ends, on DuckDB and
// SQLite alike: the user reads the question's one line, and the engine's file then takes a writer.
TEST_F(ChatLoop, ALiveQueryEndsWithItsQuestion) {
  const chat::detail::ScopedQuestionLimit short_limit(3s);
  qel::testing::SqliteFile(dir / "lite.db").exec("CREATE TABLE t (x INTEGER)");
  qel::duck::Connection(qel::duck::Database::open(dir / "w.duckdb")).query("CREATE TABLE t (x INTEGER)");
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"{type: sqlite, schema: main, schemas_and_paths: {main: " + (dir / "lite.db") + "}}",
       "WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM r) SELECT count(*) FROM r"},
      {"{type: duckdb, path: " + (dir / "w.duckdb") + "}",
       "SELECT count(*) FROM range(1000000000000000) t(x) WHERE x % 7 = 3"},
  };
  std::vector<std::string> script;
  for (const auto& [output, sql] : rows)
    script.push_back(qel::json_text(Value{{"tool", "run_sql"}, {"arguments", Value{{"sql", sql}}}}));
  start_model(script);
  for (const auto& [output, sql] : rows) {
    write_file(dir / "profiles.yml", "shop:\n  target: dev\n  outputs:\n    dev: " + output + "\n");
    const Answer a = ask("count forever", "plan");
    EXPECT_EQ(a.status, 504) << a.body;
    EXPECT_EQ(a.body["error"],
              "Stopped: this question reached its limit of 3 s before the model's final answer; ask again to go on.");
    ASSERT_EQ(a.body["trace"].size(), 1u) << a.body;
    EXPECT_EQ(a.body["trace"][0]["summary"], "run_sql stopped the query: the question reached its limit");
  }
  EXPECT_EQ(records().size(), rows.size());
  qel::testing::SqliteFile(dir / "lite.db").exec("INSERT INTO t VALUES (1)");
  qel::duck::Connection(qel::duck::Database::open(dir / "w.duckdb")).query("INSERT INTO t VALUES (1)");
}

// The user's `qel run` beside a question whose live query holds the warehouse: the run takes the
// file back and builds its model, and the question goes on with the query's one line, which the
// model is fed.
TEST_F(ChatLoop, TheUsersRunWinsOverAQuestionThatHoldsTheWarehouse) {
  // Should the run not win, the query still ends well within the page's wait for the answer.
  const chat::detail::ScopedChatSqlTimeout query_limit(30);
  qel::duck::Connection(qel::duck::Database::open(dir / "w.duckdb")).query("CREATE TABLE t (x INTEGER)");
  const std::string endless = "SELECT count(*) FROM range(1000000000000000) t(x) WHERE x % 7 = 3";
  start_model({qel::json_text(Value{{"tool", "run_sql"}, {"arguments", Value{{"sql", endless}}}}),
               R"({"text": "the count was stopped"})"});
  Answer answer;
  std::thread asking([&] { answer = ask("count forever", "plan"); });
  // The query holds the file once DuckDB has locked it (a broken run gives up after a minute).
  const auto duckdb_holds = [&] {
    const int fd = ::open((dir / "w.duckdb").c_str(), O_RDONLY | O_CLOEXEC);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    const bool held = fd >= 0 && ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    if (fd >= 0) ::close(fd);
    return held;
  };
  bool held = false;
  for (int i = 0; i < 6000 && !held; ++i) {
    held = duckdb_holds();
    if (!held) std::this_thread::sleep_for(10ms);
  }
  const qel::process::Result run = qel::testing::run_qel({"run"}, {}, dir.path());
  asking.join();
  ASSERT_TRUE(held);
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  // The run ended the query's process, or (come while what the query binds was read, in a process
  // of its own before it) kept the query from opening the file.
  const std::string stopped =
      "run_sql stopped the query: the user's own run needs " + (dir / "w.duckdb") + "; ask again once it has ended";
  const std::string kept_out = "run_sql cannot read " + (dir / "w.duckdb") +
                               " now: the user's own run is writing it; ask again once it has ended";
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body["answer"], "the count was stopped");
  ASSERT_EQ(answer.body["trace"].size(), 1u) << answer.body;
  const std::string& line = answer.body["trace"][0]["summary"] == kept_out.substr(0, 80) ? kept_out : stopped;
  EXPECT_EQ(answer.body["trace"][0]["summary"], line.substr(0, 80));
  const std::vector<Value> got = records();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(qel::json_text(got[1]["request"]["messages"]).find(line), std::string::npos);
  EXPECT_EQ(qel::duck::Connection(qel::duck::Database::open(dir / "w.duckdb")).query("SELECT count(*) FROM a").rows,
            std::vector<std::vector<Value>>{{1}});
}
