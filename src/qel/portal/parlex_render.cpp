/*
 * Turns loosely typed arguments into dbt text: a Jinja config block for a model, and property YAML
 * for sources and models. The config path checks its arguments in a fixed order, so the first
 * broken rule decides the message, and then writes the keys in a fixed order through the quoting
 * helpers. The YAML path builds an ordered document, with a detail level deciding which
 * descriptions, tests and columns go in, and dumps it at the end. Bad choices are refused with
 * ChatError 400, while arguments of the wrong shape raise std::invalid_argument. Nothing is
 * written to disk here; each renderer returns its text.
 */
#include "qel/portal/parlex_render.hpp"

#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "qel/core/regex.hpp"
#include "qel/core/text.hpp"
#include "qel/core/yaml.hpp"
#include "qel/portal/chat_common.hpp"
#include "qel/utils/file_formats.hpp"

namespace qel::portal::parlex {

using chat_common::ChatError;

// Names beginning with "f_" are the ones that may carry a target; render_model_config tests that
// prefix, so a new federated name has to keep it.
const std::set<std::string> MATERIALIZATIONS = {"view",    "table",         "incremental", "ephemeral",
                                                "f_table", "f_incremental", "f_snapshot"};
// The spelling "delete_insert" is absent on purpose: render_model_config turns it into
// "delete+insert" before looking here.
const std::set<std::string> INCREMENTAL_STRATEGIES = {"merge", "append", "delete+insert"};

namespace {

// ------------------------------------------------------------------ config block values

// A text as a single-quoted Jinja string whose own quotes and backslashes are escaped.
std::string quoted(const std::string& text) {
  // The text it's comes out as 'it\'s'. Other characters, line breaks and non-ASCII ones included,
  // are copied unchanged.
  std::string out = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// A text as a single-quoted Jinja string in pure ASCII: JSON's escapes (which Jinja reads the
// same way), with characters beyond the basic plane as one \U escape rather than a surrogate pair.
std::string ascii_quoted(const std::string& text) {
  // Works on the JSON form and skips its outer double quotes, so the loop sees only the escaped
  // body.
  const std::string json = json_text(Value(text));  // "...", never throws
  std::string out = "'";
  const auto hex4 = [&](std::size_t at) -> long {
    if (at + 6 > json.size() - 1 || json[at] != '\\' || json[at + 1] != 'u') return -1;
    return std::stol(json.substr(at + 2, 4), nullptr, 16);
  };
  for (std::size_t i = 1; i + 1 < json.size(); ++i) {
    const char c = json[i];
    // The delimiter changes from double to single quotes, so a single quote now needs a backslash
    // and an escaped double quote loses its own.
    if (c == '\'') {
      out += "\\'";
    } else if (c != '\\') {
      out += c;
    } else if (json[i + 1] == '"') {
      out += '"';
      ++i;
    } else if (json[i + 1] == 'u') {
      const long high = hex4(i);
      // A second escape is looked for only after a high surrogate (D800 to DBFF), and the two are
      // joined only if it is a low one (DC00 to DFFF).
      const long low = high >= 0xD800 && high <= 0xDBFF ? hex4(i + 6) : -1;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // For D83D DE00, 0x3D shifted by ten bits is 0xF400 and the low part is 0x200; with
        // 0x10000 that makes 0x1F600, written \U0001f600.
        out += fmt::format("\\U{:08x}", 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00));
        // A pair takes twelve characters and a single escape six; each step is one less because
        // the loop adds the last.
        i += 11;
      } else {
        out += json.substr(i, 6);
        i += 5;
      }
    } else {
      // Other escapes are copied as a pair. Taking the backslash alone would let the second half
      // of an escaped backslash be read as the start of a new escape.
      out += json.substr(i, 2);
      ++i;
    }
  }
  return out + "'";
}

// A list or mapping as a Jinja literal with JSON's spacing: texts single-quoted, null as none.
std::string jinja_literal(const Value& v) {
  // Recurses through lists and mappings, so {"a": [null, true]} becomes {'a': [none, true]}. Plain
  // numbers fall through to their JSON form at the end.
  if (v.is_null()) return "none";
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    // Exact numbers keep their JSON form (a bare integer, a decimal's quoted text).
    if (text::starts_with(s, BIG_INTEGER_MARK)) return json_text(v);
    return ascii_quoted(text::starts_with(s, EXACT_DECIMAL_MARK) ? text_form(v) : s);
  }
  if (v.is_array()) {
    std::vector<std::string> items;
    for (const auto& item : v) items.push_back(jinja_literal(item));
    return "[" + text::join(items, ", ") + "]";
  }
  if (v.is_object()) {
    std::vector<std::string> items;
    for (const auto& [key, item] : v.items()) items.push_back(ascii_quoted(key) + ": " + jinja_literal(item));
    return "{" + text::join(items, ", ") + "}";
  }
  return json_text(v);
}

