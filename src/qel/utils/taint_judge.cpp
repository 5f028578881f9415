// The judgement of which of the project's relations may hold a value the masks hide: a node's SQL
// as written (read as a proposal is), its compiled SQL's literals, a seed's file, and everything
// built on such a node. The verbs that build relations record it (taint.cpp); the assistant's
// live query asks it of the project as it stands and adds the record.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/core/errors.hpp"
#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"
#include "qel/utils/secret_reads.hpp"
#include "qel/utils/siteprefs.hpp"
#include "qel/utils/taint.hpp"

namespace qel::utils::taint {

namespace {

// A seed's text is masked a block at a time, each block overlapping the one before by more than a
// credential's longest spelling (a private-key block), so no value falls between two.
constexpr std::size_t SEED_BLOCK_BYTES = std::size_t{4} << 20;
constexpr std::size_t SEED_OVERLAP_BYTES = std::size_t{64} << 10;

const std::string& code_of(const Value& node, const char* key, const char* older) {
  static const std::string none;
  const Value& v = member(node, key).is_string() ? member(node, key) : member(node, older);
  return v.is_string() ? v.get_ref<const std::string&>() : none;
}

}  // namespace

std::vector<SqlToken> sql_tokens(std::string_view s, bool backslash_escapes) {
  std::vector<SqlToken> out;
  const auto word_char = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) != 0 || c == '_' || c == '$' || u >= 0x80;
  };
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (std::isspace(static_cast<unsigned char>(c)) != 0) {
      ++i;
    } else if (s.compare(i, 2, "--") == 0) {
      const auto end = s.find('\n', i);
      i = end == std::string_view::npos ? s.size() : end + 1;
    } else if (s.compare(i, 2, "/*") == 0) {
      const auto end = s.find("*/", i + 2);
      i = end == std::string_view::npos ? s.size() : end + 2;
    } else if (c == '\'' || c == '"' || c == '`') {
      SqlToken t{c == '\'' ? SqlToken::Literal : c == '"' ? SqlToken::Quoted : SqlToken::Backticked, ""};
      std::size_t j = i + 1;
      for (; j < s.size(); ++j) {
        if (backslash_escapes && s[j] == '\\' && c != '`' && j + 1 < s.size()) {
          t.text += s[++j];
        } else if (s[j] == c) {
          if (j + 1 < s.size() && s[j + 1] == c) {
            t.text += s[++j];
          } else {
            break;
          }
        } else {
          t.text += s[j];
        }
      }
      i = std::min(j + 1, s.size());
      t.end = i;
      out.push_back(std::move(t));
    } else if (c == '$' && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])) == 0) {
      std::size_t j = i + 1;
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) != 0 || s[j] == '_')) ++j;
      if (j < s.size() && s[j] == '$') {
        const std::string_view tag = s.substr(i, j - i + 1);
        const auto end = s.find(tag, j + 1);
        const std::size_t body_end = end == std::string_view::npos ? s.size() : end;
        i = end == std::string_view::npos ? s.size() : end + tag.size();
        out.push_back({SqlToken::Literal, std::string(s.substr(j + 1, body_end - j - 1)), i});
      } else {
        out.push_back({SqlToken::Punct, "$", ++i});
      }
    } else if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
      std::size_t j = i;
      while (j < s.size() && (word_char(s[j]) || s[j] == '.')) ++j;
      out.push_back({SqlToken::Number, std::string(s.substr(i, j - i)), j});
      i = j;
    } else if (word_char(c)) {
      std::size_t j = i;
      while (j < s.size() && word_char(s[j])) ++j;
      out.push_back({SqlToken::Word, std::string(s.substr(i, j - i)), j});
      i = j;
    } else {
      out.push_back({SqlToken::Punct, std::string(1, c), ++i});
    }
  }
  return out;
}

bool punct(const std::vector<SqlToken>& t, std::size_t i, char c) {
  return i < t.size() && t[i].kind == SqlToken::Punct && t[i].text[0] == c;
}

