// Source generation: a sources YAML proposal for one connection of the profile (a database through
// one live information-schema query, a bucket or folder through one live object listing) or for
// all of them, leaving out everything the project itself produced and saying so in count lines.
// Nothing is written here: each generated file is a stored "file" proposal that the user APPLYs.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qel/core/value.hpp"
#include "qel/federation/transfer_records.hpp"
#include "qel/utils/project_index.hpp"

namespace qel::portal::parlex {

// The tools read the project through the index interface of the utilities.
using utils::project_index::ToolIndex;

using Patterns = std::optional<std::vector<std::string>>;

// The engine types of file and bucket connections (the dialects' own set).
extern const std::set<std::string>& FILE_CONNECTION_TYPES;

// ------------------------------------------------------------------ exclusions and count lines

// The prefix of qel's own internal relations: always managed.
inline constexpr const char* QEL_INTERNAL_PREFIX = "__qel";

// ------------------------------------------------------------------ object discovery

// Every object a bucket or folder connection serves, listed live through the transfer tool
// (120-second time-out), relative to the connection's base, in listing order. ChatError 502
// "cannot resolve connection: ..." or "listing '<connection>' failed: <reason>"; a missing
// transfer tool raises its SlingNotFoundError.
std::vector<std::string> discover_bucket_objects(const ToolIndex& index, const std::string& connection,
                                                 const std::string& ctype);

// ------------------------------------------------------------------ generation

// The sources proposal of one connection of the profile; {connection, engine, schemas, tables,
// excluded, excluded_ledger, litter_excluded, metadata, proposal}.
Value generate_sources(ToolIndex& index, const std::string& project_dir, const std::string& connection,
                       const Patterns& select = std::nullopt, const Patterns& exclude = std::nullopt);
// One generation per connection of the profile, in code-point order of their names: {results:
// [the generation's result, or {connection, engine, error}]}. ChatError 404 "this project's profile
// has no connections".
Value generate_sources_all(ToolIndex& index, const std::string& project_dir, const Patterns& select = std::nullopt,
                           const Patterns& exclude = std::nullopt);

namespace detail {

// Every name the project made (managed names) and the part the materialization ledger gave:
// the ledger's names (a failing ledger throws), the names and aliases of the manifest's models,
// seeds and snapshots (not ephemeral) and tests that store failures (after the index's refresh;
// any failure there only drops these), and the stems of the files in the seed folders.
std::pair<std::set<std::string>, std::set<std::string>> qel_managed_exclusions(ToolIndex& index,
                                                                               const std::string& project_dir);
// Whether a name, trimmed and lower-cased, is managed: in `managed`, or beginning "__qel".
bool is_qel_managed(const std::string& name, const std::set<std::string>& managed);
// The lower-cased file name of an object path with up to three suffixes cut ("raw/o.parquet.gz"
// gives "o").
std::string object_stem(const std::string& rel_name);
// Whether any pattern (shell wildcards, case ignored) matches the schema or "schema.table".
bool selection_match(const std::vector<std::string>& patterns, const std::string& schema, const std::string& table);
// "excluded N qel-managed relation(s) (M from ledger)".
std::string excluded_line(long long excluded, long long from_ledger);
// "excluded N QEL staging leftover(s) — recognized by QEL's own opaque marker, ...".
std::string litter_line(long long excluded);
// The name relative to the longest base that begins it at a segment boundary (the name equals
// the base, or goes on with "/"), leading "/" removed; the name less its leading "/" otherwise.
std::string relativize_stream(const std::string& name, const std::vector<std::string>& bases);
// The engine's information-schema query (its output's settings filled in) answered live by one
// database connection through the transfer tool (120-second time-out). ChatError 400 for an engine
// without a query, 502 "cannot resolve connection: ...", "metadata query failed: <masked reason>"
// under the query's own status. `with_columns`: the engine's catalog read that also carries each
// relation's columns (interrogate::CATALOG_SQL), where it has one.
federation::haulwright::QueryRows query_metadata(const ToolIndex& index, const std::string& project_dir,
                                                 const std::string& connection, const std::string& engine,
                                                 bool with_columns = false);

}  // namespace detail

}  // namespace qel::portal::parlex
