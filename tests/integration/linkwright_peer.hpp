// The tests' one way into Linkwright's private members: each forwards to the member of its name.
#pragma once

#include <string>

#include "qel/integration/linkwright.hpp"

namespace qel::integration::linkwright {

struct LinkwrightPeer {
  // The signature every engine's mapper shares, so that a table of cases can name its mapper.
  using Mapper = SlingConnection (*)(const Linkwright&, const Value&);

  static SlingConnection map_database(const Linkwright& l, const std::string& type, const Value& output) {
    return l._map_database(type, output);
  }
  static SlingConnection map_cloud_storage(const Linkwright& l, const std::string& type, const Value& output) {
    return l._map_cloud_storage(type, output);
  }

  static SlingConnection map_postgres(const Linkwright& l, const Value& o) { return l._map_postgres(o); }
  static SlingConnection map_redshift(const Linkwright& l, const Value& o) { return l._map_redshift(o); }
  static SlingConnection map_mysql(const Linkwright& l, const Value& o) { return l._map_mysql(o); }
  static SlingConnection map_mysql5(const Linkwright& l, const Value& o) { return l._map_mysql5(o); }
  static SlingConnection map_mariadb(const Linkwright& l, const Value& o) { return l._map_mariadb(o); }
  static SlingConnection map_starrocks(const Linkwright& l, const Value& o) { return l._map_starrocks(o); }
  static SlingConnection map_duckdb(const Linkwright& l, const Value& o) { return l._map_duckdb(o); }
  static SlingConnection map_sqlite(const Linkwright& l, const Value& o) { return l._map_sqlite(o); }
  static SlingConnection map_clickhouse(const Linkwright& l, const Value& o) { return l._map_clickhouse(o); }
  static SlingConnection map_snowflake(const Linkwright& l, const Value& o) { return l._map_snowflake(o); }
  static SlingConnection map_bigquery(const Linkwright& l, const Value& o) { return l._map_bigquery(o); }
  static SlingConnection map_databricks(const Linkwright& l, const Value& o) { return l._map_databricks(o); }
  static SlingConnection map_sqlserver(const Linkwright& l, const Value& o) { return l._map_sqlserver(o); }
  static SlingConnection map_fabric(const Linkwright& l, const Value& o) { return l._map_fabric(o); }
  static SlingConnection map_oracle(const Linkwright& l, const Value& o) { return l._map_oracle(o); }
  static SlingConnection map_trino(const Linkwright& l, const Value& o) { return l._map_trino(o); }
  static SlingConnection map_athena(const Linkwright& l, const Value& o) { return l._map_athena(o); }
  static SlingConnection map_s3(const Linkwright& l, const Value& o) { return l._map_s3(o); }
  static SlingConnection map_gcs(const Linkwright& l, const Value& o) { return l._map_gcs(o); }
  static SlingConnection map_azure(const Linkwright& l, const Value& o) { return l._map_azure(o); }
  static SlingConnection map_sftp(const Linkwright& l, const Value& o) { return l._map_sftp(o); }
  static SlingConnection map_filesystem(const Linkwright& l, const Value& o) { return l._map_filesystem(o); }
};

}  // namespace qel::integration::linkwright
