// toolcall DIR: the assistant's tools driven line by line, for tests in any language. One process,
// one standalone project index of DIR (no watcher); each JSON line read from standard input is
// answered with one JSON line, flushed:
//   {"name": N, "args": A}                 the tool result of _execute_tool, or {"raised": text}
//                                          when an error leaves the dispatcher
//   {"new_proposal": K, "fields": {...}}   the stored record
//   {"apply": ID, "option": O}             apply_proposal's answer, or {"status": S, "error": M}
//                                          for a ChatError
//   {"stored": null}                       the store's records, oldest first
//   {"tools_for_mode": M}                  the tool list of the mode
// Any other error answers {"raised": text}.
#include <iostream>
#include <optional>
#include <string>

#include "qel/core/stdout_check.hpp"
#include "qel/core/text.hpp"
#include "qel/core/value.hpp"
#include "qel/portal/chat.hpp"
#include "qel/portal/chat_common.hpp"
#include "qel/portal/parlex.hpp"
#include "qel/portal/project.hpp"

namespace parlex = qel::portal::parlex;
using qel::Value;

namespace {

Value answer(qel::portal::project::ProjectIndex& index, const std::string& dir, const Value& in) {
  if (!in.is_object()) throw std::invalid_argument("each line must be a JSON object");
  if (in.contains("name")) {
    const Value args = in.contains("args") ? in["args"] : Value();
    return parlex::_execute_tool(index, dir, in["name"].get<std::string>(), args);
  }
  if (in.contains("new_proposal")) {
    const Value fields = in.contains("fields") ? in["fields"] : Value::object();
    return parlex::_new_proposal(in["new_proposal"].get<std::string>(), fields);
  }
  if (in.contains("apply")) {
    std::optional<std::string> option;
    if (in.contains("option") && in["option"].is_string()) option = in["option"].get<std::string>();
    try {
      return parlex::apply_proposal(&index, dir, in["apply"].get<std::string>(), option);
    } catch (const qel::portal::chat_common::ChatError& e) {
      Value out = Value::object();
      out["status"] = e.status;
      out["error"] = e.message;
      return out;
    }
  }
  if (in.contains("stored")) {
    Value out = Value::array();
    for (const auto& [id, record] : parlex::_PROPOSALS.snapshot()) out.push_back(record);
    return out;
  }
  if (in.contains("tools_for_mode")) return parlex::_tools_for_mode(in["tools_for_mode"].get<std::string>()).to_value();
  throw std::invalid_argument("unknown request: " + qel::json_text(in));
}

}  // namespace

int main(int argc, char** argv) {
  qel::open_standard_fds();
  if (argc != 2) {
    std::cerr << "usage: toolcall DIR\n";
    return 2;
  }
  // The chat module lends the tools its live query when it loads: keep it linked.
  [[maybe_unused]] volatile auto keep = &qel::portal::chat::run_chat_sql;
  const std::string dir = argv[1];
  qel::portal::project::ProjectIndex index(dir);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (qel::text::strip(line).empty()) continue;
    Value out;
    try {
      out = answer(index, dir, qel::parse_json(line));
    } catch (const std::exception& e) {
      out = Value::object();
      out["raised"] = e.what();
    }
    std::cout << qel::json_text(out) << '\n' << std::flush;
  }
  return qel::finish_stdout(0, "toolcall");
}
