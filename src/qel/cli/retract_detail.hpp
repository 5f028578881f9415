// What the files of `qel retract` share beyond the module's header: the small readers of the
// manifest's values, the verb's stages, and the helpers the tests reach.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qel/cli/retract.hpp"
#include "qel/core/value.hpp"
#include "qel/federation/haulwright.hpp"
#include "qel/integration/linkwright.hpp"
#include "qel/metadata/store.hpp"
#include "qel/utils/interrupt.hpp"
#include "qel/utils/materialization_ledger.hpp"

namespace spdlog {
class logger;
}

namespace qel::cli::retract::detail {

// Characters that mark an expression of dbt's richer selection language.
extern const std::set<char> RICH_SELECTOR;

// The text of a member that is present and not empty, else nullopt, so that `value_or` names the
// fallback.
std::optional<std::string> text_of(const Value& m, const char* key);
// A member that is present and not empty, else an empty mapping.
Value mapping_or_empty(const Value& m, const char* key);
bool truthy(const Value& v);
// A relation name as the engine of `connection` (its output's type) keeps it: the ledger and the
// plan name one PostgreSQL relation alike only once both are cut to 63 bytes.
std::string kept_name(const Value& outputs, const std::string& connection, const std::string& name);
// dbt's and the engines' texts are shown only after the shared masking.
std::string masked(const std::string& s);
// One line of a failed drop's text as retract shows it (masked before): the connection named
// where the transfer tool's words name the variable that carried its connection string, and at
// most 160 characters ending with a whole word and "…" when longer. `fragment`: the line is where
// the tool's output was cut, so its first word is only the end of one and goes.
std::string error_line(const std::string& line, const std::string& connection, bool fragment);
std::shared_ptr<spdlog::logger> logger();

// Whether a data test leaves a relation behind (its stored failures). Throws qel::Error when
// `store_failures_as` is set to something that is not text.
bool materializes_failures(const Value& n);
// The progress line of the drop walk (without its line break): stamp, row i of `total`, text,
// dots up to WIDTH (never fewer than two), tail.
std::string line_text(long long i, std::size_t total, const std::string& text, const std::string& tail);
// Whether every failure message says the relation is already gone (a GONE_MARKERS phrase), and no
// message is a connect failure ("database ... does not exist" at connect is not a gone relation).
bool already_gone(const std::vector<std::string>& attempts);
// Whether every expression is a plain name (true for none).
bool all_plain(const std::vector<std::string>& select_exprs);
bool is_plain_name(const std::string& expr);

std::vector<DropPlanRow> ledger_leftovers(const std::vector<DropPlanRow>& plan, const std::vector<Value>& entries,
                                          const Value& outputs);
// The names that no node (a mapping of unique ids to nodes) carries as its name or its alias.
std::set<std::string> unplaced_names(const std::vector<std::string>& names, const Value& nodes);
// The manifest a retract reads. Without one (a project that has never compiled, or cannot: a
// package not installed), what the ledger records is still qel's to drop, or no verb could take
// back a seed landed there: the run goes on from the ledger alone (`graph` false).
struct Manifest {
  Value doc = Value::object();
  bool graph = true;
};
// manifest.json of dbt's target path (`target_path` the user's --target-path) as a line names it.
std::string manifest_shown(const std::string& project_dir, const std::optional<std::string>& target_path);
// The manifest, checked: one older than the project's files or damaged is parsed again first, with
// the verb's project flags and `dbt_flags` (--vars, --log-path)
// (utils::manifest_guard::current_manifest). Absent, with the one line why on stderr ("Nothing
// dropped: " when dbt could not parse it again), when there is nothing to go on: no manifest and
// no ledger entry, a ledger that cannot be read, a manifest dbt could not bring up to date or
// mend, one of a schema version qel does not read.
std::optional<Manifest> checked_manifest(const std::string& project_dir, const std::optional<std::string>& profiles_dir,
                                         const std::optional<std::string>& target,
                                         const std::optional<std::string>& target_path,
                                         const std::vector<std::string>& dbt_flags = {});
// Why a plan came out empty. `declared`: the relations the project's manifest lands (before the
// ledger trimmed them).
std::string empty_plan_reason(const std::string& project_dir, const std::optional<std::string>& select,
                              const std::optional<std::vector<Value>>& ledger_entries, std::size_t declared = 0,
                              std::size_t left_standing = 0);
std::pair<std::vector<DropPlanRow>, std::vector<DropPlanRow>> source_declared_keeps(
    const std::vector<DropPlanRow>& plan, const Value& sources, const std::optional<std::string>& selected);
std::vector<std::pair<std::string, std::string>> drop_statements(
    const std::string& ttype, const std::string& schema, const std::string& name,
    const std::optional<std::string>& kind = std::nullopt, const std::optional<std::string>& database = std::nullopt);
long long clear_incremental_state(const std::string& project_dir, const std::vector<std::string>& models,
                                  bool sweep_all = false);
std::vector<std::string> reverse_topo(const Value& nodes, const Value& child_map);

// Stage 6: the drop plan, with what the drops need of the profile.
struct Plan {
  std::optional<integration::linkwright::Linkwright> mapper;
  std::optional<std::string> profile_name;
  Value outputs = Value::object();
  std::vector<DropPlanRow> rows;
};

// What the profile's connections reach now (integration::linkwright::identity_of), schema by
// schema (on SQLite a schema is a file of its own), each mapped once: none for a connection the
// mapper cannot map, whose drop then says why. On DuckDB an output reaches the files of its
// `attach:` list too, each a database of its own where a `database` config puts a relation.
class Reach {
 public:
  explicit Reach(const Plan& planned) : planned_(planned) {}
  // What `connection` reaches for relations in `schema`: in `database` (one it attaches) when
  // given, else in its own database.
  std::optional<std::string> of(const std::string& connection, const std::string& schema,
                                const std::optional<std::string>& database = std::nullopt);
  // The database, of those the output of `connection` attaches and a relation can land in
  // (Linkwright::attachments that map_database_to_sling_url maps), whose file is `landed_in`
  // (materialization_ledger::same_landed_in); none when no attachment is.
  std::optional<std::string> attached(const std::string& connection, const std::string& landed_in);

