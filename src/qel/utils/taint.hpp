// Which relations may hold a value the masks hide in a form they cannot find: the judgement of
// the project's models, seeds and snapshots (a node whose SQL takes such a value, whose compiled
// SQL's literals or seed file hold one, or which is built on such a node), and the record of it
// that qel keeps as it builds or loads each relation, so that the assistant's live query, which
// reads only relations known clean, never judges from a manifest that is missing or stale.
//
// The record, <project>/.qel/taint.json, one JSON object:
//
//   version   1
//   sequence  the last number given (a raise's `raised`); numbers order raises and marks, never
//             the clock
//   entries   one object per relation, keyed by where it landed (`landed_in`: the identity of
//             its output and schema, as the materialization ledger keys landings), `schema` and
//             `name` (ASCII letters compared without case):
//               tainted      true while its rows may hold such a value
//               origin, what what makes it so, masked: the relation whose SQL or file takes the
//                            value ("main.o") and what it does ("SQL takes the environment
//                            variable 'X'")
//               name_hidden  its name, schema or database is such a value (its `schema` and
//                            `name` are then kept as hidden_form: the record never holds the value)
//               keeps_rows   it keeps the rows of earlier builds (an incremental model, a snapshot):
//                            a clean build does not clear it
//               raised       the sequence number of the raise that last tainted it
//
// Writers: `qel seed` (a seed's file judged before its load: raised before the load, cleared
// after its landing is recorded), the dispatcher after dbt's run, build and snapshot (so retry and
// scheduled runs too) and `qel clone` (each node dbt reports built, judged with the run's masks
// and the record of what it is built on), retract after a drop (forget). A change that may taint
// raises before it commits; a clear or a drop takes effect only where no raise came after the
// mark its change took before it began, so racing or interrupted runs leave a true record. Every
// write takes the file's lock (`taint.json.lock`).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qel/core/errors.hpp"
#include "qel/core/secrets.hpp"
#include "qel/core/value.hpp"

namespace qel::utils::taint {

// ------------------------------------------------------------------ SQL text

struct SqlToken {
  enum Kind { Literal, Quoted, Backticked, Word, Number, Punct } kind;
  std::string text;
  std::size_t end = 0;  // the offset just past it
};

// The tokens of SQL text, comments left out: literals ('...', $tag$...$tag$) and quoted names with
// their quotes taken off, words, numbers, and one character of anything else. An unclosed quote or
// comment runs to the end. `backslash_escapes`: a backslash escapes the next character in a
// literal or a double-quoted text (MySQL's reading).
std::vector<SqlToken> sql_tokens(std::string_view s, bool backslash_escapes);
// Whether token `i` is the punctuation `c`.
bool punct(const std::vector<SqlToken>& t, std::size_t i, char c);

// The text of the SQL literals of compiled code (strings, numbers, and a double-quoted text that
// is no part of a dotted name, which some dialects read as a string), in both readings of its
// quoting: what a relation built from it may hold as data. Names and comments are left out.
std::string data_literals(std::string_view sql, bool double_quotes_name);

// ------------------------------------------------------------------ the judgement

// A model, seed or snapshot of the manifest as a relation (an ephemeral model is none, but what it
// takes passes to what is built on it).
struct Node {
  std::string unique_id;
  std::string resource_type;  // "model", "seed", "snapshot"
  std::string database;
  std::string schema;
  std::string identifier;   // alias, else identifier, else name
  bool relation = true;     // false for an ephemeral model
  bool keeps_rows = false;  // an incremental model or a snapshot
  // schema.identifier, as the project names it.
  std::string shown() const { return schema.empty() ? identifier : schema + "." + identifier; }
};

// Why a node's rows may hold a hidden value; nullopt when they hold none that qel knows of.
struct Verdict {
  std::string origin;  // the relation whose SQL or file takes the value (itself, or one it is built on)
  std::string what;    // "SQL takes the environment variable 'X'", "file holds a value the masks hide"
  // "its <what>" for the node itself, "it is built on <origin>, whose <what>" otherwise.
  std::string why(const std::string& shown) const;
};

struct Judged {
  Node node;
  std::optional<Verdict> taint;
  bool name_hidden = false;  // its name, schema or database is a hidden value
};

// The masks qel applies to what it shows, as they stand for this process: its known values and
// `also` (secrets::mask_secrets).
class Judge {
 public:
  // `engine`: the type of the output the relations land on (how its SQL quotes names).
  Judge(const std::string& project_dir, const std::optional<std::string>& profiles_dir, secrets::ValueMask also,
        const std::string& engine);
  // The masks that the assistant's tools and the verbs' records apply for the project: the
  // process's known values, the values of the variables its settings read and of the secret
  // variables (siteprefs::remember_settings_secrets, secrets::environment_values).
  static secrets::ValueMask masks_of(const std::string& project_dir, const std::optional<std::string>& profiles_dir);

