// Staging of loads into database targets: the names of staging tables, the project's intent
// journal (one JSON file per staging table under .qel/staging/, written before the tool creates
// the table and removed once the load is over), the sweep that collects what dead runs left on a
// connection, and the process's private staging roots of the engines whose loader stages files in
// an external area (a snowflake stage, a databricks volume).
//
// Statements reach the engine through a runner: a callable that runs one SQL text on one fixed
// connection and answers (ok, detail), as the transfer layer's exec_on_target does.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "qel/core/value.hpp"

namespace qel::federation::staging {

using Runner = std::function<std::pair<bool, std::string>(const std::string& sql)>;
using Log = std::function<void(const std::string& message)>;

// The engine of a connection string (`urls::connection_engine`) in its canonical spelling
// ("postgresql" -> "postgres"); empty when it cannot tell.
std::string connection_type_of(const std::string& connection_url);

// The first letters of every staging table's own name; the sweep drops no table without them.
inline constexpr std::string_view STAGING_PREFIX = "qel_stg_";

// A key of the connection string (hex SHA-256 of its text with its passwords and other secrets
// masked): equal for the same string in any run, and neither shows nor lets one guess the
// credentials the string holds.
std::string connection_fingerprint(const std::string& connection_url);

// A fresh staging table name for `target_object`, new on every call, qualified like the target:
// "db.schema.orders" gives "db.schema.qel_stg_" and 16 random hexadecimal digits.
std::string staging_object_for(const std::string& target_object);

// Journals the intent to create `staging_object` for `target_object` on the connection: a JSON
// file in <project_dir>/.qel/staging/ with "staging_object", "target_object", "owner" (this
// process's id), "host", "owner_started", "started_at" (seconds since the epoch), "engine" and
// "fingerprint". The file is readable by its owner only. Answers the intent: the file's path.
// Throws qel::Error when it cannot be written.
std::string record(const std::string& project_dir, const std::string& staging_object, const std::string& target_object,
                   const std::string& connection_url);

// Removes the intent (a file that is already gone is fine). Throws qel::Error when it stays.
void complete(const std::string& intent);

// Through `runner`, drops the staging tables (names beginning with STAGING_PREFIX) that the
// intents of dead owners on this connection name, and removes each intent whose table is gone; intents of live
// processes, of other hosts and of other connections are left alone. `stage` is the bulk lane's staging companion (null
// when none); nothing is staged through one yet, so it collects nothing more. Reads only the
// journal when nothing is to be collected. Answers how many intents it collected.
int sweep(const std::string& project_dir, const std::string& connection_url, const Runner& runner,
          const Value& stage = nullptr);

// Hands `message` to `log` the first time `key` is met in this process; answers whether it did.
bool say_once(const std::string& key, const std::string& message, const Log& log);

// The connection property that puts the engine's loader staging in an external area: "stage"
// for snowflake, "volume" for databricks; empty for every other engine.
std::string external_staging_property(const std::string& engine);

// Whether the engine's loader stages into a temporary table (every database engine that the
// connection mapping knows, except the two with an external area).
bool stages_into_temp_table(const std::string& engine);

// The run's private root for a catalog.schema.object target: "catalog.schema.qel_root_" and 16
// random hexadecimal digits; empty when the target has not exactly three parts.
std::string staging_root_for(const std::string& target_object, const std::string& connection_url);

// Create the root, or drop it with everything staged beneath it; (ok, detail).
std::pair<bool, std::string> create_root(const Runner& runner, const std::string& engine, const std::string& root);
std::pair<bool, std::string> drop_root(const Runner& runner, const std::string& engine, const std::string& root);

// The process's set of active roots, for the interrupt drain.
void register_root(const std::string& connection_url, const std::string& engine, const std::string& root);
void unregister_root(const std::string& connection_url, const std::string& engine, const std::string& root);

// The connection string with the engine's external staging property set to `root` (a query value
// of a URL, a member of a JSON object); unchanged for an engine without such a property.
std::string connection_with_root(const std::string& connection_url, const std::string& engine, const std::string& root);

// Drops every active root through the runner that `dropper` gives for its connection string, and
// unregisters each one dropped. Answers the count dropped; a root whose drop fails stays active.
int drop_active_roots(const std::function<Runner(const std::string& connection_url)>& dropper);

}  // namespace qel::federation::staging
