// The chat loop: one question of the chat app answered by the user's own model, which may call the
// assistant's tools. It speaks the chat-completions protocol with function tools (POST
// <base>/chat/completions with model, messages and tools) that local model servers and hosted
// providers share, offers the tools of the chat's mode, hands each tool call to the dispatcher
// with the request's proposal list and feeds the result's content back, for at most
// MAX_TOOL_TURNS tool-call turns.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "qel/core/errors.hpp"
#include "qel/core/value.hpp"
#include "qel/portal/pages.hpp"

namespace qel::portal::chat {

// Where the chat's model is, and whether the project lets anything reach it.
struct ModelSettings {
  // qel_project.yml's ai_enabled (absent: true). When false nothing else is read.
  bool ai_enabled = true;
  // $QEL_CHAT_MODEL_URL, else qel_project.yml's chat_model_url, trailing "/" dropped; "" unset.
  std::string base_url;
  // $QEL_CHAT_MODEL, else qel_project.yml's chat_model; "" unset.
  std::string model;
  bool configured() const { return !base_url.empty() && !model.empty(); }
};

// The settings of the project in `project_dir`. A qel_project.yml that is there but cannot be read
// throws qel::Error (its text starts with the path): whether AI may be used is not guessed.
ModelSettings model_settings(const std::string& project_dir);

// The page's lines for a project that may not, or cannot yet, reach a model.
extern const char* const AI_OFF_TEXT;
extern const char* const NO_MODEL_TEXT;

// The environment variable holding the model's key (sent as a bearer token, never kept).
inline constexpr const char* CHAT_API_KEY_ENV = "QEL_CHAT_API_KEY";

// The most tool calls of one answer of the model that are run; the rest are answered as refused.
inline constexpr std::size_t MAX_CALLS_PER_ANSWER = 16;
// The most bytes of tool results that one request feeds back to the model, in all.
inline constexpr std::size_t MAX_RESULTS_BYTES = 1024 * 1024;
// The most seconds one question may take, model calls and tools together: below the suite front's
// wait for the chat app (310 s), so the user reads this limit's line rather than the front's.
inline constexpr int QUESTION_LIMIT_S = 300;
// The most seconds a question takes past its limit to end what it stopped (a child's group killed
// after its grace, an abandoned query cancelled on its server): the suite front waits for the chat
// app at least QUESTION_LIMIT_S and this.
inline constexpr int QUESTION_WIND_DOWN_S = 10;

// What one question came to. `status` is 200 for an answer: `body` is {answer, trace, proposals,
// stopped}; trace entries are {tool, summary, ok, refused}, proposals the ids of the proposals
// the answer made. For a failure `status` is 400 (a bad request), 403 (AI off), 409 (no model
// configured), 502 (the model unreachable, an HTTP error, an answer outside the protocol) or 504
// (no answer in time, or the question's limit reached) and `body` is {error (one line; a 401 or
// 404 of the model adds a hint line), trace, proposals}: what ran before the failure stays
// visible.
struct AskResult {
  int status = 200;
  Value body;
};

// Answers `question` in `mode` ("plan": the read-only tools; "build": all of them) after the
// earlier `conversation` (a list of {role: "user" | "assistant", content: text}, or null). The
// tools read the project through an index of `project_dir` (with the profiles folder and the
// watcher given), made at the first tool call. With AI off nothing is sent and the key is not
// read; with no model configured nothing is sent.
AskResult ask(const std::string& project_dir, const std::optional<std::string>& profiles_dir,
              const pages::StateProvider& state_provider, const std::string& question, const std::string& mode,
              const Value& conversation);

namespace detail {

// The base URL as it is shown (the page's line, error lines): its password and every query
// value masked.
std::string shown_url(const std::string& base_url);
// Where a question is POSTed: the base URL's path followed by "/chat/completions", then its query.
std::string endpoint(const std::string& base_url);

// The limit of one question: QUESTION_LIMIT_S unless a test set another.
std::chrono::milliseconds question_limit();

// For tests: another limit of one question while it lives.
class ScopedQuestionLimit {
 public:
  explicit ScopedQuestionLimit(std::chrono::milliseconds limit);
  ~ScopedQuestionLimit();
  ScopedQuestionLimit(const ScopedQuestionLimit&) = delete;
  ScopedQuestionLimit& operator=(const ScopedQuestionLimit&) = delete;

 private:
  std::chrono::milliseconds saved_;
};

// The time-out of one model call: 120 s unless a test set another.
std::chrono::milliseconds model_call_timeout();

// For tests: another time-out of one model call while it lives.
class ScopedModelCallTimeout {
 public:
  explicit ScopedModelCallTimeout(std::chrono::milliseconds timeout);
  ~ScopedModelCallTimeout();
  ScopedModelCallTimeout(const ScopedModelCallTimeout&) = delete;
  ScopedModelCallTimeout& operator=(const ScopedModelCallTimeout&) = delete;

 private:
  std::chrono::milliseconds saved_;
};

}  // namespace detail

}  // namespace qel::portal::chat
