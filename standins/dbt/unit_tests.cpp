/*
 * Turns the unit_tests entries of properties YAML into nodes and runs them against an engine. At
 * parse time read_unit_tests checks each entry and stores it whole on its node, from which the
 * manifest entry and the run later take what they need. run_unit_test writes the given rows as SQL
 * with the input relations' columns and types, compiles the model over them, and compares its rows
 * with the expected ones as text, in any order. The input relations must therefore exist before a
 * unit test runs. If the rows differ, rows_difference lays them out for the message.
 */
#include "unit_tests.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include "commands.hpp"
#include "context.hpp"
#include "project_detail.hpp"
#include "qel/core/duck.hpp"
#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"

namespace dbt_standin {

using namespace detail;
namespace paths = qel::paths;
namespace text = qel::text;

namespace {

// Does not return, so the checks that call it can go on as if their condition held.
[[noreturn]] void parse_error(const std::string& ofp, const std::string& msg) {
  throw DbtError("Parsing Error\n  Invalid unit_tests config given in " + ofp + " @ unit_tests: " + msg);
}

// A given input as written: ("ref:<name>" or "source:<source>.<table>", the name in messages).
std::optional<std::pair<std::string, std::string>> input_key(const Value& input) {
  // ref('stg_customers') gives ("ref:stg_customers", "stg_customers") and source('raw',
  // 'payments') gives ("source:raw.payments", "payments"). The prefix keeps a ref and a source
  // apart in the map of inputs. Any other text, this included, gives nullopt.
  if (auto r = ref_argument(input)) return std::make_pair("ref:" + *r, *r);
  if (auto s = source_argument(input)) return std::make_pair("source:" + s->first + "." + s->second, s->second);
  return std::nullopt;
}

// Checks the shape of a given input or of expect during the parse, so that fixture_rows can rely
// on it later. Whether a named fixture file exists is not looked at here; that comes out when the
// test runs.
void check_fixture(const Value& f, const std::string& ofp, const std::string& test) {
  std::string format = value_text(member(f, "format"), "dict");
  if (format == "sql") {
    throw DbtError("Not supported by the qel stand-in for dbt: unit test fixtures in sql format (" + test + " in " +
                   ofp + ")");
  }
  if (format != "dict" && format != "csv") parse_error(ofp, "'" + format + "' is not one of ['csv', 'dict', 'sql']");
  const Value& rows = member(f, "rows");
  // A fixture takes the place of rows, so rows beside it are not checked.
  if (!member(f, "fixture").is_null()) {
    if (format != "csv") parse_error(ofp, "a fixture file is read only in csv format (unit test '" + test + "')");
    return;
  }
  // Dict rows may be left out, which means no rows at all; csv rows must be a text.
  bool ok = format == "csv" ? rows.is_string() : (rows.is_null() || rows.is_array());
  if (ok && rows.is_array()) {
    for (const auto& r : rows) ok = ok && r.is_object();
  }
  if (!ok) {
    parse_error(ofp, format == "csv" ? "rows in csv format must be one text (unit test '" + test + "')"
                                     : "rows in dict format must be a list of mappings (unit test '" + test + "')");
  }
}

// The CSV file `name` under a test path's fixtures folder.
std::string fixture_file(const Project& p, const std::string& name) {
  // Test paths are tried in their order, and each fixtures folder is searched with its subfolders.
  // The first match wins. The name is compared with the bare file name, so one written with a
  // folder in it finds nothing. An empty result means not found.
  for (const auto& root : p.test_paths) {
    std::string dir = paths::join(p.dir, root, "fixtures");
    if (!paths::is_dir(dir)) continue;
    std::string found;
    paths::walk(dir, [&](paths::WalkStep& step) {
      for (const auto& f : step.files) {
        if (found.empty() && f == name + ".csv") found = paths::join(step.dir, f);
      }
    });
    if (!found.empty()) return found;
  }
  return "";
}

// CSV text as dict rows: every value a text, an empty cell null.
Value csv_rows(const std::string& csv) {
  Value out = Value::array();
  auto rows = read_csv(csv, ',');
  if (rows.empty()) return out;
  for (std::size_t r = 1; r < rows.size(); ++r) {
    Value row = Value::object();
    for (std::size_t c = 0; c < rows[0].size(); ++c) {
      // A line shorter than the header is filled up with nulls; cells beyond the header are
      // dropped.
      std::string cell = c < rows[r].size() ? rows[r][c] : "";
      row[text::strip(rows[0][c])] = cell.empty() ? Value() : Value(cell);
    }
    out.push_back(row);
  }
  return out;
}

// The rows of a given input or of expect, as dict rows.
Value fixture_rows(const Project& p, const Node& n, const Value& f) {
  // Dict rows pass through as written, with left-out rows as an empty list. For csv the text comes
  // from rows or, if a fixture is named, from its file.
  if (value_text(member(f, "format"), "dict") == "dict")
    return member(f, "rows").is_array() ? member(f, "rows") : Value::array();
  std::string csv = value_text(member(f, "rows"));
  if (!member(f, "fixture").is_null()) {
    std::string name = value_text(member(f, "fixture"));
    std::string path = fixture_file(p, name);
    if (path.empty()) compilation_error(n, "Could not find fixture file " + name + " for unit test");
    csv = qel::files::read_text(path);
  }
  return csv_rows(csv);
}

// A fixture value as an SQL literal for a column of `type`.
std::string literal(const Project& p, const Value& v, const std::string& type) {
  // Numbers and booleans are written bare and texts quoted. A CSV cell is a text even if it looks
  // like a number: 1 becomes '1', and cast then gives it the column's type.
  if (v.is_null()) return "null";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number()) return qel::text_form(v);
  if (v.is_string()) {
    // SQLite keeps booleans as 0 and 1; a CSV cell "true" for a boolean column, or for one whose
    // type SQLite cannot tell (an expression's), means 1
    std::string lv = text::ascii_lower(v.get<std::string>());
    bool boolean = type.empty() || text::ascii_lower(type).find("bool") != std::string::npos;
    if (p.target.type == "sqlite" && boolean && (lv == "true" || lv == "false")) {
      return lv == "true" ? "1" : "0";
    }
    return qel::duck::quote_literal(v.get<std::string>());
  }
  // Lists and mappings go in as their JSON text, quoted.
  return qel::duck::quote_literal(qel::json_text(v));
}

std::string cast(const Project& p, const std::string& lit, const std::string& type) {
  // SQLite may know no type for a column, as with an expression; there is nothing to cast to then,
  // and the literal stands as it is.
  if (type.empty()) return lit;
  return jinja_str(*builtin_macro(p, "safe_cast", {Value(lit), Value(type)}, {}));
}

std::string column_list(const Engine::Columns& cols) {
  std::vector<std::string> names;
  for (const auto& c : cols) names.push_back(c.first);
  return qel::repr_text(Value(names));
}

// The SQL of fixture rows over `cols` (every column of the relation; those a row leaves out are
// null), each value cast to its column's type. A row's column that `cols` lacks stops the test, in
// dbt's words for `what` ("'model'" or "expected output").
std::string rows_sql(const Project& p, const Node& n, const Engine::Columns& cols, const Value& rows,
                     const std::string& what) {
  // Names are matched in lower case, so a row may spell a column differently from the relation.
  std::map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < cols.size(); ++i) index[text::ascii_lower(cols[i].first)] = i;
  std::vector<std::string> selects;
  for (const auto& row : rows) {
    // Cells start as null, which is what a column left out of the row stays. {id: 2, tld:
    // unknown.com} over id, email and tld gives three cells with a null for email.
    std::vector<Value> cells(cols.size());
    for (auto it = row.begin(); it != row.end(); ++it) {
      auto at = index.find(text::ascii_lower(it.key()));
      if (at == index.end()) {
        compilation_error(n, "Invalid column name: '" + text::ascii_lower(it.key()) + "' in unit test fixture for " +
                                 what + ".\n  Accepted columns for " + what + " are: " + column_list(cols));
      }
      cells[at->second] = *it;
    }
    std::vector<std::string> parts;
    // Every select lists all columns in the order of cols, because union all lines them up by
    // position and not by name.
    for (std::size_t i = 0; i < cols.size(); ++i) {
      parts.push_back(cast(p, literal(p, cells[i], cols[i].second), cols[i].second) + " as " +
                      qel::duck::quote_ident(cols[i].first));
    }
    selects.push_back("select " + text::join(parts, ", "));
  }
  // With no rows there is still a select of typed nulls, cut to nothing by limit 0, so that the
  // model can be compiled over an empty input with the right names and types.
  if (selects.empty()) {
    std::vector<std::string> parts;
    for (const auto& [name, type] : cols)
      parts.push_back(cast(p, "null", type) + " as " + qel::duck::quote_ident(name));
    return "select " + text::join(parts, ", ") + " limit 0";
  }
  return text::join(selects, "\nunion all\n");
}

