#include "qel/metadata/landed.hpp"

#include <algorithm>

#include "qel/core/duck.hpp"
#include "qel/core/hash.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/pq.hpp"
#include "qel/core/text.hpp"
#include "qel/core/urls.hpp"
#include "qel/core/whole_number.hpp"

#include "qel/federation/dialects.hpp"
#include "qel/federation/haulwright.hpp"
#include "qel/federation/retries.hpp"
#include "qel/metadata/store.hpp"
#include "qel/utils/materialization_ledger.hpp"

namespace qel::metadata::landed {

namespace {

// The relation on a database this process reaches only through the transfer tool, asked the way
// the drops reach it.
Presence look_through_tool(const federation::haulwright::Haulwright& layer, const std::string& target_url,
                           const std::string& engine, const std::optional<std::string>& schema,
                           const std::string& relation, const std::string& workdir) {
  namespace dialects = federation::dialects;
  Presence seen;
  const std::string dotted = schema && !schema->empty() ? *schema + "." + relation : relation;
  const auto quoted = relation.find('.') == std::string::npos ? dialects::quote_relation(engine, dotted) : std::nullopt;
  if (!quoted) {
    seen.why = "no plain relation name: " + relation;
    return seen;
  }
  try {
    const auto counted = layer.query_rows(target_url, "select count(*) as n from " + *quoted, workdir, engine);
    seen.present = true;
    if (!counted.rows.empty() && !counted.rows[0].empty()) seen.rows = as_whole_number(counted.rows[0][0]);
    return seen;
  } catch (const std::exception& e) {
    seen.why = e.what();
  }
  if (!federation::haulwright::says_relation_gone({seen.why})) return seen;
  // The count's words say it is not there: the catalog, whose names the load's spelling may differ
  // from only in case, says whether it is.
  const std::string name =
      dialects::literal(utils::materialization_ledger::stored_name(engine, relation), dialects::dialect_for(engine));
  std::string sql = "select count(*) as n from information_schema.tables where lower(table_name) = lower(" + name + ")";
  if (schema && !schema->empty())
    sql +=
        " and lower(table_schema) = lower(" +
        dialects::literal(utils::materialization_ledger::stored_name(engine, *schema), dialects::dialect_for(engine)) +
        ")";
  try {
    const auto listed = layer.query_rows(target_url, sql, workdir, engine);
    if (!listed.rows.empty() && !listed.rows[0].empty())
      if (const auto n = as_whole_number(listed.rows[0][0])) seen.present = *n > 0;
  } catch (const std::exception& e) {
    seen.why += "; the catalog could not be asked either: " + std::string(e.what());
  }
  return seen;
}

// The relation in a DuckDB file attached read-only to `probe` for the look; none when the file
// cannot be attached (another process holds it: the caller's own open waits for it).
std::optional<Presence> look_through_probe(duck::Connection& probe, const std::string& path,
                                           const std::optional<std::string>& schema, const std::string& quoted,
                                           const std::string& relation) {
  static constexpr const char* AS = "qel_landing_check";
  try {
    probe.query("ATTACH " + duck::quote_literal(paths::abspath(path)) + " AS " + AS + " (READ_ONLY)");
  } catch (const std::exception&) {
    return std::nullopt;
  }
  Presence seen;
  try {
    const duck::Result counted = probe.query(std::string("select count(*) as n from ") + AS + "." + quoted);
    seen.present = true;
    if (!counted.rows.empty() && !counted.rows[0].empty()) seen.rows = as_whole_number(counted.rows[0][0]);
  } catch (const std::exception& e) {
    seen.why = e.what();
    // The catalog tells a relation that is gone from one that could not be read, names compared
    // as it tells them apart (ASCII case folded).
    try {
      const duck::Result listed =
          probe.query(std::string("select count(*) as n from information_schema.tables where table_catalog = '") + AS +
                      "' and lower(table_name) = lower(" + duck::quote_literal(relation) + ")" +
                      (schema ? " and lower(table_schema) = lower(" + duck::quote_literal(*schema) + ")" : ""));
      if (!listed.rows.empty() && !listed.rows[0].empty() && as_whole_number(listed.rows[0][0]) == 0)
        seen.present = false;
    } catch (const std::exception& listing) {
      seen.why += "; " + std::string(listing.what());
    }
  }
  try {
    probe.query(std::string("DETACH ") + AS);
  } catch (const std::exception& e) {
    seen.why += (seen.why.empty() ? "" : "; ") + std::string(e.what());
  }
  return seen;
}

}  // namespace

Presence look_on_target(const std::string& target_url, const std::optional<std::string>& schema,
                        const std::string& relation, const federation::haulwright::Haulwright* layer,
                        const std::string& workdir, duck::Connection* probe) {
  using federation::haulwright::Haulwright;
  Presence seen;
  const auto db = Haulwright::file_database_of(target_url);
  if (!db) {
    const std::string engine = federation::retries::canonical_engine(urls::connection_engine(target_url));
    if (!layer || engine.empty() || federation::dialects::FILE_CONNECTION_TYPES.count(engine)) return seen;
    return look_through_tool(*layer, target_url, engine, schema, relation, workdir);
  }
  if (Haulwright::missing_file_database(target_url)) {
    seen.present = false;  // a file that is not there holds no relation
    return seen;
  }
  // The look takes the file's turn, as its writers do: it never meets one of qel's loads or drops
  // as the engine's lock. A turn kept past the wait leaves the relation not asked.
  std::optional<federation::haulwright::FileTurns> turn;
  try {
    turn.emplace(std::vector<std::string>{db->path});
  } catch (const federation::haulwright::TurnTimeout& e) {
    seen.why = e.what();
    return seen;
  }
  const bool sqlite = db->kind == "sqlite";
  // On SQLite the target is the schema's own file.
  const std::optional<std::string> in_schema = sqlite                       ? std::optional<std::string>("main")
                                               : schema && !schema->empty() ? schema
                                                                            : std::nullopt;
  // Quoted part by part, so a relation name never changes what the count statement does.
  const auto quoted =
      relation.find('.') == std::string::npos
          ? federation::dialects::quote_relation(db->kind, in_schema ? *in_schema + "." + relation : relation)
          : std::nullopt;
  if (!quoted) {
    seen.why = "no plain relation name: " + relation;
    return seen;
  }
  if (probe && !sqlite)
    if (auto looked = look_through_probe(*probe, db->path, in_schema, *quoted, relation)) return *looked;
  const auto counted = Haulwright::query_file_db_native(target_url, "select count(*) as n from " + *quoted);
  if (counted && counted->ok && counted->rows.is_array() && !counted->rows.empty()) {
    seen.present = true;
    if (const Value& n = counted->rows[0]["n"]; n.is_number_integer()) seen.rows = n.get<long long>();
    return seen;
  }
  seen.why = counted ? counted->message : "not queried";
  // The count failed: the catalog tells a relation that is gone from a file that could not be
  // read. Names compare as the catalog tells them apart (ASCII case folded).
  const std::string name = duck::quote_literal(relation);
  const std::string sql =
      sqlite ? "select count(*) as n from sqlite_master where type in ('table', 'view') and lower(name) = lower(" +
                   name + ")"
             : "select count(*) as n from information_schema.tables where lower(table_name) = lower(" + name + ")" +
                   (in_schema ? " and lower(table_schema) = lower(" + duck::quote_literal(*in_schema) + ")" : "");
  const auto listed = Haulwright::query_file_db_native(target_url, sql);
  if (listed && listed->ok && listed->rows.is_array() && !listed->rows.empty() && listed->rows[0]["n"] == 0)
    seen.present = false;
  return seen;
}

namespace {

// The line a landing's mark closes a DuckDB relation's comment with.
constexpr std::string_view MARK_PREFIX = "qel-landing:";

// A DuckDB relation's comment split into the text before a landing's mark and the mark.
std::pair<std::string, std::string> split_mark(const std::string& comment) {
  const std::size_t line = comment.rfind('\n');
  const std::string last = line == std::string::npos ? comment : comment.substr(line + 1);
  if (!text::starts_with(last, MARK_PREFIX)) return {comment, ""};
  return {line == std::string::npos ? "" : comment.substr(0, line), last.substr(MARK_PREFIX.size())};
}

// (kind, comment) of each of `relations` in a DuckDB file, in order; none where none stands.
std::vector<std::optional<std::pair<std::string, std::string>>> duck_comments(
    federation::haulwright::FileDbConnection& con, const std::vector<std::pair<std::string, std::string>>& relations) {
  std::vector<std::optional<std::pair<std::string, std::string>>> out;
  for (const auto& [schema, name] : relations) {
    const std::string where =
        " where not internal and database_name = current_database() and lower(schema_name) = "
        "lower(" +
        duck::quote_literal(schema) + ") and lower(";
    const auto found =
        con.execute("select 'table', coalesce(comment, '') from duckdb_tables()" + where + "table_name) = lower(" +
                    duck::quote_literal(name) + ") union all select 'view', coalesce(comment, '') from duckdb_views()" +
                    where + "view_name) = lower(" + duck::quote_literal(name) + ")");
    if (found.rows.size() == 1 && found.rows[0].size() == 2) {
      out.emplace_back(std::make_pair(value_text(found.rows[0][0]), value_text(found.rows[0][1])));
    } else {
      out.emplace_back();
    }
  }
  return out;
}

std::vector<std::optional<std::string>> pg_identities(
    const std::string& target_url, const std::vector<std::pair<std::string, std::string>>& relations) {
  std::vector<std::optional<std::string>> out(relations.size());
  pq::Params params;
  try {
    params = pq::params_of_url(target_url);
  } catch (const std::exception&) {
    return out;  // another engine: no identity of a relation outlives its rebuild and a reopen
  }
  pq::Session session(params);
  for (std::size_t k = 0; k < relations.size(); ++k) {
    const auto& [schema, name] = relations[k];
    // The name as the catalog keeps it; one folded otherwise by a spelling of the landing's is
    // found when it is the only one.
    const auto rows = session.rows(
        "select c.oid::text || '/' || c.relfilenode::text, c.relname = $2 from pg_catalog.pg_class c join "
        "pg_catalog.pg_namespace n on n.oid = c.relnamespace where c.relkind in ('r', 'v', 'm', 'p', 'f') and "
        "lower(n.nspname) = lower($1) and lower(c.relname) = lower($2)",
        {utils::materialization_ledger::stored_name("postgres", schema),
         utils::materialization_ledger::stored_name("postgres", name)});
    for (const auto& row : rows)
      if (row.size() == 2 && row[0] && (row[1] == "t" || rows.size() == 1)) out[k] = "pg:" + *row[0];
  }
  return out;
}

// On a DuckDB file: with `mark`, each relation's comment first closes with a new mark.
std::vector<Marked> duck_identities(const federation::haulwright::FileDatabase& db,
                                    const std::vector<std::pair<std::string, std::string>>& relations, bool mark) {
  using federation::haulwright::Haulwright;
  std::vector<Marked> out(relations.size());
  if (db.path.empty() || db.path == ":memory:" || !paths::is_file(db.path)) return out;
  const federation::haulwright::FileTurns turn(std::vector<std::string>{db.path});
  auto con = Haulwright::open_file_db(db.kind, db.path, !mark);
  const auto held = duck_comments(*con, relations);
  for (std::size_t k = 0; k < relations.size(); ++k) {
    if (!held[k]) continue;
    auto [before, token] = split_mark(held[k]->second);
    if (mark) {
      if (!token.empty()) out[k].before = "duckdb:" + token;
      token = hash::uuid4();
      const std::string comment = before + (before.empty() ? "" : "\n") + std::string(MARK_PREFIX) + token;
      con->execute("comment on " + held[k]->first + " " + duck::quote_ident(relations[k].first) + "." +
                   duck::quote_ident(relations[k].second) + " is " + duck::quote_literal(comment));
    }
    out[k].held = "duckdb:" + token;
  }
  con->close();
  return out;
}

std::vector<std::optional<std::string>> held_of(const std::vector<Marked>& marked) {
  std::vector<std::optional<std::string>> out;
  for (const auto& m : marked) out.push_back(m.held);
  return out;
}

}  // namespace

std::vector<std::optional<std::string>> held_identities(
    const std::string& target_url, const std::vector<std::pair<std::string, std::string>>& relations) {
  if (relations.empty()) return {};
  const auto db = federation::haulwright::Haulwright::file_database_of(target_url);
  if (!db) return pg_identities(target_url, relations);
  if (db->kind == "duckdb") return held_of(duck_identities(*db, relations, false));
  return std::vector<std::optional<std::string>>(relations.size());
}

StandingMarks standing_marks(const std::string& target_url) {
  StandingMarks out;
  try {
    const auto db = federation::haulwright::Haulwright::file_database_of(target_url);
    if (!db || db->kind != "duckdb" || db->path.empty() || db->path == ":memory:" || !paths::is_file(db->path))
      return out;
    // One try: a file held by another program is left unread rather than waited for, and the run
    // says nothing of what it replaces there.
    auto con = federation::haulwright::FileDbConnection::open(db->kind, db->path, true, 0);
    const std::string like = duck::quote_literal("%" + std::string(MARK_PREFIX) + "%");
    const auto found = con->execute(
        "select schema_name, table_name, comment from duckdb_tables() where not internal and database_name = "
        "current_database() and comment like " +
        like +
        " union all select schema_name, view_name, comment from duckdb_views() where not internal and "
        "database_name = current_database() and comment like " +
        like);
    con->close();
    for (const auto& row : found.rows) {
      if (row.size() != 3) continue;
      const std::string token = split_mark(value_text(row[2])).second;
      if (!token.empty())
        out[{text::ascii_lower(value_text(row[0])), text::ascii_lower(value_text(row[1]))}] = "duckdb:" + token;
    }
  } catch (const std::exception&) {
    out.clear();  // unread: nothing is said of what the run replaces
  }
  return out;
}

std::optional<std::string> replaced_line(const std::string& project_dir, const Marked& marked,
                                         const std::string& relation) {
  return ReplacedLines(project_dir)(marked, relation);
}

std::optional<std::string> ReplacedLines::operator()(const Marked& marked, const std::string& relation) {
  if (!marked.before) return std::nullopt;
  if (!read_) {
    read_ = true;
    try {
      std::set<std::string> held;
      for (const auto& e : utils::materialization_ledger::read_entries(project_dir_))
        held.insert(value_text(member(e, "held")));
      recorded_ = std::move(held);
    } catch (const std::exception&) {
      recorded_.reset();  // the ledger's own line says why it cannot be read
    }
  }
  if (!recorded_ || recorded_->count(*marked.before) != 0) return std::nullopt;
  return relation + " was another project's landing, which this one replaced: that project's records still name it";
}

std::vector<Marked> mark_landings(const std::string& target_url,
                                  const std::vector<std::pair<std::string, std::string>>& relations) {
  if (relations.empty()) return {};
  const auto db = federation::haulwright::Haulwright::file_database_of(target_url);
  if (db && db->kind == "duckdb") return duck_identities(*db, relations, true);
  std::vector<Marked> out;
  for (auto& held : held_identities(target_url, relations)) out.push_back({std::move(held), std::nullopt});
  return out;
}

namespace {

// The record of `landing`, with whether the relation was seen on the target and its row count.
store::LandedRecord verified(const Landing& landing, const Presence& seen) {
  store::LandedRecord rec = landing;
  rec.verified = seen.present.value_or(false);
  rec.verified_rows = rec.verified ? seen.rows : std::nullopt;
  // A landing is the relation's whole content: what the warehouse holds is what is recorded.
  if (rec.verified_rows) rec.rows = rec.verified_rows;
  return rec;
}

Value answer(const store::LandedRecord& rec, const Presence& seen = {}) {
  Value out = Value::object();
  out["connection"] = rec.connection;
  out["relation"] = rec.relation;
  out["verified"] = rec.verified;
  out["verified_rows"] = rec.verified_rows ? Value(*rec.verified_rows) : Value(nullptr);
  out["absent"] = false;
  out["unconfirmed"] = seen.present ? std::string() : seen.why;
  return out;
}

// The answer for a landing the target no longer holds, which is not recorded.
Value gone(const Landing& landing) {
  Value out = answer(landing);
  out["absent"] = true;
  return out;
}

// What takes a gone landing's relation off the store: its records numbered up to the landing (an
// earlier landing's too, which the warehouse lost with it), not a later landing's. No retract took
// it, so none is remembered.
store::LandedRemoval taken_off(const Landing& landing) {
  store::LandedRemoval removal;
  removal.connection = landing.connection;
  removal.schema = landing.schema;
  removal.name = landing.relation;
  removal.mark = landing.seq;
  removal.landed_in = landing.landed_in;
  removal.retracted = false;
  return removal;
}

}  // namespace

std::optional<std::string> unrecorded_line(const std::string& project_dir,
                                           const std::vector<store::LandedRecord>& skipped) {
  if (skipped.empty()) return std::nullopt;
  std::vector<Value> entries;
  try {
    entries = utils::materialization_ledger::read_entries(project_dir);
  } catch (const std::exception&) {
    // A ledger that cannot be read says so where it is read.
  }
  std::vector<std::string> names;
  for (const auto& rec : skipped) {
    // A landing a retract has taken off the ledger too (it dropped the table meanwhile) is in
    // step with the store: only one the ledger still records is told.
    const bool listed = std::any_of(entries.begin(), entries.end(), [&](const Value& e) {
      return rec.seq && utils::materialization_ledger::entry_seq(e) == *rec.seq &&
             value_text(member(e, "connection")) == rec.connection;
    });
    if (listed) names.push_back(rec.model_name.empty() ? rec.relation : rec.model_name);
  }
  if (names.empty()) return std::nullopt;
  return std::to_string(names.size()) +
         " landing(s) recorded in the materialization ledger are not recorded in the metadata store, which "
         "holds a later landing or drop of each by the ledger's numbers: " +
         text::join(names, ", ");
}

Value record_and_verify(const std::string& project_dir, const federation::haulwright::Haulwright& layer,
                        const std::string& target_url, const Landing& landing) {
  const Presence seen = look_on_target(target_url, landing.schema, landing.relation, &layer, project_dir);
  if (seen.present == false) {
    store::MetadataStore(project_dir).remove_landed({taken_off(landing)});
    return gone(landing);
  }
  const store::LandedRecord rec = verified(landing, seen);
  Value out = answer(rec, seen);
  if (!store::MetadataStore(project_dir).record_landed(rec))
    if (const auto line = unrecorded_line(project_dir, {rec})) out["unrecorded"] = *line;
  return out;
}

Value record_and_verify(LandingRecorder& recorder, const federation::haulwright::Haulwright& layer,
                        const std::string& target_url, const Landing& landing, duck::Connection* probe) {
  return recorder.record(target_url, landing, &layer, probe);
}

// ------------------------------------------------------------------------------------ a run's recorder

LandingRecorder::LandingRecorder(const std::string& project_dir, Notices notices, std::chrono::milliseconds wait)
    : project_dir_(project_dir), store_(project_dir), notices_(std::move(notices)), wait_(wait) {
  // One opening per write carries every landing kept by then, and closes again.
  store_.keep_writer();
  // The waits are write_kept's own: an opener inside a write (a broken store made anew) tries once.
  store_.set_lock_wait(std::chrono::milliseconds(0));
  store::StoreNotices told;
  told.waiting = [this](const std::string& what) {
    if (notices_.note)
      notices_.note(what + ": the loads go on, and their landings are recorded when it frees (waiting up to " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait_).count()) +
                    " s for a process that keeps it)");
  };
  told.moved_aside = [this](const std::string& what) {
    if (notices_.warn) notices_.warn(what);
  };
  store_.set_notices(std::move(told));
}