// Empty for a rendered key: missing, null, "", [] or {} (false and 0 are values).
bool blank(const Value& v) {
  // add uses this test to leave a key out, so a false value is still written, as in
  // persist_docs=false.
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
         ((v.is_array() || v.is_object()) && v.empty());
}

// The order here is the order in the config block. Keys outside this list are not written, apart
// from "materialized", which comes first, and "enabled", which comes last.
const std::vector<std::string> RENDERED_KEYS = {"unique_key",
                                                "incremental_strategy",
                                                "watermark_column",
                                                "target",
                                                "format",
                                                "alias",
                                                "schema",
                                                "database",
                                                "tags",
                                                "meta",
                                                "pre_hook",
                                                "post_hook",
                                                "grants",
                                                "persist_docs"};

// The names come out in the set's own order, so the message reads the same every time.
std::string sorted_list(const std::set<std::string>& names) {
  Value list = Value::array();
  for (const auto& n : names) list.push_back(n);
  return repr_text(list);
}

}  // namespace

// Runs all checks before it builds any line, so a refused request yields no partial block.
std::string render_model_config(const Value& args) {
  if (!args.is_object()) throw std::invalid_argument("render_model_config takes a mapping of arguments");
  const auto arg = [&](const char* key) -> const Value& { return member(args, key); };
  const auto given = [&](const char* key) { return !is_empty(arg(key)); };

  // 1. The materialization, trimmed, case kept.
  const Value& raw_mat = arg("materialized");
  // " table " is accepted as "table", but "Table" is refused because case counts. A missing value
  // becomes an empty text, which is not in the set and gets the same refusal.
  const std::string mat = is_empty(raw_mat) ? "" : text::strip(value_text(raw_mat));
  if (!MATERIALIZATIONS.count(mat))
    throw ChatError(400, "materialized must be one of " + sorted_list(MATERIALIZATIONS) +
                             " — f_table/f_incremental are QEL's federated materializations");
  // 2. A target only on federated models.
  if (given("target") && !text::starts_with(mat, "f_"))
    throw ChatError(400,
                    "config(target=...) is refused on standard materializations (dbt would silently ignore it) — "
                    "declare f_table or f_incremental to land a model on another output");
  // 3. The strategy, whatever the materialization.
  std::optional<std::string> strategy;
  // The strategy is checked even when the materialization makes no use of it, so a wrong name does
  // not slip into the block unnoticed.
  if (given("incremental_strategy")) {
    const std::string text = value_text(arg("incremental_strategy"));
    const std::string normal = text == "delete_insert" ? "delete+insert" : text;
    // These two are singled out before the general check so that the user learns there is no
    // equivalent, and not merely that the name is unknown. The message quotes the text as it was
    // given.
    if (normal == "insert_overwrite" || normal == "microbatch")
      throw ChatError(400, "incremental_strategy '" + text +
                               "' is not supported by f_incremental (append, merge, delete+insert) — no equivalent — "
                               "f_incremental supports merge, append and delete+insert");
    if (!INCREMENTAL_STRATEGIES.count(normal))
      throw ChatError(400, "incremental_strategy must be one of " + sorted_list(INCREMENTAL_STRATEGIES));
    strategy = normal;
  }
  // 4, 5. A format only with a target, and only one the file formats know.
  if (given("format")) {
    if (!given("target"))
      throw ChatError(400, "format= applies to bucket targets — pair it with target='<bucket output>'");
    const std::string fmt_text = value_text(arg("format"));
    // An empty canonical name is how the file formats report one they do not know.
    if (utils::file_formats::canonical(fmt_text).empty())
      throw ChatError(400, utils::file_formats::refusal_message(fmt_text, "bucket write", "the model config"));
  }

  std::vector<std::string> lines = {"    materialized=" + quoted(mat)};
  // Writes one key in one of three forms: a bare boolean, a Jinja literal, or quoted text, which
  // is also what a top-level number becomes. Text on its own keeps its non-ASCII characters, while
  // text inside a list or mapping is escaped to ASCII.
  const auto add = [&](const std::string& key, const Value& v) {
    if (blank(v)) return;
    std::string rendered;
    if (v.is_boolean()) {
      rendered = v.get<bool>() ? "true" : "false";
    } else if (v.is_array() || v.is_object()) {
      rendered = jinja_literal(v);
    } else {
      rendered = quoted(value_text(v));
    }
    lines.push_back("    " + key + "=" + rendered);
  };
  for (const auto& key : RENDERED_KEYS) {
    // The alias delete_insert is written as the strategy dbt and the executor know.
    add(key, key == "incremental_strategy" && strategy ? Value(*strategy) : arg(key.c_str()));
  }
  const Value& enabled = arg("enabled");
  // Only a real boolean false is written. True is dbt's default and is left out, as is any value
  // that is not a boolean.
  if (enabled.is_boolean() && !enabled.get<bool>()) add("enabled", false);
  // The lines are joined with commas, so the last one has none: a model with only a
  // materialization gives a block with a single line between the brackets.
  return "{{ config(\n" + text::join(lines, ",\n") + "\n) }}";
}

