// The repair side of the configuration pass: the config-block rewriter, the targeted repairs of
// one file (each keeping a backup of the old text) and `run_fix`, which carries out the
// diagnosis's provable repairs by phase.
#include <algorithm>

#include "qel/cli/config_expr.hpp"
#include "qel/cli/flip_ai.hpp"
#include "qel/cli/flip_target.hpp"
#include "qel/cli/init.hpp"
#include "qel/cli/vetmark.hpp"
#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"
#include "qel/core/yaml.hpp"
#include "qel/utils/siteprefs.hpp"

namespace qel::cli::vetmark {

namespace detail {

// ---------------------------------------------------------------- config-block rewriter

std::optional<std::pair<std::size_t, std::size_t>> materialized_span(std::string_view block) {
  return config_expr::detail::materialized_value_span(block);
}

std::pair<std::string, int> substitute_materializations(std::string_view value, std::string_view new_mat) {
  const bool lone = QUOTED_WORD().fullmatch(text::strip(value)).has_value();
  int moved = 0;
  std::string out = QUOTED_WORD().sub(
      [&](const Regex::Match& m) -> std::string {
        if (lone || LEGAL().count(text::lower(m.str(2)))) {
          ++moved;
          return m.str(1) + std::string(new_mat) + m.str(1);
        }
        return m.str(0);
      },
      value);
  return {std::move(out), moved};
}

std::optional<std::string> set_materialization(std::string_view sql, std::string_view new_mat) {
  const auto m = CONFIG_BLOCK().search(sql);
  const std::string mat(new_mat);
  if (!m) return "{{ config(materialized='" + mat + "') }}\n\n" + std::string(sql);
  const std::string block = m->str(0);
  std::string new_block;
  if (const auto span = materialized_span(block)) {
    const auto [start, end] = *span;
    auto [value, moved] = substitute_materializations(block.substr(start, end - start), new_mat);
    if (moved == 0) {
      throw ComputedMaterializationError(
          "its materialization is computed at render time from a value QEL cannot see, and "
          "carries no materialization literal to substitute, so there is nothing to turn into '" +
          mat + "'");
    }
    new_block = block.substr(0, start) + value + block.substr(end);
  } else {
    const std::string args = text::strip(m->str(1));
    new_block = "{{ config(materialized='" + mat + "'" + (args.empty() ? "" : ", " + args) + ") }}";
  }
  if (new_block == block) return std::nullopt;
  return std::string(sql.substr(0, m->start(0))) + new_block + std::string(sql.substr(m->end(0)));
}

// ---------------------------------------------------------------- file helpers

void backup_and_write(const std::string& path, const std::string& old, const std::string& new_text) {
  // In place after the backup: a linked model or YAML file is repaired where it lives.
  files::rewrite_in_place(path, new_text, old);
}

DefederateLanes& defederate_lanes() {
  static DefederateLanes lanes{
      [](const std::string& sql, const std::string& from, const std::string& to) {
        return flip_target::valid_in_dialect(sql, from, to);
      },
      [](const std::string& sql, const std::string& from, const std::string& to,
         const std::optional<std::string>& project_dir) {
        return flip_ai::agentic_flip_sql(sql, from, to, project_dir, "model", "federated->native");
      },
  };
  return lanes;
}

}  // namespace detail

using namespace detail;

// ---------------------------------------------------------------- model-file repairs

std::string fix_target_on_standard(const std::string& path, const std::string& mode) {
  const std::string sql = read_text(path);
  if (mode == "federate") {
    std::optional<std::string> changed;
    try {
      changed = set_materialization(sql, "f_table");
    } catch (const ComputedMaterializationError& e) {
      return std::string("left as written — ") + e.what();
    }
    if (!changed) return "already f_table — nothing to do";
    backup_and_write(path, sql, *changed);
    return "federated: materialized='f_table', target kept";
  }
  if (mode == "drop") {
    const auto m = CONFIG_BLOCK().search(sql);
    if (!m) return "no config block — nothing to drop";
    // Letter case is ignored as the diagnosis ignores it, so a reported TARGET= can be dropped.
    static const Regex target_arg(
        R"re(\s*,\s*target\s*=\s*['\"][^'\"]+['\"]|\btarget\s*=\s*['\"][^'\"]+['\"]\s*,\s*|\btarget\s*=\s*['\"][^'\"]+['\"])re",
        Regex::IGNORECASE);
    const std::string block = m->str(0);
    const std::string new_block = target_arg.sub([](const Regex::Match&) { return std::string(); }, block, 1);
    if (new_block == block) return "no target= found — nothing to drop";
    backup_and_write(path, sql, sql.substr(0, m->start(0)) + new_block + sql.substr(m->end(0)));
    return "target= dropped — runs on the default target";
  }
  throw InvalidValue("unknown mode '" + mode + "'");
}

std::string fix_bad_materialization(const std::string& path, const std::string& new_mat) {
  if (!LEGAL().count(new_mat)) throw InvalidValue("'" + new_mat + "' is not a QEL materialization");
  const std::string sql = read_text(path);
  std::optional<std::string> changed;
  try {
    changed = set_materialization(sql, new_mat);
  } catch (const ComputedMaterializationError& e) {
    return std::string("left as written — ") + e.what();
  }
  if (!changed) return "already '" + new_mat + "' — nothing to do";
  backup_and_write(path, sql, *changed);
  return "materialized='" + new_mat + "'";
}

std::string fix_defederate(const std::string& path, const std::string& new_mat, const std::string& write_dialect) {
  const std::string sql = read_text(path);
  std::string body = sql;
  auto& lanes = defederate_lanes();
  if (!lanes.valid_in_dialect(sql, "duckdb", write_dialect)) {
    const flip_ai::FlipResult flipped = lanes.agentic_flip_sql(
        sql, "duckdb", write_dialect, paths::find_upward(paths::dirname(paths::abspath(path)), "dbt_project.yml"));
    if (!flipped.sql) {
      return "kept federated — its DuckDB SQL needs translating to " + write_dialect +
             " and the AI lane gave no validated answer (" + flipped.reason + ")";
    }
    body = *flipped.sql;
  }
  std::optional<std::string> changed;
  try {
    changed = set_materialization(body, new_mat);
  } catch (const ComputedMaterializationError& e) {
    return std::string("kept federated — ") + e.what();
  }
  backup_and_write(path, sql, changed ? *changed : body);
  return "standard '" + new_mat + "' now — SQL in " + write_dialect + ", builds in-place, zero data movement";
}

// ---------------------------------------------------------------- missing connection

namespace {

const char* const BREAKS_YML = "insertion would break the yml — fix by hand";

// The connection name as a YAML scalar that reads back as exactly that text.
std::string yaml_scalar(const std::string& name) {
  if (!name.empty() && name.find('\n') == std::string::npos && name.find('\r') == std::string::npos) {
    try {
      const Value back = load_yaml("k: " + name + "\n");
      if (back.is_object() && back.size() == 1 && back["k"] == Value(name)) return name;
    } catch (const Error&) {
      // not read back as that text: quoted below
    }
  }
  return json_text(Value(name), false);
}

// How many entries of the top-level sources list are named `source` and carry `connection` at
// config.meta.connection; -1 when the text is not a YAML mapping.
int sources_connected(const std::string& text, const std::string& source, const std::string& connection) {
  Value doc;
  try {
    doc = load_yaml(text);
  } catch (const Error&) {
    return -1;
  }
  if (!doc.is_object()) return -1;
  int n = 0;
  const auto sources = doc.find("sources");
  if (sources == doc.end() || !sources->is_array()) return n;
  for (const auto& s : *sources) {
    if (!s.is_object() || !s.contains("name") || text_form(s["name"]) != source) continue;
    const auto cfg = s.find("config");
    if (cfg == s.end() || !cfg->is_object()) continue;
    const auto meta = cfg->find("meta");
    if (meta == cfg->end() || !meta->is_object()) continue;
    const auto conn = meta->find("connection");
    if (conn != meta->end() && conn->is_string() && conn->get<std::string>() == connection) ++n;
  }
  return n;
}

std::size_t indent_of(const std::string& line) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return i;
}

bool blank_or_comment(const std::string& line) {
  const std::size_t i = indent_of(line);
  return i >= line.size() || line[i] == '\n' || line[i] == '#';
}

// The lines to insert for the source item whose `- name:` line is lines[at] (indented by
// `lead`), and where: below the name line as a new config block when the item has none, else
// inside the item's own block mapping `config:` (under its `meta:` when it has one). nullopt when
// the item's config cannot take the key by a plain insert (flow style, a connection key already
// written there): the user fixes that by hand.
std::optional<std::pair<std::size_t, std::string>> plan_insert(const std::vector<std::string>& lines, std::size_t at,
                                                               const std::string& lead, const std::string& value) {
  static const Regex key_line(R"re(^([ \t]*)([A-Za-z_][\w-]*)\s*:(?:\s+(.*?))?\s*$)re");
  // The item's own keys stand at the column of "name" after the dash.
  const std::string& first = lines[at];
  std::size_t key_col = first.find('-', lead.size()) + 1;
  while (key_col < first.size() && (first[key_col] == ' ' || first[key_col] == '\t')) ++key_col;

  std::size_t config_at = 0, meta_at = 0;
  std::size_t config_ind = 0, meta_ind = 0;             // where `config:` / `meta:` stand
  std::optional<std::size_t> config_child, meta_child;  // where their keys stand
  bool in_config = false, in_meta = false;
  for (std::size_t i = at + 1; i < lines.size(); ++i) {
    std::string line = lines[i];
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (blank_or_comment(line)) continue;
    const std::size_t ind = indent_of(line);
    if (ind < key_col) break;  // the item ends
    if (in_meta && ind <= meta_ind) in_meta = false;
    if (in_config && ind <= config_ind) in_config = false;
    const auto m = key_line.match(line);
    if (!m) continue;
    const std::string key = m->str(2);
    const std::string rest = m->str(3);
    const bool block_value = rest.empty() || rest[0] == '#';
    if (ind == key_col && key == "config") {
      if (!block_value) return std::nullopt;
      config_at = i;
      config_ind = ind;
      in_config = true;
    } else if (in_config && !in_meta) {
      if (!config_child) config_child = ind;
      if (ind == *config_child && key == "meta") {
        if (!block_value) return std::nullopt;
        meta_at = i;
        meta_ind = ind;
        in_meta = true;
      }
    } else if (in_meta) {
      if (!meta_child) meta_child = ind;
      if (ind == *meta_child && (key == "connection" || key == "qel_connection")) return std::nullopt;
    }
  }
  const auto pad = [](std::size_t n) { return std::string(n, ' '); };
  if (meta_at) {
    return std::make_pair(meta_at + 1, pad(meta_child.value_or(meta_ind + 2)) + "connection: " + value + "\n");
  }
  if (config_at) {
    const std::size_t child = config_child.value_or(config_ind + 2);
    return std::make_pair(config_at + 1, pad(child) + "meta:\n" + pad(child + 2) + "connection: " + value + "\n");
  }
  const std::string indent = lead + "  ";
  return std::make_pair(at + 1,
                        indent + "config:\n" + indent + "  meta:\n" + indent + "    connection: " + value + "\n");
}

}  // namespace

