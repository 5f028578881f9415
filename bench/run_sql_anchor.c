/* The anchor of bench/run_sql_memory_bench: a plain program on the project's libduckdb that runs
 * one query on a DuckDB file, streamed a chunk at a time, and keeps only the first 16 bytes of each
 * text value, so that its peak memory is DuckDB's own chunk and little else.
 *   run_sql_anchor create DB     makes the (empty) DuckDB file
 *   run_sql_anchor query DB SQL  runs SQL on the file opened read-only
 * Exits 1 with DuckDB's words on stderr when a statement fails. */
#include <duckdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc < 3 || (strcmp(argv[1], "query") == 0 && argc != 4)) {
    fprintf(stderr, "usage: run_sql_anchor create DB | query DB SQL\n");
    return 2;
  }
  const int create = strcmp(argv[1], "create") == 0;
  duckdb_config config;
  duckdb_create_config(&config);
  if (!create) duckdb_set_config(config, "access_mode", "READ_ONLY");
  duckdb_database db;
  char* err = NULL;
  if (duckdb_open_ext(argv[2], &db, config, &err) == DuckDBError) {
    fprintf(stderr, "run_sql_anchor: %s\n", err ? err : "cannot open");
    return 1;
  }
  duckdb_destroy_config(&config);
  duckdb_connection con;
  duckdb_connect(db, &con);
  int failed = 0;
  if (!create) {
    duckdb_prepared_statement stmt;
    duckdb_pending_result pending;
    duckdb_result res;
    if (duckdb_prepare(con, argv[3], &stmt) == DuckDBError ||
        duckdb_pending_prepared_streaming(stmt, &pending) == DuckDBError ||
        duckdb_execute_pending(pending, &res) == DuckDBError) {
      fprintf(stderr, "run_sql_anchor: the query failed\n");
      return 1;
    }
    size_t kept = 0;
    char first[16];
    for (duckdb_data_chunk chunk = duckdb_fetch_chunk(res); chunk; chunk = duckdb_fetch_chunk(res)) {
      const idx_t n = duckdb_data_chunk_get_size(chunk);
      const idx_t cols = duckdb_data_chunk_get_column_count(chunk);
      for (idx_t c = 0; c < cols; ++c) {
        duckdb_vector vec = duckdb_data_chunk_get_vector(chunk, c);
        duckdb_logical_type type = duckdb_vector_get_column_type(vec);
        if (duckdb_get_type_id(type) == DUCKDB_TYPE_VARCHAR) {
          duckdb_string_t* values = (duckdb_string_t*)duckdb_vector_get_data(vec);
          for (idx_t r = 0; r < n; ++r) {
            const uint32_t len = duckdb_string_t_length(values[r]);
            memcpy(first, duckdb_string_t_data(&values[r]), len < sizeof first ? len : sizeof first);
            kept += len < sizeof first ? len : sizeof first;
          }
        }
        duckdb_destroy_logical_type(&type);
      }
      duckdb_destroy_data_chunk(&chunk);
    }
    printf("%zu\n", kept);
    duckdb_destroy_result(&res);
    duckdb_destroy_pending(&pending);
    duckdb_destroy_prepare(&stmt);
  }
  duckdb_disconnect(&con);
  duckdb_close(&db);
  return failed;
}
