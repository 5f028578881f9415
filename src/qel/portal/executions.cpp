/*
 * Serves the executions app by handing its name, title and address to the shared page server, with
 * no routes of its own.
 */
#include "qel/portal/executions.hpp"

namespace qel::portal::executions {

std::shared_ptr<http::Server> make_server(const std::string& host, int port, const std::string& project_dir,
                                          const std::optional<std::string>& profiles_dir,
                                          pages::StateProvider state_provider) {
  return pages::make_page_server("executions", "QEL executions", host, port);
}

}  // namespace qel::portal::executions