std::string fix_missing_connection(const std::string& yml_path, const std::string& source_name,
                                   const std::string& connection) {
  const std::string old = read_text(yml_path);
  std::vector<std::string> lines;
  for (std::size_t pos = 0; pos < old.size();) {
    const std::size_t nl = old.find('\n', pos);
    const std::size_t end = nl == std::string::npos ? old.size() : nl + 1;
    lines.push_back(old.substr(pos, end - pos));
    pos = end;
  }
  const Regex source_line("^(\\s*)-\\s+name:\\s*['\"]?" + Regex::escape(source_name) + "['\"]?\\s*(#.*)?$");
  const std::string value = yaml_scalar(connection);
  const int before = sources_connected(old, source_name, connection);
  bool found = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string line = lines[i];
    if (!line.empty() && line.back() == '\n') line.pop_back();
    const auto m = source_line.match(line);
    if (!m) continue;
    found = true;
    const auto plan = plan_insert(lines, i, m->str(1), value);
    if (!plan) continue;
    std::vector<std::string> out = lines;
    // A name line that ends the file without a line break gets one, so the new keys start a line.
    if (!out[i].empty() && out[i].back() != '\n') out[i] += '\n';
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(plan->first), plan->second);
    std::string new_text;
    for (const auto& l : out) new_text += l;
    // Written only when the source itself now names the connection: an insert under a table
    // entry of the same name, or one the YAML does not read back, is never written.
    if (before < 0 || sources_connected(new_text, source_name, connection) <= before) continue;
    backup_and_write(yml_path, old, new_text);
    return "config.meta.connection: " + connection + " added";
  }
  if (!found) return "source '" + source_name + "' not found in " + yml_path;
  return BREAKS_YML;
}

