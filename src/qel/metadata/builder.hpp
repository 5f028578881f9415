// What the assistant builds over the metadata store before it proposes a model: the unique key
// that a source's recorded primary key gives, the place of the provenance comment in a model file,
// and the check that a proposed model parses against the project.
#pragma once

#include <optional>
#include <string>

#include "qel/core/value.hpp"
#include "qel/utils/project_index.hpp"

namespace qel::metadata::builder {

// The answer of unique_key_for_source.
struct UniqueKeyAnswer {
  // Whether the store holds a primary key for the source.
  bool known = false;
  // The key: a text for one column, a list of texts for more (null when not known).
  Value unique_key;
  // The connection the key was recorded on, and the relation as the store recorded it ("" for a
  // part it does not have).
  std::string connection;
  std::string database;
  std::string schema;
  std::string table;
  // What was missing, when the key is not known.
  std::string reason;

  // The recorded relation: its parts that are not empty, joined with ".".
  std::string relation() const;
  // The provenance comment: one `{# ... #}` line naming the store, the connection, the relation
  // and the key; "" when the key is not known.
  std::string comment() const;
};

// The unique key of the source "source_name.table_name" (trimmed): the source node of the
// manifest (refreshed through the index), its connection (its meta.connection, else the profile's
// default target), its relation (database, schema, identifier), and the primary key that the
// metadata store recorded for that relation on that connection (names compared ignoring case).
// A missing manifest, source, connection, store, captured relation or key is answered with
// `known` false and a reason naming it. A store or profiles.yml that cannot be read throws.
UniqueKeyAnswer unique_key_for_source(const std::string& project_dir, utils::project_index::ToolIndex& index,
                                      const std::string& source);

// `content` with `prov` on its own line right after the "}}" that closes the first config block
// (the "config(" call's parentheses matched, quoted text skipped). Without such a block the
// comment goes on the first line. A blank `prov` leaves the content as it is.
std::string place_provenance(const std::string& content, const std::string& prov);

// The verdict of verify_candidate.
struct Verdict {
  // Why the check was not carried out ("not verified: ..."); "" when it was.
  std::string skipped;
  // Whether the candidate parsed.
  bool ok = false;
  // "parsed cleanly against this project", or dbt's error lines (secrets masked, at most 2000
  // characters).
  std::string message;
  // The text to propose: the candidate as given (nothing is repaired).
  std::string content;
};

// Runs `dbt parse` (its own process group, at most 120 s) on a scratch mirror of the project under
// .qel/tmp/: a folder for each of the project's folders and a link to each of its files (the
// folders every walk skips left out; installed packages linked whole), with the candidate
// `content` a real file at `path` (relative to the project folder: where the model-path jail
// places the proposal). dbt is given --profiles-dir `profiles_dir`, else the folder of the
// profiles.yml the location rule finds. dbt sees only the plain variables of the environment
// (home, path, user, shell, locale, terminal, temporary folder, time zone, dbt's folder variables)
// and those that profiles.yml or dbt_project.yml read, so the candidate's env_var cannot reach a
// token; its message is masked of secrets and of those variables' values (secrets::EnvironmentMask).
// The mirror is removed afterwards. dbt missing, not
// startable or past its time: `skipped`; on a thread whose deadline comes before that time
// (threads::ScopedDeadline: a question of the chat) the parse ends then and
// threads::DeadlineReached is thrown. A `path` that leaves the project is std::invalid_argument.
Verdict verify_candidate(const std::string& project_dir, const std::string& path, const std::string& content,
                         const std::optional<std::string>& profiles_dir = std::nullopt);

// The most seconds a verification's dbt parse may take.
inline constexpr int VERIFY_TIMEOUT_S = 120;
// The most characters of dbt's error lines that a failed verification reports.
inline constexpr std::size_t VERIFY_MESSAGE_CHARS = 2000;

}  // namespace qel::metadata::builder
