// A seed file to Parquet: DuckDB reads it as dbt would, rescues padded numbers, and shapes the
// columns for the target engine.
#include "qel/cli/seed.hpp"
#include "qel/cli/seed_detail.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <tuple>

#include "qel/cli/parse.hpp"
#include "qel/core/args.hpp"
#include "qel/core/duck.hpp"
#include "qel/core/files.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/secrets.hpp"
#include "qel/core/text.hpp"
#include "qel/core/threads.hpp"
#include "qel/core/timefmt.hpp"
#include "qel/core/yaml.hpp"
#include "qel/federation/bulkload.hpp"
#include "qel/federation/dialects.hpp"
#include "qel/federation/haulwright.hpp"
#include "qel/federation/types.hpp"
#include "qel/integration/linkwright.hpp"
#include "qel/metadata/landed.hpp"
#include "qel/utils/clock.hpp"
#include "qel/utils/environment.hpp"
#include "qel/utils/errors.hpp"
#include "qel/utils/file_formats.hpp"
#include "qel/utils/logging.hpp"
#include "qel/utils/materialization_ledger.hpp"
#include "qel/utils/operations.hpp"
#include "qel/utils/siteprefs.hpp"

namespace qel::cli::seed {

namespace dialects = federation::dialects;
namespace file_formats = utils::file_formats;
using namespace detail;

// ------------------------------------------------------------------------------------ conversion

namespace {

// A short, stable mark of a seed's path, so two seeds with one stem get two scratch names.
std::string path_mark(const std::string& path) {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : path) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%08llx", static_cast<unsigned long long>(h & 0xffffffffULL));
  return buf;
}

}  // namespace

