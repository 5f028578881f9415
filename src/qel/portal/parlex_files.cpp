#include "qel/portal/parlex_files.hpp"

#include <sys/stat.h>

#include <cctype>
#include <exception>
#include <optional>
#include <utility>

#include "qel/core/envvars.hpp"
#include "qel/core/errors.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"
#include "qel/portal/chat_common.hpp"
#include "qel/portal/parlex_detail.hpp"
#include "qel/utils/siteprefs.hpp"

namespace qel::portal::parlex {

using chat_common::ChatError;

const Regex& SECRET_FILE_RE() {
  // Environment files, dbt's profiles, anything named for credentials or secrets, private keys and
  // key stores, and the password files of the database clients and package tools.
  static const Regex re(
      R"((^\.env|\.env$|profiles\.yml$|credentials|secret|\.key$|\.pem$|\.p8$|\.pk8$|\.p12$|\.pfx$|\.jks$)"
      R"(|\.keystore$|\.ppk$|\.keytab$|^\.pgpass$|^pgpass\.conf$|^\.my\.cnf$|^\.mylogin\.cnf$|^\.npmrc$)"
      R"(|^[._]netrc$|^\.pypirc$|^id_(rsa|dsa|ecdsa|ed25519|ecdsa_sk|ed25519_sk|xmss)$))",
      Regex::IGNORECASE);
  return re;
}

namespace {

// The code point of the control character that starts at `s[i]` (C0, DEL, or C1 as UTF-8), and its
// length in bytes; {0, 0} when none starts there.
std::pair<unsigned, std::size_t> _control_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x20 || c == 0x7f) return {c, 1};
  if (c == 0xc2 && i + 1 < s.size()) {
    const auto next = static_cast<unsigned char>(s[i + 1]);
    if (next >= 0x80 && next <= 0x9f) return {next, 2};
  }
  return {0, 0};
}

}  // namespace

const std::string& detail::checked_arg(const std::string& arg, ArgKind kind) {
  bool bad = arg.find('\0') != std::string::npos;
  if (!bad && kind != ArgKind::Pattern)
    for (std::size_t i = 0; i < arg.size() && !bad; ++i) bad = _control_at(arg, i).second > 0;
  if (!bad) return arg;
  std::string shown;
  for (std::size_t i = 0; i < arg.size();) {
    const auto [cp, len] = _control_at(arg, i);
    if (len == 0) {
      shown += arg[i++];
      continue;
    }
    static const char* const HEX = "0123456789abcdef";
    shown += "\\u00";
    shown += HEX[cp >> 4];
    shown += HEX[cp & 15];
    i += len;
  }
  const char* what = kind == ArgKind::Path      ? "bad path '"
                     : kind == ArgKind::Pattern ? "bad pattern '"
                                                : "bad asset name '";
  throw ChatError(400, what + shown + "'");
}

namespace detail {

namespace {

// The members of an output that name a private key (or a key store) by its path, whatever the
// output's type: BigQuery's service-account file (`keyfile`, and `keyfile_json` when it is a
// path rather than the key itself), Snowflake's key pair, the client keys of PostgreSQL, MySQL,
// ClickHouse and Trino, a Kerberos keytab, and the transfer tool's own spellings. Oracle's
// `wallet_location` names a folder of key stores.
constexpr const char* KEY_PATH_MEMBERS[] = {
    "keyfile",  "keyfile_json",  "private_key_path", "private_key_file", "private_key",
    "sslkey",   "ssl_key",       "client_key",       "client_cert_key",  "client_private_key",
    "key_file", "cert_key_file", "tls_key",          "keytab",           "wallet_location"};

// Every key path member of every output of the profiles file, as written.
void _collect_key_paths(const Value& node, std::vector<std::string>& out) {
  if (!node.is_object()) return;
  for (const auto& [profile, body] : node.items()) {
    if (!body.is_object() || !body.contains("outputs") || !body["outputs"].is_object()) continue;
    for (const auto& [name, output] : body["outputs"].items()) {
      if (!output.is_object()) continue;
      for (const char* key : KEY_PATH_MEMBERS)
        if (output.contains(key) && output[key].is_string()) out.push_back(output[key].get<std::string>());
    }
  }
}

// (device, inode) of what `path` resolves to when it is a regular file, or nullopt.
std::optional<std::pair<unsigned long long, unsigned long long>> _file_id(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return std::make_pair(static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino));
}

}  // namespace

