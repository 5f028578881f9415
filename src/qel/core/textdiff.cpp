#include "qel/core/textdiff.hpp"

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace qel::textdiff {

namespace {

// Each line with its line break, the last one without when the text has none.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) {
      out.push_back(text.substr(at));
      break;
    }
    out.push_back(text.substr(at, end - at + 1));
    at = end + 1;
  }
  return out;
}

enum class Op { Same, Removed, Added };

struct Step {
  Op op;
  std::size_t line;   // index into the lines of `before` (Same, Removed) or of `after` (Added)
  std::size_t other;  // for Same: the index into the lines of `after`
};

// The shortest edit script from a to b (Myers' greedy search, lines compared by number), or
// nothing when it is longer than MAX_EDIT_DISTANCE.
bool shortest_script(const std::vector<int>& a, const std::vector<int>& b, std::vector<Step>& out) {
  const long n = static_cast<long>(a.size()), m = static_cast<long>(b.size());
  const long max = std::min<long>(n + m, static_cast<long>(MAX_EDIT_DISTANCE));
  const long offset = max + 1;
  std::vector<long> v(static_cast<std::size_t>(2 * max + 3), 0);
  // trace[d] holds v[k] for k in [-d-1, d+1] as it stood before round d.
  std::vector<std::vector<long>> trace;
  long found = -1;
  for (long d = 0; d <= max && found < 0; ++d) {
    trace.emplace_back(v.begin() + (offset - d - 1), v.begin() + (offset + d + 2));
    for (long k = -d; k <= d; k += 2) {
      long x =
          (k == -d || (k != d && v[offset + k - 1] < v[offset + k + 1])) ? v[offset + k + 1] : v[offset + k - 1] + 1;
      long y = x - k;
      while (x < n && y < m && a[x] == b[y]) ++x, ++y;
      v[offset + k] = x;
      if (x >= n && y >= m) {
        found = d;
        break;
      }
    }
  }
  if (found < 0) return false;
  std::vector<Step> reversed;
  long x = n, y = m;
  for (long d = found; d >= 0; --d) {
    const std::vector<long>& before = trace[static_cast<std::size_t>(d)];
    auto at = [&](long k) { return before[static_cast<std::size_t>(k + d + 1)]; };
    const long k = x - y;
    const long prev_k = (k == -d || (k != d && at(k - 1) < at(k + 1))) ? k + 1 : k - 1;
    const long prev_x = d == 0 ? 0 : at(prev_k);
    const long prev_y = d == 0 ? 0 : prev_x - prev_k;
    while (x > prev_x && y > prev_y) {
      --x, --y;
      reversed.push_back({Op::Same, static_cast<std::size_t>(x), static_cast<std::size_t>(y)});
    }
    if (d > 0) {
      if (x == prev_x)
        reversed.push_back({Op::Added, static_cast<std::size_t>(y - 1), 0});
      else
        reversed.push_back({Op::Removed, static_cast<std::size_t>(x - 1), 0});
    }
    x = prev_x, y = prev_y;
  }
  out.insert(out.end(), reversed.rbegin(), reversed.rend());
  return true;
}

// "l,n" of a hunk's side: the first line (1-based) and the count, ",1" left out; an empty side
// names the line before it.
std::string range(std::size_t first, std::size_t count) {
  if (count == 1) return std::to_string(first + 1);
  return std::to_string(count == 0 ? first : first + 1) + "," + std::to_string(count);
}

void put_line(std::string& out, char mark, std::string_view line) {
  out += mark;
  out += line;
  if (line.empty() || line.back() != '\n') out += "\n\\ No newline at end of file\n";
}

}  // namespace

std::string unified(std::string_view before, std::string_view after, std::string_view from, std::string_view to,
                    std::size_t context) {
  if (before == after) return "";
  const std::vector<std::string_view> a = lines_of(before), b = lines_of(after);

  // The common first and last lines need no search.
  std::size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  std::size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) ++tail;

  std::vector<Step> steps;
  for (std::size_t i = 0; i < head; ++i) steps.push_back({Op::Same, i, i});
  // The middle, each distinct line a number.
  std::unordered_map<std::string_view, int> ids;
  std::vector<int> ma, mb;
  for (std::size_t i = head; i < a.size() - tail; ++i)
    ma.push_back(ids.emplace(a[i], static_cast<int>(ids.size())).first->second);
  for (std::size_t i = head; i < b.size() - tail; ++i)
    mb.push_back(ids.emplace(b[i], static_cast<int>(ids.size())).first->second);
  std::vector<Step> middle;
  if (!shortest_script(ma, mb, middle)) {
    middle.clear();
    for (std::size_t i = 0; i < ma.size(); ++i) middle.push_back({Op::Removed, i, 0});
    for (std::size_t i = 0; i < mb.size(); ++i) middle.push_back({Op::Added, i, 0});
  }
  for (Step s : middle) {
    if (s.op == Op::Same) {
      s.line += head;
      s.other += head;
    } else {
      s.line += head;
    }
    steps.push_back(s);
  }
  for (std::size_t i = 0; i < tail; ++i) steps.push_back({Op::Same, a.size() - tail + i, b.size() - tail + i});
  // Within each change its removed lines come before its added ones.
  for (std::size_t i = 0; i < steps.size();) {
    std::size_t j = i;
    while (j < steps.size() && steps[j].op != Op::Same) ++j;
    std::stable_partition(steps.begin() + static_cast<std::ptrdiff_t>(i),
                          steps.begin() + static_cast<std::ptrdiff_t>(j),
                          [](const Step& s) { return s.op == Op::Removed; });
    i = j == i ? i + 1 : j;
  }

  // Hunks: runs of steps around the changes, joined when fewer than 2 * context unchanged lines
  // lie between two changes.
  std::string out;
  out += "--- ";
  out += from;
  out += "\n+++ ";
  out += to;
  out += "\n";
  std::size_t i = 0;
  const std::size_t total = steps.size();
  while (i < total) {
    while (i < total && steps[i].op == Op::Same) ++i;
    if (i == total) break;
    const std::size_t start = i >= context ? i - context : 0;
    std::size_t end = i;  // one past the hunk's last change
    std::size_t j = i;
    while (j < total) {
      if (steps[j].op != Op::Same) {
        end = ++j;
        continue;
      }
      std::size_t same = j;
      while (same < total && steps[same].op == Op::Same) ++same;
      if (same == total || same - j > 2 * context) break;
      j = same;
    }
    const std::size_t stop = std::min(total, end + context);
    // Where each side of the hunk starts: the lines of each side before the hunk's first step.
    std::size_t a_first = 0, b_first = 0;
    for (std::size_t s = 0; s < start; ++s) {
      if (steps[s].op != Op::Added) ++a_first;
      if (steps[s].op != Op::Removed) ++b_first;
    }
    std::size_t a_count = 0, b_count = 0;
    std::string body;
    for (std::size_t s = start; s < stop; ++s) {
      const Step& st = steps[s];
      if (st.op == Op::Same) {
        put_line(body, ' ', a[st.line]);
        ++a_count, ++b_count;
      } else if (st.op == Op::Removed) {
        put_line(body, '-', a[st.line]);
        ++a_count;
      } else {
        put_line(body, '+', b[st.line]);
        ++b_count;
      }
    }
    out += "@@ -" + range(a_first, a_count) + " +" + range(b_first, b_count) + " @@\n";
    out += body;
    i = stop;
  }
  return out;
}

}  // namespace qel::textdiff
