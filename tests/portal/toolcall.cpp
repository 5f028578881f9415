// toolcall DIR: the assistant's tools driven line by line, for tests in any language. One process,
// one standalone project index of DIR (no watcher); each JSON line read from standard input is
// answered with one JSON line, flushed:
//   {"name": N, "args": A}                 the tool result of execute_tool, or {"raised": text}
//                                          when an error leaves the dispatcher
//   {"new_proposal": K, "fields": {...}}   the stored record
//   {"apply": ID, "option": O}             apply_proposal's answer, or {"status": S, "error": M}
//                                          for a ChatError; ID null applies the newest proposal
//   {"stored": null}                       the store's records, oldest first
//   {"tools_for_mode": M}                  the tool list of the mode
// Any other error (a blank line included) answers {"raised": text}. Standard output holds the
// answers alone, one line per input line: whatever the layers driven print on the console (the transfer layer's lines
// among them) goes to standard error.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "qel/core/stdout_check.hpp"
#include "qel/core/text.hpp"
#include "qel/core/value.hpp"
#include "qel/portal/chat.hpp"
#include "qel/portal/chat_common.hpp"
#include "qel/portal/parlex.hpp"
#include "qel/utils/project.hpp"

namespace parlex = qel::portal::parlex;
using qel::Value;

namespace {

Value answer(qel::utils::project::ProjectIndex& index, const std::string& dir, const Value& in) {
  if (!in.is_object()) throw std::invalid_argument("each line must be a JSON object");
  if (in.contains("name")) {
    // The arguments go to the dispatcher as they are (a copy would recurse through any depth).
    static const Value none;
    const Value& args = in.contains("args") ? in["args"] : none;
    return parlex::execute_tool(index, dir, in["name"].get<std::string>(), args);
  }
  if (qel::nested_deeper_than(in, 100)) throw std::invalid_argument("request nested too deeply");
  if (in.contains("new_proposal")) {
    const Value fields = in.contains("fields") ? in["fields"] : Value::object();
    return parlex::detail::new_proposal(in["new_proposal"].get<std::string>(), fields);
  }
  if (in.contains("apply")) {
    std::optional<std::string> option;
    if (in.contains("option") && in["option"].is_string()) option = in["option"].get<std::string>();
    std::string id;
    if (in["apply"].is_null()) {
      for (const auto& [stored, record] : parlex::PROPOSALS.snapshot()) id = stored;
    } else {
      id = in["apply"].get<std::string>();
    }
    try {
      return parlex::apply_proposal(&index, dir, id, option);
    } catch (const qel::portal::chat_common::ChatError& e) {
      Value out = Value::object();
      out["status"] = e.status;
      out["error"] = e.message;
      return out;
    }
  }
  if (in.contains("stored")) {
    Value out = Value::array();
    for (const auto& [id, record] : parlex::PROPOSALS.snapshot()) out.push_back(record);
    return out;
  }
  if (in.contains("tools_for_mode")) return parlex::tools_for_mode(in["tools_for_mode"].get<std::string>()).to_value();
  throw std::invalid_argument("unknown request: " + qel::json_text(in));
}

}  // namespace

int main(int argc, char** argv) {
  qel::open_standard_fds();
  if (argc != 2) {
    std::cerr << "usage: toolcall DIR\n";
    return 2;
  }
  // The answers keep standard output to themselves; the console lines of the layers go where
  // standard error goes.
  const int answers_fd = ::dup(STDOUT_FILENO);
  FILE* answers = answers_fd < 0 ? nullptr : ::fdopen(answers_fd, "w");
  if (!answers || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::cerr << "toolcall: cannot set standard output apart: " << std::strerror(errno) << "\n";
    return 1;
  }
  // The chat module lends the tools its live query when it loads: keep it linked.
  [[maybe_unused]] volatile auto keep = &qel::portal::chat::run_chat_sql;
  const std::string dir = argv[1];
  qel::utils::project::ProjectIndex index(dir);
  std::string line;
  while (std::getline(std::cin, line)) {
    Value out;
    try {
      out = answer(index, dir, qel::parse_json(line));
    } catch (const std::exception& e) {
      out = Value::object();
      out["raised"] = e.what();
    }
    const std::string text = qel::json_text(out) + "\n";
    std::fwrite(text.data(), 1, text.size(), answers);
    std::fflush(answers);
  }
  const bool written = std::fflush(answers) == 0 && !std::ferror(answers);
  if (std::fclose(answers) != 0 || !written) {
    std::cerr << "toolcall: error writing standard output\n";
    return 1;
  }
  return qel::finish_stdout(0, "toolcall");
}
