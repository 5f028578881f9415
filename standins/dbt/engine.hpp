// The target database of one call, opened once and held for the whole call as dbt holds it: a
// DuckDB file (or memory) or SQLite files, one per schema.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "project.hpp"
#include "qel/core/value.hpp"

namespace dbt_standin {

struct Rows {
  std::vector<std::string> columns;
  std::vector<std::vector<qel::Value>> rows;
  long long changed = 0;
};

class Engine {
 public:
  virtual ~Engine() = default;
  // Runs SQL (the project's own, or DDL whose names are quoted here) and gives its rows.
  virtual Rows run(const std::string& sql) = 0;
  // Appends `rows` rows to the table `name` of `schema` in bulk, in the open transaction; the table
  // has `columns` columns and `row(r, values)` fills row r's values in their order (typed values
  // as a bound statement takes them, each cast to its column's type).
  using RowSource = std::function<void(std::size_t, std::vector<qel::Value>&)>;
  virtual void append(const std::string& schema, const std::string& name, std::size_t columns, std::size_t rows,
                      const RowSource& row) = 0;
  // "table", "view" or nullopt. The database's relations are listed once per engine, as dbt
  // caches them for a run, and kept up to date from the statements this engine runs: a create or
  // drop of one of the stand-in's own quoted relations is noted, anything else that may change the
  // catalog (other DDL, an attach, a failed statement, a rollback) has them listed again.
  std::optional<std::string> kind(const std::string& schema, const std::string& name);
  virtual void ensure_schema(const std::string& schema) = 0;
  virtual std::vector<std::string> columns(const std::string& schema, const std::string& name) = 0;
  // (name, type) of each column: of a relation (none when it is missing), or of a query's result
  // without running it (SQLite names a type only where a column comes straight from a table).
  using Columns = std::vector<std::pair<std::string, std::string>>;
  virtual Columns column_types(const std::string& schema, const std::string& name) = 0;
  virtual Columns query_column_types(const std::string& sql) = 0;
  virtual void begin() = 0;
  virtual void commit() = 0;
  virtual void rollback() = 0;
  // Asks the running statement to stop (from the signal thread).
  virtual void interrupt() = 0;
  // Seed column types by what a CSV column holds.
  virtual std::string type_name(const std::string& kind) const = 0;

  // The quoted relation on this engine, in the database the engine works in.
  std::string rel(const std::string& schema, const std::string& name) const;
  // The database whose relations the engine works on from now on (a node's own, which a
  // `database` config may make one the target attaches); "" for the target's. SQLite's relations
  // name no database, so there it changes nothing.
  void use_database(const std::string& database);
  const std::string& database() const;
  const Project* project = nullptr;

 protected:
  using Relations = std::map<std::pair<std::string, std::string>, std::string>;  // (schema, name) -> kind
  // Every relation of the target database.
  virtual Relations list_relations() = 0;
  // Makes the relations of `schema` visible to the listing before a lookup in it.
  virtual void look_in(const std::string& schema) {}
  // Runs `statement` (which runs `sql`), then notes what it did to the relations; a statement
  // that fails has them listed again.
  template <class F>
  auto tracked(const std::string& sql, F&& statement) -> decltype(statement()) {
    try {
      auto out = statement();
      track(sql);
      return out;
    } catch (...) {
      forget_relations();
      throw;
    }
  }
  void forget_relations() { relations_.reset(); }

 private:
  void track(const std::string& sql);
  std::optional<Relations> relations_;
  std::string database_;
};

// Why a verb that needs the server does not run on a postgres target: the stand-in has no
// connection to one, only dbt-postgres's reading of the project (parse, ls, compile).
inline constexpr const char* NO_POSTGRES_CONNECTION =
    "this dbt stand-in does not connect to postgres: it parses, lists and compiles for a postgres output, and a "
    "real dbt with dbt-postgres runs, seeds, tests and shows there";

// Opens the target of `p`; DbtError "Runtime Error ..." when it cannot (always on postgres).
std::unique_ptr<Engine> open_engine(const Project& p);

}  // namespace dbt_standin
