#include "qel/core/secrets.hpp"

#include <vector>

#include "qel/core/regex.hpp"
#include "qel/core/text.hpp"

namespace qel::secrets {

namespace {

// The only spot where a key's text is compared: ASCII lower-casing, then the one list.
bool _listed(const std::string& low) {
  for (std::string_view k : SECRET_KEYS) {
    if (k == low) return true;
  }
  return false;
}

}  // namespace

bool is_secret_key(std::string_view key) { return _listed(text::ascii_lower(key)); }

bool is_secret_like(std::string_view key) {
  const std::string low = text::ascii_lower(key);
  return _listed(low) || low.find("password") != std::string::npos ||
         low.find("passwd") != std::string::npos || low.find("secret") != std::string::npos;
}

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
  // and the last "@" before the host. A raw "@" inside the password is allowed; a later "@" past
  // the first "/", "?" or "#" (a path, a mail address further on) is not taken. Each pattern
  // starts only where a word starts, so a long run of letters is scanned once, not once per
  // position.
  static const Regex url_userinfo(
      R"re((?<![A-Za-z0-9+.\-])([A-Za-z][A-Za-z0-9+.\-]*://[^\s/@:]*):[^\s@]*+(?:@[^\s@/?#]*+(?=@))*+@)re");
  // A private-key block of PEM text, its body masked up to its END line (or the end of the text).
  static const Regex pem_block(
      R"re((-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----)(?:(?!-----END )[\s\S])*+(-----END [A-Z0-9 ]*PRIVATE KEY-----)?)re");
  // An HTTP bearer token (tokens are long; a short word after "bearer" in prose is left alone).
  static const Regex bearer(R"re((?<![\w.\-])(Bearer)(\s+)[A-Za-z0-9\-._~+/]{8,}=*)re", Regex::IGNORECASE);
  // "key": "value" members of JSON text.
  static const Regex json_member(R"re("((?:[^"\\]|\\.)*)"(\s*:\s*)"(?:[^"\\]|\\.)*")re");
  // key=value pairs of keyword strings, URL queries and command lines.
  static const Regex pair(R"re((?<![\w.\-])([A-Za-z_][\w.\-]*)(\s*=\s*)('[^']*'|"[^"]*"|[^\s&;,'"]+))re");

  const std::string mask(MASK);
  std::string out = pem_block.sub(R"(\1****\2)", input);
  out = url_userinfo.sub(R"(\1:****@)", out);
  out = bearer.sub(R"(\1\2****)", out);
  out = json_member.sub(
      [&](const Regex::Match& m) {
        if (!is_secret_like(m.str(1))) return m.str(0);
        return "\"" + m.str(1) + "\"" + m.str(2) + "\"" + mask + "\"";
      },
      out);
  out = pair.sub(
      [&](const Regex::Match& m) {
        if (!is_secret_like(m.str(1))) return m.str(0);
        const std::string value = m.str(3);
        const char first = value.empty() ? '\0' : value.front();
        if (first == '\'' || first == '"') return m.str(1) + m.str(2) + first + mask + first;
        return m.str(1) + m.str(2) + mask;
      },
      out);
  return out;
}

}  // namespace qel::secrets
