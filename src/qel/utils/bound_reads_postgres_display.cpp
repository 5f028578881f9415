// The server's display of a node dump (the LOG detail of debug_print_rewritten) read back into the
// dump it cut. The server writes the dump (nodeToString) and then cuts it into lines of at most 78
// bytes, each ended by a newline: at the byte after a full line when that byte is a blank (dropped),
// else at the last blank of the line past its first byte (dropped), else in the middle of a token
// (nothing dropped). The dump itself may hold newlines (an escaped one in a name), and its reader
// separates tokens at a blank, newline or tab alone (a carriage return is data), a backslash
// escaping the byte after it. So a newline of the display is the end of a line or a byte of the
// dump, and a line's end stands for a blank or for nothing: every way of cutting that the server's
// rule allows is followed at once, and the display is read only where all give one reading, which
// written back through the same rule gives the display byte for byte.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "qel/utils/bound_reads.hpp"
#include "qel/utils/bound_reads_detail.hpp"

namespace qel::utils::bound_reads::detail {

namespace {

// The server's line: at most this many bytes before its newline.
constexpr std::size_t LINE = 78;
// The most ways of reading the lines followed at once; a display the server wrote has one or two.
constexpr std::size_t MAX_WAYS = 32;

bool separates(char c) { return c == ' ' || c == '\n' || c == '\t'; }
bool bracket(char c) { return c == '(' || c == ')' || c == '{' || c == '}'; }

// One way of reading the display so far: the line it is in (by the number of newlines before its
// first byte), how many of that line's first bytes the cut of the line before it holds to no blank,
// and the token it is in the middle of.
struct Way {
  std::size_t line = 0;
  std::size_t held = 0;
  bool in_token = false;
  bool escaped = false;  // the byte before was a backslash that escapes the next
  std::string token;     // its raw bytes, escapes kept
  std::size_t read = 0;  // tokens it has read

  [[nodiscard]] auto key() const { return std::tie(line, held, in_token, escaped, read, token); }
};

class Display {
 public:
  explicit Display(std::string_view display) : s_(display) {
    if (s_.empty() || s_.back() != '\n') unreadable("the server's display of its parse does not end its last line");
    if (s_.find('\0') != std::string_view::npos) unreadable("the server's display of its parse holds a zero byte");
    for (std::size_t x = 0; x < s_.size(); ++x)
      if (s_[x] == '\n') ends_.push_back(x);
    plan();
  }

  // The dump of the one reading, its tokens spaced as the server spaces them.
  std::string read() {
    std::vector<Way> ways;
    if (reach_[0] < 0) unreadable("the server's display of its parse is no cutting of a dump");
    ways.emplace_back();
    std::vector<Way> next;
    std::size_t newlines = 0;
    std::optional<std::size_t> finished;
    for (std::size_t x = 0; x < s_.size(); ++x) {
      const char c = s_[x];
      if (c != '\n') {
        for (Way& w : ways) feed(w, c);
        continue;
      }
      next.clear();
      for (Way& w : ways) {
        const std::size_t length = x - start(w.line);
        // A byte of the dump: where the line can still end further on.
        if (length < LINE && length < longest_[w.line]) {
          Way data = w;
          feed(data, '\n');
          next.push_back(std::move(data));
        }
        if (length < std::max<std::size_t>(w.held, 1) || length > LINE) continue;
        if (x + 1 == s_.size()) {
          // The last line: the dump ends.
          if (w.in_token) emit(w, std::move(w.token));
          if (finished && *finished != w.read) two_readings();
          finished = w.read;
          continue;
        }
        const std::size_t after = newlines + 1;
        if (length == LINE) {
          if (reach_[after] >= 0) next.push_back(cut(w, after, 0, true));
          if (spaceless_[w.line] && reach_[after] >= 1) next.push_back(cut(w, after, 1, false));
        } else if (reach_[after] >= static_cast<int>(LINE - length)) {
          next.push_back(cut(w, after, LINE - length, true));
        }
      }
      ++newlines;
      std::sort(next.begin(), next.end(), [](const Way& a, const Way& b) { return a.key() < b.key(); });
      next.erase(std::unique(next.begin(), next.end(), [](const Way& a, const Way& b) { return a.key() == b.key(); }),
                 next.end());
      if (next.size() > MAX_WAYS)
        unreadable("the server's display of its parse has more ways to be cut than qel follows");
      std::swap(ways, next);
      std::size_t least = finished.value_or(SIZE_MAX);
      for (const Way& w : ways) least = std::min(least, w.read);
      while (base_ < least && !pending_.empty()) write(pop());
    }
    if (!ways.empty() || !finished) unreadable("the server's display of its parse is no cutting of a dump");
    if (*finished != base_ + pending_.size()) two_readings();
    while (!pending_.empty()) write(pop());
    return std::move(dump_);
  }