std::string data_literals(std::string_view sql, bool double_quotes_name) {
  std::string out;
  for (const bool escapes : {false, true}) {
    const std::vector<SqlToken> t = sql_tokens(sql, escapes);
    for (std::size_t i = 0; i < t.size(); ++i) {
      const bool dotted = punct(t, i + 1, '.') || (i > 0 && punct(t, i - 1, '.'));
      if (t[i].kind == SqlToken::Literal || t[i].kind == SqlToken::Number ||
          (t[i].kind == SqlToken::Quoted && !(double_quotes_name && dotted)))
        out += t[i].text + "\n";
    }
  }
  return out;
}

std::string Verdict::why(const std::string& shown) const {
  return origin == shown ? "its " + what : "it is built on " + origin + ", whose " + what;
}

Node node_of(const std::string& unique_id, const Value& node) {
  Node out;
  out.unique_id = unique_id;
  out.resource_type = value_text(member(node, "resource_type"));
  out.database = nonempty_text(member(node, "database"));
  out.schema = nonempty_text(member(node, "schema"));
  out.identifier = nonempty_text(member(node, "alias"));
  if (out.identifier.empty()) out.identifier = nonempty_text(member(node, "identifier"));
  if (out.identifier.empty()) out.identifier = nonempty_text(member(node, "name"));
  const std::string materialized = text::ascii_lower(value_text(member(member(node, "config"), "materialized")));
  out.relation = !(out.resource_type == "model" && materialized == "ephemeral");
  out.keeps_rows = out.resource_type == "snapshot" || materialized == "incremental" ||
                   materialized.find("incremental") != std::string::npos ||
                   materialized.find("snapshot") != std::string::npos;
  return out;
}

std::vector<Node> manifest_nodes(const Value& manifest) {
  std::vector<Node> out;
  const Value& nodes = member(manifest, "nodes");
  if (!nodes.is_object()) return out;
  for (const auto& [id, node] : nodes.items()) {
    const std::string type = value_text(member(node, "resource_type"));
    if (type == "model" || type == "seed" || type == "snapshot") out.push_back(node_of(id, node));
  }
  return out;
}

Judge::Judge(const std::string& project_dir, const std::optional<std::string>& profiles_dir, secrets::ValueMask also,
             const std::string& engine)
    : project_dir_(project_dir), profiles_dir_(profiles_dir), also_(std::move(also)) {
  const std::string e = text::ascii_lower(engine);
  // MySQL and its kin read a double-quoted text as a string; every other engine as a name.
  double_quotes_name_ = !(e == "mysql" || e == "mysql5" || e == "mariadb" || e == "starrocks");
}

secrets::ValueMask Judge::masks_of(const std::string& project_dir, const std::optional<std::string>& profiles_dir) {
  return secrets::ValueMask(
      secrets::environment_values(siteprefs::remember_settings_secrets(project_dir, profiles_dir)));
}

// The bytes are looked over first: a seed's file of many megabytes holds nothing the masks hide in
// most of its blocks, and masking each of them whole would cost far more than its conversion.
bool Judge::hidden(std::string_view text) const {
  return !text.empty() && secrets::may_mask(text, also_) && secrets::mask_secrets(text, also_) != text;
}

