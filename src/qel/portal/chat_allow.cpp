// What the assistant's live query may call and read, by allowlist: whatever qel does not know is
// refused in one line, naming it. What the query calls is what its engine binds
// (utils::bound_reads); a function passes only when it is a built-in that computes on its
// arguments, a relation only when the project knows it clean (chat_taint.cpp) or it is a catalog
// that lists names and columns alone.
#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qel/core/text.hpp"
#include "qel/portal/chat.hpp"
#include "qel/portal/chat_common.hpp"
#include "qel/portal/chat_detail.hpp"
#include "qel/utils/bound_reads.hpp"

namespace qel::portal::chat::detail {

namespace {

namespace br = utils::bound_reads;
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
      "in_search_path instr isfinite isinf isnan isodow isoyear jaccard jaro_similarity jaro_winkler_similarity json "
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
      // what the parser names and the binder makes its own expression of
      "unnest unlist "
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

// DuckDB's catalog functions that list names and columns, with the columns of theirs that hold
// SQL text (a view's query, a table's or a constraint's definition).
const std::map<std::string, std::set<std::string>, std::less<>>& DUCKDB_CATALOGS() {
  static const std::map<std::string, std::set<std::string>, std::less<>> catalogs = {
      {"duckdb_schemas", {"sql"}},
      {"duckdb_tables", {"sql"}},
      {"duckdb_views", {"sql"}},
      {"duckdb_columns", {}},
      {"duckdb_constraints", {"constraint_text", "expression"}},
      {"pragma_table_info", {}}};
  return catalogs;
}

// The columns of DuckDB's catalogs that hold what was written beside the rows: a column's default,
// a comment, tags; nulls alone where the database holds none of them (BoundReads::written_values).
const std::set<std::string>& DUCKDB_WRITTEN_COLUMNS() {
  static const std::set<std::string> columns = {"column_default", "comment", "tags", "dflt_value"};
  return columns;
}

}  // namespace

void refuse_catalog_values(const std::string& shown) {
  throw ChatError(400, "run_sql refuses to read " + shown +
                           " — it holds values written in the database (SQL text, defaults, comments), which run_sql "
                           "never reads from a catalog; a catalog answers the names and types of relations and "
                           "columns, and get_columns gives a relation's columns");
}

namespace {

// PostgreSQL's catalogs that list names (and pg_attribute and pg_attrdef, columns), each with the
// columns it gives: names, types, shapes, owners and privileges. Their other columns hold values
// written in the database (a partition's bound, a domain's default, an index's predicate and
// expressions, a column's default, the value kept for rows older than an added column, a
// collation's locale, a column's or a relation's options), never read.
const std::map<std::string, std::set<std::string, std::less<>>, std::less<>>& POSTGRES_CATALOGS() {
  static const std::map<std::string, std::set<std::string, std::less<>>, std::less<>> catalogs = {
      {"pg_class",
       names_of("oid relname relnamespace reltype reloftype relowner relam relfilenode reltablespace relpages "
                "reltuples relallvisible reltoastrelid relhasindex relisshared relpersistence relkind relnatts "
                "relchecks relhasrules relhastriggers relhassubclass relrowsecurity relforcerowsecurity "
                "relispopulated relreplident relispartition relrewrite relfrozenxid relminmxid relacl")},
      {"pg_namespace", names_of("oid nspname nspowner nspacl")},
      {"pg_type", names_of("oid typname typnamespace typowner typlen typbyval typtype typcategory typispreferred "
                           "typisdefined typdelim typrelid typsubscript typelem typarray typinput typoutput typreceive "
                           "typsend typmodin typmodout typanalyze typalign typstorage typnotnull typbasetype typtypmod "
                           "typndims typcollation typacl")},
      {"pg_collation", names_of("oid collname collnamespace collowner collprovider collisdeterministic collencoding")},
      {"pg_sequence", names_of("seqrelid seqtypid seqstart seqincrement seqmax seqmin seqcache seqcycle")},
      {"pg_depend", names_of("classid objid objsubid refclassid refobjid refobjsubid deptype")},
      {"pg_inherits", names_of("inhrelid inhparent inhseqno inhdetachpending")},
      {"pg_index", names_of("indexrelid indrelid indnatts indnkeyatts indisunique indnullsnotdistinct indisprimary "
                            "indisexclusion indimmediate indisclustered indisvalid indcheckxmin indisready indislive "
                            "indisreplident indkey indcollation indclass indoption")},
      {"pg_am", names_of("oid amname amhandler amtype")},
      {"pg_tablespace", names_of("oid spcname spcowner spcacl")},
      {"pg_database", names_of("oid datname datdba encoding datlocprovider datistemplate datallowconn datconnlimit "
                               "datfrozenxid datminmxid dattablespace datacl")},
      {"pg_attribute",
       names_of("attrelid attname atttypid attstattarget attlen attnum attndims attcacheoff atttypmod attbyval "
                "attalign attstorage attcompression attnotnull atthasdef atthasmissing attidentity attgenerated "
                "attisdropped attislocal attinhcount attcollation attacl")},
      {"pg_attrdef", names_of("oid adrelid adnum")}};
  return catalogs;
}

// The columns every relation of the server has beside its own: where a row lies, which
// transaction wrote it.
const std::set<std::string, std::less<>>& POSTGRES_SYSTEM_COLUMNS() {
  static const std::set<std::string, std::less<>> names = names_of("ctid xmin cmin xmax cmax tableoid");
  return names;
}

// information_schema's own tables: the server's features and limits.
const std::set<std::string, std::less<>>& POSTGRES_INFORMATION_TABLES() {
  static const std::set<std::string, std::less<>> names =
      names_of("sql_features sql_implementation_info sql_parts sql_sizing");
  return names;
}

// The OIDs the server gives to what it makes with the database; the database's own come after.
constexpr unsigned long FIRST_OWN_OID = 16384;

// PostgreSQL's built-ins that read the catalog for its names (privileges, a type's or an owner's
// name, whether a relation takes writes): information_schema's views call them. Judged as a
// catalog of names.
const std::set<std::string, std::less<>>& POSTGRES_CATALOG_FUNCTIONS() {
  static const std::set<std::string, std::less<>> names = names_of(
      "pg_has_role has_table_privilege has_column_privilege has_any_column_privilege has_schema_privilege "
      "has_sequence_privilege has_type_privilege has_database_privilege pg_get_userbyid format_type "
      "pg_relation_is_updatable pg_column_is_updatable pg_table_is_visible pg_type_is_visible "
      "pg_get_function_identity_arguments pg_is_other_temp_schema");
  return names;
}

[[noreturn]] void refuse_function(const std::string& name, const std::string& why) {
  throw ChatError(400, "run_sql refuses " + name + "() — " + why);
}

// The columns of a catalog that a read uses, and whether any of `text` is among them.
bool reads_any(bool all, const std::vector<std::string>& used, const std::set<std::string>& text) {
  if (text.empty()) return false;
  if (all) return true;
  for (const std::string& c : used)
    if (c == "*" || text.count(c) != 0) return true;
  return false;
}

}  // namespace

bool allowlist_on() { return allowlist_off.load() == 0; }

ScopedAllowlistOff::ScopedAllowlistOff() { ++allowlist_off; }
ScopedAllowlistOff::~ScopedAllowlistOff() { --allowlist_off; }

bool listed_builtin(const std::string& kind, const std::string& name) {
  if (kind == "duckdb") return DUCKDB_FUNCTIONS().count(name) != 0 || DUCKDB_TABLE_FUNCTIONS().count(name) != 0;
  if (kind == "sqlite") return SQLITE_FUNCTIONS().count(name) != 0 || SQLITE_TABLE_FUNCTIONS().count(name) != 0;
  return false;
}

void refuse_unlisted_function(const std::string& kind, const br::Function& f) {
  const bool duck = kind == "duckdb";
  if (!duck && kind != "sqlite") return;
  const std::string engine = duck ? "DuckDB" : "SQLite";
  const std::string name = text::ascii_lower(f.name);
  if (f.kind == "table") {
    if ((duck ? DUCKDB_TABLE_FUNCTIONS() : SQLITE_TABLE_FUNCTIONS()).count(name) != 0 &&
        (!duck || f.catalog == "system"))
      return;
    refuse_function(f.name, "run_sql reads from no table function of " + engine +
                                " but those that compute rows from their arguments (range, generate_series, "
                                "unnest, json_each, ...)");
  }
  const std::string not_listed =
      "it is no built-in of " + engine + " that computes on its arguments alone, which is all run_sql calls";
  if (!duck) {
    if (SQLITE_FUNCTIONS().count(name) == 0) refuse_function(f.name, not_listed);
    return;
  }
  // Only DuckDB's own: a function of its system catalog, or one its binder adds (the error of a
  // subquery that returns two rows, never one a query calls by that name).
  if (f.catalog != "system" && !f.catalog.empty()) refuse_function(f.name, not_listed);
  if (name == "error" && f.catalog.empty()) return;
  if (name == "error" || DUCKDB_FUNCTIONS().count(f.name) == 0) refuse_function(f.name, not_listed);
}

std::optional<CatalogList> listed_catalog(const std::string& kind, const br::Function& f, bool written_values) {
  if (f.kind != "table") return std::nullopt;
  const std::string name = text::ascii_lower(f.name);
  if (kind == "sqlite") {
    if (name != "pragma_table_info") return std::nullopt;
    // A column's default is a value written in the database.
    if (reads_any(f.all_columns, f.columns, {"dflt_value"})) refuse_catalog_values(f.name + "()");
    return CatalogList::Columns;
  }
  if (kind != "duckdb" || f.catalog != "system") return std::nullopt;
  const auto catalog = DUCKDB_CATALOGS().find(name);
  if (catalog == DUCKDB_CATALOGS().end()) return std::nullopt;
  if (reads_any(f.all_columns, f.columns, catalog->second) ||
      (written_values && reads_any(f.all_columns, f.columns, DUCKDB_WRITTEN_COLUMNS())))
    refuse_catalog_values(f.name + "()");
  return name == "duckdb_columns" || name == "duckdb_constraints" || name == "pragma_table_info" ? CatalogList::Columns
                                                                                                 : CatalogList::Names;
}

bool system_relation(const std::string& kind, const br::Relation& r) {
  const std::string schema = text::ascii_lower(r.schema);
  // The server's own, by identity: a table another program made in information_schema is none.
  if (kind == "postgres")
    return r.oid != 0 && r.oid < FIRST_OWN_OID && (schema == "pg_catalog" || schema == "information_schema");
  if (kind == "sqlite") return text::ascii_lower(r.name).starts_with("sqlite_");
  return false;
}

std::optional<CatalogList> listed_catalog(const std::string& kind, const br::Relation& r) {
  const std::string name = text::ascii_lower(r.name);
  if (kind == "sqlite") {
    if (name != "sqlite_master" && name != "sqlite_schema") return std::nullopt;
    if (reads_any(r.all_columns, r.columns, {"sql"})) refuse_catalog_values("sqlite_schema.sql");
    return CatalogList::Names;
  }
  if (kind != "postgres") return std::nullopt;
  if (r.schema == "information_schema")
    return POSTGRES_INFORMATION_TABLES().count(name) != 0 ? std::optional(CatalogList::Names) : std::nullopt;
  const auto catalog = POSTGRES_CATALOGS().find(name);
  if (r.schema != "pg_catalog" || catalog == POSTGRES_CATALOGS().end()) return std::nullopt;
  std::vector<std::string> written;
  for (const std::string& c : r.columns)
    if (catalog->second.count(c) == 0 && POSTGRES_SYSTEM_COLUMNS().count(c) == 0) written.push_back(c);
  if (r.all_columns) written.insert(written.begin(), "its whole row");
  if (!written.empty())
    throw ChatError(400, "run_sql refuses to read " + r.schema + "." + r.name + " (" + text::join(written, ", ") +
                             ") — it holds values written in the database (defaults, bounds, predicates, "
                             "expressions, locales, options), and a catalog read gives names, types and shapes "
                             "alone; read values from the relations");
  return name == "pg_attribute" || name == "pg_attrdef" ? CatalogList::Columns : CatalogList::Names;
}

std::vector<std::string> refuse_server_calls(const std::vector<br::Function>& functions) {
  std::vector<std::string> catalog;
  for (const br::Function& f : functions) {
    const bool own =
        f.oid != 0 && f.oid < FIRST_OWN_OID && (f.schema == "pg_catalog" || f.schema == "information_schema");
    const std::string shown = f.schema == "pg_catalog" ? f.name : f.schema + "." + f.name;
    if (f.kind == "session") {
      if (f.used) refuse_function(shown, "it gives the session's own names, which run_sql never reads");
      continue;
    }
    if (!own) {
      // An extension's code compiled into the server computes on its arguments as a built-in does;
      // what the server runs through a type (its input, its ordering) passes as compiled code alone.
      if (f.extension && (f.language == "c" || f.language == "internal") &&
          (f.volatility == "i" || f.kind == "support"))
        continue;
      const std::string held = f.schema + "." + f.name + (f.language.empty() ? "" : " (in " + f.language + ")");
      if (!f.via.empty())
        throw ChatError(400, "run_sql refuses " + f.via + " — it runs " + held +
                                 ", a function of the database, no built-in of pg_catalog; run_sql calls only those");
      // An extension's function for its own type (citext's replace, in SQL) stands in for the
      // built-in the same call reaches once the value is of a built-in type.
      const std::string instead =
          f.extension ? "; an extension's function for a value of its own type: cast the "
                        "value to a built-in type (`email::text` for a column email) and pg_catalog's " +
                            f.name + " answers"
                      : "";
      refuse_function(shown,
                      "the database holds " + held + ", no built-in of pg_catalog; run_sql calls only those" + instead);
    }
    if (f.kind == "support") continue;
    if (f.name.starts_with("pg_stat"))
      refuse_function(shown, "it reads the server's statistics and sessions, which run_sql never reads");
    const bool always = f.schema == "pg_catalog" && ALWAYS_READ_FUNCTIONS().count(f.name) != 0;
    const std::string reached = f.via.empty() ? "" : " (" + f.via + ")";
    if (!f.used) {
      // Its value reaches nothing; it must only not change anything as it runs.
      if (f.volatility == "v" && !always)
        refuse_function(shown, "it may change or read more than its arguments" + reached +
                                   "; run_sql calls only the built-ins that compute on their arguments");
      continue;
    }
    if (POSTGRES_CATALOG_FUNCTIONS().count(f.name) != 0 ||
        (f.name.starts_with("_pg_") && f.schema == "information_schema")) {
      catalog.push_back(shown);
      continue;
    }
    if (f.volatility != "i" && !always)
      refuse_function(shown, "it may read more than its arguments (the server's catalog, settings or sessions)" +
                                 reached + "; run_sql calls only the built-ins that compute on their arguments");
  }
  return catalog;
}

}  // namespace qel::portal::chat::detail
