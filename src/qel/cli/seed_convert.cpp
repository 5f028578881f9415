// A seed file to Parquet: DuckDB reads it as dbt would, every value checked against its column's
// type, and padded numbers rescued.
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

// The reader's option that reads each named column as the type given, "" for none.
std::string types_option(const std::vector<std::pair<std::string, std::string>>& types) {
  if (types.empty()) return "";
  std::vector<std::string> typed;
  for (const auto& [name, type] : types) typed.push_back(duck::quote_literal(name) + ": " + duck::quote_literal(type));
  return ", types = {" + text::join(typed, ", ") + "}";
}

// The text of a number's significant digits (`text` an expression): its mantissa without sign,
// point, and zeros at either end ("-0.0150e3" and "15.0" both "15").
std::string significant_digits(const std::string& text) {
  return "trim(replace(replace(replace(split_part(lower(trim(" + text +
         ")), 'e', 1), '.', ''), '-', ''), '+', ''), '0')";
}

}  // namespace

namespace detail {

std::string seed_relation(const std::string& seed, const std::string& fmt, const std::optional<char>& delimiter,
                          bool long_records, bool mixed_line_ends) {
  std::string rel = file_formats::duckdb_reader(fmt) + "(" + duck::quote_literal(seed);
  if (delimiter) {
    struct stat st {};
    const bool large = ::stat(seed.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= LARGE_SEED_BYTES;
    // dbt types only ISO dates: a date written otherwise ("20/03/2023", "03/04/2023") stays the
    // file's text rather than the sniffer's guess of which part is the day.
    // A double quote quotes a value wherever it first appears, as dbt's reader always takes it,
    // never only where the sniffer's sample of the first rows happened to hold one.
    rel += ", delim = " + duck::quote_literal(std::string(1, *delimiter)) +
           ", header = true, quote = '\"', escape = '\"', dateformat = '%Y-%m-%d'" + line_limits(long_records, large);
    // The strict reader takes rows of one line ending only; the records' read has checked what the
    // lenient one would take besides.
    if (mixed_line_ends) rel += ", strict_mode = false";
  }
  return rel + ")";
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

Sniffed sniff_columns(duck::Connection& con, const std::string& rel) {
  std::string args = rel.substr(rel.find('('));
  args.insert(args.size() - 1, ", sample_size = " + std::to_string(SNIFF_SAMPLE_LINES));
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

// The types a CSV or TSV seed's column may take, in the order a column is typed from every row: it
// takes the first one that every value of it fits. A value fits a type when it reads back as DuckDB
// writes that type's value ("7", "1.5", "2024-03-05", "true"), or when it is one of the type's
// other plain forms and the type holds it exactly: blanks around it, "-0", "0x10" (16), "True",
// "yes" and "t", "1e3" and "1.50", a month without its zero, a timestamp with a "T", a "Z" or an
// offset. An integer past BIGINT is a DECIMAL(38,0), never a rounded DOUBLE; a decimal of more
// digits than a DOUBLE keeps, an integer past 38 digits, a fraction past microseconds, an offset in
// a column that has no time zone, or a value no type holds (a date that is no day, "inf") fits no
// type, and its column keeps the file's text. A column where any value carries an offset is a
// TIMESTAMP WITH TIME ZONE wherever that value stands (a value without one is read in UTC).
struct TypedForm {
  std::string type;     // as DuckDB names it
  std::string pattern;  // the type's other plain forms: the whole text, in RE2's syntax
  bool finite = false;  // the type holds infinities too, which no plain form writes
};

const std::vector<TypedForm>& TYPED_FORMS() {
  static const std::vector<TypedForm> forms = [] {
    const std::string stamp = "[0-9]{4}-[0-9]{2}-[0-9]{2}([ T][0-9]{2}:[0-9]{2}(:[0-9]{2}([.][0-9]{1,6})?)?)?";
    const std::string integer = "-?(0|[1-9][0-9]*)";
    return std::vector<TypedForm>{
        {"BOOLEAN", "(?i) *(true|false|t|f|yes|no) *"},
        {"BIGINT", " *(" + integer + "|-?0[xX][0-9a-fA-F]+) *"},
        {"DECIMAL(38,0)", " *" + integer + " *"},
        {"DOUBLE", " *-?((0|[1-9][0-9]*)([.][0-9]*)?|[.][0-9]+)([eE][+-]?[0-9]+)? *", true},
        {"TIME", " *[0-9]{2}:[0-9]{2}(:[0-9]{2}([.][0-9]{1,6})?)? *"},
        {"DATE", " *[0-9]{4}-[0-9]{1,2}-[0-9]{1,2} *", true},
        {"TIMESTAMP", " *" + stamp + " *", true},
        {"TIMESTAMP WITH TIME ZONE", " *" + stamp + "(Z|[+-][0-9]{2}(:?[0-9]{2})?)? *", true},
    };
  }();
  return forms;
}

const TypedForm* form_named(const std::string& type) {
  for (const auto& form : TYPED_FORMS())
    if (form.type == type) return &form;
  return nullptr;
}

// The form of a column the sniffer's sample typed as `type`; none when no form is known for it (a
// type the sniffer read through a format of its own other than ISO's included).
const TypedForm* typed_form(const std::string& type, const Sniffed& sniffed) {
  if (type == "DATE" && !sniffed.date_format.empty() && sniffed.date_format != "%Y-%m-%d") return nullptr;
  if (text::starts_with(type, "TIMESTAMP") && !sniffed.timestamp_format.empty()) return nullptr;
  return form_named(type);
}

// The types a column the sample typed with `form` may take once every row is read: those whose
// values hold every value of `form`'s (an integer column may hold a decimal later, a date column
// a timestamp, ...); a column typed from nothing may take any.
std::vector<const TypedForm*> later_forms(const TypedForm* form) {
  static const std::map<std::string, std::vector<std::string>> LATER = {
      {"BOOLEAN", {"BOOLEAN"}},
      {"BIGINT", {"BIGINT", "DECIMAL(38,0)", "DOUBLE"}},
      {"DECIMAL(38,0)", {"DECIMAL(38,0)", "DOUBLE"}},
      {"DOUBLE", {"BIGINT", "DECIMAL(38,0)", "DOUBLE"}},
      {"TIME", {"TIME"}},
      {"DATE", {"DATE", "TIMESTAMP", "TIMESTAMP WITH TIME ZONE"}},
      {"TIMESTAMP", {"TIMESTAMP", "TIMESTAMP WITH TIME ZONE"}},
      {"TIMESTAMP WITH TIME ZONE", {"TIMESTAMP WITH TIME ZONE"}},
  };
  std::vector<const TypedForm*> out;
  if (!form) {
    for (const auto& f : TYPED_FORMS()) out.push_back(&f);
    return out;
  }
  for (const auto& type : LATER.at(form->type)) out.push_back(form_named(type));
  return out;
}

constexpr const char* UNFIT_VALUE = "a value is not of its column's type: ";

// The column's text (`I`, read as text) as `form`'s type, in its two branches: the text written
// as DuckDB writes a value of the type (`written`, whose value is `cast`), or of another plain form
// that the type holds exactly (`other`, whose value is `trimmed`: DuckDB's casts to most types take
// no blanks). A text of no form is in neither.
struct Fit {
  std::string written, cast, other, trimmed;
};

Fit fit_of(const std::string& I, const TypedForm& form) {
  Fit fit;
  fit.cast = "TRY_CAST(" + I + " AS " + form.type + ")";
  fit.trimmed = "TRY_CAST(trim(" + I + ") AS " + form.type + ")";
  fit.written = fit.cast + "::VARCHAR = " + I;
  if (form.finite) fit.written += " AND isfinite(" + fit.cast + ")";
  const std::string exact = form.type == "DOUBLE"
                                ? significant_digits(I) + " = " + significant_digits(fit.trimmed + "::VARCHAR")
                                : fit.trimmed + " IS NOT NULL";
  fit.other = "regexp_full_match(" + I + ", " + duck::quote_literal(form.pattern) + ") AND " + exact;
  return fit;
}

// Whether the column's text is a value of `form`'s type: true or false, never null.
std::string fits(const std::string& I, const TypedForm& form) {
  const Fit fit = fit_of(I, form);
  return "CASE WHEN " + fit.written + " THEN true WHEN " + fit.other + " THEN true ELSE false END";
}

// The column (read as text, `I` its quoted name, `name` as its errors name it) as `form`'s type;
// a value that does not fit it stops the statement. Each branch reads only the rows the one
// before it left, so the plain forms' patterns read only the values not written as DuckDB writes
// them.
std::string checked_value(const std::string& I, const std::string& name, const TypedForm& form) {
  const Fit fit = fit_of(I, form);
  return "CASE WHEN " + fit.written + " THEN " + fit.cast + " WHEN " + fit.other + " THEN " + fit.trimmed + " WHEN " +
         I + " IS NULL THEN NULL ELSE error(" + duck::quote_literal(UNFIT_VALUE + name) + ") END";
}

// The select list of the copy, every column named as the header spells it. The columns of
// `checked` are read as text and cast to their type where each value fits it.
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
      entries.push_back(checked_value(I, spelled, *it->second) + " AS " + duck::quote_ident(spelled));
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

// Of the columns `names` (as `from` names them) that the sniffer typed as text, those that held no
// value in its sample but hold one later: the sniffer typed them from nothing, and their values may
// be of another type. `from` holds the file's rows in their order.
std::vector<std::string> typed_from_nothing(duck::Connection& con, const std::string& from,
                                            const std::vector<std::string>& names) {
  if (names.empty()) return {};
  std::vector<std::string> quoted, counts = {"count(*)"};
  for (const auto& name : names) {
    quoted.push_back(duck::quote_ident(name));
    counts.push_back("count(" + quoted.back() + ")");
  }
  const duck::Result head =
      con.query("SELECT " + text::join(counts, ", ") + " FROM (SELECT " + text::join(quoted, ", ") + " FROM " + from +
                " LIMIT " + std::to_string(SNIFFED_ROWS) + ")");
  const auto count = [](const duck::Result& r, std::size_t k) {
    const Value& v = r.rows.at(0).at(k);
    return v.is_number_integer() ? v.get<long long>() : 0LL;
  };
  if (count(head, 0) < SNIFFED_ROWS) return {};  // the sample held every row
  std::vector<std::string> empty, later;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (count(head, i + 1) == 0) empty.push_back(names[i]);
  if (empty.empty()) return {};
  std::vector<std::string> all;
  for (const auto& name : empty) all.push_back("count(" + duck::quote_ident(name) + ")");
  const duck::Result r = con.query("SELECT " + text::join(all, ", ") + " FROM " + from);
  for (std::size_t i = 0; i < empty.size(); ++i)
    if (count(r, i) > 0) later.push_back(empty[i]);
  return later;
}

// Each column of `open` typed from every row of `text_rel` (the file, every column read as text):
// the first of its forms that every value fits, none (the file's text) when none does or the
// column holds no value. One scan of the file, in parallel.
std::map<std::string, const TypedForm*> types_from_every_row(
    duck::Connection& con, const std::string& text_rel,
    const std::vector<std::pair<std::string, std::vector<const TypedForm*>>>& open) {
  std::map<std::string, const TypedForm*> out;
  std::vector<std::string> counts;
  for (const auto& [name, forms] : open) {
    const std::string I = duck::quote_ident(name);
    counts.push_back("count(" + I + ")");
    for (const TypedForm* form : forms)
      counts.push_back("count(*) FILTER (WHERE " + I + " IS NOT NULL AND NOT " + fits(I, *form) + ")");
  }
  if (counts.empty()) return out;
  const duck::Result r = con.query("SELECT " + text::join(counts, ", ") + " FROM " + text_rel);
  std::size_t k = 0;
  for (const auto& [name, forms] : open) {
    const auto count = [&r](std::size_t at) {
      const Value& v = r.rows.at(0).at(at);
      return v.is_number_integer() ? v.get<long long>() : 0LL;
    };
    const bool any = count(k++) > 0;
    const TypedForm* chosen = nullptr;
    for (const TypedForm* form : forms) {
      if (any && !chosen && count(k) == 0) chosen = form;
      ++k;
    }
    out[name] = chosen;
  }
  return out;
}

}  // namespace

// A padded text column's values are checked as the checked typing checks a column: each must be a
// plain form of one number type that holds it as written (so "02134", "+4930123456", "nan" and
// "inf" keep the column the file's text, whatever their padding); only a value of blanks alone
// becomes null, as a spreadsheet leaves it.
Value padded_numeric_rescue(duck::Connection& con, const std::string& rel, const std::vector<std::string>& as_text) {
  Value rescue = Value::object();
  std::vector<std::string> text_columns, padded_counts;
  for (const auto& row : con.query("describe select * from " + rel).rows) {
    const std::string name = value_text(row.at(0));
    if (!text::starts_with(text::ascii_upper(value_text(row.at(1))), "VARCHAR") ||
        std::find(as_text.begin(), as_text.end(), name) != as_text.end())
      continue;
    text_columns.push_back(name);
    const std::string I = duck::quote_ident(name);
    padded_counts.push_back("count(*) filter (where " + I + " <> trim(" + I + "))");
  }
  if (text_columns.empty()) return rescue;
  // One cheap scan counts the padded values of every text column; only those that hold one go on.
  const duck::Result padded = con.query("select " + text::join(padded_counts, ", ") + " from " + rel);
  std::vector<std::string> blanked;
  std::vector<std::pair<std::string, std::vector<const TypedForm*>>> open;
  const std::vector<const TypedForm*> numbers = {form_named("BIGINT"), form_named("DECIMAL(38,0)"),
                                                 form_named("DOUBLE")};
  for (std::size_t i = 0; i < text_columns.size(); ++i) {
    const Value& count = padded.rows.at(0).at(i);
    if (!count.is_number_integer() || count.get<long long>() == 0) continue;
    const std::string I = duck::quote_ident(text_columns[i]);
    blanked.push_back("CASE WHEN trim(" + I + ") = '' THEN NULL ELSE " + I + " END AS " + I);
    open.emplace_back(text_columns[i], numbers);
  }
  if (open.empty()) return rescue;
  const std::string from = "(SELECT " + text::join(blanked, ", ") + " FROM " + rel + ")";
  for (const auto& [name, form] : types_from_every_row(con, from, open)) {
    if (!form) continue;
    const std::string I = duck::quote_ident(name);
    rescue[name] =
        checked_value("CASE WHEN trim(" + I + ") = '' THEN NULL ELSE " + I + " END", name, *form) + " AS " + I;
  }
  return rescue;
}

std::string sniffer_faithful_select(duck::Connection& con, const std::string& rel,
                                    const std::vector<std::string>& as_text) {
  try {
    const Value rescue = padded_numeric_rescue(con, rel, as_text);
    if (rescue.empty()) return "*";
    std::vector<std::string> entries;
    for (const auto& row : con.query("describe select * from " + rel).rows) {
      const std::string name = value_text(row.at(0));
      entries.push_back(rescue.contains(name) ? rescue[name].get<std::string>() : duck::quote_ident(name));
    }
    return text::join(entries, ", ");
  } catch (const std::exception&) {
    return "*";  // the columns keep the file's text
  }
}

namespace {

// The line of the file where the first value of a checked column that does not fit its type
// stands, with that column and value, as one line naming the file (`shown`).
std::string unfit_value_line(duck::Connection& con, const std::string& seed, const std::string& shown, char delimiter,
                             const std::string& text_rel, const FileColumns& cols,
                             const std::map<std::string, const TypedForm*>& checked) {
  std::vector<std::string> misfits;
  for (const auto& [name, form] : checked) {
    const std::string I = duck::quote_ident(name);
    misfits.push_back("SELECT n, " + duck::quote_literal(spelled_name(cols, name)) + " AS c, " +
                      duck::quote_literal(form->type) + " AS t, " + I + " AS v FROM rows WHERE " + I +
                      " IS NOT NULL AND NOT " + fits(I, *form));
  }
  const duck::Result r =
      con.query("WITH rows AS (SELECT row_number() OVER () AS n, * FROM " + text_rel + ") SELECT n, c, t, v FROM (" +
                text::join(misfits, " UNION ALL ") + ") ORDER BY n LIMIT 1");
  if (r.rows.empty()) return shown + ": a value did not fit its column's type, and was not found again";
  const long long line = record_line(seed, delimiter, r.rows[0].at(0).get<long long>());
  return shown + ": line " + (line > 0 ? std::to_string(line) : std::string("?")) + ", column '" +
         value_text(r.rows[0].at(1)) + "': the value '" + text::cut(value_text(r.rows[0].at(3)), 80) +
         "' would not land as written in its column's type " + value_text(r.rows[0].at(2));
}

// The copy of a CSV or TSV seed (`plain`: its reader call) to `out`, each column of the type that
// every row of it fits; answers how its columns were read. Every column is read as text and cast
// to its type where each value fits it, so no value is rounded, cut or read another way to fit a
// type. The types are first those DuckDB's sniffer takes from its sample of the file's first rows;
// a value that does not fit its column's (or a column the sample saw no value of but which holds
// one later) has every column typed from every row (one scan, in parallel) and the file copied
// again with those types, every value checked again.
FileColumns typed_copy(duck::Connection& con, const std::string& plain, const std::string& seed,
                       const std::string& shown, const std::optional<char>& delimiter, const std::string& stem,
                       const std::string& out, const std::vector<std::string>& declared_text,
                       StoppableCopy* stoppable) {
  const std::string copy_to = ") TO " + duck::quote_literal(out) + " (FORMAT PARQUET)";
  const Sniffed sniffed = sniff_columns(con, plain);
  FileColumns cols = file_columns(sniffed, seed, delimiter, declared_text);
  const std::vector<std::string> as_text = text_columns(sniffed, cols);
  std::vector<std::pair<std::string, std::string>> text_types;
  for (const auto& column : sniffed.columns) text_types.emplace_back(column.first, "VARCHAR");
  const std::string text_rel = plain.substr(0, plain.size() - 1) + types_option(text_types) + ")";
  std::map<std::string, const TypedForm*> checked;
  std::vector<std::pair<std::string, std::vector<const TypedForm*>>> open;
  std::vector<std::string> sampled_text;  // as the copy names them
  std::map<std::string, std::string> duck_name;
  for (const auto& [name, type] : sniffed.columns) {
    if (std::find(as_text.begin(), as_text.end(), name) != as_text.end()) continue;
    if (type == "VARCHAR") {
      sampled_text.push_back(spelled_name(cols, name));
      duck_name[sampled_text.back()] = name;
    } else if (const TypedForm* form = typed_form(type, sniffed)) {
      checked[name] = form;
    } else {
      open.emplace_back(name, later_forms(nullptr));
    }
  }
  std::string why = "no plain form is known of a type its sample gave";
  if (open.empty()) {
    try {
      con.query("COPY (SELECT " + copy_select(sniffed, cols, checked) + " FROM " + text_rel + copy_to);
      if (fewer_bytes_than_sampled_rows(seed)) return cols;
      const std::vector<std::string> late =
          typed_from_nothing(con, "read_parquet(" + duck::quote_literal(out) + ")", sampled_text);
      if (late.empty()) return cols;
      for (const auto& name : late) open.emplace_back(duck_name[name], later_forms(nullptr));
      why = "a column held no value in the sniffer's sample";
    } catch (const duck::DuckError& e) {
      if ((stoppable && stoppable->stopped()) || std::string(e.what()).find(UNFIT_VALUE) == std::string::npos) throw;
      why = "a value past the sniffer's sample is not of the type the sample gave its column";
      // Columns the sample saw nothing of are typed again too: the copy stopped before they were read.
      if (!fewer_bytes_than_sampled_rows(seed))
        for (const auto& name : typed_from_nothing(con, text_rel, sampled_text))
          open.emplace_back(duck_name[name], later_forms(nullptr));
    }
  }
  module_logger()->debug("seed {}: {}; its columns are typed from every row", stem, why);
  if (stoppable && stoppable->stopped()) throw Error("the copy was stopped");
  for (const auto& [name, form] : checked) open.emplace_back(name, later_forms(form));
  checked.clear();
  for (const auto& [name, form] : types_from_every_row(con, text_rel, open))
    if (form) checked[name] = form;
  try {
    con.query("COPY (SELECT " + copy_select(sniffed, cols, checked) + " FROM " + text_rel + copy_to);
  } catch (const duck::DuckError& e) {
    if ((stoppable && stoppable->stopped()) || std::string(e.what()).find(UNFIT_VALUE) == std::string::npos) throw;
    throw Error(unfit_value_line(con, seed, shown, delimiter.value_or(','), text_rel, cols, checked));
  }
  return cols;
}

// DuckDB's refusal of a seed's file (`what`) as one line: the file as `shown`, the line the reader
// names, and its reason without the reader's advice and settings.
std::string read_failure(const std::string& shown, const std::string& what) {
  static const Regex on_line(R"(CSV Error on Line: (\d+))");
  static const Regex error_class(R"(^[A-Za-z ]*Error: )");
  const std::vector<std::string> lines = text::splitlines(what);
  std::string reason;
  for (std::size_t i = 1; i < lines.size() && reason.empty(); ++i) {
    if (text::starts_with(lines[i], "Original Line:")) continue;
    if (text::strip(lines[i]).empty()) break;
    reason = text::strip(lines[i]);
  }
  if (reason.empty() && !lines.empty()) reason = text::strip(error_class.sub("", lines[0]));
  std::string out = shown;
  if (const auto m = on_line.search(what)) out += ": line " + m->str(1);
  return out + ": " + text::cut(reason, 300);
}

std::optional<std::string> convert(const std::string& seed, const std::string& shown, const std::string& tmp_dir,
                                   const std::optional<char>& delimiter, duck::Connection* given, bool long_records,
                                   StoppableCopy* stoppable, const std::vector<std::string>& as_text_declared,
                                   bool mixed_line_ends = false) {
  const auto fmt = file_formats::format_for_path(paths::basename(seed));
  if (!fmt) return std::nullopt;
  if (*fmt == "parquet") return seed;
  const std::string named = shown.empty() ? seed : shown;
  // Only in the run's private folder: a predictable name in a shared folder could be a planted
  // link, or another seed's file.
  if (tmp_dir.empty()) throw SeedFileError(named + ": no private scratch folder to convert it in");
  const std::string rel = seed_relation(seed, *fmt, delimiter, long_records, mixed_line_ends);
  try {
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
          typed_copy(*con, rel, seed, named, delimiter, stem, out, as_text_declared, stoppable).as_text_named;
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
  } catch (const SeedFileError&) {
    throw;
  } catch (const std::exception& e) {
    // Nothing loads from a reader that guesses: a file that does not convert stops its seed.
    throw SeedFileError(read_failure(named, e.what()));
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
  std::optional<std::string> out;
  std::exception_ptr failed;
  try {
    out = convert(seed, shown, tmp_dir, delimiter, given, false, &copy, as_text);
  } catch (const SeedFileError&) {
    failed = std::current_exception();
  }
  bool early = false;
  std::tie(layout, early) = reading.get();
  // What the records' read found is said first: it stopped the copy, or names the fault plainly.
  if (early || !layout.error.empty()) return std::nullopt;
  if (layout.long_records || (failed && layout.mixed_line_ends))
    return convert(seed, shown, tmp_dir, delimiter, given, layout.long_records, nullptr, as_text,
                   layout.mixed_line_ends);
  if (failed) std::rethrow_exception(failed);
  return out;
}

}  // namespace

std::optional<std::pair<long long, std::string>> declared_misfit(const std::string& parquet, const std::string& column,
                                                                 const std::string& declared,
                                                                 const std::string& refusal, bool duckdb_target) {
  static const Regex quoted(R"re(for type [^:\n]+: "(.*)")re");
  static const Regex too_long(R"re(value too long for type character(?: varying)?\(([0-9]{1,9})\))re");
  try {
    duck::Connection con(duck::Database::open(":memory:"));
    const std::string rows = "(SELECT row_number() OVER () AS n, " + duck::quote_ident(column) +
                             "::VARCHAR AS v FROM read_parquet(" + duck::quote_literal(parquet) + "))";
    std::string where;
    if (duckdb_target) {
      where = "v IS NOT NULL AND TRY_CAST(v AS " + declared + ") IS NULL";
    } else if (const auto n = too_long.search(refusal)) {
      // PostgreSQL names the length, not the value: the first value past it.
      where = "length(v) > " + std::to_string(std::stoll(n->str(1)));
    } else if (const auto m = quoted.search(refusal)) {
      where = "v = " + duck::quote_literal(m->str(1));
    } else {
      return std::nullopt;
    }
    const duck::Result r = con.query("SELECT n, v FROM " + rows + " WHERE " + where + " ORDER BY n LIMIT 1");
    if (r.rows.empty()) return std::nullopt;
    return std::make_pair(r.rows[0].at(0).get<long long>(), value_text(r.rows[0].at(1)));
  } catch (const std::exception& e) {
    module_logger()->debug("{}: the value refused as {} was not found: {}", parquet, declared, e.what());
    return std::nullopt;
  }
}

std::optional<std::string> seed_as_parquet(const std::string& seed, const std::string& tmp_dir,
                                           const std::optional<char>& delimiter, duck::Connection* given,
                                           bool long_records, const std::vector<std::string>& as_text,
                                           const std::string& shown, bool mixed_line_ends) {
  return convert(seed, shown, tmp_dir, delimiter, given, long_records, nullptr, as_text, mixed_line_ends);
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

}  // namespace detail

}  // namespace qel::cli::seed