// ------------------------------------------------------------------ property YAML

namespace {

// Four outcomes follow from the level: "minimal" gives neither descriptions nor columns,
// "documented" gives both, "tested" adds the tests, and any other text lists columns by name only.
std::string level_of(const Value& spec) {
  const Value& d = member(spec, "detail");
  return is_empty(d) ? "documented" : value_text(d);
}
bool describes(const std::string& level) { return level == "documented" || level == "tested"; }
bool lists_columns(const std::string& level) { return level != "minimal"; }

// Null is let through, so callers have to test for it before walking the result; a text or mapping
// in place of a list raises.
const Value& list_of(const Value& spec, const char* key) {
  const Value& v = member(spec, key);
  if (!v.is_null() && !v.is_array()) throw std::invalid_argument(std::string("'") + key + "' must be a list");
  return v;
}

// Hands the value back so that a check can stand inside an expression; `what` only names it in the
// message.
const Value& mapping(const Value& v, const char* what) {
  if (!v.is_object()) throw std::invalid_argument(std::string(what) + " must be a mapping");
  return v;
}

// For the connection "wh" this builds {meta: {connection: "wh"}}, the same shape for a source and
// for a table.
Value connection_config(const Value& connection) {
  Value meta = Value::object();
  meta["connection"] = connection;
  Value config = Value::object();
  config["meta"] = std::move(meta);
  return config;
}

// One column entry of a property file at a detail level ("minimal", "documented", "tested" or
// any other text).
Value _yml_column(const Value& col, const std::string& detail) {
  // The input key "tests" is written as "data_tests", and a column without tests gets no such key
  // instead of an empty one.
  Value entry = Value::object();
  entry["name"] = member(col, "name");
  if (describes(detail) && !is_empty(member(col, "description"))) entry["description"] = member(col, "description");
  if (detail == "tested" && !is_empty(member(col, "tests"))) entry["data_tests"] = member(col, "tests");
  return entry;
}

// The columns of a table or model, when the level lists them and there is at least one.
void add_columns(Value& entry, const Value& spec, const std::string& level) {
  // The list is fetched before the level is looked at, so a malformed "columns" raises even at
  // "minimal", where it would not be written.
  const Value& cols = list_of(spec, "columns");
  if (!lists_columns(level) || cols.is_null() || cols.empty()) return;
  Value out = Value::array();
  for (const auto& col : cols) out.push_back(_yml_column(mapping(col, "a column"), level));
  entry["columns"] = std::move(out);
}

// Holds no anchors because it is used with fullmatch. It is compiled once, on first use.
const Regex& plain_identifier() {
  static const Regex re(R"([A-Za-z_][A-Za-z0-9_$#]*)");
  return re;
}

}  // namespace

