// `source freshness`: the newest loaded_at of each selected source with a freshness, against its
// warn_after and error_after; sources.json written.
#include <memory>
#include <optional>

#include "console.hpp"
#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"
#include "qel/core/timefmt.hpp"
#include "qel/utils/clock.hpp"
#include "run_detail.hpp"
#include "select.hpp"

namespace dbt_standin::run_detail {

namespace paths = qel::paths;
namespace text = qel::text;

namespace {

// Serves both ends of run_freshness, so sources.json is written with an empty results array even
// when no source qualified. The directory of the path is made first, because the output option may
// name one that does not exist yet.
void write_sources(const Project& p, const std::string& path, const Value& results, double elapsed) {
  Value doc = Value::object();
  doc["metadata"] = artifact_metadata(p, "https://schemas.getdbt.com/dbt/sources/v3.json");
  doc["results"] = results;
  doc["elapsed_time"] = elapsed;
  paths::make_dirs(paths::dirname(path));
  qel::files::write_atomic(path, qel::json_text(doc));
}

}  // namespace

// Checks the chosen sources one after another. A source whose query fails gets an error entry and
// the loop goes on, so one bad source does not hide the others. An interrupt leaves by ExitCode 2
// from inside the loop, before the final write_sources.
int run_freshness(Project& p, const Flags& f, double t0) {
  std::vector<const Source*> chosen;
  std::set<std::string> ids = select_ids(p, f.select, f.exclude);
  for (const auto& s : p.sources) {
    if (!ids.count(s.uid)) continue;
    const Value& fr = s.freshness;
    // One usable threshold is enough: an object under warn_after or error_after with a count that
    // is not empty. A block that gives only a period does not qualify the source.
    bool has = fr.is_object() && ((fr["warn_after"].is_object() && !qel::is_empty(fr["warn_after"]["count"])) ||
                                  (fr["error_after"].is_object() && !qel::is_empty(fr["error_after"]["count"])));
    if (!has || qel::is_empty(s.loaded_at_field)) continue;
    // The pointers refer to elements of p.sources, so that container must not grow or shrink until
    // the loop below has ended.
    chosen.push_back(&s);
  }
  console().info(found_line(p));
  std::string out_path =
      f.output && !f.output->empty() ? (paths::join(paths::abspath("."), *f.output)) : target_file(p, "sources.json");
  Value results = Value::array();
  // Returns before open_engine, so a selection without sources to check needs no engine and exits
  // with 0.
  if (chosen.empty()) {
    console().warn("Nothing to do. Try checking your model configs and your selection arguments");
    write_sources(p, out_path, results, qel::timefmt::now() - t0);
    return 0;
  }
  std::unique_ptr<Engine> engine = open_engine(p);
  // Declared after the engine so that it is destroyed first: the signal thread loses its pointer
  // before the engine is freed. Swapping the two lines would let it interrupt a dead engine.
  EngineSlot slot(engine.get());
  concurrency_header(p);
  std::size_t total = chosen.size(), index = 0;
  std::size_t pass = 0, warn = 0, error = 0;
  Value rr = Value::array();
  for (const Source* s : chosen) {
    ++index;
    const Counter counter{static_cast<long long>(index), static_cast<long long>(total)};
    std::string name = s->source_name + "." + s->name;
    console().info(dotted(counter, "START freshness of " + name, "RUN"));
    double start = qel::timefmt::now();
    Value res = Value::object();
    res["unique_id"] = s->uid;
    std::string sql =
        "select max(" + qel::value_text(s->loaded_at_field) + ") as max_loaded_at from " + s->relation_name;
    if (!qel::is_empty(s->freshness["filter"])) sql += " where " + qel::value_text(s->freshness["filter"]);
    std::string status;
    // Whatever throws a std::exception in here, be it the query, the reading of the timestamp or a
    // threshold, ends in the handler below as a runtime error of this source alone.
    try {
      Rows r = engine->run(sql);
      double now = qel::timefmt::now();
      std::optional<double> loaded;
      // max() over an empty table still returns one row, holding null, so the null test matters as
      // much as the tests for missing rows and cells.
      if (!r.rows.empty() && !r.rows[0].empty() && !r.rows[0][0].is_null()) {
        const Value& v = r.rows[0][0];
        // Text is parsed as an ISO timestamp and a number is taken as seconds since 1970. Other
        // kinds, and text that does not parse, leave loaded unset and cause the throw below.
        if (v.is_string())
          loaded = qel::timefmt::parse_iso(v.get<std::string>());
        else if (v.is_number())
          loaded = v.get<double>();
        if (!loaded) throw std::runtime_error("could not read " + qel::value_text(v) + " as a timestamp");
      } else {
        // The age then comes to about two thousand years, so an empty table is past any ordinary
        // threshold instead of being an error of its own.
        loaded = -62135596800.0;  // an empty table counts as loaded at 0001-01-01
      }
      double age = now - *loaded;
      // Turns a threshold into seconds, or nothing when it is not configured. A count of 2 with
      // period day gives 2 * 86400 = 172800; a period other than minute or day is counted in
      // hours.
      auto limit = [&](const char* key) -> std::optional<double> {
        const Value& c = s->freshness[key];
        if (!c.is_object() || qel::is_empty(c["count"])) return std::nullopt;
        std::string period = qel::value_text(c["period"]);
        double mult = period == "minute" ? 60 : period == "day" ? 86400 : 3600;
        return c["count"].get<double>() * mult;
      };
      auto err_s = limit("error_after");
      auto warn_s = limit("warn_after");
      // The error threshold is tested first, so a source past both is an error. The comparison is
      // strict: an age equal to the limit still passes. With warn at 43200 and error at 86400, an
      // age of 50000 gives warn.
      status = err_s && age > *err_s ? "error" : warn_s && age > *warn_s ? "warn" : "pass";
      // The bound lies 800 seconds above the value used for an empty table, so that value is
      // caught without comparing doubles for equality, and it is written as fixed text instead of
      // going through iso_utc.
      res["max_loaded_at"] =
          *loaded < -62135596000.0 ? std::string("0001-01-01T00:00:00+00:00") : qel::timefmt::iso_utc(*loaded);
      res["snapshotted_at"] = qel::timefmt::iso_utc(now);
      res["max_loaded_at_time_ago_in_s"] = age;
      res["status"] = status;
      res["criteria"] = Value{{"warn_after", s->freshness["warn_after"]},
                              {"error_after", s->freshness["error_after"]},
                              {"filter", s->freshness["filter"]}};
      res["adapter_response"] = Value{{"_message", "OK"}};
      double end = qel::timefmt::now();
      // There is no compile step here, so its entry starts and ends at the same moment and the
      // whole duration falls to execute.
      res["timing"] =
          Value::array({Value{{"name", "compile"}, {"started_at", iso_z(start)}, {"completed_at", iso_z(start)}},
                        Value{{"name", "execute"}, {"started_at", iso_z(start)}, {"completed_at", iso_z(end)}}});
      res["thread_id"] = "Thread-1 (worker)";
      res["execution_time"] = end - start;
      std::string in = " in " + secs(end - start) + "s";
      if (status == "pass") {
        ++pass;
        console().info(dotted(counter, "PASS freshness of " + name, "PASS" + in));
      } else if (status == "warn") {
        ++warn;
        console().warn(dotted(counter, "WARN freshness of " + name, "WARN" + in));
      } else {
        ++error;
        console().error(dotted(counter, "ERROR STALE freshness of " + name, "ERROR STALE" + in));
      }
    } catch (const std::exception& e) {
      // NOLINTNEXTLINE(hicpp-exception-baseclass): the exit code travels to main, past every catch of a failure.
      if (g_interrupted) throw ExitCode{2};
      ++error;
      double end = qel::timefmt::now();
      // Started afresh because the exception may have come after some fields were set; a failed
      // source carries only its id, error and status.
      res = Value::object();
      res["unique_id"] = s->uid;
      res["error"] = "Runtime Error in source " + s->name + " (" + s->ofp + ")\n  " + text::strip(e.what());
      res["status"] = "runtime error";
      console().error(dotted(counter, "ERROR freshness of " + name, "ERROR in " + secs(end - start) + "s"));
      rr.push_back(res);
      continue;
    }
    rr.push_back(res);
  }
  // Measured from the caller's t0, so it also covers selecting the sources and opening the engine.
  double elapsed = qel::timefmt::now() - t0;
  write_sources(p, out_path, rr, elapsed);
  console().info("");
  console().info(qel::utils::clock::finished_text(
      "running " + std::to_string(total) + " source" + (total == 1 ? "" : "s"), elapsed));
  console().info("Done.");
  // Stale sources and failed queries both give 1; warnings alone leave the exit code at 0.
  return error ? 1 : 0;
}

}  // namespace dbt_standin::run_detail
