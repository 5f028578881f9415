/*
 * Names the temporary places a load goes through and makes sure they can be removed after a crash
 * or an interrupt. For staging tables, record writes a JSON intent under .qel/staging, complete
 * deletes it, and sweep drops the tables whose recording process has ended. For Snowflake stages
 * and Databricks volumes, the roots in use are kept in a set in memory, which drop_active_roots
 * empties as far as the drops succeed. The intents outlive the process; the set of roots does not.
 */
#include "qel/federation/staging.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "qel/core/errors.hpp"
#include "qel/core/files.hpp"
#include "qel/core/hash.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/secrets.hpp"
#include "qel/core/text.hpp"
#include "qel/core/timefmt.hpp"
#include "qel/core/urls.hpp"
#include "qel/federation/dialects.hpp"
#include "qel/federation/retries.hpp"
#include "qel/utils/intents.hpp"

namespace qel::federation::staging {

namespace {

std::shared_ptr<spdlog::logger> logger() { return qel::log::get("qel.federation.staging"); }

// Each draw of the device gives 32 bits, written as eight hex digits, so 12 digits take two draws
// and the surplus four are cut off. The lock is needed because all threads share the one device.
std::string _random_hex(std::size_t digits) {
  static std::mutex mutex;
  static std::random_device device;
  std::string out;
  std::lock_guard lock(mutex);
  while (out.size() < digits) out += fmt::format("{:08x}", device());
  return out.substr(0, digits);
}

// ---- owners of intents -----------------------------------------------------------------------

// Whether the process that wrote the intent is gone. An intent of another host, or one that
// names no owner, cannot be judged here and counts as alive.
bool _owner_dead(const Value& intent) {
  const auto owner = utils::intents::owner_of(intent);
  return owner && utils::intents::ended(*owner);
}

std::string _journal_dir(const std::string& project_dir) {
  return paths::join(project_dir.empty() ? std::string(".") : project_dir, ".qel", "staging");
}

// ---- roots -----------------------------------------------------------------------------------

std::mutex g_roots_mutex;
// Guarded by g_roots_mutex. Being a set, it holds a root registered twice only once, so one
// unregister_root removes it.
std::set<std::tuple<std::string, std::string, std::string>> g_roots;  // (url, engine, root)

std::mutex g_said_mutex;
// Keys that say_once has already seen, guarded by g_said_mutex and kept until the process ends.
std::set<std::string> g_said;

// The SQL object type that serves as a root. Empty means the engine has none, which create_root
// and drop_root report as a failure without running a statement.
std::string _root_kind(const std::string& engine) {
  if (engine == "snowflake") return "STAGE";
  if (engine == "databricks") return "VOLUME";
  return {};
}

}  // namespace

std::string connection_type_of(const std::string& connection_url) {
  return retries::canonical_engine(urls::connection_engine(connection_url));
}

// Any difference outside the masked parts gives another fingerprint, so sweep finds an intent only
// through a connection string spelled like the one it was recorded with.
std::string connection_fingerprint(const std::string& connection_url) {
  // The password is masked before hashing: a hash of a short password is a guessable copy of it.
  // The shape mask alone: the fingerprint must not depend on what this process happens to know.
  return qel::hash::sha256_hex(secrets::mask_shapes(connection_url));
}

namespace {

// Offsets of the dots that separate the parts of a relation name: those outside "...", `...` and
// [...] quotes.
std::vector<std::size_t> _dots_outside_quotes(const std::string& relation) {
  // For db."a.b".t the result is {2, 8}: the dot at offset 5 lies inside the quotes and is passed
  // over.
  std::vector<std::size_t> dots;
  char quote = 0;
  for (std::size_t i = 0; i < relation.size(); ++i) {
    const char c = relation[i];
    if (quote) {
      // A doubled quote such as "a""b" closes and reopens at once, so the text after it still
      // counts as quoted.
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '`') {
      quote = c;
    } else if (c == '[') {
      // The closing character is stored, not the opening one, so that the single comparison above
      // ends all three quote styles.
      quote = ']';
    } else if (c == '.') {
      dots.push_back(i);
    }
  }
  return dots;
}

// A staging intent is written whole (a temporary file renamed into place): one that cannot be read
// was damaged afterwards, and no sweep could ever drop what it named.
void _set_aside_damaged(const std::string& path, const std::string& why) {
  utils::intents::set_aside_damaged(path, "staging intent", why,
                                    "A staging table of a load it stood for may be left in the warehouse under a "
                                    "name starting with " +
                                        std::string(STAGING_PREFIX));
}

}  // namespace

// The staging table gets the target's own qualifiers, exactly as written: db.sales.orders becomes
// db.sales. followed by the prefix and 16 random hex digits. An unqualified target gives the bare
// name.
std::string staging_object_for(const std::string& target_object) {
  const std::string name = std::string(STAGING_PREFIX) + _random_hex(16);
  // The qualifiers end at the last dot that is outside quotes.
  const auto dots = _dots_outside_quotes(target_object);
  const std::size_t last_dot = dots.empty() ? std::string::npos : dots.back();
  if (last_dot == std::string::npos) return name;
  return target_object.substr(0, last_dot + 1) + name;
}

// Call this before creating the staging table: a table made without an intent is invisible to
// sweep. The returned path is what complete needs later.
std::string record(const std::string& project_dir, const std::string& staging_object, const std::string& target_object,
                   const std::string& connection_url) {
  const std::string dir = _journal_dir(project_dir);
  Value intent = Value::object();
  intent["staging_object"] = staging_object;
  intent["target_object"] = target_object;
  // These owner fields let a later sweep tell an abandoned load from one still running.
  const utils::intents::Owner owner = utils::intents::this_process();
  intent["owner"] = owner.pid;
  intent["host"] = owner.host;
  intent["owner_started"] = owner.started;
  intent["started_at"] = timefmt::now();
  intent["engine"] = connection_type_of(connection_url);
  // The intent identifies its connection by this hash, so the connection string itself is not
  // written to disk.
  intent["fingerprint"] = connection_fingerprint(connection_url);
  // The random part keeps two intents of the same millisecond apart, and the .json ending is what
  // sweep selects by.
  const std::string path =
      paths::join(dir, fmt::format("{}-{}.json", static_cast<long long>(timefmt::now() * 1000), _random_hex(12)));
  try {
    paths::make_dirs(dir);
    files::write_atomic(path, json_text(intent) + "\n", 0600);
  } catch (const Error& e) {
    throw Error(fmt::format("cannot journal the staging intent of {}: {}", target_object, e.what()));
  }
  return path;
}

// Call this only once the staging table is gone, since the intent is the only record of its name.
// A file that is already missing is no error; other failures throw.
void complete(const std::string& intent) {
  std::error_code ec;
  std::filesystem::remove(intent, ec);
  if (ec) throw Error(fmt::format("cannot remove the staging intent {}: {}", intent, ec.message()));
}

int sweep(const std::string& project_dir, const std::string& connection_url, const Runner& runner,
          const Value& /*stage*/) {
  const std::string dir = _journal_dir(project_dir);
  if (!paths::is_dir(dir)) return 0;
  const std::string fingerprint = connection_fingerprint(connection_url);
  // The paths are gathered before any is handled, because the loop below removes files from the
  // folder being listed. An error while listing ends the listing, and the paths found so far are
  // still handled.
  std::vector<std::string> intents;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".json") intents.push_back(it->path().string());
  }
  int collected = 0;
  for (const std::string& path : intents) {
    auto content = files::try_read_regular_text(path);
    if (!content) continue;
    Value intent;
    try {
      intent = parse_json(*content);
    } catch (const std::exception&) {
      // The parser's words quote the bytes it stopped at, which may be anything.
      _set_aside_damaged(path, "it is not JSON");
      continue;
    }
    if (!intent.is_object()) {
      _set_aside_damaged(path, "it is no JSON object");
      continue;
    }
    // The runner reaches only this connection, so intents of other connections stay for a sweep of
    // their own.
    if (intent.value("fingerprint", std::string()) != fingerprint) continue;
    // A live owner may still be loading into the table.
    if (!_owner_dead(intent)) continue;
    const std::string object = intent.value("staging_object", std::string());
    // Only a table of our own naming is dropped: an intent file edited or planted to name a
    // user's table is left alone.
    const auto parts = dialects::split_relation(object);
    if (!parts || !text::starts_with(parts->back(), STAGING_PREFIX)) {
      logger()->debug("staging intent {} names no staging table; left in place", path);
      continue;
    }
    std::string engine = intent.value("engine", std::string());
    if (engine.empty()) engine = connection_type_of(connection_url);
    const auto quoted = dialects::quote_relation(engine, object);
    if (!quoted) {
      logger()->debug("staging intent {} names no table that can be dropped safely; left in place", path);
      continue;
    }
    // Oracle before 23c has no IF EXISTS; its "does not exist" answer means the table is gone.
    const bool oracle = engine == "oracle";
    const auto [ok, detail] = runner((oracle ? "DROP TABLE " : "DROP TABLE IF EXISTS ") + *quoted);
    // After any other failure the intent stays, so a later sweep tries the drop again.
    if (!ok && !(oracle && detail.find("ORA-00942") != std::string::npos)) {
      logger()->debug("staging table {} not dropped: {}", object, detail);
      continue;
    }
    try {
      // The intent goes only after the drop. If the process dies in between, or the removal fails,
      // the next sweep repeats the drop, which does no harm on a missing table.
      complete(path);
      ++collected;
    } catch (const Error& e) {
      logger()->debug("{}", e.what());
    }
  }
  return collected;
}

