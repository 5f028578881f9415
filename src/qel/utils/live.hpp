// Live queries: one SELECT answered by a connection through the transfer tool's query lane, for
// the verbs and the portal's tools that read a few rows of a server engine.
#pragma once

#include <string>
#include <vector>

#include "qel/core/errors.hpp"
#include "qel/core/regex.hpp"
#include "qel/federation/haulwright.hpp"
#include "qel/integration/linkwright.hpp"
#include "qel/tasks/model_runner.hpp"

namespace qel::utils::live {

// A live query failed; the text is the user-facing reason, credentials masked. `status` is the
// HTTP-like status a tool answers with: 502, an upstream failure.
struct LiveQueryError : Error {
  using Error::Error;
  int status = 502;
};

// Runs `sql` on the connection through `runner` (its query_rows, staging under
// <project_dir>/.qel/tmp/api) and answers (columns, rows), within `bound` when one is given. Every failure of the run,
// the transfer tool's missing executable included, is raised as LiveQueryError.
federation::haulwright::QueryRows rows_via_sling(const federation::haulwright::Haulwright& runner,
                                                 const std::string& connection_url, const std::string& sql,
                                                 const std::string& project_dir,
                                                 const std::string& connection_type = "",
                                                 const readbound::Bound& bound = {});

// The calls a query's text names its relations by, as the show verb and the assistant's live query
// read them. {{ ref('a') }} / {{ ref('pkg', 'a') }}: groups 1 quote, 2 first argument, 3 quote,
// 4 second.
const Regex& REF_RE();
// {{ source('s', 't') }}: groups 1 quote, 2 source name, 3 quote, 4 table name.
const Regex& SOURCE_RE();

// Answers the compiled SQL of a federation context as (columns, rows), at most `limit` rows
// (none: no cap) after `offset`, of `columns` (empty: all). When `force_compute` is false and every
// relation the SQL reads lives on one connection, each relation_name becomes its relation there
// (quoted for the engine) and the capped query runs on that connection: in this process for DuckDB
// and SQLite files, through the transfer tool otherwise. Otherwise each relation is extracted to
// Parquet under a private folder of <project>/.qel/tmp and the query runs in an in-memory DuckDB
// reading those files. Every failure is a LiveQueryError with its text masked.
federation::haulwright::QueryRows execute_live(const tasks::model_runner::ModelExecutionContext& context,
                                               const integration::linkwright::Linkwright& mapper,
                                               const std::string& project_dir, const std::vector<std::string>& columns,
                                               const std::vector<std::string>& filters, long long limit,
                                               long long offset, bool force_compute);

}  // namespace qel::utils::live
