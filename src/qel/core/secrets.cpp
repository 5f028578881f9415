#include "qel/core/secrets.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "qel/core/regex.hpp"
#include "qel/core/text.hpp"
#include "qel/core/value.hpp"

extern char** environ;

namespace qel::secrets {

namespace {

// The only spot where a key's text is compared: ASCII lower-casing, then the one list.
bool _listed(const std::string& low) {
  for (std::string_view k : SECRET_KEYS) {
    if (k == low) return true;
  }
  return false;
}

// How much of an unquoted value is the value: closing brackets at its end that it never opened
// close the text around it ("(password: v)" keeps its ")").
std::size_t _value_length(std::string_view v) {
  long opened[3] = {0, 0, 0};
  long closed[3] = {0, 0, 0};
  const auto kind = [](char c, const char* set) -> int {
    const char* at = std::strchr(set, c);
    return c != '\0' && at ? static_cast<int>(at - set) : -1;
  };
  for (const char c : v) {
    if (const int k = kind(c, "([{"); k >= 0) ++opened[k];
    if (const int k = kind(c, ")]}"); k >= 0) ++closed[k];
  }
  std::size_t n = v.size();
  while (n > 1) {
    const int k = kind(v[n - 1], ")]}");
    if (k < 0 || closed[k] <= opened[k]) break;
    --closed[k];
    --n;
  }
  return n;
}

// A credential whose own shape says what it is (is_token_shaped), from its first character to
// its last, wherever it stands: glued to a word before it ("tokenghp_..."), inside a URL's query
// or a longer name. An AWS key id alone keeps its bounds (no capital letter or digit around it),
// since any long run of capitals and digits may hold "AKIA" and sixteen more.
const Regex& _token() {
  static const Regex token(
      R"re(gh[pousr]_[A-Za-z0-9]{30,}|github_pat_[A-Za-z0-9_]{22,}|xox[abeprs]-[A-Za-z0-9\-]{10,})re"
      R"re(|[sr]k_(?:live|test)_[A-Za-z0-9]{16,}|(?<![A-Z0-9])A[KS]IA[A-Z0-9]{16}(?![A-Z0-9]))re");
  return token;
}

// The address of a chat service's incoming webhook, whose path is its credential: the service's
// host and the path that names a webhook (group 1, kept), then the secret (group 2): Slack's
// hooks.slack.com/services/..., Discord's discord.com/api/webhooks/..., Microsoft Teams'
// webhook.office.com/webhookb2/..., Google Chat's, Zapier's, IFTTT's key, Webex's, a Telegram
// bot's token, and the /hooks/<id> of a Mattermost or Rocket.Chat server.
const Regex& _webhook() {
  static const Regex webhook(
      R"re((?i)((?<![\w.\-])(?:[a-z0-9\-]+\.)*(?:hooks\.slack\.com/(?:services|workflows|triggers)/)re"
      R"re(|discord(?:app)?\.com/api(?:/v\d+)?/webhooks/|webhook\.office\.com/webhookb?2?/)re"
      R"re(|outlook\.office(?:365)?\.com/webhook/|hooks\.zapier\.com/hooks/catch/)re"
      R"re(|maker\.ifttt\.com/trigger/[\w\-]+/with/key/|api\.telegram\.org/bot)re"
      R"re(|webexapis\.com/v1/webhooks/incoming/|chat\.googleapis\.com/v1/spaces/))re"
      R"re(|https?://[^\s/"'<>]+/hooks/(?=[A-Za-z0-9]{20,})))re"
      R"re(([A-Za-z0-9_\-./~%+=:?&@]{6,}))re");
  return webhook;
}

}  // namespace

bool is_secret_key(std::string_view key) { return _listed(text::ascii_lower(key)); }

bool is_token_shaped(std::string_view value) {
  return _token().search(value).has_value() || _webhook().search(value).has_value();
}

bool is_plain_variable(std::string_view name) {
  static const std::set<std::string, std::less<>> PLAIN = {
      "HOME", "PATH", "USER", "LOGNAME", "SHELL", "LANG", "TERM", "TMPDIR", "TZ", "DBT_PROFILES_DIR", "DBT_PROJECT_DIR",
      "DBT_TARGET_PATH", "DBT_LOG_PATH",
      // The settings a program built with a sanitizer reads as it starts; a placeholder there stops it.
      "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"};
  return PLAIN.count(name) != 0 || name.starts_with("LC_");
}

bool is_secret_like(std::string_view key) {
  // Header and flag spellings ("X-Api-Key", "--auth-token") name the same keys with hyphens.
  std::string low = text::ascii_lower(key);
  std::replace(low.begin(), low.end(), '-', '_');
  if (_listed(low) || low.find("password") != std::string::npos || low.find("passwd") != std::string::npos ||
      low.find("secret") != std::string::npos)
    return true;
  // A listed key with a prefix of its own: "x_api_key", "github_token", "db_pwd".
  for (std::string_view k : SECRET_KEYS) {
    if (low.size() > k.size() && low[low.size() - k.size() - 1] == '_' && text::ends_with(low, k)) return true;
  }
  return false;
}

bool is_secret_variable(std::string_view name, std::string_view value) {
  if (name == "PWD" || name == "OLDPWD") return false;
  if (is_secret_like(name)) return true;
  std::string low = text::ascii_lower(name);
  std::replace(low.begin(), low.end(), '-', '_');
  if (low == "key") return true;
  for (std::string_view end : {"_pass", "_key", "_credentials"})
    if (text::ends_with(low, end)) return true;
  // A connection string is a secret when it carries one.
  for (std::string_view end : {"_url", "_dsn", "_uri"})
    if (text::ends_with(low, end) && mask_shapes(value) != value) return true;
  return is_token_shaped(value);
}

std::string mask_url(const std::string& url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string::npos) return url;
  const std::size_t auth_start = sep + 3;
  // User information as free text reads it (mask_secrets): a user without "/", "@" or ":", then
  // a password up to the first "@", extended to each later "@" while no "?" or "#" comes between,
  // so a raw "@" or "/" inside the password is hidden too.
  std::size_t userinfo_end = std::string::npos;
  const std::size_t colon = url.find_first_of(":/@?#", auth_start);
  if (colon != std::string::npos && url[colon] == ':') {
    userinfo_end = url.find('@', colon);
    while (userinfo_end != std::string::npos) {
      const std::size_t next = url.find('@', userinfo_end + 1);
      if (next == std::string::npos || url.find_first_of("?#", userinfo_end + 1) < next) break;
      userinfo_end = next;
    }
  }
  std::string out = url.substr(0, auth_start);
  std::size_t auth_end;
  if (userinfo_end != std::string::npos) {
    out += url.substr(auth_start, colon + 1 - auth_start) + std::string(MASK);
    auth_end = url.find_first_of("/?#", userinfo_end);
    if (auth_end == std::string::npos) auth_end = url.size();
    out += url.substr(userinfo_end, auth_end - userinfo_end);
  } else {
    auth_end = url.find_first_of("/?#", auth_start);
    if (auth_end == std::string::npos) auth_end = url.size();
    out += url.substr(auth_start, auth_end - auth_start);
  }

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

namespace {

// The value of hex digits `digits`, or -1 when one is no hex digit.
long _hex_value(std::string_view digits) {
  long v = 0;
  for (const char c : digits) {
    const int d = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// `line` with the escapes that spell a character decoded: "\uXXXX" (a surrogate pair as one
// character), "\UXXXXXXXX", "\xXX" and "\/", as JSON, YAML and most languages' string literals
// write them. Every other escape ("\n", "\\", "\"") stays as it is written, and so does one
// that spells no character; a NUL is dropped.
std::string _escapes_decoded(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] != '\\' || i + 1 >= line.size()) {
      out += line[i++];
      continue;
    }
    const char kind = line[i + 1];
    const std::size_t width = kind == 'u' ? 4 : kind == 'U' ? 8 : kind == 'x' ? 2 : 0;
    long cp = -1;
    std::size_t used = 2;
    if (kind == '/') {
      cp = '/';
    } else if (width != 0 && i + 2 + width <= line.size()) {
      cp = _hex_value(line.substr(i + 2, width));
      used = 2 + width;
      // A high surrogate and its low one spell one character.
      if (kind == 'u' && cp >= 0xD800 && cp <= 0xDBFF && i + 12 <= line.size() && line[i + 6] == '\\' &&
          line[i + 7] == 'u') {
        const long low = _hex_value(line.substr(i + 8, 4));
        if (low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          used = 12;
        }
      }
      if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = -1;
    }
    if (cp < 0) {
      // Not a character's escape: both characters stay, so "\\u002d" stays a backslash and text.
      out.append(line.substr(i, 2));
      i += 2;
      continue;
    }
    if (cp != 0) text::append_utf8(out, static_cast<char32_t>(cp));
    i += used;
  }
  return out;
}

// `input` masked by `mask`, also where a value is spelled with escapes ("xoxb\u002d...",
// "https:\/\/hooks.slack.com\/..."), which every mask would read as they stand: a line holding
// such an escape is read decoded too, and when the masks find in it what they did not find as
// written, the line is shown decoded and masked.
template <class Mask>
std::string _masked_with_escapes(std::string_view input, const Mask& mask) {
  if (input.find('\\') == std::string_view::npos) return mask(input);
  std::string read;
  read.reserve(input.size());
  std::size_t start = 0;
  while (start < input.size()) {
    const std::size_t nl = input.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? input.size() : nl + 1;
    const std::string_view line = input.substr(start, end - start);
    start = end;
    if (line.find('\\') != std::string_view::npos) {
      const std::string decoded = _escapes_decoded(line);
      if (decoded != line) {
        std::string masked = mask(decoded);
        if (masked != decoded) {
          read += masked;
          continue;
        }
      }
    }
    read += line;
  }
  return mask(read);
}

}  // namespace