// The key alone decides, not the message: a second call with the same key returns false even if
// its text differs. The key counts as said even when no log is given.
bool say_once(const std::string& key, const std::string& message, const Log& log) {
  {
    // The lock ends before the log is called, so the callback may itself use say_once without
    // deadlock.
    std::lock_guard lock(g_said_mutex);
    if (!g_said.insert(key).second) return false;
  }
  if (log) log(message);
  return true;
}

std::string external_staging_property(const std::string& engine) {
  if (engine == "snowflake") return "stage";
  if (engine == "databricks") return "volume";
  return {};
}

// Expects the canonical name: "postgres" is found, "pg" is not. Snowflake and Databricks are
// absent because they stage through a stage or a volume.
bool stages_into_temp_table(const std::string& engine) {
  static const std::set<std::string> engines{"postgres", "redshift",   "duckdb",    "motherduck", "sqlserver", "oracle",
                                             "fabric",   "clickhouse", "sqlite",    "trino",      "athena",    "mysql",
                                             "mysql5",   "mariadb",    "starrocks", "bigquery"};
  return engines.count(engine) > 0;
}

std::string staging_root_for(const std::string& target_object, const std::string& /*connection_url*/) {
  const auto parts = dialects::split_relation(target_object);
  // A root needs both a catalog and a schema, so a name without exactly three parts gives an empty
  // string.
  if (!parts || parts->size() != 3) return {};
  // The catalog and schema as written (quotes kept), then the root's own name.
  const auto dots = _dots_outside_quotes(target_object);
  // For cat.sch.tbl the dots are at 3 and 7, so the first seven characters, cat.sch, are kept.
  const std::size_t second_dot = dots.size() >= 2 ? dots[1] : target_object.size();
  return target_object.substr(0, second_dot) + ".qel_root_" + _random_hex(16);
}

