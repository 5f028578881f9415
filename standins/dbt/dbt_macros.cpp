// dbt's own macros that projects call, for the DuckDB, SQLite and PostgreSQL adapters: the defaults of
// generate_schema_name, generate_alias_name and generate_database_name, and the cross-database
// macros (date_trunc, dateadd, datediff, concat, cast, safe_cast, hash, string_literal,
// current_timestamp and the type_* names).
#include <functional>
#include <map>

#include "context.hpp"
#include "project_detail.hpp"
#include "qel/core/duck.hpp"
#include "qel/core/text.hpp"

namespace dbt_standin {

using namespace detail;
namespace text = qel::text;

namespace {

// A macro's arguments bound to its parameters by position, then by keyword.
std::vector<Value> bind(const std::string& macro, const std::vector<std::string>& params,
                        const std::vector<Value>& args, const Kwargs& kw) {
  if (args.size() > params.size()) {
    throw JinjaError("macro '" + macro + "' takes not more than " + std::to_string(params.size()) + " argument(s)");
  }
  std::vector<Value> out(params.size());
  for (std::size_t i = 0; i < args.size(); ++i) out[i] = args[i];
  for (const auto& [k, v] : kw) {
    auto at = std::find(params.begin(), params.end(), k);
    if (at == params.end()) throw JinjaError("macro '" + macro + "' takes no keyword argument '" + k + "'");
    out[static_cast<std::size_t>(at - params.begin())] = v;
  }
  return out;
}

std::string part_of(const Value& v) {
  std::string part = text::ascii_lower(text::strip(jinja_str(v)));
  static const std::vector<std::string> parts = {"year", "quarter", "month", "week", "day", "hour", "minute", "second"};
  if (std::find(parts.begin(), parts.end(), part) == parts.end())
    throw JinjaError("Unsupported datepart: " + jinja_str(v));
  return part;
}

// SQLite keeps dates as text: the truncations and differences in its date functions.
std::string sqlite_trunc(const std::string& part, const std::string& d) {
  if (part == "year") return "strftime('%Y-01-01', " + d + ")";
  if (part == "month") return "strftime('%Y-%m-01', " + d + ")";
  if (part == "day") return "date(" + d + ")";
  if (part == "week") return "date(" + d + ", 'weekday 0', '-6 days')";
  if (part == "quarter") {
    return "printf('%s-%02d-01', strftime('%Y', " + d + "), ((cast(strftime('%m', " + d +
           ") as integer) - 1) / 3) * 3 + 1)";
  }
  if (part == "hour") return "strftime('%Y-%m-%d %H:00:00', " + d + ")";
  if (part == "minute") return "strftime('%Y-%m-%d %H:%M:00', " + d + ")";
  return "strftime('%Y-%m-%d %H:%M:%S', " + d + ")";
}

std::string sqlite_dateadd(const std::string& part, const std::string& n, const std::string& d) {
  std::string unit = part, mult = "1";
  if (part == "week") unit = "day", mult = "7";
  if (part == "quarter") unit = "month", mult = "3";
  return "datetime(" + d + ", printf('%+d " + unit + "s', (" + n + ") * " + mult + "))";
}

std::string sqlite_datediff(const std::string& part, const std::string& a, const std::string& b) {
  auto num = [](const std::string& fmt, const std::string& d) {
    return "cast(strftime('" + fmt + "', " + d + ") as integer)";
  };
  if (part == "year") return "(" + num("%Y", b) + " - " + num("%Y", a) + ")";
  if (part == "month") {
    return "((" + num("%Y", b) + " * 12 + " + num("%m", b) + ") - (" + num("%Y", a) + " * 12 + " + num("%m", a) + "))";
  }
  if (part == "quarter") {
    return "((" + num("%Y", b) + " * 4 + (" + num("%m", b) + " - 1) / 3) - (" + num("%Y", a) + " * 4 + (" +
           num("%m", a) + " - 1) / 3))";
  }
  auto span = [&](const std::string& unit, const std::string& per_day) {
    return "cast(round((julianday(" + sqlite_trunc(unit, b) + ") - julianday(" + sqlite_trunc(unit, a) + ")) * " +
           per_day + ") as integer)";
  };
  // weeks are whole weeks of days, as DuckDB counts them; the other parts count boundaries
  if (part == "week") return "(" + span("day", "1") + " / 7)";
  if (part == "day") return span(part, "1");
  if (part == "hour") return span(part, "24");
  if (part == "minute") return span(part, "1440");
  return span(part, "86400");
}

// PostgreSQL has no date_diff: whole days between the dates, and each smaller part added from the
// clock, as dbt-postgres counts boundaries; years, quarters and months from the calendar.
std::string postgres_datediff(const std::string& part, const std::string& a, const std::string& b) {
  auto at = [](const std::string& field, const std::string& d) {
    return "date_part('" + field + "', (" + d + ")::timestamp)";
  };
  const std::string years = "(" + at("year", b) + " - " + at("year", a) + ")";
  if (part == "year") return years;
  if (part == "quarter") return "(" + years + " * 4 + " + at("quarter", b) + " - " + at("quarter", a) + ")";
  if (part == "month") return "(" + years + " * 12 + " + at("month", b) + " - " + at("month", a) + ")";
  const std::string days = "((" + b + ")::date - (" + a + ")::date)";
  if (part == "day") return days;
  if (part == "week") return "(" + days + " / 7)";
  const std::string hours = "(" + days + " * 24 + " + at("hour", b) + " - " + at("hour", a) + ")";
  if (part == "hour") return hours;
  const std::string minutes = "(" + hours + " * 60 + " + at("minute", b) + " - " + at("minute", a) + ")";
  if (part == "minute") return minutes;
  return "(" + minutes + " * 60 + floor(" + at("second", b) + ") - floor(" + at("second", a) + "))";
}

std::string type_name(const Project& p, const std::string& kind) {
  if (p.target.type == "postgres") {
    static const std::map<std::string, std::string> PG = {
        {"string", "TEXT"}, {"int", "INTEGER"},         {"bigint", "BIGINT"},  {"numeric", "NUMERIC(28,6)"},
        {"float", "FLOAT"}, {"timestamp", "TIMESTAMP"}, {"boolean", "BOOLEAN"}};
    return PG.at(kind);
  }
  bool lite = p.target.type == "sqlite";
  if (kind == "string") return lite ? "TEXT" : "VARCHAR";
  if (kind == "int") return "INTEGER";
  if (kind == "bigint") return lite ? "INTEGER" : "BIGINT";
  if (kind == "numeric") return lite ? "NUMERIC" : "NUMERIC(28,6)";
  if (kind == "float") return lite ? "REAL" : "DOUBLE";
  // SQLite keeps timestamps as text: a cast to its TIMESTAMP (numeric affinity) would keep the year only
  if (kind == "timestamp") return lite ? "TEXT" : "TIMESTAMP";
  return "BOOLEAN";
}

using Body = std::function<Value(const Project&, const std::vector<Value>&)>;
struct Builtin {
  std::vector<std::string> params;
  Body body;
};

Value generated(const Project& p, const std::vector<Value>& a, const char* which) {
  const Value& custom = a[0];
  if (std::string(which) == "schema") {
    // a custom schema joins the target's: "<target schema>_<custom>"
    return custom.is_null() ? p.target.schema : p.target.schema + "_" + text::strip(jinja_str(custom));
  }
  if (!custom.is_null()) return text::strip(jinja_str(custom));
  if (std::string(which) == "database") return p.target.database;
  const Value& node = a[1];
  std::string name = node.is_object() ? value_text(member(node, "name")) : "";
  Value version = member(node, "version");
  if (!version.is_null()) name += "_v" + value_text(version);
  return name;
}

const std::map<std::string, Builtin>& builtins() {
  static const std::map<std::string, Builtin> table = [] {
    std::map<std::string, Builtin> t;
    for (const char* which : {"schema", "alias", "database"}) {
      std::string w = which;
      Builtin b{{"custom_" + w + "_name", "node"},
                [w](const Project& p, const std::vector<Value>& a) { return generated(p, a, w.c_str()); }};
      t["generate_" + w + "_name"] = b;
      t["default__generate_" + w + "_name"] = b;
    }
    t["date_trunc"] = {{"datepart", "date"}, [](const Project& p, const std::vector<Value>& a) -> Value {
                         std::string part = part_of(a[0]);
                         if (p.target.type == "sqlite") return sqlite_trunc(part, jinja_str(a[1]));
                         return "date_trunc('" + part + "', " + jinja_str(a[1]) + ")";
                       }};
    t["dateadd"] = {{"datepart", "interval", "from_date_or_timestamp"},
                    [](const Project& p, const std::vector<Value>& a) -> Value {
                      std::string part = part_of(a[0]);
                      if (p.target.type == "sqlite") return sqlite_dateadd(part, jinja_str(a[1]), jinja_str(a[2]));
                      if (p.target.type == "postgres") {
                        // PostgreSQL's intervals know no quarter
                        const std::string unit = part == "quarter" ? "3 month" : "1 " + part;
                        return "(" + jinja_str(a[2]) + " + ((interval '" + unit + "') * (" + jinja_str(a[1]) + ")))";
                      }
                      return "(" + jinja_str(a[2]) + " + interval (" + jinja_str(a[1]) + ") " + part + ")";
                    }};
    t["datediff"] = {{"first_date", "second_date", "datepart"},
                     [](const Project& p, const std::vector<Value>& a) -> Value {
                       std::string part = part_of(a[2]);
                       if (p.target.type == "sqlite") return sqlite_datediff(part, jinja_str(a[0]), jinja_str(a[1]));
                       if (p.target.type == "postgres")
                         return postgres_datediff(part, jinja_str(a[0]), jinja_str(a[1]));
                       return "date_diff('" + part + "', (" + jinja_str(a[0]) + ")::timestamp, (" + jinja_str(a[1]) +
                              ")::timestamp)";
                     }};
    t["concat"] = {{"fields"}, [](const Project&, const std::vector<Value>& a) -> Value {
                     std::vector<std::string> parts;
                     if (a[0].is_array()) {
                       for (const auto& f : a[0]) parts.push_back(jinja_str(f));
                     } else {
                       parts.push_back(jinja_str(a[0]));
                     }
                     return text::join(parts, " || ");
                   }};
    t["cast"] = {{"field", "type"}, [](const Project&, const std::vector<Value>& a) -> Value {
                   return "cast(" + jinja_str(a[0]) + " as " + jinja_str(a[1]) + ")";
                 }};
    t["safe_cast"] = {{"field", "type"}, [](const Project& p, const std::vector<Value>& a) -> Value {
                        return std::string(p.target.type == "duckdb" ? "try_cast(" : "cast(") + jinja_str(a[0]) +
                               " as " + jinja_str(a[1]) + ")";
                      }};
    t["hash"] = {{"field"}, [](const Project& p, const std::vector<Value>& a) -> Value {
                   return "md5(cast(" + jinja_str(a[0]) + " as " + type_name(p, "string") + "))";
                 }};
    t["string_literal"] = {{"value"}, [](const Project&, const std::vector<Value>& a) -> Value {
                             return qel::duck::quote_literal(jinja_str(a[0]));
                           }};
    t["current_timestamp"] = {{}, [](const Project& p, const std::vector<Value>&) -> Value {
                                return std::string(p.target.type == "sqlite" ? "datetime('now')" : "now()");
                              }};
    for (const char* kind : {"string", "int", "bigint", "numeric", "float", "timestamp", "boolean"}) {
      std::string k = kind;
      t["type_" + k] = {{}, [k](const Project& p, const std::vector<Value>&) -> Value { return type_name(p, k); }};
    }
    return t;
  }();
  return table;
}

}  // namespace

bool is_builtin_macro(const std::string& name) { return builtins().count(name) > 0; }

std::optional<Value> builtin_macro(const Project& p, const std::string& name, const std::vector<Value>& args,
                                   const Kwargs& kwargs) {
  auto it = builtins().find(name);
  if (it == builtins().end()) return std::nullopt;
  return it->second.body(p, bind(name, it->second.params, args, kwargs));
}

}  // namespace dbt_standin
