/*
 * Builds the explorer app's server from the shared page server, giving it just a name, a title and
 * where to listen.
 */
#include "qel/portal/explorer.hpp"

namespace qel::portal::explorer {

std::shared_ptr<http::Server> make_server(const std::string& host, int port, const std::string& project_dir,
                                          const std::optional<std::string>& profiles_dir,
                                          pages::StateProvider state_provider) {
  return pages::make_page_server("explorer", "QEL explorer", host, port);
}

}  // namespace qel::portal::explorer