// A cell as the difference prints it; numbers that are whole print alike whatever their type, so
// that 4 and 4.0 compare equal on engines without declared types.
std::string cell_text(const Value& v) {
  if (v.is_null()) return "NULL";
  if (v.is_number_float()) {
    double d = v.get<double>();
    // 4.0 prints as 4, while 2.5 falls through to its usual text. Below 1e15 a double holds whole
    // numbers exactly and fits a long long, so the conversion loses nothing.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15) return std::to_string(static_cast<long long>(d));
  }
  return qel::text_form(v);
}

}  // namespace

std::string unit_test_label(const Project&, const Node& n) {
  return value_text(member(n.unit_test, "model")) + "::" + n.name;
}

// Appends one node to p for each entry, or throws at the first entry that is wrong. The models
// must be in p already, because each test's model is looked up at once. ofp appears in the
// messages, and folders goes into the fqn between package and model.
void read_unit_tests(Project& p, const Value& doc, const std::string& ofp, const std::string& rel,
                     const std::vector<std::string>& folders) {
  const Value& list = member(doc, "unit_tests");
  if (list.is_null()) return;
  if (!list.is_array()) parse_error(ofp, "unit_tests must be a list");
  for (const auto& entry : list) {
    if (!entry.is_object()) parse_error(ofp, qel::repr_text(entry) + " is not of type 'object'");
    for (const char* key : {"name", "model", "given", "expect"}) {
      if (!entry.contains(key)) parse_error(ofp, "'" + std::string(key) + "' is a required property");
    }
    std::string name = value_text(member(entry, "name"));
    std::string model = value_text(member(entry, "model"));
    // The id is built with the project's own name, so a model of an installed package is not found
    // here.
    const Node* m = p.find_node("model." + p.name + "." + model);
    if (!m) {
      throw DbtError("Parsing Error\n  Unable to find model '" + p.name + "." + model + "' for unit test '" + name +
                     "' in " + ofp);
    }
    if (!qel::is_empty(member(entry, "overrides"))) {
      throw DbtError("Not supported by the qel stand-in for dbt: unit test overrides (" + name + " in " + ofp + ")");
    }
    const Value& given = member(entry, "given");
    if (!given.is_array()) parse_error(ofp, "given must be a list (unit test '" + name + "')");
    for (const auto& g : given) {
      const Value& input = member(g, "input");
      auto key = input_key(input);
      // input_key gives no key for this, so it must be told apart here, before the general refusal
      // of inputs without a key.
      if (!key && text::strip(value_text(input)) == "this") {
        throw DbtError("Not supported by the qel stand-in for dbt: unit test inputs of this (" + name + " in " + ofp +
                       ")");
      }
      if (!key) {
        throw DbtError(
            "Compilation Error\n  Unit test given inputs must be either a 'ref', 'source' or 'this' call. Got: '" +
            value_text(input) + "' (unit test '" + name + "' in " + ofp + ")");
      }
      // Rebuilds the keys of what the model reads in the form input_key uses. doubled reads
      // source:raw.payments, so rows given for ref:stg_customers are refused; they could have no
      // effect on the result.
      bool reads = false;
      for (const auto& r : m->refs) reads = reads || "ref:" + value_text(r["name"]) == key->first;
      for (const auto& s : m->sources)
        reads = reads || "source:" + value_text(s[0]) + "." + value_text(s[1]) == key->first;
      if (!reads) {
        throw DbtError("Compilation Error\n  Unit test '" + name + "' (" + ofp + ") gives rows for " +
                       value_text(input) + ", which model '" + model + "' does not read");
      }
      check_fixture(g, ofp, name);
    }
    if (!member(entry, "expect").is_object()) parse_error(ofp, "expect must be a mapping (unit test '" + name + "')");
    check_fixture(member(entry, "expect"), ofp, name);

    Node n;
    n.resource_type = "unit_test";
    n.package = p.name;
    n.name = name;
    n.ofp = ofp;
    n.path = rel;
    // The model's name is part of the id, so two models may each have a unit test of the same
    // name; the check below refuses a repeat on one model.
    n.uid = "unit_test." + p.name + "." + model + "." + name;
    n.fqn = {p.name};
    for (const auto& f : folders) n.fqn.push_back(f);
    n.fqn.push_back(model);
    n.fqn.push_back(name);
    n.description = value_text(member(entry, "description"));
    n.attached_node = m->uid;
    // it reads what the model reads, and runs before the model
    n.refs = m->refs;
    n.sources = m->sources;
    n.unit_test = entry;
    n.config = member(entry, "config").is_object() ? member(entry, "config") : Value::object();
    if (p.node_index.count(n.uid)) {
      throw DbtError("Compilation Error\n  dbt found two unit tests with the name \"" + name + "\" on model \"" +
                     model + "\".");
    }
    // The position is the size before the push, so the index must be set first. push_back may move
    // the nodes in memory, and a pointer into them is then void; m is looked up anew for each
    // entry and not used past this point.
    p.node_index[n.uid] = p.nodes.size();
    p.nodes.push_back(std::move(n));
  }
}