std::pair<bool, std::string> create_root(const Runner& runner, const std::string& engine, const std::string& root) {
  const std::string kind = _root_kind(engine);
  if (kind.empty())
    return {false, "no external staging area on " + (engine.empty() ? std::string("this engine") : engine)};
  const auto quoted = dialects::quote_relation(engine, root);
  if (!quoted) return {false, "the root name " + root + " cannot be quoted"};
  return runner("CREATE " + kind + " IF NOT EXISTS " + *quoted);
}

std::pair<bool, std::string> drop_root(const Runner& runner, const std::string& engine, const std::string& root) {
  const std::string kind = _root_kind(engine);
  if (kind.empty())
    return {false, "no external staging area on " + (engine.empty() ? std::string("this engine") : engine)};
  const auto quoted = dialects::quote_relation(engine, root);
  if (!quoted) return {false, "the root name " + root + " cannot be quoted"};
  // IF EXISTS lets a root be registered before it is created: dropping one that never came to be
  // is not a failure.
  return runner("DROP " + kind + " IF EXISTS " + *quoted);
}

void register_root(const std::string& connection_url, const std::string& engine, const std::string& root) {
  std::lock_guard lock(g_roots_mutex);
  g_roots.emplace(connection_url, engine, root);
}

// All three values must equal those given to register_root; otherwise nothing is removed and the
// root stays active.
void unregister_root(const std::string& connection_url, const std::string& engine, const std::string& root) {
  std::lock_guard lock(g_roots_mutex);
  g_roots.erase({connection_url, engine, root});
}

