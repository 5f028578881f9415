#include "qel/federation/staging.hpp"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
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
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/secrets.hpp"
#include "qel/core/text.hpp"
#include "qel/core/timefmt.hpp"
#include "qel/federation/dialects.hpp"
#include "qel/federation/retries.hpp"

namespace qel::federation::staging {

namespace {

std::shared_ptr<spdlog::logger> logger() { return qel::log::get("qel.federation.staging"); }

// ---- SHA-256 (FIPS 180-4), for fingerprints that must not reveal the string ------------------

std::string _sha256_hex(std::string_view data) {
  static constexpr std::array<std::uint32_t, 64> k = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
      0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
      0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
      0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
      0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
      0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
      0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
  std::array<std::uint32_t, 8> h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  auto rotr = [](std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };

  std::string msg(data);
  const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
  msg += static_cast<char>(0x80);
  while (msg.size() % 64 != 56) msg += '\0';
  for (int i = 7; i >= 0; --i) msg += static_cast<char>((bits >> (i * 8)) & 0xff);

  for (std::size_t off = 0; off < msg.size(); off += 64) {
    std::array<std::uint32_t, 64> w{};
    for (int i = 0; i < 16; ++i) {
      for (int b = 0; b < 4; ++b) {
        w[i] = (w[i] << 8) | static_cast<unsigned char>(msg[off + static_cast<std::size_t>(i * 4 + b)]);
      }
    }
    for (int i = 16; i < 64; ++i) {
      const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    auto [a, b, c, d, e, f, g, hh] = h;
    for (int i = 0; i < 64; ++i) {
      const std::uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
  }
  std::string out;
  for (std::uint32_t v : h) out += fmt::format("{:08x}", v);
  return out;
}

std::string _random_hex(std::size_t digits) {
  static std::mutex mutex;
  static std::random_device device;
  std::string out;
  std::lock_guard lock(mutex);
  while (out.size() < digits) out += fmt::format("{:08x}", device());
  return out.substr(0, digits);
}

// ---- owners of intents -----------------------------------------------------------------------

std::string _host() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// The start time of a process in clock ticks since boot (field 22 of /proc/<pid>/stat), so that a
// process id that was reused is not taken for the owner; 0 when it cannot be read.
long long _process_start(long long pid) {
  auto stat = files::try_read_text("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return 0;
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return 0;
  const std::vector<std::string> fields = text::split_ws(stat->substr(close + 1));
  // fields[0] is field 3 (the state), so field 22 is fields[19].
  if (fields.size() < 20) return 0;
  try {
    return std::stoll(fields[19]);
  } catch (const std::exception&) {
    return 0;
  }
}

// Whether the process that wrote the intent is gone. An intent of another host, or one that
// names no owner, cannot be judged here and counts as alive.
bool _owner_dead(const Value& intent) {
  if (!intent.contains("owner") || !intent["owner"].is_number_integer()) return false;
  const std::string host = intent.value("host", std::string());
  if (host != _host()) return false;
  const long long pid = intent["owner"].get<long long>();
  if (pid <= 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return errno == ESRCH;
  const long long recorded = intent.contains("owner_started") && intent["owner_started"].is_number_integer()
                                 ? intent["owner_started"].get<long long>()
                                 : 0;
  const long long current = _process_start(pid);
  return recorded != 0 && current != 0 && recorded != current;
}

std::string _journal_dir(const std::string& project_dir) {
  return paths::join(project_dir.empty() ? std::string(".") : project_dir, ".qel", "staging");
}

// ---- roots -----------------------------------------------------------------------------------

std::mutex g_roots_mutex;
std::set<std::tuple<std::string, std::string, std::string>> g_roots;  // (url, engine, root)

std::mutex g_said_mutex;
std::set<std::string> g_said;

std::string _root_kind(const std::string& engine) {
  if (engine == "snowflake") return "STAGE";
  if (engine == "databricks") return "VOLUME";
  return {};
}

}  // namespace

std::string connection_type_of(const std::string& connection_url) {
  const std::string s = text::strip(connection_url);
  if (text::starts_with(s, "{")) {
    try {
      const Value obj = parse_json(s);
      if (obj.is_object() && obj.contains("type") && obj["type"].is_string()) {
        return retries::canonical_engine(text::strip(obj["type"].get<std::string>()));
      }
    } catch (const std::exception&) {
    }
    return {};
  }
  const std::size_t sep = s.find("://");
  if (sep == std::string::npos) return {};
  return retries::canonical_engine(text::strip(s.substr(0, sep)));
}

std::string connection_fingerprint(const std::string& connection_url) {
  // The password is masked before hashing: a hash of a short password is a guessable copy of it.
  return _sha256_hex(secrets::mask_secrets(connection_url));
}

namespace {

// Offsets of the dots that separate the parts of a relation name: those outside "...", `...` and
// [...] quotes.
std::vector<std::size_t> _dots_outside_quotes(const std::string& relation) {
  std::vector<std::size_t> dots;
  char quote = 0;
  for (std::size_t i = 0; i < relation.size(); ++i) {
    const char c = relation[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '`') {
      quote = c;
    } else if (c == '[') {
      quote = ']';
    } else if (c == '.') {
      dots.push_back(i);
    }
  }
  return dots;
}

}  // namespace

std::string staging_object_for(const std::string& target_object) {
  const std::string name = std::string(STAGING_PREFIX) + _random_hex(16);
  // The qualifiers end at the last dot that is outside quotes.
  const auto dots = _dots_outside_quotes(target_object);
  const std::size_t last_dot = dots.empty() ? std::string::npos : dots.back();
  if (last_dot == std::string::npos) return name;
  return target_object.substr(0, last_dot + 1) + name;
}

std::string record(const std::string& project_dir, const std::string& staging_object,
                   const std::string& target_object, const std::string& connection_url) {
  const std::string dir = _journal_dir(project_dir);
  Value intent = Value::object();
  intent["staging_object"] = staging_object;
  intent["target_object"] = target_object;
  intent["owner"] = static_cast<long long>(::getpid());
  intent["host"] = _host();
  intent["owner_started"] = _process_start(::getpid());
  intent["started_at"] = timefmt::now();
  intent["engine"] = connection_type_of(connection_url);
  intent["fingerprint"] = connection_fingerprint(connection_url);
  const std::string path = paths::join(
      dir, fmt::format("{}-{}.json", static_cast<long long>(timefmt::now() * 1000), _random_hex(12)));
  try {
    paths::make_dirs(dir);
    files::write_atomic(path, json_text(intent) + "\n", 0600);
  } catch (const Error& e) {
    throw Error(fmt::format("cannot journal the staging intent of {}: {}", target_object, e.what()));
  }
  return path;
}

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
  std::vector<std::string> intents;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".json") intents.push_back(it->path().string());
  }
  int collected = 0;
  for (const std::string& path : intents) {
    auto content = files::try_read_text(path);
    if (!content) continue;
    Value intent;
    try {
      intent = parse_json(*content);
    } catch (const std::exception&) {
      continue;
    }
    if (!intent.is_object() || intent.value("fingerprint", std::string()) != fingerprint) continue;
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
    if (!ok && !(oracle && detail.find("ORA-00942") != std::string::npos)) {
      logger()->debug("staging table {} not dropped: {}", object, detail);
      continue;
    }
    try {
      complete(path);
      ++collected;
    } catch (const Error& e) {
      logger()->debug("{}", e.what());
    }
  }
  return collected;
}

bool say_once(const std::string& key, const std::string& message, const Log& log) {
  {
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

bool stages_into_temp_table(const std::string& engine) {
  static const std::set<std::string> engines{
      "postgres", "redshift", "duckdb",  "motherduck", "sqlserver", "oracle", "fabric", "clickhouse",
      "sqlite",   "trino",    "athena",  "mysql",      "mysql5",    "mariadb", "starrocks", "bigquery"};
  return engines.count(engine) > 0;
}

std::string staging_root_for(const std::string& target_object, const std::string& /*connection_url*/) {
  const auto parts = dialects::split_relation(target_object);
  if (!parts || parts->size() != 3) return {};
  // The catalog and schema as written (quotes kept), then the root's own name.
  const auto dots = _dots_outside_quotes(target_object);
  const std::size_t second_dot = dots.size() >= 2 ? dots[1] : target_object.size();
  return target_object.substr(0, second_dot) + ".qel_root_" + _random_hex(16);
}

std::pair<bool, std::string> create_root(const Runner& runner, const std::string& engine,
                                         const std::string& root) {
  const std::string kind = _root_kind(engine);
  if (kind.empty()) return {false, "no external staging area on " + (engine.empty() ? std::string("this engine") : engine)};
  const auto quoted = dialects::quote_relation(engine, root);
  if (!quoted) return {false, "the root name " + root + " cannot be quoted"};
  return runner("CREATE " + kind + " IF NOT EXISTS " + *quoted);
}

std::pair<bool, std::string> drop_root(const Runner& runner, const std::string& engine,
                                       const std::string& root) {
  const std::string kind = _root_kind(engine);
  if (kind.empty()) return {false, "no external staging area on " + (engine.empty() ? std::string("this engine") : engine)};
  const auto quoted = dialects::quote_relation(engine, root);
  if (!quoted) return {false, "the root name " + root + " cannot be quoted"};
  return runner("DROP " + kind + " IF EXISTS " + *quoted);
}

void register_root(const std::string& connection_url, const std::string& engine, const std::string& root) {
  std::lock_guard lock(g_roots_mutex);
  g_roots.emplace(connection_url, engine, root);
}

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
    const std::string key = text::percent_decode(pair.substr(0, pair.find('=')), true);
    if (text::ascii_lower(key) != property) pairs.push_back(pair);
  }
  pairs.push_back(property + "=" + text::percent_encode(root, ""));
  return base + "?" + text::join(pairs, "&") + fragment;
}

int drop_active_roots(const std::function<Runner(const std::string& connection_url)>& dropper) {
  std::vector<std::tuple<std::string, std::string, std::string>> roots;
  {
    std::lock_guard lock(g_roots_mutex);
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
      unregister_root(url, engine, root);
      ++dropped;
    } catch (const std::exception& e) {
      logger()->debug("staging root {} not dropped: {}", root, e.what());
    }
  }
  return dropped;
}

}  // namespace qel::federation::staging
