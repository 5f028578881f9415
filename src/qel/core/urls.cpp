#include "qel/core/urls.hpp"

#include "qel/core/text.hpp"
#include "qel/core/value.hpp"

namespace qel::urls {

namespace {

bool _scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool _uses_netloc(std::string_view scheme) {
  for (std::string_view s : {"",        "ftp",   "http",  "gopher", "nntp",     "telnet", "imap",  "wais",  "file",
                             "mms",     "https", "shttp", "snews",  "prospero", "rtsp",   "rtspu", "rsync", "svn",
                             "svn+ssh", "sftp",  "nfs",   "git",    "git+ssh",  "ws",     "wss"})
    if (scheme == s) return true;
  return false;
}

// The host and port part of a netloc, without user information.
std::string_view _hostinfo(std::string_view netloc) {
  const std::size_t at = netloc.rfind('@');
  return at == std::string_view::npos ? netloc : netloc.substr(at + 1);
}

// (host, port text) as written.
std::pair<std::string_view, std::string_view> _host_and_port(std::string_view netloc) {
  const std::string_view info = _hostinfo(netloc);
  if (const std::size_t open = info.find('['); open != std::string_view::npos) {
    const std::string_view bracketed = info.substr(open + 1);
    const std::size_t close = bracketed.find(']');
    if (close == std::string_view::npos) return {bracketed, {}};
    const std::string_view after = bracketed.substr(close + 1);
    const std::size_t colon = after.find(':');
    return {bracketed.substr(0, close), colon == std::string_view::npos ? std::string_view{} : after.substr(colon + 1)};
  }
  const std::size_t colon = info.find(':');
  if (colon == std::string_view::npos) return {info, {}};
  return {info.substr(0, colon), info.substr(colon + 1)};
}

}  // namespace

SplitUrl split_url(std::string_view raw) {
  std::size_t lead = 0;
  while (lead < raw.size() && static_cast<unsigned char>(raw[lead]) <= 0x20) ++lead;
  std::string url;
  url.reserve(raw.size() - lead);
  for (char c : raw.substr(lead))
    if (c != '\t' && c != '\r' && c != '\n') url += c;

  SplitUrl parts;
  std::string_view rest = url;
  const std::size_t colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0 &&
      ((rest[0] >= 'a' && rest[0] <= 'z') || (rest[0] >= 'A' && rest[0] <= 'Z'))) {
    bool valid = true;
    for (std::size_t i = 0; i < colon; ++i) valid = valid && _scheme_char(rest[i]);
    if (valid) {
      parts.scheme = text::ascii_lower(rest.substr(0, colon));
      rest.remove_prefix(colon + 1);
    }
  }
  if (rest.substr(0, 2) == "//") {
    const std::size_t end = rest.find_first_of("/?#", 2);
    parts.netloc = std::string(rest.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    parts.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    parts.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  parts.path = std::string(rest);
  return parts;
}

std::string unsplit_url(const SplitUrl& p) {
  std::string url = p.path;
  if (!p.netloc.empty() || (!p.scheme.empty() && _uses_netloc(p.scheme) && url.substr(0, 2) != "//")) {
    if (!url.empty() && url[0] != '/') url.insert(0, "/");
    url.insert(0, "//" + p.netloc);
  }
  if (!p.scheme.empty()) url.insert(0, p.scheme + ":");
  if (!p.query.empty()) url += "?" + p.query;
  if (!p.fragment.empty()) url += "#" + p.fragment;
  return url;
}

std::string connection_engine(std::string_view connection) {
  const std::string s = text::strip(connection);
  if (text::starts_with(s, "{")) {
    Value obj;
    try {
      obj = parse_json(s);
    } catch (const std::exception&) {
      return {};  // unreadable JSON names no engine; the caller's own use of the text reports it
    }
    const Value type = member(obj, "type");
    if (!type.is_string() || is_big_integer(type)) return {};
    return text::lower(text::strip(type.get<std::string>()));
  }
  const SplitUrl parts = split_url(s);
  if (parts.scheme.empty() || s.compare(parts.scheme.size(), 3, "://") != 0) return {};
  return parts.scheme;
}

bool brackets_balanced(std::string_view netloc) {
  const bool open = netloc.find('[') != std::string_view::npos;
  const bool close = netloc.find(']') != std::string_view::npos;
  return open == close;
}

std::optional<std::string> hostname(std::string_view netloc) {
  const auto [host, port_text] = _host_and_port(netloc);
  if (host.empty()) return std::nullopt;
  return text::ascii_lower(host);
}

std::optional<int> port(std::string_view netloc) {
  const std::string_view text = _host_and_port(netloc).second;
  if (text.empty() || text.size() > 5) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return std::nullopt;
  return value;
}

}  // namespace qel::urls
