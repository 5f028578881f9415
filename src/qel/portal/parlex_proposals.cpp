/*
 * Carries out what the assistant proposed once the user decides. A proposal is built by
 * new_proposal, waits in PROPOSALS under its id, and leaves the store through take, either to be
 * applied by the procedure for its kind or to be dismissed. File and edit writes first go through
 * safe_models_path, which judges the path as text, and then through checks on real paths, which
 * follow links; only after both is the disk changed. PROPOSALS is the shared state, and because
 * taking comes before any work, a refused proposal is used up unless a procedure puts it back.
 */
#include "qel/portal/parlex_proposals.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "qel/cli/vetmark.hpp"
#include "qel/core/files.hpp"
#include "qel/core/hash.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"
#include "qel/portal/chat_common.hpp"
#include "qel/portal/parlex_detail.hpp"
#include "qel/utils/siteprefs.hpp"
#include "qel/utils/telemetry.hpp"

namespace qel::portal::parlex {

using chat_common::ChatError;

// ------------------------------------------------------------------ the model-path jail

const Regex REL_PATH_RE(R"(^[\w\-./]+$)");
const Regex MODEL_NAME_RE(R"(^[\w][\w\-]*$)");

// Roots are stripped of slashes so that callers can append "/" themselves when they compare
// prefixes: "/models/" becomes "models".
std::vector<std::string> model_paths(const std::string& project_dir) {
  // A file that cannot be read confines writes to the default model path.
  const Value doc = utils::siteprefs::read_siteprefs(project_dir);
  std::vector<std::string> roots;
  for (const auto& folder : utils::siteprefs::project_paths(doc, "model-paths"))
    roots.push_back(text::strip(folder, "/"));
  return roots;
}

namespace {

// The roots go through a Value array so that repr_text prints them as a list in the message.
ChatError confined(const std::vector<std::string>& roots) {
  Value list = Value::array();
  for (const auto& r : roots) list.push_back(r);
  return ChatError(400, "writes are confined to the model paths: " + repr_text(list));
}

}  // namespace

// Places the path first and judges it afterwards, so the refusal quotes the placed path. With the
// single root "transform", "models/a.sql" becomes "transform/a.sql" and "stg/a.sql" becomes
// "transform/stg/a.sql". The list of roots must not be empty, since the first one is the default.
std::string safe_models_path(const std::string& project_dir, const std::string& rel_path) {
  const std::vector<std::string> roots = model_paths(project_dir);
  // Leading slashes are dropped, so "/models/a.sql" is taken as relative to the project and not to
  // the file system.
  std::string rel = text::lstrip(text::strip(rel_path), "/");
  bool under_root = false;
  for (const auto& root : roots)
    if (rel == root || text::starts_with(rel, root + "/")) under_root = true;
  if (!under_root) {
    if (text::starts_with(rel, "models/")) rel = rel.substr(7);
    rel = roots.front() + "/" + rel;
  }
  // Two dots in a row are refused wherever they stand, so a name such as "a..b.sql" fails along
  // with "../a.sql". The character test alone would let both through.
  if (!REL_PATH_RE.fullmatch(rel) || rel.find("..") != std::string::npos)
    throw ChatError(400, "bad path '" + rel + "'");
  // The last test is made on the normalised path and needs something after the root's slash. A
  // path that is just "models" counts as under its root above, yet is refused here because it
  // names the root folder itself.
  const std::string full = paths::normpath(paths::join(project_dir, rel));
  for (const auto& root : roots)
    if (text::starts_with(full, paths::normpath(paths::join(project_dir, root)) + "/")) return full;
  throw confined(roots);
}

namespace {

// The real paths of the model roots: where a write may land once links are followed.
std::vector<std::string> real_roots(const std::string& project_dir) {
  std::vector<std::string> out;
  for (const auto& root : model_paths(project_dir)) out.push_back(paths::realpath(paths::join(project_dir, root)));
  return out;
}

// Compares whole path components by adding "/" to the root, so "/p/models_old" is not under
// "/p/models". The root "/" is kept as it is, because "//" would match no real path. With
// `strictly`, the root itself does not count.
bool at_or_under(const std::string& real, const std::vector<std::string>& roots, bool strictly) {
  for (const auto& r : roots) {
    if (!strictly && real == r) return true;
    if (text::starts_with(real, r == "/" ? r : r + "/")) return true;
  }
  return false;
}

// Links carry no write out of the model roots: the folder that will hold `full` (checked before
// its missing folders are made, and again after) and a file already at `full` must resolve into
// a root (detail::check_existing_in_roots).
void check_parent(const std::string& project_dir, const std::string& full) {
  // The root itself is accepted here: the parent of "models/a.sql" is "models".
  if (!at_or_under(paths::realpath(paths::dirname(full)), real_roots(project_dir), false))
    throw confined(model_paths(project_dir));
}

std::string relative(const std::string& path, const std::string& project_dir) {
  return paths::relpath(path, project_dir);
}

// The answer of an APPLY that wrote the file at `full`: {applied, kind, path, backup or null}.
Value written(const std::string& pid, const char* kind, const std::string& full,
              const std::optional<std::string>& backup, const std::string& project_dir) {
  Value out = Value::object();
  out["applied"] = pid;
  out["kind"] = kind;
  out["path"] = relative(full, project_dir);
  // A null backup tells the caller that no earlier version was kept.
  out["backup"] = backup ? Value(relative(*backup, project_dir)) : Value(nullptr);
  return out;
}

}  // namespace

void detail::check_existing_in_roots(const std::string& project_dir, const std::string& full) {
  // The test is lexists and not a plain existence test, so a link whose target is missing is still
  // resolved and checked. A path with nothing at it passes, which lets a new file be written. The
  // match is strict because a file cannot be the root folder.
  if (paths::lexists(full) && !at_or_under(paths::realpath(full), real_roots(project_dir), true))
    throw confined(model_paths(project_dir));
}

// ------------------------------------------------------------------ the proposal store

ProposalStore PROPOSALS;

// The record must carry a text "id", or this throws; a record with an id already in the store
// replaces the older one.
void ProposalStore::store(const Value& record) {
  std::lock_guard lock(mutex_);
  records_[record.at("id").get<std::string>()] = record;
}

// Lookup and removal happen under one hold of the mutex. Split into two calls, two requests could
// both find the same proposal and apply it twice.
std::optional<Value> ProposalStore::take(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(id);
  if (it == records_.end()) return std::nullopt;
  // The record has to be moved out before the erase, which destroys the entry that the iterator
  // points to.
  Value record = std::move(*it);
  records_.erase(it);
  return record;
}

// After a take the id is no longer in the store, so the record returns as the newest entry and not
// at its former place.
void ProposalStore::put_back(const std::string& id, const Value& record) {
  std::lock_guard lock(mutex_);
  records_[id] = record;
}

// Answers copies, so a caller can walk the list without holding the mutex while others store or
// take.
std::vector<std::pair<std::string, Value>> ProposalStore::snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, Value>> out;
  for (const auto& [id, record] : records_.items()) out.emplace_back(id, record);
  return out;
}