// The manifest entry, rebuilt key by key from the stored YAML: a missing format is stated as dict,
// and missing rows or a missing fixture appear as null.
Value unit_test_json(const Project& p, const Node& n) {
  Value j = Value::object();
  j["model"] = member(n.unit_test, "model");
  Value given = Value::array();
  for (const auto& g : member(n.unit_test, "given")) {
    given.push_back(Value{{"input", member(g, "input")},
                          {"rows", member(g, "rows")},
                          {"format", value_text(member(g, "format"), "dict")},
                          {"fixture", member(g, "fixture")}});
  }
  j["given"] = given;
  const Value& e = member(n.unit_test, "expect");
  j["expect"] = Value{{"rows", member(e, "rows")},
                      {"format", value_text(member(e, "format"), "dict")},
                      {"fixture", member(e, "fixture")}};
  put_names(j, n.name, "unit_test", n.package, n.path, n.ofp, n.uid, n.fqn);
  j["description"] = n.description;
  j["overrides"] = nullptr;
  // Names the model alone, although the node's refs and sources are copies of what the model
  // reads.
  j["depends_on"] = Value{{"macros", Value::array()}, {"nodes", Value::array({n.attached_node.value_or("")})}};
  j["config"] = Value{{"tags", n.config.contains("tags") ? n.config["tags"] : Value::array()},
                      {"meta", n.config.contains("meta") ? n.config["meta"] : Value::object()},
                      {"enabled", n.config.contains("enabled") ? n.config["enabled"] : Value(true)}};
  j["checksum"] = nullptr;
  j["schema"] = n.schema;
  j["created_at"] = p.started_at;
  j["versions"] = nullptr;
  j["version"] = nullptr;
  return j;
}

