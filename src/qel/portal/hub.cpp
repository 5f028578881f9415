/*
 * Serves the hub page through the shared page server and adds one route, which answers with the
 * version as JSON.
 */
#include "qel/portal/hub.hpp"

#include "qel/core/value.hpp"

namespace qel::portal::hub {

const char* const QEL_VERSION = QEL_VERSION_TEXT;

std::shared_ptr<http::Server> make_server(const std::string& host, int port, const std::string& project_dir,
                                          const std::optional<std::string>& profiles_dir) {
  return pages::make_page_server("hub", "QEL hub", host, port, [](http::Request& req, http::Response& res) {
    // The query is cut off first, so /hub/status?x=1 matches too; false leaves the request to the
    // page server.
    if (req.target().substr(0, req.target().find('?')) != "/hub/status") return false;
    Value status = Value::object();
    status["version"] = QEL_VERSION;
    pages::send_json(res, 200, json_text(status));
    return true;
  });
}

}  // namespace qel::portal::hub
