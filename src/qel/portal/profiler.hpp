// The profiling app of the portal: its page, served for the suite, and its catalog of the
// project's relations and their columns, which the assistant's tools read.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "qel/core/value.hpp"
#include "qel/integration/linkwright.hpp"
#include "qel/portal/pages.hpp"
#include "qel/utils/project_index.hpp"

namespace qel::utils::project {
class ProjectIndex;
}

namespace qel::portal::profiler {

std::shared_ptr<http::Server> make_server(const std::string& host, int port, const std::string& project_dir,
                                          const std::optional<std::string>& profiles_dir,
                                          pages::StateProvider state_provider = nullptr);

// The relations of the project's manifest (after the index's refresh): models (not ephemeral),
// seeds and snapshots by name, sources as "source.table", in manifest order. Each entry:
// {name, kind (the node's resource type), storage ("file" when the ledger's last landing of the
// node is on a file or bucket connection, "view" for a model built as a view, else "table"),
// columns ([{name, type}] from target/catalog.json, else []), connection ("" for the default
// target), relation (as landed, "schema.table" or an object path)}. Without a manifest, the
// relations the taint record keeps clean on the default target (a seed's or a model's, by name).
Value catalog(utils::project::ProjectIndex& index);

// What discover_columns takes for one catalog entry: {connection, relation}.
Value relation_ref(const Value& entry);

// The columns of a relation, read live with a zero-row query on its connection: [{name, type}].
// A DuckDB or SQLite file is read in qel-sqlbox (sqlbox_client), under the file's reader lock, so
// a run of the user's ends the lookup rather than fail on it (409 "get_columns stopped the read:
// the user's own run needs <file>; ..." or "get_columns cannot read <file> now: ..."); a relation
// on a server engine is asked of the transfer tool's column discovery. Other failures are
// chat_common::ChatError: 502 "cannot resolve connection: ..." or "column discovery failed: ...",
// 504 at the lookup's limit or the question's.
Value discover_columns(utils::project::ProjectIndex& index, const std::string& project_dir, const Value& ref);

// Connection resolution, the one home for the portal and the assistant's tools: the named
// connection of the index's profile mapped for the transfer tool. Any failure (no profiles.yml,
// no such output, an output its mapper refuses) is ChatError 502 "cannot resolve connection: "
// and the failure's text, masked.
integration::linkwright::SlingConnection map_connection(const utils::project_index::ToolIndex& index,
                                                        const std::string& name);

// The connection `name` ("" for the profile's default target) mapped by map_connection, with its
// name. ChatError 404 when the profile names no default target; a profiles.yml that cannot be
// read for it is the 502 of map_connection.
std::pair<std::string, integration::linkwright::SlingConnection> resolve_connection(
    const utils::project_index::ToolIndex& index, const std::string& project_dir, const std::string& name);

}  // namespace qel::portal::profiler
