// The layout check of CSV and TSV seeds: the delimiter DuckDB's sniffer settles on, the records
// as dbt's CSV reader cuts them, and a look for values with blanks at their edges.
#include "qel/cli/seed.hpp"
#include "qel/cli/seed_detail.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/core/duck.hpp"
#include "qel/core/errors.hpp"
#include "qel/core/paths.hpp"
#include "qel/utils/file_formats.hpp"

namespace qel::cli::seed {

namespace file_formats = utils::file_formats;
using namespace detail;

namespace {

std::string counted(long long n, const std::string& one, const std::string& many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A read buffer for the file open on `fd`: `most` bytes, or fewer for a smaller file (its bytes and
// room to spare), so that a small seed's reads do not touch a large block they never fill.
std::size_t read_block_bytes(int fd, std::size_t most) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return most;
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(static_cast<std::uint64_t>(st.st_size) + 2, 4096, static_cast<std::uint64_t>(most)));
}

// The line limit the sniff tries first (DuckDB's own is a little under 2 MiB).
constexpr std::uint64_t DUCKDB_MAX_LINE_BYTES = 2 << 20;

// A CSV reader's line limit and the buffer (twice as large) that it reads through.
std::string line_limit_options(std::uint64_t max_line) {
  return ", max_line_size = " + std::to_string(max_line) + ", buffer_size = " + std::to_string(2 * max_line);
}

// The delimiter DuckDB's sniffer settles on when it finds more than one column; nothing when it
// finds one (on a ragged file it falls back to reading each line whole) or cannot read the file.
// The sniff reads its sample through a buffer of twice its line limit: DuckDB's own limit (2 MiB)
// first, since a buffer for the seeds' limit costs a large seed more than the sniff itself; a
// line over it in the sample fails that sniff, and the seeds' limit sniffs again once
// `before_long_sniff` allows it (it answers false to give up: the seed is refused anyway).
std::optional<char> sniffed_delimiter(const std::string& seed, duck::Connection* given,
                                      const std::function<bool()>& before_long_sniff) {
  try {
    ConversionConnection con(given);
    const auto sniff = [&](const std::string& options) {
      return con->query("select Delimiter, len(Columns) from sniff_csv(" + duck::quote_literal(seed) + options + ")");
    };
    duck::Result r;
    try {
      r = sniff(line_limit_options(DUCKDB_MAX_LINE_BYTES));
    } catch (const duck::DuckError&) {
      if (!before_long_sniff()) return std::nullopt;
      try {
        r = sniff(line_limits(true, false));
      } catch (const duck::DuckError&) {
        // Rows that end in both ways ("\r\n" and "\n", as a row appended to a Windows file): the
        // delimiter of a reader that takes either; the records' read checks the rest.
        r = sniff(line_limits(true, false) + ", strict_mode = false");
      }
    }
    if (r.rows.empty()) return std::nullopt;
    const std::string delim = value_text(r.rows[0].at(0));
    const Value& columns = r.rows[0].at(1);
    if (delim.size() == 1 && columns.is_number_integer() && columns.get<long long>() > 1) return delim[0];
  } catch (const std::exception& e) {
    // No delimiter is an answer of its own (the layout check then reads each line whole).
    module_logger()->debug("{}", "seed sniff of " + seed + " failed: " + e.what());
  }
  return std::nullopt;
}

// The wide encoding whose byte-order mark, or NUL bytes, begin the file open on `fd` ("UTF-16",
// "UTF-32"; none for any other start), read without moving the file's offset. Excel's "Unicode
// Text" export is UTF-16; no reader of seeds takes it (dbt reads UTF-8), and read as UTF-8 its rows
// seem to hold one value each. A mark followed by plain ASCII bytes is two stray bytes before UTF-8
// text, which the reader names as what it is.
std::optional<std::string> wide_encoding(int fd) {
  char head[64];
  ssize_t n = 0;
  do {
    n = ::pread(fd, head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 2) return std::nullopt;
  const std::string_view bytes(head, static_cast<std::size_t>(n));
  const auto marked = [&](std::string_view mark) {
    if (bytes.substr(0, mark.size()) != mark) return false;
    const std::string_view body = bytes.substr(mark.size());
    return std::any_of(body.begin(), body.end(),
                       [](char c) { return c == '\0' || static_cast<unsigned char>(c) >= 0x80; });
  };
  using namespace std::string_view_literals;
  if (marked("\xFF\xFE\x00\x00"sv) || marked("\x00\x00\xFE\xFF"sv)) return "UTF-32";
  if (marked("\xFF\xFE"sv) || marked("\xFE\xFF"sv)) return "UTF-16";
  // Many exporters write no mark. Text in those encodings is mostly of characters below U+0100,
  // each with NUL bytes beside it: a start whose every other byte is NUL (every second, third and
  // fourth of four for UTF-32) is one of them, as no UTF-8 seed's start is.
  const auto nul_except = [&](std::size_t every, std::size_t kept) {
    const std::size_t whole = bytes.size() / every * every;
    if (whole < 2 * every) return false;
    bool text = false;
    for (std::size_t i = 0; i < whole; ++i) {
      if (i % every == kept) {
        text = text || bytes[i] != '\0';
      } else if (bytes[i] != '\0') {
        return false;
      }
    }
    return text;
  };
  if (nul_except(4, 0) || nul_except(4, 3)) return "UTF-32";
  if (nul_except(2, 0) || nul_except(2, 1)) return "UTF-16";
  return std::nullopt;
}

// The refusal of a seed written in a wide encoding ("" when it is not).
std::string wide_refusal(int fd, const std::string& shown) {
  const auto encoding = wide_encoding(fd);
  if (!encoding) return "";
  return shown + ": the file is " + *encoding + ", not UTF-8, so the seed is not loaded: save it as UTF-8";
}

}  // namespace

// Reads a file in large blocks for the layout check: one byte at a time with one byte of push-back,
// or a run of bytes skipped at once. Owns the descriptor.
class ByteReader {
 public:
  explicit ByteReader(int fd) : fd_(fd), buf_(read_block_bytes(fd, 1 << 20)) {}
  ~ByteReader() { ::close(fd_); }
  ByteReader(const ByteReader&) = delete;
  ByteReader& operator=(const ByteReader&) = delete;

