/*
 * Translates between the column types a project declares, the spellings an engine's catalog uses
 * and DuckDB's own types. Nothing here runs SQL: the functions build statements or expressions as
 * text and leave running them to the caller. One group turns declared types into statements that
 * retype a loaded table, passing over declarations it cannot use but throwing when the relation's
 * name cannot be quoted. Another picks DuckDB expressions that reshape values for the target. The
 * last reduces a catalog spelling to a kind, a DuckDB type, a length and a name, so that two
 * spellings can be compared.
 */
#include "qel/federation/types.hpp"

#include <cstdio>
#include <map>
#include <set>

#include "qel/core/duck.hpp"
#include "qel/core/errors.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/text.hpp"
#include "qel/federation/dialects.hpp"

namespace qel::federation::types {

namespace {

// "decimal(18, 2)", "NUMERIC(10)", "number(38,0)".
const Regex& _decimal_re() {
  // At most two digits are taken for each number, which keeps std::stoi in post_load_ddl far from
  // overflow. A bare "decimal" does not match, nor does a negative scale.
  static const Regex re(R"re(^\s*(?:decimal|numeric|number)\s*\(\s*(\d{1,2})\s*(?:,\s*(\d{1,2})\s*)?\)\s*$)re",
                        Regex::IGNORECASE);
  return re;
}

}  // namespace

// Builds one ALTER for each column declared as a decimal with explicit digits, and none for other
// engines or other types. "number(10)" leaves the second group unset, so its scale is 0 and the
// column becomes numeric(10,0).
std::vector<std::string> post_load_ddl(const Value& columns, const std::string& engine,
                                       const std::string& target_object) {
  std::vector<std::string> out;
  const std::string e = text::ascii_lower(engine);
  if (!columns.is_object() || columns.empty() || (e != "postgres" && e != "redshift")) return out;
  std::optional<std::string> relation;
  for (const auto& [name, declared] : columns.items()) {
    if (!declared.is_string()) continue;
    const auto m = _decimal_re().fullmatch(declared.get<std::string>());
    if (!m) continue;
    const int precision = std::stoi(m->str(1));
    const int scale = m->groups[2] ? std::stoi(m->str(2)) : 0;
    // "decimal(0)" and "decimal(2, 5)" match the pattern but are left out here.
    if (precision < 1 || scale > precision) continue;
    // Quoted at the first column that needs it, so a target name that cannot be quoted throws only
    // when there is a statement to build.
    if (!relation) {
      relation = dialects::quote_relation(e, target_object);
      if (!relation) throw Error(target_object + ": not a relation name that can be altered safely");
    }
    out.push_back("ALTER TABLE " + *relation + " ALTER COLUMN " + dialects::quote_identifier(e, name) +
                  " TYPE numeric(" + std::to_string(precision) + "," + std::to_string(scale) + ")");
  }
  return out;
}

// Decides which declared types may be put into SQL, where they stand unquoted. It accepts words,
// one pair of parentheses with numbers or max in it, words after that, and a final [].
// "timestamp(3) with time zone" and "numeric(10,2)[]" pass; "struct(a int)" fails inside the
// parentheses and "int; x" at the semicolon. The only blanks accepted are spaces and tabs, so a
// line break fails as well.
bool plain_type_name(std::string_view declared) {
  static const Regex PLAIN(
      R"re(^[A-Za-z_][A-Za-z0-9_]*(?:[ \t]+[A-Za-z_][A-Za-z0-9_]*)*)re"
      R"re((?:[ \t]*\([ \t]*(?:[0-9]+|max)(?:[ \t]*,[ \t]*[0-9]+)*[ \t]*\)(?:[ \t]+[A-Za-z_][A-Za-z0-9_]*)*)?)re"
      R"re((?:[ \t]*\[\])?$)re",
      Regex::IGNORECASE);
  return PLAIN.fullmatch(declared).has_value();
}

// True for a character type with or without a length, false for an array of one.
bool character_type(const std::string& type) {
  const std::string t = text::ascii_lower(type);
  if (t.find('[') != std::string::npos) return false;
  // The first word that fits decides, so longer spellings come first: with "character" ahead of
  // "character varying", "character varying(10)" would leave "varying(10)" and be denied.
  for (const std::string_view word : {"character varying", "varchar", "character", "char", "bpchar"}) {
    if (!t.starts_with(word)) continue;
    const std::string rest = text::strip(t.substr(word.size()));
    // "char(5)" leaves "(5)" and passes; "charset" leaves "set" and does not.
    return rest.empty() || rest.starts_with("(");
  }
  return false;
}

// Works like post_load_ddl, but for duckdb, motherduck and postgres, and for any declared type
// that plain_type_name accepts. A type it rejects is left out without an error, so that column
// keeps the type the load gave it.
std::vector<std::string> declared_type_ddl(const Value& declared, const std::string& engine,
                                           const std::string& target_object) {
  std::vector<std::string> out;
  const std::string e = text::ascii_lower(engine);
  const bool duck = e == "duckdb" || e == "motherduck";
  const bool pg = e == "postgres" || e == "postgresql";
  if (!declared.is_object() || declared.empty() || (!duck && !pg)) return out;
  std::optional<std::string> relation;
  for (const auto& [name, type] : declared.items()) {
    if (!type.is_string()) continue;
    const std::string t = text::strip(type.get<std::string>());
    if (t.empty() || !plain_type_name(t)) continue;
    if (!relation) {
      relation = dialects::quote_relation(e, target_object);
      if (!relation) throw Error(target_object + ": not a relation name that can be altered safely");
    }
    const std::string column = dialects::quote_identifier(e, name);
    // PostgreSQL's explicit cast cuts a text longer than a character type's length in silence; the
    // assignment cast it makes without USING refuses it, as an insert into that column would.
    const std::string conversion = character_type(t) ? "" : " USING CAST(" + column + " AS " + t + ")";
    // PostgreSQL needs the USING clause where it has no assignment cast, as from text to integer;
    // DuckDB's SET DATA TYPE casts by itself.
    out.push_back("ALTER TABLE " + *relation + " ALTER COLUMN " + column +
                  (duck ? " SET DATA TYPE " + t : " TYPE " + t + conversion));
  }
  return out;
}

// SQLite's ALTER TABLE cannot change a column's type, so the table is rebuilt as `scratch`, which
// then takes the old name. `columns` must list all the table's columns with their present types:
// the new table and the copy are both made from it, and a column missing there would be lost. The
// answer is empty when no type changes.
std::vector<std::string> sqlite_declared_type_ddl(const std::vector<std::pair<std::string, std::string>>& columns,
                                                  const Value& declared, const std::string& table,
                                                  const std::string& scratch) {
  if (!declared.is_object()) return {};
  bool changed = false;
  std::vector<std::string> made, names;
  for (const auto& [name, type] : columns) {
    std::string t = type;
    if (const auto it = declared.find(name); it != declared.end() && it->is_string()) {
      const std::string wanted = text::strip(it->get<std::string>());
      // Compared as exact text, so "integer" declared for a column of type "INTEGER" also leads to
      // a rebuild.
      if (!wanted.empty() && plain_type_name(wanted) && wanted != type) {
        t = wanted;
        changed = true;
      }
    }
    const std::string column = dialects::quote_identifier("sqlite", name);
    names.push_back(column);
    // SQLite allows a column without a type; such a column stays untyped unless a type is declared
    // for it.
    made.push_back(t.empty() ? column : column + " " + t);
  }
  if (!changed) return {};
  const std::string from = "\"main\"." + dialects::quote_identifier("sqlite", table);
  const std::string to = "\"main\"." + dialects::quote_identifier("sqlite", scratch);
  // The statements must run in this order and stop at the first failure: the drop destroys the
  // only other copy of the rows, and the rename needs the old name to be free. The INSERT matches
  // columns by position, which holds because `made` and `names` grow together.
  return {"CREATE TABLE " + to + " (" + text::join(made, ", ") + ")",
          "INSERT INTO " + to + " SELECT " + text::join(names, ", ") + " FROM " + from, "DROP TABLE " + from,
          "ALTER TABLE " + to + " RENAME TO " + dialects::quote_identifier("sqlite", table)};
}

namespace {

// A DECIMAL of no fraction with more digits than a 64-bit integer holds ("DECIMAL(38,0)").
bool wide_integer_decimal(const std::string& upper_type) {
  int precision = 0, scale = -1;
  // Eighteen nines stay below 9223372036854775807 and nineteen do not, so DECIMAL(18,0) remains a
  // number while DECIMAL(19,0) counts as wide. The text must already be in upper case, since
  // sscanf matches the letters exactly.
  return std::sscanf(upper_type.c_str(), "DECIMAL(%d,%d)", &precision, &scale) == 2 && scale == 0 && precision > 18;
}

}  // namespace

// Answers column name -> DuckDB expression for the columns whose values must change form before
// the engine can keep them. A column that needs nothing is absent, so an empty object means there
// is nothing to reshape.
Value result_shaping(const Value& types, const std::string& engine) {
  Value shape = Value::object();
  if (!types.is_object()) return shape;
  const std::string e = text::ascii_lower(engine);
  for (auto it = types.begin(); it != types.end(); ++it) {
    if (!it.value().is_string()) continue;
    const std::string t = text::ascii_upper(text::strip(it.value().get<std::string>()));
    const std::string col = duck::quote_ident(it.key());  // the expressions run in DuckDB
    std::string expr;
    if (e == "sqlite") {
      // SQLite has no storage class for dates or times, so they become text that sorts in time
      // order. A zoned timestamp is moved to UTC before the Z is added: 05:04:05+02 ends in
      // "T03:04:05.000000Z".
      if (t == "DATE")
        expr = "strftime(" + col + ", '%Y-%m-%d')";
      else if (t == "TIME")
        expr = "CAST(" + col + " AS VARCHAR)";
      else if (t == "TIMESTAMP" || t == "TIMESTAMP_S" || t == "TIMESTAMP_MS" || t == "TIMESTAMP_NS")
        expr = "strftime(" + col + ", '%Y-%m-%d %H:%M:%S.%f')";
      else if (t == "TIMESTAMP WITH TIME ZONE")
        expr = "strftime(timezone('UTC', " + col + "), '%Y-%m-%dT%H:%M:%S.%fZ')";
      else if (t == "BOOLEAN")
        expr = "CAST(" + col + " AS INTEGER)";
      else if (t == "HUGEINT" || t == "UHUGEINT" || t == "UBIGINT" || wide_integer_decimal(t))
        // SQLite holds no integer past 64 bits (it would keep a rounded REAL): the digits as text.
        expr = "CAST(" + col + " AS VARCHAR)";
    } else if (e == "postgres" || e == "postgresql" || e == "redshift") {
      // UBIGINT reaches 18446744073709551615, past a signed 64-bit bigint, but its 20 digits fit
      // in DECIMAL(38,0).
      if (t == "HUGEINT" || t == "UHUGEINT" || t == "UBIGINT") expr = "CAST(" + col + " AS DECIMAL(38,0))";
    }
    if (!expr.empty()) shape[it.key()] = expr;
  }
  return shape;
}

namespace {

// A type's text taken apart: its words before the parentheses, the numbers inside them, and its
// words after them ("timestamp(3) with time zone": "timestamp with time zone", {3}).
struct TypeWords {
  std::string words;
  std::vector<long long> args;
  bool other = false;  // an array, or parentheses holding anything but numbers
};

// When the parentheses cannot be read it returns early with `other` set and `words` empty;
// catalog_type then skips its type rules and fills in the name alone.
TypeWords type_words(const std::string& spelled) {
  TypeWords out;
  std::string t = text::ascii_lower(text::strip(spelled));
  if (t.find('[') != std::string::npos || t.find('<') != std::string::npos) out.other = true;
  std::string before = t, after;
  if (const auto open = t.find('('); open != std::string::npos) {
    const auto close = t.find(')', open);
    if (close == std::string::npos) {
      out.other = true;
      return out;
    }
    before = t.substr(0, open);
    after = t.substr(close + 1);
    for (const std::string& part : text::split(t.substr(open + 1, close - open - 1), ",")) {
      const std::string n = text::strip(part);
      // Nine digits at most, so std::stoll cannot overflow. "varchar(max)" ends here as `other`.
      if (n.empty() || n.size() > 9 || n.find_first_not_of("0123456789") != std::string::npos) {
        out.other = true;
        return out;
      }
      out.args.push_back(std::stoll(n));
    }
  }
  std::vector<std::string> words;
  // Dropping the empty pieces makes "double   precision" equal to "double precision", and closes
  // the gap that the parentheses leave.
  for (const std::string& w : text::split(before + " " + after, " "))
    if (!text::strip(w).empty()) words.push_back(text::strip(w));
  out.words = text::join(words, " ");
  return out;
}

// Leaves `name` and `length` at their defaults; catalog_type sets the name afterwards, and the
// length for some text types.
CatalogType kind_of(CatalogType::Kind kind, std::string duck_type) {
  CatalogType t;
  t.kind = kind;
  t.duck = std::move(duck_type);
  return t;
}

// A timestamp or time keeping `args` digits of a second: DuckDB's type of the same values.
std::string second_digits(const std::string& plain, const std::vector<long long>& args) {
  // An empty answer means that no DuckDB type is matched to that precision: timestamp(3) gives
  // TIMESTAMP_MS, while timestamp(4) and time(3) give nothing.
  if (args.empty() || args[0] == 6) return plain;
  if (plain != "TIMESTAMP") return "";
  if (args[0] == 0) return "TIMESTAMP_S";
  if (args[0] == 3) return "TIMESTAMP_MS";
  if (args[0] == 9) return "TIMESTAMP_NS";
  return "";
}

// SQLite keeps what a column's declared type makes of a value by that type's affinity.
CatalogType sqlite_type(const std::string& t) {
  using K = CatalogType::Kind;
  // Boolean, date and time names are taken first, because affinity alone would make them numeric.
  // The rest follows SQLite's own order, where "int" is looked for before the text words, so
  // "charint" is an integer.
  if (t.starts_with("bool")) return kind_of(K::Boolean, "BOOLEAN");
  if (t == "date") return kind_of(K::Date, "DATE");
  if (t == "time") return kind_of(K::Time, "TIME");
  if (t == "timestamp" || t == "datetime") return kind_of(K::Timestamp, "TIMESTAMP");
  if (t == "timestamptz" || t == "timestamp with time zone") return kind_of(K::TimestampTz, "TIMESTAMP WITH TIME ZONE");
  if (t.find("int") != std::string::npos) return kind_of(K::Integer, "BIGINT");
  for (const char* word : {"char", "clob", "text"})
    if (t.find(word) != std::string::npos) return kind_of(K::Text, "VARCHAR");
  if (t.empty() || t.find("blob") != std::string::npos) return kind_of(K::Other, "");
  // REAL affinity, and NUMERIC's, which keeps a number past a 64-bit integer as a double.
  for (const char* word : {"real", "floa", "doub"})
    if (t.find(word) != std::string::npos) return kind_of(K::Float, "DOUBLE");
  return kind_of(K::Decimal, "DOUBLE");
}

}  // namespace

// Takes the spelling apart with type_words, finds kind and DuckDB type by the engine's rules, and
// last stores the tidied spelling as the name. A type that no rule knows still gets its name,
// which same_type can fall back on.
CatalogType catalog_type(const std::string& engine_in, const std::string& spelled) {
  using K = CatalogType::Kind;
  const std::string engine = text::ascii_lower(engine_in);
  const bool duck = engine == "duckdb" || engine == "motherduck";
  const bool pg = engine == "postgres" || engine == "postgresql" || engine == "redshift";
  const TypeWords w = type_words(spelled);
  CatalogType out;
  if (engine == "sqlite" && !w.other) {
    // Only the words are passed on, since SQLite does not enforce the numbers: "VARCHAR(20)" and
    // "TEXT" come out as the same type.
    out = sqlite_type(w.words);
  } else if (!w.other) {
    const std::string& t = w.words;
    static const std::map<std::string, std::string> INTEGERS = {
        {"tinyint", "TINYINT"},     {"int1", "TINYINT"},      {"byteint", "TINYINT"},      {"smallint", "SMALLINT"},
        {"int2", "SMALLINT"},       {"short", "SMALLINT"},    {"smallserial", "SMALLINT"}, {"integer", "INTEGER"},
        {"int", "INTEGER"},         {"int4", "INTEGER"},      {"signed", "INTEGER"},       {"serial", "INTEGER"},
        {"bigint", "BIGINT"},       {"int8", "BIGINT"},       {"long", "BIGINT"},          {"int64", "BIGINT"},
        {"bigserial", "BIGINT"},    {"hugeint", "HUGEINT"},   {"int128", "HUGEINT"},       {"utinyint", "UTINYINT"},
        {"usmallint", "USMALLINT"}, {"uinteger", "UINTEGER"}, {"ubigint", "UBIGINT"},      {"uhugeint", "UHUGEINT"}};
    static const std::set<std::string> TEXTS = {
        "varchar", "text", "string", "character varying", "char", "character", "bpchar", "nvarchar", "nchar", "clob"};
    // Numbers after an integer type are ignored, so "int(11)" is INTEGER.
    if (const auto it = INTEGERS.find(t); it != INTEGERS.end()) {
      out = kind_of(K::Integer, it->second);
    } else if (t == "decimal" || t == "numeric" || t == "number" || t == "dec" || t == "bignumeric") {
      out.kind = K::Decimal;
      // A bare DECIMAL is DuckDB's DECIMAL(18,3); elsewhere it holds every number of its kind.
      if (w.args.empty() && duck) out.duck = "DECIMAL(18,3)";
      const long long p = w.args.empty() ? 0 : w.args[0], sc = w.args.size() > 1 ? w.args[1] : 0;
      // numeric(10,2) gives DECIMAL(10,2) and numeric(10) gives DECIMAL(10,0). numeric(50,2) is
      // past DuckDB's 38 digits and keeps an empty DuckDB type.
      if (!w.args.empty() && p >= 1 && p <= 38 && sc <= p)
        out.duck = "DECIMAL(" + std::to_string(p) + "," + std::to_string(sc) + ")";
    } else if (t == "real" || t == "float4") {
      out = kind_of(K::Float, "FLOAT");
    } else if (t == "double" || t == "double precision" || t == "float8" || t == "float64") {
      out = kind_of(K::Float, "DOUBLE");
    } else if (t == "float") {
      // DuckDB's FLOAT is 4 bytes; PostgreSQL's is a double unless it keeps 24 bits or fewer.
      const bool four = duck || (pg && !w.args.empty() && w.args[0] <= 24);
      // On postgres float(24) is FLOAT, while float(25) and a bare float are DOUBLE.
      out = kind_of(K::Float, four ? "FLOAT" : "DOUBLE");
    } else if (t == "boolean" || t == "bool" || t == "logical") {
      out = kind_of(K::Boolean, "BOOLEAN");
    } else if (TEXTS.count(t)) {
      out = kind_of(K::Text, "VARCHAR");
      // DuckDB keeps any length whatever the type says; PostgreSQL's bare `character` is one.
      if (!duck && !w.args.empty()) out.length = w.args[0];
      if (pg && w.args.empty() && (t == "character" || t == "char" || t == "bpchar")) out.length = 1;
    } else if (t == "date") {
      out = kind_of(K::Date, "DATE");
    } else if (t == "time" || t == "time without time zone") {
      out = kind_of(K::Time, second_digits("TIME", w.args));
    } else if (t == "timestamp" || t == "timestamp without time zone" || t == "datetime" || t == "timestamp_ntz") {
      out = kind_of(K::Timestamp, second_digits("TIMESTAMP", w.args));
    } else if (t == "timestamp_s" || t == "timestamp_ms" || t == "timestamp_ns") {
      out = kind_of(K::Timestamp, text::ascii_upper(t));
    } else if (t == "timestamptz" || t == "timestamp with time zone" || t == "timestamp_tz" || t == "timestamp_ltz") {
      // A precision other than 6 keeps the kind but gets no DuckDB type, so two such types are
      // compared by name.
      out = kind_of(K::TimestampTz, w.args.empty() || w.args[0] == 6 ? "TIMESTAMP WITH TIME ZONE" : "");
    }
  }
  // Built from the full spelling, numbers included, in upper case and with single spaces, so that
  // case and extra blanks do not make two names differ.
  std::vector<std::string> words;
  for (const std::string& part : text::split(text::ascii_upper(text::strip(spelled)), " "))
    if (!part.empty()) words.push_back(part);
  out.name = text::join(words, " ");
  return out;
}

// Compares from the general to the particular: kind, then length, then DuckDB type, with the name
// as the last resort. "int4" and "integer" are the same because both map to INTEGER; on postgres,
// "numeric" and "numeric(10,2)" differ because only the second has a DuckDB type.
bool same_type(const CatalogType& a, const CatalogType& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == CatalogType::Kind::Other) return a.name == b.name;
  // varchar(10) and varchar(20) are both VARCHAR in DuckDB, so on engines that keep lengths only
  // this line tells them apart.
  if (a.length != b.length) return false;
  if (!a.duck.empty() || !b.duck.empty()) return a.duck == b.duck;
  // Neither has a DuckDB type: an unbounded numeric is one type; anything else only by its name.
  return a.kind == CatalogType::Kind::Decimal || a.name == b.name;
}

}  // namespace qel::federation::types
