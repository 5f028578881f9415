// The CSV of seed files: read as dbt reads it, each column's kind inferred, cells as values.
#include <string>
#include <vector>

#include "commands.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/text.hpp"
#include "run_detail.hpp"

namespace dbt_standin {

using qel::Value;
namespace text = qel::text;

// Walks the text once with a flag for being inside quotes, where delimiters and line breaks are
// ordinary characters and a doubled quote stands for one. The text a,"x ""y"", z" gives two cells:
// a and x "y", z. Rows keep whatever length they have in the text, so a caller must allow for
// short ones.
std::vector<std::vector<std::string>> read_csv(const std::string& text_in, char delim) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string cell;
  bool quoted = false, any = false;
  std::string t = text_in;
  // Left in place, the byte order mark would become part of the first header cell.
  if (text::starts_with(t, "\xEF\xBB\xBF")) t = t.substr(3);
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (quoted) {
      if (c == '"' && i + 1 < t.size() && t[i + 1] == '"') {
        cell += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        cell += c;
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
      any = true;
    } else if (c == delim) {
      row.push_back(cell);
      cell.clear();
      any = true;
    } else if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < t.size() && t[i + 1] == '\n') ++i;
      // A blank line gives no row, but a line holding only "" has set `any` and gives a row with
      // one empty cell.
      if (any || !cell.empty()) {
        row.push_back(cell);
        rows.push_back(row);
      }
      row.clear();
      cell.clear();
      any = false;
    } else {
      cell += c;
      any = true;
    }
  }
  // The last row may end with the text instead of a line break.
  if (any || !cell.empty()) {
    row.push_back(cell);
    rows.push_back(row);
  }
  return rows;
}

// Trims and drops in turn, so "select 1 ; ;" followed by a newline becomes "select 1".
// update_snapshot needs this because it puts the query inside parentheses.
std::string strip_semicolons(const std::string& sql) {
  std::string s = text::rstrip(sql);
  while (!s.empty() && s.back() == ';') s = text::rstrip(s.substr(0, s.size() - 1));
  return s;
}
namespace run_detail {

std::string infer_kind(const std::vector<std::vector<std::string>>& rows, std::size_t col) {
  static const qel::Regex integer(R"re(^-?\d+$)re");
  static const qel::Regex number(R"re(^-?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$)re");
  static const qel::Regex date(R"re(^\d{4}-\d{2}-\d{2}$)re");
  static const qel::Regex datetime(R"re(^\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}(:\d{2}(\.\d+)?)?(Z|[+-]\d{2}:?\d{2})?$)re");
  bool is_int = true, is_num = true, is_bool = true, is_date = true, is_dt = true, any = false;
  bool big = false;
  // a kind once ruled out is not looked at again: a column of text costs one strip a cell
  for (std::size_t r = 1; r < rows.size(); ++r) {
    if (col >= rows[r].size()) continue;
    std::string v = text::strip(rows[r][col]);
    if (v.empty()) continue;
    any = true;
    if (!is_int) {
    } else if (!integer.contains(v)) {
      is_int = false;
    } else if (v.size() > 9) {
      // Nine characters or fewer always fit in 32 bits, so only longer values are parsed:
      // 2147483648 makes the column bigint.
      try {
        long long x = std::stoll(v);
        big = big || x > 2147483647LL || x < -2147483648LL;
      } catch (const std::exception&) {  // past a long long: no integer, which is the answer
        is_int = false;
      }
    }
    if (is_num && !number.contains(v)) is_num = false;
    if (is_bool) {
      const std::string lv = text::ascii_lower(v);
      if (lv != "true" && lv != "false") is_bool = false;
    }
    if (is_date && !date.contains(v)) is_date = false;
    if (is_dt && !datetime.contains(v)) is_dt = false;
    if (!is_int && !is_num && !is_bool && !is_date && !is_dt) break;
  }
  if (!any) return "text";
  if (is_int) return big ? "bigint" : "integer";
  if (is_num) return "number";
  if (is_bool) return "boolean";
  if (is_date) return "date";
  if (is_dt) return "datetime";
  return "text";
}

// Expects the kind that infer_kind gave for this column, since std::stoll throws on a cell that is
// not a number. A blank cell becomes a default Value whatever the kind, and the text and date
// kinds keep the cell untrimmed.
Value cell_value(const std::string& raw, const std::string& kind) {
  std::string v = text::strip(raw);
  if (v.empty()) return Value();
  if (kind == "integer" || kind == "bigint") return Value(std::stoll(v));
  if (kind == "number") return Value(std::stod(v));
  if (kind == "boolean") return Value(text::ascii_lower(v) == "true");
  return Value(raw);
}
}  // namespace run_detail

}  // namespace dbt_standin
