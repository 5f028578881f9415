/* The anchors of bench/seed_bench: DuckDB's own statements in a plain program on the project's
 * libduckdb, so that nothing of qel is loaded on the anchor's side.
 *   seed_anchor ctas CSV DB       the CSV into a table of the DuckDB file, checkpointed
 *   seed_anchor copy CSV PARQUET  the CSV to a Parquet file (the route's first process), its
 *                                 columns typed from the sniffer's sample of the first rows
 *   seed_anchor copyall CSV PARQUET  the same with the columns typed from every row
 *                                 (sample_size = -1)
 *   seed_anchor load PARQUET DB   the Parquet file into a table of the DuckDB file (its second)
 *   seed_anchor reload PARQUET DB the same as a truncate load: the table (made by the first run)
 *                                 emptied and filled in one transaction, as a seed that is there
 *                                 already is loaded
 * Exits 1 with DuckDB's words on stderr when a statement fails. */
#include <duckdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* `text` as a single-quoted SQL literal (embedded quotes doubled); the caller frees it. */
static char* literal(const char* text) {
  char* out = malloc(2 * strlen(text) + 3);
  char* o = out;
  if (!out) exit(1);
  *o++ = '\'';
  for (const char* t = text; *t; ++t) {
    if (*t == '\'') *o++ = '\'';
    *o++ = *t;
  }
  *o++ = '\'';
  *o = 0;
  return out;
}

static int run(duckdb_connection con, const char* sql) {
  duckdb_result r;
  const int failed = duckdb_query(con, sql, &r) == DuckDBError;
  if (failed) fprintf(stderr, "seed_anchor: %s\n", duckdb_result_error(&r));
  duckdb_destroy_result(&r);
  return failed;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: seed_anchor ctas|copy|copyall|load|reload INPUT OUTPUT\n");
    return 2;
  }
  const char* mode = argv[1];
  char* in = literal(argv[2]);
  char* out = literal(argv[3]);
  const int every_row = strcmp(mode, "copyall") == 0;
  const int copy = strcmp(mode, "copy") == 0 || every_row;
  const int reload = strcmp(mode, "reload") == 0;
  const char* reader = strcmp(mode, "load") == 0 || reload ? "read_parquet" : "read_csv";
  if (!copy && !reload && strcmp(mode, "ctas") != 0 && strcmp(mode, "load") != 0) {
    fprintf(stderr, "seed_anchor: unknown mode %s\n", mode);
    return 2;
  }
  duckdb_database db;
  duckdb_connection con;
  if (duckdb_open(copy ? NULL : argv[3], &db) == DuckDBError || duckdb_connect(db, &con) == DuckDBError) {
    fprintf(stderr, "seed_anchor: cannot open %s\n", copy ? "an in-memory database" : argv[3]);
    return 1;
  }
  char* sql = malloc(2 * strlen(in) + strlen(out) + 192);
  if (!sql) return 1;
  int failed = 0;
  if (copy) {
    sprintf(sql, "COPY (SELECT * FROM read_csv(%s%s)) TO %s (FORMAT parquet)", in,
            every_row ? ", sample_size = -1" : "", out);
  } else if (reload) {
    sprintf(sql, "CREATE TABLE IF NOT EXISTS seed AS SELECT * FROM read_parquet(%s) LIMIT 0", in);
    failed = run(con, sql);
    sprintf(sql, "BEGIN; DELETE FROM seed; INSERT INTO seed SELECT * FROM read_parquet(%s); COMMIT", in);
  } else {
    sprintf(sql, "CREATE OR REPLACE TABLE seed AS SELECT * FROM %s(%s)", reader, in);
  }
  if (!failed) failed = run(con, sql);
  if (!failed && !copy) failed = run(con, "CHECKPOINT");
  duckdb_disconnect(&con);
  duckdb_close(&db);
  free(sql);
  free(in);
  free(out);
  return failed;
}