LandingRecorder::~LandingRecorder() {
  store_.cancel_wait();
  if (waiter_.joinable()) waiter_.join();
}

std::size_t LandingRecorder::kept() const {
  std::lock_guard<std::mutex> lock(m_);
  return kept_.size();
}

Value LandingRecorder::record(const std::string& target_url, const Landing& landing,
                              const federation::haulwright::Haulwright* layer, duck::Connection* probe) {
  // The target is asked with nothing of the store held: that query may wait for the warehouse.
  const Presence seen = look_on_target(target_url, landing.schema, landing.relation, layer, project_dir_, probe);
  const bool absent = seen.present == false;
  const store::LandedRecord rec = absent ? landing : verified(landing, seen);
  {
    std::lock_guard<std::mutex> lock(m_);
    // Kept in order behind the landings kept before it, so a later landing of one relation is the
    // one that stays recorded. One found gone takes its relation's records off instead.
    kept_.push_back({rec, absent});
  }
  write_now();
  return absent ? gone(landing) : answer(rec, seen);
}

void LandingRecorder::open_store(std::chrono::milliseconds wait) {
  try {
    store_.hold_writer(std::chrono::milliseconds(0));
    return;
  } catch (const store::StoreHeld&) {
    if (wait.count() == 0) throw;
  }
  // Another process holds it: the landings that come meanwhile are kept for this wait.
  {
    std::lock_guard<std::mutex> lock(m_);
    store_wait_ = true;
  }
  cv_.notify_all();
  const auto waited = [this] {
    {
      std::lock_guard<std::mutex> lock(m_);
      store_wait_ = false;
    }
    cv_.notify_all();
  };
  try {
    store_.hold_writer(wait);
  } catch (...) {
    waited();
    throw;
  }
  waited();
}

