// What the assistant proposes and the user decides: the model-path jail that every proposed
// write passes, the in-memory store of pending proposals, APPLY (which takes a proposal out of
// the store and carries it out by its kind) and dismiss, and the runner of qel's own command.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/core/errors.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/value.hpp"
#include "qel/portal/maskview.hpp"

namespace qel::utils::project {
class ProjectIndex;
}

namespace qel::portal::parlex {

// ------------------------------------------------------------------ the model-path jail

// A proposed relative path: word characters (Unicode), "-", "." and "/" only.
extern const Regex REL_PATH_RE;
// A model (or asset) name: one word character (Unicode), then word characters and "-".
extern const Regex MODEL_NAME_RE;

// The project's model roots from dbt_project.yml (`model-paths`, else `source-paths`), each
// without leading or trailing "/"; ["models"] when none is set or the file cannot be read.
std::vector<std::string> model_paths(const std::string& project_dir);

// The full path (project folder joined, normalised) of a proposed path inside the model roots:
// a bare path goes under the first root, a "models/" path is moved into it. ChatError 400
// "bad path '<placed path>'" or "writes are confined to the model paths: [<roots>]".
std::string safe_models_path(const std::string& project_dir, const std::string& rel_path);

// ------------------------------------------------------------------ the proposal store

// Pending proposals by id, in the order they were made. Each operation holds the store's mutex
// for itself alone, so of two takers of one id exactly one gets the record.
class ProposalStore {
 public:
  void store(const Value& record);
  std::optional<Value> take(const std::string& id);
  void put_back(const std::string& id, const Value& record);
  std::vector<std::pair<std::string, Value>> snapshot() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  Value records_ = Value::object();  // id -> record, insertion order
};

// The suite process's one store; never written to disk.
extern ProposalStore PROPOSALS;

// A record field that APPLY needs is missing (or a "choice" option has no "id").
struct MissingField : Error {
  using Error::Error;
};

// APPLY: takes the proposal out of the store, carries it out (by its kind) and records one usage
// event. ChatError 404 "proposal expired or unknown — ask Ozmer again" for an id not in the store;
// the procedures' own refusals otherwise. Only a "choice" refused for its option goes back.
Value apply_proposal(const utils::project::ProjectIndex* index, const std::string& project_dir, const std::string& pid,
                     const std::optional<std::string>& option = std::nullopt);

// Takes the proposal out unapplied: {"dismissed": pid}, whether or not it was there; the usage
// event ("rejected") only when it was there and a project folder is given.
Value dismiss_proposal(const std::string& pid, const std::optional<std::string>& project_dir = std::nullopt);

// ------------------------------------------------------------------ qel's own command

inline constexpr int RUN_QEL_TIMEOUT = 600;
inline constexpr std::size_t RUN_QEL_LINES = 40;

// Runs `qel <argv...>` (the `qel` on PATH, else this very program) in the project folder, in its
// own process group with standard input /dev/null, and answers {ok, command, returncode, output
// (the last 40 lines of stdout, a line break, stderr, masked whole through the masked view before
// they are cut)} or, past `timeout` seconds on the process clock (the whole group killed), {ok
// false, command, output "timed out after Ns"}. Without `masks`, those of the project's settings.
// On a thread whose deadline comes sooner (threads::ScopedDeadline: a question of the chat), the
// group is killed then and threads::DeadlineReached is thrown.
Value run_qel(const std::string& project_dir, const std::vector<std::string>& argv, int timeout = RUN_QEL_TIMEOUT);
Value run_qel(const maskview::Masks& masks, const std::string& project_dir, const std::vector<std::string>& argv,
              int timeout = RUN_QEL_TIMEOUT);

// The shell of a "shell" APPLY and its limits.
inline constexpr const char* SHELL_PROGRAM = "/bin/sh";
inline constexpr int SHELL_TIMEOUT = 600;
inline constexpr std::size_t SHELL_OUTPUT_CHARS = 4000;

namespace detail {

// Creates, stores and returns a proposal: "id" (12 lowercase hex digits of a random UUID),
// "kind", then `fields` (an object) in their order.
Value new_proposal(const std::string& kind, const Value& fields = Value::object());

// The program run when no `qel` is on PATH: /proc/self/exe unless a test names another.
void set_self_program(const std::string& path);

}  // namespace detail

}  // namespace qel::portal::parlex