SecretFiles::SecretFiles(const std::string& project_dir) : root_(paths::normpath(project_dir)) {
  const std::string profiles = utils::siteprefs::resolve_profiles_path(project_dir);
  profiles_ = profiles;
  if (!paths::is_file(profiles)) return;
  std::vector<std::string> named;
  try {
    // Each path is rendered on its own below: a key file stays hidden even when another value of
    // its output names a variable that is not set.
    _collect_key_paths(utils::siteprefs::read_profiles_checked(profiles).doc, named);
  } catch (const std::exception& e) {
    log::get("qel.portal.parlex")->debug("key files of {} not read: {}", profiles, e.what());
    return;
  }
  const std::string real_root = paths::realpath(root_);
  for (const std::string& raw : named) {
    std::string path;
    try {
      path = paths::expand_home(envvars::render_env_var(raw));
    } catch (const std::exception&) {
      continue;  // a variable that is not set names no file
    }
    // A key written inline (PEM text, a JSON document) names no file.
    if (path.empty() || path.find('\n') != std::string::npos || text::starts_with(text::strip(path), "{")) continue;
    std::string real = paths::realpath(paths::join(project_dir, path));
    // A folder that holds the project is no key folder: it would hide the whole project.
    if (paths::is_dir(real) && (real_root == real || text::starts_with(real_root, real == "/" ? real : real + "/")))
      continue;
    key_files.insert(std::move(real));
  }
}

namespace {

bool _secret_name_as_is(std::string_view name) { return SECRET_FILE_RE().search(name).has_value(); }

}  // namespace

bool SecretFiles::secret_name(std::string_view name) {
  if (_secret_name_as_is(name)) return true;
  // A secret name with something put after it (an editor's or a tool's backup) holds the same text.
  for (std::size_t i = 1; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80 && !std::isalnum(c) && _secret_name_as_is(name.substr(0, i))) return true;
  }
  return false;
}

bool SecretFiles::same_as_secret(const std::string& real_path) const {
  struct stat st {};
  if (::stat(real_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink < 2) return false;
  const std::pair<unsigned long long, unsigned long long> id{st.st_dev, st.st_ino};
  if (!secret_ids_) {
    std::set<std::pair<unsigned long long, unsigned long long>> ids;
    if (const auto p = _file_id(profiles_)) ids.insert(*p);
    // The profile's key files, and the files of a key folder (a wallet keeps them side by side).
    for (const std::string& key : key_files) {
      if (const auto p = _file_id(key)) ids.insert(*p);
      if (!paths::is_dir(key)) continue;
      paths::walk(key, [&](paths::WalkStep& step) {
        step.dirs.clear();
        for (const std::string& f : step.files)
          if (const auto p = _file_id(paths::join(step.dir, f))) ids.insert(*p);
      });
    }
    // Every folder, the pruned ones too: a secret file there is no less secret.
    paths::walk(root_, [&](paths::WalkStep& step) {
      for (const std::string& f : step.files)
        if (secret_name(f))
          if (const auto p = _file_id(paths::join(step.dir, f))) ids.insert(*p);
    });
    secret_ids_ = std::move(ids);
  }
  return secret_ids_->count(id) > 0;
}

bool SecretFiles::in_git(std::string_view path) {
  for (const std::string& part : text::split(path, "/"))
    if (part == ".git") return true;
  return false;
}

bool SecretFiles::key_file(const std::string& real_path) const {
  for (const std::string& key : key_files)
    if (real_path == key || text::starts_with(real_path, key == "/" ? key : key + "/")) return true;
  return false;
}

}  // namespace detail