 private:
  // (database, what it reaches) of each attachment of a connection's output, listed once.
  const std::vector<std::pair<std::string, std::string>>& attached_of(const std::string& connection);

  const Plan& planned_;
  std::map<std::pair<std::string, std::string>, std::optional<std::string>> known_;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> attached_;
};

// The connection a drop on output `connection` goes to: the database the output attaches under
// the name `database` (map_database_to_sling_url), else the output's own for `schema`
// (map_schema_to_sling_url: on SQLite the schema's file). Throws as the mapping does.
integration::linkwright::SlingConnection drop_connection(const integration::linkwright::Linkwright& mapper,
                                                         const std::string& profile, const std::string& connection,
                                                         const std::string& schema,
                                                         const std::optional<std::string>& database);

// The line (after "Nothing dropped: ") that stops a retract before it lists anything when the server
// of a planned drop refuses the login (federation::haulwright::refused_login) or does not answer
// (not_answering), naming the first such output in plan order; absent when none does.
std::optional<std::string> refused_login_line(const Plan& planned);

// The line (without its stamp) that names a planned relation another project has landed since.
std::string rebuilt_since_line(const DropPlanRow& row);
// Takes out of the plan the rows whose relation another project has landed since: the identity
// the warehouse's catalog holds for it now (metadata::landed::held_identities) is not the one the
// ledger recorded (`DropPlanRow::held`). Answers their lines. A relation not standing, or whose
// catalog cannot be asked now, stays planned: its drop asks again.
std::vector<std::string> keep_rebuilt_since(Plan& planned);

// The kind of relation ("table" or "view") that the warehouse's catalog holds under `name` in
// `schema` on the drop's connection (`type` its engine): the catalog's, whatever the manifest or
// the ledger says; absent when it holds none, or cannot be asked. A drop whose planned statements
// the engine refused asks it, and drops what it holds.
std::optional<std::string> held_kind(const federation::haulwright::Haulwright& runner, const std::string& url,
                                     const std::string& type, const std::string& schema, const std::string& name,
                                     const std::string& workdir);

// A ledger entry set against what its connection reaches now: Here (the same database, or one
// that cannot be told: a connection the mapper cannot map, or the profile lacks), Attached (a
// database its output attaches: `database` receives its name), Elsewhere (another database under
// the same output name: the path edited, another profiles folder, a file no longer attached), or
// Unplaced (written before entries kept where they landed).
enum class Standing { Here, Attached, Elsewhere, Unplaced };
Standing standing_of(const Value& entry, Reach& reach, const Value& outputs, std::string* database = nullptr);
// The line (without its stamp) that names an entry the run leaves standing, and why: where it
// landed and where its connection reaches `now` (none: a place qel cannot name).
std::string left_standing_line(const Value& entry, Standing standing, const std::optional<std::string>& now);

// Stage 8: what the drops did.
struct Drops {
  double started = 0.0;
  long long passed = 0, warned = 0, errors = 0, absent = 0;
  std::vector<std::string> retracted_models;
  std::vector<utils::materialization_ledger::Removal> ledger_removals;
  // The connection string each removal's drop went to (one per removal, in their order): where the
  // aftermath asks about a landing recorded while the drop ran.
  std::vector<std::string> removal_urls;
  // The ledger entries the drops took off as each committed.
  long long removed = 0;
  // The relations dropped whose ledger entries could not be taken off (each with why): their
  // intents stay for the next run, and the verb ends 1.
  std::vector<std::string> unrecorded;
  // Dropped relations whose store records are still to come off (their intents, which say
  // "dropped", and their removals): taken off a few at a time while the walk goes on, before an
  // interrupt ends the run, and at the walk's end (take_off_store).
  struct Owed {
    std::string intent;  // "" for removals no drop of this run made
    std::vector<utils::materialization_ledger::Removal> removals;
  };
  std::vector<Owed> owed;
  // Held while records are owed, so the drain waits for them to be written (the walk writes them
  // as soon as it sees the drain).
  std::shared_ptr<utils::interrupt::Settling> holding;
};

// The records of one drop as it commits: its intent, written before the drop begins (what is
// dropped, where, and the ledger entries it takes, up to its mark), and after the drop the
// ledger's and the store's removals, each as soon as it can be written. An intent whose records
// are all written goes; one that an interrupted run leaves is settled by the next run
// (settle_left_drops).
class DropRecord {
 public:
  // Writes the intent (state "dropping"); throws qel::Error when it cannot be written, and the
  // drop must not begin.
  DropRecord(const std::string& project_dir, const Value& what);
  // A drop that did not take place takes its intent with it. One the drain or an error cut short,
  // where the drop may or may not have committed, leaves it for the next run to settle.
  ~DropRecord();
  DropRecord(const DropRecord&) = delete;
  DropRecord& operator=(const DropRecord&) = delete;
  // The drop took the relation (or found it gone): the ledger's entries go at once, and the
  // intent says "dropped" and joins `d.owed` for the store's removal. A ledger that cannot be
  // written is told in `d.unrecorded` under `shown`, and the intent stays, saying "dropped", for
  // the next run. Answers whether the ledger took the removals.
  bool dropped(const std::vector<utils::materialization_ledger::Removal>& removals, Drops& d, const std::string& shown);

