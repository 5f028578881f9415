// The catalog server: the docs site that dbt generates in the folder of the project's artifacts, served
// as static files.
#pragma once

#include <memory>
#include <string>

#include "qel/core/http.hpp"

namespace qel::cli::docs {

// Serves `target_dir`, the folder dbt writes the project's artifacts in: "/" is index.html, or,
// while there is none, a page that says to run `qel docs generate`; paths outside it are refused
// (404).
std::shared_ptr<http::Server> make_catalog_server(const std::string& host, int port, const std::string& target_dir);

}  // namespace qel::cli::docs