bool LandingRecorder::write_kept(std::chrono::milliseconds wait) {
  std::string failed;
  bool held = false;
  try {
    // Opened for this write alone, and closed below whatever happens.
    open_store(wait);
    for (;;) {
      Kept next;
      {
        std::lock_guard<std::mutex> lock(m_);
        if (kept_.empty()) break;
        next = kept_.front();
      }
      bool written = true;
      if (next.gone) {
        store_.remove_landed({taken_off(next.record)});
      } else {
        written = store_.record_landed(next.record);
      }
      std::lock_guard<std::mutex> lock(m_);
      if (!written) superseded_.push_back(next.record);
      kept_.erase(kept_.begin());
    }
  } catch (const store::StoreHeld& e) {
    held = true;
    failed = e.what();
  } catch (const std::exception& e) {
    failed = e.what();
  }
  store_.close();
  std::lock_guard<std::mutex> lock(m_);
  last_held_ = held;
  if (held) {
    // A wait that ran out says the most: later tries do not replace its words.
    if (waits_) held_ = failed;
    // A wait that ran out is the run's last: another process keeps the store, and later landings
    // try once (as the store's own openers do).
    if (wait.count() > 0) waits_ = false;
  } else if (!failed.empty()) {
    failure_ = failed;
  }
  return failed.empty();
}