std::optional<std::string> Judge::seed_file(const std::string& path) const {
  std::vector<std::string> files;
  if (paths::is_dir(path)) {
    paths::walk(path, [&](paths::WalkStep& step) {
      for (const std::string& f : step.files) files.push_back(paths::join(step.dir, f));
    });
  } else {
    files.push_back(path);
  }
  for (const std::string& file : files) {
    // Read a block at a time, each after the end of the one before, so a large seed is never held
    // whole.
    try {
      const files::RegularFile opened = files::open_regular(file, files::MAX_LARGE_FILE_BYTES);
      std::string window;
      // A small file's block is its own size (and a byte to see its end), not a large one it never fills.
      std::vector<char> block(
          static_cast<std::size_t>(std::clamp<unsigned long long>(opened.size() + 1, 4096, SEED_BLOCK_BYTES)));
      for (;;) {
        const ssize_t got = ::read(opened.fd(), block.data(), block.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw Error(file + ": " + std::strerror(errno));
        if (got == 0) break;
        window.append(block.data(), static_cast<std::size_t>(got));
        if (hidden(window)) return "file holds a value the masks hide";
        if (window.size() > SEED_OVERLAP_BYTES) window.erase(0, window.size() - SEED_OVERLAP_BYTES);
      }
    } catch (const std::exception& e) {
      return "file could not be read to judge it (" + std::string(e.what()) + ")";
    }
  }
  return std::nullopt;
}

std::map<std::string, Judged> Judge::judge(const Value& manifest,
                                           const std::function<std::optional<Verdict>(const Node&)>& recorded) const {
  std::map<std::string, Judged> out;
  const Value& nodes = member(manifest, "nodes");
  const std::vector<Node> all = manifest_nodes(manifest);
  std::vector<std::string_view> raw;
  raw.reserve(all.size());
  for (const Node& n : all) {
    const Value& node = nodes.at(n.unique_id);
    raw.push_back(n.resource_type == "seed" ? std::string_view()
                                            : std::string_view(code_of(node, "raw_code", "raw_sql")));
  }
  const std::vector<std::optional<std::string>> reads = secret_reads::data_reads(project_dir_, profiles_dir_, raw);
  for (std::size_t k = 0; k < all.size(); ++k) {
    const Node& n = all[k];
    const Value& node = nodes.at(n.unique_id);
    Judged& j = out[n.unique_id];
    j.node = n;
    j.name_hidden = hidden(n.database) || hidden(n.schema) || hidden(n.identifier);
    if (reads[k]) {
      j.taint = Verdict{n.shown(), "SQL takes " + *reads[k]};
    } else if (n.resource_type == "seed") {
      const std::string rel = value_text(member(node, "original_file_path"));
      const std::string package = value_text(member(node, "package_name"));
      std::string root = project_dir_;
      if (!package.empty() && package != value_text(member(siteprefs::read_siteprefs(project_dir_), "name")))
        root = paths::join(project_dir_, "dbt_packages", package);
      const std::string file = paths::join(root, rel);
      if (rel.empty() || !paths::is_within(file, project_dir_))
        j.taint = Verdict{n.shown(), "file could not be found to judge it"};
      else if (const auto why = seed_file(file))
        j.taint = Verdict{n.shown(), *why};
    } else {
      const std::string& compiled = code_of(node, "compiled_code", "compiled_sql");
      // Only where the masks find something in the code do its literals need reading apart.
      if (hidden(compiled) && hidden(data_literals(compiled, double_quotes_name_)))
        j.taint = Verdict{n.shown(), "compiled SQL holds a value the masks hide"};
    }
    if (!j.taint && recorded && n.relation) j.taint = recorded(n);
  }
  // Everything built on such a node, however far down.
  std::map<std::string, std::vector<std::string>> children;
  for (const Node& n : all) {
    const Value& parents = member(member(nodes.at(n.unique_id), "depends_on"), "nodes");
    if (parents.is_array())
      for (const Value& parent : parents) children[value_text(parent)].push_back(n.unique_id);
  }
  std::deque<std::string> todo;
  for (const auto& [id, j] : out)
    if (j.taint) todo.push_back(id);
  while (!todo.empty()) {
    const std::string id = todo.front();
    todo.pop_front();
    const Verdict from = *out[id].taint;
    for (const std::string& child : children[id]) {
      const auto it = out.find(child);
      if (it == out.end() || it->second.taint) continue;
      it->second.taint = from;
      todo.push_back(child);
    }
  }
  return out;
}

}  // namespace qel::utils::taint