void ProposalStore::clear() {
  std::lock_guard lock(mutex_);
  records_ = Value::object();
}

// Builds the record with "id" and "kind" first and stores it before returning, so the id can be
// applied as soon as the caller shows it.
Value detail::new_proposal(const std::string& kind, const Value& fields) {
  std::string hex = hash::uuid4();
  hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
  Value record = Value::object();
  // Twelve digits are taken after the hyphens are removed: "1b4e28ba-2fa1-..." gives
  // "1b4e28ba2fa1".
  record["id"] = hex.substr(0, 12);
  record["kind"] = kind;
  // An "id" or "kind" among the fields is skipped, since it would overwrite the store's key or
  // change which procedure runs. Fields that are not an object add nothing.
  if (fields.is_object())
    for (const auto& [key, value] : fields.items())
      if (key != "id" && key != "kind") record[key] = value;
  PROPOSALS.store(record);
  return record;
}

namespace detail {

// Only the key's presence is tested: an empty text passes, which an edit needs when its "new" text
// deletes something.
std::string required_text(const Value& record, const std::string& key) {
  if (!record.is_object() || !record.contains(key)) throw MissingField("proposal has no '" + key + "'");
  return text_form(record[key]);
}

// Missing and empty are treated alike, so a caller's value_or default covers both.
std::optional<std::string> optional_text(const Value& record, const std::string& key) {
  std::string text = nonempty_text(member(record, key));
  if (text.empty()) return std::nullopt;
  return text;
}

// A single value that is not an array is taken as a list of one, so "a" and ["a"] give the same
// result.
std::optional<std::vector<std::string>> optional_list(const Value& record, const std::string& key) {
  const Value& v = member(record, key);
  if (is_empty(v)) return std::nullopt;
  std::vector<std::string> out;
  if (v.is_array()) {
    for (const Value& item : v) out.push_back(value_text(item));
  } else {
    out.push_back(value_text(v));
  }
  return out;
}

// ------------------------------------------------------------------ "file", "edit", "choice"

Value apply_file(const Value& record, const std::string& project_dir, const std::string& pid) {
  // Both fields are read before the disk is touched, so a record without "content" fails with no
  // folder made.
  const std::string full = safe_models_path(project_dir, required_text(record, "path"));
  const std::string content = required_text(record, "content");
  check_parent(project_dir, full);
  paths::make_dirs(paths::dirname(full));
  check_parent(project_dir, full);
  check_existing_in_roots(project_dir, full);

  // The old file itself becomes the backup and the content a new file: a hard link or a link to
  // the old file elsewhere keeps the old text.
  const std::optional<std::string> backup = files::replace_with_backup(full, content, false);
  return written(pid, "file", full, backup, project_dir);
}

// Non-overlapping occurrences, scanning from the start; an empty `old` occurs once in an empty
// text and more than once in any other.
std::size_t occurrences(const std::string& text, const std::string& old) {
  // The search resumes after the end of each match, so "aa" occurs twice in "aaaa" but only once
  // in "aaa".
  if (old.empty()) return text.empty() ? 1 : 2;
  std::size_t count = 0;
  for (std::size_t at = text.find(old); at != std::string::npos; at = text.find(old, at + old.size())) ++count;
  return count;
}

// Replaces one exact piece of text, and only while it still occurs exactly once. The file is read
// afresh, because it may have changed between the proposal and the APPLY.
Value apply_edit(const Value& record, const std::string& project_dir, const std::string& pid) {
  const std::string rel = required_text(record, "path");
  const std::string full = safe_models_path(project_dir, rel);
  const std::string old = required_text(record, "old");
  const std::string replacement = required_text(record, "new");
  // A missing file passes this check and is then refused with 404 by the read below. For an
  // existing file the real path also settles where its folder lies, so the parent needs no check
  // of its own.
  check_existing_in_roots(project_dir, full);
  std::string raw;
  try {
    raw = files::read_text(full);
  } catch (const files::FileError& e) {
    throw ChatError(404, "cannot read '" + rel + "': " + errno_text(e.err));
  }
  if (!text::is_valid_utf8(raw)) throw Error("'" + rel + "' is not UTF-8 text");
  // Read as text, line ends as line feeds: the text the proposal was matched against.
  const std::string current = text::universal_newlines(raw);
  // Exactly one occurrence is required: this is what guarantees that the find below succeeds and
  // that it hits the intended place.
  const std::size_t n = occurrences(current, old);
  if (n == 0) throw ChatError(409, "the file changed since the proposal — the target text is gone; ask again");
  if (n > 1) throw ChatError(409, "the target text is no longer unique — ask Ozmer for a more specific edit");
  // The new text is built from the line-feed form, so a file that had CR LF line ends is handed to
  // the writer with line feeds throughout.
  std::string updated = current;
  updated.replace(updated.find(old), old.size(), replacement);
  const std::optional<std::string> backup = files::replace_with_backup(full, updated, false);
  return written(pid, "edit", full, backup, project_dir);
}

// Checks the chosen option against those offered, then lets the resolver's kind pick the repair
// that rewrites the file.
Value apply_choice(const Value& record, const std::string& project_dir, const std::string& pid,
                   const std::optional<std::string>& option) {
  std::vector<std::string> offered;
  if (record.contains("options") && record["options"].is_array()) {
    for (const auto& opt : record["options"]) offered.push_back(required_text(opt, "id"));
  }
  if (!option || std::find(offered.begin(), offered.end(), *option) == offered.end()) {
    // The record was already taken out, so it is put back here to let the user choose again under
    // the same id. The refusals further down do not do this.
    PROPOSALS.put_back(pid, record);
    throw ChatError(400, "pick one of the offered choices");
  }
  const Value resolver =
      record.contains("resolver") && record["resolver"].is_object() ? record["resolver"] : Value::object();
  const Value kind = resolver.contains("kind") ? resolver["kind"] : Value();
  const std::string kind_text = text_form(kind);
  const std::optional<std::string> rel = optional_text(resolver, "path");
  const std::string full = paths::join(project_dir, rel.value_or(""));
  // Checked against the whole project and not the model roots, unlike file and edit proposals.
  if (!paths::is_within(full, project_dir)) throw ChatError(400, "writes are confined to the project");
  // The repairs rewrite their file in place, which would change every other name of it too.
  if (struct stat st{}; ::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1)
    throw ChatError(409, rel.value_or("") + " has other hard links; APPLY would change them too");

  std::string note;
  if (kind_text == "target_on_standard") {
    note = cli::vetmark::fix_target_on_standard(full, *option);
  } else if (kind_text == "bad_mat") {
    note = cli::vetmark::fix_bad_materialization(full, *option);
  } else if (kind_text == "missing_connection") {
    note = cli::vetmark::fix_missing_connection(full, optional_text(resolver, "source").value_or(""), *option);
  } else if (kind_text == "defederate") {
    // The option is not passed on here: it only confirms the choice, and the resolver supplies the
    // materialization and the dialect, or their defaults.
    note = cli::vetmark::fix_defederate(full, optional_text(resolver, "new_mat").value_or("table"),
                                        optional_text(resolver, "dialect").value_or("duckdb"));
  } else {
    throw ChatError(400, "unknown choice resolver '" + kind_text + "'");
  }
  Value out = Value::object();
  out["applied"] = pid;
  out["kind"] = "choice";
  // The path is echoed as the resolver holds it, not recomputed from the full path as `written`
  // does, and a note takes the place of a backup entry.
  out["path"] = resolver.contains("path") ? resolver["path"] : Value(nullptr);
  out["note"] = note;
  return out;
}

}  // namespace detail

