#include "qel/core/secrets.hpp"

#include <set>
#include <vector>

#include "qel/core/regex.hpp"
#include "qel/core/text.hpp"

namespace qel::secrets {

namespace {

// Members and query keys whose values are credentials, compared lower-cased.
const std::set<std::string>& _secret_keys() {
  static const std::set<std::string> keys{
      "password",          "passwd",           "pwd",           "token",
      "private_key",       "private_key_passphrase", "passphrase", "key_body",
      "keyfile_json",      "secret_access_key", "aws_secret_access_key", "session_token",
      "aws_session_token", "client_secret",    "conn_str",      "connection_string",
      "sas_svc_url",       "sas_url",          "sas_token",     "motherduck_token"};
  return keys;
}

// A key of free text whose value is hidden: a listed key, or any key that names a password or a
// secret ("PGPASSWORD", "db_password", "api_secret").
bool _secret_like(std::string_view key) {
  if (is_secret_key(key)) return true;
  const std::string low = text::ascii_lower(key);
  return low.find("password") != std::string::npos || low.find("passwd") != std::string::npos ||
         low.find("secret") != std::string::npos;
}

}  // namespace

bool is_secret_key(std::string_view key) { return _secret_keys().count(text::ascii_lower(key)) > 0; }

std::string mask_url(const std::string& url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string::npos) return url;
  const std::size_t auth_start = sep + 3;
  std::size_t auth_end = url.find_first_of("/?#", auth_start);
  if (auth_end == std::string::npos) auth_end = url.size();
  std::string out = url.substr(0, auth_start);
  std::string authority = url.substr(auth_start, auth_end - auth_start);
  const std::size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    const std::size_t colon = authority.find(':');
    if (colon < at) {
      authority = authority.substr(0, colon + 1) + std::string(MASK) + authority.substr(at);
    }
  }
  out += authority;

  std::string rest = url.substr(auth_end);
  const std::size_t q = rest.find('?');
  if (q == std::string::npos) return out + rest;
  std::size_t q_end = rest.find('#', q);
  if (q_end == std::string::npos) q_end = rest.size();
  out += rest.substr(0, q + 1);
  std::vector<std::string> pairs = text::split(rest.substr(q + 1, q_end - q - 1), "&");
  for (std::string& pair : pairs) {
    const std::size_t eq = pair.find('=');
    const std::string key = pair.substr(0, eq);
    if (eq != std::string::npos && is_secret_key(text::percent_decode(key, true))) {
      pair = key + "=" + std::string(MASK);
    }
  }
  return out + text::join(pairs, "&") + rest.substr(q_end);
}

std::string mask_secrets(std::string_view input) {
  // The password of a URL's user information: everything between the first ":" after the scheme
  // and the "@" that ends the user information. Each pattern starts only where a word starts, so
  // a long run of letters is scanned once, not once per position.
  static const Regex url_userinfo(R"re((?<![A-Za-z0-9+.\-])([A-Za-z][A-Za-z0-9+.\-]*://[^\s/@:]*):[^\s@]*@)re");
  // "key": "value" members of JSON text.
  static const Regex json_member(R"re("((?:[^"\\]|\\.)*)"(\s*:\s*)"(?:[^"\\]|\\.)*")re");
  // key=value pairs of keyword strings, URL queries and command lines.
  static const Regex pair(R"re((?<![\w.\-])([A-Za-z_][\w.\-]*)(\s*=\s*)('[^']*'|"[^"]*"|[^\s&;,'"]+))re");

  const std::string mask(MASK);
  std::string out = url_userinfo.sub(R"(\1:****@)", input);
  out = json_member.sub(
      [&](const Regex::Match& m) {
        if (!_secret_like(m.str(1))) return m.str(0);
        return "\"" + m.str(1) + "\"" + m.str(2) + "\"" + mask + "\"";
      },
      out);
  out = pair.sub(
      [&](const Regex::Match& m) {
        if (!_secret_like(m.str(1))) return m.str(0);
        const std::string value = m.str(3);
        const char first = value.empty() ? '\0' : value.front();
        if (first == '\'' || first == '"') return m.str(1) + m.str(2) + first + mask + first;
        return m.str(1) + m.str(2) + mask;
      },
      out);
  return out;
}

}  // namespace qel::secrets
