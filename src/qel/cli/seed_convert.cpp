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
#include <fstream>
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

// The reader's option that reads each named column as the type given, "" for none.
std::string types_option(const std::vector<std::pair<std::string, std::string>>& types) {
  if (types.empty()) return "";
  std::vector<std::string> typed;
  for (const auto& [name, type] : types) typed.push_back(duck::quote_literal(name) + ": " + duck::quote_literal(type));
  return ", types = {" + text::join(typed, ", ") + "}";
}

}  // namespace

namespace detail {

std::string seed_relation(const std::string& seed, const std::string& fmt, const std::optional<char>& delimiter,
                          bool long_records) {
  std::string rel = file_formats::duckdb_reader(fmt) + "(" + duck::quote_literal(seed);
  if (delimiter) {
    struct stat st {};
    const bool large = ::stat(seed.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= LARGE_SEED_BYTES;
    // dbt types only ISO dates: a date written otherwise ("20/03/2023", "03/04/2023") stays the
    // file's text rather than the sniffer's guess of which part is the day.
    rel += ", delim = " + duck::quote_literal(std::string(1, *delimiter)) + ", header = true, dateformat = '%Y-%m-%d'" +
           line_limits(long_records, large);
  }
  return rel + ")";
}

Value padded_numeric_rescue(duck::Connection& con, const std::string& rel, const std::vector<std::string>& as_text) {
  Value rescue = Value::object();
  const duck::Result cols = con.query("describe select * from " + rel);
  std::vector<std::string> text_columns;
  for (const auto& row : cols.rows) {
    const std::string type = text::ascii_upper(value_text(row.at(1)));
    const std::string name = value_text(row.at(0));
    if (text::starts_with(type, "VARCHAR") && std::find(as_text.begin(), as_text.end(), name) == as_text.end())
      text_columns.push_back(name);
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

std::string sniffer_faithful_select(duck::Connection& con, const std::string& rel,
                                    const std::vector<std::string>& as_text) {
  try {
    const Value rescue = padded_numeric_rescue(con, rel, as_text);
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

// The header's names as the file spells them (a BOM left out, quotes undone), read with
// `delimiter`; none when the file cannot be read or its header is longer than a seed's record.
std::vector<std::string> header_names(const std::string& seed, char delimiter) {
  std::ifstream in(seed, std::ios::binary);
  std::vector<std::string> names;
  if (!in) return names;
  char bom[3] = {};
  if (!in.read(bom, 3) || std::memcmp(bom, "\xEF\xBB\xBF", 3) != 0) {
    in.clear();
    in.seekg(0);
  }
  std::string cell;
  bool quoted = false;
  std::uint64_t read = 0;
  for (char c = 0; in.get(c);) {
    if (++read > MAX_SEED_RECORD_BYTES) return {};
    if (quoted) {
      if (c != '"') {
        cell += c;
      } else if (in.peek() == '"') {
        in.get();
        cell += '"';
      } else {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == delimiter) {
      names.push_back(std::move(cell));
      cell.clear();
    } else if (c == '\n' || c == '\r') {
      break;
    } else {
      cell += c;
    }
  }
  names.push_back(std::move(cell));
  return names;
}

// What DuckDB's sniffer makes of a CSV or TSV seed read as `rel`: each column's name (as DuckDB
// names it) and type, in the file's order, and the date and timestamp formats it settled on (""
// for none: the ISO form's own reading).
struct Sniffed {
  std::vector<std::pair<std::string, std::string>> columns;
  std::string date_format, timestamp_format;
};

// The rows of a seed that DuckDB's sniffer surely types a column from: its sample is 20,480 lines
// (SNIFF_SAMPLE_LINES, passed so that it stays so), the header's among them.
constexpr long long SNIFF_SAMPLE_LINES = 20480;
constexpr long long SNIFFED_ROWS = 20000;

// `every_row`: the sniffer reads the whole file rather than its sample (on one thread).
Sniffed sniff_columns(duck::Connection& con, const std::string& rel, bool every_row) {
  std::string args = rel.substr(rel.find('('));
  args.insert(args.size() - 1,
              ", sample_size = " + (every_row ? std::string("-1") : std::to_string(SNIFF_SAMPLE_LINES)));
  const duck::Result r = con.query(
      "SELECT DateFormat, TimestampFormat, c.name, c.type FROM (SELECT DateFormat, TimestampFormat, unnest(Columns) AS "
      "c FROM sniff_csv" +
      args + ")");
  Sniffed out;
  for (const auto& row : r.rows) {
    if (out.columns.empty()) {
      out.date_format = row.at(0).is_null() ? "" : value_text(row.at(0));
      out.timestamp_format = row.at(1).is_null() ? "" : value_text(row.at(1));
    }
    out.columns.emplace_back(value_text(row.at(2)), text::ascii_upper(value_text(row.at(3))));
  }
  if (out.columns.empty()) throw Error("the sniffer found no column");
  return out;
}

// How one CSV or TSV seed's columns are read: DuckDB's name of each, the name the header spells
// for those it differs from (DuckDB trims the header's names; dbt keeps "Rabatt3 " as written),
// and which of them are read as text.
struct FileColumns {
  std::map<std::string, std::string> header_name;  // DuckDB's name -> the header's, where they differ
  std::vector<std::string> as_text;                // DuckDB's names of the declared text columns
  std::vector<std::string> as_text_named;          // the same, as the header spells them
  std::vector<std::string> duck_names;             // every column, as DuckDB names it
};

FileColumns file_columns(const Sniffed& sniffed, const std::string& seed, const std::optional<char>& delimiter,
                         const std::vector<std::string>& declared_text) {
  FileColumns out;
  for (const auto& column : sniffed.columns) out.duck_names.push_back(column.first);
  if (!delimiter) return out;
  const std::vector<std::string> header = header_names(seed, *delimiter);
  const bool aligned = header.size() == out.duck_names.size();
  for (std::size_t i = 0; i < out.duck_names.size(); ++i) {
    const std::string& duck_name = out.duck_names[i];
    std::string spelled = duck_name;
    if (aligned && header[i] != duck_name && text::strip(header[i]) == duck_name) {
      spelled = header[i];
      out.header_name[duck_name] = spelled;
    }
    if (std::find(declared_text.begin(), declared_text.end(), spelled) != declared_text.end()) {
      out.as_text.push_back(duck_name);
      out.as_text_named.push_back(spelled);
    }
  }
  return out;
}

// The name a column takes in the copy: as the header spells it.
std::string spelled_name(const FileColumns& cols, const std::string& duck_name) {
  const auto it = cols.header_name.find(duck_name);
  return it == cols.header_name.end() ? duck_name : it->second;
}

// The columns read as text: the declared ones, and those the sniffer typed as a timestamp from
// text that is not ISO ("20/03/2023 10:00:00"), which dbt keeps as text. The sniffer settles on
// one timestamp format for the file. (Dates are read in the ISO format alone: seed_relation.)
std::vector<std::string> text_columns(const Sniffed& sniffed, const FileColumns& cols) {
  std::vector<std::string> as_text = cols.as_text;
  if (sniffed.timestamp_format.empty() || text::starts_with(sniffed.timestamp_format, "%Y-%m-%d")) return as_text;
  for (const auto& [name, type] : sniffed.columns)
    if (text::starts_with(type, "TIMESTAMP") && std::find(as_text.begin(), as_text.end(), name) == as_text.end())
      as_text.push_back(name);
  return as_text;
}

// A value's text that DuckDB's sniffer surely takes as a value of the type it inferred, narrowed to
// the type's own plain forms (with the blanks around it that the sniffer takes for that type), and
// how such a text reads back as DuckDB's reader reads it. The reader casts more loosely than the
// sniffer types: past the sniffer's sample it rounds "1.5" to an integer column's 2, reads "007"
// as 7, "1" as a boolean column's true and a timestamp as a time column's time of day, and leaves
// a value of a time zone column that it cannot read null. A text of any other form is not taken
// on trust: it stops the copy, and the file is typed from every row.
struct TypedForm {
  std::string type;     // as the sniffer names it
  std::string pattern;  // the whole text, in RE2's syntax
  std::string cast;     // the value ("@" stands for the column), null when it does not cast
};

const std::vector<TypedForm>& TYPED_FORMS() {
  static const std::vector<TypedForm> forms = [] {
    const std::string stamp = "[0-9]{4}-[0-9]{2}-[0-9]{2}([ T][0-9]{2}:[0-9]{2}(:[0-9]{2}([.][0-9]{1,6})?)?)?";
    return std::vector<TypedForm>{
        {"BIGINT", " *-?(0|[1-9][0-9]*) *", "TRY_CAST(@ AS BIGINT)"},
        {"DOUBLE", " *-?(0|[1-9][0-9]*)([.][0-9]+)?([eE][+-]?[0-9]+)?", "TRY_CAST(@ AS DOUBLE)"},
        {"BOOLEAN", "(?i)(true|false)", "TRY_CAST(@ AS BOOLEAN)"},
        {"DATE", " *[0-9]{4}-[0-9]{1,2}-[0-9]{1,2} *", "TRY_CAST(try_strptime(@, '%Y-%m-%d') AS DATE)"},
        {"TIME", " *[0-9]{2}:[0-9]{2}(:[0-9]{2}([.][0-9]{1,6})?)? *", "TRY_CAST(@ AS TIME)"},
        {"TIMESTAMP", " *" + stamp, "TRY_CAST(@ AS TIMESTAMP)"},
        {"TIMESTAMP WITH TIME ZONE", stamp + "(Z|[+-][0-9]{2}(:?[0-9]{2})?)?", "TRY_CAST(@ AS TIMESTAMPTZ)"},
    };
  }();
  return forms;
}

// The form that checks a column of `type`, none when no form is known for it: a type the sniffer
// read through a format of its own other than ISO's included.
const TypedForm* typed_form(const std::string& type, const Sniffed& sniffed) {
  if (type == "DATE" && !sniffed.date_format.empty() && sniffed.date_format != "%Y-%m-%d") return nullptr;
  if (text::starts_with(type, "TIMESTAMP") && !sniffed.timestamp_format.empty()) return nullptr;
  for (const auto& form : TYPED_FORMS())
    if (form.type == type) return &form;
  return nullptr;
}

constexpr const char* LATE_VALUE = "a value past the sniffer's sample is not of its column's type";

// The column (read as text, `I` its quoted name) as `form`'s type; a value of another form stops
// the statement.
std::string checked_value(const std::string& I, const TypedForm& form) {
  return "COALESCE(CASE WHEN regexp_full_match(" + I + ", " + duck::quote_literal(form.pattern) + ") THEN " +
         text::replace_all(form.cast, "@", I) + " END, CASE WHEN " + I + " IS NOT NULL THEN error(" +
         duck::quote_literal(LATE_VALUE) + ") END)";
}

// The select list of the copy, every column named as the header spells it. The columns of
// `checked` are read as text and cast back only where their text is of their type's own form.
std::string copy_select(const Sniffed& sniffed, const FileColumns& cols,
                        const std::map<std::string, const TypedForm*>& checked) {
  std::vector<std::string> entries;
  bool plain = checked.empty();
  for (const auto& column : sniffed.columns) {
    const std::string& name = column.first;
    const std::string I = duck::quote_ident(name);
    const std::string spelled = spelled_name(cols, name);
    const auto it = checked.find(name);
    if (it != checked.end()) {
      entries.push_back(checked_value(I, *it->second) + " AS " + duck::quote_ident(spelled));
    } else {
      entries.push_back(spelled == name ? I : I + " AS " + duck::quote_ident(spelled));
      plain = plain && spelled == name;
    }
  }
  return plain ? "*" : text::join(entries, ", ");
}

// Whether the file is smaller than the rows the sniffer surely types from: each row takes a byte at
// least, so its sample held every row, and no column can hold a value the sample did not see.
bool fewer_bytes_than_sampled_rows(const std::string& seed) {
  struct stat st {};
  return ::stat(seed.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size < SNIFFED_ROWS;
}

// Whether a column the sniffer typed as text had no value in its sample but holds one later: the
// sniffer typed it from nothing, and its values may be of another type. `copied` is the copy,
// whose rows stand in the file's order; `names` its columns typed as text (as the copy names them).
bool typed_from_nothing(duck::Connection& con, const std::string& copied, const std::vector<std::string>& names) {
  if (names.empty()) return false;
  std::vector<std::string> quoted, counts = {"count(*)"};
  for (const auto& name : names) {
    quoted.push_back(duck::quote_ident(name));
    counts.push_back("count(" + quoted.back() + ")");
  }
  const duck::Result head =
      con.query("SELECT " + text::join(counts, ", ") + " FROM (SELECT " + text::join(quoted, ", ") + " FROM " + copied +
                " LIMIT " + std::to_string(SNIFFED_ROWS) + ")");
  const auto count = [&head](std::size_t k) {
    const Value& v = head.rows.at(0).at(k);
    return v.is_number_integer() ? v.get<long long>() : 0LL;
  };
  if (count(0) < SNIFFED_ROWS) return false;  // the sample held every row
  std::vector<std::string> empty;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (count(i + 1) == 0) empty.push_back("count(" + quoted[i] + ")");
  if (empty.empty()) return false;
  const duck::Result all = con.query("SELECT " + text::join(empty, " + ") + " FROM " + copied);
  const Value& later = all.rows.at(0).at(0);
  return later.is_number_integer() && later.get<long long>() > 0;
}

// The copy of a CSV or TSV seed (`plain`: its reader call) to `out`, each column of the type that
// DuckDB's sniffer infers from every row; answers how its columns were read. The sniffer types from
// a sample of the file's first rows, and its reader casts the rest to those types, loosely; so the
// copy reads every column as text, and casts those the sample typed back only where a text is of
// its type's plain form. Any other text, or a column the sample saw no value of but which holds
// one later, has the file typed by a sniff of every row (on one thread) and copied again with
// those types: no value is rounded, cut or cast to fit a type that the sample guessed.
FileColumns typed_copy(duck::Connection& con, const std::string& plain, const std::string& seed,
                       const std::optional<char>& delimiter, const std::string& stem, const std::string& out,
                       const std::vector<std::string>& declared_text, StoppableCopy* stoppable) {
  const std::string copy_to = ") TO " + duck::quote_literal(out) + " (FORMAT PARQUET)";
  const auto read_as = [&plain](const std::vector<std::pair<std::string, std::string>>& types) {
    return plain.substr(0, plain.size() - 1) + types_option(types) + ")";
  };
  std::string why;
  {
    const Sniffed sniffed = sniff_columns(con, plain, false);
    FileColumns cols = file_columns(sniffed, seed, delimiter, declared_text);
    const std::vector<std::string> as_text = text_columns(sniffed, cols);
    std::map<std::string, const TypedForm*> checked;
    std::vector<std::string> sampled_text;
    std::vector<std::pair<std::string, std::string>> types;
    for (const auto& [name, type] : sniffed.columns) {
      types.emplace_back(name, "VARCHAR");
      if (std::find(as_text.begin(), as_text.end(), name) != as_text.end()) continue;
      if (type == "VARCHAR") {
        sampled_text.push_back(spelled_name(cols, name));
      } else if (const TypedForm* form = typed_form(type, sniffed)) {
        checked[name] = form;
      } else {
        why = "no plain form is known of its column '" + name + "' of type " + type;
      }
    }
    if (why.empty()) {
      try {
        con.query("COPY (SELECT " + copy_select(sniffed, cols, checked) + " FROM " + read_as(types) + copy_to);
        if (fewer_bytes_than_sampled_rows(seed) ||
            !typed_from_nothing(con, "read_parquet(" + duck::quote_literal(out) + ")", sampled_text))
          return cols;
        why = "a column held no value in the sniffer's sample";
      } catch (const duck::DuckError& e) {
        if ((stoppable && stoppable->stopped()) || std::string(e.what()).find(LATE_VALUE) == std::string::npos) throw;
        why = "a value past the sniffer's sample is not of the type the sample gave its column";
      }
    }
  }
  module_logger()->debug("seed {}: {}; its columns are typed from every row", stem, why);
  if (stoppable && stoppable->stopped()) throw Error("the copy was stopped");
  const Sniffed sniffed = sniff_columns(con, plain, true);
  FileColumns cols = file_columns(sniffed, seed, delimiter, declared_text);
  const std::vector<std::string> as_text = text_columns(sniffed, cols);
  std::vector<std::pair<std::string, std::string>> types;
  for (const auto& [name, type] : sniffed.columns)
    types.emplace_back(name, std::find(as_text.begin(), as_text.end(), name) != as_text.end() ? "VARCHAR" : type);
  con.query("COPY (SELECT " + copy_select(sniffed, cols, {}) + " FROM " + read_as(types) + copy_to);
  return cols;
}

std::optional<std::string> convert(const std::string& seed, const std::string& tmp_dir,
                                   const std::optional<char>& delimiter, duck::Connection* given, bool long_records,
                                   StoppableCopy* stoppable, const std::vector<std::string>& as_text_declared) {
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
    // The padded-number probe reads only the text columns of the copy, which hold the file's
    // values. A rescue (rare) rewrites the copy. A CSV or TSV file with no value that begins or
    // ends with a space holds no padded number: its bytes are looked over while DuckDB copies it,
    // and the probe is left out.
    std::future<bool> edge_spaces;
    if (delimiter)
      edge_spaces = threads::start_or_defer([&seed, d = *delimiter] { return may_have_edge_spaces(seed, d); });
    // Declared text keeps the file's text, and every column the header's spelling of its name.
    std::vector<std::string> declared_text_named;
    if (text::starts_with(rel, "read_csv(")) {
      declared_text_named =
          typed_copy(*con, rel, seed, delimiter, stem, out, as_text_declared, stoppable).as_text_named;
    } else {
      // A JSON seed is typed from every record too: past its sample, the reader would cast a
      // decimal to an integer column's rounded value.
      const std::string every_row = rel.substr(0, rel.size() - 1) + ", sample_size = -1)";
      con->query("COPY (SELECT * FROM " + every_row + ") TO " + duck::quote_literal(out) + " (FORMAT PARQUET)");
    }
    const std::string copied = "read_parquet(" + duck::quote_literal(out) + ")";
    const bool probe = edge_spaces.valid() ? edge_spaces.get() : true;
    const std::string select = probe ? sniffer_faithful_select(*con, copied, declared_text_named) : "*";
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
                                            SeedLayout& layout, const std::vector<std::string>& as_text,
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
  std::optional<std::string> out = convert(seed, tmp_dir, delimiter, given, false, &copy, as_text);
  bool early = false;
  std::tie(layout, early) = reading.get();
  if (early || !layout.error.empty()) return std::nullopt;
  if (layout.long_records) out = convert(seed, tmp_dir, delimiter, given, true, nullptr, as_text);
  return out;
}

}  // namespace

std::optional<std::string> seed_as_parquet(const std::string& seed, const std::string& tmp_dir,
                                           const std::optional<char>& delimiter, duck::Connection* given,
                                           bool long_records, const std::vector<std::string>& as_text) {
  return convert(seed, tmp_dir, delimiter, given, long_records, nullptr, as_text);
}

std::optional<std::string> seed_as_parquet_checked(const std::string& seed, const std::string& shown,
                                                   const std::string& tmp_dir, char delimiter, duck::Connection* given,
                                                   SeedLayout& layout, const std::vector<std::string>& as_text) {
  return copy_beside_read(seed, shown, tmp_dir, delimiter, given, layout, as_text);
}

std::optional<std::string> seed_as_parquet_sniffed(const std::string& seed, const std::string& shown,
                                                   const std::string& tmp_dir, duck::Connection* given,
                                                   SeedLayout& layout, const std::vector<std::string>& as_text) {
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
      copy_beside_read(seed, shown, tmp_dir, guess, given, found, as_text, [&]() -> std::optional<SeedLayout> {
        SeedLayout sniffed = sniff_seed_layout(seed, shown, [&sniffing] { return sniffing.get(); });
        if (sniffed.error.empty() && sniffed.delimiter == guess) return std::nullopt;
        return sniffed;
      });
  sniffing.reset();
  if (found.error.empty() && found.delimiter != guess)
    return seed_as_parquet_checked(seed, shown, tmp_dir, found.delimiter, given, layout, as_text);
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