// ---------------------------------------------------------------- run_fix

namespace {

const char* const RESTORED_COMMENT =
    "# restored by qel config-fix (ruling 318): this scaffolded key was missing — every qel init "
    "key must exist in this file; the engine's silent default is never the project's record.";

const Value& field(const Value& rec, const char* key) {
  const auto it = rec.find(key);
  if (it == rec.end()) throw Error(std::string("repair record without '") + key + "'");
  return *it;
}

std::string text_field(const Value& rec, const char* key) { return value_text(field(rec, key)); }

// The settings mapping a text holds (an empty document is the empty mapping), or nullopt when it
// is no YAML or no mapping.
std::optional<Value> settings_mapping(const std::string& text) {
  Value doc;
  try {
    doc = load_yaml(text);
  } catch (const std::exception&) {
    return std::nullopt;  // no YAML is the answer itself: the text holds no mapping
  }
  if (doc.is_null()) return Value::object();
  if (!doc.is_object()) return std::nullopt;
  return doc;
}

// Whether `after` reads as exactly the mapping of `before` plus the key line `line` adds.
bool adds_exactly(const std::string& before, const std::string& after, const std::string& line) {
  const auto old_map = settings_mapping(before);
  const auto added = settings_mapping(line);
  const auto new_map = settings_mapping(after);
  if (!old_map || !added || !new_map || added->empty()) return false;
  Value want = *old_map;
  for (const auto& [key, value] : added->items()) {
    if (want.contains(key)) return false;
    want[key] = value;
  }
  return *new_map == want;
}

// The settings file with the key line `line` restored under its comment: appended at the end, or
// where the mapping is indented, at its indentation; nullopt when neither text reads as the old
// mapping plus the key (a flow mapping, `{}`, `~`, `null`), so the file is never left broken.
std::optional<std::string> restored_settings(const std::string& old, const std::string& line) {
  std::string kept = old;
  while (!kept.empty() && kept.back() == '\n') kept.pop_back();
  std::string indent;
  for (const auto& l : text::splitlines(old)) {
    const std::size_t first = l.find_first_not_of(" ");
    if (first == std::string::npos || l[first] == '#') continue;
    indent = l.substr(0, first);
    break;
  }
  for (const std::string& pad : {std::string(), indent}) {
    const std::string candidate = kept + "\n\n" + pad + RESTORED_COMMENT + "\n" + pad + line + "\n";
    if (adds_exactly(old, candidate, line)) return candidate;
    if (indent.empty()) break;
  }
  return std::nullopt;
}

std::string project_name_for(const std::string& settings_path) {
  const std::string dir = paths::dirname(settings_path);
  // A dbt_project.yml that is missing or cannot be read names no project.
  const Value doc = utils::siteprefs::read_siteprefs(dir.empty() ? "." : dir);
  const Value& name = member(doc, "name");
  return init::sanitize(is_empty(name) ? std::string("qel_project") : text_form(name));
}

}  // namespace

