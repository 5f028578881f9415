// The catalog server: the docs site that dbt generates in the project's target folder, served
// as static files.
#pragma once

#include <memory>
#include <string>

#include "qel/core/http.hpp"

namespace qel::cli::docs {

// Serves <project_dir>/target: "/" is index.html, or, while there is none, a page that says to run
// `qel docs generate`; paths outside target are refused (404).
std::shared_ptr<http::Server> make_catalog_server(const std::string& host, int port, const std::string& project_dir);

}  // namespace qel::cli::docs