// ------------------------------------------------------------------ APPLY and dismiss

namespace {

// APPLY without the usage event.
Value _apply_proposal(const utils::project::ProjectIndex* index, const std::string& project_dir, const std::string& pid,
                      const std::optional<std::string>& option) {
  // Taking comes first so that a second APPLY of the same id gets the 404 and does not repeat the
  // work.
  std::optional<Value> taken = PROPOSALS.take(pid);
  if (!taken) throw ChatError(404, "proposal expired or unknown — ask Ozmer again");
  const Value& record = *taken;
  const std::string kind = detail::required_text(record, "kind");
  if (kind == "choice") return detail::apply_choice(record, project_dir, pid, option);
  if (kind == "file") return detail::apply_file(record, project_dir, pid);
  if (kind == "run") return detail::apply_run(record, project_dir);
  if (kind == "propagate") return detail::apply_propagate(record, index, project_dir, pid);
  if (kind == "metadata_export") return detail::apply_metadata_export(record, project_dir, pid);
  if (kind == "edit") return detail::apply_edit(record, project_dir, pid);
  if (kind == "shell") return detail::apply_shell(record, project_dir, pid);
  if (kind == "job") return detail::apply_job(record, project_dir, pid);
  throw ChatError(400, "unknown proposal kind '" + kind + "'");
}

// The usage event never fails a decision.
void usage_event(const std::string& project_dir, const std::string& tool, const char* outcome) {
  try {
    utils::telemetry::emit_ozmer(project_dir, tool, outcome);
  } catch (const std::exception& e) {
    log::get("qel.portal.parlex")->debug("usage event not recorded: {}", e.what());
  }
}

}  // namespace

