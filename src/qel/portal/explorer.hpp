// The explorer app of the portal: its page, served for the suite.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "qel/portal/pages.hpp"

namespace qel::portal::explorer {

std::shared_ptr<http::Server> make_server(const std::string& host, int port, const std::string& project_dir,
                                          const std::optional<std::string>& profiles_dir,
                                          pages::StateProvider state_provider = nullptr);

}  // namespace qel::portal::explorer
