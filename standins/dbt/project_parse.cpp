// Reading every resource of a project into nodes and sources: docs blocks, SQL files, seeds,
// properties YAML, generic tests, configs, and the graph's edges.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string_view>

#include "context.hpp"
#include "deps.hpp"
#include "project.hpp"
#include "project_detail.hpp"
#include "qel/core/duck.hpp"
#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/text.hpp"
#include "qel/core/yaml.hpp"
#include "snapshots.hpp"
#include "unit_tests.hpp"

namespace dbt_standin {

using namespace detail;
namespace paths = qel::paths;
namespace text = qel::text;

namespace detail {

// dbt's config merge: tags and hooks add up, dictionaries update, everything else is replaced.
void merge_config(Value& into, const Value& more) {
  // A config that is missing or is no mapping changes nothing, so callers can pass whatever the
  // YAML held.
  if (!more.is_object()) return;
  for (auto it = more.begin(); it != more.end(); ++it) {
    std::string key = it.key();
    // One leading `+`, the project file's mark for a config key, is dropped, so `+tags` and `tags`
    // meet under the same key.
    if (!key.empty() && key[0] == '+') key.erase(0, 1);
    // A keyword argument of config() cannot contain a hyphen, so the underscore spelling is folded
    // into the hyphenated one. Without this, hooks from SQL and from YAML would end up in two
    // separate lists.
    if (key == "pre_hook") key = "pre-hook";
    if (key == "post_hook") key = "post-hook";
    const Value& v = *it;
    if (key == "tags") {
      Value& tags = into["tags"];
      if (!tags.is_array()) tags = Value::array();
      // A single tag is treated as a list of one, and a tag already present is not added again:
      // [a, b] merged with `b` stays [a, b], and with `c` becomes [a, b, c].
      for (const auto& t : (v.is_array() ? v : Value::array({v}))) {
        if (t.is_null()) continue;
        if (std::find(tags.begin(), tags.end(), t) == tags.end()) tags.push_back(t);
      }
    } else if (key == "pre-hook" || key == "post-hook") {
      // Unlike tags, hooks are not checked for duplicates: the same statement given at two levels
      // is kept twice, in the order of the merges.
      Value& hooks = into[key];
      if (!hooks.is_array()) hooks = Value::array();
      for (const auto& h : (v.is_array() ? v : Value::array({v}))) {
        if (!h.is_null()) hooks.push_back(h);
      }
    } else if ((key == "meta" || key == "grants" || key == "column_types" || key == "persist_docs" || key == "docs" ||
                key == "quoting" || key == "contract") &&
               v.is_object()) {
      // The update goes one level deep: {x: 1, y: 2} merged with {y: 3} gives {x: 1, y: 3}, but a
      // dictionary nested under y would be replaced whole. A value that is no mapping falls to the
      // branch below and replaces the entry.
      Value& d = into[key];
      if (!d.is_object()) d = Value::object();
      for (auto jt = v.begin(); jt != v.end(); ++jt) d[jt.key()] = *jt;
    } else {
      into[key] = v;
    }
  }
}

// Maps a resource type to its section name in the YAML files. The listed types are those that the
// last line, which appends an `s`, would not serve or that are spelled out anyway; `snapshot`
// becomes `snapshots` there.
std::string section_for(const std::string& rt) {
  if (rt == "model") return "models";
  if (rt == "seed") return "seeds";
  if (rt == "test") return "data_tests";
  if (rt == "analysis") return "analyses";
  return rt + "s";
}

[[noreturn]] void unsupported(const std::string& what) {
  throw DbtError("Not supported by the qel stand-in for dbt: " + what);
}

}  // namespace detail

namespace {

// Files under each of `roots` (relative to the folder `base`) with one of `exts`, sorted by path.
std::vector<std::pair<std::string, std::string>> files_in(const std::string& base,
                                                          const std::vector<std::string>& roots,
                                                          const std::vector<std::string>& exts) {
  std::vector<std::pair<std::string, std::string>> out;  // (root, path relative to root)
  for (const auto& root : roots) {
    std::string abs = paths::join(base, root);
    // A configured folder that does not exist is no error; it just contributes no files.
    if (!paths::is_dir(abs)) continue;
    paths::walk(abs, [&](paths::WalkStep& step) {
      std::string rel_dir = paths::relpath(step.dir, abs);
      for (const auto& f : step.files) {
        std::string ext = paths::extension(f);
        if (std::find(exts.begin(), exts.end(), ext) == exts.end()) continue;
        // For a file directly in the root the walk gives `.` as its folder, which is left out so
        // that the relative path is `a.sql` and not `./a.sql`. Node paths and folder_parts build
        // on that form.
        out.emplace_back(root, rel_dir == "." ? f : paths::join(rel_dir, f));
      }
    });
  }
  return out;
}

// The same under the project's folder.
std::vector<std::pair<std::string, std::string>> files_under(const Project& p, const std::vector<std::string>& roots,
                                                             const std::vector<std::string>& exts) {
  return files_in(p.dir, roots, exts);
}

// Gives the folders that go into a node's fqn: `staging/core/a.sql` yields [staging, core], and
// `a.sql` yields none. Empty parts from doubled slashes are dropped.
std::vector<std::string> folder_parts(const std::string& rel) {
  std::vector<std::string> parts;
  std::string dir = paths::dirname(rel);
  if (dir.empty() || dir == ".") return parts;
  for (const auto& s : text::split(dir, "/")) {
    if (!s.empty()) parts.push_back(s);
  }
  return parts;
}

// The context of a node's Jinja at parse time: calls are recorded, not resolved.
struct Capture {
  Value refs = Value::array();
  Value sources = Value::array();
  Value config = Value::object();
};

void check_unsupported(const Project& p) {
  package_specs(p);  // stops at a package that needs the network
  // The first match ends the run, since unsupported() throws; the loop serves to name the
  // offending file in the message.
  for (const auto& [root, rel] : files_under(p, p.model_paths, {".py"}))
    unsupported("Python models (" + paths::join(root, rel) + ")");
  for (const char* hook : {"on-run-start", "on-run-end"}) {
    if (!qel::is_empty(member(p.yml, hook))) unsupported(std::string("hooks (") + hook + " in dbt_project.yml)");
  }
}

// Answers the calls that matter to the graph and notes their arguments in `cap`. Returning nullopt
// means the function is not one of these, which is different from returning an empty Value.
std::optional<Value> parse_capture_call(Capture& cap, const std::string& fn, const std::vector<Value>& args,
                                        const Kwargs& kw) {
  if (fn == "ref") {
    if (args.empty() || args.size() > 2)
      throw JinjaError("ref() takes at most two arguments (" + std::to_string(args.size()) + " given)");
    Value r = Value::object();
    // The name is the last argument and the package, when given, the first: ref('a') records name
    // a without a package, ref('pkg', 'a') records name a and package pkg.
    r["name"] = value_text(args.back());
    r["package"] = args.size() == 2 ? Value(value_text(args[0])) : Value();
    r["version"] = nullptr;
    for (const auto& [k, v] : kw) {
      if (k == "v" || k == "version") r["version"] = v;
    }
    cap.refs.push_back(r);
    // The relation is built from the name alone, with database and schema empty, because the node
    // referred to may not have been read yet. It only has to let the rendering go on.
    return make_relation(qel::duck::quote_ident(value_text(args.back())), "", "", value_text(args.back()));
  }
  if (fn == "source") {
    if (args.size() != 2)
      throw JinjaError("source() takes exactly two arguments (" + std::to_string(args.size()) + " given)");
    cap.sources.push_back(Value::array({value_text(args[0]), value_text(args[1])}));
    return make_relation(qel::duck::quote_ident(value_text(args[1])), "", "", value_text(args[1]));
  }
  if (fn == "config") {
    // Positional dictionaries are merged before the keyword arguments, so a keyword wins where a
    // value is replaced. Several config() calls in one file add to the same object, and the call
    // itself prints nothing.
    for (const auto& a : args) {
      if (!a.is_object()) throw JinjaError("Invalid inline model config");
      merge_config(cap.config, a);
    }
    Value kv = Value::object();
    for (const auto& [k, v] : kw) kv[k] = v;
    merge_config(cap.config, kv);
    return Value("");
  }
  // At parse time the answer is fixed to false, so the body of an `if is_incremental()` block is
  // not rendered and calls inside it are not recorded.
  if (fn == "is_incremental") return Value(false);
  return std::nullopt;
}

// The hooks of a node's Jinja at parse time: `this` and the calls that parse records.
NodeHooks parse_hooks(const Node& n, Capture& cap) {
  NodeHooks h;
  // The lambdas hold references to the node and the capture, so both must outlive the hooks and
  // any context made from them. render_at_parse meets this by declaring its Capture before the
  // context.
  h.lookup = [&n](const std::string& name) -> std::optional<Value> {
    if (name == "this") return make_relation(qel::duck::quote_ident(n.name), "", "", n.name);
    if (name == "model") return node_value(n);
    return std::nullopt;
  };
  h.call = [&cap](const std::string& fn, const std::vector<Value>& args, const Kwargs& kw) {
    return parse_capture_call(cap, fn, args, kw);
  };
  return h;
}

std::string render_description(const Project& p, const std::string& desc, const std::string& where) {
  // Plain text skips the context entirely; most of the work below is needed just for descriptions
  // that call doc().
  if (!has_jinja(desc)) return desc;
  NodeHooks h;
  h.call = [&p, &where](const std::string& fn, const std::vector<Value>& args, const Kwargs&) -> std::optional<Value> {
    if (fn != "doc") return std::nullopt;
    // The last argument is taken as the block's name, so doc('pkg', 'intro') looks up `intro`. The
    // lookup is in p.docs, which read_docs must have filled by then.
    std::string name = args.empty() ? "" : value_text(args.back());
    auto it = p.docs.find(name);
    if (it == p.docs.end()) {
      throw JinjaError("Documentation for '" + where + "' depends on doc '" + name + "'  which was not found");
    }
    return Value(it->second);
  };
  DbtContext ctx(p, where, false, h);
  try {
    return ctx.render(desc);
  } catch (const JinjaError& e) {
    throw DbtError("Compilation Error\n  " + std::string(e.what()));
  }
}

// Builds the column as the manifest lists it. A `meta` that is no mapping or `tags` that are no
// list become empty ones, so the types of these fields are fixed for readers.
Value column_entry(const Project& p, const Value& c, const std::string& where) {
  Value e = Value::object();
  e["name"] = value_text(member(c, "name"));
  e["description"] = render_description(p, value_text(member(c, "description")), where);
  e["meta"] = member(c, "meta").is_object() ? member(c, "meta") : Value::object();
  e["data_type"] = member(c, "data_type");
  e["constraints"] = Value::array();
  e["quote"] = member(c, "quote");
  e["tags"] = member(c, "tags").is_array() ? member(c, "tags") : Value::array();
  return e;
}

}  // namespace

// The unique ids of the macros that `calls` (names as written in `package`, empty for the
// project's own) reach.
std::vector<std::string> macro_uids(const Project& p, const std::vector<std::string>& calls,
                                    const std::string& package) {
  std::vector<std::string> out;
  // Keeps the order in which macros are first reached and drops repeats.
  auto add = [&](const std::string& uid) {
    if (std::find(out.begin(), out.end(), uid) == out.end()) out.push_back(uid);
  };
  for (const auto& c : calls) {
    if (text::starts_with(c, "dispatch:")) {
      auto parts = text::split(c, ":");
      std::string name = parts.size() > 1 ? parts[1] : "";
      std::string ns = parts.size() > 2 ? parts[2] : "";
      // Which implementation a dispatch picks is not settled here, so each candidate found is
      // recorded. For `dispatch:star:utils` on duckdb the lookups are duckdb__star in the project
      // and in utils, then default__star in the same two places.
      for (const std::string& prefix : {p.target.type, std::string("default")}) {
        for (const std::string& where : {p.name, ns}) {
          if (const ProjectMacro* m = p.find_macro(where, prefix + "__" + name)) add(m->uid);
        }
      }
      continue;
    }
    std::string ns, name = c;
    // Splits at the first dot: `utils.star` gives namespace utils and name star. A name without a
    // dot has an empty namespace and is looked up from the point of view of the calling package.
    if (auto dot = c.find('.'); dot != std::string::npos) {
      ns = c.substr(0, dot);
      name = c.substr(dot + 1);
    }
    // A macro defined in the project or a package is tried before the built-in of the same name. A
    // call that matches neither adds nothing and raises no error here.
    if (const ProjectMacro* m = p.find_macro(ns, name, package))
      add(m->uid);
    else if ((ns.empty() || ns == "dbt") && is_builtin_macro(name))
      add("macro.dbt." + name);
  }
  return out;
}

// The {% macro %} and {% test %} blocks of the macro paths and of <test path>/generic: the
// project's, then each installed package's (kept as "package.name").
void load_macros(Project& p) {
  // The calls of each macro are set aside under its key while the files load, because a macro may
  // call one from a file, or a package, that has not been read yet.
  std::map<std::string, std::vector<std::string>> calls;
  auto load = [&](const std::string& base, const std::string& package, const std::vector<std::string>& macro_paths,
                  const std::vector<std::string>& test_paths) {
    const std::string owner = package.empty() ? p.name : package;
    std::vector<std::pair<std::string, std::string>> files = files_in(base, macro_paths, {".sql"});
    for (const auto& root : test_paths) {
      // files_in returns the root it was given, here already `tests/generic`, so joining it with
      // the relative path below gives the full path under `base`.
      for (const auto& [r, rel] : files_in(base, {paths::join(root, "generic")}, {".sql"})) files.emplace_back(r, rel);
    }
    for (const auto& [root, rel] : files) {
      std::string ofp = paths::join(root, rel);
      std::vector<MacroBlock> blocks;
      try {
        blocks = macro_blocks(qel::files::read_text(paths::join(base, ofp)));
      } catch (const JinjaError& e) {
        throw DbtError("Compilation Error\n  " + std::string(e.what()) + "\n  (in " + ofp + ")");
      }
      for (auto& b : blocks) {
        // The project's macros are keyed by bare name and a package's by `package.name`. A project
        // macro can thus share its name with a package's, and the duplicate check below applies
        // within one owner.
        std::string key = package.empty() ? b.name : package + "." + b.name;
        auto other = p.macros.find(key);
        if (other != p.macros.end()) {
          throw DbtError("Compilation Error\n  dbt found two macros named \"" + b.name + "\" in the project \"" +
                         owner + "\".\n   To fix this error, rename or remove one of the following macros:\n    - " +
                         other->second.ofp + "\n    - " + ofp);
        }
        ProjectMacro m;
        m.uid = "macro." + owner + "." + b.name;
        m.name = b.name;
        m.ofp = ofp;
        m.sql = b.sql;
        m.package = package;
        m.is_test = b.is_test;
        m.macro = b.macro;
        calls[key] = b.calls;
        p.macros[key] = std::move(m);
      }
    }
  };
  load(p.dir, "", p.macro_paths, p.test_paths);
  for (const auto& [name, pkg] : p.packages) {
    // A package's folders come from its own project file, with dbt's usual names when it sets
    // none. p.packages must be filled before this, which parse_project does by calling
    // load_packages first.
    load(pkg.dir, name, str_list(member(pkg.yml, "macro-paths"), {"macros"}),
         str_list(member(pkg.yml, "test-paths"), {"tests"}));
  }
  // Runs after everything is loaded, so each call can be resolved whatever the order of files and
  // packages.
  for (auto& [key, m] : p.macros) m.depends_on = macro_uids(p, calls[key], m.package);
}

namespace {

// What the stages of reading a project's files hand on to the stages that settle its nodes.
struct ParseState {
  // Held by reference, so the state must not outlive the project. The two config maps stay
  // separate until configure_nodes receives them both, since SQL and YAML are read at different
  // stages.
  Project& p;
  std::map<std::string, Value> sql_configs;  // uid -> config() of the file
  std::map<std::string, Value> yml_configs;  // uid -> the node's entry in properties YAML
  std::vector<PendingTest> tests;            // generic tests of properties YAML, made once all are read
};

void read_docs(Project& p) {
  for (const auto& [root, rel] : files_under(p, p.docs_paths, {".md"})) {
    std::string path = paths::join(p.dir, root, rel);
    try {
      // The error is caught per file because the exception does not say which file it came from;
      // the handler adds the path.
      for (auto& [name, body] : docs_blocks(read_project_file(path))) p.docs[name] = body;
    } catch (const JinjaError& e) {
      throw DbtError("Compilation Error\n  " + std::string(e.what()) + "\n  (in " + paths::join(root, rel) + ")");
    }
  }
}

// Renders a node's code as parse does, recording its refs, sources, macros and config().
void render_at_parse(ParseState& s, Node& n, const std::string& package) {
  // The rendered text is thrown away; what counts is what the hooks wrote into `cap` while
  // rendering. The node needs its uid and raw_code set before the call, as the config is stored
  // under the uid.
  Capture cap;
  DbtContext ctx(s.p, n.name, false, parse_hooks(n, cap));
  // Has to come before render, so that a package's own macros are found when its files call them
  // without a prefix.
  if (!package.empty()) ctx.set_package(package);
  try {
    ctx.render(n.raw_code);
  } catch (const JinjaError& e) {
    compilation_error(n, e.what());
  }
  n.macros = ctx.macros_used;
  n.refs = cap.refs;
  n.sources = cap.sources;
  s.sql_configs[n.uid] = cap.config;
}

// A node of a SQL file; a snapshot block gives its own name and code. An installed package's
// files are read under its folder and its nodes named by it.
void add_sql_node(ParseState& s, const std::string& rt, const std::string& root, const std::string& rel,
                  const std::optional<std::pair<std::string, std::string>>& block = std::nullopt,
                  const std::string& package = "") {
  Project& p = s.p;
  const std::string owner = package.empty() ? p.name : package;
  // at() throws for an unknown package; read_models passes names taken from p.packages itself.
  const std::string base = package.empty() ? p.dir : p.packages.at(package).dir;
  Node n;
  n.resource_type = rt;
  n.package = owner;
  n.name = block ? block->first : stem_of(rel);
  n.path = rel;
  n.ofp = paths::join(root, rel);
  n.uid = rt + "." + owner + "." + n.name;
  // The fqn is the owner, the folders, and the name. In project shop, `staging/a.sql` gives [shop,
  // staging, a]; a snapshot block s in `orders.sql` gives [shop, orders, s], with the file's stem
  // as an extra level.
  n.fqn = {owner};
  if (rt == "analysis") n.fqn.push_back("analysis");
  for (const auto& f : folder_parts(rel)) n.fqn.push_back(f);
  if (block) n.fqn.push_back(stem_of(paths::basename(rel)));
  n.fqn.push_back(n.name);
  n.raw_code = read_project_file(paths::join(base, n.ofp));
  // The checksum is taken over the whole file before raw_code is narrowed to the block, so
  // snapshot blocks of one file share a checksum, and editing one changes it for all of them.
  n.checksum = sha256_hex(n.raw_code);
  if (block) n.raw_code = block->second;
  // Tested before the node is rendered or stored, so a duplicate neither overwrites the index
  // entry nor the recorded config of the first node.
  if (p.node_index.count(n.uid)) {
    const Node& other = p.nodes[p.node_index[n.uid]];
    throw DbtError("Compilation Error\n  dbt found two " + rt + "s with the name \"" + n.name +
                   "\".\n  \n  Since these resources have the same name,\n  dbt will be unable to find the correct "
                   "resource\n  when looking for ref(\"" +
                   n.name + "\").\n  \n  To fix this, change the name of one of these resources:\n  - " + other.uid +
                   " (" + other.ofp + ")\n  - " + n.uid + " (" + n.ofp + ")");
  }
  render_at_parse(s, n, package);
  // The current size is the slot that push_back fills next, so the index must be set before the
  // push. The uid must also be read before the node is moved.
  p.node_index[n.uid] = p.nodes.size();
  p.nodes.push_back(std::move(n));
}

// The project's models, then each installed package's.
void read_models(ParseState& s) {
  // The project's models come first in p.nodes. A package's folders are taken from its own project
  // file, and its name is passed on so that its nodes get their own uid, such as `model.utils.a`.
  const Project& p = s.p;
  for (const auto& [root, rel] : files_under(p, p.model_paths, {".sql"})) add_sql_node(s, "model", root, rel);
  for (const auto& [name, pkg] : p.packages) {
    for (const auto& [root, rel] : files_in(pkg.dir, str_list(member(pkg.yml, "model-paths"), {"models"}), {".sql"})) {
      add_sql_node(s, "model", root, rel, std::nullopt, name);
    }
  }
}

void read_analyses(ParseState& s) {
  for (const auto& [root, rel] : files_under(s.p, s.p.analysis_paths, {".sql"})) add_sql_node(s, "analysis", root, rel);
}

void read_singular_tests(ParseState& s) {
  for (const auto& [root, rel] : files_under(s.p, s.p.test_paths, {".sql"})) {
    // The test is on the path relative to the root: `generic/x.sql` is left to load_macros, while
    // `orders/generic/x.sql` is still a singular test, as load_macros looks only directly under
    // `<test path>/generic`.
    if (!text::starts_with(rel, "generic/")) add_sql_node(s, "test", root, rel);  // generic/ holds test macros
  }
}

// dbt hashes a seed of up to 1 MiB and records a larger one by its path, so a parse never reads a
// large seed whole (nor fails on one too large to read at all).
constexpr std::uintmax_t SEED_HASH_MAX_BYTES = 1u << 20;

void seed_checksum(const Project& p, Node& n) {
  const std::string path = paths::join(p.dir, n.ofp);
  struct stat st {};
  // The limit is 1,048,576 bytes, and a file of exactly that size is still hashed. When stat fails
  // or the path is no regular file, the code falls through to the read below, which reports the
  // problem.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uintmax_t>(st.st_size) > SEED_HASH_MAX_BYTES) {
    n.checksum_name = "path";
    n.checksum = n.ofp;
    return;
  }
  n.checksum = sha256_hex(read_project_file(path));  // refuses what is no regular file
}

// Seeds get a node without any Jinja rendering, so they have no entry in sql_configs; their config
// comes from YAML alone. That is why this takes the project and not the ParseState.
void read_seeds(Project& p) {
  for (const auto& [root, rel] : files_under(p, p.seed_paths, {".csv"})) {
    Node n;
    n.resource_type = "seed";
    n.package = p.name;
    n.name = stem_of(rel);
    n.path = rel;
    n.ofp = paths::join(root, rel);
    n.uid = "seed." + p.name + "." + n.name;
    n.fqn = {p.name};
    for (const auto& f : folder_parts(rel)) n.fqn.push_back(f);
    n.fqn.push_back(n.name);
    seed_checksum(p, n);
    if (p.node_index.count(n.uid))
      throw DbtError("Compilation Error\n  dbt found two seeds with the name \"" + n.name + "\".");
    p.node_index[n.uid] = p.nodes.size();
    p.nodes.push_back(std::move(n));
  }
}

// The {% snapshot %} blocks of the snapshot paths' files.
void read_snapshot_files(ParseState& s) {
  const Project& p = s.p;
  // One file may define several snapshots; each block becomes a node named by the block, not by
  // the file.
  for (const auto& [root, rel] : files_under(p, p.snapshot_paths, {".sql"})) {
    std::vector<std::pair<std::string, std::string>> blocks;
    try {
      blocks = snapshot_blocks(read_project_file(paths::join(p.dir, root, rel)));
    } catch (const JinjaError& e) {
      throw DbtError("Compilation Error\n  " + std::string(e.what()) + "\n  (in " + paths::join(root, rel) + ")");
    }
    for (const auto& b : blocks) add_sql_node(s, "snapshot", root, rel, b);
  }
}

// Snapshots that a properties file configures by their relation become nodes; the others patch a
// snapshot block (read_patches).
void read_yml_snapshots(ParseState& s, const Value& doc, const std::string& ofp,
                        const std::vector<std::string>& folders) {
  Project& p = s.p;
  for (const auto& entry : (member(doc, "snapshots").is_array() ? member(doc, "snapshots") : Value::array())) {
    // An entry without a relation is no new node. One with a relation is added here and then met
    // again by read_patches, which applies its description, columns and config.
    if (qel::is_empty(member(entry, "relation"))) continue;
    std::string name = value_text(member(entry, "name"));
    if (name.empty()) throw DbtError("Parsing Error\n  A snapshot in " + ofp + " has no name");
    Node n;
    n.resource_type = "snapshot";
    n.package = p.name;
    n.name = name;
    n.path = name + ".sql";  // compiled under the YAML file's path, as a generic test is
    n.ofp = ofp;
    n.uid = "snapshot." + p.name + "." + name;
    n.fqn = {p.name};
    for (const auto& f : folders) n.fqn.push_back(f);
    n.fqn.push_back(name);
    // The relation is turned into SQL and rendered like a file's code, so that a ref() or source()
    // in it is recorded as a dependency. With no SQL file behind it, the checksum covers this
    // generated code.
    n.raw_code = snapshot_relation_sql(value_text(member(entry, "relation")));
    n.checksum = sha256_hex(n.raw_code);
    if (p.node_index.count(n.uid))
      throw DbtError("Compilation Error\n  dbt found two snapshots with the name \"" + name + "\".");
    render_at_parse(s, n, "");
    p.node_index[n.uid] = p.nodes.size();
    p.nodes.push_back(std::move(n));
  }
}

// The items of `v[key]` when it is a list, else none.
Value list_member(const Value& v, std::string_view key) {
  // Lets callers loop over a YAML key without checking it first: a missing or wrongly typed value
  // acts as an empty list.
  return member(v, key).is_array() ? member(v, key) : Value::array();
}

// The generic tests of an entry (`tests:` or `data_tests:`) and of its columns, queued.
void queue_tests(ParseState& s, const Value& entry, const PendingTest& target) {
  // `target` is a template that says what is tested; each test copies it and adds its definition,
  // and for a column its name. Both keys are read, so an entry that uses the two spellings has the
  // tests of both queued.
  for (const char* key : {"tests", "data_tests"}) {
    for (const auto& td : list_member(entry, key)) {
      PendingTest t = target;
      t.def = td;
      s.tests.push_back(std::move(t));
    }
  }
  for (const auto& c : list_member(entry, "columns")) {
    for (const char* key : {"tests", "data_tests"}) {
      for (const auto& td : list_member(c, key)) {
        PendingTest t = target;
        t.def = td;
        t.column = value_text(member(c, "name"));
        s.tests.push_back(std::move(t));
      }
    }
  }
}

// A freshness as the manifest writes it: the table's, else the source's, else all nulls.
Value freshness_of(const Value& src, const Value& tbl) {
  // The presence of the key decides, not its value: a table with `freshness: null` does not
  // inherit the source's freshness, and null is returned. The all-null form is for the case where
  // neither level has the key.
  Value fresh = tbl.contains("freshness") ? member(tbl, "freshness") : member(src, "freshness");
  if (!tbl.contains("freshness") && !src.contains("freshness")) {
    fresh = Value{{"warn_after", {{"count", nullptr}, {"period", nullptr}}},
                  {"error_after", {{"count", nullptr}, {"period", nullptr}}},
                  {"filter", nullptr}};
  } else if (fresh.is_object()) {
    // Rebuilt from the known keys, so both thresholds are present with just count and period, and
    // anything else written there is left out.
    Value f = Value::object();
    for (const char* k : {"warn_after", "error_after"}) {
      Value c = member(fresh, k);
      f[k] = Value{{"count", member(c, "count")}, {"period", member(c, "period")}};
    }
    f["filter"] = member(fresh, "filter");
    fresh = f;
  }
  return fresh;
}

// One table of a rendered `sources:` entry.
Source source_table(const Project& p, const Value& src, const Value& tbl, const Value& source_meta,
                    const std::string& ofp, const std::vector<std::string>& folders) {
  const std::string sname = value_text(member(src, "name"));
  Source s;
  s.source_name = sname;
  s.name = value_text(member(tbl, "name"));
  s.package = p.name;
  s.ofp = ofp;
  // The uid has both names, so tables called orders in two sources stay apart:
  // `source.shop.raw.orders` and `source.shop.crm.orders`.
  s.uid = "source." + p.name + "." + sname + "." + s.name;
  s.fqn = {p.name};
  for (const auto& f : folders) s.fqn.push_back(f);
  s.fqn.push_back(sname);
  s.fqn.push_back(s.name);
  // The fallbacks differ: the identifier defaults to the table's name, the database to the
  // target's, and the schema to the source's name.
  s.identifier = value_text(member(tbl, "identifier"), s.name);
  s.database = value_text(member(src, "database"), p.target.database);
  s.schema = value_text(member(src, "schema"), sname);
  s.description = render_description(p, value_text(member(tbl, "description")), s.uid);
  s.source_description = render_description(p, value_text(member(src, "description")), s.uid);
  s.loader = value_text(member(src, "loader"));
  s.source_meta = source_meta;
  s.meta = member(tbl, "meta").is_object() ? member(tbl, "meta") : Value::object();
  Value tcfg = member(tbl, "config");
  // Keys of `config.meta` are laid over those of the table's plain `meta`, so config wins where
  // both set the same key.
  if (member(tcfg, "meta").is_object()) {
    Value tm = member(tcfg, "meta");
    for (auto it = tm.begin(); it != tm.end(); ++it) s.meta[it.key()] = *it;
  }
  s.freshness = freshness_of(src, tbl);
  s.loaded_at_field = tbl.contains("loaded_at_field") ? member(tbl, "loaded_at_field") : member(src, "loaded_at_field");
  for (const auto& c : list_member(tbl, "columns")) {
    s.columns[value_text(member(c, "name"))] = column_entry(p, c, s.uid);
  }
  // The source's tags come first, then the table's, with repeats left out.
  for (const auto& x : {member(src, "tags"), member(tbl, "tags")}) {
    for (const auto& tg : str_list(x, {})) {
      if (std::find(s.tags.begin(), s.tags.end(), tg) == s.tags.end()) s.tags.push_back(tg);
    }
  }
  bool enabled = true;
  // The table's config is looked at last, so its `enabled` overrides the source's. A value that is
  // no boolean is ignored, and without a setting at either level the table is enabled.
  for (const auto& c : {member(src, "config"), tcfg}) {
    if (member(c, "enabled").is_boolean()) enabled = member(c, "enabled").get<bool>();
  }
  // As dbt lists a source's config: its `meta` is the source's `config.meta` with the table's over it.
  Value config_meta = Value::object();
  for (const auto& c : {member(src, "config"), tcfg}) {
    if (!member(c, "meta").is_object()) continue;
    for (const auto& [key, value] : member(c, "meta").items()) config_meta[key] = value;
  }
  s.config = Value{{"enabled", enabled}, {"meta", config_meta}};
  s.relation_name = relation_text(p, s.database, s.schema, s.identifier);
  // a DuckDB source whose meta points it at files reads from them
  if (enabled && p.target.type == "duckdb") {
    // external_location receives the whole source, so its names, meta and config must be filled in
    // before this point. Without a location the ordinary relation name stays.
    if (auto location = external_location(s)) s.relation_name = *location;
  }
  return s;
}

// The `sources:` of a properties file: their Jinja rendered, each table a source.
void read_sources(ParseState& s, const Value& doc, const std::string& ofp, const std::vector<std::string>& folders) {
  Project& p = s.p;
  for (const auto& raw_src : list_member(doc, "sources")) {
    Value src;
    try {
      // The whole entry is rendered once, before its names are read, so the uids, schemas and
      // tests of its tables all come from rendered text.
      src = render_properties_entry(DbtContext(p, ofp, false), raw_src);
    } catch (const JinjaError& e) {
      throw DbtError("Compilation Error\n  " + std::string(e.what()) + "\n  (in " + ofp + ")");
    }
    std::string sname = value_text(member(src, "name"));
    Value src_cfg = member(src, "config");
    // Worked out once per source and handed to each of its tables: the plain `meta` with
    // `config.meta` over it.
    Value source_meta = member(src, "meta").is_object() ? member(src, "meta") : Value::object();
    if (member(src_cfg, "meta").is_object()) {
      Value cm = member(src_cfg, "meta");
      for (auto it = cm.begin(); it != cm.end(); ++it) source_meta[it.key()] = *it;
    }
    for (const auto& tbl : list_member(src, "tables")) {
      Source t = source_table(p, src, tbl, source_meta, ofp, folders);
      // Queued before the enabled check, so a disabled table's tests reach add_generic_tests as
      // well. The names are copied here because `t` is moved further down.
      queue_tests(s, tbl, {Value(), "source", sname, t.name, std::nullopt, ofp, folders});
      // A disabled table is dropped before the duplicate check, so it may share its uid with an
      // enabled one.
      if (!t.config["enabled"].get<bool>()) continue;
      if (p.source_index.count(t.uid))
        throw DbtError("Compilation Error\n  dbt found two sources with the name \"" + sname + "_" + t.name + "\".");
      p.source_index[t.uid] = p.sources.size();
      p.sources.push_back(std::move(t));
    }
  }
}

// An entry of `models:`, `seeds:`, `analyses:` or `snapshots:` applied to its node: description,
// columns, and the config the entry gives.
void patch_node(ParseState& s, Node& n, const Value& entry, const std::string& ofp) {
  const Project& p = s.p;
  const std::string name = value_text(member(entry, "name"));
  // A node is described once: a second entry, in this file or another, stops the parse.
  if (n.patch_path) {
    const std::string first = n.patch_path->substr(p.name.size() + 3);
    throw DbtError("Compilation Error\n  dbt found two schema.yml entries for the same resource named " + name +
                   ". Resources and their associated columns may only be described a single time. To fix this, " +
                   (first == ofp ? "remove one of the resource entries for " + name + " in this file:\n - " + ofp
                                 : "remove the resource entry for " + name + " in one of these files:\n - " + first +
                                       "\n - " + ofp));
  }
  n.description = render_description(p, value_text(member(entry, "description")), n.uid);
  n.patch_path = p.name + "://" + ofp;
  for (const auto& c : list_member(entry, "columns")) {
    n.columns[value_text(member(c, "name"))] = column_entry(p, c, n.uid);
  }
  Value cfg = member(entry, "config").is_object() ? member(entry, "config") : Value::object();
  try {
    cfg = render_yaml_value(DbtContext(p, name, false), cfg);
  } catch (const JinjaError& e) {
    throw DbtError("Compilation Error\n  " + std::string(e.what()) + "\n  (in " + ofp + ")");
  }
  // The keys written directly on the entry go in first and its `config` is merged over them:
  // `tags: [a]` with config tags [b] gives [a, b], and a meta key set in both takes the value from
  // config.
  Value extra = Value::object();
  if (member(entry, "meta").is_object()) extra["meta"] = member(entry, "meta");
  if (!member(entry, "tags").is_null()) extra["tags"] = member(entry, "tags");
  if (member(entry, "docs").is_object()) extra["docs"] = member(entry, "docs");
  merge_config(extra, cfg);
  // A plain assignment is enough, since the check at the top lets a node through once.
  s.yml_configs[n.uid] = extra;
}

// The entries of a properties file that patch models, seeds, analyses and snapshots, and their tests.
void read_patches(ParseState& s, const Value& doc, const std::string& ofp, const std::vector<std::string>& folders) {
  Project& p = s.p;
  for (const std::string rt : {"model", "seed", "analysis", "snapshot"}) {
    const std::string section = section_for(rt);
    for (const auto& entry : list_member(doc, section)) {
      std::string name = value_text(member(entry, "name"));
      // The uid is built with the project's own name, so these entries patch the project's nodes
      // and not those of a package.
      std::string uid = rt + "." + p.name + "." + name;
      Node* n = p.find_node(uid);
      if (!n) {
        // the entry's tests would test nothing: warned once, and the parse goes on without them
        p.warnings.push_back("[WARNING]: Did not find matching node for patch with name '" + name + "' in the '" +
                             section + "' section of file '" + ofp + "'");
        continue;
      }
      patch_node(s, *n, entry, ofp);
      std::string kind = rt == "seed" || rt == "snapshot" ? rt : "model";
      // An analysis takes a description and config but gets no tests, so it stops before the
      // queue.
      if (rt == "analysis") continue;
      // For a node the third field is its name and the fourth stays empty; read_sources puts the
      // source's name and the table's there.
      queue_tests(s, entry, {Value(), kind, name, "", std::nullopt, ofp, folders});
    }
  }
}

// Every properties YAML file under the model, seed, analysis, snapshot, macro and test paths, as
// dbt parses them all: one that does not load stops the parse.
void read_properties(ParseState& s) {
  Project& p = s.p;
  // A copy, because the other folders are appended to it and p.model_paths must stay as
  // configured.
  std::vector<std::string> yml_roots = p.model_paths;
  for (const auto* more : {&p.seed_paths, &p.analysis_paths, &p.snapshot_paths, &p.macro_paths, &p.test_paths})
    for (const auto& r : *more) yml_roots.push_back(r);
  std::set<std::string> read;  // a file under two of the folders is read once
  for (const auto& [root, rel] : files_under(p, yml_roots, {".yml", ".yaml"})) {
    std::string ofp = paths::join(root, rel);
    // With `models` and `models/staging` both configured, `models/staging/s.yml` is found twice.
    // Reading it again would make patch_node report a second entry for the same node. The first
    // root that reaches the file also decides its folders.
    if (!read.insert(paths::normpath(ofp)).second) continue;
    Value doc;
    try {
      doc = qel::load_yaml(qel::files::read_regular_text(paths::join(p.dir, ofp)));
    } catch (const std::exception& e) {
      throw DbtError("Parsing Error\n  Error reading " + p.name + ": " + ofp +
                     " - Runtime Error\n    Syntax error near line: " + e.what());
    }
    // An empty file, or one with nothing but comments, loads as null and is passed over; a file
    // whose top level is a list or a plain value stops the parse.
    if (doc.is_null()) continue;
    if (!doc.is_object())
      throw DbtError("Parsing Error\n  Error reading " + p.name + ": " + ofp +
                     " - Runtime Error\n    dictionary expected");
    std::vector<std::string> folders = folder_parts(rel);
    // Snapshots defined in YAML must become nodes before read_patches looks for them, or their
    // entries would end in a warning about a missing node.
    read_yml_snapshots(s, doc, ofp, folders);
    read_sources(s, doc, ofp, folders);
    read_patches(s, doc, ofp, folders);
    read_unit_tests(p, doc, ofp, rel, folders);
  }
}

}  // namespace

// The order of the steps matters. Packages come before macros, because load_macros walks them, and
// macros and docs before whatever renders code or descriptions. All nodes from files exist before
// read_properties, so that a patch finds its node wherever the YAML lies.
void parse_project(Project& p) {
  check_unsupported(p);
  load_packages(p);
  load_macros(p);
  read_docs(p);
  ParseState s{p, {}, {}, {}};
  read_models(s);
  read_analyses(s);
  read_singular_tests(s);
  read_seeds(p);
  read_snapshot_files(s);
  read_properties(s);
  // Waits until each properties file is read, as a test may concern a node or source that a later
  // file describes.
  add_generic_tests(p, s.tests);
  configure_nodes(p, s.yml_configs, s.sql_configs);
  // Follows configure_nodes, which is given the configs that can disable a node. The result goes
  // to link_edges, so a reference to a disabled node can be told from one to an unknown name.
  const std::map<std::string, std::string> disabled = drop_disabled(p);
  link_edges(p, disabled);
  // Comes last because it needs the edges that link_edges has just made.
  check_cycles(p);
}

}  // namespace dbt_standin
