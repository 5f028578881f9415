// What the assistant's live query may call and read, by allowlist: whatever qel does not know is
// refused in one line, naming it. The query's own reading decides what it calls (DuckDB's parser,
// SQLite's authorizer, a PostgreSQL server's catalog); a function passes only when it is a
// built-in that computes on its arguments, a relation only when the project knows it clean
// (chat_taint.cpp) or it is a catalog that lists names and columns alone.
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qel/core/text.hpp"
#include "qel/core/threads.hpp"
#include "qel/core/value.hpp"
#include "qel/federation/dialects.hpp"
#include "qel/portal/chat.hpp"
#include "qel/portal/chat_common.hpp"
#include "qel/portal/chat_detail.hpp"
#include "qel/utils/live.hpp"
#include "qel/utils/taint.hpp"

namespace qel::portal::chat::detail {

namespace {

namespace hw = federation::haulwright;
using chat_common::ChatError;

std::atomic<int> allowlist_off{0};

// A set of names read from one text of names separated by blanks.
std::set<std::string, std::less<>> names_of(std::string_view words) {
  std::set<std::string, std::less<>> out;
  for (const std::string& w : text::split(std::string(words), " "))
    if (!w.empty()) out.insert(w);
  return out;
}

// DuckDB's built-in scalar, aggregate and window functions that compute on their arguments (and
// the clock, the time zone or a random source) alone, and its operators. Left out: what reads the
// catalog, the settings, the session or a variable (current_setting, getvariable, duckdb_*, pg_*
// but pg_typeof, has_*_privilege), what reads or runs SQL given as text (query, json_execute_
// serialized_sql, json_deserialize_sql, sql_auto_complete), what moves a sequence or writes
// (nextval, setseed, write_log), and what extensions bring.
const std::set<std::string, std::less<>>& DUCKDB_FUNCTIONS() {
  static const std::set<std::string, std::less<>> names = names_of(
      "abs grouping grouping_id acos acosh add age aggregate any_value apply approx_count_distinct approx_quantile "
      "approx_top_k "
      "arbitrary arg_max arg_max_null arg_min arg_min_null argmax argmin array_agg array_aggr "
      "array_aggregate array_append array_apply array_cat array_concat array_contains "
      "array_cosine_distance array_cosine_similarity array_cross_product array_distance array_distinct "
      "array_dot_product array_extract array_filter array_grade_up array_has array_has_all array_has_any "
      "array_indexof array_inner_product array_intersect array_length array_negative_dot_product "
      "array_negative_inner_product array_pop_back array_pop_front array_position array_prepend "
      "array_push_back array_push_front array_reduce array_resize array_reverse array_reverse_sort "
      "array_select array_slice array_sort array_to_json array_to_string array_to_string_comma_default "
      "array_transform array_unique array_value array_where array_zip ascii asin asinh atan atan2 atanh "
      "avg bar base64 bin bit_and bit_count bit_length bit_or bit_position bit_xor bitstring bitstring_agg "
      "bool_and bool_or cardinality cbrt ceil ceiling century char_length character_length chr concat "
      "concat_ws contains corr cos cosh cot count count_if count_star countif covar_pop covar_samp "
      "cume_dist current_date current_localtime current_localtimestamp damerau_levenshtein date_add "
      "date_diff date_part date_sub date_trunc datediff datepart datesub datetrunc day dayname dayofmonth "
      "dayofweek dayofyear decade decode degrees dense_rank divide editdist3 element_at encode ends_with "
      "entropy enum_code enum_first enum_last enum_range enum_range_boundary epoch epoch_ms epoch_ns "
      "epoch_us era even exp factorial favg fdiv fill filter first first_value flatten floor fmod format "
      "formatReadableDecimalSize formatReadableSize format_bytes from_base64 from_binary from_hex "
      "from_json from_json_strict fsum gamma gcd gen_random_uuid generate_series generate_subscripts "
      "geomean geometric_mean get_bit get_current_time get_current_timestamp grade_up greatest "
      "greatest_common_divisor group_concat hamming hash hex histogram histogram_exact hour ilike_escape "
      "instr isfinite isinf isnan isodow isoyear jaccard jaro_similarity jaro_winkler_similarity json "
      "json_array json_array_length json_contains json_exists json_extract json_extract_path "
      "json_extract_path_text json_extract_string json_group_array json_group_object json_group_structure "
      "json_keys json_merge_patch json_object json_pretty json_quote json_structure json_transform "
      "json_transform_strict json_type json_valid json_value julian kahan_sum kurtosis kurtosis_pop lag "
      "last last_day last_value lcase lcm lead least least_common_multiple left left_grapheme len length "
      "length_grapheme levenshtein lgamma like_escape list list_aggr list_aggregate list_any_value "
      "list_append list_apply list_approx_count_distinct list_avg list_bit_and list_bit_or list_bit_xor "
      "list_bool_and list_bool_or list_cat list_concat list_contains list_cosine_distance "
      "list_cosine_similarity list_count list_distance list_distinct list_dot_product list_element "
      "list_entropy list_extract list_filter list_first list_grade_up list_has list_has_all list_has_any "
      "list_histogram list_indexof list_inner_product list_intersect list_kurtosis list_kurtosis_pop "
      "list_last list_mad list_max list_median list_min list_mode list_negative_dot_product "
      "list_negative_inner_product list_pack list_position list_prepend list_product list_reduce "
      "list_resize list_reverse list_reverse_sort list_select list_sem list_skewness list_slice list_sort "
      "list_stddev_pop list_stddev_samp list_string_agg list_sum list_transform list_unique list_value "
      "list_var_pop list_var_samp list_where list_zip listagg ln log log10 log2 lower lpad ltrim mad "
      "make_date make_time make_timestamp make_timestamp_ms make_timestamp_ns make_timestamptz map "
      "map_concat map_contains map_contains_entry map_contains_value map_entries map_extract "
      "map_extract_value map_from_entries map_keys map_values max max_by md5 md5_number md5_number_lower "
      "md5_number_upper mean median microsecond millennium millisecond min min_by minute mismatches mod "
      "mode month monthname multiply nanosecond nextafter nfc_normalize normalized_interval "
      "not_ilike_escape not_like_escape now nth_value ntile nullif octet_length ord parse_dirname "
      "parse_dirpath parse_filename parse_path percent_rank pg_typeof pi position pow power prefix printf "
      "product quantile quantile_cont quantile_disc quarter radians random range rank rank_dense reduce "
      "regexp_escape regexp_extract regexp_extract_all regexp_full_match regexp_matches regexp_replace "
      "regexp_split_to_array regexp_split_to_table regr_avgx regr_avgy regr_count regr_intercept regr_r2 "
      "regr_slope regr_sxx regr_sxy regr_syy repeat replace reservoir_quantile reverse right "
      "right_grapheme round round_even roundbankers row row_number row_to_json rpad rtrim second sem "
      "set_bit sha1 sha256 sign signbit sin sinh skewness split split_part sqrt starts_with stddev "
      "stddev_pop stddev_samp str_split str_split_regex strftime string_agg string_split "
      "string_split_regex string_to_array strip_accents strlen strpos strptime struct_concat "
      "struct_contains struct_extract struct_extract_at struct_has struct_indexof struct_insert "
      "struct_pack struct_position struct_update substr substring substring_grapheme subtract suffix sum "
      "sum_no_overflow sumkahan tan tanh time_bucket timezone timezone_hour timezone_minute to_base "
      "to_base64 to_binary to_centuries to_days to_decades to_hex to_hours to_json to_microseconds "
      "to_millennia to_milliseconds to_minutes to_months to_quarters to_seconds to_timestamp to_weeks "
      "to_years today transaction_timestamp translate trim trunc try_strptime typeof ucase unbin unhex "
      "unicode union_extract union_tag union_value unpivot_list upper url_decode url_encode uuid "
      "uuid_extract_timestamp uuid_extract_version uuidv4 uuidv7 var_pop var_samp variance wavg week "
      "weekday weekofyear weighted_avg xor year yearweek "
      // operators
      "! !__postfix !~~ !~~* % & && * ** + - -> ->> / // <-> << <=> <@ >> @ @> ^ ^@ | || ~ ~~ ~~* ~~~");
  return names;
}

// DuckDB's table functions that compute rows from their arguments alone (no file, no catalog, no
// SQL text).
const std::set<std::string, std::less<>>& DUCKDB_TABLE_FUNCTIONS() {
  static const std::set<std::string, std::less<>> names =
      names_of("range generate_series unnest repeat repeat_row json_each json_tree");
  return names;
}

// SQLite's built-in functions (its core, date, math, JSON and window functions), by the names its
// authorizer is told. Left out: what tells of the connection or the library (changes,
// last_insert_rowid, total_changes, sqlite_*), load_extension and fts3_tokenizer.
const std::set<std::string, std::less<>>& SQLITE_FUNCTIONS() {
  static const std::set<std::string, std::less<>> names = names_of(
      "abs char coalesce concat concat_ws format glob hex if ifnull iif instr length like likelihood likely "
      "lower ltrim max min nullif octet_length printf quote random randomblob replace round rtrim sign soundex "
      "substr substring trim typeof unhex unicode unistr unlikely upper zeroblob "
      "date time datetime julianday strftime unixepoch timediff "
      "avg count group_concat string_agg sum total median percentile percentile_cont percentile_disc "
      "row_number rank dense_rank percent_rank cume_dist ntile lag lead first_value last_value nth_value "
      "acos acosh asin asinh atan atan2 atanh ceil ceiling cos cosh degrees exp floor ln log log10 log2 mod pi "
      "pow power radians sin sinh sqrt tan tanh trunc "
      "json json_array json_array_length json_error_position json_extract json_insert json_object json_patch "
      "json_pretty json_quote json_remove json_replace json_set json_type json_valid json_group_array "
      "json_group_object jsonb jsonb_array jsonb_extract jsonb_insert jsonb_object jsonb_patch jsonb_remove "
      "jsonb_replace jsonb_set jsonb_group_array jsonb_group_object -> ->>");
  return names;
}

// SQLite's table-valued functions that compute rows from their arguments alone.
const std::set<std::string, std::less<>>& SQLITE_TABLE_FUNCTIONS() {
  static const std::set<std::string, std::less<>> names = names_of("json_each json_tree");
  return names;
}

// PostgreSQL's pg_catalog functions that are not immutable but only compute on their arguments
// and the clock, the session's time zone and locale, a type's output or a random source: the
// catalog's volatility alone would refuse them.
const std::set<std::string, std::less<>>& ALWAYS_READ_FUNCTIONS() {
  static const std::set<std::string, std::less<>> names = names_of(
      "now statement_timestamp transaction_timestamp clock_timestamp timeofday random random_normal "
      "gen_random_uuid to_char to_date to_timestamp to_number date_trunc date_part extract age date_add "
      "date_subtract date_bin timezone make_timestamptz isfinite concat concat_ws format array_to_string "
      "to_json to_jsonb row_to_json array_to_json json_build_object json_build_array jsonb_build_object "
      "jsonb_build_array json_object jsonb_object json_agg jsonb_agg json_object_agg jsonb_object_agg "
      "json_populate_record json_populate_recordset jsonb_populate_record jsonb_populate_recordset "
      "json_to_record json_to_recordset jsonb_to_record jsonb_to_recordset pg_typeof generate_series "
      "string_agg array_agg quote_literal quote_nullable text date timestamptz timestamp time timetz "
      "interval numeric float8 float4 int8 int4 int2 bool varchar bpchar overlaps");
  return names;
}

[[noreturn]] void refuse_function(const std::string& name, const std::string& why) {
  throw ChatError(400, "run_sql refuses " + name + "() — " + why);
}

// Whether `name` of `schema` is the catalog relation `catalog` or `schema`.`relation`.
bool is(const RelationRef& r, std::string_view schema, std::string_view name) {
  return text::ascii_lower(r.name) == name && (r.schema.empty() || text::ascii_lower(r.schema) == schema);
}

}  // namespace

bool allowlist_on() { return allowlist_off.load() == 0; }

ScopedAllowlistOff::ScopedAllowlistOff() { ++allowlist_off; }
ScopedAllowlistOff::~ScopedAllowlistOff() { --allowlist_off; }

void refuse_unlisted_functions(const std::string& kind, const QueryReads& reads) {
  const bool duck = kind == "duckdb";
  if (!duck && kind != "sqlite") return;
  const auto& scalar = duck ? DUCKDB_FUNCTIONS() : SQLITE_FUNCTIONS();
  const auto& table = duck ? DUCKDB_TABLE_FUNCTIONS() : SQLITE_TABLE_FUNCTIONS();
  const std::string engine = duck ? "DuckDB" : "SQLite";
  for (const RelationRef& r : reads.relations)
    if (r.function && !r.expanded && table.count(text::ascii_lower(r.name)) == 0 && !listed_catalog(kind, r))
      refuse_function(r.name, "run_sql reads from no table function of " + engine +
                                  " but those that compute rows from their arguments (range, generate_series, "
                                  "unnest, json_each, ...)");
  for (const std::string& f : reads.functions)
    if (scalar.count(f) == 0 && table.count(f) == 0)
      refuse_function(
          f, "it is no built-in of " + engine + " that computes on its arguments alone, which is all run_sql calls");
}

bool listed_catalog(const std::string& kind, const RelationRef& r) {
  const std::string name = text::ascii_lower(r.name);
  if (r.function) return kind == "sqlite" && name == "pragma_table_info";
  if (text::ascii_lower(r.schema) == "information_schema")
    return name == "tables" || name == "columns" || name == "schemata";
  if (kind == "sqlite")
    return is(r, "main", "sqlite_master") || is(r, "main", "sqlite_schema") || is(r, "main", "pragma_table_info");
  if (kind == "postgres") return is(r, "pg_catalog", "pg_tables") || is(r, "pg_catalog", "pg_namespace");
  return false;
}

void refuse_unlisted_server_calls(const hw::Haulwright& runner, const std::string& url, const std::string& body,
                                  const std::string& project_dir, const std::string& engine) {
  if (!allowlist_on()) return;
  const std::vector<federation::dialects::FunctionCall> calls = federation::dialects::postgres_function_calls(body);
  // Every name of the text (a function of the database may be called as `t.f`) and every operator.
  std::set<std::string> names;
  std::set<std::string> operators;
  const std::vector<utils::taint::SqlToken> tokens = utils::taint::sql_tokens(body, false);
  static const std::string_view OPERATOR_CHARS = "+-*/<>=~!@#%^&|`?";
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const utils::taint::SqlToken& t = tokens[i];
    if (t.kind == utils::taint::SqlToken::Word) names.insert(text::ascii_lower(t.text));
    if (t.kind == utils::taint::SqlToken::Quoted) names.insert(t.text);
    if (t.kind != utils::taint::SqlToken::Punct || OPERATOR_CHARS.find(t.text[0]) == std::string_view::npos) continue;
    std::string op = t.text;
    while (i + 1 < tokens.size() && tokens[i + 1].kind == utils::taint::SqlToken::Punct &&
           OPERATOR_CHARS.find(tokens[i + 1].text[0]) != std::string_view::npos &&
           tokens[i + 1].end == t.end + op.size())
      op += tokens[++i].text;
    operators.insert(op);
  }
  for (const auto& c : calls) names.insert(c.name);
  if (names.empty() && operators.empty()) return;
  std::vector<std::string> name_literals;
  for (const std::string& n : names) name_literals.push_back(federation::dialects::literal(n, "postgres"));
  std::vector<std::string> operator_literals;
  for (const std::string& o : operators) operator_literals.push_back(federation::dialects::literal(o, "postgres"));
  std::string sql =
      "SELECT 'f' AS kind, p.proname::text AS name, n.nspname::text AS schema_name, CASE WHEN p.oid < 16384 THEN 'y' "
      "ELSE 'n' END AS builtin, p.provolatile::text AS volatility, p.pronargs::text AS args FROM pg_catalog.pg_proc "
      "p JOIN pg_catalog.pg_namespace n ON n.oid = p.pronamespace WHERE p.proname IN (" +
      (name_literals.empty() ? std::string("NULL") : text::join(name_literals, ", ")) + ")";
  if (!operator_literals.empty())
    sql +=
        " UNION ALL SELECT 'o', o.oprname::text, n.nspname::text, CASE WHEN o.oid < 16384 THEN 'y' ELSE 'n' END, "
        "'', '' FROM pg_catalog.pg_operator o JOIN pg_catalog.pg_namespace n ON n.oid = o.oprnamespace WHERE "
        "o.oprname IN (" +
        text::join(operator_literals, ", ") + ")";
  hw::QueryRows rows;
  try {
    rows = utils::live::rows_via_sling(runner, url, sql, project_dir, engine);
  } catch (const utils::live::LiveQueryError& e) {
    throw ChatError(502, std::string("query failed: the functions it calls could not be checked: ") + e.what());
  }
  struct Found {
    std::string schema;
    bool builtin;
    std::string volatility;
    std::string args;
  };
  std::map<std::string, std::vector<Found>> functions;
  std::map<std::string, std::vector<Found>> ops;
  for (const auto& row : rows.rows) {
    if (row.size() != 6) continue;
    Found f{value_text(row[2]), value_text(row[3]) == "y", value_text(row[4]), value_text(row[5])};
    (value_text(row[0]) == "o" ? ops : functions)[value_text(row[1])].push_back(std::move(f));
  }
  const auto own = [](const Found& f) { return f.schema == "pg_catalog" && f.builtin; };
  for (const auto& call : calls) {
    const std::string shown = call.schema.empty() ? call.name : call.schema + "." + call.name;
    if (!call.schema.empty() && call.schema != "pg_catalog")
      refuse_function(shown, "run_sql calls only the built-in functions of pg_catalog");
    const auto it = functions.find(call.name);
    if (it == functions.end()) continue;  // a keyword (IN, VALUES), or no function the server has
    if (call.name.starts_with("pg_stat"))
      refuse_function(shown, "it reads the server's statistics and sessions, which run_sql never reads");
    for (const Found& f : it->second)
      if (!own(f))
        refuse_function(shown, "the database holds " + f.schema + "." + call.name +
                                   ", no built-in of pg_catalog; run_sql calls only those");
    for (const Found& f : it->second)
      if (f.volatility != "i" && ALWAYS_READ_FUNCTIONS().count(call.name) == 0)
        refuse_function(shown,
                        "it may read more than its arguments (the server's catalog, settings or "
                        "sessions); run_sql calls only the built-ins that compute on their arguments");
  }
  for (const auto& [name, found] : functions)
    for (const Found& f : found)
      if (!own(f) && f.args == "1")
        throw ChatError(400, "run_sql refuses " + name + " — the database holds the function " + f.schema + "." + name +
                                 ", which a query may call as t." + name +
                                 "; run_sql calls only the built-ins of pg_catalog");
  for (const auto& [op, found] : ops)
    for (const Found& f : found)
      if (!own(f))
        throw ChatError(400, "run_sql refuses the operator " + op + " — the database holds " + f.schema + "." + op +
                                 ", no built-in of pg_catalog");
}

