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

}  // namespace

namespace detail {

std::string seed_relation(const std::string& seed, const std::string& fmt, const std::optional<char>& delimiter,
                          bool long_records, const std::vector<std::string>& as_text) {
  std::string rel = file_formats::duckdb_reader(fmt) + "(" + duck::quote_literal(seed);
  if (delimiter) {
    struct stat st {};
    const bool large = ::stat(seed.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= LARGE_SEED_BYTES;
    // dbt types only ISO dates: a date written otherwise ("20/03/2023", "03/04/2023") stays the
    // file's text rather than the sniffer's guess of which part is the day.
    rel += ", delim = " + duck::quote_literal(std::string(1, *delimiter)) + ", header = true, dateformat = '%Y-%m-%d'" +
           line_limits(long_records, large);
  }
  if (!as_text.empty()) {
    std::vector<std::string> typed;
    for (const auto& name : as_text) typed.push_back(duck::quote_literal(name) + ": 'VARCHAR'");
    rel += ", types = {" + text::join(typed, ", ") + "}";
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

// How one CSV or TSV seed's columns are read: DuckDB's name of each, the name the header spells
// for those it differs from (DuckDB trims the header's names; dbt keeps "Rabatt3 " as written),
// and which of them are read as text.
struct FileColumns {
  std::map<std::string, std::string> header_name;  // DuckDB's name -> the header's, where they differ
  std::vector<std::string> as_text;                // DuckDB's names of the declared text columns
  std::vector<std::string> as_text_named;          // the same, as the header spells them
  std::vector<std::string> duck_names;             // every column, as DuckDB names it
};

FileColumns file_columns(duck::Connection& con, const std::string& rel, const std::string& seed,
                         const std::optional<char>& delimiter, const std::vector<std::string>& declared_text) {
  FileColumns out;
  if (!delimiter) return out;
  const std::vector<std::string> header = header_names(seed, *delimiter);
  const bool padded =
      std::any_of(header.begin(), header.end(), [](const std::string& h) { return h != text::strip(h); });
  if (!padded && declared_text.empty()) return out;
  for (const auto& row : con.query("describe select * from " + rel).rows)
    out.duck_names.push_back(value_text(row.at(0)));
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

// The select list that names each column as the header spells it ("*" when every name stays).
std::string header_spelled_select(const FileColumns& cols) {
  if (cols.header_name.empty()) return "*";
  std::vector<std::string> entries;
  for (const auto& name : cols.duck_names) {
    const auto it = cols.header_name.find(name);
    entries.push_back(duck::quote_ident(name) +
                      (it == cols.header_name.end() ? "" : " AS " + duck::quote_ident(it->second)));
  }
  return text::join(entries, ", ");
}

// DuckDB's names of the columns that the copy `copied` typed as a timestamp from text that is not
// ISO ("20/03/2023 10:00:00"; `cols` maps the header's names to DuckDB's). The sniffer settles on
// one timestamp format for the file: it is asked for it, with the reader's own options (`rel`),
// only when the copy holds such a column. (Dates are read in the ISO format alone: seed_relation.)
std::vector<std::string> non_iso_timestamps(duck::Connection& con, const std::string& rel, const std::string& copied,
                                            const FileColumns& cols) {
  std::vector<std::string> stamped;
  for (const auto& row : con.query("describe select * from " + copied).rows) {
    if (!text::starts_with(text::ascii_upper(value_text(row.at(1))), "TIMESTAMP")) continue;
    std::string duck_name = value_text(row.at(0));
    for (const auto& [name, header] : cols.header_name)
      if (header == duck_name) duck_name = name;
    stamped.push_back(duck_name);
  }
  if (stamped.empty()) return {};
  const duck::Result sniffed = con.query("select TimestampFormat from sniff_csv" + rel.substr(rel.find('(')));
  if (sniffed.rows.empty()) return {};
  const Value& format = sniffed.rows[0].at(0);
  if (format.is_null() || text::starts_with(value_text(format), "%Y-%m-%d")) return {};
  return stamped;
}

std::optional<std::string> convert(const std::string& seed, const std::string& tmp_dir,
                                   const std::optional<char>& delimiter, duck::Connection* given, bool long_records,
                                   StoppableCopy* stoppable, const std::vector<std::string>& as_text_declared) {
  const auto fmt = file_formats::format_for_path(paths::basename(seed));
  if (!fmt) return std::nullopt;
  if (*fmt == "parquet") return seed;
  std::string rel = seed_relation(seed, *fmt, delimiter, long_records);
  try {
    // Only in the run's private folder: a predictable name in a shared folder could be a planted
    // link, or another seed's file.
    if (tmp_dir.empty()) return std::nullopt;
    const std::string stem = stem_of(seed);
    const std::string out = paths::join(tmp_dir, "qel_seed_" + stem + "_" + path_mark(seed) + ".parquet");
    ConversionConnection con(given);
    // Declared text keeps the file's text: such columns are read as text (DuckDB refuses a
    // column name the file lacks, so only the file's own are named). Every column keeps the
    // header's spelling of its name.
    const FileColumns cols = file_columns(*con, rel, seed, delimiter, as_text_declared);
    std::vector<std::string> as_text = cols.as_text;
    if (!as_text.empty()) rel = seed_relation(seed, *fmt, delimiter, long_records, as_text);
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
    const std::string copy_to = ") TO " + duck::quote_literal(out) + " (FORMAT PARQUET)";
    con->query("COPY (SELECT " + header_spelled_select(cols) + " FROM " + rel + copy_to);
    const std::string copied = "read_parquet(" + duck::quote_literal(out) + ")";
    // Timestamps written day-first or month-first are the file's text, as dbt keeps them: a copy
    // that typed one is made again with those columns read as text (a file without such a column,
    // or with ISO timestamps, is read once).
    if (delimiter) {
      std::vector<std::string> stamped;
      try {
        stamped = non_iso_timestamps(*con, rel, copied, cols);
      } catch (const std::exception& e) {
        // The copy stands as DuckDB typed it: a seed is never lost to this look.
        module_logger()->debug("seed {}: timestamp format not read ({}); its columns keep DuckDB's typing", stem,
                               e.what());
      }
      if (!stamped.empty()) {
        as_text.insert(as_text.end(), stamped.begin(), stamped.end());
        rel = seed_relation(seed, *fmt, delimiter, long_records, as_text);
        if (stoppable && stoppable->stopped()) return std::nullopt;
        con->query("COPY (SELECT " + header_spelled_select(cols) + " FROM " + rel + copy_to);
      }
    }
    const bool probe = edge_spaces.valid() ? edge_spaces.get() : true;
    const std::string select = probe ? sniffer_faithful_select(*con, copied, cols.as_text_named) : "*";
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