std::string mask_secrets(std::string_view input) {
  return _masked_with_escapes(input, [](std::string_view t) { return mask_shapes(known_values()->in_text(t)); });
}

std::string mask_secrets(std::string_view input, const ValueMask& also, bool cut_short) {
  const auto known = known_values();
  std::string out =
      _masked_with_escapes(input, [&](std::string_view t) { return mask_shapes(also.in_text(known->in_text(t))); });
  if (!cut_short) return out;
  return mask_shapes(also.in_text(known->in_text(out, true), true));
}

bool ValueMask::found_in(std::string_view lower) const {
  return std::any_of(values_.begin(), values_.end(),
                     [&](const std::string& value) { return lower.find(value) != std::string_view::npos; });
}

namespace {

// Whether the key of a `key=value` or `key: value` pair may stand before the separator at `at`
// ("=" or ":") and be one mask_shapes hides: the run of name characters before it (and the blanks,
// and for ":" a double quote, between them) is_secret_like, or holds a character past ASCII, which
// this look does not read.
bool _secret_key_before(std::string_view text, std::size_t at) {
  std::size_t i = at;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i > 0 && blank(text[i - 1])) --i;
  if (text[at] == ':' && i > 0 && text[i - 1] == '"') --i;
  const std::size_t end = i;
  while (i > 0) {
    const auto c = static_cast<unsigned char>(text[i - 1]);
    if (c >= 0x80) return true;
    if (!(std::isalnum(c) != 0 || c == '_' || c == '.' || c == '-')) break;
    --i;
  }
  return i < end && is_secret_like(text.substr(i, end - i));
}

}  // namespace