Value apply_proposal(const utils::project::ProjectIndex* index, const std::string& project_dir, const std::string& pid,
                     const std::optional<std::string>& option) {
  // A refusal leaves as an exception from here, so only a proposal that was carried out is
  // recorded as "applied".
  Value result = _apply_proposal(index, project_dir, pid, option);
  std::string tool;
  // The event is named after the kind in the answer, not in the record, and the name stays empty
  // when the answer has none.
  if (result.is_object() && result.contains("kind") && !is_empty(result["kind"]))
    tool = result["kind"].is_string() ? result["kind"].get<std::string>() : text_form(result["kind"]);
  usage_event(project_dir, tool, "applied");
  return result;
}

Value dismiss_proposal(const std::string& pid, const std::optional<std::string>& project_dir) {
  std::optional<Value> taken = PROPOSALS.take(pid);
  // An unknown id is no error: the answer is the same, which makes a repeated dismiss harmless,
  // and the event is recorded for the first one only.
  if (taken && project_dir && !project_dir->empty()) {
    std::string tool;
    if (taken->is_object() && taken->contains("kind"))
      tool = (*taken)["kind"].is_string() ? (*taken)["kind"].get<std::string>() : text_form((*taken)["kind"]);
    usage_event(*project_dir, tool, "rejected");
  }
  Value out = Value::object();
  out["dismissed"] = pid;
  return out;
}

}  // namespace qel::portal::parlex