// Goes through sources, then their tables, then columns, and adds keys in the order they should
// appear in the YAML. One bad entry refuses the whole document.
std::string render_sources_yml(const Value& spec) {
  mapping(spec, "the sources description");
  const std::string level = level_of(spec);
  Value sources = Value::array();
  const Value& specs = list_of(spec, "sources");
  if (specs.is_array()) {
    for (const auto& src_ref : specs) {
      const Value& src = mapping(src_ref, "a source");
      const Value& connection = member(src, "connection");
      // The connection is demanded before anything of the source is built, at every detail level;
      // a connection on the tables does not replace it.
      if (is_empty(connection))
        throw ChatError(400, "source '" + value_text(member(src, "name"), "None") +
                                 "' is missing its connection — meta.connection goes on EVERY source, one rule, "
                                 "no exceptions (name a real profiles.yml output)");
      Value entry = Value::object();
      entry["name"] = member(src, "name");
      entry["config"] = connection_config(connection);
      for (const char* key : {"database", "schema"})
        if (!is_empty(member(src, key))) entry[key] = member(src, key);
      if (describes(level) && !is_empty(member(src, "description"))) entry["description"] = member(src, "description");
      // "tables" is written even when the source lists none, so it appears as an empty list,
      // unlike "columns", which is left out.
      Value tables = Value::array();
      const Value& tspecs = list_of(src, "tables");
      if (tspecs.is_array()) {
        for (const auto& t_ref : tspecs) {
          const Value& t = mapping(t_ref, "a table");
          Value table = Value::object();
          table["name"] = member(t, "name");
          if (!is_empty(member(t, "identifier"))) table["identifier"] = member(t, "identifier");
          const Value& name = member(t, "name");
          // A name such as "order lines" or "2024_sales" does not match and gets quoting on its
          // identifier. A missing name counts as empty text and does not match either. The test
          // reads "name", even when a separate "identifier" is given.
          if (!plain_identifier().fullmatch(is_empty(name) ? "" : value_text(name)))
            table["quoting"] = Value{{"identifier", true}};
          // A table's connection is optional and is written in addition to the one on its source.
          if (!is_empty(member(t, "connection"))) table["config"] = connection_config(member(t, "connection"));
          if (describes(level) && !is_empty(member(t, "description"))) table["description"] = member(t, "description");
          add_columns(table, t, level);
          tables.push_back(std::move(table));
        }
      }
      entry["tables"] = std::move(tables);
      sources.push_back(std::move(entry));
    }
  }
  // A missing, null or empty list all end here, so no document without sources is returned.
  if (sources.empty()) throw ChatError(400, "no sources given");
  Value doc = Value::object();
  doc["version"] = 2;
  doc["sources"] = std::move(sources);
  return dump_yaml(doc);
}

// Follows the same pattern as the sources, but asks for no connection, and at "tested" a model
// carries tests of its own besides those of its columns.
std::string render_models_yml(const Value& spec) {
  mapping(spec, "the models description");
  const std::string level = level_of(spec);
  Value models = Value::array();
  const Value& specs = list_of(spec, "models");
  if (specs.is_array()) {
    for (const auto& m_ref : specs) {
      const Value& m = mapping(m_ref, "a model");
      Value entry = Value::object();
      entry["name"] = member(m, "name");
      if (describes(level) && !is_empty(member(m, "description"))) entry["description"] = member(m, "description");
      if (level == "tested" && !is_empty(member(m, "tests"))) entry["data_tests"] = member(m, "tests");
      add_columns(entry, m, level);
      models.push_back(std::move(entry));
    }
  }
  // Checked after the loop, so one test covers a missing, a null and an empty list.
  if (models.empty()) throw ChatError(400, "no models given");
  Value doc = Value::object();
  doc["version"] = 2;
  doc["models"] = std::move(models);
  return dump_yaml(doc);
}

}  // namespace qel::portal::parlex