bool may_mask(std::string_view input, const ValueMask& also) {
  // An escape may spell anything; two characters past ASCII fold to ASCII letters where a pattern
  // ignores case (the Kelvin sign to "k", the long s to "s").
  if (input.find('\\') != std::string_view::npos || input.find("\xE2\x84\xAA") != std::string_view::npos ||
      input.find("\xC5\xBF") != std::string_view::npos)
    return true;
  const std::string low = text::ascii_lower(input);
  if (known_values()->found_in(low) || also.found_in(low)) return true;
  // Each shape's mark: a text without any of them holds no credential by its shape.
  for (std::string_view mark :
       {"://",   "-----BEGIN ", "ghp_",  "gho_",  "ghu_",     "ghs_",     "ghr_",     "github_pat_", "xoxa-", "xoxb-",
        "xoxe-", "xoxp-",       "xoxr-", "xoxs-", "sk_live_", "sk_test_", "rk_live_", "rk_test_",    "AKIA",  "ASIA"})
    if (input.find(mark) != std::string_view::npos) return true;
  for (std::string_view mark :
       {"authorization", "bearer", "hook", "discord", "ifttt", "telegram", "webexapis", "googleapis"})
    if (low.find(mark) != std::string_view::npos) return true;
  // A JSON member ("key": "value") or a pair whose key is secret-like.
  for (std::size_t at = input.find_first_of(":="); at != std::string_view::npos;
       at = input.find_first_of(":=", at + 1)) {
    if (_secret_key_before(input, at)) return true;
    if (input[at] == ':') {
      std::size_t i = at;
      while (i > 0 && (std::isspace(static_cast<unsigned char>(input[i - 1])) != 0 ||
                       static_cast<unsigned char>(input[i - 1]) >= 0x80))
        --i;
      if (i > 0 && input[i - 1] == '"') return true;
    }
  }
  return false;
}

