// `qel source freshness`: sources on other connections than the default target, measured on
// their own engines.
#include "qel/cli/spanworks.hpp"
#include "qel/cli/spanworks_detail.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <set>

#include "qel/cli/exec_cmd.hpp"
#include "qel/cli/parse.hpp"
#include "qel/cli/run.hpp"
#include "qel/core/files.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/secrets.hpp"
#include "qel/core/text.hpp"
#include "qel/core/timefmt.hpp"
#include "qel/core/yaml.hpp"
#include "qel/federation/dialects.hpp"
#include "qel/federation/haulwright.hpp"
#include "qel/integration/linkwright.hpp"
#include "qel/tasks/model_runner.hpp"
#include "qel/utils/clock.hpp"
#include "qel/utils/environment.hpp"
#include "qel/utils/interrupt.hpp"
#include "qel/utils/live.hpp"
#include "qel/utils/materialization_ledger.hpp"
#include "qel/utils/siteprefs.hpp"

namespace qel::cli::spanworks {

using namespace detail;

// ---- source freshness ----

const std::map<std::string, double> detail::PERIOD_S = {{"minute", 60.0}, {"hour", 3600.0}, {"day", 86400.0}};

// A threshold of {count: 2, period: day} gives 2 * 86400 = 172800 seconds, and a count of "12"
// with no period gives 12 * 3600 = 43200. Neither foreign_freshness_sources nor source_cli catches
// what this throws, so one count that is no number stops the whole command before anything is
// measured.
std::optional<double> detail::criterion_seconds(const Value& c) {
  if (!c.is_object()) return std::nullopt;
  const Value& count = member(c, "count");
  if (is_empty(count)) return std::nullopt;
  double n = 0.0;
  if (count.is_number()) {
    n = count.get<double>();
  } else if (count.is_string()) {
    const std::string t = text::strip(count.get<std::string>());
    static const Regex decimal(R"([+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?)");
    // strtod alone would take the leading number of "12abc" and also accept "inf", "nan" and
    // hexadecimal. The full match admits plain decimals with an optional exponent, so the
    // conversion below uses up the whole text.
    if (!decimal.fullmatch(t)) throw Error("could not convert string to float: " + repr_text(count));
    n = std::strtod(t.c_str(), nullptr);
  } else {
    throw Error("a freshness count must be a number, not " + repr_text(count));
  }
  std::string period = nonempty_text(member(c, "period"));
  if (period.empty()) period = "hour";
  auto it = PERIOD_S.find(period);
  return n * (it == PERIOD_S.end() ? 3600.0 : it->second);
}

// Plain text comparison, not a pattern match: for source crm and table orders, "source:crm.orders"
// loses its prefix and equals src + "." + table, while "crm.ord*" matches nothing. The ".*" form
// is compared as those two literal characters. A bare "source:" becomes empty and so picks
// everything.
bool detail::matches(const std::string& src, const std::string& table, const std::string& selector) {
  std::string s = text::strip(selector);
  if (s.rfind("source:", 0) == 0) s = s.substr(7);
  return s == "*" || s.empty() || s == src || s == src + ".*" || s == src + "." + table;
}

// The answer is used twice by source_cli: it is what measure_freshness measures and what dbt is
// told to exclude. A source therefore has to be in this list to change hands, and one that is
// skipped here stays in dbt's part of the command.
std::vector<Value> foreign_freshness_sources(const Value& manifest, const std::optional<std::string>& default_target,
                                             const std::vector<std::string>& selectors,
                                             const std::vector<std::string>& excludes) {
  if (!manifest.is_object()) throw Error("the manifest must be a mapping");
  std::vector<Value> out;
  const Value& sources = member(manifest, "sources");
  if (is_empty(sources)) return out;
  for (const auto& [uid, node] : sources.items()) {
    const auto connection = source_connection(node);
    // A source that names no connection, or names the default target, belongs to dbt. When the
    // default target is unknown there is nothing to compare with, so every source that names a
    // connection passes this test.
    if (!connection || connection->empty() || (default_target && *connection == *default_target)) continue;
    const Value& fresh = member(node, "freshness");
    const Value& warn_after = member(fresh, "warn_after");
    const Value& error_after = member(fresh, "error_after");
    const auto warn_s = criterion_seconds(warn_after);
    const auto error_s = criterion_seconds(error_after);
    const Value& field = member(node, "loaded_at_field");
    // One threshold is enough to go on, since freshness_status treats an absent one as not
    // exceeded. The loaded-at field is indispensable because it becomes the argument of MAX in the
    // query.
    if ((!warn_s && !error_s) || is_empty(field)) continue;
    const std::string src = text_form(node.value("source_name", Value()));
    const std::string table = text_form(node.value("name", Value()));
    // Without selectors each source is a candidate; with them one match is enough. The assignment
    // inside the condition is intended: it keeps the result of the last comparison for the test
    // after the loop.
    if (!selectors.empty()) {
      bool any = false;
      for (const auto& s : selectors)
        if ((any = matches(src, table, s))) break;
      if (!any) continue;
    }
    // Exclusions are applied after the selectors and win over them. A source dropped by either
    // need not be added to dbt's exclusions, as the user's own flags are still in the argument
    // list handed to dbt.
    bool excluded = false;
    for (const auto& s : excludes)
      if ((excluded = matches(src, table, s))) break;
    if (excluded) continue;
    // Stands in for a threshold that was not given, so that the criteria written to sources.json
    // have the same shape for every source.
    const Value no_threshold = {{"count", nullptr}, {"period", nullptr}};
    Value record = Value::object();
    record["unique_id"] = node.value("unique_id", Value());
    record["source_name"] = src;
    record["name"] = table;
    record["connection"] = *connection;
    record["schema"] = node.value("schema", Value());
    // The identifier is the table's real name in the database when it differs from the source's
    // name. The query uses the identifier, while messages, selectors and dbt's exclusions use the
    // name.
    const std::string identifier = nonempty_text(member(node, "identifier"));
    record["identifier"] = identifier.empty() ? table : identifier;
    record["loaded_at_field"] = text_form(field);
    record["warn_after"] = is_empty(warn_after) ? no_threshold : warn_after;
    record["error_after"] = is_empty(error_after) ? no_threshold : error_after;
    record["filter"] = member(fresh, "filter");
    // The thresholds travel twice: as declared, for the report, and in seconds, for the
    // comparison. A null here means no threshold, which measure_freshness recognises by testing
    // for a number.
    record["warn_s"] = warn_s ? Value(*warn_s) : Value();
    record["error_s"] = error_s ? Value(*error_s) : Value();
    out.push_back(std::move(record));
  }
  return out;
}

// The text is brought step by step to a form that parse_iso reads. For example
// "2024-05-01T10:00:00.123456789Z" first becomes "2024-05-01 10:00:00.123456789+00:00", and then
// the fraction is cut to ".123456". The offset is completed before the cut, so it survives it.
std::optional<double> detail::parse_ts(const Value& value) {
  if (value.is_null()) return std::nullopt;
  std::string t = text::strip(text_form(value));
  t = text::replace_all(t, "T", " ");
  if (!t.empty() && t.back() == 'Z') t = t.substr(0, t.size() - 1) + "+00:00";
  // PostgreSQL writes a whole-hour offset without its minutes ("+00", "-05").
  static const Regex hour_offset(R"((\d\d:\d\d(:\d\d(\.\d+)?)?[+-]\d\d)$)");
  if (hour_offset.search(t)) t += ":00";
  // More than six fraction digits are cut to microseconds.
  static const Regex long_fraction(R"((\.\d{6})\d+)");
  const std::string cut = long_fraction.sub("\\1", t, 1);
  if (auto parsed = timefmt::parse_iso(cut)) return parsed;
  const auto dot = t.find('.');
  if (dot != std::string::npos) return timefmt::parse_iso(t.substr(0, dot));
  return std::nullopt;
}

std::string freshness_status(std::optional<double> age_s, std::optional<double> warn_s, std::optional<double> error_s) {
  if (!age_s) return "runtime error";
  // The error threshold is tested first because an age above both must count as the worse one.
  // With warn at 43200 and error at 86400, an age of 50000 is "warn", 90000 is "error", and
  // exactly 43200 is still "pass".
  if (error_s && *age_s > *error_s) return "error";
  if (warn_s && *age_s > *warn_s) return "warn";
  return "pass";
}

namespace {

// x rounded to `digits` decimals, half to even on the exact binary value (printf rounds the exact
// value), as the shortest double that prints so.
double round_half_even(double x, int digits) {
  char buf[64];
  // A tie shows the difference from std::round: 0.0625 to three digits gives 0.062 here, where
  // rounding half away from zero would give 0.063.
  std::snprintf(buf, sizeof buf, "%.*f", digits, x);
  return std::strtod(buf, nullptr);
}

// The kind of a failure as the freshness line names it.
std::string failure_kind(const std::exception& e) {
  using namespace integration::linkwright;
  // The first match wins, so a type that derives from another one in this list has to be tested
  // before it, or it would be reported under the name of its base.
  if (dynamic_cast<const QueryError*>(&e)) return "QueryError";
  if (dynamic_cast<const utils::live::LiveQueryError*>(&e)) return "LiveQueryError";
  if (dynamic_cast<const federation::haulwright::SlingNotFoundError*>(&e)) return "SlingNotFoundError";
  if (dynamic_cast<const UnsupportedAdapterError*>(&e)) return "UnsupportedAdapterError";
  if (dynamic_cast<const InvalidConnectionConfig*>(&e)) return "InvalidConnectionConfig";
  if (dynamic_cast<const LinkwrightError*>(&e)) return "LinkwrightError";
  return "Error";
}

std::string iso_instant(double epoch) { return timefmt::iso_utc(epoch); }

}  // namespace

std::vector<Value> measure_freshness(const std::vector<Value>& sources, const std::string& project_dir,
                                     const std::optional<std::string>& profiles_dir, const QueryFunction& query) {
  // The parameter hides the query lane's function of the same name, hence the qualified call in
  // the fallback. That call passes no schema, so the lane opens the connection itself and the
  // schema goes into the relation name instead.
  const QueryFunction run =
      query ? query
            : QueryFunction([](const std::string& project, const std::optional<std::string>& profiles,
                               const std::string& connection,
                               const std::string& sql) { return detail::query(project, profiles, connection, sql); });
  std::vector<Value> results;
  for (const auto& src : sources) {
    // These reads stand outside the try block: a record that lacks one of the keys ends the whole
    // measurement instead of becoming a "runtime error" result. Records from
    // foreign_freshness_sources carry them all.
    const std::string connection = src.at("connection").get<std::string>();
    const Value schema = src.value("schema", Value());
    const std::string identifier = text_form(src.at("identifier"));
    const std::string relation =
        (schema.is_null() || is_empty(schema)) ? identifier : text_form(schema) + "." + identifier;
    const std::string field = text_form(src.at("loaded_at_field"));
    const Value filter = src.value("filter", Value());
    const double start = timefmt::now();
    // The age is counted up to this moment, before the query is sent, so a slow engine does not
    // make its data look older. A row stamped later than this gives a negative age, which exceeds
    // no positive threshold and passes.
    const double moment = timefmt::now();
    std::optional<std::string> error;
    std::optional<double> loaded;
    try {
      // The relation goes in quoted for the engine that answers; the loaded-at field and the filter
      // are SQL by dbt's contract and run as written.
      const std::string engine = connection_type(project_dir, profiles_dir, connection);
      auto quoted = federation::dialects::quote_relation(engine, relation);
      if (!quoted) throw QueryError("cannot use '" + relation + "' as a relation name");
      std::string sql = "SELECT MAX(" + field + ") AS max_loaded_at FROM " + *quoted;
      if (!filter.is_null() && !is_empty(filter)) sql += " WHERE " + text_form(filter);
      const QueryResult answer = run(project_dir, profiles_dir, connection, sql);
      // MAX over an empty table still returns one row, holding null. parse_ts then gives no time,
      // and the source ends as "runtime error" without an error text, which source_cli prints as
      // "no rows".
      if (!answer.rows.empty() && !answer.rows[0].empty()) loaded = parse_ts(answer.rows[0][0]);
    } catch (const std::exception& e) {
      // This comes before the failure is noted: if it throws, the exception leaves the loop and
      // ends the command, rather than an interruption being recorded as this source's failure and
      // the next source being started.
      utils::interrupt::throw_if_draining();
      // The text is printed on the terminal by source_cli, and a driver's message can repeat the
      // connection string it was given.
      error = failure_kind(e) + ": " + secrets::mask_secrets(e.what());
      loaded.reset();
    }
    std::optional<double> age;
    // Present-day epoch seconds held in a double are exact to about a quarter of a microsecond, so
    // digits beyond the sixth decimal would be noise from the subtraction.
    if (loaded) age = std::round((moment - *loaded) * 1e6) / 1e6;
    const std::string status = error ? "runtime error"
                                     : freshness_status(age,
                                                        src.value("warn_s", Value()).is_number()
                                                            ? std::optional<double>(src["warn_s"].get<double>())
                                                            : std::nullopt,
                                                        src.value("error_s", Value()).is_number()
                                                            ? std::optional<double>(src["error_s"].get<double>())
                                                            : std::nullopt);
    Value result = Value::object();
    result["unique_id"] = src.at("unique_id");
    result["source_name"] = src.at("source_name");
    result["name"] = src.at("name");
    result["connection"] = connection;
    result["max_loaded_at"] = loaded ? Value(iso_instant(*loaded)) : Value();
    result["snapshotted_at"] = iso_instant(moment);
    result["max_loaded_at_time_ago_in_s"] = age ? Value(*age) : Value();
    result["status"] = status;
    result["criteria"] = {
        {"warn_after", src.at("warn_after")}, {"error_after", src.at("error_after")}, {"filter", filter}};
    // No dbt adapter or thread took part in this measurement, so these members are filled with
    // empty or fixed values to keep the entry in the form of dbt's own.
    result["adapter_response"] = Value::object();
    result["timing"] = Value::array();
    result["thread_id"] = "qel-federation";
    result["execution_time"] = round_half_even(timefmt::now() - start, 3);
    result["error"] = error ? Value(*error) : Value();
    results.push_back(std::move(result));
  }
  return results;
}

// Everything that can be refused is checked before the write at the end, which is why a throw
// leaves the file untouched. With a and b in the file and results for b and c, the outcome is a,
// the new b, then c.
void detail::merge_sources_json(const std::string& path, const std::vector<Value>& results) {
  std::set<std::string> ids;
  for (const auto& r : results) {
    const Value& id = member(r, "unique_id");
    if (id.is_null()) throw Error("a freshness result without unique_id cannot be merged into " + path);
    ids.insert(text_form(id));
  }
  Value doc;
  bool fresh = true;
  // Text that does not parse leaves `fresh` true and is replaced by a new document. Valid JSON of
  // the wrong shape is treated differently: it is refused below, so that a file holding something
  // else is not overwritten.
  if (auto text = files::try_read_regular_text(path, files::MAX_LARGE_FILE_BYTES)) {
    try {
      doc = parse_json(*text);
      fresh = false;
    } catch (const Error&) {
      // Half a file or no JSON at all: replaced, not repaired.
    }
  }
  if (fresh) {
    doc = Value::object();
    doc["metadata"] = {{"dbt_schema_version", "https://schemas.getdbt.com/dbt/sources/v3.json"},
                       {"generated_at", timefmt::format_utc(timefmt::now(), "%Y-%m-%dT%H:%M:%SZ")}};
    doc["results"] = Value::array();
    doc["elapsed_time"] = 0.0;
  }
  if (!doc.is_object()) {
    const char* kind = doc.is_null() ? "null" : doc.is_array() ? "list" : doc.is_string() ? "string" : "number";
    throw Error("cannot merge into " + path + ": expected a JSON object, found a " + kind);
  }
  Value kept = Value::array();
  if (const Value& existing = member(doc, "results"); !is_empty(existing)) {
    if (!existing.is_array()) throw Error("cannot merge into " + path + ": its results are not a list");
    for (const auto& entry : existing) {
      if (!entry.is_object()) throw Error("cannot merge into " + path + ": its results are not a list of objects");
      const Value& id = member(entry, "unique_id");
      // An entry without a unique_id cannot be matched to a new result, so it is kept. The other
      // members of the document, such as the metadata and elapsed time that dbt wrote, also stay
      // as they are.
      if (!id.is_null() && ids.count(text_form(id))) continue;
      kept.push_back(entry);
    }
  }
  for (const auto& r : results) {
    Value copy = Value::object();
    for (const auto& [k, v] : r.items())
      if (k != "connection" && k != "error") copy[k] = v;
    kept.push_back(std::move(copy));
  }
  doc["results"] = std::move(kept);
  const std::string folder = paths::dirname(path);
  // The folder may not exist yet when no dbt command has written to it. A bare file name has no
  // folder part and needs none made.
  if (!folder.empty()) paths::make_dirs(folder);
  files::write_atomic(path, json_pretty(doc, 2, true));
}

// Splits one freshness command in two. The foreign sources are worked out from the manifest, dbt
// runs with those excluded, then they are measured here and their results merged into the file dbt
// wrote. If there is nothing foreign, dbt gets the command whole and its exit code is the answer.
int source_cli(const Args& argv_in) {
  Args argv = argv_in;
  // dbt takes only the newer spelling; qel still accepts the older one for the same command.
  if (argv.size() > 1 && argv[1] == "snapshot-freshness") argv[1] = "freshness";
  const Args rest(argv.empty() ? argv.begin() : argv.begin() + 1, argv.end());
  if (rest.empty() || rest[0] != "freshness") return pass(argv);
  const Args flags(rest.begin() + 1, rest.end());
  // A misspelt option stops the command before any source is measured or sources.json written.
  if (refuses_unknown_options("source freshness", "source", flags)) return 2;
  const std::string project_dir = spanworks::project_dir(flags);
  const auto profiles_dir = spanworks::profiles_dir(flags);
  const auto cli_target = flag(flags, {"--target", "-t"});
  const auto default_target = spanworks::default_target(project_dir, profiles_dir, cli_target);
  // A login the server refuses stops the command before anything is measured or written, dbt's
  // part (on the target) too: first the target's, then those of the sources measured here.
  const auto refused = [&](const std::vector<std::string>& outputs) {
    const auto line = refused_login(project_dir, profiles_dir, outputs);
    if (line) complain("Nothing measured: " + *line);
    return line.has_value();
  };
  // An unknown default target is passed as empty text, which refused_login skips, so the command
  // goes on in that case.
  if (refused({default_target.value_or("")})) return 1;
  const auto manifest = spanworks::manifest(project_dir, flags, true);
  if (!manifest) {
    // Without a project dbt says so itself. Without its manifest nobody can tell which sources live
    // on other connections, and dbt would measure those on the default target.
    if (parse::missing_project(project_dir)) return pass(argv);
    complain("Nothing measured: no " +
             utils::siteprefs::shown_path(project_dir, paths::join(target_path(flags), "manifest.json")) +
             " tells which sources live on other connections, as dbt could not parse the project — run `dbt "
             "parse` to see why.");
    return 1;
  }
  const auto foreign = foreign_freshness_sources(*manifest, default_target, flag_values(flags, SELECT_FLAGS),
                                                 flag_values(flags, EXCLUDE_FLAGS));
  // Nothing has been printed or changed so far, so dbt's output and exit code are the whole result
  // here.
  if (foreign.empty()) return pass(argv);
  std::vector<std::string> connections;
  for (const auto& s : foreign) connections.push_back(s["connection"].get<std::string>());
  // This has to precede dbt's run: afterwards dbt would already have measured its part and written
  // its file. Several sources may share a connection, and refused_login skips the repeats.
  if (refused(connections)) return 1;

  std::vector<std::string> items;
  for (const auto& s : foreign) {
    items.push_back(s["source_name"].get<std::string>() + "." + s["name"].get<std::string>() + " (" +
                    s["connection"].get<std::string>() + ")");
  }
  complain(
      std::to_string(foreign.size()) +
      " source(s) declared on non-default connections are measured on their own engines: " + text::join(items, ", "));
  // The exclusions go on a copy, after the user's own arguments: one flag followed by all the
  // names, as in `--exclude source:crm.orders source:crm.items`. Without them dbt would query
  // these tables on the default target.
  Args dbt = argv;
  dbt.push_back("--exclude");
  for (const auto& s : foreign) {
    dbt.push_back("source:" + s["source_name"].get<std::string>() + "." + s["name"].get<std::string>());
  }
  // dbt goes first because it writes sources.json anew; results merged before its run would be
  // lost. Its exit code is kept for the end, and a failure does not stop the foreign sources from
  // being measured.
  const int dbt_rc = pass(dbt);

  const auto results = measure_freshness(foreign, project_dir, profiles_dir);
  bool failed = false;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const Value& r = results[i];
    const std::string status = r["status"].get<std::string>();
    const std::string label = status == "pass"                                   ? "PASS"
                              : status == "warn"                                 ? "WARN"
                              : (status == "error" || status == "runtime error") ? "ERROR"
                                                                                 : text::upper(status);
    // A warning is printed but does not count as a failure, so a run with nothing worse than
    // "warn" here can still end with 0.
    if (status == "error" || status == "runtime error") failed = true;
    std::string note;
    if (r["error"].is_string() && !r["error"].get<std::string>().empty()) {
      note = r["error"].get<std::string>();
    } else if (r["max_loaded_at_time_ago_in_s"].is_null()) {
      note = "no rows";
    } else {
      // An age of 45000 seconds is shown as 12.5h. The rounding affects this line alone; the
      // merged result keeps the age in seconds.
      const double hours = round_half_even(r["max_loaded_at_time_ago_in_s"].get<double>() / 3600.0, 1);
      note = "max " + r["max_loaded_at"].get<std::string>() + " · " + text_form(Value(hours)) + "h ago";
    }
    // dbt's freshness look, without the stamp.
    static constexpr utils::clock::StatusLayout LINE{0, 0, false, false};
    std::cout << utils::clock::status_line(
                     label + " freshness of " + text_form(r["source_name"]) + "." + text_form(r["name"]) + " on " +
                         r["connection"].get<std::string>(),
                     "[" + label + " in " + text_form(r["execution_time"]) + "s] — " + secrets::mask_secrets(note),
                     LINE, utils::clock::Counter{static_cast<long long>(i + 1), static_cast<long long>(results.size())})
              << "\n";
  }
  std::cout.flush();
  // This must be the same file that dbt wrote. dbt received the same --output or --target-path
  // among its arguments, and without --output both use sources.json in the target path.
  std::string out_path = flag(flags, {"--output", "-o"}).value_or("");
  if (out_path.empty()) out_path = paths::join(target_path(flags), "sources.json");
  merge_sources_json(out_path, results);
  // dbt's own failure code takes precedence. A failure among the foreign sources turns an
  // otherwise successful command into 1, and by then both parts have been reported and merged.
  if (dbt_rc != 0) return dbt_rc;
  return failed ? 1 : 0;
}

}  // namespace qel::cli::spanworks
