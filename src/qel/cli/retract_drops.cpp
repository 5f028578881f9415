// `qel retract`'s drops, leaves first, and what follows them: the incremental state, the ledger
// and the metadata store.
#include <algorithm>
#include <iostream>

#include "qel/cli/retract.hpp"
#include "qel/cli/retract_detail.hpp"
#include "qel/core/duck.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/secrets.hpp"
#include "qel/core/text.hpp"
#include "qel/core/timefmt.hpp"
#include "qel/federation/dialects.hpp"
#include "qel/federation/haulwright.hpp"
#include "qel/federation/teardown.hpp"
#include "qel/integration/linkwright.hpp"
#include "qel/metadata/landed.hpp"
#include "qel/metadata/store.hpp"
#include "qel/utils/cache_lock.hpp"
#include "qel/utils/clock.hpp"
#include "qel/utils/intents.hpp"
#include "qel/utils/interrupt.hpp"
#include "qel/utils/materialization_ledger.hpp"
#include "qel/utils/taint.hpp"

namespace qel::cli::retract::detail {

namespace dialects = federation::dialects;
namespace teardown = federation::teardown;
namespace ledger = utils::materialization_ledger;
using utils::clock::fixed2;

namespace {
// The most characters of one line of a failed drop's text.
constexpr std::size_t ERROR_LINE_MAX = 160;
}  // namespace

std::string error_line(const std::string& line, const std::string& connection, bool fragment) {
  std::string out = text::strip(text::replace_all(line, "QEL_EXEC", connection));
  if (fragment) {
    const std::size_t blank = out.find_first_of(" \t");
    out = blank == std::string::npos ? std::string() : "…" + text::lstrip(out.substr(blank));
  }
  if (text::length(out) <= ERROR_LINE_MAX) return out;
  std::string head = text::cut(out, ERROR_LINE_MAX - 1);
  // The character after the cut is a blank: the cut fell between two words.
  const bool between = text::strip(text::slice(out, ERROR_LINE_MAX - 1, 1)).empty();
  if (!between) {
    const std::size_t blank = head.find_last_of(" \t");
    if (blank != std::string::npos && blank > 0) head.resize(blank);
  }
  return text::rstrip(head) + "…";
}

bool already_gone(const std::vector<std::string>& attempts) {
  return federation::haulwright::says_relation_gone(attempts);
}

// ------------------------------------------------------------------------------------ drops

std::vector<std::pair<std::string, std::string>> drop_statements(const std::string& ttype, const std::string& schema,
                                                                 const std::string& name,
                                                                 const std::optional<std::string>& kind,
                                                                 const std::optional<std::string>& database) {
  // No IF EXISTS on any engine: with it the first spelling would always "succeed", and a relation
  // standing under another spelling would be reported dropped.
  std::vector<std::pair<std::string, std::string>> out;
  const std::string cascade = (ttype == "postgres" || ttype == "redshift" || ttype == "duckdb") ? " cascade" : "";
  for (const auto& r : dialects::landed_relation_spellings(ttype, database, schema, name)) {
    if (ttype == "oracle") {
      out.emplace_back("drop table " + r + " cascade constraints", "DROP TABLE");
      out.emplace_back("drop view " + r, "DROP VIEW");
    } else {
      out.emplace_back("drop table " + r + cascade, "DROP TABLE");
      out.emplace_back("drop view " + r, "DROP VIEW");
    }
  }
  if (kind == "table") {
    // Each spelling's DROP TABLE, never a DROP VIEW.
    std::vector<std::pair<std::string, std::string>> tables;
    for (const auto& p : out)
      if (p.second == "DROP TABLE") tables.push_back(p);
    return tables;
  }
  if (kind == "view") std::reverse(out.begin(), out.end());
  return out;
}

std::optional<std::string> held_kind(const federation::haulwright::Haulwright& runner, const std::string& url,
                                     const std::string& type, const std::string& schema, const std::string& name,
                                     const std::string& workdir) {
  using federation::haulwright::Haulwright;
  const auto file = Haulwright::file_database_of(url);
  // Names as the catalog tells them apart; the drop's spelling may differ from the catalog's in
  // case only, so a name found as written wins over one found otherwise.
  const std::string kept = ledger::stored_name(type, name);
  const auto literal = [&](const std::string& text) { return dialects::literal(text, dialects::dialect_for(type)); };
  std::string sql;
  if (file && file->kind == "sqlite") {
    // A SQLite schema is a file of its own, which the drop's connection names.
    sql = "select name, type as kind from sqlite_master where type in ('table', 'view') and lower(name) = lower(" +
          literal(kept) + ")";
  } else {
    sql =
        "select table_name as name, table_type as kind from information_schema.tables where lower(table_schema) = "
        "lower(" +
        literal(ledger::stored_name(type, schema)) + ") and lower(table_name) = lower(" + literal(kept) + ")";
  }
  std::vector<std::pair<std::string, std::string>> found;  // (name, kind)
  try {
    if (file) {
      const auto answer = Haulwright::query_file_db_native(url, sql);
      if (!answer || !answer->ok) throw Error(answer ? answer->message : "not asked");
      for (const auto& row : answer->rows)
        found.emplace_back(value_text(member(row, "name")), value_text(member(row, "kind")));
    } else {
      const auto answer = runner.query_rows(url, sql, workdir, type);
      for (const auto& row : answer.rows)
        if (row.size() >= 2) found.emplace_back(value_text(row[0]), value_text(row[1]));
    }
  } catch (const std::exception& e) {
    logger()->debug("the catalog of {} not asked what {} is: {}", type, name, masked(e.what()));
    return std::nullopt;
  }
  const auto kind_of = [](const std::string& held) -> std::optional<std::string> {
    const std::string k = text::ascii_lower(held);
    if (k == "view") return "view";
    if (k == "table" || k == "base table") return "table";
    return std::nullopt;  // a temporary or foreign relation is none of the drop's
  };
  for (const auto& [n, k] : found)
    if (n == kept) return kind_of(k);
  return found.size() == 1 ? kind_of(found[0].second) : std::nullopt;
}

// ------------------------------------------------------------------------------------ aftermath

long long clear_incremental_state(const std::string& project_dir, const std::vector<std::string>& models,
                                  bool sweep_all) {
  if (!sweep_all && models.empty()) return 0;
  const std::string cache = paths::join(project_dir, ".qel", "cache.duckdb");
  if (!paths::is_file(cache)) return 0;
  try {
    // The cache's writers take its turn, as the warehouse's do.
    const auto turn = federation::haulwright::db_file_lock(cache);
    std::lock_guard hold(*turn);
    if (const auto [free, holder] = utils::cache_lock::ensure_cache_available(cache); !free) {
      logger()->debug("incremental state in {} left as it was: the cache is held by {}", cache, holder);
      return 0;
    }
    duck::Connection con(duck::Database::open(cache));
    long long cleared = 0;
    std::vector<std::string> list;
    for (const auto& m : models)
      if (!m.empty() && std::find(list.begin(), list.end(), m) == list.end()) list.push_back(m);

    // Models that keep incremental state (a {{ this }} index or a ran flag).
    std::vector<std::string> stateful;
    const auto marked = con.query(
        "select table_name from information_schema.tables where table_name like '%__this__idx' or table_name like "
        "'%__this__ran'");
    for (const auto& row : marked.rows) {
      const std::string t = row.at(0).is_string() ? row.at(0).get<std::string>() : "";
      for (const char* suffix : {"__this__idx", "__this__ran"}) {
        if (!text::ends_with(t, suffix)) continue;
        const std::string m = t.substr(0, t.size() - std::string(suffix).size());
        if (m.empty()) continue;
        if (std::find(stateful.begin(), stateful.end(), m) == stateful.end()) stateful.push_back(m);
        if (sweep_all && std::find(list.begin(), list.end(), m) == list.end()) list.push_back(m);
      }
    }
    // A table belongs to the longest known model name it begins with (+ "__"): clearing `a`
    // spares the tables of a model named `a__b`.
    std::set<std::string> known(list.begin(), list.end());
    known.insert(stateful.begin(), stateful.end());
    auto owner = [&](const std::string& table) {
      std::string best;
      for (const auto& m : known)
        if (text::starts_with(table, m + "__") && m.size() > best.size()) best = m;
      return best;
    };

    // Base tables only: a view's DROP TABLE would fail and stop the clean-up.
    const auto tables =
        con.query("select table_schema, table_name from information_schema.tables where table_type = 'BASE TABLE'");
    std::vector<std::string> sig_tables;
    try {
      for (const auto& row : con.query("select distinct idx_table from __qel_idx_sigs").rows)
        if (row.at(0).is_string()) sig_tables.push_back(row.at(0).get<std::string>());
    } catch (const std::exception& e) {
      logger()->debug("no index signatures to clear in {}: {}", cache, e.what());
    }
    for (const auto& m : list) {
      bool any = false;
      for (const auto& row : tables.rows) {
        const std::string schema = row.at(0).is_string() ? row.at(0).get<std::string>() : "main";
        const std::string t = row.at(1).is_string() ? row.at(1).get<std::string>() : "";
        if (t.empty() || owner(t) != m) continue;
        con.query("DROP TABLE IF EXISTS " + duck::quote_ident(schema) + "." + duck::quote_ident(t));
        any = true;
      }
      for (const auto& s : sig_tables) {
        if (owner(s) != m) continue;
        try {
          con.query("delete from __qel_idx_sigs where idx_table = " + dialects::literal(s, "duckdb"));
        } catch (const std::exception& e) {
          logger()->debug("could not clear the index signature of {} in {}: {}", s, cache, e.what());
        }
      }
      if (any) ++cleared;
    }
    return cleared;
  } catch (const federation::haulwright::TurnTimeout& e) {
    logger()->warn("incremental state in {} left as it was: {}", cache, e.what());
    return 0;
  } catch (const std::exception& e) {
    logger()->debug("incremental state in {} left as it was: {}", cache, e.what());
    return 0;
  }
}

namespace {

// How far apart the walk takes the store's records of its drops off.
constexpr std::chrono::seconds STORE_EVERY{2};

// The ledger's removals of one row's drop, each up to the drop's mark: the relation's name, and the
// node's when it differs.
// Each takes only the records of landings where the drop went (`reached`).
std::vector<ledger::Removal> _row_removals(const DropPlanRow& row, const std::optional<std::string>& schema,
                                           const std::string& relname, long long mark, const std::string& reached) {
  std::vector<ledger::Removal> out{{row.connection, schema, relname, mark, reached}};
  if (row.node_name && !row.node_name->empty() && *row.node_name != relname)
    out.push_back({row.connection, schema, *row.node_name, mark, reached});
  return out;
}

}  // namespace

// Stage 8: the drops, leaves first, one progress line each. Each drop's records follow it as it
// commits (DropRecord); an interrupt waits for the drop under way and its records, and no drop
// begins after it.
Drops drop_all(const std::string& project_dir, const Plan& planned) {
  federation::haulwright::Haulwright runner;
  Drops d;
  d.started = timefmt::now();
  long long &passed = d.passed, &warned = d.warned, &errors = d.errors, &absent = d.absent;
  std::vector<std::string>& retracted_models = d.retracted_models;
  const std::vector<DropPlanRow>& plan = planned.rows;
  const std::size_t n = plan.size();
  // The store's records of the drops come off a few at a time (at most STORE_EVERY apart), the
  // store opened and closed each time: a drop never waits on the warehouse while holding the
  // store, and the walk does not pay an opening of the store per drop. A store another process
  // holds is tried once; its removals wait for the next time, or the walk's end. An interrupt
  // waits for them (`d.holding`).
  metadata::store::MetadataStore store(project_dir);
  store.set_lock_wait(std::chrono::milliseconds(0));
  auto taken_off = std::chrono::steady_clock::now();
  try {
    for (std::size_t k = 0; k < n; ++k) {
      const DropPlanRow& row = plan[k];
      const long long i = static_cast<long long>(k) + 1;
      const std::string relname = row.relation.value_or("");
      std::string rel = row.connection + "." + (row.database ? *row.database + "." : "") + row.schema + "." + relname;
      if (!d.owed.empty() &&
          (utils::interrupt::draining() || std::chrono::steady_clock::now() - taken_off >= STORE_EVERY)) {
        take_off_store(store, d);
        taken_off = std::chrono::steady_clock::now();
      }
      if (d.owed.empty()) d.holding.reset();
      // After an interrupt no drop starts: the drain is ending the process.
      utils::interrupt::throw_if_draining();
      line(i, n, "START retract " + rel, "[RUN]");
      const double t0 = timefmt::now();
      // What the ledger numbered before the drop begins is what it can take; a landing numbered
      // after it (one that lands while the drop waits for its turn, too) is asked of the warehouse
      // afterwards.
      const long long mark = ledger::mark(project_dir);
      // Likewise the record of relations that may hold a hidden value: a taint raised after this
      // mark (a load beside the drop) stays.
      long long taint_mark = 0;
      try {
        taint_mark = utils::taint::mark(project_dir);
      } catch (const std::exception& e) {
        logger()->debug("{}", e.what());
      }
      integration::linkwright::SlingConnection conn;
      try {
        // A database the output attaches is a file of its own: the drop goes to that file, through
        // the connection the landing went through, as a SQLite schema's goes to the schema's file.
        conn = drop_connection(*planned.mapper, planned.profile_name.value_or(""), row.connection, row.schema,
                               row.database);
      } catch (const std::exception& e) {
        utils::interrupt::throw_if_draining();
        ++errors;
        line(i, n, "ERROR retracting " + rel, "[ERROR in " + fixed2(timefmt::now() - t0) + "s]");
        std::cout << now() << "    cannot resolve connection '" << row.connection << "': " << masked(e.what())
                  << std::endl;
        continue;
      }
      const std::string type = text::lower(text_of(conn.metadata, "type").value_or(""));
      const std::optional<std::string> database = text_of(conn.metadata, "database");
      const bool object = NON_SQL_TYPES.count(type) > 0;
      // What the drop goes to: it takes only the records of landings there.
      const std::string reached = integration::linkwright::identity_of(conn);
      // A drop writes the relation as a load does: it waits for its turn with the file and the
      // relation (told once), so it never meets one of qel's loads as the engine's lock.
      std::optional<federation::haulwright::SingleWriterGuard> turn;
      if (!object) {
        try {
          turn.emplace(
              std::vector<std::string>{conn.url},
              std::vector<std::shared_ptr<federation::haulwright::Turn>>{federation::haulwright::relation_turn(
                  {reached, ledger::catalog_name(type, row.schema), ledger::catalog_name(type, relname)}, conn.url)});
        } catch (const federation::haulwright::SlingError& e) {
          // A turn kept past the wait (TurnTimeout), or a server that refused the login of the
          // session that holds it (LoginRefused).
          ++errors;
          line(i, n, "ERROR retracting " + rel, "[ERROR in " + fixed2(timefmt::now() - t0) + "s]");
          std::cout << now() << "    not dropped: " << masked(e.what()) << std::endl;
          continue;
        }
      }
      // Under the relation's turn, what stands is asked once more: another project's landing since
      // the plan was listed is theirs, and stays.
      if (row.held && !object) {
        std::optional<std::string> held_now;
        try {
          held_now = metadata::landed::held_identities(conn.url, {{row.schema, relname}}).front();
        } catch (const std::exception& e) {
          ++errors;
          line(i, n, "ERROR retracting " + rel, "[ERROR in " + fixed2(timefmt::now() - t0) + "s]");
          std::cout << now() << "    not dropped: whether it is still this project's landing could not be asked: "
                    << error_line(masked(e.what()), row.connection, false) << std::endl;
          continue;
        }
        if (held_now && *held_now != *row.held) {
          ++warned;
          line(i, n, "WARN kept " + rel, "[KEPT]");
          std::cout << now() << "    rebuilt since by another project: kept" << std::endl;
          continue;
        }
      }
      const std::vector<ledger::Removal> removals =
          _row_removals(row, object ? std::nullopt : std::optional<std::string>(row.schema), relname, mark, reached);
      // The drop and its records are one step for the drain: it waits for both, and once it is
      // under way none begins.
      const utils::interrupt::Settling settling;
      std::optional<DropRecord> record;
      try {
        record.emplace(project_dir, drop_intent(row, relname, type, conn.url, removals));
      } catch (const Error& e) {
        ++errors;
        line(i, n, "ERROR retracting " + rel, "[ERROR in " + fixed2(timefmt::now() - t0) + "s]");
        std::cout << now() << "    not dropped: " << masked(e.what()) << std::endl;
        continue;
      }
      // A dropped relation's records; a ledger that could not take them is told under its line.
      auto recorded = [&](const std::string& result) {
        ++passed;
        retracted_models.push_back(row.node_name.value_or(""));
        const bool kept = record->dropped(removals, d, rel);
        try {
          utils::taint::forget(project_dir, {{reached, row.schema, relname}}, taint_mark);
        } catch (const std::exception& e) {
          // The dropped relation's taint stands: the assistant refuses a name that may hold nothing.
          logger()->debug("{}", e.what());
        }
        if (!d.owed.empty() && !d.holding) d.holding = std::make_shared<utils::interrupt::Settling>(false);
        for (const auto& r : removals) d.ledger_removals.push_back(r);
        d.removal_urls.resize(d.ledger_removals.size(), conn.url);
        line(i, n, "OK retracted " + rel, "[" + result + " in " + fixed2(timefmt::now() - t0) + "s]");
        if (!kept)
          std::cout << now() << "    dropped, but the materialization ledger could not record it: the next qel run "
                    << "takes it off" << std::endl;
      };
      if (object) {
        rel = row.connection + "." + relname;
        bool ok = false;
        std::string label;
        try {
          std::tie(ok, label) = teardown::delete_object(type, conn.url, conn.metadata, relname, row.format);
        } catch (const teardown::TeardownSkip& e) {
          ++warned;
          line(i, n, "WARN " + type + " retract " + rel, "[SKIP]");
          std::cout << now() << "    " << e.what() << std::endl;
          continue;
        } catch (const teardown::MissingPackage& e) {
          const std::string package = e.package.empty() ? "fsspec" : e.package;
          ++warned;
          line(i, n, "WARN object delete needs " + package + " " + rel, "[SKIP]");
          std::cout << now() << "    this build does not carry " << package << ", which deleting " << type
                    << " objects needs: delete " << relname << " from '" << row.connection
                    << "' with the store's own tools" << std::endl;
          continue;
        } catch (const std::exception& e) {
          ok = false;
          label = e.what();
        }
        if (!ok) utils::interrupt::throw_if_draining();
        if (ok) {
          if (label == "ABSENT") ++absent;
          recorded(label);
        } else {
          ++errors;
          line(i, n, "ERROR retracting " + rel, "[ERROR in " + fixed2(timefmt::now() - t0) + "s]");
          std::cout << now() << "    " << error_line(masked(label), row.connection, false) << std::endl;
        }
        continue;
      }
      std::optional<std::string> ok_label;
      std::vector<std::string> attempts;
      // A database file that is not there holds nothing to drop; opening it to drop would create it.
      if (federation::haulwright::Haulwright::missing_file_database(conn.url)) ok_label = "ABSENT";
      std::set<std::string> tried;
      const auto attempt = [&](const std::optional<std::string>& kind) {
        for (const auto& [ddl, label] : drop_statements(type, row.schema, relname, kind, database)) {
          if (ok_label || !tried.insert(ddl).second) continue;
          auto res = runner.exec_on_target(conn.url, ddl);
          if (res.ok) {
            ok_label = label;
            break;
          }
          // A drop the interrupt stopped is no failure of the relation's: nothing more is tried or told.
          utils::interrupt::throw_if_draining();
          attempts.push_back(res.text);
        }
      };
      if (!ok_label) attempt(row.kind);
      // The engine refused what the plan expected while the relation stands (a view where the
      // manifest or the ledger says table, as a clone may land it): what the warehouse's catalog
      // holds is what is dropped.
      if (!ok_label && !attempts.empty() && !already_gone(attempts))
        if (const auto held = held_kind(runner, conn.url, type, row.schema, relname, project_dir)) attempt(held);
      if (!ok_label && !attempts.empty() && already_gone(attempts)) ok_label = "ABSENT";
      if (ok_label) {
        if (*ok_label == "ABSENT") ++absent;
        // What landed before the drop began comes off the ledger and the store now; a landing
        // recorded while it ran (a seed beside the retract) is asked of the warehouse afterwards.
        recorded(*ok_label);
      } else {
        ++errors;
        line(i, n, "ERROR retracting " + rel, "[ERROR in " + fixed2(timefmt::now() - t0) + "s]");
        const std::string last = attempts.empty() ? std::string() : attempts.back();
        // A text of the most characters may be the end of a longer output: its first line is cut.
        const bool cut_front = text::length(last) >= federation::haulwright::STATEMENT_TEXT_MAX;
        std::vector<std::string> tail;
        bool first = true;
        for (const auto& l : text::splitlines(last)) {
          std::string shown = error_line(masked(l), row.connection, first && cut_front);
          first = false;
          if (!shown.empty()) tail.push_back(std::move(shown));
        }
        const std::size_t from = tail.size() > 2 ? tail.size() - 2 : 0;
        for (std::size_t t = from; t < tail.size(); ++t) std::cout << now() << "    " << tail[t] << std::endl;
      }
    }
    // An interrupt during the last drop ends the run here, as one during any other.
    utils::interrupt::throw_if_draining();
  } catch (const Interrupted&) {
    // Whatever drop the interrupt met, the store's records of those that committed follow them
    // before the run ends (tried once; those another process holds stay with their intents).
    take_off_store(store, d);
    throw;
  }
  return d;
}

std::vector<ledger::Removal> taken_while_dropping(const std::string& project_dir, const Drops& d,
                                                  std::vector<std::string>& unsettled) {
  std::vector<ledger::Removal> taken;
  // A server is asked through the transfer tool, as its drop was.
  std::optional<federation::haulwright::Haulwright> layer;
  bool layer_tried = false;
  const auto tool = [&]() -> const federation::haulwright::Haulwright* {
    if (!layer_tried) {
      layer_tried = true;
      try {
        layer.emplace();
      } catch (const std::exception& e) {
        logger()->debug("the transfer tool cannot be asked: {}", e.what());
      }
    }
    return layer ? &*layer : nullptr;
  };
  for (const auto& [entry, i] : ledger::recorded_after_marks(project_dir, d.ledger_removals)) {
    const std::string connection = text_of(entry, "connection").value_or("");
    const std::optional<std::string> schema = text_of(entry, "schema");
    const std::string relation = text_of(entry, "relation").value_or("");
    const std::string name = text_of(entry, "name").value_or(relation);
    const auto dot = relation.rfind('.');
    const std::string own = dot == std::string::npos ? relation : relation.substr(dot + 1);
    const std::string url = i < d.removal_urls.size() ? d.removal_urls[i] : std::string();
    const metadata::landed::Presence seen = metadata::landed::look_on_target(url, schema, own, tool(), project_dir);
    if (seen.present == false) {
      // Its load committed before the drop, which took it; a landing after this one has its own
      // entry and stays.
      taken.push_back({connection, schema, name, ledger::entry_seq(entry), d.ledger_removals[i].landed_in});
    } else if (!seen.present) {
      logger()->debug("{} not asked of its engine: {}", relation, masked(seen.why));
      unsettled.push_back(connection + "." + relation);
    }
  }
  return taken;
}

// Stage 9: the incremental state, the ledger and the metadata store follow the drops; the
// verdicts and the footer; the exit code.
int aftermath(const std::string& project_dir, const std::optional<std::string>& narrowed, Drops& d, std::size_t n) {
  const long long cleared = clear_incremental_state(project_dir, d.retracted_models, !narrowed.has_value());
  if (cleared)
    std::cout << now() << "  Cleared local incremental state for " << cleared << " model(s) — next runs start fresh."
              << std::endl;
  if (!d.ledger_removals.empty()) {
    // Each drop's entries came off as it committed; what landed while a drop ran is asked of the
    // warehouse now.
    long long removed = d.removed;
    std::vector<std::string> unsettled;
    std::vector<ledger::Removal> taken = taken_while_dropping(project_dir, d, unsettled);
    if (!taken.empty()) removed += ledger::remove_many(project_dir, taken);
    if (removed)
      std::cout << now() << "  Removed " << removed << " entr" << (removed == 1 ? "y" : "ies")
                << " from the materialization ledger." << std::endl;
    if (!unsettled.empty())
      logger()->warn(
          "could not tell whether the drops took {}: each landed while its drop ran and its engine "
          "could not be asked, so the ledger and the metadata store still record it; retract it again "
          "if it is gone",
          text::join(unsettled, ", "));
    // The store's records the walk still owes (another process held the store, or the last
    // drops), and those of the landings taken above: one wait for the store, told in one line.
    if (!taken.empty()) d.owed.push_back({"", taken});
    std::vector<std::string> names;
    for (const auto& o : d.owed)
      for (const auto& r : o.removals)
        if (std::find(names.begin(), names.end(), r.name) == names.end()) names.push_back(r.name);
    if (!d.owed.empty()) {
      metadata::store::MetadataStore store(project_dir);
      metadata::store::StoreNotices told;
      told.waiting = [](const std::string& what) {
        std::cout << now() << "  " << what << ": the retracted relations leave it once it frees (waiting up to "
                  << metadata::store::LOCK_WAIT.count() << " s for a process that keeps it)" << std::endl;
      };
      store.set_notices(std::move(told));
      if (const auto why = take_off_store(store, d))
        logger()->warn("could not remove the retracted relations from the metadata store ({}): it may still record {}",
                       *why, text::join(names, ", "));
    }
  }
  // The records are as true as this run can make them: an interrupt from here on need not wait,
  // and one that waited for them ends the run now, as interrupted, rather than racing its end.
  d.holding.reset();
  utils::interrupt::throw_if_draining();
  if (!d.unrecorded.empty())
    logger()->warn(
        "dropped, but not taken off the materialization ledger: {}; each stays recorded until the next qel run "
        "takes it off",
        text::join(d.unrecorded, "; "));
  if (d.errors == 0 && d.passed - d.absent == 0) {
    if (d.absent == static_cast<long long>(n)) {
      std::cout << now() << "  Nothing to drop — all " << n
                << " relation(s) were already absent from their engines. Nothing qel knows this project landed is "
                   "left behind."
                << std::endl;
    } else {
      std::vector<std::string> reasons;
      if (d.absent)
        reasons.push_back(std::to_string(d.absent) + " already absent from " +
                          (d.absent == 1 ? "its engine" : "their engines"));
      if (d.warned) reasons.push_back(std::to_string(d.warned) + " skipped for the reason(s) above");
      std::cout << now() << "  Nothing to drop — of the " << n
                << " relation(s) planned, none came off an engine: " << text::join(reasons, ", ") << "." << std::endl;
    }
  }
  const double elapsed = timefmt::now() - d.started;
  std::cout << "\n"
            << now() << "  " << utils::clock::finished_text("retracting " + std::to_string(n) + " relations", elapsed)
            << "\n\n"
            << now() << "  " << utils::clock::done_text({d.passed, d.warned, d.errors, 0, static_cast<long long>(n)})
            << std::endl;
  return d.errors || !d.unrecorded.empty() ? 1 : 0;
}

}  // namespace qel::cli::retract::detail