std::string mask_shapes(std::string_view input) {
  // The password of a URL's user information: everything between the first ":" after the scheme
  // and the last "@" before the host. Raw "@" and "/" inside the password are allowed; a later "@"
  // past a "?" or "#" or a blank (a query value, a mail address further on) is not taken. Each
  // pattern starts only where a word starts, so a long run of letters is scanned once, not once
  // per position.
  static const Regex url_userinfo(
      R"re((?<![A-Za-z0-9+.\-])([A-Za-z][A-Za-z0-9+.\-]*://[^\s/@:]*):[^\s@]*+(?:@[^\s@?#]*+(?=@))*+@)re");
  // A private-key block of PEM text, its body masked up to its END line (or the end of the text).
  static const Regex pem_block(
      R"re((-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----)(?:(?!-----END )[\s\S])*+(-----END [A-Z0-9 ]*PRIVATE KEY-----)?)re");
  // An HTTP Authorization header, as a header line, a JSON member or a key=value pair: its scheme
  // (Basic, Bearer, ...) is kept, the credentials up to the end of the line or value are masked.
  static const Regex authorization(
      R"re((?<![\w\-])((?:proxy-)?authorization"?[ \t]*[:=][ \t]*"?)([A-Za-z][\w\-]*[ \t]+)?[^\r\n"]+)re",
      Regex::IGNORECASE);
  // An HTTP bearer token (tokens are long; a short word after "bearer" in prose is left alone).
  static const Regex bearer(R"re((?<![\w.\-])(Bearer)(\s+)[A-Za-z0-9\-._~+/]{8,}=*)re", Regex::IGNORECASE);
  // "key": "value" members of JSON text.
  static const Regex json_member(R"re("((?:[^"\\]|\\.)*)"(\s*:\s*)"(?:[^"\\]|\\.)*")re");
  // key=value pairs of keyword strings, URL queries and command lines, and "key: value" of
  // headers and YAML ("x-api-key: k", "password: v", "pwd:v"); a colon pair stays on its line.
  // Only the key and its separator are consumed, the value is looked at ahead: every key is found,
  // so the value of a key that is no secret ("fatal: load failed: password=v") is read for pairs
  // of its own.
  static const Regex pair(
      R"re((?<![\w.\-/@])([A-Za-z_][\w.\-]*+)(\s*=\s*|"?[ \t]*:[ \t]*)(?=('[^']*'|"[^"]*"|[^\s&;,'"]+)))re");

  const std::string mask(MASK);
  std::string out = pem_block.sub(R"(\1****\2)", input);
  out = _token().sub(mask, out);
  out = _webhook().sub(R"(\1****)", out);
  out = url_userinfo.sub(R"(\1:****@)", out);
  out = authorization.sub(R"(\1\2****)", out);
  out = bearer.sub(R"(\1\2****)", out);
  out = json_member.sub(
      [&](const Regex::Match& m) {
        if (!is_secret_like(m.str(1))) return m.str(0);
        return "\"" + m.str(1) + "\"" + m.str(2) + "\"" + mask + "\"";
      },
      out);
  std::string masked;
  std::size_t copied = 0;
  for (const Regex::Match& m : pair.finditer(out)) {
    // A key inside a value already masked goes with it.
    if (m.start() < copied || !is_secret_like(m.str(1))) continue;
    const std::string_view value(out.data() + m.start(3), m.end(3) - m.start(3));
    masked.append(out, copied, m.start(3) - copied);
    const char first = value.front();
    if (first == '\'' || first == '"') {
      masked += first + mask + first;
    } else {
      const std::size_t keep = _value_length(value);
      masked += mask;
      masked.append(value.substr(keep));
    }
    copied = m.end(3);
  }
  if (copied != 0) out = masked + out.substr(copied);
  return out;
}

ValueMask::ValueMask(const std::vector<std::string>& values) { add(values); }

