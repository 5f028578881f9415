/*
 * Turns query results into an aligned text table. Every cell becomes text before anything is
 * printed, because a column's width is known only after its last row; the header and the rows then
 * go through one padding step, and the stream is flushed at the end.
 */
#include "qel/cli/exec_cmd.hpp"

#include <algorithm>
#include <iostream>

#include "qel/core/text.hpp"

namespace qel::cli::exec_cmd {

namespace {

std::string cell_text(const Value& v) {
  // Wide integers and exact decimals are marked strings: their text form is the number.
  const bool plain_string = v.is_string() && !is_big_integer(v) && !is_exact_decimal(v);
  std::string text = plain_string ? text::decode_utf8(v.get_ref<const std::string&>()) : text_form(v);
  // "\r\n" goes first so that a Windows line break gives one mark; replacing "\n" first would
  // leave its "\r" to become a second.
  text = text::replace_all(text, "\r\n", "\\n");
  text = text::replace_all(text, "\n", "\\n");
  return text::replace_all(text, "\r", "\\r");
}

}  // namespace

void print_table(const std::vector<std::string>& columns, const std::vector<std::vector<Value>>& rows,
                 std::ostream& out) {
  std::vector<std::vector<std::string>> cells;
  cells.reserve(rows.size());
  std::vector<std::size_t> widths;
  for (const auto& c : columns) widths.push_back(text::length(cell_text(Value(c))));
  for (const auto& row : rows) {
    std::vector<std::string> line;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      // A row shorter than the header is filled with empty cells; values beyond the last column
      // are not printed.
      line.push_back(i < row.size() ? cell_text(row[i]) : std::string());
      widths[i] = std::max(widths[i], text::length(line.back()));
    }
    cells.push_back(std::move(line));
  }
  auto emit = [&](const std::vector<std::string>& line) {
    std::string s;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (i) s += " | ";
      s += text::ljust(line[i], widths[i]);
    }
    out << text::rstrip(s) << "\n";
  };
  std::vector<std::string> header;
  for (const auto& c : columns) header.push_back(cell_text(Value(c)));
  emit(header);
  for (const auto& line : cells) emit(line);
  out.flush();
}

void print_table(const std::vector<std::string>& columns, const std::vector<std::vector<Value>>& rows) {
  print_table(columns, rows, std::cout);
}

}  // namespace qel::cli::exec_cmd