namespace {

std::string counted(long long n, const std::string& one, const std::string& many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The line limit the sniff tries first (DuckDB's own is a little under 2 MiB).
constexpr std::uint64_t DUCKDB_MAX_LINE_BYTES = 2 << 20;

// A CSV reader's line limit and the buffer (twice as large) that it reads through.
std::string line_limit_options(std::uint64_t max_line) {
  return ", max_line_size = " + std::to_string(max_line) + ", buffer_size = " + std::to_string(2 * max_line);
}

// DuckDB's CSV reader refuses (slowly, quoting the line whole) a line over its own limit: a seed
// with a record that needs more is read with limits that take every record the layout check lets
// through, line break included. They cost every read a larger buffer, so no other seed gets them.
std::string max_line_option() { return line_limit_options(MAX_SEED_RECORD_BYTES + 2); }

// The delimiter DuckDB's sniffer settles on when it finds more than one column; nothing when it
// finds one (on a ragged file it falls back to reading each line whole) or cannot read the file.
// The sniff reads its sample through a buffer of twice its line limit: DuckDB's own limit (2 MiB)
// first, since a buffer for the seeds' limit costs a large seed more than the sniff itself; a
// line over it in the sample fails that sniff, and the seeds' limit sniffs again once
// `before_long_sniff` allows it (it answers false to give up: the seed is refused anyway).
// The delimiter of the seed's format, before any sniff: a tab for .tsv, else ",".
char format_delimiter(const std::string& seed) {
  return file_formats::format_for_path(paths::basename(seed)).value_or("") == "tsv" ? '\t' : ',';
}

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
      r = sniff(max_line_option());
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

}  // namespace

// Reads a file in large blocks for the layout check: one byte at a time with one byte of push-back,
// or a run of bytes skipped at once. Owns the descriptor.
class ByteReader {
 public:
  explicit ByteReader(int fd) : fd_(fd), buf_(1 << 20) {}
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
SeedLayout read_records(ByteReader& in, char delim, const std::string& shown,
                        const std::function<void()>& on_long = {}) {
  SeedLayout out;
  out.delimiter = delim;
  // Values split at the delimiter, a value that opens with a double quote runs to its closing
  // quote (a doubled quote stands for one, line breaks and delimiters inside belong to it); a
  // record ends at a line break outside quotes.
  // The bytes that end a run of plain characters outside quotes.
  bool stops[256] = {};
  stops[static_cast<unsigned char>(delim)] = stops['\n'] = stops['\r'] = true;
  long long line = 1;         // the physical line being read
  long long record_line = 1;  // where the current record began
  std::uint64_t record_start = 0;
  long long header = -1;  // the header's number of values, once read
  long long values = 1;
  bool field_start = true, in_quotes = false, any = false, blank = true;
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
    } else if (c == '\n' || c == '\r') {
      if (c == '\r') {
        const int next = in.get();
        if (next != '\n' && next != EOF) in.unget();
      }
      if (!end_record()) return out;
      ++line;
      record_line = line;
      record_start = in.offset();
    } else {
      field_start = false;
      any = true;
      if (c != ' ' && c != '\t') blank = false;
      in.skip_plain(stops, blank);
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
  return out;
}

}  // namespace

namespace detail {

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
  // A line always lies inside one record: a line too long is a record too long whatever the
  // delimiter, named by its line before any record is cut.
  if (static_cast<std::uint64_t>(file_size(fd)) > MAX_SEED_RECORD_BYTES) {
    const long long long_line = first_overlong_line(in);
    if (long_line > 0) {
      out.error = too_long(shown, "line " + std::to_string(long_line));
      return out;
    }
    if (in.failed() || !in.rewind()) {
      out.error = shown + ": " + errno_text(in.error());
      return out;
    }
  }
  return read_records(in, delimiter, shown, on_long);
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
  std::vector<unsigned char> buf(1 << 20);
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

std::string seed_relation(const std::string& seed, const std::string& fmt, const std::optional<char>& delimiter,
                          bool long_records) {
  std::string rel = file_formats::duckdb_reader(fmt) + "(" + duck::quote_literal(seed);
  if (delimiter) {
    rel += ", delim = " + duck::quote_literal(std::string(1, *delimiter)) + ", header = true";
    if (long_records) rel += max_line_option();
  }
  return rel + ")";
}

Value padded_numeric_rescue(duck::Connection& con, const std::string& rel) {
  Value rescue = Value::object();
  const duck::Result cols = con.query("describe select * from " + rel);
  std::vector<std::string> text_columns;
  for (const auto& row : cols.rows) {
    const std::string type = text::ascii_upper(value_text(row.at(1)));
    if (text::starts_with(type, "VARCHAR")) text_columns.push_back(value_text(row.at(0)));
  }
  if (text_columns.empty()) return rescue;
  // A column is rescued only when some value is padded: one cheap scan counts the padded values
  // of every text column, and only columns that hold one are probed further.
  std::vector<std::string> padded_counts;
  for (const auto& name : text_columns) {
    const std::string I = duck::quote_ident(name);
    padded_counts.push_back("count(*) filter (where " + I + " <> trim(" + I + "))");
  }
  const duck::Result padded = con.query("select " + text::join(padded_counts, ", ") + " from " + rel);
  if (padded.rows.empty()) return rescue;
  auto count_of = [](const duck::Result& r, std::size_t k) {
    const Value& v = r.rows[0].at(k);
    return v.is_number_integer() ? v.get<long long>() : 0LL;
  };
  // Four counts per padded column, all of them in one scan of the relation:
  //   filled  - values not empty once trimmed;
  //   padded  - values that differ from their trimmed form;
  //   not_num - non-empty trimmed values that do not cast to DOUBLE;
  //   not_int - non-empty trimmed values that are not a sign and digits, or do not fit BIGINT.
  std::vector<std::string> names, aggregates;
  for (std::size_t i = 0; i < text_columns.size(); ++i) {
    if (count_of(padded, i) == 0) continue;
    const std::string I = duck::quote_ident(text_columns[i]);
    names.push_back(text_columns[i]);
    aggregates.push_back("count(*) filter (where trim(" + I + ") <> '')");
    aggregates.push_back("count(*) filter (where " + I + " <> trim(" + I + "))");
    aggregates.push_back("count(*) filter (where trim(" + I + ") <> '' and try_cast(trim(" + I +
                         ") as double) is null)");
    aggregates.push_back("count(*) filter (where trim(" + I + ") <> '' and (not regexp_matches(trim(" + I +
                         "), '^[+-]?[0-9]+$') or try_cast(trim(" + I + ") as bigint) is null))");
  }
  if (names.empty()) return rescue;
  const duck::Result r = con.query("select " + text::join(aggregates, ", ") + " from " + rel);
  if (r.rows.empty()) return rescue;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const long long filled = count_of(r, 4 * i), padded_values = count_of(r, 4 * i + 1),
                    not_num = count_of(r, 4 * i + 2), not_int = count_of(r, 4 * i + 3);
    if (filled == 0 || padded_values == 0 || not_num != 0) continue;
    const std::string I = duck::quote_ident(names[i]);
    const std::string type_to = not_int == 0 ? "BIGINT" : "DOUBLE";
    rescue[names[i]] = "try_cast(trim(" + I + ") as " + type_to + ") as " + I;
  }
  return rescue;
}

std::string sniffer_faithful_select(duck::Connection& con, const std::string& rel) {
  try {
    const Value rescue = padded_numeric_rescue(con, rel);
    if (rescue.empty()) return "*";
    std::vector<std::string> entries;
    const duck::Result cols = con.query("describe select * from " + rel);
    for (const auto& row : cols.rows) {
      const std::string name = value_text(row.at(0));
      entries.push_back(rescue.contains(name) ? rescue[name].get<std::string>() : duck::quote_ident(name));
    }
    return text::join(entries, ", ");
  } catch (const std::exception&) {
    return "*";
  }
}

namespace {

// The connection of a copy that another thread may stop: stop() interrupts its statement while
// the copy runs; a copy stopped before it starts does not start.
class StoppableCopy {
 public:
  void running(duck::Connection* con) {
    std::lock_guard<std::mutex> lock(mutex_);
    con_ = con;
  }
  void stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    if (con_) con_->interrupt();
  }
  bool stopped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
  }

 private:
  std::mutex mutex_;
  duck::Connection* con_ = nullptr;
  bool stopped_ = false;
};

std::optional<std::string> convert(const std::string& seed, const std::string& tmp_dir,
                                   const std::optional<char>& delimiter, duck::Connection* given, bool long_records,
                                   StoppableCopy* stoppable) {
  const auto fmt = file_formats::format_for_path(paths::basename(seed));
  if (!fmt) return std::nullopt;
  if (*fmt == "parquet") return seed;
  const std::string rel = seed_relation(seed, *fmt, delimiter, long_records);
  try {
    // Only in the run's private folder: a predictable name in a shared folder could be a planted
    // link, or another seed's file.
    if (tmp_dir.empty()) return std::nullopt;
    const std::string stem = stem_of(seed);
    const std::string out = paths::join(tmp_dir, "qel_seed_" + stem + "_" + path_mark(seed) + ".parquet");
    ConversionConnection con(given);
    struct Running {
      StoppableCopy* stoppable;
      ~Running() {
        if (stoppable) stoppable->running(nullptr);
      }
    } running{stoppable};
    if (stoppable) stoppable->running(&*con);
    if (stoppable && stoppable->stopped()) return std::nullopt;
    // The file is read once, as the sniffer types it; the padded-number probe then reads only the
    // text columns of the copy, which hold the same values. A rescue (rare) rewrites the copy.
    // A CSV or TSV file with no value that begins or ends with a space holds no padded number:
    // its bytes are looked over while DuckDB copies it, and the probe is left out.
    std::future<bool> edge_spaces;
    if (delimiter)
      edge_spaces = threads::start_or_defer([&seed, d = *delimiter] { return may_have_edge_spaces(seed, d); });
    con->query("COPY (SELECT * FROM " + rel + ") TO " + duck::quote_literal(out) + " (FORMAT PARQUET)");
    const std::string copied = "read_parquet(" + duck::quote_literal(out) + ")";
    const bool probe = edge_spaces.valid() ? edge_spaces.get() : true;
    const std::string select = probe ? sniffer_faithful_select(*con, copied) : "*";
    if (select != "*") {
      const std::string rescued = paths::join(tmp_dir, "qel_rescue_" + path_mark(seed) + ".parquet");
      try {
        con->query("COPY (SELECT " + select + " FROM " + copied + ") TO " + duck::quote_literal(rescued) +
                   " (FORMAT PARQUET)");
        if (::rename(rescued.c_str(), out.c_str()) != 0) throw Error(out + ": " + errno_text(errno));
      } catch (...) {
        ::unlink(rescued.c_str());
        throw;
      }
    }
    utils::operations::note_disk("seed parquet: " + stem, out);
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The copy with `delimiter`, its records read beside it: a fault they hold stops the copy, a long
// record has it made again with the seeds' limits. `first` runs before the read on its thread: a
// layout it answers stops the copy and is `layout`, with no copy answered.
std::optional<std::string> copy_beside_read(const std::string& seed, const std::string& shown,
                                            const std::string& tmp_dir, char delimiter, duck::Connection* given,
                                            SeedLayout& layout,
                                            const std::function<std::optional<SeedLayout>()>& first = {}) {
  StoppableCopy copy;
  std::future<std::pair<SeedLayout, bool>> reading = threads::start_or_defer([&]() -> std::pair<SeedLayout, bool> {
    if (first) {
      if (std::optional<SeedLayout> early = first()) {
        copy.stop();
        return {*early, true};
      }
    }
    SeedLayout read = read_seed_layout(seed, shown, delimiter, [&copy] { copy.stop(); });
    if (!read.error.empty()) copy.stop();
    return {read, false};
  });
  std::optional<std::string> out = convert(seed, tmp_dir, delimiter, given, false, &copy);
  bool early = false;
  std::tie(layout, early) = reading.get();
  if (early || !layout.error.empty()) return std::nullopt;
  if (layout.long_records) out = convert(seed, tmp_dir, delimiter, given, true, nullptr);
  return out;
}

}  // namespace

std::optional<std::string> seed_as_parquet(const std::string& seed, const std::string& tmp_dir,
                                           const std::optional<char>& delimiter, duck::Connection* given,
                                           bool long_records) {
  return convert(seed, tmp_dir, delimiter, given, long_records, nullptr);
}

std::optional<std::string> seed_as_parquet_checked(const std::string& seed, const std::string& shown,
                                                   const std::string& tmp_dir, char delimiter, duck::Connection* given,
                                                   SeedLayout& layout) {
  return copy_beside_read(seed, shown, tmp_dir, delimiter, given, layout);
}

std::optional<std::string> seed_as_parquet_sniffed(const std::string& seed, const std::string& shown,
                                                   const std::string& tmp_dir, duck::Connection* given,
                                                   SeedLayout& layout) {
  // Another delimiter than the guess, or a file the sniff refuses, stops the copy.
  const char guess = format_delimiter(seed);
  std::unique_ptr<duck::Connection> sniffing;
  try {
    if (given) sniffing = std::make_unique<duck::Connection>(given->database());
  } catch (const std::exception& e) {
    module_logger()->debug("seed sniff: no second connection ({}); it opens its own database", e.what());
  }
  SeedLayout found;
  std::optional<std::string> out =
      copy_beside_read(seed, shown, tmp_dir, guess, given, found, [&]() -> std::optional<SeedLayout> {
        SeedLayout sniffed = sniff_seed_layout(seed, shown, [&sniffing] { return sniffing.get(); });
        if (sniffed.error.empty() && sniffed.delimiter == guess) return std::nullopt;
        return sniffed;
      });
  sniffing.reset();
  if (found.error.empty() && found.delimiter != guess)
    return seed_as_parquet_checked(seed, shown, tmp_dir, found.delimiter, given, layout);
  layout = found;
  return out;
}

void write_header_object(const std::string& seed, const std::string& fmt, const std::optional<char>& delimiter,
                         const std::string& casing, const std::string& object_path, const std::string& tmp_dir,
                         duck::Connection* given, bool long_records) {
  if (tmp_dir.empty()) throw Error("no scratch folder to write " + object_path + " in");
  const std::string rel = seed_relation(seed, fmt, delimiter, long_records);
  ConversionConnection con(given);
  std::vector<std::string> columns;
  for (const auto& row : con->query("describe select * from " + rel).rows) {
    const std::string name = value_text(row.at(0));
    const std::string landed = dialects::sling_column_casing(name, casing);
    columns.push_back(duck::quote_ident(name) + " AS " + duck::quote_ident(landed.empty() ? name : landed));
  }
  const std::string scratch = paths::join(tmp_dir, "qel_empty_" + path_mark(seed) + ".parquet");
  con->query("COPY (SELECT " + text::join(columns, ", ") + " FROM " + rel + " LIMIT 0) TO " +
             duck::quote_literal(scratch) + " (FORMAT PARQUET)");
  files::write_atomic(object_path, files::read_text(scratch));
  ::unlink(scratch.c_str());
}

std::optional<std::string> shape_with(const std::string& parquet_path, const std::string& target_type,
                                      const Value& types, const Value& shape, const std::string& tmp_dir,
                                      duck::Connection* given) {
  try {
    if (shape.is_null() || (shape.is_object() && shape.empty())) return std::nullopt;
    if (!shape.is_object()) throw Error("the shaping is not a mapping");
    if (tmp_dir.empty()) throw Error("no scratch folder for the shaped copy");
    const std::string out = paths::join(
        tmp_dir, text::replace_all(paths::basename(parquet_path), ".parquet", "_" + target_type + ".parquet"));
    std::vector<std::string> parts;
    if (types.is_object())
      for (auto it = types.begin(); it != types.end(); ++it) {
        const std::string I = duck::quote_ident(it.key());
        parts.push_back(shape.contains(it.key()) ? value_text(shape[it.key()]) + " AS " + I : I);
      }
    ConversionConnection con(given);
    con->query("COPY (SELECT " + text::join(parts, ", ") + " FROM read_parquet(" + duck::quote_literal(parquet_path) +
               ")) TO " + duck::quote_literal(out) + " (FORMAT PARQUET)");
    std::vector<std::string> described;
    for (auto it = shape.begin(); it != shape.end(); ++it)
      described.push_back(it.key() + " -> " + value_text(it.value()));
    module_logger()->info("{}", "seed parquet: " + std::to_string(shape.size()) + " column(s) shaped for " +
                                    target_type + ": " + text::join(described, ", "));
    return out;
  } catch (const std::exception& e) {
    module_logger()->warn("{}", "seed parquet: shaping for " + target_type + " skipped (" + e.what() +
                                    "); the landed world will name the crossing");
    return std::nullopt;
  }
}

std::optional<std::string> shape_seed_parquet(const std::string& parquet_path, const std::string& target_type,
                                              const Value& types, const std::string& tmp_dir, duck::Connection* given) {
  Value shape;
  try {
    shape = federation::types::result_shaping(types, target_type);
  } catch (const std::exception& e) {
    module_logger()->warn("{}", "seed parquet: shaping for " + target_type + " skipped (" + e.what() +
                                    "); the landed world will name the crossing");
    return std::nullopt;
  }
  return shape_with(parquet_path, target_type, types, shape, tmp_dir, given);
}

}  // namespace detail

}  // namespace qel::cli::seed