std::string connection_with_root(const std::string& connection_url, const std::string& engine,
                                 const std::string& root) {
  const std::string property = external_staging_property(engine);
  if (property.empty()) return connection_url;
  const std::string s = text::strip(connection_url);
  if (text::starts_with(s, "{")) {
    Value obj = parse_json(s);
    if (!obj.is_object()) throw Error("the connection string is not a JSON object");
    obj[property] = root;
    return json_text(obj);
  }
  // A URL: replace the property's query value, or add it before any fragment.
  std::string base = connection_url, fragment;
  // The fragment is cut off first, because a question mark after the # belongs to it and does not
  // start a query.
  if (const std::size_t hash = base.find('#'); hash != std::string::npos) {
    fragment = base.substr(hash);
    base.erase(hash);
  }
  std::string query;
  if (const std::size_t q = base.find('?'); q != std::string::npos) {
    query = base.substr(q + 1);
    base.erase(q);
  }
  std::vector<std::string> pairs;
  for (const std::string& pair : text::split(query, "&")) {
    if (pair.empty()) continue;
    // The key is decoded only for the comparison, so Stage= and %73tage= are both recognised as
    // the property, while the pairs that are kept stay as written.
    const std::string key = text::percent_decode(pair.substr(0, pair.find('=')), true);
    if (text::ascii_lower(key) != property) pairs.push_back(pair);
  }
  // Encoding keeps a character such as & inside a quoted root name from splitting the query.
  pairs.push_back(property + "=" + text::percent_encode(root, ""));
  return base + "?" + text::join(pairs, "&") + fragment;
}

int drop_active_roots(const std::function<Runner(const std::string& connection_url)>& dropper) {
  std::vector<std::tuple<std::string, std::string, std::string>> roots;
  {
    std::lock_guard lock(g_roots_mutex);
    // The loop works on a copy because unregister_root takes the same mutex, which is not
    // recursive, and because the drops should not block other threads that register roots.
    roots.assign(g_roots.begin(), g_roots.end());
  }
  int dropped = 0;
  for (const auto& [url, engine, root] : roots) {
    try {
      const auto [ok, detail] = drop_root(dropper(url), engine, root);
      if (!ok) {
        logger()->debug("staging root {} not dropped: {}", root, detail);
        continue;
      }
      // Only a root that was really dropped leaves the set; a failed one remains for another call.
      unregister_root(url, engine, root);
      ++dropped;
    } catch (const std::exception& e) {
      // One connection that throws must not keep the remaining roots from being dropped.
      logger()->debug("staging root {} not dropped: {}", root, e.what());
    }
  }
  return dropped;
}

}  // namespace qel::federation::staging