  int get() {
    if (pos_ == end_ && !fill()) return EOF;
    return static_cast<unsigned char>(buf_[pos_++]);
  }
  // Puts back the byte get() answered last (never EOF).
  void unget() { --pos_; }
  // Skips the plain bytes before the next one marked in `stops`, clearing `blank` at one that is
  // neither a blank nor a tab.
  void skip_plain(const bool (&stops)[256], bool& blank) {
    for (;;) {
      while (pos_ < end_) {
        const unsigned char b = static_cast<unsigned char>(buf_[pos_]);
        if (stops[b]) return;
        if (b != ' ' && b != '\t') blank = false;
        ++pos_;
      }
      if (!fill()) return;
    }
  }
  // Skips the plain values of a record and the delimiters between them, counting each delimiter
  // into `values`, up to the next line break or a double quote that opens a value. `field_start`
  // tells whether a value begins at the next byte (and is left so); `stops` marks the delimiter
  // and the line breaks. The many short values of a large seed pass here a block at a time.
  void skip_values(const bool (&stops)[256], char delim, long long& values, bool& field_start) {
    const auto d = static_cast<unsigned char>(delim);
    long long counted = 0;
    bool at_start = field_start;
    for (;;) {
      const auto* const first = reinterpret_cast<const unsigned char*>(buf_.data());
      const unsigned char* p = first + pos_;
      const unsigned char* const e = first + end_;
      while (p < e) {
        const unsigned char b = *p;
        if (stops[b]) {
          if (b != d) break;  // a line break
          ++counted;
          at_start = true;
          ++p;
          continue;
        }
        if (at_start && b == '"') break;
        at_start = false;
        for (++p; p < e && !stops[*p];) ++p;
      }
      pos_ = static_cast<std::size_t>(p - first);
      if (p < e || !fill()) break;
    }
    values += counted;
    field_start = at_start;
  }
  // Skips the bytes of a quoted value before its next double quote; answers the line breaks
  // passed.
  long long skip_quoted() {
    long long lines = 0;
    for (;;) {
      const char* from = buf_.data() + pos_;
      const char* quote = static_cast<const char*>(std::memchr(from, '"', end_ - pos_));
      const char* to = quote ? quote : buf_.data() + end_;
      lines += std::count(from, to, '\n');
      pos_ = static_cast<std::size_t>(to - buf_.data());
      if (quote || !fill()) return lines;
    }
  }
  // Skips the bytes before the next line break ("\n" or "\r"), or `limit` of them when none comes
  // sooner; answers how many were skipped.
  std::uint64_t skip_line(std::uint64_t limit) {
    std::uint64_t skipped = 0;
    for (;;) {
      const char* from = buf_.data() + pos_;
      const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(end_ - pos_, limit - skipped));
      const char* to = static_cast<const char*>(std::memchr(from, '\n', room));
      if (const char* cr = static_cast<const char*>(std::memchr(from, '\r', to ? to - from : room))) to = cr;
      const std::size_t n = to ? static_cast<std::size_t>(to - from) : room;
      pos_ += n;
      skipped += n;
      if (to || skipped == limit || !fill()) return skipped;
    }
  }
  bool failed() const { return error_ != 0; }
  int error() const { return error_; }
  // The bytes get() and the skips have passed so far.
  std::uint64_t offset() const { return base_ + pos_; }
  // Back to the file's first byte, for a second pass.
  bool rewind() {
    if (::lseek(fd_, 0, SEEK_SET) != 0) {
      error_ = errno;
      return false;
    }
    base_ = pos_ = end_ = 0;
    return true;
  }

