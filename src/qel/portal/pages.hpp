// The page server every portal app starts from: its own page at "/", extra routes of the app, and
// 404 for anything else. Apps mount on loopback ports inside the suite process.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qel/core/http.hpp"

namespace qel::utils::watcher {
class ProjectWatcher;
}

namespace qel::portal::pages {

// Answers a request the app owns and returns true, or returns false (the page server then
// answers "/" with the page and anything else with 404).
using Routes = std::function<bool(http::Request&, http::Response&)>;

// An app's server, bound and listening. `title` heads the page.
std::shared_ptr<http::Server> make_page_server(const std::string& app, const std::string& title,
                                               const std::string& host, int port, Routes routes = nullptr);

// Writes a whole answer with a Content-Length.
void send(http::Response& res, int status, const std::string& content_type, const std::string& body);
void send_json(http::Response& res, int status, const std::string& json);

// The factory signature shared by the portal apps that take the project's state.
using StateProvider = std::shared_ptr<utils::watcher::ProjectWatcher>;

}  // namespace qel::portal::pages
