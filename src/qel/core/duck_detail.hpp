// What the DuckDB wrapper's files share: the C API's functions as pointers bound on first use,
// RAII holders of its handles, and the reading of results and binding of parameters
// (duck_values.cpp). Private to qel_core (duck.cpp, duck_values.cpp).
#pragma once

#include <duckdb.h>

#include <cstddef>
#include <string>
#include <utility>

#include "qel/core/duck.hpp"
#include "qel/core/value.hpp"

// libduckdb is opened on first use instead of being linked (dynlib.hpp): every C API function
// qel_core calls is listed here and bound by load_library() before the first database opens. The
// pointers live in duck.cpp; a file of the wrapper brings them into its anonymous namespace with
// QEL_DUCK_FUNCTIONS(QEL_DUCK_USING), where they hide the header's declarations.
// clang-format off
#define QEL_DUCK_FUNCTIONS(X) \
  X(duckdb_append_null) \
  X(duckdb_append_varchar_length) \
  X(duckdb_appender_create_ext) \
  X(duckdb_appender_destroy) \
  X(duckdb_appender_end_row) \
  X(duckdb_appender_error_data) \
  X(duckdb_appender_flush) \
  X(duckdb_destroy_error_data) \
  X(duckdb_error_data_message) \
  X(duckdb_array_type_array_size) \
  X(duckdb_array_type_child_type) \
  X(duckdb_array_vector_get_child) \
  X(duckdb_bind_blob) \
  X(duckdb_bind_boolean) \
  X(duckdb_bind_double) \
  X(duckdb_bind_hugeint) \
  X(duckdb_bind_int64) \
  X(duckdb_bind_null) \
  X(duckdb_bind_uint64) \
  X(duckdb_bind_varchar_length) \
  X(duckdb_close) \
  X(duckdb_column_count) \
  X(duckdb_column_logical_type) \
  X(duckdb_column_name) \
  X(duckdb_connect) \
  X(duckdb_create_array_value) \
  X(duckdb_create_bignum) \
  X(duckdb_create_bit) \
  X(duckdb_create_blob) \
  X(duckdb_create_bool) \
  X(duckdb_create_config) \
  X(duckdb_create_date) \
  X(duckdb_create_decimal) \
  X(duckdb_create_double) \
  X(duckdb_create_enum_value) \
  X(duckdb_create_float) \
  X(duckdb_create_hugeint) \
  X(duckdb_create_instance_cache) \
  X(duckdb_create_int16) \
  X(duckdb_create_int32) \
  X(duckdb_create_int64) \
  X(duckdb_create_int8) \
  X(duckdb_create_interval) \
  X(duckdb_create_list_value) \
  X(duckdb_create_map_value) \
  X(duckdb_create_null_value) \
  X(duckdb_create_struct_value) \
  X(duckdb_create_time) \
  X(duckdb_create_time_ns) \
  X(duckdb_create_time_tz_value) \
  X(duckdb_create_timestamp) \
  X(duckdb_create_timestamp_ms) \
  X(duckdb_create_timestamp_ns) \
  X(duckdb_create_timestamp_s) \
  X(duckdb_create_timestamp_tz) \
  X(duckdb_create_uhugeint) \
  X(duckdb_create_uint16) \
  X(duckdb_create_uint32) \
  X(duckdb_create_uint64) \
  X(duckdb_create_uint8) \
  X(duckdb_create_union_value) \
  X(duckdb_create_uuid) \
  X(duckdb_create_varchar_length) \
  X(duckdb_data_chunk_get_size) \
  X(duckdb_data_chunk_get_vector) \
  X(duckdb_decimal_internal_type) \
  X(duckdb_decimal_scale) \
  X(duckdb_decimal_width) \
  X(duckdb_destroy_config) \
  X(duckdb_destroy_data_chunk) \
  X(duckdb_destroy_extracted) \
  X(duckdb_destroy_logical_type) \
  X(duckdb_destroy_pending) \
  X(duckdb_destroy_prepare) \
  X(duckdb_destroy_result) \
  X(duckdb_destroy_value) \
  X(duckdb_disconnect) \
  X(duckdb_enum_dictionary_size) \
  X(duckdb_enum_dictionary_value) \
  X(duckdb_enum_internal_type) \
  X(duckdb_execute_pending) \
  X(duckdb_execute_prepared) \
  X(duckdb_extract_statements) \
  X(duckdb_extract_statements_error) \
  X(duckdb_fetch_chunk) \
  X(duckdb_free) \
  X(duckdb_from_date) \
  X(duckdb_from_timestamp) \
  X(duckdb_get_or_create_from_cache) \
  X(duckdb_get_type_id) \
  X(duckdb_get_varchar) \
  X(duckdb_interrupt) \
  X(duckdb_list_type_child_type) \
  X(duckdb_list_vector_get_child) \
  X(duckdb_logical_type_get_alias) \
  X(duckdb_map_type_key_type) \
  X(duckdb_map_type_value_type) \
  X(duckdb_nparams) \
  X(duckdb_open_ext) \
  X(duckdb_pending_error) \
  X(duckdb_pending_prepared_streaming) \
  X(duckdb_prepare) \
  X(duckdb_prepare_error) \
  X(duckdb_prepare_extracted_statement) \
  X(duckdb_prepared_statement_type) \
  X(duckdb_result_error) \
  X(duckdb_rows_changed) \
  X(duckdb_set_config) \
  X(duckdb_string_t_data) \
  X(duckdb_string_t_length) \
  X(duckdb_struct_type_child_count) \
  X(duckdb_struct_type_child_name) \
  X(duckdb_struct_type_child_type) \
  X(duckdb_struct_vector_get_child) \
  X(duckdb_union_type_member_count) \
  X(duckdb_union_type_member_name) \
  X(duckdb_union_type_member_type) \
  X(duckdb_validity_row_is_valid) \
  X(duckdb_vector_get_column_type) \
  X(duckdb_vector_get_data) \
  X(duckdb_vector_get_validity)
