// The hub app of the portal: its page and GET /hub/status with the product version.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "qel/portal/pages.hpp"

namespace qel::portal::hub {

extern const char* const QEL_VERSION;

std::shared_ptr<http::Server> make_server(const std::string& host, int port, const std::string& project_dir,
                                          const std::optional<std::string>& profiles_dir);

}  // namespace qel::portal::hub