void LandingRecorder::write_all(std::chrono::milliseconds wait) {
  for (;;) {
    const bool written = write_kept(wait);
    {
      std::lock_guard<std::mutex> lock(m_);
      // Landings that came while the store closed: it opens again for them.
      if (written && !kept_.empty()) continue;
      if (!written && last_held_ && wait.count() == 0 && waits_ && !finished_) {
        // The store is held: a thread of the recorder waits for it while the loads go on, and the
        // write is its from here on. The one before it has ended (it let the write go).
        if (waiter_.joinable()) waiter_.join();
        waiter_ = std::thread([this] { write_all(wait_); });
        return;
      }
      busy_ = false;
    }
    cv_.notify_all();
    return;
  }
}

void LandingRecorder::write_now() {
  {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
      if (!busy_) {
        if (kept_.empty()) return;  // written by the write before this one, which has closed
        break;
      }
      // Kept for the wait under way, which records it once the store frees.
      if (store_wait_) return;
      // Another landing's write, which may take this one along: it is short, and holds nothing
      // but the store.
      cv_.wait(lock);
    }
    busy_ = true;
  }
  write_all(std::chrono::milliseconds(0));
}

std::vector<std::string> LandingRecorder::finish() {
  {
    std::lock_guard<std::mutex> lock(m_);
    if (finished_) return {};
    finished_ = true;
  }
  if (waiter_.joinable()) waiter_.join();
  // The run's end: one more try for what no write could record so far.
  write_now();
  std::vector<std::string> names;
  std::lock_guard<std::mutex> lock(m_);
  if (notices_.warn)
    if (const auto line = unrecorded_line(project_dir_, superseded_)) notices_.warn(*line);
  std::vector<std::string> gone;
  for (const auto& k : kept_)
    (k.gone ? gone : names).push_back(k.record.model_name.empty() ? k.record.relation : k.record.model_name);
  // One line: DuckDB's own words may run over several.
  std::string why = failure_.empty() || last_held_ ? held_ : failure_;
  if (const auto nl = why.find('\n'); nl != std::string::npos) why.resize(nl);
  if (!names.empty() && notices_.warn)
    notices_.warn(std::to_string(names.size()) + " landing(s) not recorded in the metadata store (" + why +
                  "): " + text::join(names, ", "));
  if (!gone.empty() && notices_.warn)
    notices_.warn("the metadata store still records " + std::to_string(gone.size()) +
                  " relation(s) not found on the target after their load (" + why + "): " + text::join(gone, ", "));
  return names;
}

}  // namespace qel::metadata::landed