 private:
  [[noreturn]] static void two_readings() {
    unreadable("the server's display of its parse has two readings (a name cut across its lines)");
  }

  [[nodiscard]] std::size_t start(std::size_t line) const { return line == 0 ? 0 : ends_[line - 1] + 1; }

  // For each line that may start after a newline: the longest it can be with the rest of the
  // display cut by the rule, and the most of its first bytes that can be held to no blank (-1: no
  // line can start there).
  void plan() {
    const std::size_t lines = ends_.size();
    reach_.assign(lines, -1);
    longest_.assign(lines, 0);
    spaceless_.assign(lines, false);
    std::size_t blank = s_.size();  // the first blank after the line's first byte
    std::size_t x = s_.size();
    for (std::size_t k = lines; k-- > 0;) {
      const std::size_t p = start(k);
      while (x > p + 1) {
        --x;
        if (s_[x] == ' ') blank = x;
      }
      spaceless_[k] = blank >= p + LINE;
      const std::size_t clear = s_[p] == ' ' ? 0 : std::min(LINE, blank - p);
      std::size_t longest = 0;
      for (std::size_t i = k; i < lines && ends_[i] - p <= LINE; ++i) {
        const std::size_t length = ends_[i] - p;
        if (length == 0) continue;
        bool ends = false;
        if (i + 1 == lines)
          ends = true;
        else if (length == LINE)
          ends = reach_[i + 1] >= 0 || (spaceless_[k] && reach_[i + 1] >= 1);
        else
          ends = reach_[i + 1] >= static_cast<int>(LINE - length);
        if (ends) longest = length;
      }
      longest_[k] = static_cast<std::uint8_t>(longest);
      if (longest > 0) reach_[k] = static_cast<int>(std::min(clear, longest));
    }
  }

  // A way that ends its line here (giving the dump a blank or nothing) and starts the next.
  Way cut(const Way& w, std::size_t line, std::size_t held, bool blank) {
    Way out = w;
    if (blank) feed(out, ' ');
    out.line = line;
    out.held = held;
    return out;
  }

  // The server's reader, one byte of the dump at a time.
  void feed(Way& w, char c) {
    if (w.in_token) {
      if (w.escaped) {
        w.token += c;
        w.escaped = false;
      } else if (separates(c)) {
        w.in_token = false;
        emit(w, std::move(w.token));
      } else if (bracket(c)) {
        w.in_token = false;
        emit(w, std::move(w.token));
        emit(w, std::string(1, c));
      } else {
        w.token += c;
        w.escaped = c == '\\';
      }
      return;
    }
    if (separates(c)) return;
    if (bracket(c)) return emit(w, std::string(1, c));
    w.in_token = true;
    w.token.assign(1, c);
    w.escaped = c == '\\';
  }

  // A token a way has read: each way must read the same.
  void emit(Way& w, std::string token) {
    const std::size_t at = w.read++;
    w.token.clear();
    if (at - base_ < pending_.size()) {
      if (pending_[at - base_] != token) two_readings();
      return;
    }
    pending_.push_back(std::move(token));
  }

  std::string pop() {
    std::string t = std::move(pending_.front());
    pending_.pop_front();
    ++base_;
    return t;
  }

  // A token written back with the server's spacing: one blank between two, none after an opening
  // bracket or before a closing one (a word never is one: an escaped bracket is read on).
  void write(const std::string& t) {
    const bool opening = t == "(" || t == "{";
    const bool closing = t == ")" || t == "}";
    if (!dump_.empty() && !opened_ && !closing) dump_ += ' ';
    dump_ += t;
    opened_ = opening;
  }

  std::string_view s_;
  std::vector<std::size_t> ends_;
  std::vector<int> reach_;
  std::vector<std::uint8_t> longest_;
  std::vector<bool> spaceless_;
  std::deque<std::string> pending_;
  std::size_t base_ = 0;
  std::string dump_;
  bool opened_ = false;
};

// The server's cutting of a dump into the lines of its display.
std::string cut_like_the_server(std::string_view dump) {
  std::string out;
  out.reserve(dump.size() + dump.size() / LINE + 1);
  std::size_t i = 0;
  while (i < dump.size()) {
    std::size_t length = std::min(LINE, dump.size() - i);
    const std::size_t from = i;
    i += length;
    if (i < dump.size()) {
      if (dump[i] == ' ') {
        ++i;
      } else {
        std::size_t k = LINE - 1;
        while (k > 0 && dump[from + k] != ' ') --k;
        if (k > 0) {
          i = from + k + 1;
          length = k;
        }
      }
    }
    out.append(dump.substr(from, length));
    out += '\n';
  }
  return out;
}

}  // namespace

std::string unwrapped_node_dump(std::string_view display) {
  std::string dump = Display(display).read();
  if (cut_like_the_server(dump) != display)
    unreadable("the server's display of its parse is not in the form the server writes");
  return dump;
}

}  // namespace qel::utils::bound_reads::detail
