#include "qel/utils/environment.hpp"

#include <chrono>
#include <cstdlib>

#include "qel/core/errors.hpp"
#include "qel/core/value.hpp"

namespace qel::utils::environment {

std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  std::string cur;
  bool in_word = false;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0;
      else cur += c;
    } else if (quote == '"') {
      if (c == '"') quote = 0;
      else if (c == '\\' && i + 1 < text.size() &&
               (text[i + 1] == '"' || text[i + 1] == '\\' || text[i + 1] == '$' ||
                text[i + 1] == '`'))
        cur += text[++i];
      else cur += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
      in_word = true;
    } else if (c == '\\' && i + 1 < text.size()) {
      cur += text[++i];
      in_word = true;
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(cur);
      cur.clear();
      in_word = false;
    } else {
      cur += c;
      in_word = true;
    }
  }
  if (quote) throw Error("unclosed quotation in: " + text);
  if (in_word) words.push_back(cur);
  return words;
}

std::vector<std::string> dbt_cmd() {
  const char* v = std::getenv("QEL_DBT");
  if (v != nullptr) {
    auto words = split_words(v);
    if (!words.empty()) return words;
  }
  return {"dbt"};
}

process::Result run_captured(const std::vector<std::string>& cmd, int timeout_s, const std::string& cwd,
                             const std::optional<std::map<std::string, std::string>>& environment) {
  process::Options opts;
  opts.argv = cmd;
  opts.cwd = cwd;
  if (environment) {
    opts.clear_env = true;
    for (const auto& [name, value] : *environment) opts.env[name] = value;
  }
  opts.timeout = std::chrono::seconds(timeout_s);
  // A group of its own: an interrupt reaches qel alone, and the time-out reaches the whole tree.
  opts.group = process::Group::NewGroup;
  process::Result res = process::run(opts);
  if (res.timed_out) {
    std::string listed;
    for (const auto& c : cmd) listed += (listed.empty() ? "" : ", ") + repr_text(Value(c));
    throw Error("Command '[" + listed + "]' timed out after " + std::to_string(timeout_s) + " seconds");
  }
  return res;
}

process::Result run_dbt_captured(const std::vector<std::string>& args) {
  std::vector<std::string> cmd = dbt_cmd();
  cmd.insert(cmd.end(), args.begin(), args.end());
  return run_captured(cmd, DBT_CAPTURE_TIMEOUT_S);
}

std::vector<std::string> dbt_ls_args(const DbtLs& ls) {
  std::vector<std::string> args = {"ls"};
  for (const auto& type : ls.resource_types) {
    args.push_back("--resource-type");
    args.push_back(type);
  }
  args.push_back("--output");
  args.push_back(ls.output);
  if (!ls.output_keys.empty()) {
    args.push_back("--output-keys");
    args.insert(args.end(), ls.output_keys.begin(), ls.output_keys.end());
  }
  if (ls.quiet) args.push_back("--quiet");
  args.insert(args.end(), ls.flags.begin(), ls.flags.end());
  return args;
}

process::Result run_dbt_ls(const DbtLs& ls) { return run_dbt_captured(dbt_ls_args(ls)); }

}  // namespace qel::utils::environment