namespace {

// The spellings of one value that a tool's or a server's words may carry it in (see ValueMask),
// ASCII-lower-cased: the mask compares them so.
std::vector<std::string> _spellings(const std::string& value) {
  const auto json_inside = [](const std::string& v, bool ascii) {
    const std::string quoted = json_text(Value(v), ascii);
    return quoted.substr(1, quoted.size() - 2);
  };
  std::vector<std::string> out = {value,
                                  text::upper(value),
                                  text::lower(value),
                                  text::percent_encode(value, ""),
                                  text::percent_encode(value, "/"),
                                  text::percent_encode_plus(value),
                                  json_inside(value, true),
                                  json_inside(value, false),
                                  text::replace_all(value, "'", "''")};
  for (std::string& s : out) s = text::ascii_lower(s);
  return out;
}

// `text` (and its ASCII-lower-cased copy `low`) with every ASCII-case-insensitive occurrence of
// `folded` (lower-cased already) replaced by MASK. Lower-casing ASCII letters keeps every byte
// where it was, so the folded copy's places are the text's own, and MASK holds no letter.
void _replace_folded(std::string& text, std::string& low, const std::string& folded) {
  std::size_t at = low.find(folded);
  if (folded.empty() || at == std::string::npos) return;
  std::string out;
  std::size_t copied = 0;
  while (at != std::string::npos) {
    out.append(text, copied, at - copied);
    out += MASK;
    copied = at + folded.size();
    at = low.find(folded, copied);
  }
  out.append(text, copied);
  text = std::move(out);
  low = text::ascii_lower(text);
}

}  // namespace

void ValueMask::add(const std::vector<std::string>& values) {
  std::set<std::string> seen(values_.begin(), values_.end());
  for (const std::string& value : values)
    if (text::length(value) >= MIN_CHARS)
      for (std::string& spelling : _spellings(value)) seen.insert(std::move(spelling));
  values_.assign(seen.begin(), seen.end());
  // A value that holds another is masked whole before the shorter one is looked for.
  std::stable_sort(values_.begin(), values_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

namespace {

// Whether `value` names places on this machine: an absolute path that is there, or a list of
// them joined by ":" (empty entries aside), as PATH-like variables hold.
bool _names_places(std::string_view value) {
  bool any = false;
  for (const std::string& entry : text::split(std::string(value), ":")) {
    if (entry.empty()) continue;
    struct stat st {};
    if (entry.front() != '/' || entry.find('\0') != std::string::npos || ::stat(entry.c_str(), &st) != 0) return false;
    any = true;
  }
  return any;
}

// What the environment holds beyond `named` that counts (see _environment_values).
struct Counted {
  bool secret_variables = true;
  const std::set<std::string>* read = nullptr;
  bool read_unnamed = false;
};

// The values of the environment's variables that `named` holds, or that are secret variables
// when `secret_variables`, among `read`, or any variable with `read_unnamed` but those of the
// machine's set-up and a value that names places on this machine; but a plain word when
// `plain_words` is false (a variable of `named` is never left out).
std::vector<std::string> _environment_values(const std::set<std::string>& named, bool plain_words,
                                             const Counted& counted) {
  std::vector<std::string> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view pair(*entry);
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    const std::string name(pair.substr(0, eq));
    const std::string_view value = pair.substr(eq + 1);
    if (named.count(name)) {
      out.emplace_back(value);
      continue;
    }
    const bool counts = (counted.secret_variables && is_secret_variable(name, value)) ||
                        (counted.read != nullptr && counted.read->count(name) != 0) ||
                        (counted.read_unnamed && !is_plain_variable(name) && name != "PWD" && name != "OLDPWD" &&
                         !_names_places(value));
    if (!counts) continue;
    if (plain_words || !is_plain_word(value)) out.emplace_back(value);
  }
  return out;
}

}  // namespace

bool is_plain_word(std::string_view value) {
  return value.size() <= PLAIN_WORD_CHARS && std::all_of(value.begin(), value.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
         });
}

std::vector<std::string> environment_values(const std::set<std::string>& named, bool secret_variables) {
  return _environment_values(named, true, Counted{.secret_variables = secret_variables});
}

EnvironmentMask::EnvironmentMask(const std::set<std::string>& named) : ValueMask(environment_values(named)) {}

namespace {

std::mutex& _known_lock() {
  static std::mutex m;
  return m;
}
std::shared_ptr<const ValueMask>& _known() {
  static std::shared_ptr<const ValueMask> mask = std::make_shared<const ValueMask>();
  return mask;
}

}  // namespace

void remember_secret_values(const std::vector<std::string>& values) {
  if (values.empty()) return;
  std::lock_guard lock(_known_lock());
  auto next = std::make_shared<ValueMask>(*_known());
  next->add(values);
  _known() = std::move(next);
}