// clang-format on

#define QEL_DUCK_USING(name) using ::qel::duck::detail::name;

namespace qel::duck::detail {

#define QEL_DUCK_DECLARE(name) extern decltype(&::name) name;
QEL_DUCK_FUNCTIONS(QEL_DUCK_DECLARE)
#undef QEL_DUCK_DECLARE

// A C string the library allocated, taken and freed; `fallback` when it is null.
std::string take_c_string(char* text, const char* fallback);

// RAII holders for the C API's handles: `Owned` destroys its handle with `destroy` (one of the
// bound pointers above, read when the holder goes) unless it is null.
template <class Handle, auto& destroy>
struct Owned {
  Handle handle = nullptr;
  Owned() = default;
  explicit Owned(Handle h) : handle(h) {}
  Owned(Owned&& o) noexcept : handle(std::exchange(o.handle, nullptr)) {}
  Owned& operator=(Owned&& o) noexcept {
    std::swap(handle, o.handle);
    return *this;
  }
  ~Owned() {
    if (handle) destroy(&handle);
  }
};

using Config = Owned<duckdb_config, duckdb_destroy_config>;
using Extracted = Owned<duckdb_extracted_statements, duckdb_destroy_extracted>;
using PendingHandle = Owned<duckdb_pending_result, duckdb_destroy_pending>;
using LogicalType = Owned<duckdb_logical_type, duckdb_destroy_logical_type>;
using DataChunk = Owned<duckdb_data_chunk, duckdb_destroy_data_chunk>;
using OwnedValue = Owned<duckdb_value, duckdb_destroy_value>;

struct Prepared : Owned<duckdb_prepared_statement, duckdb_destroy_prepare> {
  std::string error() const {
    const char* err = handle ? duckdb_prepare_error(handle) : nullptr;
    return err && *err ? err : "could not prepare the statement";
  }
};

// duckdb_destroy_result must run even when execution failed, so the holder exists before the call.
struct ResultHandle {
  duckdb_result handle{};
  ~ResultHandle() { duckdb_destroy_result(&handle); }
};

// Every row of a result (up to `max_rows`, 0: all) with its column names and types.
Result read_result(duckdb_result& res, std::size_t max_rows, bool exact_decimals);
// The rows of a result within `bound`, each value cut as it is read (Connection::query_one_select).
Result read_result(duckdb_result& res, const readbound::Bound& bound, bool exact_decimals);

// Binds parameter `index` (from 1) of a prepared statement to `v`; DuckError when it cannot.
void bind_param(duckdb_prepared_statement stmt, idx_t index, const Value& v);

}  // namespace qel::duck::detail
