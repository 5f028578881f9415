/*
 * Builds the portal's HTTP server by passing a fixed name and title, with the caller's host and
 * port, to the page-server factory.
 */
#include "qel/portal/server.hpp"

namespace qel::portal::server {

std::shared_ptr<http::Server> make_server(const std::string& host, int port, const std::string& project_dir,
                                          const std::optional<std::string>& profiles_dir,
                                          pages::StateProvider state_provider) {
  return pages::make_page_server("api-portal", "QEL API portal", host, port);
}

}  // namespace qel::portal::server