  // Whether the masks change `text`.
  bool hidden(std::string_view text) const;
  // Every model, seed and snapshot of the manifest, by unique id, judged: its raw SQL as a proposal
  // is judged (utils::secret_reads), its compiled SQL's literals, a seed's file, and what it is
  // built on (depends_on, however far down), where `recorded` (when given) adds the taint the
  // record keeps of a relation (a node it is built on that an earlier build tainted). A node that
  // cannot be judged (a seed's file that cannot be read) is tainted, saying why.
  std::map<std::string, Judged> judge(const Value& manifest,
                                      const std::function<std::optional<Verdict>(const Node&)>& recorded = {}) const;
  // A seed's file (or a folder of them): nullopt when the masks change none of its text.
  std::optional<std::string> seed_file(const std::string& path) const;

 private:
  std::string project_dir_;
  std::optional<std::string> profiles_dir_;
  secrets::ValueMask also_;
  bool double_quotes_name_ = true;
};

// The nodes of a manifest's "nodes" that land relations (or, ephemeral, feed them).
std::vector<Node> manifest_nodes(const Value& manifest);
// The node as the record keys it.
Node node_of(const std::string& unique_id, const Value& node);

// ------------------------------------------------------------------ the record

struct RecordError : Error {
  using Error::Error;
};

struct Key {
  std::string landed_in;  // "" when where it landed could not be told
  std::string schema;
  std::string name;
};

struct Entry {
  Key key;
  bool tainted = false;
  // When tainted: what makes it so, masked (Verdict's members).
  std::string origin;
  std::string what;
  bool name_hidden = false;
  bool keeps_rows = false;
  long long raised = 0;
};

// <project>/.qel/taint.json.
std::string record_path(const std::string& project_dir);
// The record's entries (none while no file is there). RecordError naming the file when it is there
// but cannot be read: whoever judges from it then counts every relation as tainted.
std::vector<Entry> read(const std::string& project_dir);
// The record's sequence so far: the mark a change takes before it begins.
long long mark(const std::string& project_dir);
// Taints each entry's relation (tainted ones only: an entry that is clean is left alone), numbered
// after every mark taken so far. Before a change that may taint a relation commits.
void raise(const std::string& project_dir, const std::vector<Entry>& entries);
// Each entry's judgement once its change has committed: a tainted one raised; a clean one
// recorded clean, unless a raise came after `since` (a change beside this one tainted it) or it
// keeps the rows of an earlier build that was tainted.
void settle(const std::string& project_dir, const std::vector<Entry>& entries, long long since);
// After a drop: the relations' entries taken off, but those raised after `since`.
void forget(const std::string& project_dir, const std::vector<Key>& keys, long long since);

// A name as the record compares it: ASCII letters lower-cased.
std::string folded(std::string_view name);
// How the record keeps the schema and name of a relation whose name is a hidden value, so that it
// never holds the value: "hidden:" and the SHA-256 of the folded name.
inline constexpr std::string_view HIDDEN_PREFIX = "hidden:";
std::string hidden_form(std::string_view name);
// Whether the entry is that of the relation `name` in `schema` ("": any schema) where `landed_in`
// says (an entry that could not tell where it landed counts for every database).
bool matches(const Entry& entry, const std::string& landed_in, const std::string& schema, const std::string& name);

// ------------------------------------------------------------------ what dbt built

// A relation that a node's compiled SQL reads, as the engine binds it (views expanded to what they
// scan, common table expressions resolved): its catalog ("" when the engine names none), schema
// and name.
struct Read {
  std::string database;
  std::string schema;
  std::string name;
};
// What compiled SQL reads on the connection the run built on: nullopt when the engine has no
// binding here (the node is then judged by what dbt declares alone); throws when the engine cannot
// bind it (the node is then tainted, saying why).
using BoundReads = std::function<std::optional<std::vector<Read>>(const std::string& sql)>;

// What a run of dbt built, recorded: each node its run_results report as a success whose manifest
// node lands a relation (model, seed, snapshot), judged by a Judge of the project's masks as this
// process holds them, what it is built on read from the record too. `identity` gives where a
// schema's relations land (nullopt: the entry keeps "" and counts for every database). With
// `unjudged` (why the run cannot be judged here, such as a run whose --vars this process does not
// know), every such node is tainted saying so. `since`: the mark taken before dbt started. With
// `bound_reads`, a model's or snapshot's taint also follows what its compiled SQL reads as the
// engine binds it: tainted when it reads a relation that is tainted (this run's judgement of a
// node it built, else the record's) or unknown (neither a node of this run, nor recorded clean,
// nor one of `declared_sources` over a table no node of the project builds).
struct BuiltRun {
  std::string project_dir;
  std::optional<std::string> profiles_dir;
  std::string engine;
  bool full_refresh = false;
  std::optional<std::string> unjudged;
  long long since = 0;
  BoundReads bound_reads;
  std::vector<Read> declared_sources;  // the sources the project declares on the output dbt ran on
};
// Answers how many relations it recorded. Throws RecordError when the record cannot be written.
std::size_t record_built(const BuiltRun& run, const Value& run_results, const Value& manifest,
                         const std::function<std::optional<std::string>(const std::string& schema)>& identity);

}  // namespace qel::utils::taint