 private:
  std::string project_dir_;
  std::string path_;
  int unwinding_ = 0;     // uncaught exceptions when the drop began
  bool settled_ = false;  // the intent is gone, or stays on purpose
};

// Takes the store's records of the drops owed (`d.owed`) off the store in one write and removes
// their intents. When the store cannot be written now (another process holds it past the store's
// wait, which the caller sets) they stay owed, and the answer says why (masked, one line).
std::optional<std::string> take_off_store(metadata::store::MetadataStore& store, Drops& d);

// The intent of the drop of `row` on `conn`: where (its connection's fingerprint, never the
// connection string), what, and the removals its mark takes.
Value drop_intent(const DropPlanRow& row, const std::string& relation, const std::string& type,
                  const std::string& connection_url,
                  const std::vector<utils::materialization_ledger::Removal>& removals);
// The removals of an intent, as drop_intent wrote them.
std::vector<utils::materialization_ledger::Removal> intent_removals(const Value& intent);

// Stage 8: the drops, leaves first, one progress line each; each takes the ledger's mark before
// it begins.
Drops drop_all(const std::string& project_dir, const Plan& planned);
// The ledger's entries that a drop's mark kept (recorded while it ran), asked of the warehouse:
// answers the removals of those it no longer holds (each up to its own number), and names in
// `unsettled` those it could not be asked about.
std::vector<utils::materialization_ledger::Removal> taken_while_dropping(const std::string& project_dir, const Drops& d,
                                                                         std::vector<std::string>& unsettled);
// Stage 9: the incremental state, the ledger and the metadata store follow the drops; the
// verdicts and the footer; the exit code.
// Takes what the walk still owes of `d` (the store's records), and lets the drain go on after them.
int aftermath(const std::string& project_dir, const std::optional<std::string>& narrowed, Drops& d, std::size_t n);

// While it lives (-q with --yes), standard output keeps a retract's errors alone: each line that
// says ERROR and the indented lines of its reason after it; the rest is left out, as dbt's -q
// leaves out its status lines and summary. Put back as it was when it goes.
class ErrorLinesOnly {
 public:
  ErrorLinesOnly();
  ~ErrorLinesOnly();
  ErrorLinesOnly(const ErrorLinesOnly&) = delete;
  ErrorLinesOnly& operator=(const ErrorLinesOnly&) = delete;
  ErrorLinesOnly(ErrorLinesOnly&&) = delete;
  ErrorLinesOnly& operator=(ErrorLinesOnly&&) = delete;

 private:
  struct Filter;
  std::unique_ptr<Filter> filter_;
};

}  // namespace qel::cli::retract::detail