hw::QueryRows server_catalog(const integration::linkwright::SlingConnection& mapped, const std::string& engine,
                             const std::string& project_dir, const std::string& sql, const std::string& failed) {
  const threads::StepLimit allowed = threads::within_deadline(std::chrono::seconds(chat_sql_timeout_s()));
  const long long limit_s = allowed.whole_seconds();
  try {
    const hw::Haulwright runner(std::nullopt, 4, limit_s);
    return utils::live::rows_via_sling(runner, federation::dialects::read_only_url(engine, mapped.url, limit_s * 1000),
                                       sql, project_dir, engine);
  } catch (const utils::live::LiveQueryError& e) {
    throw ChatError(502, "query failed: " + failed + ": " + e.what());
  }
}

std::map<std::string, std::set<std::string>> postgres_schemas_of(const integration::linkwright::SlingConnection& mapped,
                                                                 const std::string& engine,
                                                                 const std::string& project_dir,
                                                                 const std::set<std::string>& names) {
  std::map<std::string, std::set<std::string>> out;
  if (names.empty()) return out;
  std::vector<std::string> values;
  for (const std::string& n : names) {
    out[n];
    values.push_back("(" + federation::dialects::literal(n, "postgres") + ", " +
                     federation::dialects::literal(n, "postgres") + ")");
    values.push_back("(" + federation::dialects::literal(n, "postgres") + ", " +
                     federation::dialects::literal(text::ascii_lower(n), "postgres") + ")");
  }
  const std::string sql =
      "SELECT v.asked, n.nspname::text FROM (VALUES " + text::join(values, ", ") +
      ") AS v(asked, spelled) JOIN pg_catalog.pg_class c ON c.oid = "
      "pg_catalog.to_regclass(pg_catalog.quote_ident(v.spelled)) JOIN pg_catalog.pg_namespace n ON n.oid = "
      "c.relnamespace";
  const hw::QueryRows rows =
      server_catalog(mapped, engine, project_dir, sql, "where the relations it reads live could not be asked");
  for (const auto& row : rows.rows)
    if (row.size() == 2) out[value_text(row[0])].insert(value_text(row[1]));
  return out;
}

}  // namespace qel::portal::chat::detail
