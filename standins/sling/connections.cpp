#include "connections.hpp"

#include <cstdlib>
#include <set>
#include <tuple>
#include <utility>

#include "console.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"
#include "qel/core/value.hpp"

namespace sling_standin {

namespace {

namespace text = qel::text;
namespace paths = qel::paths;

// libpq keywords that may travel in a postgres URL's query; anything else is dropped (libpq
// refuses unknown keywords), except `role`, which is applied after connecting.
const std::set<std::string> PG_KEYWORDS = {
    "sslmode",        "sslcert",         "sslkey",           "sslrootcert", "sslcrl",
    "sslpassword",    "connect_timeout", "application_name", "options",     "target_session_attrs",
    "keepalives",     "keepalives_idle", "client_encoding",  "gssencmode",  "channel_binding",
    "sslcompression", "sslsni",          "requirepeer",      "krbsrvname",  "service",
};

std::string first_of(const qel::Value& obj, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    if (obj.contains(k)) {
      std::string s = qel::value_text(obj[k]);
      if (!s.empty()) return s;
    }
  }
  return "";
}

// The file of a duckdb:// or sqlite:// URL, read the way the transfer layer reads it: the query
// dropped, percent-escapes decoded, any run of leading slashes made one.
std::string url_file_path(std::string rest) {
  auto q = rest.find('?');
  if (q != std::string::npos) rest.resize(q);
  rest = text::percent_decode(rest);
  std::string bare = rest;
  while (!bare.empty() && bare[0] == '/') bare.erase(0, 1);
  if (text::starts_with(bare, ":memory:")) return ":memory:";
  while (text::starts_with(rest, "//")) rest.erase(0, 1);
  return rest;
}

std::string absolute_file(const std::string& p) {
  if (p.empty() || p == ":memory:") return p;
  return paths::abspath(paths::expand_home(p));
}

// The parts of `s` before and after the separator at `at`, which is left out. With no separator
// the whole of `s` is the first part, or the second when `whole_second`.
std::pair<std::string, std::string> cut_at(const std::string& s, std::size_t at, bool whole_second = false) {
  if (at == std::string::npos) {
    if (whole_second) return {"", s};
    return {s, ""};
  }
  return {s.substr(0, at), s.substr(at + 1)};
}

// A libpq keyword and its value, unless the value is empty.
void add_param(Conn& c, const std::string& k, const std::string& v) {
  if (!v.empty()) c.pg_params.emplace_back(k, v);
}

void parse_pg_url(Conn& c, const std::string& rest) {
  const auto [authority, path_query] = cut_at(rest, rest.find('/'));
  const auto [dbpath, query] = cut_at(path_query, path_query.find('?'));
  const auto [userinfo, hostport] = cut_at(authority, authority.rfind('@'), true);
  const auto [user, password] = cut_at(userinfo, userinfo.find(':'));
  std::string host = hostport, port;
  if (!hostport.empty() && hostport[0] == '[') {
    auto close = hostport.find(']');
    host = hostport.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < hostport.size() && hostport[close + 1] == ':')
      port = hostport.substr(close + 2);
  } else {
    std::tie(host, port) = cut_at(hostport, hostport.rfind(':'));
  }
  add_param(c, "host", text::percent_decode(host));
  add_param(c, "port", port);
  add_param(c, "user", text::percent_decode(user));
  add_param(c, "password", text::percent_decode(password));
  add_param(c, "dbname", text::percent_decode(dbpath));
  bool has_timeout = false;
  if (!query.empty()) {
    for (const auto& pair : text::split(query, "&")) {
      if (pair.empty()) continue;
      auto eq = pair.find('=');
      std::string k = text::percent_decode(pair.substr(0, eq), true);
      std::string v = eq == std::string::npos ? "" : text::percent_decode(pair.substr(eq + 1), true);
      if (k == "role") {
        c.pg_role = v;
      } else if (PG_KEYWORDS.count(k)) {
        if (k == "connect_timeout") has_timeout = true;
        add_param(c, k, v);
      } else {
        debug("postgres connection option '" + k + "' is not used here");
      }
    }
  }
  // A host that swallows packets must not hold a run for ever.
  if (!has_timeout) add_param(c, "connect_timeout", "10");
}