// Returns passed as false only when the rows differ; anything that keeps the test from running,
// such as a missing relation or an unknown column, is raised as an error instead. n is changed: it
// receives the compiled SQL and its path.
UnitTestRun run_unit_test(const Project& p, Node& n, Engine& engine) {
  const Node* model = p.find_node(n.attached_node.value_or(""));
  if (!model) compilation_error(n, "the model it tests is not enabled");
  const Value& def = n.unit_test;

  // each input: the relation's columns, and the given rows cast to their types
  std::map<std::string, std::string> inputs;
  auto add_input = [&](const std::string& key, const std::string& label, const std::string& schema,
                       const std::string& ident, const Value& rows) {
    Engine::Columns cols = engine.column_types(schema, ident);
    if (cols.empty()) {
      compilation_error(n, "Not able to get columns for unit test '" + label + "' from relation " +
                               relation_text(p, p.target.database, schema, ident));
    }
    inputs[key] = rows_sql(p, n, cols, rows, "'" + label + "'");
  };
  for (const auto& g : member(def, "given")) {
    // The key is used without a check, because read_unit_tests lets only ref and source inputs
    // through.
    auto key = input_key(member(g, "input"));
    Value rows = fixture_rows(p, n, g);
    if (text::starts_with(key->first, "ref:")) {
      const Node* up = nullptr;
      for (const auto& c : p.nodes) {
        if ((c.resource_type == "model" || c.resource_type == "seed") && c.name == key->second) up = &c;
      }
      if (!up) compilation_error(n, "depends on a node named '" + key->second + "' which was not found");
      // The relation is found by schema and alias, since a node's name need not be that of its
      // relation.
      add_input(key->first, key->second, up->schema, up->alias, rows);
    } else {
      auto s = source_argument(member(g, "input"));
      const Source* src = p.find_source("source." + p.name + "." + s->first + "." + s->second);
      if (!src)
        compilation_error(n, "depends on a source named '" + s->first + "." + s->second + "' which was not found");
      add_input(key->first, key->second, src->schema, src->identifier, rows);
    }
  }
  // a seed that no given names is read from its own file, as dbt does
  for (const auto& r : model->refs) {
    std::string name = value_text(r["name"]);
    // Given rows take precedence over the seed's file. A ref that is neither given nor a seed of
    // the project gets no entry in inputs.
    if (inputs.count("ref:" + name)) continue;
    const Node* seed = p.find_node("seed." + p.name + "." + name);
    if (!seed) continue;
    Value rows = csv_rows(qel::files::read_text(paths::join(p.dir, seed->ofp)));
    add_input("ref:" + name, name, seed->schema, seed->alias, rows);
  }

  std::string model_sql;
  try {
    // The SQL goes into a from ( ... ) below, where a closing semicolon would be a syntax error.
    model_sql = strip_semicolons(compile_with_fixtures(p, *model, inputs));
  } catch (const JinjaError& e) {
    compilation_error(n, e.what());
  }

  // the expected columns: those the expected rows name, in the model's types
  Engine::Columns model_cols = engine.query_column_types(model_sql);
  const Value& expect = member(def, "expect");
  Value expected_rows = fixture_rows(p, n, expect);
  // Collects the columns over all expected rows, in the order first seen. valid_emails names id
  // and is_valid, so the model's email column is not compared at all. A column that only some rows
  // name is compared in every row, as null where it is left out.
  std::vector<std::string> named;
  for (const auto& row : expected_rows) {
    for (auto it = row.begin(); it != row.end(); ++it) {
      std::string k = text::ascii_lower(it.key());
      if (std::find(named.begin(), named.end(), k) == named.end()) named.push_back(k);
    }
  }
  Engine::Columns expected_cols;
  for (const auto& k : named) {
    auto it = std::find_if(model_cols.begin(), model_cols.end(),
                           [&](const auto& c) { return text::ascii_lower(c.first) == k; });
    if (it == model_cols.end()) {
      compilation_error(
          n, "Invalid column name: '" + k +
                 "' in unit test fixture for expected output.\n  Accepted columns for expected output are: " +
                 column_list(model_cols));
    }
    expected_cols.push_back(*it);
  }
  // Without expected rows there are no names to go by, so all the model's columns are taken and
  // the test passes if the model returns no rows.
  if (named.empty()) expected_cols = model_cols;
  std::string expected_sql = rows_sql(p, n, expected_cols, expected_rows, "expected output");

  std::vector<std::string> quoted;
  for (const auto& c : expected_cols) quoted.push_back(qel::duck::quote_ident(c.first));
  std::string list = text::join(quoted, ", ");
  // Both halves select the same columns in the same order and add a tag in last place, which the
  // loop over the result relies on. union all keeps duplicate rows, so their number counts in the
  // comparison.
  std::string sql = "-- Build actual result given inputs\nwith dbt_internal_unit_test_actual as (\n  select\n    " +
                    list + ", 'actual' as \"actual_or_expected\"\n  from (\n    " + model_sql +
                    "\n  ) _dbt_internal_unit_test_actual\n),\n-- Build expected "
                    "result\ndbt_internal_unit_test_expected as (\n  select\n    " +
                    list + ", 'expected' as \"actual_or_expected\"\n  from (\n    " + expected_sql +
                    "\n  ) _dbt_internal_unit_test_expected\n)\n-- Union actual and expected results\nselect * from "
                    "dbt_internal_unit_test_actual\n"
                    "union all\nselect * from dbt_internal_unit_test_expected\n";
  // Beside the model's own compiled file, in a folder named after the model: the properties file's
  // name stays free for the file or folder of the other nodes it defines.
  std::string compiled_rel = paths::join(paths::dirname(model->ofp), model->name, n.name + ".sql");
  // Set before the query runs, so that they are there even if the engine rejects the SQL.
  n.compiled_code = sql;
  n.compiled_path = paths::join(p.target_path, "compiled", n.package, compiled_rel);
  try {
    write_target_file(p, paths::join("compiled", n.package, compiled_rel), sql);
  } catch (const std::exception&) {
    // the compiled file is a by-product: one that cannot be written fails no test
  }

  Rows r = engine.run(sql);
  std::vector<std::vector<std::string>> actual, expected;
  // The last cell is the tag; it decides which list the row joins and is left out of the cells.
  for (const auto& row : r.rows) {
    std::vector<std::string> cells;
    for (std::size_t i = 0; i + 1 < row.size(); ++i) cells.push_back(cell_text(row[i]));
    (value_text(row.back()) == "actual" ? actual : expected).push_back(cells);
  }
  // Takes its argument by value, so actual and expected keep the query's order for the difference
  // below. Rows are sorted, not reduced to a set: two equal rows do not match one.
  auto sorted = [](std::vector<std::vector<std::string>> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  UnitTestRun out;
  out.passed = sorted(actual) == sorted(expected);
  if (!out.passed) {
    std::vector<std::string> names;
    for (const auto& c : expected_cols) names.push_back(c.first);
    out.message = "\n\nactual differs from expected:\n\n" + rows_difference(names, expected, actual) + "\n";
  }
  return out;
}

// Lists the expected rows in their order, marked --- if missing and → if changed, then the actual
// rows left over, marked +++. Rows on both sides must have as many cells as columns, because cells
// are compared by position.
std::string rows_difference(const std::vector<std::string>& columns,
                            const std::vector<std::vector<std::string>>& expected,
                            const std::vector<std::vector<std::string>>& actual) {
  struct Line {
    std::string action;
    std::vector<std::string> cells;
    bool change = false;
  };
  // Marks an actual row as taken, so that duplicates pair off one for one.
  std::vector<bool> used(actual.size(), false);
  std::vector<int> match(expected.size(), -1);
  for (std::size_t e = 0; e < expected.size(); ++e) {
    for (std::size_t a = 0; a < actual.size(); ++a) {
      if (!used[a] && actual[a] == expected[e]) {
        used[a] = true;
        match[e] = static_cast<int>(a);
        break;
      }
    }
  }
  // an expected row left over pairs with a left-over actual row of the same first cell
  std::vector<int> pair(expected.size(), -1);
  // A pass of its own, after all equal rows are taken. With expected (1,a) and (1,b) and actual
  // (1,b), a single pass would pair (1,a) with that row and report (1,b) as missing; here (1,b)
  // matches and (1,a) is the one missing.
  for (std::size_t e = 0; e < expected.size(); ++e) {
    if (match[e] >= 0 || expected[e].empty()) continue;
    for (std::size_t a = 0; a < actual.size(); ++a) {
      if (!used[a] && !actual[a].empty() && actual[a][0] == expected[e][0]) {
        used[a] = true;
        pair[e] = static_cast<int>(a);
        break;
      }
    }
  }
  std::vector<Line> body;
  for (std::size_t e = 0; e < expected.size(); ++e) {
    if (match[e] >= 0) {
      body.push_back({"", expected[e], false});
    } else if (pair[e] >= 0) {
      Line l{"→", {}, true};
      const auto& a = actual[static_cast<std::size_t>(pair[e])];
      for (std::size_t c = 0; c < expected[e].size(); ++c) {
        l.cells.push_back(expected[e][c] == a[c] ? a[c] : expected[e][c] + "→" + a[c]);
      }
      body.push_back(l);
    } else {
      body.push_back({"---", expected[e], true});
    }
  }
  for (std::size_t a = 0; a < actual.size(); ++a) {
    if (!used[a]) body.push_back({"+++", actual[a], true});
  }
  // unchanged rows show only next to a change; a run of the others is one "..." row
  std::vector<Line> lines{{"@@", columns, false}};
  // For doubled_amounts the body is id 2 and 3 unchanged, 4 missing, 5 changed and 1 extra. Id 3
  // shows because it touches id 4; id 2 has only unchanged rows beside it and becomes the "..."
  // row. The tests on i keep the first and last row from looking past the ends.
  for (std::size_t i = 0; i < body.size(); ++i) {
    bool near = body[i].change || (i > 0 && body[i - 1].change) || (i + 1 < body.size() && body[i + 1].change);
    if (near) {
      lines.push_back(body[i]);
    } else if (lines.back().action != "...") {
      lines.push_back({"...", std::vector<std::string>(columns.size(), "..."), false});
    }
  }
  // One width more than there are columns, for the marks in front. Lengths count characters, not
  // bytes, so "→" takes one place and lines up with "---".
  std::vector<std::size_t> width(columns.size() + 1, 0);
  for (const auto& l : lines) {
    width[0] = std::max(width[0], text::length(l.action));
    for (std::size_t c = 0; c < l.cells.size(); ++c) width[c + 1] = std::max(width[c + 1], text::length(l.cells[c]));
  }
  std::vector<std::string> out;
  for (const auto& l : lines) {
    std::vector<std::string> cells{l.action};
    cells.insert(cells.end(), l.cells.begin(), l.cells.end());
    std::string s;
    for (std::size_t c = 0; c < cells.size(); ++c) {
      // The last cell is not padded, so lines carry no trailing blanks.
      bool last = c + 1 == cells.size();
      s += last ? cells[c] : text::ljust(cells[c], width[c]) + ",";
    }
    out.push_back(s);
  }
  return text::join(out, "\n");
}

}  // namespace dbt_standin
