// Live queries: one SELECT answered by a connection through the transfer tool's query lane, for
// the verbs and the portal's tools that read a few rows of a server engine.
#pragma once

#include <string>

#include "qel/core/errors.hpp"
#include "qel/federation/haulwright.hpp"

namespace qel::portal::live {

// A live query failed; the text is the user-facing reason, credentials masked.
struct LiveQueryError : Error {
  using Error::Error;
};

// Runs `sql` on the connection through `runner` (its query_rows, staging under
// <project_dir>/.qel/tmp/api) and answers (columns, rows). Every failure of the run, the transfer
// tool's missing executable included, is raised as LiveQueryError.
federation::haulwright::QueryRows _rows_via_sling(const federation::haulwright::Haulwright& runner,
                                                  const std::string& connection_url, const std::string& sql,
                                                  const std::string& project_dir,
                                                  const std::string& connection_type = "");

}  // namespace qel::portal::live
