// The diagnosis pass: run_checkup reads the project once and runs every check in its order.
#include "qel/cli/vetmark.hpp"
#include "qel/cli/vetmark_detail.hpp"

#include <algorithm>
#include <exception>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "qel/cli/config_expr.hpp"
#include "qel/cli/flip_target.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"
#include "qel/core/threads.hpp"
#include "qel/core/yaml.hpp"
#include "qel/federation/dialects.hpp"
#include "qel/federation/roles.hpp"
#include "qel/metadata/base_views.hpp"
#include "qel/metadata/store.hpp"
#include "qel/utils/materialization_ledger.hpp"
#include "qel/utils/origintag.hpp"
#include "qel/utils/project.hpp"
#include "qel/utils/siteprefs.hpp"

namespace qel::cli::vetmark {

// ---------------------------------------------------------------- the pass

namespace {

using namespace detail;

// What the pass knows of one model file.
struct ModelEntry {
  // Path relative to the project folder. It labels the model in findings and repairs, keys the
  // report's `effective` mapping and is one of the two texts the selection is matched on.
  std::string rel;
  std::string path;
  std::string sql;
  // The text of the first config block only. It stays empty when the file has none, so the target
  // and unique_key searches then find nothing.
  std::string cfg_text;
  // Lower-cased, and never changed after add_model. The checks move `effective` instead, while
  // check_source_to_ref still needs the value as the project wrote it.
  std::string declared;
  // Starts equal to `declared`; check_legality and then the cascade may move it. Later checks and
  // the report read this one.
  std::string effective;
  std::optional<std::string> target;
  bool has_unique_key = false;
  std::vector<std::string> refs;
  std::vector<SourcePair> sources;
  // The materialization to write into the file, empty when none is due. The cascade overwrites
  // what check_legality put here, so a model ends with at most one materialization repair.
  std::optional<std::string> fix_to;
  std::optional<std::string> fix_kind;
  // Set by coerce alone, as text such as "incremental -> f_incremental". A corrected spelling
  // leaves it empty, and run_fix then asks for no reflip.
  std::optional<std::string> role_changed;
};

Value finding(const std::string& model, const char* tier, std::string issue, std::string action) {
  return finding_of(model, tier, std::move(issue), std::move(action));
}

// `skip` leaves one name out, as when an ephemeral model must be offered every legal name but its
// own. With the default, only an empty name would be dropped.
std::string joined_sorted(const std::set<std::string>& names, const std::string& skip = "") {
  std::string out;
  for (const auto& n : names) {  // std::set of std::string: code-point order
    if (n == skip) continue;
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// A member that is a mapping, else an empty mapping.
Value mapping_at(const Value& node, const char* key) {
  const Value& v = member(node, key);
  // Returned by value, so a nested call such as the one that builds models_tree_ keeps no
  // reference into a temporary mapping.
  return v.is_object() ? v : Value::object();
}

// One diagnosis from start to end: run fills the model list, lets the checks move each model's
// `effective`, and collects findings in results_ and repairs in fixes_. An instance serves a
// single run, because those lists are never cleared.
class Pass {
 public:
  Pass(const std::string& project_dir, const std::optional<std::string>& profiles_dir, const Patterns& select,
       const Patterns& exclude, const std::string& phase, const std::optional<std::string>& default_target)
      : project_dir_(project_dir),
        profiles_dir_(profiles_dir),
        select_(select),
        exclude_(exclude),
        phase_(phase),
        default_target_arg_(default_target) {}

  // The order matters. Spelling is corrected before the cascade, which compares `effective` with
  // the known names; the cascade ends before model_pass and gather_model_repairs, which read its
  // results; report comes last because it counts and copies what the others collected.
  Value run() {
    set_up();
    // Only generated base views can be stale: without their folder the check has nothing to read,
    // and the store (whose opening loads DuckDB) is opened only if another check asks for it.
    const bool base_views =
        paths::is_dir(paths::join(project_dir_, metadata::base_views::base_views_folder(model_paths_))) ||
        paths::is_dir(paths::join(project_dir_, metadata::base_views::legacy_base_views_folder(model_paths_)));
    if (base_views) prefetch_store();
    walk();
    check_legality();
    // Filled before the cascade, since the foreign-engine test looks connections up here; the hook
    // check and the report's dialect use it too.
    outputs_ = mapping_at(profile_, "outputs");
    cascade();
    model_pass();
    report_missing_connections();
    check_misplaced_keys();
    check_hooks();
    gather_model_repairs();
    check_source_to_ref();
    check_settings_file();
    if (base_views) {
      // open_store waits here for the opening begun before the walk, or throws its failure. It may
      // return null, and the check is handed that null as it is.
      for (auto& f : stale_base_views(project_dir_, profiles_dir_, select_, exclude_, open_store())) {
        results_.push_back(std::move(f));
      }
    }
    // No opening thread can still be running at this point: with base views the check above has
    // already waited for it, and without them none was started.
    store_.reset();  // a DuckDB file held open blocks other processes
    return report();
  }

 private:
  // Selection limits which models get findings and repairs, not which are read. An unselected
  // model still passes federation on to the models that ref it. The name is qualified because this
  // method would otherwise hide the free function.
  bool selected(const std::string& name, const ModelEntry& e) const {
    return vetmark::detail::selected(e.rel, name, select_, exclude_);
  }

  void set_up() {
    const Value cfg = flip_target::detail::siteprefs(project_dir_);
    project_name_ = nonempty_text(member(cfg, "name"));
    std::string profile_name = nonempty_text(member(cfg, "profile"));
    // As dbt_project.yml may leave the profile out, the project's own name then picks the entry in
    // the profiles file.
    if (profile_name.empty()) profile_name = project_name_;

    const std::string profiles_path = flip_target::detail::find_profiles(project_dir_, profiles_dir_);
    utils::siteprefs::ProfilesFile file;
    file = utils::siteprefs::read_profiles_checked(profiles_path);
    // A reference into `file`, which therefore has to live until profile_ has taken its copy.
    const Value& profiles = file.doc;
    profile_ = mapping_at(profiles, profile_name.c_str());

    // A target given by the caller wins over the profile's own, and an empty one counts as not
    // given. When neither names a target, default_target_ stays empty and the code below has to
    // cope with that.
    if (default_target_arg_ && !default_target_arg_->empty()) {
      default_target_ = *default_target_arg_;
    } else if (const auto it = profile_.find("target"); it != profile_.end() && !is_empty(*it)) {
      default_target_ = utils::siteprefs::profile_target(profile_, profile_name, profiles_path).value_or("");
    }

    model_paths_ = utils::project::model_paths_of(cfg);

    // dbt nests folder settings under the project's name inside `models`, so the tree starts one
    // level below that key. A missing level gives an empty mapping, and no folder setting is then
    // found.
    models_tree_ = mapping_at(mapping_at(cfg, "models"), project_name_.c_str());
    sources_ = load_sources_map(project_dir_, model_paths_);
  }

  void walk() {
    walk_model_paths(
        project_dir_, model_paths_, [](const std::string& name) { return text::ends_with(name, ".sql"); },
        [&](const std::string& root, const std::string& dir, const std::string& file, const std::string& path) {
          add_model(root, dir, file, path);
        });
  }

  // Reads one model file into an entry. The materialization comes from the config block if it has
  // a literal there, else from the folder settings, else it is "view".
  void add_model(const std::string& root, const std::string& dir, const std::string& file, const std::string& path) {
    ModelEntry e;
    e.path = path;
    e.rel = paths::relpath(path, project_dir_);
    e.sql = read_model_text(path);
    if (auto m = CONFIG_BLOCK().search(e.sql)) e.cfg_text = m->str(0);

    if (auto m = MAT_IN_CONFIG().search(e.cfg_text)) {
      e.declared = text::lower(m->str(2));
    } else {
      // The folders between the model path and the file, used to descend the settings tree. With
      // root `models`, a file in `models/staging/crm` gives staging and crm; a file directly in
      // the root gives no parts, because "." is dropped.
      std::vector<std::string> parts;
      for (const auto& p : text::split(paths::relpath(dir, root), "/")) {
        if (!p.empty() && p != ".") parts.push_back(p);
      }
      const std::string folder = flip_target::detail::tree_materialized(models_tree_, parts);
      // dbt builds a model with no configured materialization as a view, so that is the last
      // fallback.
      e.declared = folder.empty() ? "view" : text::lower(folder);
    }
    e.effective = e.declared;
    // The letter case is kept, because the value is quoted in findings; check_source_to_ref lowers
    // its own copy to compare.
    if (auto m = TARGET_IN_CONFIG().search(e.cfg_text)) e.target = m->str(1);
    e.has_unique_key = UNIQUE_KEY().contains(e.cfg_text);
    // Taken from the whole file, not just the config block. These are the names the cascade looks
    // up in fed_, so they have to match model names exactly.
    for (const auto& m : REF().finditer(e.sql)) e.refs.push_back(m.str(1));
    for (const auto& m : SOURCE().finditer(e.sql)) e.sources.emplace_back(m.str(1), m.str(2));

    // The walk passes on only names ending in ".sql", so four characters can always be cut:
    // "orders.sql" becomes "orders".
    const std::string name = file.substr(0, file.size() - 4);
    if (const auto it = index_.find(name); it != index_.end()) {
      models_[it->second].second = std::move(e);  // a later file takes the earlier one's place
    } else {
      // The size is taken before the append on the next line, so it is the position the new entry
      // gets. With three models stored, the fourth is indexed as 3.
      index_.emplace(name, models_.size());
      models_.emplace_back(name, std::move(e));
    }
  }

  // Checks 1 and 2: a materialization that is not a legal name.
  void check_legality() {
    for (auto& [name, e] : models_) {
      if (LEGAL().count(e.effective)) continue;
      // Copied before `effective` is overwritten, since the message has to quote the name as
      // declared.
      const std::string value = e.effective;
      if (const auto near = nearest_legal(value)) {
        // Corrected even for a model outside the selection, so that the cascade judges each model
        // by the name it would have after repair. Only the finding depends on the selection.
        e.effective = *near;
        e.fix_to = *near;
        e.fix_kind = "parsability";
        if (selected(name, e)) {
          results_.push_back(finding(e.rel, "fixed", "materialized='" + value + "' is not a QEL materialization",
                                     "`qel config-fix` sets it to '" + *near + "' (the one legal neighbour)"));
        }
      } else if (selected(name, e)) {
        // With no near neighbour there is no fix_to and therefore no repair. `effective` keeps the
        // unknown name, which the report shows as it stands.
        results_.push_back(finding(e.rel, "suggest",
                                   "materialized='" + value + "' is not a QEL materialization and nothing close is",
                                   "pick one of: " + joined_sorted(LEGAL())));
      }
    }
  }

  // Check 11: qel's own settings written into dbt_project.yml, whatever the selection.
  void check_misplaced_keys() {
    for (const auto& [key, location] : utils::siteprefs::find_qel_keys_in_dbt_project(project_dir_)) {
      results_.push_back(
          finding("dbt_project.yml", "suggest",
                  "'" + key + "' is a QEL setting, found at " + location +
                      " — dbt_project.yml is byte-pure dbt and QEL never reads its own keys from it "
                      "(ruling 83)",
                  "move it to qel_project.yml as a flat `" + key +
                      ":` beside suite_port and ai_enabled; `qel seed` and `qel retract` refuse until you do"));
    }
  }

  // Checks 12 and 13: hooks addressed at a connection that is no output, or has no SQL engine.
  void check_hooks() {
    static const std::set<std::string> bucket_types = {"s3", "gcs", "azure", "sftp", "filesystem", "local"};
    // Finds a quoted `connection` key with a quoted name, such as "connection": "wh_1", in either
    // quote style. A name with characters other than letters, digits and underscores does not
    // match and goes unchecked.
    static const Regex hook_conn_re(R"re(['\"]connection['\"]\s*:\s*['\"]([A-Za-z0-9_]+)['\"])re");
    for (const auto& [name, e] : models_) {
      if (!selected(name, e)) continue;
      for (const auto& m : hook_conn_re.finditer(e.cfg_text)) {
        const std::string conn = m.str(1);
        const auto out = outputs_.find(conn);
        // An unknown connection has no type to look at, so the bucket test is skipped for it.
        if (out == outputs_.end()) {
          results_.push_back(finding(e.rel, "suggest",
                                     "hook addressed at '" + conn + "', which is not an output in this profile",
                                     "fix the connection name — the hook would fail the model at "
                                     "run time"));
          continue;
        }
        // Stays empty when the output is no mapping or has no type. An empty type is not in the
        // bucket list, so such an output gives no finding.
        std::string type;
        if (out->is_object()) {
          if (const auto t = out->find("type"); t != out->end() && !t->is_null()) type = text_form(*t);
        }
        if (bucket_types.count(text::lower(type))) {
          results_.push_back(finding(e.rel, "suggest",
                                     "hook addressed at '" + conn + "' — a " + type + " bucket with no SQL engine",
                                     "hooks need a database connection; drop it or re-address it"));
        }
      }
    }
  }

  // ---- the federation cascade ----

  bool foreign(const ModelEntry& e) const {
    // One entry per source, in the order of e.sources. A source absent from the map and a source
    // declared without a connection both become an empty entry, so the role test receives them
    // alike.
    std::vector<std::optional<std::string>> conns;
    conns.reserve(e.sources.size());
    for (const auto& pair : e.sources) {
      const auto it = sources_.connections.find(pair);
      conns.push_back(it == sources_.connections.end() ? std::nullopt : it->second);
    }
    return federation::roles::reads_foreign_engine(conns, default_target_, outputs_);
  }

  // Moves a standard model to its federated form: incremental becomes f_incremental, and anything
  // else, such as table or view, becomes f_table. It replaces a spelling repair set earlier, so a
  // single rewrite takes the file from the misspelt name straight to the final one.
  static void coerce(ModelEntry& e) {
    const std::string old = e.effective;
    const std::string now = old == "incremental" ? "f_incremental" : "f_table";
    e.effective = now;
    e.fix_to = now;
    e.fix_kind = "config-truth";
    e.role_changed = old + " -> " + now;
  }

  // Spreads federation along the dependencies until nothing changes. It starts from the models
  // that are already federated and adds each one that reads a foreign engine or refs a model
  // already in the set.
  void cascade() {
    for (const auto& [name, e] : models_) {
      if (FEDERATED().count(e.effective)) fed_.insert(name);
    }
    // Several rounds are needed because models stand in walk order, not dependency order. Take a
    // refs b, b refs c, with c federated: round one adds b, round two adds a, round three adds
    // nothing and ends the loop. It must end, as every further round needs a new name in fed_.
    for (bool changed = true; changed;) {
      changed = false;
      for (auto& [name, e] : models_) {
        // A model already in the set is passed over, so it is coerced and reported once at most.
        // One with its own target= is not drawn in by its dependencies; it is in the set only if
        // its materialization was federated from the start.
        if (fed_.count(name) || e.target) continue;
        bool joins = foreign(e);
        for (std::size_t i = 0; !joins && i < e.refs.size(); ++i) joins = fed_.count(e.refs[i]) > 0;
        if (!joins) continue;
        // Added before its materialization is looked at: an ephemeral model, which gets no repair,
        // still passes federation on to its readers.
        fed_.insert(name);
        changed = true;
        if (e.effective == "ephemeral") {
          if (selected(name, e)) {
            Value f = finding(e.rel, "suggest",
                              "materialized='ephemeral' but its dependencies are federated — "
                              "`qel parse` blocks this (ephemeral cannot carry federated "
                              "dependencies)",
                              "pick a legal materialization: " + joined_sorted(LEGAL(), "ephemeral"));
            f["resolver"] = "ephemeral";
            results_.push_back(std::move(f));
          }
        } else if (STANDARD().count(e.effective)) {
          // Decides the wording of the finding only. The repair recorded is the same, and
          // set_materialization then swaps the literals inside the expression or refuses if there
          // are none.
          const bool computed = config_expr::declares_computed_materialization(e.sql);
          const std::string old = e.effective;
          // Done ahead of the selection test, so the report's `effective` mapping is right for
          // unselected models too. `old` was copied just before because this call overwrites it.
          coerce(e);
          if (!selected(name, e)) continue;
          Value f = computed ? finding(e.rel, "fixed",
                                       "its dependencies are federated, and its materialization is "
                                       "computed at render time (a Jinja expression, not a literal)",
                                       "`qel config-fix` substitutes the materialization literals inside "
                                       "the expression with '" +
                                           e.effective +
                                           "' (ruling 277) — the expression stays an expression; one "
                                           "with no literal at all is named, never rewritten")
                             : finding(e.rel, "fixed",
                                       "materialized='" + old +
                                           "' but its dependencies are federated — the engine already "
                                           "coerces this at runtime",
                                       "`qel config-fix` sets it to '" + e.effective +
                                           "' (the config then says what actually runs)");
          f["role_changed"] = *e.role_changed;
          f["needs_reflip"] = true;
          results_.push_back(std::move(f));
        }
      }
    }
  }

  // ---- the model pass ----

  // The needless-federation test; false when the model goes on to its incremental-key check,
  // true when the pass must skip to the next model.
  bool needless_federation(const ModelEntry& e) {
    if (!FEDERATED().count(e.effective) || e.effective == "federation_python") return false;
    // A model with a repair pending has just been moved by an earlier check, and one with target=
    // names its own destination, so neither is offered the way back.
    if (e.fix_to || e.target) return false;
    // Without this test a model with no dependencies would pass both loops below unchecked and be
    // reported as if all its data were on the default target.
    if (e.sources.empty() && e.refs.empty()) return false;
    // Every source must have a known connection equal to the default target. A source with none
    // recorded proves nothing about where it lives, so it ends the test.
    for (const auto& pair : e.sources) {
      const auto it = sources_.connections.find(pair);
      if (it == sources_.connections.end() || !it->second || *it->second != default_target_) {
        return false;
      }
    }
    for (const auto& r : e.refs) {
      if (fed_.count(r)) return false;
    }
    const auto counterpart = federation::roles::defederate_to(e.effective);
    // No standard form to offer, so there is no finding, and true makes model_pass leave out the
    // unique_key check for this model.
    if (!counterpart) return true;
    Value f = finding(e.rel, "suggest",
                      "federated, yet every dependency already lives on the default target ('" + default_target_ + "')",
                      "it computes there, but the result still round-trips OUT through Sling and "
                      "back IN; a standard '" +
                          *counterpart +
                          "' builds in-place — zero data movement. Convert (SQL transpiled from "
                          "DuckDB) or keep federated.");
    // The resolver and defed_to travel with the finding, not as an entry in fixes_, so run_fix
    // does not convert the model by itself.
    f["resolver"] = "defederate";
    f["defed_to"] = *counterpart;
    results_.push_back(std::move(f));
    // False although a finding was added: the same model may also be incremental without a
    // unique_key, and model_pass goes on to check that.
    return false;
  }

  // Checks that look at one model at a time. They need the finished cascade, because they read the
  // final `effective` and the complete fed_ set. One model can get several findings here.
  void model_pass() {
    for (const auto& [name, e] : models_) {
      if (!selected(name, e)) continue;
      if (e.target && STANDARD().count(e.effective)) {
        results_.push_back(finding(e.rel, "suggest",
                                   "target='" + *e.target +
                                       "' on a standard materialization — dbt runs those on the "
                                       "default target only",
                                   std::string("federate it (materialized='f_table') or drop the target=; a "
                                               "federated model does not run in this build: ") +
                                       federation::roles::NOT_RUN_BY_THIS_BUILD));
      }
      if (needless_federation(e)) continue;
      const bool incremental =
          e.effective == "incremental" || e.effective == "f_incremental" || e.effective == "federation_incremental";
      if (!incremental || e.has_unique_key) continue;
      // Asked only for an incremental model without a unique_key, so a project with no such model
      // and no base views never opens the store.
      if (const auto pk = primary_key(e.sources)) {
        results_.push_back(
            finding(e.rel, "suggest", "incremental with no unique_key",
                    "the metadata store records the primary key of " + pk->second + " as " + key_plain(pk->first) +
                        " — add unique_key=" + key_literal(pk->first) +
                        " to the config block (`qel vetmark` never edits models; Ozmer can propose the edit "
                        "behind APPLY)"));
      } else {
        // Reached both when the project has no store and when the store has no key for these
        // sources. It is tier "info" because an append-only model needs no key.
        results_.push_back(finding(e.rel, "info", "incremental with no unique_key",
                                   "fine for append; merge and direct-path incrementals want one. QEL can name it for "
                                   "you: the assistant of `qel serve` records each source's primary key when its "
                                   "generate_sources tool reads the connection, and `qel vetmark` then suggests the "
                                   "exact column."));
      }
    }
  }

  // The store is opened at most once per pass, read-only, and closed before the report returns.
  // The base-view check reads it whenever the project has base views, so then it is opened at the
  // start, on another thread while the pass walks the project (loading DuckDB costs about what the
  // walk does); otherwise only when a check first asks. Null when the project has none. A store
  // that is there but cannot be read (held by another process past the one wait, or broken)
  // fails the pass when a check needs it: a finding it would hold is never dropped in silence.
  const metadata::store::MetadataStore* open_store() {
    // A future is valid until its first get, so just one call waits and later ones pass by. The
    // wait must come before the reads below, since the other thread writes store_opened_, store_
    // and store_failure_.
    if (store_ready_.valid()) store_ready_.get();
    if (!store_opened_) open_store_now();
    // The failure is kept, so each check that asks for the store gets the same error without a
    // second attempt to open it.
    if (store_failure_) std::rethrow_exception(store_failure_);
    return store_.get();
  }

  // May run on another thread, so it keeps errors in store_failure_ for open_store to throw on the
  // pass's own thread. Until open_store has waited, nothing else may touch the store members.
  void open_store_now() {
    // Set before the attempt, so a failed or absent store also counts as opened and is not tried
    // again.
    store_opened_ = true;
    try {
      store_ = std::make_unique<metadata::store::MetadataStore>(project_dir_);
      metadata::store::StoreNotices notices;
      notices.waiting = [](const std::string& what) {
        std::cerr << what + ": waiting for it (up to " + std::to_string(metadata::store::LOCK_WAIT.count()) +
                         " s for a process that keeps it)\n"
                  << std::flush;
      };
      store_->set_notices(std::move(notices));
      if (!store_->exists()) {
        // An absent store is a normal state: the pointer goes back to null with no failure set,
        // and callers take null to mean there is nothing to read.
        store_.reset();
      } else {
        store_->open();
      }
    } catch (const metadata::store::StoreError&) {
      store_.reset();
      store_failure_ = std::current_exception();
    } catch (const std::exception& e) {
      store_.reset();
      // Other exceptions are wrapped as a StoreError that names the store's path, so a caller has
      // one type to handle and the message says which file could not be read.
      store_failure_ = std::make_exception_ptr(
          metadata::store::StoreError(metadata::store::store_path(project_dir_) + ": cannot be read: " + e.what()));
    }
  }

  void prefetch_store() {
    if (!paths::is_file(metadata::store::store_path(project_dir_))) return;
    // The task captures `this`, so the Pass must stay at its address until the future has
    // finished. The steps that run meanwhile must reach the store only through open_store.
    store_ready_ = threads::start_or_defer([this] { open_store_now(); });
  }

  std::optional<std::pair<Value, std::string>> primary_key(const std::vector<SourcePair>& sources) {
    const auto* store = open_store();
    if (!store) return std::nullopt;
    return detail::store_primary_key_in(*store, sources, sources_);
  }

  // The prose of the finding shows a string key bare, while key_literal gives the form to paste
  // after unique_key=. A key that is not a string, such as a list of columns, reads the same in
  // both.
  static std::string key_plain(const Value& key) { return key.is_string() ? key.get<std::string>() : repr_text(key); }
  static std::string key_literal(const Value& key) { return repr_text(key); }

  void report_missing_connections() {
    // These records belong to the sources YAML, not to a model, so the selection does not apply to
    // them.
    for (const auto& rec : sources_.missing_conn) {
      results_.push_back(finding(rec["path"].get<std::string>(), "suggest",
                                 "source '" + rec["source"].get<std::string>() + "' has no meta.connection",
                                 "qel reads it on the default target" +
                                     (default_target_.empty() ? "" : " (" + default_target_ + ")") +
                                     "; where it lives on another output, name that profiles.yml output"));
    }
  }

  // ---- source-to-ref, shadowed sources ----

  void check_source_to_ref() {
    // Maps a connection and relation, both lower-cased, to the model that lands it. A model Orders
    // with target 'WH' is stored under (wh, orders) with the value Orders, so the lookup ignores
    // letter case while the ref keeps the model's spelling.
    std::map<std::pair<std::string, std::string>, std::string> owners;
    for (const auto& [name, e] : models_) {
      // An ephemeral model is inlined into its readers and leaves no relation behind, so it can
      // own none.
      if (text::lower(e.declared) == "ephemeral") continue;
      std::string conn = e.target && !e.target->empty() ? *e.target : default_target_;
      conn = text::lower(conn);
      if (conn.empty()) continue;
      // emplace keeps an existing entry. The models go in first, so a ledger entry for the same
      // relation cannot replace an owner found in the project.
      owners.emplace(std::make_pair(conn, text::lower(name)), name);
    }
    try {
      for (const auto& entry : utils::materialization_ledger::read_entries(project_dir_)) {
        if (!entry.is_object()) break;
        // The alias comes first because it is the name the relation has in the database; the model
        // name stands in when there is no alias.
        std::string rel = nonempty_text(member(entry, "alias"));
        if (rel.empty()) rel = nonempty_text(member(entry, "name"));
        rel = text::lower(rel);
        const std::string conn = text::lower(nonempty_text(member(entry, "connection")));
        if (rel.empty() || conn.empty()) continue;
        std::string owner = nonempty_text(member(entry, "name"));
        owners.emplace(std::make_pair(conn, rel), owner.empty() ? rel : owner);
      }
    } catch (const std::exception& e) {
      // An unreadable ledger leaves the owners the models gave.
      log::get("qel.cli.vetmark")->debug("the ledger was not read, owners are the models' own: {}", e.what());
    }

    // A set, so a source read by five models gives five rewrites but a single finding about its
    // declaration.
    std::set<SourcePair> shadowed;
    for (const auto& [name, e] : models_) {
      if (!selected(name, e)) continue;
      for (const auto& pair : e.sources) {
        const auto it = sources_.connections.find(pair);
        // A source with no connection gives an empty text here. No owner is stored under an empty
        // connection, so such a source is never matched.
        const std::string conn = text::lower(it == sources_.connections.end() ? "" : it->second.value_or(""));
        std::string ident = source_identifier(pair).value_or("");
        if (ident.empty()) ident = pair.second;
        const auto owner_it = owners.find({conn, text::lower(ident)});
        // A model reading the relation it lands itself is left alone, since the rewrite would make
        // it ref itself.
        if (owner_it == owners.end() || owner_it->second == name) continue;
        const std::string& owner = owner_it->second;
        shadowed.insert(pair);
        results_.push_back(finding(e.rel, "fixed",
                                   "reads source('" + pair.first + "', '" + pair.second +
                                       "') — a relation QEL itself lands (model '" + owner +
                                       "'); a QEL output never re-enters the project as a source (ruling 407: "
                                       "sources.yml is the client's world, the ledger is QEL's)",
                                   "`qel config-fix` rewrites it to ref('" + owner +
                                       "'), keeping a .bak; qel parse "
                                       "refuses the model until then"));
        Value fix = Value::object();
        fix["model"] = e.rel;
        fix["path"] = e.path;
        // This is the text run_fix puts in place of the whole source(...) call, so it has to be a
        // complete ref(...) expression.
        fix["fix_to"] = "ref('" + owner + "')";
        fix["fix_kind"] = "source-to-ref";
        fix["role_changed"] = nullptr;
        // run_fix expects exactly two elements, source name then table name, and builds from them
        // the pattern that finds the call in the file.
        fix["source"] = Value::array({pair.first, pair.second});
        fixes_.push_back(std::move(fix));
      }
    }
    for (const auto& [s, t] : shadowed) {
      // Tier "manual" has no counter in the report, and no repair is recorded: run_fix rewrites
      // the readers but leaves the declaration to the user.
      results_.push_back(finding("source " + s + "." + t, "manual",
                                 "declared as a source but it is QEL's own output — the "
                                 "declaration shadows a QEL model",
                                 "have the assistant of `qel serve` propose that connection's sources "
                                 "again with its generate_sources tool (QEL-managed relations are "
                                 "excluded) or remove the table from the yml by hand"));
    }
  }

  // ---- the settings file ----

  void settings_fix(const std::string& path, const std::string& fix_to, const char* kind) {
    // For "project-state", fix_to is the very line run_fix writes into the file. For
    // "project-file" it is just a description, because run_fix fills the scaffold itself.
    Value fix = Value::object();
    fix["model"] = "qel_project.yml";
    fix["path"] = path;
    fix["fix_to"] = fix_to;
    fix["fix_kind"] = kind;
    fix["role_changed"] = nullptr;
    fixes_.push_back(std::move(fix));
  }

  void check_settings_file() {
    const std::string path = paths::join(project_dir_, "qel_project.yml");
    if (!paths::exists(path)) {
      results_.push_back(
          finding("qel_project.yml", "fixed",
                  "qel_project.yml is missing entirely — this project predates the qel init scaffold, or "
                  "the file was deleted; every QEL decision (compute path, suite port, AI, telemetry) is "
                  "running on silent defaults with no written record",
                  "`qel config-fix` writes the full qel init scaffold — every QEL key at its default, "
                  "each with the comment that teaches it"));
      settings_fix(path, "write the full qel init scaffold", "project-file");
      // With no file there are no single keys to look for; the scaffold written by the repair
      // brings them.
      return;
    }
    // Read as every project file is first, so a file that cannot be read fails in the same words.
    static_cast<void>(read_model_text(path));
    // A file that is not YAML would leave every setting at its silent default (telemetry on
    // included): it fails the pass, naming the file, as every other project file does. A key is
    // there when the mapping the verbs read holds it, in whatever style it is written.
    const Value settings = utils::siteprefs::read_qel_siteprefs_checked(project_dir_);
    struct Row {
      // `key` and `fallback` are joined into the line the repair inserts, so `fallback` must be
      // valid YAML text. `why` only ends the finding's message.
      const char* key;
      const char* fallback;
      const char* why;
    };
    static const Row rows[] = {
        {"federation_direct", "true",
         "the engine would fall back to its silent default (true — push eligible compute down to "
         "the source engine), leaving no written record of which compute path this project runs"},
        {"suite_port", "46100",
         "the suite would fall back to its silent default (46100) — the port is defined in "
         "qel_project.yml and NOWHERE else (no sticky record, no dynamic allocation), so a missing "
         "key leaves no record of where this project serves"},
    };
    for (const auto& row : rows) {
      // Only the presence of the key counts. A key set to another value is the project's recorded
      // choice and is left as it is.
      if (settings.contains(row.key)) continue;
      // A missing suite_port gives the line "suite_port: 46100". Each missing key gets its own
      // repair, and run_fix reads the file afresh for each, so two of them add up.
      const std::string line = std::string(row.key) + ": " + row.fallback;
      results_.push_back(finding(
          "qel_project.yml", "fixed", std::string(row.key) + " is missing — deleted or never scaffolded; " + row.why,
          "`qel config-fix` restores the scaffolded key (" + line + "), keeping a .bak of qel_project.yml"));
      settings_fix(path, line, "project-state");
    }
  }

  void gather_model_repairs() {
    for (const auto& [name, e] : models_) {
      // An unselected model may have had its `effective` moved, but it gets no repair, so run_fix
      // does not touch its file.
      if (!e.fix_to || !selected(name, e)) continue;
      Value fix = Value::object();
      fix["model"] = e.rel;
      fix["path"] = e.path;
      fix["fix_to"] = *e.fix_to;
      fix["fix_kind"] = e.fix_kind && !e.fix_kind->empty() ? *e.fix_kind : "config-truth";
      // Null rather than empty text when the role stays the same; report and run_fix both test
      // this field with is_empty.
      fix["role_changed"] = e.role_changed ? Value(*e.role_changed) : Value();
      fixes_.push_back(std::move(fix));
    }
  }

  Value report() {
    // Stays "duckdb" when the default target is unknown, is no mapping or has a type that the
    // dialect map does not list.
    std::string dialect = "duckdb";
    if (const auto out = outputs_.find(default_target_); out != outputs_.end() && out->is_object()) {
      std::string type;
      if (const auto t = out->find("type"); t != out->end() && !t->is_null()) type = text_form(*t);
      const auto& dm = federation::dialects::DIALECT_MAP;
      if (const auto it = dm.find(text::lower(type)); it != dm.end()) dialect = it->second;
    }
    long long fixed = 0, suggested = 0, info = 0;
    for (const auto& f : results_) {
      const std::string& tier = f["tier"].get_ref<const std::string&>();
      // Each comparison adds 0 or 1. The "manual" tier falls in none of the three counts, so their
      // sum can be below the number of results.
      fixed += tier == "fixed";
      suggested += tier == "suggest";
      info += tier == "info";
    }
    Value effective = Value::object();
    // Covers every model that was read, selected or not, and with the names the cascade settled
    // on.
    for (const auto& [name, e] : models_) effective[e.rel] = e.effective;
    std::vector<std::string> role_changes;
    for (const auto& fix : fixes_) {
      const auto& rc = fix["role_changed"];
      if (!is_empty(rc)) role_changes.push_back(fix["model"].get<std::string>());
    }
    std::sort(role_changes.begin(), role_changes.end());

    Value out = Value::object();
    out["default_target"] = default_target_;
    out["default_dialect"] = dialect;
    out["project_dir"] = project_dir_;
    out["phase"] = phase_;
    out["results"] = results_;
    out["fixed"] = fixed;
    out["suggested"] = suggested;
    out["info"] = info;
    out["effective"] = std::move(effective);
    out["fixes"] = fixes_;
    out["role_changes"] = role_changes;
    // The diagnosis itself writes no project file. run_fix starts from a copy of this report and
    // sets the field to what it really did.
    out["wrote"] = false;
    return out;
  }

  // The arguments are held by reference, not copied, so they have to outlive the Pass. run_checkup
  // meets this by creating and running it in one expression.
  const std::string& project_dir_;
  const std::optional<std::string>& profiles_dir_;
  const Patterns& select_;
  const Patterns& exclude_;
  // Only copied into the report. The checks do not depend on it; run_fix uses its own phase
  // argument to decide which repairs to apply.
  const std::string& phase_;
  const std::optional<std::string>& default_target_arg_;

  std::string project_name_;
  Value profile_ = Value::object();
  std::string default_target_;
  std::vector<std::string> model_paths_;
  Value models_tree_ = Value::object();
  SourcesMap sources_;
  Value outputs_ = Value::object();
  // Kept in the order of the walk, which is also the order of findings and repairs. index_ holds
  // positions in it, so entries may be replaced but not removed or reordered.
  std::vector<std::pair<std::string, ModelEntry>> models_;
  std::unordered_map<std::string, std::size_t> index_;
  Value results_ = Value::array();
  Value fixes_ = Value::array();
  // Names of the federated models. It is complete only after cascade returns, and names are never
  // taken out.
  std::set<std::string> fed_;
  bool store_opened_ = false;
  std::exception_ptr store_failure_;
  std::unique_ptr<metadata::store::MetadataStore> store_;
  std::future<void> store_ready_;  // after store_: its end waits for the opening thread
};

}  // namespace

Value run_checkup(const std::string& project_dir, const std::optional<std::string>& profiles_dir,
                  const Patterns& select, const Patterns& exclude, const std::string& phase,
                  const std::optional<std::string>& default_target) {
  const auto& phases = PHASES();
  // An unknown phase is refused before anything is read, so a mistyped one costs no walk over the
  // project.
  if (std::find(phases.begin(), phases.end(), phase) == phases.end()) {
    throw InvalidValue("unknown checkup phase " + repr_text(Value(phase)) + " — one of " + text::join(phases, ", "));
  }
  return Pass(project_dir, profiles_dir, select, exclude, phase, default_target).run();
}

}  // namespace qel::cli::vetmark
