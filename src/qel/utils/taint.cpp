// The record of the relations qel built or loaded that may hold a value the masks hide, kept in
// .qel/taint.json as each change commits (taint.hpp says who writes it and when).
#include "qel/utils/taint.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include "qel/core/files.hpp"
#include "qel/core/hash.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"
#include "qel/core/whole_number.hpp"

namespace qel::utils::taint {

namespace {

constexpr int VERSION = 1;

// Serialises this process's writers; the file lock serialises processes.
std::mutex write_mutex;

struct Record {
  std::vector<Entry> entries;
  long long sequence = 0;
};

// A number of the record: a whole number that is not negative, else 0.
long long count_of(const Value& v) { return std::max<long long>(0, as_whole_number(v).value_or(0)); }

RecordError unreadable(const std::string& path, const std::string& why) {
  return RecordError(path + " cannot be read as qel's record of the relations that may hold a hidden value (" + why +
                     "): mend its JSON to keep what it knows (moved aside or deleted, every relation qel built is "
                     "unknown to the assistant until qel seed, run or build builds it again)");
}

Record read_record(const std::string& path) {
  Record out;
  std::string text;
  try {
    if (!paths::lexists(path)) return out;
    text = files::read_regular_text(path, files::MAX_LARGE_FILE_BYTES);
  } catch (const std::exception& e) {
    throw unreadable(path, e.what());
  }
  Value doc;
  try {
    doc = parse_json(text);
  } catch (const std::exception&) {
    throw unreadable(path, "it is not JSON");
  }
  const Value& entries = member(doc, "entries");
  if (!doc.is_object() || !entries.is_array()) throw unreadable(path, "it holds no \"entries\" list");
  out.sequence = count_of(member(doc, "sequence"));
  for (const Value& e : entries) {
    if (!e.is_object()) throw unreadable(path, "an entry is not an object");
    Entry entry;
    entry.key = {value_text(member(e, "landed_in")), value_text(member(e, "schema")), value_text(member(e, "name"))};
    entry.tainted = member(e, "tainted") != false;  // anything but a plain false taints
    entry.origin = value_text(member(e, "origin"));
    entry.what = value_text(member(e, "what"));
    entry.name_hidden = member(e, "name_hidden") == true;
    entry.keeps_rows = member(e, "keeps_rows") == true;
    entry.raised = count_of(member(e, "raised"));
    out.sequence = std::max(out.sequence, entry.raised);
    out.entries.push_back(std::move(entry));
  }
  return out;
}

void write_record(const std::string& path, const Record& record) {
  Value doc = Value::object();
  doc["version"] = VERSION;
  doc["sequence"] = record.sequence;
  doc["entries"] = Value::array();
  for (const Entry& e : record.entries) {
    Value v = Value::object();
    v["landed_in"] = e.key.landed_in;
    v["schema"] = e.key.schema;
    v["name"] = e.key.name;
    v["tainted"] = e.tainted;
    if (e.tainted) {
      // The origin of a relation whose name is hidden would name it.
      v["origin"] = e.name_hidden ? std::string("a relation whose name is a hidden value") : e.origin;
      v["what"] = e.what;
    }
    if (e.name_hidden) v["name_hidden"] = true;
    if (e.keeps_rows) v["keeps_rows"] = true;
    v["raised"] = e.raised;
    doc["entries"].push_back(std::move(v));
  }
  try {
    paths::make_dirs(paths::dirname(path));
    files::write_atomic(path, json_text(doc), 0600);
  } catch (const std::exception& e) {
    throw RecordError(std::string("qel's record of the relations that may hold a hidden value not written: ") +
                      e.what());
  }
}

// Whether a name as the record keeps it (`kept`: folded, or the hidden form of one) and as a
// change or a query names it agree.
bool name_matches(const std::string& kept, const std::string& name) {
  return folded(kept) == folded(name) || kept == hidden_form(name) || hidden_form(kept) == name;
}

bool same(const Key& a, const Key& b) {
  return a.landed_in == b.landed_in && name_matches(a.schema, b.schema) && name_matches(a.name, b.name);
}

// Reads the record under its lock, lets `change` change it and writes it back.
template <class Change>
void rewrite(const std::string& project_dir, Change&& change) {
  const std::string path = record_path(project_dir);
  const std::lock_guard guard(write_mutex);
  std::optional<files::FileLock> lock;
  try {
    paths::make_dirs(paths::dirname(path));
    lock.emplace(path + ".lock");
  } catch (const std::exception& e) {
    throw RecordError(std::string("qel's record of the relations that may hold a hidden value not written: ") +
                      e.what());
  }
  Record record = read_record(path);
  if (change(record)) write_record(path, record);
}

std::vector<Entry>::iterator find(Record& record, const Key& key) {
  return std::find_if(record.entries.begin(), record.entries.end(), [&](const Entry& e) { return same(e.key, key); });
}

// A relation `r` names by the name of a node of the manifest, its catalog where both say one.
bool names(const Read& r, const Node& n) {
  return name_matches(n.identifier, r.name) && name_matches(n.schema, r.schema) &&
         (r.database.empty() || n.database.empty() || name_matches(n.database, r.database));
}

// Adds to `judged` what the models and snapshots `built` read as the engine binds their compiled
// SQL: a relation tainted (as this run judged a node it built, or as the record says of any
// other) or unknown taints the node that reads it, and whatever is built on it, until nothing
// more is found.
void follow_reads(const BuiltRun& run, const Value& manifest, const std::set<std::string>& built,
                  const std::vector<Entry>& before, const std::function<std::string(const std::string&)>& landed_in,
                  std::map<std::string, Judged>& judged) {
  const Value& nodes = member(manifest, "nodes");
  std::map<std::string, std::vector<Read>> reads;
  for (auto& [id, j] : judged) {
    if (built.count(id) == 0 || !j.node.relation || j.node.resource_type == "seed") continue;
    const Value& node = nodes.at(id);
    const Value& code =
        member(node, "compiled_code").is_string() ? member(node, "compiled_code") : member(node, "compiled_sql");
    try {
      if (!code.is_string()) throw Error("the manifest holds no compiled SQL of it");
      std::optional<std::vector<Read>> found = run.bound_reads(code.get_ref<const std::string&>());
      if (!found) return;  // no binding on this engine: what dbt declares stands alone
      reads.emplace(id, std::move(*found));
    } catch (const std::exception& e) {
      if (!j.taint)
        j.taint =
            Verdict{j.node.shown(), "SQL could not be bound to tell what it reads (" + std::string(e.what()) + ")"};
    }
  }
  // What a read relation is: a node of the project (this run's judgement of one it built, else the
  // record's), a relation the record holds, a source declared over what no node builds, or unknown.
  const auto verdict_of = [&](const Read& r) -> std::optional<Verdict> {
    const std::string shown = r.schema.empty() ? r.name : r.schema + "." + r.name;
    bool project_builds = false;
    for (const auto& [id, j] : judged) {
      if (!j.node.relation || !names(r, j.node)) continue;
      project_builds = true;
      if (j.taint) return j.taint;
      if (built.count(id) != 0) return std::nullopt;
    }
    // (A tainted entry that could not tell where it landed counts everywhere, a clean one nowhere.)
    const std::string where = landed_in(r.schema);
    bool recorded_clean = false;
    for (const Entry& e : before) {
      if (!matches(e, where, r.schema, r.name)) continue;
      if (e.tainted) return Verdict{e.origin, e.what};
      recorded_clean = recorded_clean || e.key.landed_in == where;
    }
    if (recorded_clean) return std::nullopt;
    if (!project_builds)
      for (const Read& s : run.declared_sources)
        if (name_matches(s.schema, r.schema) && name_matches(s.name, r.name) &&
            (r.database.empty() || s.database.empty() || name_matches(s.database, r.database)))
          return std::nullopt;
    return Verdict{shown, "rows qel holds no record of (built outside qel, or before qel kept its record)"};
  };
  std::map<std::string, std::vector<std::string>> children;
  for (const auto& [id, j] : judged) {
    const Value& parents = member(member(nodes.at(id), "depends_on"), "nodes");
    if (parents.is_array())
      for (const Value& parent : parents) children[value_text(parent)].push_back(id);
  }
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [id, read] : reads) {
      Judged& j = judged.at(id);
      if (j.taint) continue;
      for (const Read& r : read) {
        if (std::optional<Verdict> v = verdict_of(r)) {
          j.taint = std::move(v);
          grew = true;
          break;
        }
      }
    }
    // Whatever is built on a node newly tainted, however far down.
    for (auto& [id, j] : judged) {
      if (!j.taint) continue;
      for (const std::string& child : children[id]) {
        const auto it = judged.find(child);
        if (it == judged.end() || it->second.taint) continue;
        it->second.taint = j.taint;
        grew = true;
      }
    }
  }
}

}  // namespace

