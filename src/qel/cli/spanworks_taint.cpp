// What dbt built, recorded among the relations that may hold a hidden value: each node judged with
// the run's masks, and what its compiled SQL reads as the target's engine binds it.
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qel/cli/spanworks.hpp"
#include "qel/cli/spanworks_detail.hpp"
#include "qel/core/duck.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/pq.hpp"
#include "qel/core/secrets.hpp"
#include "qel/core/text.hpp"
#include "qel/core/value.hpp"
#include "qel/federation/dialects.hpp"
#include "qel/federation/haulwright.hpp"
#include "qel/integration/linkwright.hpp"
#include "qel/utils/bound_reads.hpp"
#include "qel/utils/taint.hpp"

namespace qel::cli::spanworks {

namespace {

namespace br = utils::bound_reads;
namespace hw = federation::haulwright;

// How long one statement of qel's on a server may take.
constexpr long long PLAN_TIMEOUT_S = 120;

// Binds compiled SQL on the output dbt ran on, as its engine does, running nothing: a DuckDB file
// in this process (read-only, under the file's turn, the databases the output attaches attached
// as dbt-duckdb attaches them), PostgreSQL as the server parses it on a read-only session of qel's
// own (every relation it names, each view expanded). Other engines have none here.
class Binder {
 public:
  Binder(const integration::linkwright::Linkwright& mapper, const DbtTarget& target) : target_(target) {
    mapped_ = mapper.map_to_sling_url(target.profile, target.connection);
    file_ = hw::Haulwright::file_database_of(mapped_.url);
    if (file_ && file_->kind == "duckdb") attachments_ = mapper.attachments(target.profile, target.connection);
  }

  std::optional<std::vector<utils::taint::Read>> operator()(const std::string& sql) {
    if (file_ && file_->kind == "duckdb") return duckdb(sql);
    if (!file_ && target_.engine != "duckdb") return postgres(sql);
    return std::nullopt;  // a database of MotherDuck's: no binding here
  }

 private:
  std::vector<utils::taint::Read> duckdb(const std::string& sql) {
    if (!con_) {
      const std::string path =
          file_->path.starts_with("/") ? file_->path : paths::join(target_.project_dir, file_->path);
      std::vector<std::string> files = {path};
      for (const auto& [name, attached] : attachments_) files.push_back(attached);
      turns_.emplace(files);
      // Read-only, nothing installed or loaded; the files it attaches are the output's own.
      con_.emplace(duck::Database::open(path, {{"access_mode", "READ_ONLY"},
                                               {"autoinstall_known_extensions", "false"},
                                               {"autoload_known_extensions", "false"}}));
      for (const auto& [name, attached] : attachments_)
        con_->query("ATTACH " + duck::quote_literal(attached) + " AS " + duck::quote_ident(name) + " (READ_ONLY)");
    }
    std::vector<utils::taint::Read> out;
    for (const br::Relation& r : br::duckdb_bound_reads(*con_, sql).relations)
      if (r.catalog != "system" && r.catalog != "temp") out.push_back({r.catalog, r.schema, r.name});
    return out;
  }

  std::vector<utils::taint::Read> postgres(const std::string& sql) {
    if (!session_) {
      pq::Params params = pq::params_of_url(mapped_.url);
      params.emplace_back("options", "-c default_transaction_read_only=on -c statement_timeout=" +
                                         std::to_string(PLAN_TIMEOUT_S * 1000));
      params.emplace_back("application_name", "qel taint");
      session_ = std::make_unique<pq::Session>(params);
    }
    // Each statement parsed alone in a transaction of its own, nothing of it planned or run.
    session_->rows("BEGIN TRANSACTION READ ONLY");
    br::BoundReads reads;
    try {
      reads = br::postgres_bound_reads(*session_, sql, "qel_bound_" + std::to_string(++statements_));
    } catch (...) {
      session_->rows("ROLLBACK");
      throw;
    }
    session_->rows("ROLLBACK");
    if (!reads.unknown.empty()) throw Error("its SQL holds " + reads.unknown.front());
    std::vector<utils::taint::Read> out;
    for (const br::Relation& r : reads.relations) out.push_back({r.catalog, r.schema, r.name});
    return out;
  }