void parse_pg_json(Conn& c, const qel::Value& o) {
  add_param(c, "host", first_of(o, {"host"}));
  add_param(c, "port", first_of(o, {"port"}));
  add_param(c, "user", first_of(o, {"user", "username"}));
  add_param(c, "password", first_of(o, {"password"}));
  add_param(c, "dbname", first_of(o, {"database", "dbname"}));
  add_param(c, "sslmode", first_of(o, {"sslmode"}));
  std::string timeout = first_of(o, {"connect_timeout"});
  add_param(c, "connect_timeout", timeout.empty() ? "10" : timeout);
  c.pg_role = first_of(o, {"role"});
}

}  // namespace

std::string local_path(const std::string& text_in, const std::string& base) {
  std::string p = text_in;
  if (text::starts_with(text::ascii_lower(p.substr(0, 7)), "file://")) p = p.substr(7);
  p = paths::expand_home(p);
  if (!p.empty() && p[0] != '/') p = paths::join(base.empty() ? paths::abspath(".") : base, p);
  if (p.empty()) p = base.empty() ? paths::abspath(".") : base;
  bool trailing = p.size() > 1 && p.back() == '/';
  p = paths::normpath(p);
  if (trailing && p != "/") p += '/';
  return p;
}

Conn parse_connection(const std::string& name, const std::string& raw) {
  Conn c;
  c.name = name;
  std::string t = text::strip(raw);
  if (t.empty()) throw Failure("could not find connection " + name);
  if (t[0] == '{') {
    qel::Value o;
    try {
      o = qel::parse_json(t);
    } catch (const std::exception&) {
      throw Failure("could not parse connection " + name + ": its text is not a JSON object");
    }
    if (!o.is_object()) throw Failure("could not parse connection " + name + ": its text is not a JSON object");
    std::string type = text::ascii_lower(text::strip(o.contains("type") ? qel::value_text(o["type"]) : ""));
    if (type == "sqlite" || type == "sqlite3") {
      c.kind = Kind::Sqlite;
      c.engine = "sqlite";
      c.path = absolute_file(first_of(o, {"instance", "path", "database"}));
      if (c.path.empty()) throw Failure("could not connect to sqlite (" + name + "): no database file given");
    } else if (type == "duckdb") {
      c.kind = Kind::DuckDb;
      c.engine = "duckdb";
      std::string p = first_of(o, {"instance", "path", "database"});
      c.path = p.empty() ? ":memory:" : absolute_file(p);
    } else if (type == "postgres" || type == "postgresql") {
      c.kind = Kind::Postgres;
      c.engine = "postgres";
      parse_pg_json(c, o);
    } else if (type == "file" || type == "local" || type == "filesystem") {
      c.kind = Kind::Files;
      c.engine = "file";
      c.path = local_path(first_of(o, {"path", "url"}));
    } else {
      c.kind = Kind::Unsupported;
      c.engine = type.empty() ? "unknown" : type;
    }
    return c;
  }
  auto sep = t.find("://");
  if (sep == std::string::npos) throw Failure("could not find connection " + name + ": unknown connection type");
  std::string scheme = text::ascii_lower(t.substr(0, sep));
  std::string rest = t.substr(sep + 3);
  if (scheme == "duckdb") {
    c.kind = Kind::DuckDb;
    c.engine = "duckdb";
    c.path = absolute_file(url_file_path(rest));
    if (c.path.empty()) c.path = ":memory:";
  } else if (scheme == "sqlite" || scheme == "sqlite3") {
    c.kind = Kind::Sqlite;
    c.engine = "sqlite";
    c.path = absolute_file(url_file_path(rest));
    if (c.path.empty() || c.path == ":memory:")
      throw Failure("could not connect to sqlite (" + name + "): no database file given");
  } else if (scheme == "postgres" || scheme == "postgresql") {
    c.kind = Kind::Postgres;
    c.engine = "postgres";
    parse_pg_url(c, rest);
  } else if (scheme == "file") {
    c.kind = Kind::Files;
    c.engine = "file";
    c.path = local_path(t);
  } else {
    c.kind = Kind::Unsupported;
    c.engine = scheme.empty() ? "unknown" : scheme;
  }
  return c;
}

Conn resolve_connection(const std::string& var) {
  const char* v = std::getenv(var.c_str());
  if (!v || !*v) throw Failure("could not find connection " + var + " (no such environment variable is set)");
  return parse_connection(var, v);
}

void unreachable(const Conn& conn) {
  throw Failure(std::vector<std::string>{
      "execution failed", "could not connect to " + conn.engine + " (" + conn.name +
                              "): this transfer tool reaches DuckDB, SQLite, PostgreSQL and local files only"});
}

}  // namespace sling_standin