std::string folded(std::string_view name) { return text::ascii_lower(std::string(name)); }

std::string hidden_form(std::string_view name) {
  if (name.starts_with(HIDDEN_PREFIX)) return std::string(name);
  return std::string(HIDDEN_PREFIX) + hash::sha256_hex(folded(name));
}

bool matches(const Entry& entry, const std::string& landed_in, const std::string& schema, const std::string& name) {
  return (entry.key.landed_in.empty() || entry.key.landed_in == landed_in) &&
         (schema.empty() || name_matches(entry.key.schema, schema)) && name_matches(entry.key.name, name);
}

std::string record_path(const std::string& project_dir) { return paths::join(project_dir, ".qel", "taint.json"); }

std::vector<Entry> read(const std::string& project_dir) { return read_record(record_path(project_dir)).entries; }

long long mark(const std::string& project_dir) { return read_record(record_path(project_dir)).sequence; }

void raise(const std::string& project_dir, const std::vector<Entry>& entries) {
  if (std::none_of(entries.begin(), entries.end(), [](const Entry& e) { return e.tainted; })) return;
  rewrite(project_dir, [&](Record& record) {
    for (const Entry& e : entries) {
      if (!e.tainted) continue;
      Entry raised = e;
      raised.raised = ++record.sequence;
      const auto it = find(record, e.key);
      if (it == record.entries.end()) {
        record.entries.push_back(std::move(raised));
      } else {
        raised.keeps_rows = raised.keeps_rows || it->keeps_rows;
        *it = std::move(raised);
      }
    }
    return true;
  });
}

