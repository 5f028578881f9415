// What the chat app's files share and nothing else uses: the chat loop's routes, which the page
// server of chat.cpp hands the requests it has let through its guard.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "qel/core/http.hpp"
#include "qel/portal/pages.hpp"

namespace qel::portal::chat::detail {

// POST /chat/api/ask: {question, mode, conversation} in, the chat loop's answer out.
void serve_ask(http::Request& req, http::Response& res, const std::string& project_dir,
               const std::optional<std::string>& profiles_dir, const pages::StateProvider& state_provider);

// The end of the question that this thread answers, for as long as it lives: the tools that the
// question's answers call run on the same thread, and a live query stops there at the latest.
class QuestionDeadline {
 public:
  explicit QuestionDeadline(std::chrono::steady_clock::time_point at);
  ~QuestionDeadline();
  QuestionDeadline(const QuestionDeadline&) = delete;
  QuestionDeadline& operator=(const QuestionDeadline&) = delete;

 private:
  std::optional<std::chrono::steady_clock::time_point> saved_;
};
// What is left of that question's time (at least 0); nullopt on a thread that answers none.
std::optional<std::chrono::milliseconds> question_time_left();

// GET /chat/api/model: {state ("ready", "off", "unset" or "error"), text (one line), model,
// base_url (masked)}; nothing is sent anywhere and the key is not read.
void serve_model(http::Response& res, const std::string& project_dir);

}  // namespace qel::portal::chat::detail