namespace {

using detail::SecretFiles;

constexpr std::size_t MAX_LISTED = 800;
constexpr std::size_t MAX_FOLDER_FILES = 200;
constexpr std::size_t MAX_MATCHES = 100;
constexpr std::size_t LINE_THRESHOLD = 5000;
constexpr std::size_t MAX_MATCH_CHARS = 200;

// Stops a listing's walk at its cap.
struct ListingFull : std::exception {
  const char* what() const noexcept override { return "the listing reached its cap"; }
};

// Whether a listed file is secret by what it resolves to: the name its link points at, a key file
// of the profile, or a file inside a .git folder.
bool _secret_target(const std::string& full, const std::string& real_root, const SecretFiles& secrets) {
  const bool link = paths::is_link(full);
  if (secrets.same_as_secret(full)) return true;
  if (!link && secrets.key_files.empty()) return false;
  const std::string real = paths::realpath(full);
  if (secrets.key_file(real)) return true;
  if (!link) return false;
  if (SecretFiles::secret_name(paths::basename(real))) return true;
  return text::starts_with(real, real_root + "/") && SecretFiles::in_git(real.substr(real_root.size() + 1));
}

std::vector<std::string> _listing(const std::string& project_dir, const std::string& prefix,
                                  const SecretFiles& secrets) {
  const std::string root = paths::normpath(project_dir);
  const std::string real_root = paths::realpath(root);
  std::vector<std::string> out;
  try {
    paths::walk(root, [&](paths::WalkStep& step) {
      std::erase_if(step.dirs, [](const std::string& d) { return SKIP_DIRS.count(d) > 0; });
      std::string rel_dir = step.dir == root ? "" : step.dir.substr(root == "/" ? 1 : root.size() + 1);
      if (!rel_dir.empty()) rel_dir += "/";
      for (const std::string& name : step.files) {
        if (SecretFiles::secret_name(name)) continue;
        std::string rel = rel_dir + name;
        if (!prefix.empty() && !text::starts_with(rel, prefix)) continue;
        const std::string full = paths::join(root, rel);
        // A link to a folder is neither listed nor entered.
        if (paths::is_link(full) && paths::is_dir(full)) continue;
        if (_secret_target(full, real_root, secrets)) continue;
        out.push_back(std::move(rel));
        if (out.size() >= MAX_LISTED) throw ListingFull{};
      }
    });
  } catch (const ListingFull&) {
    // the cap was reached: what was gathered is the listing
  }
  return out;
}

// The read, step by step. Throws ChatError.
std::string _clean(const std::string& rel_path) {
  std::string cleaned = text::strip(rel_path);
  std::size_t lead = 0;
  while (lead < cleaned.size() && cleaned[lead] == '/') ++lead;
  cleaned.erase(0, lead);
  for (char& c : cleaned)
    if (c == '\\') c = '/';
  return cleaned;
}

std::string _literal_expression(std::string_view pattern) {
  // Every character that means something in an expression, and every blank, escaped: the
  // expression then finds the pattern as plain text.
  static constexpr std::string_view SPECIAL = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f";
  std::string out;
  out.reserve(pattern.size() * 2);
  for (char c : pattern) {
    if (SPECIAL.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::vector<std::string> list_project_files(const std::string& project_dir, const std::string& prefix) {
  return _listing(project_dir, detail::checked_arg(prefix), SecretFiles(project_dir));
}

Value read_project_file(const std::string& project_dir, const std::string& rel_path) {
  return read_project_file(maskview::Masks(project_dir, std::nullopt), project_dir, rel_path);
}

Value read_project_file(const maskview::Masks& masks, const std::string& project_dir, const std::string& rel_path) {
  const std::string cleaned = _clean(detail::checked_arg(rel_path));
  if (cleaned.empty() || cleaned.find("..") != std::string::npos) throw ChatError(400, "bad path '" + cleaned + "'");
  const std::size_t slash = cleaned.rfind('/');
  const std::string base = slash == std::string::npos ? cleaned : cleaned.substr(slash + 1);
  static const std::string SECRET = "that file looks like credentials — refused";
  if (SecretFiles::secret_name(base) || SecretFiles::in_git(cleaned)) throw ChatError(403, SECRET);

  const std::string root = paths::normpath(project_dir);
  const std::string full = paths::normpath(paths::join(root, cleaned));
  static const std::string CONFINED = "reads are confined to the project";
  if (!text::starts_with(full, root == "/" ? "/" : root + "/") || full == root) throw ChatError(400, CONFINED);

  // Where the path really leads: a link is judged by its target.
  const SecretFiles secrets(project_dir);
  const std::string real_root = paths::realpath(root);
  const std::string real = paths::realpath(full);
  if (!text::starts_with(real, real_root + "/")) throw ChatError(400, CONFINED);
  if (secrets.key_file(real) || SecretFiles::in_git(real.substr(real_root.size() + 1)) ||
      (paths::is_link(full) && SecretFiles::secret_name(paths::basename(real))) || secrets.same_as_secret(real))
    throw ChatError(403, SECRET);

  if (paths::is_dir(full)) {
    std::vector<std::string> files = _listing(project_dir, text::rstrip(cleaned, "/") + "/", secrets);
    if (files.size() > MAX_FOLDER_FILES) files.resize(MAX_FOLDER_FILES);
    Value out = Value::object();
    out["path"] = cleaned;
    out["kind"] = "directory";
    out["files"] = files;
    return out;
  }

  // Enough bytes for MAX_FILE_CHARS + 1 characters however they are written, and the margin that
  // a view cut inside a line drops.
  const maskview::FileText file =
      maskview::read_file(masks, real, {.max_bytes = (MAX_FILE_CHARS + 1 + maskview::CUT_MARGIN_CHARS) * 4});
  if (!file.error.empty()) throw ChatError(404, "cannot read '" + cleaned + "': " + file.error);
  const bool truncated = !file.whole || text::length(file.text.str()) > MAX_FILE_CHARS;
  Value out = Value::object();
  out["path"] = cleaned;
  out["kind"] = "file";
  out["content"] = file.text.head(MAX_FILE_CHARS);
  out["truncated"] = truncated;
  return out;
}

Value grep_project(const std::string& project_dir, const std::string& pattern, const std::string& prefix) {
  return grep_project(maskview::Masks(project_dir, std::nullopt), project_dir, pattern, prefix);
}

Value grep_project(const maskview::Masks& masks, const std::string& project_dir, const std::string& pattern_arg,
                   const std::string& prefix) {
  detail::checked_arg(pattern_arg, ArgKind::Pattern);
  detail::checked_arg(prefix);
  const std::string pattern = text::strip(text::decode_utf8(pattern_arg));
  if (pattern.empty()) throw ChatError(400, "empty search pattern");
  static const std::string TOO_LONG = "pattern too long (at most " + std::to_string(MAX_PATTERN_CHARS) + " characters)";
  if (text::length(pattern) > MAX_PATTERN_CHARS) throw ChatError(400, TOO_LONG);

  const SecretFiles secrets(project_dir);
  const std::string root = paths::normpath(project_dir);
  const std::string real_root = paths::realpath(root);

  auto _sweep = [&](const Regex& expression) {
    Value matches = Value::array();
    bool truncated = false;
    Regex::Finder finder(expression);
    for (const std::string& rel : _listing(project_dir, prefix, secrets)) {
      const std::string real = paths::realpath(paths::join(root, rel));
      if (!text::starts_with(real, real_root + "/")) continue;  // a link out of the project
      // The first lines and the one after them, matched and shown as the masks left them.
      const maskview::FileText file =
          maskview::read_file(masks, real, {.max_bytes = GREP_FILE_BYTES, .max_lines = LINE_THRESHOLD + 1});
      long number = 0;
      for (const std::string_view line : file.text.lines()) {
        ++number;
        if (!finder.found(line)) continue;
        Value entry = Value::object();
        entry["file"] = rel;
        entry["line"] = number;
        entry["text"] = text::cut(text::strip(line), MAX_MATCH_CHARS);
        matches.push_back(std::move(entry));
        if (matches.size() >= MAX_MATCHES) {
          truncated = true;
          break;
        }
      }
      if (truncated) break;
    }
    Value out = Value::object();
    out["pattern"] = pattern;
    out["matches"] = std::move(matches);
    out["truncated"] = truncated;
    return out;
  };

  std::optional<Regex> literal_holder;
  try {
    literal_holder.emplace(_literal_expression(pattern), Regex::IGNORECASE);
  } catch (const Error&) {
    throw ChatError(400, TOO_LONG);  // plain text always compiles unless it is too large
  }
  const Regex& literal = *literal_holder;
  std::optional<Regex> expression;
  try {
    expression.emplace(pattern, Regex::IGNORECASE);
  } catch (const Error&) {
    return _sweep(literal);  // not a valid expression: plain text from the start
  }
  Value first;
  try {
    first = _sweep(*expression);
  } catch (const Regex::LimitError&) {
    return _sweep(literal);  // too costly to run: counts as not valid
  }
  if (first["matches"].empty() && expression->pattern() != literal.pattern()) return _sweep(literal);
  return first;
}

namespace detail {

// ------------------------------------------------------------------ the tools that read the project

namespace {

Value _tool_read_project_file(const ToolCall& call) {
  const Value answer = read_project_file(call.masks, call.project_dir, text_arg(call.args, "path"));
  return tool_result(true, value_text(answer.at("kind")) + " " + value_text(answer.at("path")), answer);
}

Value _tool_list_project_files(const ToolCall& call) {
  const std::vector<std::string> paths = list_project_files(call.project_dir, text_arg(call.args, "prefix"));
  return tool_result(true, count_of(paths.size(), " file(s)"), Value(paths));
}

Value _tool_grep_project(const ToolCall& call) {
  const Value answer =
      grep_project(call.masks, call.project_dir, text_arg(call.args, "pattern"), text_arg(call.args, "prefix"));
  std::string summary = count_of(answer.at("matches").size(), " match(es)");
  if (answer.at("truncated") == true) summary += " (truncated)";
  return tool_result(true, std::move(summary), answer);
}

}  // namespace

std::vector<ToolRow> file_tools() {
  return {
      {.name = "read_project_file",
       .place = 50,
       .read_only = true,
       .run = &_tool_read_project_file,
       .description =
           R"(Read a file from THIS project (read-only, size-capped; credentials refused). When the user writes @some/path in the question, they mean a project file — read it. A directory path lists its files instead.)",
       .args = {required_arg("path", ArgKind::Path)}},
      {.name = "list_project_files",
       .place = 60,
       .read_only = true,
       .run = &_tool_list_project_files,
       .description =
           R"(List the project's files (noise like target/ and .qel/ excluded) — use it to learn THIS project's real structure and naming before proposing anything.)",
       .args = {optional_arg("prefix", ArgKind::Path)}},
      {.name = "grep_project",
       .place = 200,
       .read_only = true,
       .run = &_tool_grep_project,
       .description =
           R"(Search FILE CONTENTS across the project (read-only, same jail and secret-refusal as reads). Use this to find where a column, macro, ref or config is used before reading whole files. Case-insensitive; regex honored. Optional prefix narrows to a subtree.)",
       .args = {required_arg("pattern", ArgKind::Pattern), optional_arg("prefix", ArgKind::Path)}},
  };
}

}  // namespace detail

}  // namespace qel::portal::parlex