void remember_environment(const std::set<std::string>& named, const std::set<std::string>& read, bool read_unnamed) {
  remember_secret_values(_environment_values(named, false, Counted{.read = &read, .read_unnamed = read_unnamed}));
}

std::shared_ptr<const ValueMask> known_values() {
  std::lock_guard lock(_known_lock());
  return _known();
}

void detail::forget_known_values() {
  std::lock_guard lock(_known_lock());
  _known() = std::make_shared<const ValueMask>();
}

std::string ValueMask::in_text(std::string_view input, bool cut_short) const {
  std::string out(input);
  std::string low = text::ascii_lower(out);
  for (const std::string& value : values_) _replace_folded(out, low, value);
  if (!cut_short) return out;
  // A text cut inside a value keeps the value's first part at its very end.
  for (const std::string& value : values_) {
    for (std::size_t n = std::min(value.size() - 1, out.size()); n > 0; --n) {
      const std::string_view head = std::string_view(value).substr(0, n);
      if (text::length(head) < MIN_CHARS) break;
      if (text::ends_with(low, head)) {
        out.replace(out.size() - n, n, MASK);
        low = text::ascii_lower(out);
        break;
      }
    }
  }
  return out;
}

std::string ValueMask::in_json(std::string_view input) const {
  if (values_.empty()) return std::string(input);
  // The common case first: no value in any of its spellings (a JSON string's among them) anywhere
  // in the text.
  auto holds_value = [&](std::string_view s) {
    const std::string low = text::ascii_lower(s);
    for (const std::string& value : values_)
      if (low.find(value) != std::string::npos) return true;
    return false;
  };
  if (!holds_value(input)) return std::string(input);

  std::string out;
  out.reserve(input.size());
  std::size_t i = 0;
  while (i < input.size()) {
    const char c = input[i];
    if (c == '"') {
      std::size_t end = i + 1;
      while (end < input.size() && input[end] != '"') end += input[end] == '\\' ? 2 : 1;
      end = std::min(end + 1, input.size());
      const std::string_view token = input.substr(i, end - i);
      std::string decoded;
      try {
        decoded = parse_json(token).get<std::string>();
      } catch (const std::exception&) {
        out += in_text(token);  // not a whole string (a cut text): masked as plain text
        i = end;
        continue;
      }
      if (holds_value(decoded))
        out += json_text(Value(in_text(decoded)));
      else
        out += token;
      i = end;
    } else if (std::string_view(",:[]{} \t\r\n").find(c) != std::string_view::npos) {
      out += c;
      ++i;
    } else {
      std::size_t end = i;
      while (end < input.size() && std::string_view(",:[]{}\" \t\r\n").find(input[end]) == std::string_view::npos)
        ++end;
      const std::string_view token = input.substr(i, end - i);
      if (holds_value(token))
        out += json_text(Value(std::string(MASK)));
      else
        out += token;
      i = end;
    }
  }
  return out;
}

namespace {

// One value of parsed JSON masked in place (see mask_secrets_in_json).
Value _masked_json(const Value& v, const ValueMask& known, const ValueMask& also) {
  const auto masked_text = [&](const std::string& s) { return mask_shapes(also.in_text(known.in_text(s))); };
  if (v.is_number() || v.is_boolean() || is_big_integer(v) || is_exact_decimal(v)) {
    const std::string shown = json_text(v);
    return also.in_text(known.in_text(shown)) == shown ? v : Value(std::string(MASK));
  }
  if (v.is_string()) return masked_text(v.get_ref<const std::string&>());
  if (v.is_array()) {
    Value out = Value::array();
    for (const Value& item : v) out.push_back(_masked_json(item, known, also));
    return out;
  }
  if (v.is_object()) {
    Value out = Value::object();
    for (const auto& [key, value] : v.items()) {
      const bool secret = is_secret_like(key) && (value.is_string() || value.is_number()) && !is_empty(value);
      out[masked_text(key)] = secret ? Value(std::string(MASK)) : _masked_json(value, known, also);
    }
    return out;
  }
  return v;
}

}  // namespace

std::string mask_secrets_in_json(std::string_view input, const ValueMask& also) {
  Value parsed;
  try {
    parsed = parse_json(input);
  } catch (const std::exception&) {
    // Not JSON (a text cut short): its words are masked as free text.
    return mask_secrets(input, also);
  }
  return json_text(_masked_json(parsed, *known_values(), also));
}

}  // namespace qel::secrets
