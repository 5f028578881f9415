// The functions of the database that PostgreSQL runs through a type rather than by a call the tree
// names: a type's input and output, a range's canonical form and ordering, and the support
// functions and operators of every btree and hash operator family that holds the type (sorting,
// grouping, DISTINCT, set operations, window partitions, row and array comparisons, hashing). Read
// before the statement is parsed, since parsing a literal already runs its type's input.
#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/core/pq.hpp"
#include "qel/core/text.hpp"
#include "qel/utils/bound_reads.hpp"
#include "qel/utils/bound_reads_detail.hpp"

namespace qel::utils::bound_reads::detail {

namespace {

using Rows = std::vector<std::vector<std::optional<std::string>>>;

// The longest name the server keeps: a longer one in a query is cut to it.
constexpr std::size_t NAME_BYTES = 63;
// How many bytes a cut may leave out of the last character of a name.
constexpr std::size_t CUT_SLACK = 3;

// The statement's tree goes to this session as a message while it is prepared; the same round trip
// asks for the functions of the database that a type reaches. Each of those is a function no
// extension compiled into the server (any language but C's and the server's own) at an OID the
// database gave (16384 on), with the type it serves, what it is to that type, and whether the
// server runs it while it parses a query (an input, a type modifier's input, a range's canonical
// form and its subtype's ordering). An operator family's types are all those its classes and
// members are for. Every name and operator is qualified (no CASE x WHEN, whose = the search path
// resolves): the session's search path may put the database's own before the server's.
constexpr const char* TYPE_FUNCTIONS_SQL =
    "WITH f AS MATERIALIZED (SELECT p.oid, n.nspname, p.proname, l.lanname, p.provolatile FROM "
    "pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) p.pronamespace "
    "JOIN pg_catalog.pg_language l ON l.oid OPERATOR(pg_catalog.=) p.prolang WHERE p.oid "
    "OPERATOR(pg_catalog.>=) 16384 AND NOT (l.lanname OPERATOR(pg_catalog.=) ANY "
    "('{c,internal}'::pg_catalog.name[]) AND EXISTS (SELECT FROM pg_catalog.pg_depend d WHERE d.classid "
    "OPERATOR(pg_catalog.=) 'pg_catalog.pg_proc'::pg_catalog.regclass AND d.objid OPERATOR(pg_catalog.=) "
    "p.oid AND d.deptype OPERATOR(pg_catalog.=) 'e'))), fam AS MATERIALIZED (SELECT a.amprocfamily AS "
    "fam, f.oid AS fn FROM pg_catalog.pg_amproc a JOIN f ON f.oid OPERATOR(pg_catalog.=) "
    "a.amproc::pg_catalog.oid UNION SELECT a.amopfamily, f.oid FROM f JOIN pg_catalog.pg_operator o ON "
    "o.oprcode::pg_catalog.oid OPERATOR(pg_catalog.=) f.oid JOIN pg_catalog.pg_amop a ON a.amopopr "
    "OPERATOR(pg_catalog.=) o.oid), s(typ, fn, parse, role) AS ( SELECT t.oid, f.oid, v.parse, v.role "
    "FROM pg_catalog.pg_type t, LATERAL (VALUES (t.typinput::pg_catalog.oid, true, 'input function'), "
    "(t.typoutput, false, 'output function'), (t.typreceive, false, 'binary input function'), (t.typsend, "
    "false, 'binary output function'), (t.typmodin, true, 'type modifier input function'), (t.typmodout, "
    "false, 'type modifier output function'), (t.typanalyze, false, 'statistics function'), "
    "(t.typsubscript, false, 'subscript function')) v(fn, parse, role) JOIN f ON f.oid "
    "OPERATOR(pg_catalog.=) v.fn UNION ALL SELECT r.rngtypid, f.oid, v.parse, v.role FROM "
    "pg_catalog.pg_range r, LATERAL (VALUES (r.rngcanonical::pg_catalog.oid, true, 'canonical function'), "
    "(r.rngsubdiff, false, 'subtype difference function')) v(fn, parse, role) JOIN f ON f.oid "
    "OPERATOR(pg_catalog.=) v.fn UNION ALL SELECT r.rngtypid, m.fn, true, 'subtype ordering ' "
    "OPERATOR(pg_catalog.||) c.opcname FROM fam m JOIN pg_catalog.pg_opclass c ON c.opcfamily "
    "OPERATOR(pg_catalog.=) m.fam JOIN pg_catalog.pg_range r ON r.rngsubopc OPERATOR(pg_catalog.=) c.oid "
    "UNION ALL SELECT x.typ, m.fn, false, CASE WHEN o.opfmethod OPERATOR(pg_catalog.=) 403 THEN 'btree' ELSE 'hash' "
    "END "
    "OPERATOR(pg_catalog.||) ' operator family ' OPERATOR(pg_catalog.||) o.opfname FROM fam m JOIN "
    "pg_catalog.pg_opfamily o ON o.oid OPERATOR(pg_catalog.=) m.fam AND o.opfmethod "
    "OPERATOR(pg_catalog.=) ANY ('{403,405}'::pg_catalog.oid[]), LATERAL (SELECT c.opcintype FROM "
    "pg_catalog.pg_opclass c WHERE c.opcfamily OPERATOR(pg_catalog.=) m.fam UNION SELECT a.amproclefttype "
    "FROM pg_catalog.pg_amproc a WHERE a.amprocfamily OPERATOR(pg_catalog.=) m.fam UNION SELECT "
    "a.amprocrighttype FROM pg_catalog.pg_amproc a WHERE a.amprocfamily OPERATOR(pg_catalog.=) m.fam "
    "UNION SELECT a.amoplefttype FROM pg_catalog.pg_amop a WHERE a.amopfamily OPERATOR(pg_catalog.=) "
    "m.fam UNION SELECT a.amoprighttype FROM pg_catalog.pg_amop a WHERE a.amopfamily "
    "OPERATOR(pg_catalog.=) m.fam) x(typ)) SELECT 'set', "
    "pg_catalog.concat(pg_catalog.set_config('debug_pretty_print', 'off', true), "
    "pg_catalog.set_config('client_min_messages', 'log', true), "
    "pg_catalog.set_config('debug_print_rewritten', 'on', true)), NULL, NULL, NULL, NULL, NULL, NULL, "
    "NULL UNION ALL SELECT 'fn', s.typ::pg_catalog.text, s.fn::pg_catalog.text, s.parse::pg_catalog.text, "
    "s.role, f.nspname::pg_catalog.text, f.proname::pg_catalog.text, f.lanname::pg_catalog.text, "
    "f.provolatile::pg_catalog.text FROM s JOIN f ON f.oid OPERATOR(pg_catalog.=) s.fn";

// Asked only where the database holds such a function ($1: the types it serves, $2: those it
// serves as a query is parsed): every type that reaches one of those, by the types it is made of
// (an array's element, a domain's base, a range's subtype, a multirange's range, a row's fields)
// or takes the operator classes of (a type the server reads as another without a cast function, a
// type a pseudo-type such as anyenum stands for);
// with, for those reached as a query is parsed, every name a query could reach one by: the
// type's, a relation's with a column of it, a function's or an operator's taking or giving it.
constexpr const char* REACHED_SQL =
    "WITH RECURSIVE edge(parent, child, parse) AS ("
    "SELECT t.oid, t.typelem, true FROM pg_catalog.pg_type t WHERE t.typelem OPERATOR(pg_catalog.<>) 0 UNION ALL "
    "SELECT t.oid, t.typbasetype, true FROM pg_catalog.pg_type t WHERE t.typbasetype OPERATOR(pg_catalog.<>) 0 "
    "UNION ALL SELECT r.rngtypid, r.rngsubtype, true FROM pg_catalog.pg_range r UNION ALL SELECT r.rngmultitypid, "
    "r.rngtypid, true FROM pg_catalog.pg_range r UNION ALL SELECT c.reltype, a.atttypid, true FROM "
    "pg_catalog.pg_class c JOIN pg_catalog.pg_attribute a ON a.attrelid OPERATOR(pg_catalog.=) c.oid WHERE "
    "a.attnum OPERATOR(pg_catalog.>) 0 AND NOT a.attisdropped AND c.reltype OPERATOR(pg_catalog.<>) 0 UNION ALL "
    "SELECT k.castsource, k.casttarget, false FROM pg_catalog.pg_cast k WHERE k.castmethod OPERATOR(pg_catalog.=) "
    "'b'), reach(typ, seed, parse) AS (SELECT t.oid, s.typ, s.typ OPERATOR(pg_catalog.=) ANY "
    "($2::pg_catalog.oid[]) FROM pg_catalog.unnest($1::pg_catalog.oid[]) s(typ) JOIN pg_catalog.pg_type p ON "
    "p.oid OPERATOR(pg_catalog.=) s.typ JOIN pg_catalog.pg_type t ON t.oid OPERATOR(pg_catalog.=) s.typ OR "
    "(p.typtype OPERATOR(pg_catalog.=) 'p' AND (p.typname OPERATOR(pg_catalog.=) ANY "
    "('{any,anyelement,anynonarray,anycompatible,anycompatiblenonarray}'::pg_catalog.name[]) OR (p.typname "
    "OPERATOR(pg_catalog.=) 'anyenum' AND t.typtype OPERATOR(pg_catalog.=) 'e') OR (p.typname "
    "OPERATOR(pg_catalog.=) ANY ('{anyarray,anycompatiblearray}'::pg_catalog.name[]) AND t.typcategory "
    "OPERATOR(pg_catalog.=) 'A') OR (p.typname OPERATOR(pg_catalog.=) ANY "
    "('{anyrange,anycompatiblerange}'::pg_catalog.name[]) AND t.typtype OPERATOR(pg_catalog.=) 'r') OR (p.typname "
    "OPERATOR(pg_catalog.=) ANY ('{anymultirange,anycompatiblemultirange}'::pg_catalog.name[]) AND t.typtype "
    "OPERATOR(pg_catalog.=) 'm') OR (p.typname OPERATOR(pg_catalog.=) 'record' AND t.typtype "
    "OPERATOR(pg_catalog.=) 'c'))) UNION SELECT e.parent, r.seed, "
    "r.parse AND e.parse FROM reach r JOIN edge e ON e.child OPERATOR(pg_catalog.=) r.typ) "
    "SELECT 'type', r.typ::pg_catalog.text, r.seed::pg_catalog.text, r.parse::pg_catalog.text, "
    "pg_catalog.format_type(r.typ, NULL), t.typname::pg_catalog.text FROM reach r JOIN pg_catalog.pg_type t ON "
    "t.oid OPERATOR(pg_catalog.=) r.typ UNION ALL SELECT 'name', r.typ::pg_catalog.text, NULL, NULL, NULL, "
    "c.relname::pg_catalog.text FROM reach r JOIN pg_catalog.pg_attribute a ON a.atttypid OPERATOR(pg_catalog.=) "
    "r.typ JOIN pg_catalog.pg_class c ON c.oid OPERATOR(pg_catalog.=) a.attrelid WHERE r.parse AND NOT "
    "a.attisdropped UNION ALL SELECT 'name', r.typ::pg_catalog.text, NULL, NULL, NULL, p.proname::pg_catalog.text "
    "FROM reach r JOIN pg_catalog.pg_proc p ON r.typ OPERATOR(pg_catalog.=) ANY (p.proargtypes::pg_catalog.oid[] "
    "OPERATOR(pg_catalog.||) p.prorettype) OR r.typ OPERATOR(pg_catalog.=) ANY (p.proallargtypes) WHERE r.parse "
    "UNION ALL SELECT 'operator', r.typ::pg_catalog.text, NULL, NULL, NULL, o.oprname::pg_catalog.text FROM reach "
    "r JOIN pg_catalog.pg_operator o ON r.typ OPERATOR(pg_catalog.=) ANY (ARRAY[o.oprleft, o.oprright, "
    "o.oprresult]) WHERE r.parse";

unsigned long oid_of(const std::optional<std::string>& v) {
  if (const auto oid = pg_oid(v)) return *oid;
  unreadable("the catalog's types in another shape");
}

// The words a query's text could name something by, as the server reads names: each run of the
// letters, digits, `_`, `$` and bytes past ASCII a bare name is made of, and what each pair of
// double quotes holds, all lower-cased (a quoted name that differs only in case is counted too).
std::set<std::string> words_of(std::string_view sql) {
  std::set<std::string> out;
  const auto name_byte = [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x80 || b == '_' || b == '$' || (b >= '0' && b <= '9') || ((b | 0x20) >= 'a' && (b | 0x20) <= 'z');
  };
  for (std::size_t i = 0; i < sql.size();) {
    if (sql[i] == '"') {
      std::string quoted;
      std::size_t j = i + 1;
      for (; j < sql.size(); ++j) {
        if (sql[j] != '"') {
          quoted += sql[j];
        } else if (j + 1 < sql.size() && sql[j + 1] == '"') {
          quoted += '"';
          ++j;
        } else {
          break;
        }
      }
      out.insert(text::ascii_lower(quoted));
      i = j + 1;
      continue;
    }
    if (!name_byte(sql[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < sql.size() && name_byte(sql[j])) ++j;
    out.insert(text::ascii_lower(std::string(sql.substr(i, j - i))));
    i = j;
  }
  return out;
}

// Whether `words` hold `name`, or a longer word the server would cut to it.
bool names(const std::set<std::string>& words, const std::string& name) {
  if (name.empty()) return false;
  if (words.count(name) != 0) return true;
  if (name.size() + CUT_SLACK < NAME_BYTES) return false;
  return std::any_of(words.begin(), words.end(), [&](const std::string& w) { return w.starts_with(name); });
}

}  // namespace

std::string pg_text(const std::optional<std::string>& v) { return v.value_or(""); }

std::optional<unsigned long> pg_oid(const std::optional<std::string>& v) {
  const std::string t = pg_text(v);
  if (t.empty() || t.size() > 10 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoul(t);
}

std::string pg_oid_array(const std::set<unsigned long>& oids) {
  std::vector<std::string> parts;
  for (unsigned long o : oids) parts.push_back(std::to_string(o));
  return "{" + text::join(parts, ",") + "}";
}

PgTypeFunctions postgres_type_functions(pq::Session& session) {
  PgTypeFunctions out;
  std::set<unsigned long> seeds;
  std::set<unsigned long> parsed;
  for (const auto& row : session.rows(TYPE_FUNCTIONS_SQL)) {
    if (row.size() != 9) unreadable("the catalog's types in another shape");
    if (pg_text(row[0]) != "fn") continue;
    const unsigned long type = oid_of(row[1]);
    PgTypeFunction f;
    f.oid = oid_of(row[2]);
    f.parse = pg_text(row[3]) == "true";
    f.role = pg_text(row[4]);
    f.schema = pg_text(row[5]);
    f.name = pg_text(row[6]);
    f.language = pg_text(row[7]);
    f.volatility = pg_text(row[8]);
    out.own[type].push_back(std::move(f));
    seeds.insert(type);
    if (out.own[type].back().parse) parsed.insert(type);
  }
  if (seeds.empty()) return out;
  // (The server sends this statement's own tree too, to no one: no receiver is set yet.)
  for (const auto& row : session.rows(REACHED_SQL, {pg_oid_array(seeds), pg_oid_array(parsed)})) {
    if (row.size() != 6) unreadable("the catalog's types in another shape");
    const std::string kind = pg_text(row[0]);
    const unsigned long type = oid_of(row[1]);
    if (kind == "type") {
      const unsigned long seed = oid_of(row[2]);
      const bool parse = pg_text(row[3]) == "true";
      out.shown[type] = pg_text(row[4]);
      out.reaches[type].insert(seed);
      if (parse) {
        out.parsed_by[type].insert(seed);
        out.names.emplace_back(text::ascii_lower(pg_text(row[5])), type);
      }
    } else if (kind == "name") {
      out.names.emplace_back(text::ascii_lower(pg_text(row[5])), type);
    } else {
      out.operators.emplace_back(pg_text(row[5]), type);
    }
  }
  return out;
}

std::optional<unsigned long> parse_time_type(const PgTypeFunctions& types, std::string_view sql) {
  if (types.names.empty() && types.operators.empty()) return std::nullopt;
  const std::set<std::string> words = words_of(sql);
  for (const auto& [name, type] : types.names)
    if (names(words, name)) return type;
  for (const auto& [symbol, type] : types.operators)
    if (sql.find(symbol) != std::string_view::npos) return type;
  // A name written in Unicode escapes (U&"...") spells any of them.
  if (!types.names.empty() && text::ascii_lower(std::string(sql)).find("u&") != std::string::npos)
    return types.names.front().second;
  return std::nullopt;
}

std::vector<Function> type_functions(const PgTypeFunctions& types, const std::set<unsigned long>& reached,
                                     bool parsing) {
  std::vector<Function> out;
  const auto add = [&](const PgTypeFunction& f, const std::string& via) {
    Function fn{"", f.schema, f.name, "support"};
    fn.oid = f.oid;
    fn.volatility = f.volatility;
    fn.language = f.language;
    fn.used = false;
    fn.via = via;
    if (std::find(out.begin(), out.end(), fn) == out.end()) out.push_back(std::move(fn));
  };
  const auto shown = [&](unsigned long type) {
    const auto it = types.shown.find(type);
    return it == types.shown.end() ? "#" + std::to_string(type) : it->second;
  };
  for (unsigned long type : reached) {
    const auto seeds = (parsing ? types.parsed_by : types.reaches).find(type);
    if (seeds != (parsing ? types.parsed_by : types.reaches).end())
      for (unsigned long seed : seeds->second) {
        const auto own = types.own.find(seed);
        if (own == types.own.end()) continue;
        for (const PgTypeFunction& f : own->second) {
          if (parsing && !f.parse) continue;
          const std::string what = seed == type
                                       ? "the type " + shown(type) + "'s " + f.role
                                       : "the type " + shown(type) + ", through " + shown(seed) + "'s " + f.role;
          add(f, parsing ? what + ", which the server runs as it reads a query that names it" : what);
        }
      }
  }
  return out;
}

}  // namespace qel::utils::bound_reads::detail