  const DbtTarget& target_;
  integration::linkwright::SlingConnection mapped_;
  std::optional<hw::FileDatabase> file_;
  std::vector<std::pair<std::string, std::string>> attachments_;
  std::optional<hw::FileTurns> turns_;
  std::optional<duck::Connection> con_;
  std::unique_ptr<pq::Session> session_;
  int statements_ = 0;
};

// Whether compiled SQL is bound here on an output of this engine.
bool binds(const std::string& engine) {
  return engine == "duckdb" || federation::dialects::dialect_for(engine) == "postgres";
}

// The compiled SQL of each model and snapshot the run reports built.
std::vector<std::string> built_sql(const Value& run_results, const Value& manifest) {
  std::vector<std::string> out;
  const Value& nodes = member(manifest, "nodes");
  for (const Value& result : member(run_results, "results")) {
    if (value_text(member(result, "status")) != "success") continue;
    const Value& node = member(nodes, value_text(member(result, "unique_id")));
    const std::string type = value_text(member(node, "resource_type"));
    if (type != "model" && type != "snapshot") continue;
    const Value& code =
        member(node, "compiled_code").is_string() ? member(node, "compiled_code") : member(node, "compiled_sql");
    if (code.is_string()) out.push_back(code.get<std::string>());
  }
  return out;
}

}  // namespace

std::size_t record_built_taint(const Args& dbt_args, const Value& run_results, const Value& manifest, long long since,
                               const std::optional<std::string>& unjudged) {
  const DbtTarget target = dbt_target(dbt_args);
  integration::linkwright::Linkwright mapper(target.profiles_folder);
  utils::taint::BuiltRun run;
  run.project_dir = target.project_dir;
  run.profiles_dir = target.profiles_dir;
  run.engine = target.engine;
  run.full_refresh = std::find(dbt_args.begin(), dbt_args.end(), "--full-refresh") != dbt_args.end() ||
                     std::find(dbt_args.begin(), dbt_args.end(), "-f") != dbt_args.end();
  run.unjudged = unjudged;
  run.since = since;
  // The sources the project declares on the output dbt ran on: what a node reads there that no
  // node builds and the record does not hold is known clean only so.
  if (const Value& sources = member(manifest, "sources"); sources.is_object())
    for (const auto& [id, source] : sources.items()) {
      std::optional<std::string> lives;
      try {
        lives = source_connection(source);
      } catch (const std::exception&) {
        continue;  // a connection that is no text names none of them
      }
      if (lives && !lives->empty() && *lives != target.connection) continue;
      const utils::taint::Node n = utils::taint::node_of(id, source);
      run.declared_sources.push_back({n.database, n.schema, n.identifier});
    }
  // What each model and snapshot built reads, as the engine binds its compiled SQL: all bound
  // first, the file's turn then let go, so the record's lock is never waited for while it is held.
  std::map<std::string, std::optional<std::vector<utils::taint::Read>>> bound;
  std::map<std::string, std::string> unbound;
  if (binds(target.engine)) {
    std::optional<Binder> binder;
    std::string why;
    try {
      binder.emplace(mapper, target);
    } catch (const std::exception& e) {
      why = e.what();
    }
    for (const std::string& sql : built_sql(run_results, manifest)) {
      if (bound.count(sql) != 0 || unbound.count(sql) != 0) continue;
      try {
        if (!binder) throw Error(why);
        bound.emplace(sql, (*binder)(sql));
      } catch (const std::exception& e) {
        unbound.emplace(sql, secrets::mask_secrets(e.what()));
      }
    }
  }
  run.bound_reads = [&](const std::string& sql) -> std::optional<std::vector<utils::taint::Read>> {
    if (const auto it = unbound.find(sql); it != unbound.end()) throw Error(it->second);
    const auto it = bound.find(sql);
    return it == bound.end() ? std::nullopt : it->second;
  };
  return utils::taint::record_built(run, run_results, manifest, [&](const std::string& schema) {
    return std::optional<std::string>(mapper.identity(target.profile, target.connection, schema));
  });
}

}  // namespace qel::cli::spanworks