 private:
  // Reads the next block, keeping the last byte read so that unget() stays valid.
  bool fill() {
    if (error_ != 0) return false;
    std::size_t keep = 0;
    base_ += pos_;
    if (end_ > 0) {
      buf_[0] = buf_[end_ - 1];
      keep = 1;
    }
    for (;;) {
      const ssize_t n = ::read(fd_, buf_.data() + keep, buf_.size() - keep);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error_ = errno;
      if (n <= 0) {
        pos_ = end_ = keep;
        base_ -= keep;
        return false;
      }
      pos_ = keep;
      base_ -= keep;
      end_ = keep + static_cast<std::size_t>(n);
      return true;
    }
  }
  int fd_;
  std::vector<char> buf_;
  std::size_t pos_ = 0, end_ = 0;
  std::uint64_t base_ = 0;  // the file offset of buf_[0]
  int error_ = 0;
};

namespace {

std::string too_long(const std::string& shown, const std::string& what) {
  return shown + ": " + what + " is longer than " + std::to_string(MAX_SEED_RECORD_BYTES >> 20) +
         " MiB; every row of a seed must fit in " + std::to_string(MAX_SEED_RECORD_BYTES >> 20) + " MiB";
}

// The first physical line longer than MAX_SEED_RECORD_BYTES (a line break is "\n", "\r\n" or a
// lone "\r"), or 0. A line always lies inside one record, so such a line is a record too long
// whatever the delimiter: found before the delimiter is sniffed, it spares the sniffer (and every
// later reader) a line they would hold in memory whole. Leaves `in` at the end of the file.
long long first_overlong_line(ByteReader& in) {
  for (long long line = 1;; ++line) {
    if (in.skip_line(MAX_SEED_RECORD_BYTES + 1) > MAX_SEED_RECORD_BYTES) return line;
    const int c = in.get();
    if (c == EOF) return 0;
    if (c == '\r') {
      const int next = in.get();
      if (next != '\n' && next != EOF) in.unget();
    }
  }
}

}  // namespace

namespace {

// The seed opened for reading, when it is a regular file: a FIFO or a device is opened without
// waiting for a writer, then refused. -1 with errno when it cannot be opened, -2 when it is no
// regular file.
int open_regular(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -2;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::int64_t file_size(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

// The records of a seed as dbt's CSV reader cuts them, read from the file's start with `delim`:
// their number in `rows` and whether one is over LONG_SEED_RECORD_BYTES, or the first fault in
// `error`. Reads `in` to its end. `on_long` (when given) is called at the first long record.
// `on_row` (when given) is called with each data row's number (from 1) and the line it begins on;
// answering false ends the read there.
SeedLayout read_records(ByteReader& in, char delim, const std::string& shown, const std::function<void()>& on_long = {},
                        const std::function<bool(long long, long long)>& on_row = {}) {
  SeedLayout out;
  out.delimiter = delim;
  // Values split at the delimiter, a value that opens with a double quote runs to its closing
  // quote (a doubled quote stands for one, line breaks and delimiters inside belong to it); a
  // record ends at a line break outside quotes.
  // The bytes that end a run of plain characters outside quotes.
  bool stops[256] = {};
  stops[static_cast<unsigned char>(delim)] = stops[static_cast<unsigned char>('\n')] =
      stops[static_cast<unsigned char>('\r')] = true;
  long long line = 1;         // the physical line being read
  long long record_line = 1;  // where the current record began
  std::uint64_t record_start = 0;
  long long header = -1;  // the header's number of values, once read
  long long values = 1;
  bool field_start = true, in_quotes = false, any = false, blank = true;
  // Which line breaks end records ("\r\n" or "\r", and "\n"), and the first line where a quoted
  // value closes before its value ends.
  bool cr_ends = false, lf_ends = false;
  long long closed_early = 0;
  auto end_record = [&]() -> bool {
    if (!out.long_records && in.offset() - record_start > LONG_SEED_RECORD_BYTES) {
      out.long_records = true;
      if (on_long) on_long();
    }
    // An empty line, or one of blanks only, is no row.
    if (any && !(values == 1 && blank)) {
      if (header < 0) {
        header = values;
      } else if (values != header) {
        out.error = shown + ": line " + std::to_string(record_line) + " has " + counted(values, "value", "values") +
                    " but the header names " + counted(header, "column", "columns") +
                    "; every row needs one value per column";
        return false;
      } else {
        ++out.rows;
        if (on_row && !on_row(out.rows, record_line)) return false;
      }
    }
    values = 1;
    field_start = true;
    any = false;
    blank = true;
    return true;
  };
  int c = in.get();
  // A UTF-8 byte-order mark is no part of the first column's name.
  if (c == 0xEF) {
    const int b = in.get(), b2 = b == 0xBB ? in.get() : EOF;
    if (b == 0xBB && b2 == 0xBF) {
      c = in.get();
    } else if (b2 != EOF) {
      in.unget();
    } else if (b != EOF && b != 0xBB) {
      in.unget();
    }
  }
  // A record of many lines (line breaks inside a quoted value) can be as long as the file. Its
  // bytes are those before the one just read (`pending`), its line break left out.
  const auto record_too_long = [&](std::uint64_t pending) {
    if (in.offset() - pending - record_start <= MAX_SEED_RECORD_BYTES) return false;
    out.error = too_long(shown, "the row that starts on line " + std::to_string(record_line));
    return true;
  };
  for (; c != EOF; c = in.get()) {
    if (record_too_long(1)) return out;
    if (in_quotes) {
      if (c != '"') {
        if (c == '\n') ++line;
        line += in.skip_quoted();
        continue;
      }
      const int next = in.get();
      if (next == '"') continue;  // a doubled quote: one quote inside the value
      in_quotes = false;
      if (next == EOF) break;
      c = next;  // the character after the closing quote, read as any other
      if (c != delim && c != '\n' && c != '\r' && closed_early == 0) closed_early = line;
    }
    if (c == '"' && field_start) {
      in_quotes = true;
      field_start = false;
      any = true;
      blank = false;
    } else if (c == delim) {
      ++values;
      field_start = true;
      any = true;
      blank = false;
      in.skip_values(stops, delim, values, field_start);
    } else if (c == '\n' || c == '\r') {
      if (c == '\r') {
        const int next = in.get();
        if (next != '\n' && next != EOF) in.unget();
      }
      (c == '\r' ? cr_ends : lf_ends) = true;
      if (!end_record()) return out;
      ++line;
      record_line = line;
      record_start = in.offset();
    } else {
      field_start = false;
      any = true;
      if (c != ' ' && c != '\t') blank = false;
      in.skip_plain(stops, blank);
      if (!blank) in.skip_values(stops, delim, values, field_start);
    }
  }
  if (in.failed()) {
    out.error = shown + ": " + errno_text(in.error());
    return out;
  }
  if (record_too_long(0)) return out;
  if (in_quotes) {
    out.error = shown + ": line " + std::to_string(record_line) + " opens a quoted value that is never closed";
    return out;
  }
  if (!end_record()) return out;
  if (header < 0) out.error = shown + " is empty: a seed needs a header line naming its columns";
  // A file whose rows end in both ways is read by a reader that takes either, which would also
  // take a quoted value closed before its value ends (dropping what follows): refused here.
  out.mixed_line_ends = cr_ends && lf_ends;
  if (out.error.empty() && out.mixed_line_ends && closed_early > 0)
    out.error = shown + ": line " + std::to_string(closed_early) + " closes a quoted value before the value ends";
  return out;
}

}  // namespace

namespace detail {

// The delimiter of the seed's format, before any sniff: a tab for .tsv, else ",".
char format_delimiter(const std::string& seed) {
  return file_formats::format_for_path(paths::basename(seed)).value_or("") == "tsv" ? '\t' : ',';
}

// DuckDB's CSV reader refuses (slowly, quoting the line whole) a line over its own limit: a seed
// with a record that needs more is read with limits that take every record the layout check lets
// through, line break included. A seed larger than DuckDB's default buffer (sixteen times the
// limit) otherwise reads with DuckDB's own line limit through a buffer twice as large: the default
// leaves it few blocks to share out among the copy's threads and holds more of it at once (on
// 10,000,000 rows, a copy a sixth slower and twice the memory). A smaller seed keeps DuckDB's own:
// in its few row groups, the edges of smaller blocks cut the Parquet row groups off the table's,
// which slows their load more than the read gains.
std::string line_limits(bool long_records, bool large) {
  if (long_records) return line_limit_options(MAX_SEED_RECORD_BYTES + 2);
  return large ? line_limit_options(DUCKDB_MAX_LINE_BYTES) : "";
}

SeedLayout sniff_seed_layout(const std::string& seed, const std::string& shown,
                             const std::function<duck::Connection*()>& engine) {
  SeedLayout out;
  out.delimiter = format_delimiter(seed);
  // A FIFO or a device is no seed: opened without waiting for a writer, then refused.
  const int fd = open_regular(seed);
  if (fd < 0) {
    out.error = fd == -1 ? shown + ": " + errno_text(errno) : shown + " is not a regular file";
    return out;
  }
  ByteReader in(fd);
  const std::int64_t size = file_size(fd);
  if (size == 0) return out;  // the record read names the empty file
  out.error = wide_refusal(fd, shown);
  if (!out.error.empty()) return out;
  // A sample line over DuckDB's own limit fails the first sniff. Before the seeds' limit sniffs
  // again, a file that may hold one endless line is looked over for it, so that no reader holds
  // such a line whole.
  const auto before_long_sniff = [&] {
    if (static_cast<std::uint64_t>(size) <= MAX_SEED_RECORD_BYTES) return true;
    const long long long_line = first_overlong_line(in);
    if (long_line > 0) {
      out.error = too_long(shown, "line " + std::to_string(long_line));
    } else if (in.failed()) {
      out.error = shown + ": " + errno_text(in.error());
    }
    return out.error.empty();
  };
  const auto sniffed = sniffed_delimiter(seed, engine ? engine() : nullptr, before_long_sniff);
  if (sniffed) out.delimiter = *sniffed;
  return out;
}

SeedLayout read_seed_layout(const std::string& seed, const std::string& shown, char delimiter,
                            const std::function<void()>& on_long) {
  SeedLayout out;
  out.delimiter = delimiter;
  const int fd = open_regular(seed);
  if (fd < 0) {
    out.error = fd == -1 ? shown + ": " + errno_text(errno) : shown + " is not a regular file";
    return out;
  }
  ByteReader in(fd);
  if (std::string wide = wide_refusal(fd, shown); !wide.empty()) {
    out.error = std::move(wide);
    return out;
  }
  out = read_records(in, delimiter, shown, on_long);
  // A line always lies inside one record: a line too long is a record too long whatever the
  // delimiter, and a seed that holds one is refused with that line named, whatever other fault
  // its records hold. Records that read whole hold no such line, so the lines are looked over
  // only when the records hold a fault.
  if (out.error.empty() || static_cast<std::uint64_t>(file_size(fd)) <= MAX_SEED_RECORD_BYTES) return out;
  if (!in.rewind()) {
    out.error = shown + ": " + errno_text(in.error());
    return out;
  }
  const long long long_line = first_overlong_line(in);
  if (long_line > 0) {
    out.error = too_long(shown, "line " + std::to_string(long_line));
  } else if (in.failed()) {
    out.error = shown + ": " + errno_text(in.error());
  }
  return out;
}

long long record_line(const std::string& seed, char delimiter, long long row) {
  const int fd = open_regular(seed);
  if (fd < 0) return 0;
  ByteReader in(fd);
  long long found = 0;
  read_records(in, delimiter, seed, {}, [&](long long at, long long line) {
    if (at == row) found = line;
    return at < row;
  });
  return found;
}

SeedLayout check_seed_layout(const std::string& seed, const std::string& shown,
                             const std::function<duck::Connection*()>& engine) {
  const SeedLayout sniffed = sniff_seed_layout(seed, shown, engine);
  if (!sniffed.error.empty()) return sniffed;
  return read_seed_layout(seed, shown, sniffed.delimiter);
}

bool may_have_edge_spaces(const std::string& seed, char delimiter) {
  const int fd = open_regular(seed);
  if (fd < 0) return true;
  const auto bounds = [delimiter](unsigned char b) {
    return b == static_cast<unsigned char>(delimiter) || b == '\n' || b == '\r' || b == '"' || b == '\'';
  };
  const auto candidate = [](unsigned char b) { return b == ' ' || b >= 0x80; };
  std::vector<unsigned char> buf(read_block_bytes(fd, 1 << 20));
  unsigned char before = '\n';  // the last byte of the block before; the file's start is a bound
  bool found = false;
  for (;;) {
    const ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    // The file's end bounds a value that ends with the last byte; a failed read answers yes.
    if (got <= 0) {
      found = got < 0 || candidate(before);
      break;
    }
    const std::size_t n = static_cast<std::size_t>(got);
    if (candidate(before) && bounds(buf[0])) {
      found = true;
      break;
    }
    for (std::size_t i = 0; i < n && !found;) {
      // Eight bytes at a time while none of them is a space or has its high bit set.
      if (i + 8 <= n) {
        std::uint64_t w = 0;
        std::memcpy(&w, buf.data() + i, 8);
        const std::uint64_t x = w ^ 0x2020202020202020ULL;
        const std::uint64_t spaces = (x - 0x0101010101010101ULL) & ~x & 0x8080808080808080ULL;
        if (((w & 0x8080808080808080ULL) | spaces) == 0) {
          i += 8;
          continue;
        }
      }
      // The right-hand neighbour of the block's last byte is the next block's first.
      if (candidate(buf[i]) && (bounds(i > 0 ? buf[i - 1] : before) || (i + 1 < n && bounds(buf[i + 1])))) found = true;
      ++i;
    }
    if (found) break;
    before = buf[n - 1];
  }
  ::close(fd);
  return found;
}

}  // namespace detail

}  // namespace qel::cli::seed
