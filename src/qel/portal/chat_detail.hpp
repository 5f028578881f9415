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

// GET /chat/api/model: {state ("ready", "off", "unset" or "error"), text (one line), model,
// base_url (masked)}; nothing is sent anywhere and the key is not read.
void serve_model(http::Response& res, const std::string& project_dir);

}  // namespace qel::portal::chat::detail
