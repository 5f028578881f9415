// The live query on a PostgreSQL server, in qel-sqlbox (sqlbox.cpp says how that program is asked):
// one session of qel's own, read-only, in which the query is prepared alone, what the server
// parsed is named by OID and handed over to be judged, and the very statement judged is then run
// (or the process is ended unrun), its rows read within the bound.
#pragma once

#include <string>
#include <vector>

#include "qel/core/readbound.hpp"
#include "qel/core/value.hpp"

namespace qel::portal::sqlbox_postgres {

// The environment variable that carries the connection's libpq keywords to qel-sqlbox (a JSON
// list of [keyword, value] pairs, the password among them): never a file, never a command line.
inline constexpr const char* PARAMS_VARIABLE = "QEL_SQLBOX_POSTGRES";
// The line qel-sqlbox writes on its standard output once FOLDER/reads.cbor holds what the server
// parsed (bound_reads::postgres_reads_value); it then waits for SIGUSR1 to run the statement.
inline constexpr const char* JUDGE_LINE = "judge";

// The request's answer: {"columns", "types", "rows", "values_cut", "bytes_reached"}, or a refusal
// {"refused", "error"}: "unread" (the server did not parse it as one statement; its words are not
// kept), "unreadable" (what it parsed is nothing qel reads), "timeout", "memory" or "failed".
// Blocks SIGUSR1 for the rest of the process.
Value answer(const Value& request, const std::string& folder);

// A read's rows as every answer of qel-sqlbox gives them, on each engine:
// {"columns", "types", "rows", "values_cut", "bytes_reached"}.
Value rows_answer(const std::vector<std::string>& columns, const std::vector<std::string>& types,
                  std::vector<std::vector<Value>> rows, const readbound::Cuts& cuts);

}  // namespace qel::portal::sqlbox_postgres
