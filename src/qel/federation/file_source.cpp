/*
 * Copies one file on the local filesystem into a Parquet file with a single DuckDB COPY statement.
 * The stream name and the connection's settings are first resolved to a local path, the path's
 * suffix then picks the DuckDB reader, and only after that is the file looked for and copied. A
 * location on another store or host ends the call with an exception during the resolving. The
 * helpers share no state, and the errors raised here begin with the caller's subject.
 */
#include "qel/federation/file_source.hpp"

#include <cstdio>
#include <optional>

#include "qel/core/duck.hpp"
#include "qel/core/errors.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"
#include "qel/core/urls.hpp"
#include "qel/utils/errors.hpp"

namespace qel::federation::file_source {

namespace {

const char* const FORMAT_REFUSED_CODE = "QEL004";

// The local path of a "file://" URL, or nullopt for another store ("s3://b/k"); a path as it is.
std::optional<std::string> _local(const std::string& s) {
  const std::string scheme = urls::connection_engine(s);
  if (scheme.empty()) return s;
  const std::string url = text::strip(s);
  // A JSON connection names its folder in its record, never in a "file://" text.
  if (scheme != "file" || text::starts_with(url, "{")) return std::nullopt;
  std::string rest = url.substr(7);
  if (!rest.empty() && rest[0] != '/') {
    // file://host/path: only the local host is ours.
    const std::size_t slash = rest.find('/');
    const std::string host = rest.substr(0, slash);
    if (host != "localhost") return std::nullopt;
    rest = slash == std::string::npos ? "/" : rest.substr(slash);
  }
  // Only the URL form is decoded; a plain path went back untouched above, so a literal "%20" in
  // its name survives.
  return text::percent_decode(rest);
}

[[noreturn]] void _unreachable(const std::string& subject, const std::string& where) {
  throw Error(subject + ": " + where +
              " is on an object store, and no client for it is built into qel, so it cannot be read from here");
}

std::string _resolve(const std::string& connection_url, const Value& meta, const std::string& stream,
                     const std::string& subject) {
  if (auto local = _local(stream)) {
    if (!urls::connection_engine(stream).empty() || text::starts_with(*local, "/")) return *local;
  } else {
    _unreachable(subject, stream);
  }
  std::string base;
  if (meta.is_object() && meta.contains("object_base") && !is_empty(meta["object_base"])) {
    base = value_text(meta["object_base"]);
  } else if (meta.is_object() && meta.contains("path") && !is_empty(meta["path"])) {
    base = value_text(meta["path"]);
  } else if (urls::connection_engine(connection_url) == "file" &&
             !text::starts_with(text::strip(connection_url), "{")) {
    base = connection_url;
  }
  if (base.empty()) throw Error(subject + ": " + stream + " is a relative path and the connection names no folder");
  const auto folder = _local(base);
  if (!folder) _unreachable(subject, base);
  return paths::join(*folder, text::lstrip(stream, "/"));
}

// The DuckDB reader of a local file by its suffix; empty for a format that is not read.
std::string _reader(const std::string& path) {
  std::string low = text::ascii_lower(path);
  // Only the copy used for the suffix test loses ".gz": "Orders.CSV.gz" is tested as "orders.csv",
  // while the reader is given the full path in its own case.
  if (text::ends_with(low, ".gz")) low.resize(low.size() - 3);
  const std::string lit = duck::quote_literal(path);
  if (text::ends_with(low, ".parquet")) return "read_parquet(" + lit + ")";
  if (text::ends_with(low, ".tsv")) return "read_csv(" + lit + ", header = true, delim = '\t')";
  if (text::ends_with(low, ".csv") || text::ends_with(low, ".txt")) return "read_csv(" + lit + ", header = true)";
  if (text::ends_with(low, ".json") || text::ends_with(low, ".jsonl") || text::ends_with(low, ".ndjson")) {
    return "read_json_auto(" + lit + ")";
  }
  return {};
}

}  // namespace

std::pair<long long, std::string> read_file_source(const std::string& connection_type,
                                                   const std::string& connection_url, const Value& meta,
                                                   const std::string& file_stream, const std::string& parquet_path,
                                                   const std::string& subject) {
  const std::string type = text::ascii_lower(connection_type);
  const std::string stream_store = urls::connection_engine(file_stream);
  if ((type == "s3" || type == "gcs" || type == "azure" || type == "sftp") && !stream_store.empty() &&
      stream_store != "file") {
    _unreachable(subject, file_stream);
  }
  const std::string path = _resolve(connection_url, meta, file_stream, subject);
  const std::string reader = _reader(path);
  // Tested before the file's existence, so an unsupported suffix gives the coded error even when
  // the file is missing.
  if (reader.empty()) {
    throw utils::errors::QELError(subject + ": " + paths::basename(path) +
                                      " is not a file format qel reads (csv, tsv, txt, parquet, json, jsonl, ndjson; "
                                      "optionally gzipped)",
                                  FORMAT_REFUSED_CODE);
  }
  if (!paths::is_file(path)) throw Error(subject + ": file not found: " + path);

  long long rows = 0;
  try {
    auto db = duck::Database::open(":memory:");
    duck::Connection con(db);
    const duck::Result r =
        con.query("COPY (SELECT * FROM " + reader + ") TO " + duck::quote_literal(parquet_path) + " (FORMAT PARQUET)");
    // COPY normally answers one row holding the number of rows written; the result's change count
    // is the fallback when that cell is absent or no integer.
    if (!r.rows.empty() && !r.rows[0].empty() && r.rows[0][0].is_number_integer()) {
      rows = r.rows[0][0].get<long long>();
    } else {
      rows = static_cast<long long>(r.rows_changed);
    }
  } catch (const std::exception& e) {
    // A failed COPY may leave a partial Parquet file, which must not be taken for a finished
    // extraction; the result is ignored because there may be nothing to remove.
    std::remove(parquet_path.c_str());
    throw Error(subject + ": " + e.what());
  }
  return {rows, parquet_path};
}

}  // namespace qel::federation::file_source