Value run_fix(const std::string& project_dir, const std::optional<std::string>& profiles_dir, const Patterns& select,
              const Patterns& exclude, bool dry_run, const std::string& phase,
              const std::optional<std::string>& default_target, const std::optional<Value>& diagnosis) {
  const auto& phases = PHASES();
  if (std::find(phases.begin(), phases.end(), phase) == phases.end()) {
    throw InvalidValue("unknown checkup phase " + repr_text(Value(phase)) + " — one of " + text::join(phases, ", "));
  }
  const Value report =
      diagnosis ? *diagnosis : run_checkup(project_dir, profiles_dir, select, exclude, phase, default_target);
  const bool config_truth = phase != PHASE_BEFORE;
  const Value fixes = report.contains("fixes") && report["fixes"].is_array() ? report["fixes"] : Value::array();
  std::vector<std::string> applied, needs_reflip, refused, refused_settings;

  auto kind_of = [](const Value& rec) { return text_field(rec, "fix_kind"); };

  if (config_truth) {
    for (const auto& rec : fixes) {
      if (kind_of(rec) != "source-to-ref") continue;
      std::string s, t;
      if (const auto src = rec.find("source"); src != rec.end() && src->is_array() && src->size() == 2) {
        s = text_form((*src)[0]);
        t = text_form((*src)[1]);
      }
      const std::string path = text_field(rec, "path");
      const std::string model = text_field(rec, "model");
      const std::string fix_to = text_field(rec, "fix_to");
      const std::string old = read_text(path);
      const Regex call("source\\s*\\(\\s*['\"]" + Regex::escape(s) + "['\"]\\s*,\\s*['\"]" + Regex::escape(t) +
                       "['\"]\\s*\\)");
      if (!call.contains(old)) {
        refused.push_back(model);
        continue;
      }
      const std::string new_text = call.sub([&](const Regex::Match&) { return fix_to; }, old);
      if (!dry_run) backup_and_write(path, old, new_text);
      applied.push_back(model);
    }
    for (const auto& rec : fixes) {
      if (kind_of(rec) != "project-file") continue;
      const std::string path = text_field(rec, "path");
      const std::string model = text_field(rec, "model");
      if (paths::lexists(path)) continue;
      if (!dry_run) {
        files::write_atomic(path, init::fill(init::QEL_PROJECT_YML, project_name_for(path)));
      }
      applied.push_back(model);
    }
    for (const auto& rec : fixes) {
      if (kind_of(rec) != "project-state") continue;
      const std::string path = text_field(rec, "path");
      const std::string model = text_field(rec, "model");
      const std::string fix_to = text_field(rec, "fix_to");
      const std::string old = read_text(path);
      const auto restored = restored_settings(old, fix_to);
      if (!restored) {
        refused_settings.push_back(model + ": `" + fix_to +
                                   "` not restored — the file's mapping is not one that an added key line "
                                   "extends (flow style, {}, ~ or null); nothing written, add the key by hand");
        continue;
      }
      if (!dry_run) backup_and_write(path, old, *restored);
      applied.push_back(model);
    }
  }
  for (const auto& rec : fixes) {
    const std::string kind = kind_of(rec);
    if (kind != "parsability" && !(config_truth && kind == "config-truth")) continue;
    const std::string path = text_field(rec, "path");
    const std::string model = text_field(rec, "model");
    const std::string fix_to = text_field(rec, "fix_to");
    const std::string old = read_text(path);
    std::optional<std::string> changed;
    try {
      changed = set_materialization(old, fix_to);
    } catch (const ComputedMaterializationError&) {
      refused.push_back(model);
      continue;
    }
    if (!changed) continue;
    if (!dry_run) backup_and_write(path, old, *changed);
    applied.push_back(model);
    const auto rc = rec.find("role_changed");
    if (rc != rec.end() && !is_empty(*rc)) needs_reflip.push_back(model);
  }

  std::sort(applied.begin(), applied.end());
  std::sort(needs_reflip.begin(), needs_reflip.end());
  std::sort(refused.begin(), refused.end());
  Value out = report;
  out["phase"] = phase;
  out["applied"] = applied;
  out["fixed_files"] = applied.size();
  out["needs_reflip"] = needs_reflip;
  out["refused_computed"] = refused;
  out["dry_run"] = dry_run;
  out["wrote"] = !applied.empty() && !dry_run;
  if (!refused_settings.empty()) out["refused_settings"] = refused_settings;
  return out;
}

}  // namespace qel::cli::vetmark