void settle(const std::string& project_dir, const std::vector<Entry>& entries, long long since) {
  if (entries.empty()) return;
  rewrite(project_dir, [&](Record& record) {
    for (const Entry& e : entries) {
      const auto it = find(record, e.key);
      if (e.tainted) {
        Entry raised = e;
        raised.raised = ++record.sequence;
        if (it == record.entries.end()) {
          record.entries.push_back(std::move(raised));
        } else {
          raised.keeps_rows = raised.keeps_rows || it->keeps_rows;
          *it = std::move(raised);
        }
        continue;
      }
      if (it == record.entries.end()) {
        Entry clean = e;
        clean.raised = 0;
        record.entries.push_back(std::move(clean));
        continue;
      }
      // A change beside this one tainted it after this one began; or its rows are kept from a
      // build that was tainted: it stays so.
      if (it->tainted && (it->raised > since || e.keeps_rows)) continue;
      it->tainted = false;
      it->origin.clear();
      it->what.clear();
      it->name_hidden = e.name_hidden;
      it->keeps_rows = e.keeps_rows;
    }
    return true;
  });
}

void forget(const std::string& project_dir, const std::vector<Key>& keys, long long since) {
  if (keys.empty() || !paths::lexists(record_path(project_dir))) return;
  rewrite(project_dir, [&](Record& record) {
    const std::size_t before = record.entries.size();
    std::erase_if(record.entries, [&](const Entry& e) {
      return e.raised <= since && std::any_of(keys.begin(), keys.end(), [&](const Key& k) { return same(e.key, k); });
    });
    return record.entries.size() != before;
  });
}

std::size_t record_built(const BuiltRun& run, const Value& run_results, const Value& manifest,
                         const std::function<std::optional<std::string>(const std::string& schema)>& identity) {
  std::set<std::string> built;
  for (const Value& result : member(run_results, "results"))
    if (value_text(member(result, "status")) == "success") built.insert(value_text(member(result, "unique_id")));
  if (built.empty()) return 0;
  std::map<std::string, std::string> landed;  // schema -> identity
  const auto landed_in = [&](const std::string& schema) {
    auto it = landed.find(schema);
    if (it == landed.end()) {
      std::optional<std::string> where;
      try {
        where = identity(schema);
      } catch (const std::exception& e) {
        log::get("qel.utils.taint")->debug("where {} lands could not be told: {}", schema, e.what());
      }
      it = landed.emplace(schema, where.value_or("")).first;
    }
    return it->second;
  };
  const std::vector<Entry> before = read(run.project_dir);
  // What the record keeps of a node not built now: the taint of what this run's nodes read.
  const auto recorded = [&](const Node& n) -> std::optional<Verdict> {
    if (built.count(n.unique_id) != 0) return std::nullopt;
    for (const Entry& e : before)
      if (e.tainted && matches(e, landed_in(n.schema), n.schema, n.identifier)) return Verdict{e.origin, e.what};
    return std::nullopt;
  };
  std::map<std::string, Judged> judged;
  std::optional<std::string> unjudged = run.unjudged;
  secrets::ValueMask masks;
  if (!unjudged) {
    try {
      masks = Judge::masks_of(run.project_dir, run.profiles_dir);
      const Judge judge(run.project_dir, run.profiles_dir, masks, run.engine);
      judged = judge.judge(manifest, recorded);
      if (run.bound_reads) follow_reads(run, manifest, built, before, landed_in, judged);
    } catch (const std::exception& e) {
      unjudged = std::string("qel could not judge it: ") + e.what();
    }
  }
  std::vector<Entry> entries;
  for (const Node& n : manifest_nodes(manifest)) {
    if (!n.relation || built.count(n.unique_id) == 0) continue;
    Entry e;
    e.key = {landed_in(n.schema), n.schema, n.identifier};
    // A full refresh makes an incremental model whole again; a snapshot keeps its history.
    e.keeps_rows = n.keeps_rows && (n.resource_type == "snapshot" || !run.full_refresh);
    const auto it = judged.find(n.unique_id);
    const bool known = it != judged.end();
    e.name_hidden = known && it->second.name_hidden;
    if (e.name_hidden) e.key = {e.key.landed_in, hidden_form(e.key.schema), hidden_form(e.key.name)};
    if (!known) {
      e.tainted = true;
      e.origin = n.shown();
      e.what = unjudged.value_or("taint could not be judged");
    } else if (it->second.taint) {
      e.tainted = true;
      e.origin = it->second.taint->origin;
      e.what = it->second.taint->what;
    }
    // What the record says is masked: it never holds a value it guards.
    e.origin = secrets::mask_secrets(e.origin, masks);
    e.what = secrets::mask_secrets(e.what, masks);
    entries.push_back(std::move(e));
  }
  settle(run.project_dir, entries, run.since);
  return entries.size();
}

}  // namespace qel::utils::taint
